// The caption overlay on two offscreen screens: left 1920x1080 at (0, 0),
// right 1280x1024 at (1920, 200). Pixels are checked on grab() images.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/board_overlay.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/offscreen_app.h"
#include "ui/overlay.h"

namespace norvale {
namespace {

[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new test::OffscreenApp(NORVALE_TEST_UI_DIR "/two_screens.json"));

TEST(CaptionOverlay, UnderWaylandWithXwaylandTheProgramRunsOnX11) {
    struct Case {
        const char *wayland, *session, *display, *qpa, *expected;
    };
    const Case cases[] = {
        {"wayland-0", nullptr, ":0", nullptr, "xcb"},
        {nullptr, "wayland", ":0", nullptr, "xcb"},    // Qt would try wayland-0
        {"wayland-0", "wayland", ":0", "", "xcb"},     // an empty choice is no choice
        {"wayland-0", nullptr, ":0", "wayland", ""},   // the user's choice wins
        {"wayland-0", nullptr, nullptr, nullptr, ""},  // no Xwayland: nothing better
        {"wayland-0", nullptr, "", nullptr, ""},
        {nullptr, "x11", ":0", nullptr, ""},  // an X11 session
        {"", "tty", ":0", nullptr, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overlay_platform(c.wayland, c.session, c.display, c.qpa), c.expected)
            << (c.wayland ? c.wayland : "-") << " " << (c.session ? c.session : "-") << " "
            << (c.display ? c.display : "-") << " " << (c.qpa ? c.qpa : "-");
}

TEST(CaptionOverlay, TheX11ChoiceReachesQtAsAFlagAndNeverOverridesOne) {
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0"), display("DISPLAY", ":5"),
        qpa("QT_QPA_PLATFORM", nullptr), session("XDG_SESSION_TYPE", nullptr);
    const auto words = [](std::vector<char*> args) {
        EXPECT_EQ(args.back(), nullptr);
        std::string joined;
        for (const char* a : args)
            if (a) joined += std::string(a) + " ";
        return joined;
    };
    char prog[] = "norvale", flag[] = "-platform", offscreen[] = "offscreen", extra[] = "-x";
    char* plain[] = {prog, extra};
    EXPECT_EQ(words(qt_arguments(2, plain)), "norvale -platform xcb -x ");
    char* chosen[] = {prog, flag, offscreen};
    EXPECT_EQ(words(qt_arguments(3, chosen)), "norvale -platform offscreen ");
    test::ScopedEnv x11("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(words(qt_arguments(2, plain)), "norvale -x ");
}

TEST(CaptionOverlay, IsAHiddenTopLevelWithTheFiveFlagsAndThreeAttributes) {
    Settings s;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    EXPECT_EQ(o.parentWidget(), nullptr);
    EXPECT_FALSE(o.isVisible());
    EXPECT_EQ(o.windowFlags(), Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                                   Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(o.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(o.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(o.testAttribute(Qt::WA_MacAlwaysShowToolWindow));
    EXPECT_EQ(o.lines().capacity(), 2u);
    EXPECT_TRUE(o.lines().items().empty());
    EXPECT_EQ(o.partial_src(), "");
}

TEST(CaptionOverlay, LargeCaptionGlyphsComeFromQtsGlyphCache) {
    // Set before main; without it a 120 pt paint fills every glyph as a path.
    EXPECT_EQ(qgetenv("QT_MAX_CACHED_GLYPH_SIZE"), "360");
}

// Where the window goes. Its height is the settings' budget or more (see
// CaptionWindowHeight); the position is checked against the height it got.
TEST(CaptionOverlay, GeometryFollowsTheSettings) {
    enum Edge { BOTTOM, TOP };
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;
        QRect screen;
        Edge edge;
        int budget;  // the settings' height: line height 1.35 x font size
    };
    const QRect left(0, 0, 1920, 1080), right(1920, 200, 1280, 1024);
    const std::vector<Case> cases = {
        {"defaults", [](Settings&) {}, left, BOTTOM, 212},
        {"with source", [](Settings& s) { s.show_source = true; }, left, BOTTOM, 280},
        {"top", [](Settings& s) { s.position = "top"; }, left, TOP, 212},
        {"top, no margin, source",
         [](Settings& s) {
             s.position = "top";
             s.margin_px = 0;
             s.show_source = true;
         },
         left, TOP, 200},
        {"screen 5 of 2 is the second", [](Settings& s) { s.screen_index = 5; }, right, BOTTOM,
         212},
        {"second screen, top", [](Settings& s) { s.screen_index = 1, s.position = "top"; }, right,
         TOP, 212},
        {"screen -1 is the first", [](Settings& s) { s.screen_index = -1; }, left, BOTTOM, 212},
        {"max_lines 0 is used as it is", [](Settings& s) { s.max_lines = 0; }, left, BOTTOM, 100},
        {"30 pt, 3 lines, source",  // 40 + 24 per line
         [](Settings& s) { s.font_size = 30, s.max_lines = 3, s.show_source = true; }, left, BOTTOM,
         292},
        {"120 pt, 4 lines, source, margin 10",  // 162 + 97 per line
         [](Settings& s) {
             s.font_size = 120, s.max_lines = 4, s.show_source = true, s.margin_px = 10;
         },
         left, BOTTOM, 1076},
    };
    for (const auto& c : cases) {
        Settings s;
        test::BoardOverlay o_view(s);
        CaptionOverlay& o = o_view.overlay;
        ASSERT_EQ(o.geometry(), QRect(0, 828, 1920, 212)) << c.name;  // the defaults fit
        c.change(s);
        o.refresh_settings();
        const QRect g = o.geometry();
        EXPECT_EQ(g.x(), c.screen.x()) << c.name;
        EXPECT_EQ(g.width(), c.screen.width()) << c.name;
        EXPECT_GE(g.height(), c.budget) << c.name;
        EXPECT_LE(g.height(), std::max(c.budget, c.screen.height())) << c.name;
        if (c.edge == TOP)
            EXPECT_EQ(g.y(), c.screen.y() + s.margin_px) << c.name;
        else
            EXPECT_EQ(g.bottom() + 1, c.screen.y() + c.screen.height() - s.margin_px) << c.name;

        test::BoardOverlay fresh_view(s);
        CaptionOverlay& fresh = fresh_view.overlay;
        EXPECT_EQ(fresh.geometry(), g) << c.name << " (at construction)";
    }
}

// The height for given real line heights (one line of the main and of the
// source font, as painted): the budget while the captions fit in it.
TEST(CaptionWindowHeight, TheBudgetUnlessTheFontsNeedMore) {
    struct Case {
        const char* name;
        bool show_source;
        int font_size, max_lines, margin;
        int main_line, source_line;  // pixels
        int screen_height;
        int expected;
    };
    const Case cases[] = {
        // Lines as tall as the budget's 1.35 x size: exactly 212 and 280.
        {"fitting fonts", false, 42, 2, 40, 56, 34, 1080, 212},
        {"fitting fonts, source", true, 42, 2, 40, 56, 34, 1080, 280},
        // Noto Sans CJK at 96 dpi (about 1.45 x the pixel size): the source
        // lines need 2 x (48 + 6 + 81 + 6) + 24 + 10 = 316.
        {"CJK, no source: still fits", false, 42, 2, 40, 81, 48, 1080, 212},
        {"CJK, source", true, 42, 2, 40, 81, 48, 1080, 316},
        {"CJK, source, one line: fits", true, 42, 1, 40, 81, 48, 1080, 190},
        {"no lines", true, 42, 0, 40, 81, 48, 1080, 100},
        // Never taller than the screen for the fonts' sake, never below the budget.
        {"taller than the screen", true, 120, 4, 10, 232, 139, 1080, 1080},
        {"budget above the screen", true, 120, 4, 10, 232, 139, 1000, 1076},
    };
    for (const auto& c : cases) {
        Settings s;
        s.show_source = c.show_source;
        s.font_size = c.font_size;
        s.max_lines = c.max_lines;
        s.margin_px = c.margin;
        EXPECT_EQ(caption_window_height(s, c.main_line, c.source_line, c.screen_height), c.expected)
            << c.name;
    }
}

std::vector<QString> translations(const CaptionOverlay& o) {
    std::vector<QString> out;
    for (const auto& c : o.lines().items()) out.push_back(c.translated);
    return out;
}

TEST(CaptionOverlay, KeepsTheNewestPairsUpToItsCapacity) {
    Settings s;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    o_view.add_line("하나", "one");
    o_view.add_line("둘", "two");
    o_view.add_line("셋", "three");
    EXPECT_EQ(translations(o), (std::vector<QString>{"two", "three"}));
    EXPECT_EQ(o.lines().items().back().source, "셋");

    // Capacity changes only with refresh_settings.
    s.max_lines = 4;
    o_view.add_line("넷", "four");
    EXPECT_EQ(translations(o), (std::vector<QString>{"three", "four"}));
    o.refresh_settings();
    EXPECT_EQ(o.lines().capacity(), 4u);
    EXPECT_EQ(translations(o), (std::vector<QString>{"three", "four"}));
    o_view.add_line("", "five");
    o_view.add_line("", "six");
    EXPECT_EQ(translations(o), (std::vector<QString>{"three", "four", "five", "six"}));

    s.max_lines = 1;
    o.refresh_settings();
    EXPECT_EQ(translations(o), (std::vector<QString>{"six"}));

    for (const int max_lines : {0, -3}) {
        s.max_lines = max_lines;
        o.refresh_settings();
        EXPECT_EQ(o.lines().capacity(), 1u) << max_lines;
        EXPECT_EQ(translations(o), (std::vector<QString>{"six"}));
    }
}

// The hold timer is the caption board's; the overlay shows what it leaves.
TEST(CaptionOverlay, HoldTimerClearsEverythingAfterTheLastAddLine) {
    Settings s;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    auto* timer = o_view.boards.caption_board().findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_FALSE(timer->isActive());

    o_view.set_partial("듣는 중");  // partial text leaves the timer alone
    EXPECT_FALSE(timer->isActive());

    s.clear_after_sec = 8;
    o_view.add_line("첫째", "first");
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 8000);

    // The hold time is read at every add_line and the timer starts over.
    s.clear_after_sec = 100;
    o_view.add_line("둘째", "second");
    EXPECT_EQ(timer->interval(), 100000);
    EXPECT_GT(timer->remainingTime(), 8000);
    o_view.set_partial("셋");
    EXPECT_EQ(timer->interval(), 100000);
    EXPECT_GT(timer->remainingTime(), 8000);

    s.clear_after_sec = 2.9999;  // truncated, not rounded
    o_view.add_line("", "third");
    EXPECT_EQ(timer->interval(), 2999);

    // Both captions go together when the last hold time runs out.
    s.clear_after_sec = 0;
    o_view.add_line("넷째", "fourth");
    o_view.set_partial("다음");
    EXPECT_EQ(o.lines().items().size(), 2u);
    QSignalSpy fired(timer, &QTimer::timeout);
    ASSERT_TRUE(fired.wait(10000));
    EXPECT_TRUE(o.lines().items().empty());
    EXPECT_EQ(o.partial_src(), "");

    // A partial that comes after the clear stays until something replaces it.
    o_view.set_partial("늦은 부분");
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(o.partial_src(), "늦은 부분");
}

// The overlay views the caption language's board only, follows a new caption
// language, and a growing caption changes its line in place.
TEST(CaptionOverlay, ShowsTheCaptionLanguagesBoardAndItsGrowingCaptions) {
    Settings s;
    s.clear_after_sec = 60;
    CaptionBoards boards(s);
    boards.set_languages({"en", "fr"});
    CaptionOverlay o(s, boards);
    boards.add("fr", "", "Bonjour");
    EXPECT_TRUE(o.lines().items().empty());
    const auto id = boards.add("en", "", "Hel", CaptionState::growing);
    boards.grow("fr", id, "Hello", CaptionState::complete);  // not the overlay's board
    ASSERT_EQ(translations(o), std::vector<QString>{"Hel"});
    boards.grow("en", id, "Hello", CaptionState::complete);
    EXPECT_EQ(translations(o), std::vector<QString>{"Hello"});

    boards.set_languages({"fr", "en"});
    EXPECT_EQ(translations(o), std::vector<QString>{"Bonjour"});
    boards.add("en", "", "Hello again");
    EXPECT_EQ(translations(o), std::vector<QString>{"Bonjour"});
}

TEST(CaptionOverlay, AddLineEndsThePartialText) {
    Settings s;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    o_view.set_partial("안녕하");
    EXPECT_EQ(o.partial_src(), "안녕하");
    o_view.set_partial("안녕하세요");
    EXPECT_EQ(o.partial_src(), "안녕하세요");
    o_view.add_line("안녕하세요", "Hello");
    EXPECT_EQ(o.partial_src(), "");
    ASSERT_EQ(o.lines().items().size(), 1u);
    EXPECT_EQ(o.lines().items()[0].source, "안녕하세요");
    EXPECT_EQ(o.lines().items()[0].translated, "Hello");
}

TEST(CaptionFonts, FamiliesSizesAndWeight) {
    const QStringList families{"Malgun Gothic", "Apple SD Gothic Neo", "Noto Sans CJK KR", "Arial"};
    struct Case {
        int font_size;
        int source_size;
    };
    for (const Case c : {Case{42, 25}, Case{120, 72}, Case{22, 13}, Case{21, 12}, Case{15, 12}}) {
        const QFont main = caption_font(c.font_size);
        EXPECT_EQ(main.families(), families);
        EXPECT_EQ(main.pointSize(), c.font_size);
        EXPECT_TRUE(main.bold());
        const QFont source = source_font(main, c.font_size);
        EXPECT_EQ(source.families(), families);
        EXPECT_EQ(source.pointSize(), c.source_size) << c.font_size;
        EXPECT_FALSE(source.bold());
    }
}

// --- pixels -----------------------------------------------------------------

QImage image_of(CaptionOverlay& o) {
    return o.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

QRect bounds_where(const QImage& img, const std::function<bool(QRgb)>& pred) {
    QRect r;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (pred(img.pixel(x, y))) r |= QRect(x, y, 1, 1);
    return r;
}

int count_where(const QImage& img, const std::function<bool(QRgb)>& pred) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += pred(img.pixel(x, y));
    return n;
}

bool painted(QRgb p) {
    return qAlpha(p) > 0;
}
bool exactly(QRgb p, int r, int g, int b) {
    return qAlpha(p) == 255 && qRed(p) == r && qGreen(p) == g && qBlue(p) == b;
}
bool white(QRgb p) {
    return exactly(p, 255, 255, 255);
}
bool outline_dark(QRgb p) {
    return qAlpha(p) >= 200 && qRed(p) <= 60 && qGreen(p) <= 60 && qBlue(p) <= 60;
}

// Box of the default 1920-pixel window: wrap width 1728, box 1768 wide from x 76.
constexpr int BOX_LEFT = 76;
constexpr int BOX_RIGHT = 76 + 1768 - 1;

// Away from the text (and its outline), the pixels that differ from one
// antialiased rounded rectangle with 14-pixel corners around what was painted:
// a seam or a corner drawn twice shows here.
int pixels_off_the_box(const QImage& img, const QRect& text) {
    const QRect box = bounds_where(img, painted);
    QImage ref(img.size(), img.format());
    ref.fill(Qt::transparent);
    {
        QPainter p(&ref);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 165));
        p.drawRoundedRect(box, 14, 14);
    }
    const QRect near_text = text.adjusted(-4, -4, 4, 4);
    int differing = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (!near_text.contains(x, y) && img.pixel(x, y) != ref.pixel(x, y)) ++differing;
    return differing;
}

TEST(CaptionOverlayPaint, NothingToShowPaintsNothing) {
    Settings s;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    QImage img = image_of(o);
    ASSERT_EQ(img.size(), QSize(1920, 212));
    EXPECT_EQ(count_where(img, painted), 0);

    // Partial text without source lines is not shown either.
    o_view.set_partial("인식 중");
    EXPECT_EQ(count_where(image_of(o), painted), 0);

    // Nor are cleared captions.
    s.clear_after_sec = 0;
    o_view.add_line("하나", "one");
    EXPECT_GT(count_where(image_of(o), painted), 0);
    QSignalSpy cleared(o_view.boards.caption_board().findChild<QTimer*>(), &QTimer::timeout);
    ASSERT_TRUE(cleared.wait(10000));
    EXPECT_EQ(count_where(image_of(o), painted), 0);
}

TEST(CaptionOverlayPaint, TranslucentBoxWithOutlinedWhiteText) {
    Settings s;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    o_view.add_line("", "Captions for everyone");
    const QImage img = image_of(o);

    const QRect box = bounds_where(img, painted);
    EXPECT_EQ(box.left(), BOX_LEFT);
    EXPECT_EQ(box.right(), BOX_RIGHT);
    EXPECT_EQ(box.bottom(), 212 - 10 - 1);  // 10 pixels above the window's bottom
    EXPECT_EQ(img.pixel(BOX_LEFT + 4, box.center().y()), qRgba(0, 0, 0, 165));
    EXPECT_EQ(img.pixel(BOX_LEFT - 1, box.center().y()), qRgba(0, 0, 0, 0));

    const QRect text = bounds_where(img, white);
    ASSERT_FALSE(text.isEmpty());
    EXPECT_TRUE(box.contains(text));
    EXPECT_NEAR(text.center().x(), 960, 10);  // centred
    EXPECT_GE(text.top(), box.top() + 12);

    // The outline: black drawn 2 pixels beside the glyphs, darker than the box.
    int left_edges = 0, outlined = 0;
    for (int y = text.top(); y <= text.bottom(); ++y)
        for (int x = text.left(); x <= text.right(); ++x)
            if (white(img.pixel(x, y)) && !white(img.pixel(x - 1, y)) &&
                !white(img.pixel(x - 2, y))) {
                ++left_edges;
                outlined += outline_dark(img.pixel(x - 2, y));
            }
    ASSERT_GT(left_edges, 20);
    EXPECT_GT(outlined, left_edges * 3 / 4);
    EXPECT_GT(count_where(img, [](QRgb p) { return outline_dark(p) && qAlpha(p) > 200; }), 0);

    EXPECT_EQ(pixels_off_the_box(img, text), 0);

    // A box of several lines, much taller.
    s.show_source = true;
    s.max_lines = 4;
    test::BoardOverlay tall_view(s);
    CaptionOverlay& tall = tall_view.overlay;
    for (int i = 0; i < 4; ++i) tall_view.add_line("좋은 아침입니다", "Good morning");
    const QImage tall_img = image_of(tall);
    const QRect tall_box = bounds_where(tall_img, painted);
    ASSERT_GT(tall_box.height(), 300);
    const QRect tall_text = bounds_where(tall_img, [](QRgb p) { return qRed(p) >= 150; });
    ASSERT_LT(tall_text.width(), tall_box.width() / 2);
    EXPECT_EQ(pixels_off_the_box(tall_img, tall_text), 0);
}

TEST(CaptionOverlayPaint, BoxSitsTenPixelsBelowTheTopAtTheTop) {
    Settings s;
    s.position = "top";
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    o_view.add_line("", "Top");
    const QRect box = bounds_where(image_of(o), painted);
    EXPECT_EQ(box.top(), 10);
    EXPECT_EQ(box.left(), BOX_LEFT);
}

TEST(CaptionOverlayPaint, GreySourceLineOnlyWithShowSource) {
    const auto paint = [](bool show_source, const QString& source) {
        Settings s;
        s.show_source = show_source;
        test::BoardOverlay o_view(s);
        CaptionOverlay& o = o_view.overlay;
        o_view.add_line(source, "Good morning");
        return image_of(o);
    };
    const auto grey = [](QRgb p) { return exactly(p, 210, 210, 210); };

    // Off: the source text changes nothing.
    EXPECT_EQ(paint(false, "좋은 아침입니다"), paint(false, ""));

    // On: the source line above the translation, in its grey, in a taller box.
    const QImage with = paint(true, "좋은 아침입니다");
    const QRect text = bounds_where(with, white);
    ASSERT_FALSE(text.isEmpty());
    const QImage above_text = with.copy(0, 0, with.width(), text.top());
    EXPECT_GT(count_where(above_text, grey), 100);
    EXPECT_EQ(count_where(above_text, white), 0);

    // On, with an empty source: only the translation.
    const QImage without = paint(true, "");
    EXPECT_LT(bounds_where(without, painted).height(), bounds_where(with, painted).height());
    EXPECT_EQ(bounds_where(without, white).height(), text.height());
}

TEST(CaptionOverlayPaint, PartialTextInDarkerGreyWithEllipsis) {
    Settings s;
    s.show_source = true;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    o_view.set_partial("지금 말하는 중");
    const QImage img = image_of(o);
    const QRect partial = bounds_where(img, [](QRgb p) { return exactly(p, 160, 160, 160); });
    ASSERT_FALSE(partial.isEmpty());
    EXPECT_EQ(count_where(img, white), 0);

    // The ellipsis makes it wider than the same text without it would be.
    test::BoardOverlay plain_view(s);
    CaptionOverlay& plain = plain_view.overlay;
    plain_view.add_line("지금 말하는 중", "");
    const QRect source =
        bounds_where(image_of(plain), [](QRgb p) { return exactly(p, 210, 210, 210); });
    EXPECT_GT(partial.width(), source.width());
}

TEST(CaptionOverlayPaint, ZeroOpacityHidesTheBoxButNotTheText) {
    Settings s;
    s.overlay_opacity = 0;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    o_view.add_line("", "Still readable");
    const QImage img = image_of(o);
    const QRect text = bounds_where(img, white);
    ASSERT_FALSE(text.isEmpty());
    EXPECT_EQ(qAlpha(img.pixel(BOX_LEFT + 4, text.center().y())), 0);
    EXPECT_GT(count_where(img, outline_dark), 0);
    // Only the text and its outline are painted, so nothing reaches the box's edge.
    EXPECT_GT(bounds_where(img, painted).left(), BOX_LEFT + 20 - 3);
}

// Rows holding pixels of `pred`, grouped into bands (a gap of more than 4 rows ends a band).
std::vector<std::pair<int, int>> row_bands(const QImage& img,
                                           const std::function<bool(QRgb)>& pred) {
    std::vector<std::pair<int, int>> bands;
    for (int y = 0; y < img.height(); ++y) {
        bool any = false;
        for (int x = 0; x < img.width() && !any; ++x) any = pred(img.pixel(x, y));
        if (!any) continue;
        if (!bands.empty() && y - bands.back().second <= 5)
            bands.back().second = y;
        else
            bands.emplace_back(y, y);
    }
    return bands;
}

// Two captions with Korean source lines at the defaults: the CJK font's line
// spacing is taller than the budget's, and the first source line used to be
// cut at the window's top. Both source lines show whole, equally tall.
TEST(CaptionOverlayPaint, KoreanSourceLinesShowWhole) {
    Settings s;
    s.show_source = true;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    o_view.add_line("좋은 아침입니다, 여러분", "Good morning, everyone");
    o_view.add_line("좋은 아침입니다, 여러분", "Good morning, everyone");
    const QImage img = image_of(o);
    const QRect box = bounds_where(img, painted);
    EXPECT_GE(box.top(), 0);
    EXPECT_EQ(box.bottom(), img.height() - 10 - 1);
    EXPECT_EQ(img.pixel(BOX_LEFT + 4, box.top() + 14), qRgba(0, 0, 0, 165));  // the box's own top

    const auto white_rows = row_bands(img, white);
    // The source lines' grey, leaving out the grey that white text's rims blend to.
    std::vector<std::pair<int, int>> grey;
    for (const auto& band : row_bands(img, [](QRgb p) { return exactly(p, 210, 210, 210); }))
        if (std::none_of(white_rows.begin(), white_rows.end(), [&](const auto& w) {
                return band.first <= w.second && w.first <= band.second;
            }))
            grey.push_back(band);
    ASSERT_EQ(grey.size(), 2u);
    ASSERT_EQ(white_rows.size(), 2u);
    EXPECT_GT(grey[0].first, box.top() + 6);  // below the box's rounded top, not cut by it
    EXPECT_EQ(grey[0].second - grey[0].first, grey[1].second - grey[1].first);
    EXPECT_EQ(white_rows[0].second - white_rows[0].first,
              white_rows[1].second - white_rows[1].first);
    EXPECT_LT(grey[0].second, white_rows[0].first);  // source above its translation
}

// A line on screen is drawn into an image after the paint that first showed
// it and copied from then on: the picture stays the same, the partial text
// (which changes with every result) is never kept, and a line that left the
// screen takes its image with it.
TEST(CaptionOverlayPaint, LinesOnScreenAreDrawnOnceThenCopiedAsTheyLooked) {
    Settings s;
    s.show_source = true;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    o_view.add_line("좋은 아침입니다, 여러분", "Good morning, everyone");
    o_view.add_line("질문은 끝에 받겠습니다", "Questions at the end");
    o_view.set_partial("지금 말하는 중");
    const QImage direct = image_of(o);
    EXPECT_EQ(o.line_images_held(), 0);  // the paint itself draws, it never waits
    QCoreApplication::processEvents();
    EXPECT_EQ(o.line_images_held(), 4);
    const QImage copied = image_of(o);
    ASSERT_EQ(copied.size(), direct.size());
    // Text edges blended onto the transparent image and then onto the box come
    // out a little different from edges blended onto the box at once (the
    // blend of antialiased text depends on what lies below): a handful of
    // pixels, none far off. Anything else would show whole glyphs.
    int differ = 0, off = 0, most = 0;
    for (int y = 0; y < direct.height(); ++y)
        for (int x = 0; x < direct.width(); ++x) {
            const QRgb a = direct.pixel(x, y), b = copied.pixel(x, y);
            const int d =
                std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            differ += d > 0;
            off += d > 2;
            most = std::max(most, d);
        }
    EXPECT_LT(differ, direct.width() * direct.height() / 100);
    EXPECT_LT(off, 40);
    EXPECT_LE(most, 64);
    EXPECT_GT(count_where(copied, white), 100);

    o_view.add_line("셋째 줄", "Third line");  // the first caption leaves the screen
    image_of(o);
    EXPECT_EQ(o.line_images_held(), 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(o.line_images_held(), 4);
    s.font_size = 30;  // a new look draws them anew
    image_of(o);
    EXPECT_EQ(o.line_images_held(), 0);
}

TEST(CaptionOverlayPaint, TallCaptionsAreCutOffAndTheWindowKeepsItsHeight) {
    Settings s;
    s.font_size = 120;
    s.max_lines = 1;
    test::BoardOverlay o_view(s);
    CaptionOverlay& o = o_view.overlay;
    const QRect before = o.geometry();
    QString long_text;
    for (int i = 0; i < 12; ++i) long_text += "a caption that wraps ";
    o_view.add_line("", long_text);
    EXPECT_EQ(o.geometry(), before);
    const QImage img = image_of(o);
    EXPECT_EQ(img.height(), before.height());
    EXPECT_EQ(bounds_where(img, painted).top(), 0);  // the box runs past the window's top
}

}  // namespace
}  // namespace norvale
