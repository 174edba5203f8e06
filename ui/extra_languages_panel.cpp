/*
 * Keeps a grid of check boxes and the settings' extra languages in step, in both directions.
 * load() passes the setting through extra_languages() with the caption language and ticks the
 * boxes silently; a click goes the other way, through on_toggled(), which rebuilds the whole
 * setting from the boxes. Both end by greying boxes out in show_limits(), which reads the setting
 * and so has to run after it is written.
 */
#include "ui/extra_languages_panel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QSignalBlocker>
#include <algorithm>

#include "ui/texts.h"

namespace norvale {

ExtraLanguagesPanel::ExtraLanguagesPanel(Settings& settings, QWidget* parent)
    : QGroupBox(tq("lbl.extralangs", {{"n", static_cast<int>(MAX_EXTRA_LANGS)}}), parent),
      settings_(settings) {
    setToolTip(tq("tip.extralangs"));
    auto* grid = new QGridLayout(this);
    grid->setVerticalSpacing(2);
    constexpr int COLUMNS = 5;  // three rows: the panel stays short
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        auto* box = new QCheckBox(qs(LANGUAGES[i].name));
        box->setObjectName(qs("chk_lang_" + std::string(LANGUAGES[i].code)));
        const int at = static_cast<int>(i);
        // Fills row by row: box 7 lands in row 1, column 2.
        grid->addWidget(box, at / COLUMNS, at % COLUMNS);
        connect(box, &QCheckBox::toggled, this, &ExtraLanguagesPanel::on_toggled);
        chk_langs_.push_back(box);
    }
    load();
}

void ExtraLanguagesPanel::load() {
    const auto langs = extra_languages(settings_.extra_target_langs, settings_.target_lang);
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        // Without this, setChecked would run on_toggled() and overwrite the setting from boxes
        // only half updated.
        const QSignalBlocker quiet(chk_langs_[i]);
        chk_langs_[i]->setChecked(std::find(langs.begin(), langs.end(), LANGUAGES[i].code) !=
                                  langs.end());
    }
    if (langs != settings_.extra_target_langs) {
        settings_.extra_target_langs = langs;
        emit changed();
    }
    show_limits();
}

void ExtraLanguagesPanel::on_toggled() {
    // Collected in the order of LANGUAGES, whatever the order of the clicks.
    std::vector<std::string> langs;
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i)
        if (chk_langs_[i]->isChecked()) langs.emplace_back(LANGUAGES[i].code);
    settings_.extra_target_langs = std::move(langs);
    show_limits();
    emit changed();
}

// The caption language's box is off; once the limit is reached, so are the
// boxes not ticked.
void ExtraLanguagesPanel::show_limits() {
    const bool full = settings_.extra_target_langs.size() >= MAX_EXTRA_LANGS;
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        const bool caption = LANGUAGES[i].code == settings_.target_lang;
        // A ticked box stays enabled at the limit, or nothing could be unticked to make room.
        chk_langs_[i]->setEnabled(!caption && (chk_langs_[i]->isChecked() || !full));
    }
}

}  // namespace norvale
