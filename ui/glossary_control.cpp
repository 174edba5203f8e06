/*
 * Holds the one glossary that the panel hands to its runs, and swaps it for a new one only after a
 * successful save. The constructor loads it and prepares the note on what was left out; open()
 * lets the dialog edit its own copy, saves that and then replaces the held one; refresh() recounts
 * it for the recognizer the settings lead to. A cancelled or failed edit leaves the held glossary
 * and its note as they were.
 */
#include "ui/glossary_control.h"

#include <QMessageBox>
#include <QPushButton>
#include <filesystem>

#include "app/config.h"
#include "engine/run_config.h"
#include "engine/stt_terms.h"
#include "ui/glossary_dialog.h"
#include "ui/named.h"
#include "ui/texts.h"

namespace norvale {

// A run without a glossary passes, as does one whose terms fit the limits count_terms() finds for
// its provider and model.
std::optional<QString> glossary_refusal(const RunConfig& config) {
    if (!config.glossary) return std::nullopt;
    const auto terms = config.glossary->terms();
    const auto provider = config.recognizer_provider();
    const auto model = config.recognizer_model();
    if (!count_terms(terms, provider, model).over()) return std::nullopt;
    const std::string name = (provider == "openai" ? "OpenAI Realtime " : "Deepgram ") + model;
    return tq("gl.over", {{"provider", name},
                          {"count", terms_count_text(terms, provider, model).toStdString()}});
}

GlossaryControl::GlossaryControl(QWidget* window, Settings& settings)
    : window_(window), settings_(settings) {
    auto load = load_glossary();
    glossary_ = std::make_shared<const Glossary>(std::move(load.glossary));
    unreadable_ = load.unreadable;
    if (load.unreadable)
        note_ = tq("gl.unreadable", {{"path", GLOSSARY_PATH().string()}});
    else
        note_ = skipped_text(load.skipped);
    // Stays unset after a load with nothing to report, so the owner gets no empty line to log.
    if (!note_.isEmpty()) pending_note_ = tq("gl.loaded", {{"what", note_.toStdString()}});
    btn_glossary_ = named(new QPushButton, "btn_glossary");
    connect(btn_glossary_, &QPushButton::clicked, this, &GlossaryControl::open);
    refresh();
}

std::optional<QString> GlossaryControl::take_load_note() {
    // The exchange empties the slot as it hands the note over, so a second call returns nothing.
    return std::exchange(pending_note_, std::nullopt);
}

void GlossaryControl::refresh() {
    const RunConfig config = RunConfig::from(settings_);
    const auto provider = config.recognizer_provider();
    const auto model = config.recognizer_model();
    const auto terms = glossary_->terms();
    const auto count = count_terms(terms, provider, model);
    btn_glossary_->setText(tq("gl.btn", {{"n", static_cast<long long>(count.terms)},
                                         {"max", static_cast<long long>(count.limit.max_terms)}}));
    btn_glossary_->setToolTip(terms_count_text(terms, provider, model));
    btn_glossary_->setStyleSheet(count.over() ? "color:#c62828; font-weight:bold;" : "");
}

void GlossaryControl::open() {
    const RunConfig config = RunConfig::from(settings_);
    // The languages offered as columns even when no entry has a rendering in them yet.
    std::vector<std::string> langs{config.target_lang};
    langs.insert(langs.end(), config.extra_langs.begin(), config.extra_langs.end());
    GlossaryDialog dialog(window_, *glossary_, langs, config.target_lang,
                          config.recognizer_provider(), config.recognizer_model(), note_);
    if (dialog.exec() != QDialog::Accepted) return;
    Glossary edited = dialog.glossary();
    try {
        // Has to come before the save, while the old file is still in place. An earlier .bak is
        // replaced.
        if (unreadable_) {
            // The hand-written file we could not read stays beside the new one.
            std::error_code ec;
            std::filesystem::copy_file(GLOSSARY_PATH(), GLOSSARY_PATH().string() + ".bak",
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        save_glossary(edited);
    } catch (const std::exception& e) {
        const QString text = tq("gl.err.save", {{"e", std::string(e.what())}});
        emit log(text);
        QMessageBox::warning(window_, tq("gl.title"), text);
        return;
    }
    // Left set, the flag would make the next save copy the new file over the .bak that holds the
    // hand-written one.
    unreadable_ = false;
    note_.clear();
    // A new object instead of a change in place: whoever still holds the old pointer keeps the
    // terms it was given.
    glossary_ = std::make_shared<const Glossary>(std::move(edited));
    refresh();
}

}  // namespace norvale
