/*
 * Builds a self-contained caption page for viewers' browsers and streams captions to it, one feed
 * per language. render_audience_page joins style, script and language list into one document, and
 * the script then opens an event stream for the chosen language. A caption change goes through
 * that language's CaptionFeed, whose update is published as an event for pages that keep up and a
 * replay for those that can't. The server's callbacks read only the immutable Shown snapshot,
 * guarded by shown_mutex_. The feeds, langs_ and langs_frame_ have no lock, so calls that change
 * captions or languages must not overlap.
 */
#include "ui/audience_page.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "app/languages.h"

namespace norvale {
namespace {

// The page's words are symbols: viewers in the room read different languages,
// and the picker names each in its own.
constexpr std::string_view STYLE = R"CSS(
:root{--bg:#fbfbf8;--fg:#101010;--dim:#3b3b3b;--faint:#6a6a6a;--line:#dcdcd6;
  --accent:#0b5cb8;--warn:#8a4500;--warnbg:#ffe9c2;color-scheme:light}
:root.dark{--bg:#101113;--fg:#f5f5f2;--dim:#cacac5;--faint:#9b9b95;--line:#34353b;
  --accent:#7ab6ff;--warn:#ffc266;--warnbg:#3d2c0f;color-scheme:dark}
*{box-sizing:border-box}
html,body{margin:0;height:100%}
body{display:flex;flex-direction:column;height:100dvh;background:var(--bg);color:var(--fg);
  font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans","Noto Sans CJK KR",
  "Noto Sans CJK JP","Noto Sans CJK SC",sans-serif;-webkit-text-size-adjust:100%}
header{display:flex;gap:8px;align-items:center;padding:8px 10px;
  padding-top:max(8px,env(safe-area-inset-top));border-bottom:1px solid var(--line)}
select,button{font:inherit;font-size:1.1rem;min-height:46px;color:var(--fg);
  background:var(--bg);border:1px solid var(--line);border-radius:10px}
select{flex:1;min-width:0;padding:0 10px}
button{min-width:50px;padding:0 10px;cursor:pointer}
button[aria-pressed="true"]{background:var(--accent);border-color:var(--accent);color:var(--bg)}
#state{display:flex;justify-content:center;padding:6px;background:var(--warnbg);
  color:var(--warn);font-size:1.9rem;line-height:1.2;font-weight:bold;
  border-bottom:2px solid var(--warn)}
#state span{display:inline-block;animation:spin 1.2s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}
main{flex:1;min-height:0;overflow-y:auto;display:flex;flex-direction:column;
  padding:0 16px max(16px,env(safe-area-inset-bottom))}
#lines{margin-top:auto}
body.offline main{opacity:.5}
.pair{padding:10px 0;border-top:1px solid var(--line)}
.pair:first-child{border-top:0}
.tr,.src,#partial{white-space:pre-wrap;overflow-wrap:anywhere}
.tr{font-size:1.25rem;line-height:1.4;color:var(--dim)}
.src{font-size:1rem;line-height:1.35;color:var(--faint);margin-bottom:2px}
.latest .tr{font-size:clamp(1.8rem,8vw,3rem);line-height:1.3;font-weight:600;color:var(--fg)}
.latest .src{font-size:1.2rem}
#partial{font-size:1.2rem;color:var(--faint);font-style:italic;padding-top:8px}
#state[hidden],#partial[hidden],body.nosrc .src,body.nosrc #partial{display:none}
)CSS";

// choose() empties the lines and opens a stream for one language; the stream's events then change
// lines and partial, and render() redraws from those. After a gap, merge() searches the shown
// lines from the end for the last one held: with c held and b, c, d shown, only d is added, and
// without a match all three are. render() scrolls to new text only if the viewer was within 48
// pixels of the bottom, so reading back isn't disturbed. offer() keeps the current language if it
// is still listed and otherwise chooses again, which reconnects.
constexpr std::string_view SCRIPT = R"JS(
"use strict";
const $ = (id) => document.getElementById(id);
const root = document.documentElement, body = document.body;
const picker = $("lang"), log = $("log"), list = $("lines"), partialLine = $("partial");
const KEEP = 200;  // lines kept to scroll back to

function load(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}
function save(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch (e) {}
}

// Light or dark: the system's, unless the viewer flipped it.
const systemDark = matchMedia("(prefers-color-scheme: dark)");
function showTheme() {
  const chosen = load("norvale.theme");
  root.classList.toggle("dark", chosen ? chosen === "dark" : systemDark.matches);
}
systemDark.addEventListener("change", showTheme);
$("theme").addEventListener("click", () => {
  const dark = !root.classList.contains("dark");
  // Following the system again once the choice is the system's.
  save("norvale.theme", dark === systemDark.matches ? null : dark ? "dark" : "light");
  showTheme();
});

let source = (load("norvale.source") ?? body.dataset.source) === "1";
function showSource() {
  body.classList.toggle("nosrc", !source);
  $("src").setAttribute("aria-pressed", String(source));
}
$("src").addEventListener("click", () => {
  source = !source;
  save("norvale.source", source ? "1" : "0");
  showSource();
});

let lines = [], partial = "";
// Caption text only ever becomes text, never markup.
function text(cls, value) {
  const d = document.createElement("div");
  d.className = cls;
  d.textContent = value;
  return d;
}
function render() {
  const follow = log.scrollHeight - log.scrollTop - log.clientHeight < 48;
  list.replaceChildren(...lines.map((l, i) => {
    const pair = document.createElement("div");
    pair.className = i === lines.length - 1 ? "pair latest" : "pair";
    if (l.source) pair.append(text("src", l.source));
    const tr = text("tr", l.translated);
    tr.lang = picker.value;
    pair.append(tr);
    return pair;
  }));
  partialLine.textContent = partial;
  partialLine.hidden = !partial;
  if (follow) log.scrollTop = log.scrollHeight;
}
function keep() {
  if (lines.length > KEEP) lines.splice(0, lines.length - KEEP);
}
// After a long drop the server sends what is shown now instead of what was
// missed: keep the history and add only what is new.
function same(a, b) {
  if (a.id || b.id) return a.id === b.id;
  return a.source === b.source && a.translated === b.translated;
}
function merge(shown) {
  const last = lines[lines.length - 1];
  let from = 0;
  if (last)
    for (let i = shown.length - 1; i >= 0; i--)
      if (same(shown[i], last)) {
        Object.assign(last, shown[i]);  // a translation may have grown meanwhile
        from = i + 1;
        break;
      }
  lines.push(...shown.slice(from));
  keep();
}

let stream = null, retry = 0;
function online(yes) {
  body.classList.toggle("offline", !yes);
  $("state").hidden = yes;
}
function connect() {
  clearTimeout(retry);
  if (stream) stream.close();
  online(false);
  // Relative, so it asks under the access token's path like the page itself.
  const events = new EventSource("events?lang=" + encodeURIComponent(picker.value));
  stream = events;
  events.onopen = () => online(true);
  events.onerror = () => {
    online(false);
    // The browser retries a dropped stream by itself, a refused one not.
    if (events.readyState === EventSource.CLOSED) retry = setTimeout(recover, 5000);
  };
  const on = (name, handle) => events.addEventListener(name, (e) => {
    handle(JSON.parse(e.data));
    render();
  });
  on("state", (s) => { merge(s.lines); partial = s.partial; });
  on("line", (l) => { lines.push(l); keep(); partial = ""; });
  on("partial", (p) => { partial = p.text; });
  // A translation streaming in: its line changes in place.
  on("grow", (g) => {
    const l = lines.find((x) => x.id === g.id);
    if (l) Object.assign(l, { translated: g.translated, growing: !!g.growing });
  });
  // The room's screen clears after a pause; a phone keeps its lines to scroll back.
  on("clear", () => { partial = ""; });
  on("langs", offer);
}

// A refused stream: the language may have left the run while the phone was
// away too long to hear of it. The page itself names the languages offered now.
function recover() {
  fetch(location.href, { cache: "no-store" })
    .then((r) => (r.ok ? r.text() : ""))
    .then((html) => {
      const now = new DOMParser().parseFromString(html, "text/html");
      const langs = [...now.querySelectorAll("#lang option")]
        .map((o) => ({ code: o.value, name: o.textContent }));
      if (langs.length) offer(langs);
    })
    .catch(() => {})
    .finally(() => { if (stream.readyState === EventSource.CLOSED) connect(); });
}

function listed(code) {
  return [...picker.options].some((o) => o.value === code);
}
function preferred() {
  const stored = load("norvale.lang");
  if (stored && listed(stored)) return stored;
  const asked = new URLSearchParams(location.search).get("lang");
  return asked && listed(asked) ? asked : picker.options[0].value;
}
function choose(code) {
  picker.value = code;
  lines = [];
  partial = "";
  render();
  connect();
}
picker.addEventListener("change", () => {
  save("norvale.lang", picker.value);
  choose(picker.value);
});
// The run's languages as the server has them now.
function offer(langs) {
  const key = (pairs) => pairs.map((p) => p[0] + "\n" + p[1]).join("\n");
  const now = [...picker.options].map((o) => [o.value, o.textContent]);
  if (key(langs.map((l) => [l.code, l.name])) === key(now)) return;
  const current = picker.value;
  picker.replaceChildren(...langs.map((l) => {
    const o = document.createElement("option");
    o.value = l.code;
    o.textContent = l.name;
    return o;
  }));
  if (listed(current)) picker.value = current;
  else choose(preferred());
}

showTheme();
showSource();
choose(preferred());
)JS";

using json = nlohmann::ordered_json;

// Gives the quoted form a Content-Security-Policy takes for inline code: the Base64 of the SHA-256
// over the exact bytes. The browser hashes what stands between the tags, so the same text must
// reach the page unchanged.
std::string csp_hash(std::string_view text) {
    // fromRawData doesn't copy; that is fine here because the digest is finished while the viewed
    // text still exists.
    const auto digest = QCryptographicHash::hash(
        QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())),
        QCryptographicHash::Sha256);
    return "'sha256-" + digest.toBase64().toStdString() + "'";
}

