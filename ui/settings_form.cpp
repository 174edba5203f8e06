#include "ui/settings_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <initializer_list>

#include "app/credential_store.h"
#include "app/i18n.h"
#include "ui/extra_languages_panel.h"
#include "ui/mic_monitor.h"
#include "ui/named.h"
#include "ui/texts.h"

namespace norvale {
namespace {

// Selects the item whose data equals `value`; the first item when none does.
void select_data(QComboBox* box, const QString& value) {
    const int i = box->findData(value);
    box->setCurrentIndex(i >= 0 ? i : 0);
}

}  // namespace

SettingsForm::SettingsForm(Settings& settings, const MicMonitor& mic)
    : settings_(settings), mic_(mic) {
    save_later_ = new QTimer(this);
    save_later_->setSingleShot(true);
    save_later_->setInterval(SAVE_DELAY_MS);
    connect(save_later_, &QTimer::timeout, this, &SettingsForm::save);
}

SettingsForm::~SettingsForm() = default;

QWidget* SettingsForm::build_input(QWidget* mic_row, QWidget* level, QWidget* beside_source) {
    auto* input = new QGroupBox(tq("grp.input"));
    auto* form = new QFormLayout(input);
    form->addRow(tq("lbl.mic"), mic_row);
    form->addRow(tq("lbl.level"), level);
    cb_src_ = named(new QComboBox, "cb_src");
    cb_tgt_ = named(new QComboBox, "cb_tgt");
    for (const auto& lang : LANGUAGES) {
        const QString text = qs(lang.name) + " (" + qs(lang.code) + ")";
        cb_src_->addItem(text, qs(lang.code));
        cb_tgt_->addItem(text, qs(lang.code));
    }
    if (beside_source) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(cb_src_, 1);
        row->addWidget(beside_source);
        form->addRow(tq("lbl.srclang"), row);
    } else {
        form->addRow(tq("lbl.srclang"), cb_src_);
    }
    form->addRow(tq("lbl.tgtlang"), cb_tgt_);
    return input;
}

QWidget* SettingsForm::build_extra_languages() {
    extra_langs_ = named(new ExtraLanguagesPanel(settings_), "extra_langs");
    // The caption language's own box goes off as soon as it is chosen.
    connect(cb_tgt_, &QComboBox::currentIndexChanged, this, [this] {
        settings_.target_lang = cb_tgt_->currentData().toString().toStdString();
        extra_langs_->load();
    });
    connect(extra_langs_, &ExtraLanguagesPanel::changed, this, &SettingsForm::save_later);
    return extra_langs_;
}

QWidget* SettingsForm::build_ai() {
    auto* ai = new QGroupBox(tq("grp.ai"));
    auto* form = new QFormLayout(ai);
    cb_stt_ = named(new QComboBox, "cb_stt");
    cb_stt_->addItem(QStringLiteral("Deepgram (nova-3 스트리밍, 권장)"), "deepgram");
    cb_stt_->addItem(QStringLiteral("OpenAI Realtime (gpt-4o-mini-transcribe)"), "openai");
    form->addRow(tq("lbl.stt"), cb_stt_);
    connect(cb_stt_, &QComboBox::activated, this, &SettingsForm::recognizer_changed);
    ed_dg_ = named(new QLineEdit, "ed_dg");
    ed_dg_->setEchoMode(QLineEdit::Password);
    ed_dg_->setPlaceholderText(QStringLiteral("DEEPGRAM_API_KEY (env 우선)"));
    form->addRow(QStringLiteral("Deepgram 키"), ed_dg_);
    ed_oa_ = named(new QLineEdit, "ed_oa");
    ed_oa_->setEchoMode(QLineEdit::Password);
    ed_oa_->setPlaceholderText(QStringLiteral("OPENAI_API_KEY (env 우선)"));
    form->addRow(QStringLiteral("OpenAI 키"), ed_oa_);
    ed_model_ = named(new QLineEdit, "ed_model");
    ed_model_->setPlaceholderText(QStringLiteral("gpt-4.1-nano"));
    form->addRow(tq("lbl.trmodel"), ed_model_);
    ai->hide();  // developer settings: kept out of sight, still loaded and saved
    return ai;
}

