#include "ui/overlay.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ui/caption_timing.h"

namespace norvale {

namespace {

// Qt fills glyphs larger than its glyph-cache limit (64 px by default, about
// 48 pt) as paths, every time: a caption paint at 120 pt then takes ~100 ms on
// the GUI thread instead of ~3 ms. Qt reads the limit once, at the first text
// it draws, so it is raised before main; a value set by the user wins.
// 360 px covers 120 pt on screens scaled up to 2.25.
[[maybe_unused]] const bool large_glyphs_cached = [] {
    if (!qEnvironmentVariableIsSet("QT_MAX_CACHED_GLYPH_SIZE"))
        qputenv("QT_MAX_CACHED_GLYPH_SIZE", "360");
    return true;
}();

constexpr int WRAP_MEASURE_HEIGHT = 10000;
constexpr int ITEM_GAP = 6;
constexpr int TEXT_FLAGS = Qt::AlignHCenter | Qt::TextWordWrap;
constexpr int BOX_PADDING = 24;  // 12 above the first item and below the last
constexpr int BOX_EDGE = 10;     // between the box and the window's edge

// The tallest glyphs a caption line may hold: Hangul, kana, Han and Latin
// with descenders (each may come from a fallback font).
const QString LINE_SAMPLE = QStringLiteral("한글 かな 漢字 Ag");

// The height of one caption line in `font`, measured as the paint measures it.
int line_height(const QFont& font, const QPaintDevice* device) {
    const QFontMetrics fm(font, device);
    const QRect area(0, 0, WRAP_MEASURE_HEIGHT, WRAP_MEASURE_HEIGHT);
    return fm.boundingRect(area, TEXT_FLAGS, LINE_SAMPLE).height();
}

struct Item {
    QString text;
    const QFont* font;
    QColor colour;
    int height = 0;
};

}  // namespace

CaptionLines::CaptionLines(int max_lines)
    : capacity_(static_cast<std::size_t>(std::max(1, max_lines))) {}

void CaptionLines::append(Caption caption) {
    if (items_.size() == capacity_) items_.pop_front();
    items_.push_back(std::move(caption));
}

QFont caption_font(int font_size) {
    QFont f;
    f.setFamilies({"Malgun Gothic", "Apple SD Gothic Neo", "Noto Sans CJK KR", "Arial"});
    f.setPointSize(font_size);
    f.setBold(true);
    return f;
}

QFont source_font(const QFont& main, int font_size) {
    QFont f = main;
    f.setPointSize(std::max(12, static_cast<int>(font_size * 0.6)));
    f.setBold(false);
    return f;
}

std::string overlay_platform(const char* wayland_display, const char* xdg_session_type,
                             const char* display, const char* qt_qpa_platform) {
    const auto set = [](const char* v) { return v && *v; };
    if (set(qt_qpa_platform) || !set(display)) return "";
    const bool wayland = set(wayland_display) ||
                         (xdg_session_type && std::string_view(xdg_session_type) == "wayland");
    return wayland ? "xcb" : "";
}

std::vector<char*> qt_arguments(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const bool named = std::any_of(args.begin(), args.end(), [](const char* a) {
        return std::string_view(a) == "-platform" || std::string_view(a) == "--platform";
    });
    if (!named &&
        overlay_platform(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"),
                         std::getenv("DISPLAY"), std::getenv("QT_QPA_PLATFORM")) == "xcb") {
        static char flag[] = "-platform", xcb[] = "xcb";
        args.insert(args.begin() + std::min(argc, 1), {flag, xcb});
    }
    args.push_back(nullptr);
    return args;
}

int caption_window_height(const Settings& s, int main_line_px, int source_line_px,
                          int screen_height) {
    const int line_h = static_cast<int>(s.font_size * 1.35);
    const int source_h = s.show_source ? static_cast<int>(s.font_size * 0.6 * 1.35) : 0;
    const int budget = (line_h + source_h) * s.max_lines + 2 * s.margin_px + 20;
    const int per_caption =
        main_line_px + ITEM_GAP + (s.show_source ? source_line_px + ITEM_GAP : 0);
    const int needed = std::max(0, s.max_lines) * per_caption + BOX_PADDING + BOX_EDGE;
    // Never taller than the screen for the fonts' sake: such a window shows nothing more.
    return std::max(budget, std::min(needed, screen_height));
}

CaptionOverlay::CaptionOverlay(const Settings& settings, CaptionTimingLog* timing)
    : QWidget(nullptr),
      settings_(settings),
      lines_(settings.max_lines),
      hold_timer_(new QTimer(this)),
      timing_(timing) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                   Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    // Through Xwayland the compositor's window manager may place a managed
    // window where it likes (weston does) and frame it; an unmanaged one keeps
    // its place at the screen's edge and stays above the session's windows.
    if (QGuiApplication::platformName() == "xcb" &&
        overlay_platform(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"),
                         std::getenv("DISPLAY"), nullptr) == "xcb")
        setWindowFlag(Qt::X11BypassWindowManagerHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_MacAlwaysShowToolWindow);
    hold_timer_->setSingleShot(true);
    connect(hold_timer_, &QTimer::timeout, this, &CaptionOverlay::clear_captions);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, &CaptionOverlay::on_screens_changed);
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &CaptionOverlay::on_screens_changed,
            Qt::QueuedConnection);  // the removed screen may still be listed during the signal
    apply_geometry();
}