// Covers both kinds of quotes, so the result fits a quoted attribute as well as element text. It
// goes through the input once, so the ampersands it writes aren't escaped again. Bytes of
// multi-byte UTF-8 characters never equal these ASCII characters and pass through whole.
std::string html_escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Keeps the first of equal entries and the order: ko, en, ko becomes ko, en. The result is never
// empty, which the stream callback's front() and the script's first option rely on.
std::vector<std::string> without_repeats(std::vector<std::string> langs) {
    std::vector<std::string> out;
    for (auto& l : langs)
        if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(std::move(l));
    if (out.empty()) throw std::invalid_argument("an audience page needs a language");
    return out;
}

}  // namespace

// Everything is forbidden but what the page uses: the one script and the one style, known by their
// hashes, and connections to its own server, which the event stream and the script's fetch in
// recover() need.
const std::string& audience_page_policy() {
    // Built on the first call and then shared. The initialization of a local static is
    // thread-safe, so the server's thread may be the first to ask.
    static const std::string policy =
        "default-src 'none'; script-src " + csp_hash(SCRIPT) + "; style-src " + csp_hash(STYLE) +
        "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return policy;
}

// The order of langs is the picker's order, and its first entry is what the script falls back to.
// The source flag is only the starting value: a choice stored in the viewer's browser wins over
// it.
std::string render_audience_page(const std::vector<std::string>& langs, bool source) {
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" "
        "content=\"width=device-width,initial-scale=1,viewport-fit=cover\">\n"
        "<meta name=\"color-scheme\" content=\"light dark\">\n"
        "<title>Norvale</title>\n<style>";
    // Appended with nothing around it: a single extra newline inside the tags would change the
    // hash, and the browser would refuse the style. The same holds for the script below.
    page += STYLE;
    // The body starts as offline, so the page is dimmed until its stream opens.
    page += "</style></head>\n<body class=\"offline\" data-source=\"";
    page += source ? "1" : "0";
    page += "\">\n<header><select id=\"lang\">";
    // The option's value is the code that comes back as the lang query of the stream; the name is
    // only for reading. Both are escaped, since the codes come from the caller.
    for (const auto& code : langs)
        page += "<option value=\"" + html_escaped(code) + "\">" +
                html_escaped(language_name(code)) + "</option>";
    page +=
        "</select>\n"
        "<button id=\"src\" type=\"button\" aria-pressed=\"false\">文A</button>\n"
        "<button id=\"theme\" type=\"button\">◐</button></header>\n"
        "<div id=\"state\" role=\"status\"><span>↻</span></div>\n"
        "<main id=\"log\"><div id=\"lines\"></div><div id=\"partial\" hidden></div></main>\n"
        "<script>";
    page += SCRIPT;
    page += "</script>\n</body></html>\n";
    return page;
}

