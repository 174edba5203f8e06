#pragma once
// The caption page for phones in the room: bound to one interface's address on
// a port of its own, a fresh access token for each start, and one event
// channel per language of the run, each fed like the loopback page.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/interfaces.h"
#include "net/sse_server.h"
#include "ui/caption_page.h"

namespace norvale {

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
    const std::vector<std::string>& langs() const { return langs_; }
    net::SseServer& server() { return *server_; }

    // A caption pair in `lang` (ignored for a language not in the run).
    void add_line(const std::string& lang, std::string_view source, std::string_view translated);
    // The partial source text, the same for every language.
    void set_partial(std::string_view text);
    void clear();

  private:
    void publish(const std::string& lang, const CaptionFeed::Update& update);

    std::vector<std::string> langs_;
    std::map<std::string, CaptionFeed> feeds_;
    std::unique_ptr<net::SseServer> server_;  // last: stopped before the feeds go
};

}  // namespace norvale