void CaptionOverlay::apply_geometry() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty()) return;
    const int index = std::clamp(settings_.screen_index, 0, static_cast<int>(screens.size()) - 1);
    const QRect screen = screens[index]->geometry();
    const QFont main = caption_font(settings_.font_size);
    const int h = caption_window_height(settings_, line_height(main, this),
                                        line_height(source_font(main, settings_.font_size), this),
                                        screen.height());
    const int y = settings_.position == "top"
                      ? screen.top() + settings_.margin_px
                      : screen.top() + screen.height() - h - settings_.margin_px;
    setGeometry(screen.left(), y, screen.width(), h);
}

void CaptionOverlay::set_partial(const QString& text) {
    partial_src_ = text;
    update();
    emit partial_changed(text);
}

void CaptionOverlay::add_line(const QString& source, const QString& translated) {
    if (timing_) {
        timing_->stamp("add_line");
        caption_step_ = CaptionStep::added;
    }
    partial_src_.clear();
    lines_.append({source, translated});
    hold_timer_->start(static_cast<int>(settings_.clear_after_sec * 1000));
    // A new caption is painted and handed to the window system now, not on a
    // later pass of the event loop behind whatever else is queued there.
    repaint();
    stamp_flushed();
    emit line_added(source, translated);
}

void CaptionOverlay::clear_captions() {
    lines_.clear();
    partial_src_.clear();
    update();
    emit cleared();
}

void CaptionOverlay::refresh_settings() {
    CaptionLines fresh(settings_.max_lines);
    const auto& old = lines_.items();
    const std::size_t keep = std::min(old.size(), fresh.capacity());
    for (auto it = old.end() - static_cast<std::ptrdiff_t>(keep); it != old.end(); ++it)
        fresh.append(*it);
    lines_ = std::move(fresh);
    apply_geometry();
    update();
    emit settings_refreshed();
}

void CaptionOverlay::setVisible(bool visible) {
    // Creating a native window without a screen is not safe on every platform.
    show_pending_ = visible && QGuiApplication::screens().isEmpty();
    if (show_pending_) visible = false;
    QWidget::setVisible(visible);
}

void CaptionOverlay::on_screens_changed() {
    const bool none = QGuiApplication::screens().isEmpty();
    if (none && isVisible()) {
        QWidget::setVisible(false);
        show_pending_ = true;
    } else if (!none && show_pending_) {
        show_pending_ = false;
        apply_geometry();
        QWidget::setVisible(true);
    }
}

bool CaptionOverlay::event(QEvent* event) {
    // The update request paints the window and flushes its backing store to
    // the window system in one go.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::UpdateRequest) stamp_flushed();
    return handled;
}

void CaptionOverlay::stamp_flushed() {
    if (caption_step_ != CaptionStep::painted) return;
    timing_->stamp("flushed");
    caption_step_ = CaptionStep::shown;
}

void CaptionOverlay::paintEvent(QPaintEvent*) {
    if (caption_step_ == CaptionStep::added) timing_->stamp("paint");
    struct Painted {
        CaptionOverlay& o;
        ~Painted() {
            if (o.caption_step_ != CaptionStep::added) return;
            o.timing_->stamp("painted");
            o.caption_step_ = CaptionStep::painted;
        }
    } painted{*this};
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const int w = width();

    const QFont main = caption_font(settings_.font_size);
    const QFont source = source_font(main, settings_.font_size);
    std::vector<Item> items;
    for (const Caption& c : lines_.items()) {
        if (settings_.show_source && !c.source.isEmpty())
            items.push_back({c.source, &source, QColor(210, 210, 210)});
        items.push_back({c.translated, &main, QColor(255, 255, 255)});
    }
    if (!partial_src_.isEmpty() && settings_.show_source)
        items.push_back({partial_src_ + QStringLiteral(" \u2026"), &source, QColor(160, 160, 160)});
    if (items.empty()) return;

    const int wrap_w = static_cast<int>(w * 0.9);
    int total_h = 0;
    for (Item& item : items) {
        p.setFont(*item.font);
        item.height =
            p.boundingRect(QRect(0, 0, wrap_w, WRAP_MEASURE_HEIGHT), TEXT_FLAGS, item.text)
                .height();
        total_h += item.height + ITEM_GAP;
    }

    const int box_w = wrap_w + 40;
    const int box_h = total_h + BOX_PADDING;
    const int x0 = static_cast<int>(std::floor((w - box_w) / 2.0));  // down, also below 0
    const int y0 = settings_.position == "bottom" ? height() - box_h - BOX_EDGE : BOX_EDGE;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, static_cast<int>(255 * settings_.overlay_opacity)));
    p.drawRoundedRect(QRect(x0, y0, box_w, box_h), 14, 14);

    const QPen outline(QColor(0, 0, 0, 200), 3);
    int y = y0 + 12;
    for (const Item& item : items) {
        p.setFont(*item.font);
        const QRect r(x0 + 20, y, w - 2 * (x0 + 20), item.height);
        p.setPen(outline);
        for (const QPoint d : {QPoint(-2, 0), QPoint(2, 0), QPoint(0, -2), QPoint(0, 2)})
            p.drawText(r.translated(d), TEXT_FLAGS, item.text);
        p.setPen(item.colour);
        p.drawText(r, TEXT_FLAGS, item.text);
        y += item.height + ITEM_GAP;
    }
}

}  // namespace norvale
