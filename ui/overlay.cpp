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

// Room around a line's laid-out text in its image: the outline's 2 pixels and
// glyphs whose ink reaches past their advance.
constexpr int LINE_IMAGE_MARGIN = 8;

struct Item {
    QString text;
    const QFont* font;
    QColor colour;
    bool line = true;  // a caption line, which stays; the partial text changes
    int height = 0;
    int image = -1;  // in the paint's line images
};

// The pixels of `image` (premultiplied) that are not fully transparent.
QRect ink_bounds(const QImage& image) {
    int top = image.height(), bottom = -1, left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int x = 0;
        while (x < image.width() && row[x] == 0) ++x;
        if (x == image.width()) continue;
        int last = image.width() - 1;
        while (row[last] == 0) --last;
        top = std::min(top, y);
        bottom = y;
        left = std::min(left, x);
        right = std::max(right, last);
    }
    return bottom < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// The caption box, a rounded rectangle with 14-pixel corners. Only its top and
// bottom rows need antialiasing: the rows between are a plain fill, with the
// same pixels. Qt hands a translucent fill of about 100 rows or more to its
// thread pool, whose wake-ups cost more than the fill itself: the box goes in
// pieces below that.
void fill_box(QPainter& p, const QRect& box, const QColor& colour) {
    constexpr int RADIUS = 14;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    if (box.height() <= 2 * RADIUS) {
        p.drawRoundedRect(box, RADIUS, RADIUS);
        return;
    }
    for (const int top : {box.top(), box.bottom() - RADIUS + 1}) {
        p.save();
        p.setClipRect(QRect(box.left(), top, box.width(), RADIUS), Qt::IntersectClip);
        p.drawRoundedRect(box, RADIUS, RADIUS);
        p.restore();
    }
    constexpr int ROWS = 64;
    for (int top = box.top() + RADIUS, end = box.bottom() - RADIUS + 1; top < end; top += ROWS)
        p.fillRect(QRect(box.left(), top, box.width(), std::min(ROWS, end - top)), colour);
}

// A black outline 2 pixels around the text, then the text in its colour.
void draw_outlined(QPainter& p, const QRect& r, const QString& text, const QFont& font,
                   const QColor& colour) {
    static const QPen outline(QColor(0, 0, 0, 200), 3);
    p.setFont(font);
    p.setPen(outline);
    for (const QPoint d : {QPoint(-2, 0), QPoint(2, 0), QPoint(0, -2), QPoint(0, 2)})
        p.drawText(r.translated(d), TEXT_FLAGS, text);
    p.setPen(colour);
    p.drawText(r, TEXT_FLAGS, text);
}

}  // namespace

CaptionLines::CaptionLines(int max_lines)
    : capacity_(static_cast<std::size_t>(std::max(1, max_lines))) {}

void CaptionLines::append(Caption caption) {
    if (items_.size() == capacity_) items_.pop_front();
    items_.push_back(std::move(caption));
}

