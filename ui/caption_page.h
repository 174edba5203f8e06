#pragma once
// The caption page for streaming software and second screens: its style from
// the query string, the page itself, and the events that keep it in step with
// the overlay. No widgets here; the server is net/sse_server.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"
#include "net/sse_server.h"

namespace norvale {

// The most caption pairs a page shows (and a reconnecting page is sent).
inline constexpr int PAGE_MAX_LINES = 10;

enum class PageAlign { left, center, right };

struct PageStyle {
    int lines = 2;        // pairs shown, 1..PAGE_MAX_LINES
    int size = 42;        // caption font size in points, 8..200
    bool source = false;  // also show the source text and the partial line
    PageAlign align = PageAlign::center;
    std::string bg = "transparent";  // page background: "transparent" or "#" and hex digits
    bool top = false;                // box at the top instead of the bottom
    double opacity = 0.65;           // of the caption box's black background
};

// The page's defaults: those of the overlay.
PageStyle page_defaults(const Settings& s);

struct PageQuery {
    std::optional<PageStyle> style;  // none: refused
    std::string error;               // why, for the 400 answer
};

// Reads `lines`, `size`, `source` (0/1), `align` (left/center/right) and `bg`
// ("transparent", a colour name of a short list, or 3/4/6/8 hex digits with or
// without '#') over `defaults`. Any malformed or out-of-range value, or a key
// given twice, refuses the whole query; unknown keys are ignored.
PageQuery parse_page_query(std::string_view query, const PageStyle& defaults);

// The decoded value of the first `key` in a query string; none when it is
// absent or malformed.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// The self-contained page (HTML, CSS and script inline; it loads nothing else).
std::string render_caption_page(const PageStyle& style);

// GET / for `query`: the page, or 400 with the reason.
net::PageReply caption_page_reply(std::string_view query, const PageStyle& defaults);

// What the page shows, kept on the GUI thread next to the overlay. Each change
// gives the SSE frame for connected viewers and the replay (every line still
// shown, and the partial text) for viewers that connect later.
class CaptionFeed {
  public:
    struct Update {
        std::shared_ptr<const std::string> event;
        std::shared_ptr<const std::string> replay;
    };

    // A caption whose translation is still `growing` carries its board `id`
    // (0: none), so that grow() can change it in place.
    Update add_line(std::string_view source, std::string_view translated, std::uint64_t id = 0,
                    bool growing = false);
    // The line `id` now reads `translated`; a line no longer kept changes
    // nothing (its update has no event).
    Update grow(std::uint64_t id, std::string_view translated, bool growing);
    Update set_partial(std::string_view text);
    Update clear();
    // The replay alone (for a server that starts while lines are shown).
    std::shared_ptr<const std::string> replay() const;

  private:
    struct Pair {
        std::string source, translated;
        std::uint64_t id = 0;
        bool growing = false;
    };
    Update with(std::string event);
    std::deque<Pair> lines_;
    std::string partial_;
};

}  // namespace norvale
