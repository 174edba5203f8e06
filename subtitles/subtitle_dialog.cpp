#include "subtitles/subtitle_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>

#include "app/config.h"
#include "app/i18n.h"
#include "app/utf8.h"
#include "subtitles/srt.h"
#include "subtitles/term_highlight.h"

namespace norvale {
namespace {

QString tr_(const char* key, std::initializer_list<TextArg> args = {}) {
    return QString::fromStdString(t(key, args));
}

// Buttons, check boxes and group titles take "&" as a shortcut marker ("Pay & generate").
QString literal(QString text) {
    return text.replace('&', QStringLiteral("&&"));
}

constexpr int LANGS_PER_ROW = 4;
constexpr int TEXT_COLUMN = 2;

QTableWidgetItem* clock_item(double seconds) {
    auto* item = new QTableWidgetItem(format_clock(seconds));
    item->setFlags(Qt::ItemIsEnabled);  // neither selectable nor editable
    return item;
}

std::string item_date(const std::string& started) {
    // YYYY-MM-DDTHH:MM:SS, already checked, shown as YYYY-MM-DD HH:MM.
    return started.substr(0, 10) + " " + started.substr(11, 5);
}

}  // namespace

QString format_clock(double seconds) {
    const long long whole = seconds > 0 ? static_cast<long long>(std::min(seconds, 1e12)) : 0;
    const long long h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QChar('0'))
            .arg(s, 2, 10, QChar('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QChar('0'));
}

SubtitleDialog::SubtitleDialog(QWidget* parent, Settings& settings, User user,
                               GenerateTiming timing)
    : QDialog(parent),
      settings_(settings),
      user_(std::move(user)),
      timing_(timing),
      glossary_(load_glossary().glossary) {
    build_layout();
    fill_sessions();
}

SubtitleDialog::~SubtitleDialog() = default;

void SubtitleDialog::build_layout() {
    setWindowTitle(tr_("sub.title"));
    setMinimumSize(760, 640);
    auto* layout = new QVBoxLayout(this);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(tr_("sub.session")));
    cb_session = new QComboBox;
    cb_session->setObjectName("cb_session");
    row->addWidget(cb_session, 1);
    layout->addLayout(row);

    auto* hint = new QLabel(tr_("sub.edit.hint"));
    hint->setStyleSheet("color:#666;");
    hint->setWordWrap(true);
    layout->addWidget(hint);

    tbl_captions = new QTableWidget(0, 3);
    tbl_captions->setObjectName("tbl_captions");
    tbl_captions->setHorizontalHeaderLabels(
        {tr_("sub.col.start"), tr_("sub.col.end"), tr_("sub.col.text")});
    tbl_captions->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tbl_captions->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tbl_captions->horizontalHeader()->setSectionResizeMode(TEXT_COLUMN, QHeaderView::Stretch);
    tbl_captions->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tbl_captions->verticalHeader()->setDefaultSectionSize(26);
    // Double-click as the hint says; F2 for the keyboard.
    tbl_captions->setEditTriggers(QAbstractItemView::DoubleClicked |
                                  QAbstractItemView::EditKeyPressed);
    // Tab leaves the table (a table view wraps around and would keep the
    // focus for good); the arrows move between cells.
    tbl_captions->setTabKeyNavigation(false);
    tbl_captions->setItemDelegateForColumn(TEXT_COLUMN, new TermHighlight(glossary_, tbl_captions));
    layout->addWidget(tbl_captions, 1);

    grp_langs = new QGroupBox(literal(tr_("sub.langs", {{"p", PRICE_PER_MIN}})));
    grp_langs->setObjectName("grp_langs");
    auto* langs = new QVBoxLayout(grp_langs);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    btn_selall = new QPushButton(literal(tr_("sub.selall")));
    btn_selall->setObjectName("btn_selall");
    btn_selall->setFlat(true);
    btn_selnone = new QPushButton(literal(tr_("sub.selnone")));
    btn_selnone->setObjectName("btn_selnone");
    btn_selnone->setFlat(true);
    buttons->addWidget(btn_selall);
    buttons->addWidget(btn_selnone);
    langs->addLayout(buttons);
    grid_langs = new QGridLayout;
    langs->addLayout(grid_langs);
    layout->addWidget(grp_langs);

    row_formats = new QWidget;
    auto* formats = new QHBoxLayout(row_formats);
    formats->setContentsMargins(0, 0, 0, 0);
    formats->addWidget(new QLabel(tr_("sub.formats")));
    const auto chosen = SubtitleFormats::from_text(settings_.subtitle_formats);
    const auto format_box = [&](const char* name, const char* key, bool checked) {
        auto* box = new QCheckBox(literal(tr_(key)));
        box->setObjectName(name);
        box->setChecked(checked);
        formats->addWidget(box);
        return box;
    };
    chk_srt = format_box("chk_srt", "sub.fmt.srt", chosen.srt);
    chk_vtt = format_box("chk_vtt", "sub.fmt.vtt", chosen.vtt);
    chk_txt = format_box("chk_txt", "sub.fmt.txt", chosen.txt);
    formats->addStretch();
    layout->addWidget(row_formats);

    lbl_price = new QLabel;
    lbl_price->setObjectName("lbl_price");
    lbl_price->setWordWrap(true);
    lbl_price->setTextFormat(Qt::RichText);  // only our own numbers go into it
    layout->addWidget(lbl_price);

    bar_progress = new QProgressBar;
    bar_progress->setObjectName("bar_progress");
    bar_progress->hide();
    layout->addWidget(bar_progress);

    lbl_status = new QLabel;
    lbl_status->setObjectName("lbl_status");
    lbl_status->setWordWrap(true);
    lbl_status->setTextFormat(Qt::PlainText);  // server and system messages
    lbl_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(lbl_status);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    btn_generate = new QPushButton(literal(tr_("sub.generate")));
    btn_generate->setObjectName("btn_generate");
    btn_generate->setStyleSheet("font-weight:bold;");
    bottom->addWidget(btn_generate);
    layout->addLayout(bottom);

    connect(btn_selall, &QPushButton::clicked, this, [this] { set_all_languages(true); });
    connect(btn_selnone, &QPushButton::clicked, this, [this] { set_all_languages(false); });
    connect(btn_generate, &QPushButton::clicked, this, &SubtitleDialog::generate);
}

void SubtitleDialog::fill_sessions() {
    auto listed = list_sessions();
    for (size_t i = 0; i < listed.size(); ++i) {
        // A start that is no date-time gives neither an item date nor file names: left out.
        const auto stamp = output_stamp(listed, i);
        if (!stamp) continue;
        stamps_.push_back(*stamp);
        sessions_.push_back(std::move(listed[i]));
    }
    for (const auto& s : sessions_)
        cb_session->addItem(
            tr_("sub.session.item", {{"date", item_date(s.started)},
                                     {"min", s.billable_minutes()},
                                     {"n", static_cast<long long>(s.segments.size())},
                                     {"lang", s.source_lang}}));
    if (sessions_.empty()) {
        lbl_status->setText(tr_("sub.nosessions"));
        btn_generate->setEnabled(false);
    } else {
        load_session();
    }
    connect(cb_session, &QComboBox::currentIndexChanged, this, &SubtitleDialog::load_session);
}

SessionRecord* SubtitleDialog::current() {
    const int i = cb_session->currentIndex();
    return i >= 0 && static_cast<size_t>(i) < sessions_.size() ? &sessions_[static_cast<size_t>(i)]
                                                               : nullptr;
}

void SubtitleDialog::load_session() {
    SessionRecord* rec = current();
    if (!rec) return;
    rec->segments = normalize(rec->segments);

    tbl_captions->setRowCount(static_cast<int>(rec->segments.size()));
    for (int row = 0; row < tbl_captions->rowCount(); ++row) {
        const auto& seg = rec->segments[static_cast<size_t>(row)];
        tbl_captions->setItem(row, 0, clock_item(seg.start));
        tbl_captions->setItem(row, 1, clock_item(seg.end));
        tbl_captions->setItem(row, TEXT_COLUMN,
                              new QTableWidgetItem(QString::fromStdString(seg.text)));
    }

    for (auto& [code, box] : lang_boxes_) delete box;
    lang_boxes_.clear();
    for (const auto& lang : LANGUAGES) {
        if (lang.code == rec->source_lang) continue;
        auto* box =
            new QCheckBox(literal(QString::fromUtf8(lang.name.data(), lang.name.size()) + " (" +
                                  QString::fromUtf8(lang.code.data(), lang.code.size()) + ")"));
        const int n = static_cast<int>(lang_boxes_.size());
        grid_langs->addWidget(box, n / LANGS_PER_ROW, n % LANGS_PER_ROW);
        connect(box, &QCheckBox::toggled, this, &SubtitleDialog::update_price);
        lang_boxes_.emplace_back(std::string(lang.code), box);
    }
    update_price();
}

SubtitleFormats SubtitleDialog::ticked_formats() const {
    return {chk_srt->isChecked(), chk_vtt->isChecked(), chk_txt->isChecked()};
}

std::vector<std::string> SubtitleDialog::ticked_languages() const {
    std::vector<std::string> out;
    for (const auto& [code, box] : lang_boxes_)
        if (box->isChecked()) out.push_back(code);
    return out;
}

void SubtitleDialog::update_price() {
    const SessionRecord* rec = current();
    const auto n = static_cast<long long>(ticked_languages().size());
    if (!rec || n == 0) {
        lbl_price->setText(tr_("sub.price.none"));
        return;
    }
    const long long m = rec->billable_minutes();
    const double total = std::round(static_cast<double>(n * m) * PRICE_PER_MIN * 100.0) / 100.0;
    lbl_price->setText(
        tr_("sub.price", {{"n", n}, {"m", m}, {"p", PRICE_PER_MIN}, {"total", total}}));
}

void SubtitleDialog::set_all_languages(bool checked) {
    for (auto& [code, box] : lang_boxes_) box->setChecked(checked);
}

bool SubtitleDialog::apply_edits() {
    SessionRecord* rec = current();
    if (!rec || rec->segments.empty()) return true;
    for (int row = 0; row < tbl_captions->rowCount(); ++row) {
        const auto* item = tbl_captions->item(row, TEXT_COLUMN);
        if (!item || static_cast<size_t>(row) >= rec->segments.size()) continue;
        const auto edited = item->text().toStdString();
        const auto trimmed = trim_space(edited);
        if (!trimmed.empty()) rec->segments[static_cast<size_t>(row)].text = std::string(trimmed);
    }
    try {
        rec->save();
        return true;
    } catch (const std::exception& e) {
        const auto message = QString::fromUtf8(e.what());
        lbl_status->setText(message);
        warn(message);
        return false;
    }
}

void SubtitleDialog::generate() {
    if (!apply_edits()) return;  // a session that can't be saved is not generated from
    SessionRecord* rec = current();
    if (!rec || rec->segments.empty()) {
        warn(tr_("sub.err.nosegs"));
        return;
    }
    const auto languages = ticked_languages();
    if (languages.empty()) {
        warn(tr_("sub.err.nolang"));
        return;
    }
    const SubtitleFormats formats = ticked_formats();
    if (!formats.any()) {
        warn(tr_("sub.err.noformat"));
        return;
    }
    const QString folder = QFileDialog::getExistingDirectory(this, tr_("sub.pickdir"));
    if (folder.isEmpty()) return;

    settings_.subtitle_formats = formats.text();  // the next generation starts from these
    set_busy(true);
    bar_progress->setRange(0, static_cast<int>(languages.size() * rec->segments.size()));
    bar_progress->setValue(0);
    bar_progress->show();
    const auto index = static_cast<size_t>(cb_session->currentIndex());
    job_ = std::make_unique<GenerateWorker>(user_, rec->segments, rec->source_lang, languages,
                                            std::filesystem::path(folder.toStdString()),
                                            stamps_[index], timing_);
    job_->set_formats(formats);
    job_->set_glossary(glossary_);
    connect(job_.get(), &GenerateWorker::progress, this, &SubtitleDialog::on_progress);
    connect(job_.get(), &GenerateWorker::done, this, &SubtitleDialog::on_done);
    connect(job_.get(), &GenerateWorker::failed, this, &SubtitleDialog::on_failed);
    job_->start();
}

void SubtitleDialog::set_busy(bool busy) {
    for (QWidget* w : std::initializer_list<QWidget*>{btn_generate, cb_session, tbl_captions,
                                                      grp_langs, row_formats})
        w->setEnabled(!busy);
}

void SubtitleDialog::on_progress(int done, int total, const QString& message) {
    if (total > 1) {
        bar_progress->setRange(0, total);
        bar_progress->setValue(done);
    }
    lbl_status->setText(message);
}

void SubtitleDialog::on_done(const QStringList& files) {
    set_busy(false);
    bar_progress->setValue(bar_progress->maximum());
    lbl_status->setText(tr_("sub.st.done", {{"n", static_cast<long long>(files.size())},
                                            {"files", files.join('\n').toStdString()}}));
}

void SubtitleDialog::on_failed(const QString& message) {
    set_busy(false);
    lbl_status->setText(message);
    warn(message);
}

void SubtitleDialog::warn(const QString& text) {
    QMessageBox box(QMessageBox::Warning, tr_("sub.title"), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);  // messages from the server and the system
    box.exec();
}

void SubtitleDialog::done(int result) {
    if (job_) {
        job_->request_stop();
        job_->disconnect(this);  // a closed dialog shows no more reports
    }
    apply_edits();
    QDialog::done(result);
}

}  // namespace norvale
