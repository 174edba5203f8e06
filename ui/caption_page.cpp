/*
 * Builds the caption web page and the event stream that keeps it current. A request's query string
 * is read over the default style; a good one yields the page with its style written in as JSON, a
 * bad one a 400 with the reason. The page then opens an EventSource, takes the full state from the
 * replay and applies later events in place. CaptionFeed produces both: a change updates its lines
 * first, then yields the event and a replay built from them. The script and the feed must agree on
 * event names, JSON fields and the line limit.
 */
#include "ui/caption_page.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

namespace norvale {
namespace {

using json = nlohmann::ordered_json;

// Caption text is outside text: invalid UTF-8 is replaced, never refused.
std::string dump(const json& j) {
    // The indent of -1 keeps the JSON on one line, and non-ASCII text stays UTF-8 instead of
    // becoming escapes. The library's default error handler would throw on invalid UTF-8.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a key or value, with "+" as a space: "%41" gives 4 * 16 + 1 = 65, an "A". A bad escape
// voids the whole text.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must be there: for "%4" at i = 0, 2 >= 2 refuses it before s[i + 2] is
            // read past the end.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<int> whole_number(std::string_view v, int lo, int hi) {
    // Four digits at most keep n at 9999 or less, so it can't overflow. Leading zeros count
    // towards the length: "0042" is 42, "00042" is refused.
    if (v.empty() || v.size() > 4) return std::nullopt;
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

// A CSS colour built only from characters we checked, so it can't leave its place.
std::optional<std::string> colour(std::string v) {
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char:
    // decoded text may hold bytes above 127.
    std::transform(v.begin(), v.end(), v.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::array<std::string_view, 9> names = {
        "transparent", "black", "white", "gray", "green", "blue", "magenta", "red", "yellow"};
    if (std::find(names.begin(), names.end(), v) != names.end()) return v;
    // The "#" is optional on input and put back at the end: "00FF00" and "#00ff00" both give
    // "#00ff00".
    if (!v.empty() && v[0] == '#') v.erase(0, 1);
    if (v.size() != 3 && v.size() != 4 && v.size() != 6 && v.size() != 8) return std::nullopt;
    if (!std::all_of(v.begin(), v.end(), [](char c) { return hex_value(c) >= 0; }))
        return std::nullopt;
    return "#" + v;
}

std::string_view align_name(PageAlign a) {
    switch (a) {
        case PageAlign::left:
            return "left";
        case PageAlign::right:
            return "right";
        case PageAlign::center:
            break;
    }
    return "center";
}

// The page; "__CONFIG__" becomes the style as a JSON object.
constexpr std::string_view PAGE = R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Norvale captions</title>
<style>
html,body{margin:0;padding:0;width:100%;height:100%;overflow:hidden;background:transparent}
#wrap{position:absolute;inset:0;display:flex;flex-direction:column;align-items:center;
  justify-content:flex-end;padding:10px;box-sizing:border-box}
#wrap.top{justify-content:flex-start}
#box{box-sizing:border-box;width:90%;padding:12px 20px 6px;border-radius:14px;
  font-family:"Malgun Gothic","Apple SD Gothic Neo","Noto Sans CJK KR",Arial,sans-serif}
#box[hidden]{display:none}
#box div{margin:0 0 6px;white-space:pre-wrap;overflow-wrap:anywhere;line-height:1.35;
  text-shadow:-2px 0 rgba(0,0,0,.78),2px 0 rgba(0,0,0,.78),0 -2px rgba(0,0,0,.78),0 2px rgba(0,0,0,.78)}
#box .tr{color:#fff;font-weight:bold}
#box .src{color:rgb(210,210,210);font-weight:normal}
#box .partial{color:rgb(160,160,160);font-weight:normal}
</style></head>
<body><div id="wrap"><div id="box" hidden></div></div>
<script>
"use strict";
const CFG = __CONFIG__;
const MAX_LINES = __MAX__;
const wrap = document.getElementById("wrap");
const box = document.getElementById("box");
if (CFG.top) wrap.classList.add("top");
document.documentElement.style.background = CFG.bg;
box.style.background = "rgba(0,0,0," + CFG.opacity + ")";
box.style.textAlign = CFG.align;
let lines = [];
let partial = "";

// Caption text only ever becomes text, never markup.
function item(cls, text) {
  const d = document.createElement("div");
  d.className = cls;
  d.textContent = text;
  return d;
}

// Shrinks the text until the box fits the window: nothing is cut.
function fit() {
  const small = Math.max(12, Math.floor(CFG.size * 0.6));
  let scale = 1;
  for (let i = 0; i < 60; i++) {
    box.style.fontSize = (CFG.size * scale) + "pt";
    for (const el of box.querySelectorAll(".src,.partial")) el.style.fontSize = (small * scale) + "pt";
    // The box grows away from its edge, where overflow can't be measured by
    // scrolling: compare its own height with the room the window leaves.
    const room = wrap.clientHeight - 20;
    if (box.offsetHeight <= room && box.scrollWidth <= box.clientWidth) return;
    scale *= 0.9;
  }
}

function render() {
  const items = [];
  for (const l of lines.slice(-CFG.lines)) {
    if (CFG.source && l.source) items.push(item("src", l.source));
    items.push(item("tr", l.translated));
  }
  if (CFG.source && partial) items.push(item("partial", partial + " \u2026"));
  box.replaceChildren(...items);
  box.hidden = items.length === 0;
  if (items.length) fit();
}

// Relative, so a page under an access token's path asks under it too; the
// query carries the page's language to the server.
const events = new EventSource("events" + location.search);
events.addEventListener("state", (e) => {
  const s = JSON.parse(e.data);
  lines = s.lines;
  partial = s.partial;
  render();
});
events.addEventListener("line", (e) => {
  lines.push(JSON.parse(e.data));
  if (lines.length > MAX_LINES) lines.shift();
  partial = "";
  render();
});
events.addEventListener("partial", (e) => {
  partial = JSON.parse(e.data).text;
  render();
});
// A translation streaming in: its line changes in place.
events.addEventListener("grow", (e) => {
  const g = JSON.parse(e.data);
  const l = lines.find((x) => x.id === g.id);
  if (!l) return;
  l.translated = g.translated;
  l.growing = !!g.growing;
  render();
});
events.addEventListener("clear", () => {
  lines = [];
  partial = "";
  render();
});
window.addEventListener("resize", render);
</script>
</body></html>
)PAGE";