AudiencePage::AudiencePage(const net::NetInterface& where, unsigned short port,
                           std::vector<std::string> langs, const PageStyle& style,
                           net::SseLimits limits)
    : source_(style.source) {
    // Done first, so that an empty list throws before a server exists.
    langs = without_repeats(std::move(langs));
    // Both run on the server's thread and read only the snapshot.
    auto page = [this](std::string_view) {
        // The page's address contains the access token, so browsers are told to send no referrer.
        return net::PageReply{200,
                              "text/html; charset=utf-8",
                              shown()->page,
                              {{"Content-Security-Policy", audience_page_policy()},
                               {"Referrer-Policy", "no-referrer"}}};
    };
    // A language the run doesn't have (any more) is refused with 404.
    auto streams = [this](std::string_view query) -> std::optional<std::string> {
        // One snapshot serves the whole decision, so set_langs may swap the list meanwhile without
        // the search and its end belonging to different lists. A query without a language gets the
        // first one.
        const auto now = shown();
        const auto asked = query_value(query, "lang");
        if (!asked) return now->langs.front();
        if (std::find(now->langs.begin(), now->langs.end(), *asked) == now->langs.end())
            return std::nullopt;
        return asked;
    };
    // Has to be set before the server is made, because its callbacks dereference the snapshot. The
    // list is copied here, as set_langs below still needs it.
    shown_ = std::make_shared<const Shown>(Shown{langs, render_audience_page(langs, source_)});
    server_ = std::make_unique<net::SseServer>(
        net::SseBinding{.address = where.address, .port = port, .token = true}, std::move(page),
        limits, std::move(streams));
    // langs_ is still empty at this point, so this call can't return early as unchanged; it
    // creates the feeds and publishes their first replays.
    set_langs(std::move(langs));
}

