/*
 * Holds the captions on show for each language of a run and announces their changes as Qt signals.
 * CaptionBoards hands a caption to the board of its language under a fresh id; the board stores
 * it, restarts its hold timer and emits, and the signal goes out again tagged with the language.
 * When the timer runs out undisturbed, the board empties itself. langs_ and boards_ cover the same
 * languages, and lookups by a listed language count on it.
 */
#include "ui/caption_board.h"

#include <QTimer>
#include <algorithm>

#include "app/config.h"
#include "app/languages.h"

namespace norvale {

std::vector<std::string> caption_languages(const Settings& settings) {
    std::vector<std::string> langs{settings.target_lang};
    const auto extra = extra_languages(settings.extra_target_langs, settings.target_lang);
    langs.insert(langs.end(), extra.begin(), extra.end());
    return langs;
}

CaptionBoard::CaptionBoard(const Settings& settings, QObject* parent)
    : QObject(parent), settings_(settings), hold_timer_(new QTimer(this)) {
    hold_timer_->setSingleShot(true);
    connect(hold_timer_, &QTimer::timeout, this, &CaptionBoard::clear);
}

void CaptionBoard::hold() {
    // Starting a running timer starts it over, so a change buys the captions the full time again;
    // 2.5 seconds become 2500 ms.
    hold_timer_->start(static_cast<int>(settings_.clear_after_sec * 1000));
}

void CaptionBoard::add(BoardCaption caption) {
    partial_.clear();
    // With ten held, the oldest goes before the new one comes in; a later grow() for its id then
    // returns false.
    if (captions_.size() == BOARD_MAX_CAPTIONS) captions_.pop_front();
    captions_.push_back(std::move(caption));
    hold();
    emit added(captions_.back());
}

bool CaptionBoard::grow(std::uint64_t id, const QString& translation, CaptionState state) {
    const auto it = std::find_if(captions_.begin(), captions_.end(),
                                 [id](const BoardCaption& c) { return c.id == id; });
    if (it == captions_.end()) return false;
    it->translation = translation;
    it->state = state;
    hold();
    emit grown(*it);
    return true;
}

void CaptionBoard::set_partial(const QString& text) {
    partial_ = text;
    emit partial_changed(text);
}

void CaptionBoard::clear() {
    captions_.clear();
    partial_.clear();
    emit cleared();
}

CaptionBoards::CaptionBoards(const Settings& settings, QObject* parent)
    : QObject(parent), settings_(settings), langs_{settings.target_lang} {
    make_board(settings.target_lang);
}

CaptionBoards::~CaptionBoards() = default;

CaptionBoard* CaptionBoards::make_board(const std::string& lang) {
    // No QObject parent: the unique_ptr in boards_ is the sole owner, and the connections below
    // end with the board.
    auto board = std::make_unique<CaptionBoard>(settings_);
    CaptionBoard* b = board.get();
    connect(b, &CaptionBoard::added, this,
            [this, lang](const BoardCaption& c) { emit added(lang, c); });
    connect(b, &CaptionBoard::grown, this,
            [this, lang](const BoardCaption& c) { emit grown(lang, c); });
    connect(b, &CaptionBoard::partial_changed, this,
            [this, lang](const QString& text) { emit partial_changed(lang, text); });
    connect(b, &CaptionBoard::cleared, this, [this, lang] { emit cleared(lang); });
    boards_[lang] = std::move(board);
    return b;
}

void CaptionBoards::set_languages(std::vector<std::string> langs) {
    std::vector<std::string> once;
    for (auto& lang : langs)
        if (std::find(once.begin(), once.end(), lang) == once.end())
            once.push_back(std::move(lang));
    // The comparison minds the order: the same languages with another one first go on, since
    // caption_lang() is the front of the list.
    if (once.empty() || once == langs_) return;
    std::map<std::string, std::unique_ptr<CaptionBoard>> kept;
    for (const auto& lang : once) {
        auto it = boards_.find(lang);
        if (it != boards_.end()) kept[lang] = std::move(it->second);
    }
    // Boards not moved over are destroyed here, without a cleared signal; pointers to them from
    // board() are dead from now on.
    boards_ = std::move(kept);
    for (const auto& lang : once)
        if (!boards_.count(lang)) make_board(lang);
    // Set once the boards exist, so a slot of languages_changed finds a board for each language
    // listed.
    langs_ = std::move(once);
    emit languages_changed();
}

CaptionBoard* CaptionBoards::board(const std::string& lang) const {
    const auto it = boards_.find(lang);
    return it == boards_.end() ? nullptr : it->second.get();
}

std::uint64_t CaptionBoards::add(const std::string& lang, const QString& source,
                                 const QString& translation, CaptionState state,
                                 CaptionOrigin origin) {
    CaptionBoard* b = board(lang);
    if (!b) return 0;  // not a language of this run
    // One counter serves the boards of all languages and starts at 1, which leaves 0 free to mean
    // refused.
    const std::uint64_t id = next_id_++;
    b->add({id, source, translation, state, origin});
    return id;
}

bool CaptionBoards::grow(const std::string& lang, std::uint64_t id, const QString& translation,
                         CaptionState state) {
    CaptionBoard* b = board(lang);
    return b && b->grow(id, translation, state);
}

void CaptionBoards::set_partial(const QString& text) {
    for (const auto& lang : langs_) boards_.at(lang)->set_partial(text);
}

}  // namespace norvale