json pair_json(std::string_view source, std::string_view translated, std::uint64_t id = 0,
               bool growing = false) {
    json out{{"source", source}, {"translated", translated}};
    // Zero and false are left out, so a line without an id has none on the page and no grow event
    // can match it.
    if (id) out["id"] = id;
    if (growing) out["growing"] = true;
    return out;
}

}  // namespace

// Settings outside the page's ranges are pulled in, not refused: a max_lines of 14 becomes 10.
// Alignment and background keep PageStyle's own defaults.
PageStyle page_defaults(const Settings& s) {
    PageStyle p;
    p.lines = std::clamp(s.max_lines, 1, PAGE_MAX_LINES);
    p.size = std::clamp(s.font_size, 8, 200);
    p.source = s.show_source;
    p.top = s.position == "top";
    p.opacity = std::clamp(s.overlay_opacity, 0.0, 1.0);
    return p;
}

PageQuery parse_page_query(std::string_view query, const PageStyle& defaults) {
    PageStyle style = defaults;
    std::set<std::string> seen;
    auto refuse = [](std::string why) { return PageQuery{std::nullopt, std::move(why)}; };
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        // Moves on before the checks below, so a continue can't loop on the same piece.
        // "lines=3&size=40" splits at 7 into "lines=3" and "size=40"; without "&" the rest is
        // empty and the loop ends.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const auto key = percent_decode(piece.substr(0, eq));
        const auto value = percent_decode(eq == std::string_view::npos ? std::string_view()
                                                                       : piece.substr(eq + 1));
        // Comes before the check for known keys, so a bad escape in an unknown parameter refuses
        // the query too.
        if (!key || !value) return refuse("malformed query string");
        static const std::set<std::string> known = {"lines", "size", "source", "align", "bg"};
        if (!known.contains(*key)) continue;  // e.g. a cache-busting parameter
        // Compares decoded names: "lines=2&l%69nes=3" counts as lines given twice.
        if (!seen.insert(*key).second) return refuse(*key + ": given twice");
        if (*key == "lines") {
            const auto n = whole_number(*value, 1, PAGE_MAX_LINES);
            if (!n)
                return refuse("lines: a whole number from 1 to " + std::to_string(PAGE_MAX_LINES));
            style.lines = *n;
        } else if (*key == "size") {
            const auto n = whole_number(*value, 8, 200);
            if (!n) return refuse("size: a whole number of points from 8 to 200");
            style.size = *n;
        } else if (*key == "source") {
            if (*value != "0" && *value != "1") return refuse("source: 0 or 1");
            style.source = *value == "1";
        } else if (*key == "align") {
            if (*value == "left")
                style.align = PageAlign::left;
            else if (*value == "center")
                style.align = PageAlign::center;
            else if (*value == "right")
                style.align = PageAlign::right;
            else
                return refuse("align: left, center or right");
        } else {
            // Here the key can only be bg, as the other known ones have their branch above. A key
            // added to the known set needs its own branch, or its value is read as a colour.
            const auto c = colour(*value);
            if (!c) return refuse("bg: transparent, a colour name or hex digits such as 00ff00");
            style.bg = *c;
        }
    }
    return {style, {}};
}