bool CaptionLines::replace(std::uint64_t id, const QString& translated) {
    for (Caption& c : items_)
        if (c.id == id) {
            c.translated = translated;
            return true;
        }
    return false;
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

CaptionOverlay::CaptionOverlay(const Settings& settings, const CaptionBoards& boards,
                               CaptionTimingLog* timing)
    : QWidget(nullptr),
      settings_(settings),
      boards_(boards),
      lines_(settings.max_lines),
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
    connect(&boards, &CaptionBoards::added, this,
            [this](const std::string& lang, const BoardCaption& c) {
                if (lang == lang_) add_caption(c);
            });
    connect(&boards, &CaptionBoards::grown, this,
            [this](const std::string& lang, const BoardCaption& c) {
                if (lang == lang_) grow_caption(c);
            });
    connect(&boards, &CaptionBoards::partial_changed, this,
            [this](const std::string& lang, const QString& text) {
                if (lang == lang_) set_partial(text);
            });
    connect(&boards, &CaptionBoards::cleared, this, [this](const std::string& lang) {
        if (lang == lang_) clear_captions();
    });
    connect(&boards, &CaptionBoards::languages_changed, this, &CaptionOverlay::follow_board);
    follow_board();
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

void CaptionOverlay::follow_board() {
    if (boards_.caption_lang() == lang_) return;
    lang_ = boards_.caption_lang();
    const CaptionBoard& board = boards_.caption_board();
    lines_.clear();
    for (const BoardCaption& c : board.captions()) lines_.append({c.source, c.translation, c.id});
    partial_src_ = board.partial();
    update();
}

void CaptionOverlay::set_partial(const QString& text) {
    partial_src_ = text;
    update();
}

void CaptionOverlay::add_caption(const BoardCaption& caption) {
    if (timing_) {
        timing_->stamp("add_line");
        caption_step_ = CaptionStep::added;
    }
    partial_src_.clear();
    lines_.append({caption.source, caption.translation, caption.id});
    // A new caption is painted and handed to the window system now, not on a
    // later pass of the event loop behind whatever else is queued there.
    repaint();
    stamp_flushed();
}

void CaptionOverlay::grow_caption(const BoardCaption& caption) {
    if (lines_.replace(caption.id, caption.translation)) update();
}

void CaptionOverlay::clear_captions() {
    lines_.clear();
    partial_src_.clear();
    update();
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

int CaptionOverlay::line_images_held() const {
    return static_cast<int>(std::count_if(line_images_.begin(), line_images_.end(),
                                          [](const LineImage& l) { return !l.image.isNull(); }));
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
        items.push_back(
            {partial_src_ + QStringLiteral(" \u2026"), &source, QColor(160, 160, 160), false});
    if (items.empty()) {
        line_images_.clear();
        return;
    }

    const int wrap_w = static_cast<int>(w * 0.9);
    const int box_w = wrap_w + 40;
    const int x0 = static_cast<int>(std::floor((w - box_w) / 2.0));  // down, also below 0
    const int text_w = w - 2 * (x0 + 20);
    // The lines of this paint, with what earlier paints measured and drew of them.
    std::vector<LineImage> kept;
    kept.reserve(items.size());
    const auto measure = [&](const Item& item) {
        p.setFont(*item.font);
        return p.boundingRect(QRect(0, 0, wrap_w, WRAP_MEASURE_HEIGHT), TEXT_FLAGS, item.text)
            .height();
    };
    int total_h = 0;
    for (Item& item : items) {
        if (item.line && !item.text.isEmpty()) {
            if (LineImage* known = line_image(item.text, *item.font, item.colour.rgba(), text_w)) {
                kept.push_back(std::move(*known));
                known->text.clear();  // taken: a repeated line finds its own
            } else {
                kept.push_back({item.text, *item.font, item.colour.rgba(), text_w,
                                devicePixelRatioF(), measure(item), QImage(), QPoint()});
            }
            item.image = static_cast<int>(kept.size()) - 1;
            item.height = kept.back().height;
        } else {
            item.height = measure(item);
        }
        total_h += item.height + ITEM_GAP;
    }

    const int box_h = total_h + BOX_PADDING;
    const int y0 = settings_.position == "bottom" ? height() - box_h - BOX_EDGE : BOX_EDGE;
    fill_box(p, QRect(x0, y0, box_w, box_h),
             QColor(0, 0, 0, static_cast<int>(255 * settings_.overlay_opacity)));

    int y = y0 + 12;
    bool undrawn = false;
    for (const Item& item : items) {
        const QRect r(x0 + 20, y, text_w, item.height);
        const LineImage* drawn = item.image >= 0 ? &kept[item.image] : nullptr;
        if (drawn && !drawn->image.isNull()) {
            p.drawImage(r.topLeft() + drawn->origin, drawn->image);
        } else {
            draw_outlined(p, r, item.text, *item.font, item.colour);
            undrawn = undrawn || drawn;
        }
        y += item.height + ITEM_GAP;
    }
    line_images_ = std::move(kept);
    // Drawn once this paint has reached the screen, so a new caption never waits for it.
    if (undrawn && !line_images_due_) {
        line_images_due_ = true;
        QTimer::singleShot(0, this, [this] {
            line_images_due_ = false;
            draw_line_images();
        });
    }
}

CaptionOverlay::LineImage* CaptionOverlay::line_image(const QString& text, const QFont& font,
                                                      QRgb colour, int width) {
    const qreal ratio = devicePixelRatioF();
    for (LineImage& l : line_images_)
        if (l.text == text && l.colour == colour && l.width == width && l.ratio == ratio &&
            l.font == font)
            return &l;
    return nullptr;
}

void CaptionOverlay::draw_line_images() {
    for (LineImage& l : line_images_) {
        if (!l.image.isNull() || l.ratio != devicePixelRatioF()) continue;
        const QRect r(0, 0, l.width, l.height);
        const QRect area = QFontMetrics(l.font, this)
                               .boundingRect(r, TEXT_FLAGS, l.text)
                               .adjusted(-LINE_IMAGE_MARGIN, -LINE_IMAGE_MARGIN, LINE_IMAGE_MARGIN,
                                         LINE_IMAGE_MARGIN);
        QImage image((QSizeF(area.size()) * l.ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(l.ratio);
        // The window's resolution, so the fonts come out the same size.
        image.setDotsPerMeterX(qRound(logicalDpiX() / 0.0254));
        image.setDotsPerMeterY(qRound(logicalDpiY() / 0.0254));
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::TextAntialiasing);
            p.translate(-area.topLeft());
            draw_outlined(p, r, l.text, l.font, QColor::fromRgba(l.colour));
        }
        // Kept only where it holds ink: a line box of the CJK fonts is much
        // taller than the glyphs of most lines.
        const QRect ink = ink_bounds(image);
        if (ink.isEmpty()) {
            l.image = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
            l.image.fill(Qt::transparent);
            l.origin = area.topLeft();
            continue;
        }
        l.image = image.copy(ink);
        l.image.setDevicePixelRatio(l.ratio);
        l.origin = area.topLeft() + (QPointF(ink.topLeft()) / l.ratio).toPoint();
    }
}

}  // namespace norvale