QWidget* SettingsForm::build_output() {
    auto* output = new QGroupBox(tq("grp.output"));
    // The style's rows side by side, two to a row: the panel fits a 720-pixel
    // screen with the log whole.
    auto* grid = new QGridLayout(output);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    grid->setColumnMinimumWidth(2, 0);
    auto add = [grid](int row, int column, const char* key, QWidget* field) {
        auto* label = new QLabel(tq(key));
        label->setBuddy(field);
        grid->addWidget(label, row, column);
        grid->addWidget(field, row, column + 1);
    };
    auto* screen_row = new QWidget;
    auto* row = new QHBoxLayout(screen_row);
    row->setContentsMargins(0, 0, 0, 0);
    cb_screen_ = named(new QComboBox, "cb_screen");
    auto* refresh = named(new QPushButton(tq("btn.refresh")), "btn_refresh_screen");
    connect(refresh, &QPushButton::clicked, this, &SettingsForm::refresh_screens);
    row->addWidget(cb_screen_, 1);
    row->addWidget(refresh);
    grid->addWidget(new QLabel(tq("lbl.monitor")), 0, 0);
    grid->addWidget(screen_row, 0, 1, 1, 3);
    cb_pos_ = named(new QComboBox, "cb_pos");
    cb_pos_->addItem(tq("opt.bottom"), "bottom");
    cb_pos_->addItem(tq("opt.top"), "top");
    add(1, 0, "lbl.pos", cb_pos_);
    sp_font_ = named(new QSpinBox, "sp_font");
    sp_font_->setRange(14, 120);
    add(1, 2, "lbl.font", sp_font_);
    sp_lines_ = named(new QSpinBox, "sp_lines");
    sp_lines_->setRange(1, 4);
    add(2, 0, "lbl.lines", sp_lines_);
    sl_opacity_ = named(new QSlider(Qt::Horizontal), "sl_opacity");
    sl_opacity_->setRange(0, 100);
    add(2, 2, "lbl.opacity", sl_opacity_);
    sp_clear_ = named(new QDoubleSpinBox, "sp_clear");
    sp_clear_->setRange(1, 60);
    sp_clear_->setSuffix(tq("suffix.sec"));
    add(3, 0, "lbl.clear", sp_clear_);
    sp_pause_ = named(new QDoubleSpinBox, "sp_pause");
    sp_pause_->setRange(0, 60);
    sp_pause_->setDecimals(1);
    sp_pause_->setSingleStep(0.5);
    sp_pause_->setSuffix(tq("suffix.min"));
    sp_pause_->setSpecialValueText(tq("opt.none"));
    sp_pause_->setToolTip(tq("tip.pause"));
    add(3, 2, "lbl.pause", sp_pause_);
    // Made last, so Tab reaches it after the rows above, as it is shown.
    chk_src_ = named(new QCheckBox(tq("chk.showsrc")), "chk_src");
    grid->addWidget(chk_src_, 4, 1, 1, 3);
    connect_style();
    return output;
}

void SettingsForm::connect_style() {
    connect(cb_screen_, &QComboBox::currentIndexChanged, this, &SettingsForm::style_changed);
    connect(cb_pos_, &QComboBox::currentIndexChanged, this, &SettingsForm::style_changed);
    connect(sp_font_, &QSpinBox::valueChanged, this, &SettingsForm::style_changed);
    connect(sp_lines_, &QSpinBox::valueChanged, this, &SettingsForm::style_changed);
    connect(sl_opacity_, &QSlider::valueChanged, this, &SettingsForm::style_changed);
    connect(sp_clear_, &QDoubleSpinBox::valueChanged, this, &SettingsForm::style_changed);
    connect(chk_src_, &QCheckBox::toggled, this, &SettingsForm::style_changed);
}

