#pragma once
// What the audience is shown, one board per caption language of the run: the
// captions on show, the partial source text and the hold timer that clears
// them. The run feeds it (and the panel's preview); the overlay, the caption
// page and the audience page are views of it, never of each other. No widgets;
// GUI thread only.

#include <QObject>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QTimer;

namespace norvale {

struct Settings;

// Where a caption comes from: the run's speech, or the panel's sample, which
// is for positioning the overlay and never reaches the audience's phones.
enum class CaptionOrigin { speech, preview };

// Whole, or still growing while its translation streams in.
enum class CaptionState { complete, growing };

struct BoardCaption {
    std::uint64_t id = 0;  // unique among the boards of a run
    QString source;
    QString translation;
    CaptionState state = CaptionState::complete;
    CaptionOrigin origin = CaptionOrigin::speech;
};

// The captions a board keeps: as many as the views show at most.
inline constexpr std::size_t BOARD_MAX_CAPTIONS = 10;

// The caption languages of the settings, the caption language first.
std::vector<std::string> caption_languages(const Settings& settings);

// One language: its captions oldest first, the partial text, the hold timer.
class CaptionBoard : public QObject {
    Q_OBJECT
  public:
    // Reads the hold time (`clear_after_sec`) from `settings` at every change of a caption.
    CaptionBoard(const Settings& settings, QObject* parent = nullptr);

    const std::deque<BoardCaption>& captions() const { return captions_; }
    const QString& partial() const { return partial_; }

    // A new caption ends the partial text and starts the hold time over.
    void add(BoardCaption caption);
    // The caption `id` takes `translation` and `state` and starts the hold
    // time over; false when it has left the board.
    bool grow(std::uint64_t id, const QString& translation, CaptionState state);
    // Leaves the hold timer alone.
    void set_partial(const QString& text);
    // What the hold timer does: the captions and the partial text go.
    void clear();

  signals:
    void added(const norvale::BoardCaption& caption);
    void grown(const norvale::BoardCaption& caption);
    void partial_changed(const QString& text);
    void cleared();

  private:
    void hold();

    const Settings& settings_;
    std::deque<BoardCaption> captions_;
    QString partial_;
    QTimer* hold_timer_;
};

// The boards of the run's languages, the caption language's first, with
// their changes announced by language.
class CaptionBoards : public QObject {
    Q_OBJECT
  public:
    // One board, for the settings' caption language, until set_languages.
    explicit CaptionBoards(const Settings& settings, QObject* parent = nullptr);
    ~CaptionBoards() override;

    // The caption language first; repeats count once, an empty list is ignored.
    // A language kept keeps its board; a new one starts empty.
    void set_languages(std::vector<std::string> langs);
    const std::vector<std::string>& languages() const { return langs_; }
    const std::string& caption_lang() const { return langs_.front(); }
    // Null for a language not on the boards.
    CaptionBoard* board(const std::string& lang) const;
    CaptionBoard& caption_board() const { return *board(caption_lang()); }

    // A caption in `lang`; its id, or 0 when `lang` is not on the boards.
    std::uint64_t add(const std::string& lang, const QString& source, const QString& translation,
                      CaptionState state = CaptionState::complete,
                      CaptionOrigin origin = CaptionOrigin::speech);
    bool grow(const std::string& lang, std::uint64_t id, const QString& translation,
              CaptionState state);
    // The partial source text, the same on every board.
    void set_partial(const QString& text);

  signals:
    void added(const std::string& lang, const norvale::BoardCaption& caption);
    void grown(const std::string& lang, const norvale::BoardCaption& caption);
    void partial_changed(const std::string& lang, const QString& text);
    void cleared(const std::string& lang);
    void languages_changed();

  private:
    CaptionBoard* make_board(const std::string& lang);

    const Settings& settings_;
    std::vector<std::string> langs_;
    std::map<std::string, std::unique_ptr<CaptionBoard>> boards_;
    std::uint64_t next_id_ = 1;
};

}  // namespace norvale