// The lock covers only the copying of the pointer. The caller's copy keeps its snapshot alive even
// if set_langs replaces it right after.
std::shared_ptr<const AudiencePage::Shown> AudiencePage::shown() const {
    std::lock_guard lock(shown_mutex_);
    return shown_;
}

void AudiencePage::set_langs(std::vector<std::string> langs) {
    langs = without_repeats(std::move(langs));
    // The comparison includes the order, so the same languages in another order count as a change
    // and are sent out.
    if (langs == langs_) return;
    json list = json::array();
    for (const auto& code : langs) list.push_back({{"code", code}, {"name", language_name(code)}});
    // Invalid UTF-8 is replaced rather than making dump throw, and the compact form keeps the JSON
    // on one line.
    langs_frame_ =
        net::sse_frame("langs", list.dump(-1, ' ', false, json::error_handler_t::replace));
    // The page is rendered before the lock is taken, so the server's thread waits for no more than
    // a pointer move.
    auto shown = std::make_shared<const Shown>(Shown{langs, render_audience_page(langs, source_)});
    {
        // Swapped before the languages are announced: a page that reconnects on hearing of them is
        // then checked against the new list, not the old one.
        std::lock_guard lock(shown_mutex_);
        shown_ = std::move(shown);
    }
    // One shared copy of the frame serves the old and the new languages alike.
    const auto event = std::make_shared<const std::string>(langs_frame_);
    // Pages on a dropped language hear it too, and move to one still offered.
    for (const auto& old : langs_)
        if (std::find(langs.begin(), langs.end(), old) == langs.end()) {
            // From here on captions for this language are ignored, because the methods below find
            // no feed. The null replay goes with that: no state is left to send.
            feeds_.erase(old);
            server_->publish(old, event, nullptr);
        }
    // Has to be read before langs_ is overwritten on the next line, or it would always be false.
    const bool first = langs_.empty();
    langs_ = std::move(langs);
    // Indexing creates a feed for a new language and finds the existing one for a language that
    // stays. Going from ko, en to en, ja, the feed of ko is erased, en keeps its captions and ja
    // starts with a new feed. The first time there is no event, since the page already carries
    // this list; the replay includes the languages either way.
    for (const auto& lang : langs_)
        server_->publish(lang, first ? nullptr : event, with_langs(feeds_[lang].replay()));
}

void AudiencePage::add_line(const std::string& lang, std::string_view source,
                            std::string_view translated, std::uint64_t id, bool growing) {
    // Looked up with find, since indexing would create a feed for a language that isn't offered. A
    // translation that arrives after its language was dropped is thus ignored.
    const auto it = feeds_.find(lang);
    if (it != feeds_.end()) publish(lang, it->second.add_line(source, translated, id, growing));
}

// The id has to be the one given to add_line: the script finds the line by it and changes that
// line in place, or does nothing if it no longer holds it.
void AudiencePage::grow(const std::string& lang, std::uint64_t id, std::string_view translated,
                        bool growing) {
    const auto it = feeds_.find(lang);
    if (it != feeds_.end()) publish(lang, it->second.grow(id, translated, growing));
}

// The text replaces the earlier partial in the browser rather than adding to it, so it should be
// the whole unfinished line. The script empties it by itself when a finished line arrives.
void AudiencePage::set_partial(const std::string& lang, std::string_view text) {
    const auto it = feeds_.find(lang);
    if (it != feeds_.end()) publish(lang, it->second.set_partial(text));
}

// Viewers' pages drop just the partial text on this event and keep their finished lines.
void AudiencePage::clear(const std::string& lang) {
    const auto it = feeds_.find(lang);
    if (it != feeds_.end()) publish(lang, it->second.clear());
}

// The event goes out as the feed made it; only the replay gets the languages added, as pages that
// keep up have already had them as an event of their own.
void AudiencePage::publish(const std::string& lang, const CaptionFeed::Update& update) {
    server_->publish(lang, update.event, with_langs(update.replay));
}

// A viewer that can't catch up event by event is sent the state, and with it
// the languages, which it may have missed as well.
std::shared_ptr<const std::string> AudiencePage::with_langs(
    const std::shared_ptr<const std::string>& replay) {
    // Makes a new string because the feed's replay is shared and constant. The replay must not be
    // null. The languages follow the state as a separate frame, so the script merges the captions
    // first and then compares its picker with the list.
    return std::make_shared<const std::string>(*replay + langs_frame_);
}

}  // namespace norvale
