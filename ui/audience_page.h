#pragma once
// The caption page for phones in the room: bound to one interface's address on
// a port of its own, a fresh access token for each start, and one event
// channel per language of the run, each fed like the loopback page.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/interfaces.h"
#include "net/sse_server.h"
#include "ui/caption_page.h"

namespace norvale {

// The phone page listing `langs` by their native names, the source line shown
// until the viewer switches it (`source`). Its script and style are constant:
// the page's Content-Security-Policy allows exactly them by hash.
std::string render_audience_page(const std::vector<std::string>& langs, bool source);
// That policy.
const std::string& audience_page_policy();

class AudiencePage {
  public:
    // Listens at once on `where`'s address; `langs` are the run's caption
    // languages, the first one shown when a page asks for none. Throws
    // std::system_error when the address or port can't be had, and
    // std::invalid_argument without a language.
    AudiencePage(const net::NetInterface& where, unsigned short port,
                 std::vector<std::string> langs, const PageStyle& style,
                 net::SseLimits limits = net::audience_limits());
    AudiencePage(const AudiencePage&) = delete;
    AudiencePage& operator=(const AudiencePage&) = delete;

    // "http://<address>:<port>/<token>/": what the QR code carries. It holds
    // the token: show it, never log it.
    std::string url() const { return server_->url(); }
    // As of the last set_langs; read on the thread that calls it.
    const std::vector<std::string>& langs() const { return langs_; }
    net::SseServer& server() { return *server_; }

    // The run's languages changed: pages list the new ones (open pages are
    // told at once), a new language starts empty, a dropped one's stream is
    // refused. Duplicates count once; std::invalid_argument when empty. Call
    // it on the thread that feeds the page; requests served meanwhile see
    // either list, whole.
    void set_langs(std::vector<std::string> langs);

    // A caption pair in `lang` (ignored for a language not in the run); one
    // still `growing` carries its board `id`, and grow() changes it in place.
    void add_line(const std::string& lang, std::string_view source, std::string_view translated,
                  std::uint64_t id = 0, bool growing = false);
    void grow(const std::string& lang, std::uint64_t id, std::string_view translated, bool growing);
    // The partial source text in `lang`, and its clear (each ignored for a
    // language not in the run).
    void set_partial(const std::string& lang, std::string_view text);
    void clear(const std::string& lang);

  private:
    // What the server's thread reads: replaced whole, never changed.
    struct Shown {
        std::vector<std::string> langs;
        std::string page;
    };

    std::shared_ptr<const Shown> shown() const;
    void publish(const std::string& lang, const CaptionFeed::Update& update);
    std::shared_ptr<const std::string> with_langs(const std::shared_ptr<const std::string>& replay);

    bool source_ = false;
    std::vector<std::string> langs_;
    std::string langs_frame_;  // the "langs" event, also sent after every replay
    std::map<std::string, CaptionFeed> feeds_;
    mutable std::mutex shown_mutex_;
    std::shared_ptr<const Shown> shown_;
    std::unique_ptr<net::SseServer> server_;  // last: stopped before the rest goes
};

}  // namespace norvale
