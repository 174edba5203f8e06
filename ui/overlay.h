#pragma once
// The caption strip the audience sees: a borderless, always-on-top,
// click-through window across one monitor, painting the newest captions of
// the caption language's board.

#include <QFont>
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "app/config.h"
#include "ui/caption_board.h"

namespace norvale {

class CaptionTimingLog;

struct Caption {
    QString source;
    QString translated;
    std::uint64_t id = 0;  // the board's
};

// Oldest first; appending to a full list drops the oldest caption.
class CaptionLines {
  public:
    explicit CaptionLines(int max_lines);  // capacity max(1, max_lines)
    void append(Caption caption);
    // The caption `id` takes `translated`; false when it is not on show.
    bool replace(std::uint64_t id, const QString& translated);
    void clear() { items_.clear(); }
    std::size_t capacity() const { return capacity_; }
    const std::deque<Caption>& items() const { return items_; }

  private:
    std::size_t capacity_;
    std::deque<Caption> items_;
};

// The caption font for `font_size` points, and the smaller source-line font made from it.
QFont caption_font(int font_size);
QFont source_font(const QFont& main, int font_size);

// The window height: the settings' budget (line height 1.35 × font size), or
// more when the fonts' real lines (`main_line_px`, `source_line_px`: one line
// as painted) need more to show `max_lines` captions whole; then at most
// `screen_height`.
int caption_window_height(const Settings& s, int main_line_px, int source_line_px,
                          int screen_height);

// The Qt platform to start on, or "" to keep Qt's choice. Wayland lets no
// client keep its window above the others, so under a Wayland session that
// offers Xwayland (DISPLAY set) the program runs on X11, where the overlay can.
// A QT_QPA_PLATFORM set by the user wins.
std::string overlay_platform(const char* wayland_display, const char* xdg_session_type,
                             const char* display, const char* qt_qpa_platform);

// The command line for the application object (null-terminated): `argv`, plus
// "-platform xcb" when overlay_platform() asks for it for this process's
// environment and the command line names no platform. A flag rather than the
// variable, so programs started later (the browser) keep the session's choice.
std::vector<char*> qt_arguments(int argc, char** argv);

class CaptionOverlay : public QWidget {
    Q_OBJECT

  public:
    // Keeps a reference to the owner's settings and reads them at every layout
    // and paint; shows what the caption language's board of `boards` holds and
    // follows it. Does not show the window. `timing`, when given, is stamped as
    // each new caption is added, painted and handed to the window system.
    CaptionOverlay(const Settings& settings, const CaptionBoards& boards,
                   CaptionTimingLog* timing = nullptr);

    void apply_geometry();
    // The number of captions shown (max_lines) changes here only.
    void refresh_settings();

    const CaptionLines& lines() const { return lines_; }
    const QString& partial_src() const { return partial_src_; }
    // Caption lines drawn ahead for the next paints; for tests.
    int line_images_held() const;

    // With no screen at all the window stays hidden until one appears.
    void setVisible(bool visible) override;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    // One caption line as painted: its text and outline, laid out in the wrap
    // width. Every interim result repaints the window, so a line that stays
    // on screen is drawn once into an image, after the paint that showed it
    // first, and copied from then on instead of laid out and drawn five times.
    struct LineImage {
        QString text;
        QFont font;
        QRgb colour = 0;
        int width = 0;  // of the text's rectangle
        qreal ratio = 1.0;
        int height = 0;  // as measured for the layout
        QImage image;    // null until drawn
        QPoint origin;   // the image's top left, from the text rectangle's
    };
    LineImage* line_image(const QString& text, const QFont& font, QRgb colour, int width);
    void draw_line_images();

    void add_caption(const BoardCaption& caption);
    void grow_caption(const BoardCaption& caption);
    void set_partial(const QString& text);
    void clear_captions();
    // The board to show: the caption language's, which a run may change.
    void follow_board();
    void on_screens_changed();

    const Settings& settings_;
    const CaptionBoards& boards_;
    std::string lang_;  // the board shown
    CaptionLines lines_;
    QString partial_src_;
    bool show_pending_ = false;  // shown while there was no screen
    CaptionTimingLog* timing_;
    std::vector<LineImage> line_images_;  // the lines of the latest paint
    bool line_images_due_ = false;
    // Where the newest caption is on its way to the screen (timing only).
    enum class CaptionStep { shown, added, painted };
    CaptionStep caption_step_ = CaptionStep::shown;
    void stamp_flushed();
};

}  // namespace norvale