void SettingsForm::load_into_ui() {
    refresh_screens();
    select_data(cb_src_, qs(settings_.source_lang));
    select_data(cb_tgt_, qs(settings_.target_lang));
    extra_langs_->load();
    select_data(cb_stt_, qs(settings_.stt_provider));
    ed_dg_->setText(qs(settings_.deepgram_api_key));
    ed_oa_->setText(qs(settings_.openai_api_key));
    ed_model_->setText(qs(settings_.translate_model));
    select_data(cb_pos_, qs(settings_.position));
    sp_font_->setValue(settings_.font_size);
    sp_lines_->setValue(settings_.max_lines);
    sl_opacity_->setValue(static_cast<int>(settings_.overlay_opacity * 100));
    sp_clear_->setValue(settings_.clear_after_sec);
    chk_src_->setChecked(settings_.show_source);
    sp_pause_->setValue(settings_.silence_pause_min);
}

void SettingsForm::read_widgets() {
    mic_.read_choice(settings_);
    settings_.source_lang = cb_src_->currentData().toString().toStdString();
    settings_.target_lang = cb_tgt_->currentData().toString().toStdString();
    settings_.stt_provider = cb_stt_->currentData().toString().toStdString();
    settings_.deepgram_api_key = ed_dg_->text().trimmed().toStdString();
    settings_.openai_api_key = ed_oa_->text().trimmed().toStdString();
    const auto model = ed_model_->text().trimmed();
    settings_.translate_model = model.isEmpty() ? "gpt-4.1-nano" : model.toStdString();
    const QVariant screen = cb_screen_->currentData();
    settings_.screen_index = screen.isValid() ? screen.toInt() : 0;
    settings_.position = cb_pos_->currentData().toString().toStdString();
    settings_.font_size = sp_font_->value();
    settings_.max_lines = sp_lines_->value();
    settings_.overlay_opacity = sl_opacity_->value() / 100.0;
    settings_.clear_after_sec = sp_clear_->value();
    settings_.show_source = chk_src_->isChecked();
    settings_.silence_pause_min = sp_pause_->value();
}

void SettingsForm::read_from_ui() {
    read_widgets();
    save();
}

void SettingsForm::save() {
    save_later_->stop();  // this save covers a pending one
    try {
        settings_.save();
        last_save_failure_.clear();
    } catch (const std::exception& e) {
        const auto message = QString::fromUtf8(e.what());
        if (message != last_save_failure_)
            emit log(qs(t("log.err", {{"t", std::string(e.what())}})));
        last_save_failure_ = message;
    }
    if (auto warning = take_credential_store_warning()) emit log(qs(*warning));
}

void SettingsForm::save_later() {
    save_later_->start();
}

void SettingsForm::flush() {
    if (save_later_->isActive()) save();
}

void SettingsForm::refresh_screens() {
    const int noted = settings_.screen_index;
    cb_screen_->clear();
    const auto screens = QGuiApplication::screens();
    const auto* primary = QGuiApplication::primaryScreen();
    for (int i = 0; i < screens.size(); ++i) {
        const auto* s = screens[i];
        const auto g = s->geometry();
        QString text = QString("%1: %2 %3×%4 @(%5,%6)")
                           .arg(i + 1)
                           .arg(s->name())
                           .arg(g.width())
                           .arg(g.height())
                           .arg(g.x())
                           .arg(g.y());
        if (s == primary) text += tq("screen.primary");
        cb_screen_->addItem(text, i);
    }
    cb_screen_->setCurrentIndex(noted < 0 ? -1 : std::min(noted, cb_screen_->count() - 1));
}

void SettingsForm::enable_run_fields(bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{cb_src_, cb_tgt_, extra_langs_, cb_stt_,
                                                      ed_dg_, ed_oa_, ed_model_, sp_pause_})
        w->setEnabled(on);
}

}  // namespace norvale