// Looser than parse_page_query: pieces without "=" and names that don't decode are passed over,
// and repeats go unnoticed. The first match decides, also when its value is malformed.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const auto name = percent_decode(piece.substr(0, eq));
        if (!name || *name != key) continue;
        return percent_decode(piece.substr(eq + 1));
    }
    return std::nullopt;
}

std::string render_caption_page(const PageStyle& style) {
    const json config = {{"lines", style.lines},    {"size", style.size},
                         {"source", style.source},  {"align", align_name(style.align)},
                         {"bg", style.bg},          {"top", style.top},
                         {"opacity", style.opacity}};
    std::string config_text = dump(config);
    // Inside a script element "<" could end it; the values are checked, this is a second guard.
    std::string safe;
    for (char c : config_text) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
    std::string page(PAGE);
    // 10 and 7 are the lengths of the two markers. Both must stay in PAGE: find() would otherwise
    // give npos and replace() throw std::out_of_range.
    page.replace(page.find("__CONFIG__"), 10, safe);
    page.replace(page.find("__MAX__"), 7, std::to_string(PAGE_MAX_LINES));
    return page;
}

net::PageReply caption_page_reply(std::string_view query, const PageStyle& defaults) {
    const auto parsed = parse_page_query(query, defaults);
    if (!parsed.style) return {400, "text/plain; charset=utf-8", parsed.error + "\n", {}};
    // The policy starts from nothing and opens what the page uses: its inline style and script,
    // and connect-src for the EventSource, which default-src 'none' would block.
    return {200,
            "text/html; charset=utf-8",
            render_caption_page(*parsed.style),
            {{"Content-Security-Policy",
              "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
              "connect-src 'self'; base-uri 'none'; form-action 'none'"},
             {"Referrer-Policy", "no-referrer"}}};
}

CaptionFeed::Update CaptionFeed::add_line(std::string_view source, std::string_view translated,
                                          std::uint64_t id, bool growing) {
    lines_.push_back({std::string(source), std::string(translated), id, growing});
    // The page's script drops its oldest line at the same limit, so an open page and one built
    // from the replay hold the same lines.
    if (lines_.size() > static_cast<std::size_t>(PAGE_MAX_LINES)) lines_.pop_front();
    partial_.clear();
    return with(net::sse_frame("line", dump(pair_json(source, translated, id, growing))));
}

CaptionFeed::Update CaptionFeed::grow(std::uint64_t id, std::string_view translated, bool growing) {
    // An id of 0 matches nothing; otherwise it would hit the first line that was added without
    // one.
    const auto it = std::find_if(lines_.begin(), lines_.end(),
                                 [id](const Pair& p) { return id && p.id == id; });
    // The line may have been pushed out by newer ones or cleared while its translation still
    // streamed in; the null event tells the caller that open pages need nothing.
    if (it == lines_.end()) return {nullptr, replay()};
    it->translated = translated;
    it->growing = growing;
    json data{{"id", id}, {"translated", translated}};
    if (growing) data["growing"] = true;
    return with(net::sse_frame("grow", dump(data)));
}

CaptionFeed::Update CaptionFeed::set_partial(std::string_view text) {
    partial_ = text;
    return with(net::sse_frame("partial", dump(json{{"text", text}})));
}

CaptionFeed::Update CaptionFeed::clear() {
    lines_.clear();
    partial_.clear();
    // The page's listener reads no data here, but an EventSource drops an event whose data is
    // empty.
    return with(net::sse_frame("clear", "{}"));
}

// Writes the whole state as one "state" event, which the page takes in place of its lines and
// partial text. It holds up to PAGE_MAX_LINES pairs even if a page shows fewer; the script cuts to
// its own count.
std::shared_ptr<const std::string> CaptionFeed::replay() const {
    json lines = json::array();
    for (const auto& p : lines_)
        lines.push_back(pair_json(p.source, p.translated, p.id, p.growing));
    return std::make_shared<const std::string>(
        net::sse_frame("state", dump(json{{"lines", std::move(lines)}, {"partial", partial_}})));
}

// Call it after the change is made, since the replay is read from lines_ and partial_ here. Both
// strings are new and const, so a later change can't alter one that is still in use.
CaptionFeed::Update CaptionFeed::with(std::string event) {
    return {std::make_shared<const std::string>(std::move(event)), replay()};
}

}  // namespace norvale
