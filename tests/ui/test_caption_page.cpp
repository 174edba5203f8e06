// The caption page's parts without a server: the query string's style, the
// page it renders, and the events that carry caption text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/caption_page.h"

using namespace norvale;

namespace {

// Calls the caption page's parts directly and checks their return values. Settings become a
// PageStyle in page_defaults, parse_page_query lays a query string over that style or returns an
// error, and caption_page_reply turns the outcome into an HTTP reply. CaptionFeed holds the lines
// on show; its changes return an event for viewers already connected and a replay, the full state
// for one that joins. The style built here is the starting point of the query tests, and the
// defaults in the table's Case repeat its values, so the two must change together.
PageStyle base() {
    Settings s;
    s.max_lines = 3;
    s.font_size = 50;
    s.show_source = true;
    s.position = "top";
    s.overlay_opacity = 0.4;
    return page_defaults(s);
}

TEST(CaptionPageQuery, DefaultsFollowTheOverlaySettings) {
    const auto d = base();
    EXPECT_EQ(d.lines, 3);
    EXPECT_EQ(d.size, 50);
    EXPECT_TRUE(d.source);
    EXPECT_TRUE(d.top);
    EXPECT_DOUBLE_EQ(d.opacity, 0.4);
    EXPECT_EQ(d.align, PageAlign::center);
    EXPECT_EQ(d.bg, "transparent");
    // Values a settings file may hold beyond the controls' ranges are brought in.
    Settings odd;
    odd.max_lines = 0;
    odd.font_size = 500;
    odd.overlay_opacity = 7;
    // Settings are clamped where a query is refused: 0 lines becomes 1, size 500 becomes 200 and
    // opacity 7 becomes 1.0, while lines=0 and size=201 in the table below are errors.
    const auto o = page_defaults(odd);
    EXPECT_EQ(o.lines, 1);
    EXPECT_EQ(o.size, 200);
    EXPECT_DOUBLE_EQ(o.opacity, 1.0);
}

TEST(CaptionPageQuery, Table) {
    // The defaults equal base(), so an entry names fields only up to the last one its query
    // changes. For a refused query the style fields are not looked at.
    struct Case {
        const char* query;
        bool ok;
        int lines = 3, size = 50;
        bool source = true;
        PageAlign align = PageAlign::center;
        const char* bg = "transparent";
    };
    // Values are percent-decoded before they are checked, so an escape neither hides a bad value
    // nor spoils a good one: "%2300FF00" becomes "#00FF00" and then "#00ff00", while
    // "red%3Bcolor%3Ablue" is refused like its plain form. Hex colours pass with 3, 6 or 8 digits
    // here and fail with 5. A style key given twice is an error, not a choice between the two.
    const Case cases[] = {
        {"", true},
        {"lines=1", true, 1},
        {"lines=10", true, 10},
        {"lines=0", false},
        {"lines=11", false},
        {"lines=-1", false},
        {"lines=2.5", false},
        {"lines=", false},
        {"lines", false},
        {"lines=99999999999999999999", false},
        {"lines=%32", true, 2},
        {"size=8", true, 3, 8},
        {"size=200", true, 3, 200},
        {"size=7", false},
        {"size=201", false},
        {"size=+40", false},
        {"size=40px", false},
        {"source=0", true, 3, 50, false},
        {"source=1", true, 3, 50, true},
        {"source=true", false},
        {"source=01", false},
        {"align=left", true, 3, 50, true, PageAlign::left},
        {"align=right", true, 3, 50, true, PageAlign::right},
        {"align=center", true},
        {"align=Left", false},
        {"align=justify", false},
        {"bg=transparent", true},
        {"bg=green", true, 3, 50, true, PageAlign::center, "green"},
        {"bg=BLACK", true, 3, 50, true, PageAlign::center, "black"},
        {"bg=00ff00", true, 3, 50, true, PageAlign::center, "#00ff00"},
        {"bg=%2300FF00", true, 3, 50, true, PageAlign::center, "#00ff00"},
        {"bg=%23000", true, 3, 50, true, PageAlign::center, "#000"},
        {"bg=0000007f", true, 3, 50, true, PageAlign::center, "#0000007f"},
        {"bg=00ff0", false},
        {"bg=gggggg", false},
        {"bg=red;color:blue", false},
        {"bg=red%3Bcolor%3Ablue", false},
        {"bg=url(x)", false},
        {"bg=%22%3E%3Cscript%3E", false},
        {"bg=rgb(0,0,0)", false},
        {"bg=", false},
        {"lines=2&lines=3", false},
        {"lines=%zz", false},
        {"lines=2%", false},
        {"v=12&lines=4&&x", true, 4},  // unknown keys and empty pieces ignored
        {"lines=4&size=60&source=0&align=left&bg=white", true, 4, 60, false, PageAlign::left,
         "white"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto q = parse_page_query(c.query, base());
        // An assert, since the style is dereferenced below and is empty for a refused query.
        ASSERT_EQ(q.style.has_value(), c.ok) << q.error;
        if (!c.ok) {
            // A refusal has to come with a reason.
            EXPECT_FALSE(q.error.empty());
            continue;
        }
        EXPECT_EQ(q.style->lines, c.lines);
        EXPECT_EQ(q.style->size, c.size);
        EXPECT_EQ(q.style->source, c.source);
        EXPECT_EQ(q.style->align, c.align);
        EXPECT_EQ(q.style->bg, c.bg);
        EXPECT_TRUE(q.style->top);  // not a query value: from the settings
    }
}

TEST(CaptionPageQuery, RefusedQueriesAnswer400WithoutEchoingTheInput) {
    const auto r = caption_page_reply("bg=%3Cscript%3Ealert(1)%3C/script%3E", base());
    EXPECT_EQ(r.status, 400);
    // Plain text, so a browser does not treat the message as markup.
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    // Both words stand unescaped in the query, so the search finds an echo of the raw input as
    // well as of the decoded one.
    EXPECT_EQ(r.body.find("script"), std::string::npos);
    EXPECT_EQ(r.body.find("alert"), std::string::npos);
}

TEST(CaptionPageQuery, ValueOfOneKey) {
    // An absent result and an empty one differ: "lang=" gives "", while a bare "lang" or a broken
    // escape gives nullopt.
    struct Case {
        const char* query;
        std::optional<std::string> lang;
    };
    // Keys are decoded and compared whole, so "la%6Eg" matches and "slang" does not. A repeated
    // key yields its first value, unlike the style keys, where parse_page_query refuses the
    // repeat.
    const Case cases[] = {
        {"", std::nullopt},
        {"lang=de", "de"},
        {"lines=3&lang=zh-TW&bg=red", "zh-TW"},
        {"lang=ko&lang=en", "ko"},  // the first
        {"lang", std::nullopt},
        {"lang=", ""},
        {"slang=de", std::nullopt},
        {"la%6Eg=%64e", "de"},
        {"lang=%zz", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(query_value(c.query, "lang"), c.lang) << c.query;
}

TEST(CaptionPage, SelfContainedWithTheStyleAndAStrictPolicy) {
    // Position is not part of the query, so the "top" found below comes from base().
    const auto r = caption_page_reply("lines=4&bg=00ff00&align=right", base());
    ASSERT_EQ(r.status, 200);
    const auto& page = r.body;
    // The style sits in the page as JSON without spaces, and these searches depend on that exact
    // form.
    EXPECT_NE(page.find("\"lines\":4"), std::string::npos);
    EXPECT_NE(page.find("\"bg\":\"#00ff00\""), std::string::npos);
    EXPECT_NE(page.find("\"align\":\"right\""), std::string::npos);
    EXPECT_NE(page.find("\"top\":true"), std::string::npos);
    // Relative: under an access token's path the stream is asked for under it too.
    EXPECT_NE(page.find("new EventSource(\"events\" + location.search)"), std::string::npos);
    // Nothing from elsewhere: no outside addresses, no markup from caption text.
    for (const char* outside : {"http:", "https:", "//cdn", "src=", "@import", "innerHTML",
                                "insertAdjacentHTML", "document.write"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    // The counterpart of the list above: caption text must enter the page through textContent,
    // which never parses markup.
    EXPECT_NE(page.find("textContent"), std::string::npos);
    // Without this flag a reply lacking the header would pass, since the loop would then check
    // nothing.
    bool csp = false;
    for (const auto& [name, value] : r.headers) {
        if (name != "Content-Security-Policy") continue;
        csp = true;
        // 'none' blocks every kind of load that has no directive of its own; connect-src 'self'
        // then lets the page open its event stream on its own origin.
        EXPECT_NE(value.find("default-src 'none'"), std::string::npos);
        EXPECT_NE(value.find("connect-src 'self'"), std::string::npos);
    }
    EXPECT_TRUE(csp);
}

// The data line of one SSE frame, parsed.
nlohmann::json data_of(const std::string& frame, const std::string& name) {
    const std::string head = "event: " + name + "\ndata: ";
    // rfind with position 0 matches only at the start. EXPECT rather than ASSERT, because ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_EQ(frame.rfind(head, 0), 0u) << frame;
    EXPECT_TRUE(frame.ends_with("\n\n"));
    // The 2 is the blank line that ends the frame. For "event: line\ndata: {}\n\n" the head is 18
    // of 22 characters, which leaves the 2 of "{}".
    const auto data = frame.substr(head.size(), frame.size() - head.size() - 2);
    // A raw line feed or carriage return would end the data field early, so breaks within a
    // caption must arrive escaped in the JSON.
    EXPECT_EQ(data.find('\n'), std::string::npos);
    EXPECT_EQ(data.find('\r'), std::string::npos);
    return nlohmann::json::parse(data);
}

TEST(CaptionFeed, EventsCarryTheTextAsDataAndTheReplayHoldsWhatIsShown) {
    CaptionFeed feed;
    // Raw, the quotes would end a JSON string, the line breaks would split the frame, and U+2028
    // counts as a line terminator in JavaScript.
    const std::string nasty = "</script><b>굵게</b>\n\"줄\"\r\nend\u2028";
    auto u = feed.set_partial("말하는 중");
    EXPECT_EQ(data_of(*u.event, "partial")["text"], "말하는 중");
    EXPECT_EQ(data_of(*u.replay, "state")["partial"], "말하는 중");

    u = feed.add_line(nasty, "<img src=x onerror=alert(1)>");
    const auto line = data_of(*u.event, "line");
    EXPECT_EQ(line["source"], nasty);  // carried unchanged; the page inserts it as text
    EXPECT_EQ(line["translated"], "<img src=x onerror=alert(1)>");
    auto state = data_of(*u.replay, "state");
    EXPECT_EQ(state["partial"], "");  // a finished line ends the partial text
    ASSERT_EQ(state["lines"].size(), 1u);

    // Adds the numbers 0 to PAGE_MAX_LINES + 2 after the line above. Only the newest
    // PAGE_MAX_LINES stay, so that line and 0, 1 and 2 drop out and "3" comes first.
    for (int i = 0; i < PAGE_MAX_LINES + 3; ++i) u = feed.add_line("s", std::to_string(i));
    state = data_of(*u.replay, "state");
    ASSERT_EQ(state["lines"].size(), static_cast<std::size_t>(PAGE_MAX_LINES));
    EXPECT_EQ(state["lines"].back()["translated"], std::to_string(PAGE_MAX_LINES + 2));
    EXPECT_EQ(state["lines"].front()["translated"], "3");

    u = feed.clear();
    EXPECT_EQ(u.event->rfind("event: clear\n", 0), 0u);
    state = data_of(*u.replay, "state");
    EXPECT_TRUE(state["lines"].empty());
    // The feed's own replay equals the one returned with the last change, so a viewer joining now
    // gets the same empty state.
    EXPECT_EQ(*feed.replay(), *u.replay);
}

TEST(CaptionFeed, AGrowingLineChangesInPlaceAndTheReplayHoldsItsTextSoFar) {
    CaptionFeed feed;
    // The id is what later grow calls use to find this line; true marks its translation as
    // unfinished.
    auto u = feed.add_line("안녕하세요 여러분", "Hello", 7, true);
    auto line = data_of(*u.event, "line");
    EXPECT_EQ(line["id"], 7);
    EXPECT_EQ(line["growing"], true);
    u = feed.grow(7, "Hello every", true);
    EXPECT_EQ(data_of(*u.event, "grow"),
              (nlohmann::json{{"id", 7}, {"translated", "Hello every"}, {"growing", true}}));
    // A viewer that joins halfway gets the text so far, and later grow events can go on from
    // there.
    EXPECT_EQ(data_of(*u.replay, "state")["lines"][0]["translated"], "Hello every");
    u = feed.grow(7, "Hello everyone.", false);
    // Compared as a whole object: once the line is complete the "growing" key must be absent, and
    // sending it as false would fail.
    EXPECT_EQ(data_of(*u.event, "grow"),
              (nlohmann::json{{"id", 7}, {"translated", "Hello everyone."}}));
    auto state = data_of(*u.replay, "state");
    ASSERT_EQ(state["lines"].size(), 1u);
    EXPECT_EQ(state["lines"][0],
              (nlohmann::json{
                  {"source", "안녕하세요 여러분"}, {"translated", "Hello everyone."}, {"id", 7}}));
    // A line that has left the page, and a line without an id, are not grown.
    feed.add_line("x", "plain");
    // 0 must not match the line just added without an id, and 99 belongs to no line.
    for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{99}}) {
        u = feed.grow(id, "changed", false);
        // A null event means there is nothing to send; the replay is still filled in and
        // unchanged.
        EXPECT_EQ(u.event, nullptr);
        EXPECT_EQ(*u.replay, *feed.replay());
    }
    EXPECT_EQ(data_of(*feed.replay(), "state")["lines"][1]["translated"], "plain");
}

TEST(CaptionFeed, BrokenUtf8IsReplacedNotRefused) {
    CaptionFeed feed;
    // Neither 0xFF nor 0xFE can occur in UTF-8. Each one becomes its own U+FFFD, the bytes EF BF
    // BD, so two replacements are expected and the text around them survives.
    const auto u = feed.add_line("ok", std::string("bad \xff\xfe byte"));
    const auto line = data_of(*u.event, "line");
    EXPECT_EQ(line["translated"], "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

}  // namespace
