#pragma once
// Per-test scripting of a WebSocket stand-in: what it sends when a connection
// opens, when the audio received on it reaches a number of bytes, and when the
// client sends a given message. Rules apply to every connection and fire at
// most once per connection, in the order they were added. The actions are any
// WsAction: frames, pauses, garbage, a close with a code and the service's
// reason (Deepgram's 1011 "NET-0001", say), or a TCP drop without a close frame.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "standin/server.h"

namespace norvale::standin {

class WsScript {
  public:
    void on_open(WsActions actions);
    void after_audio(std::size_t bytes, WsActions actions);
    // A JSON text message from the client whose "type" is `type`.
    void on_message(std::string type, WsActions actions);
    void clear();

    // What one connection has seen; kept by the stand-in.
    struct Progress {
        std::size_t audio_bytes = 0;
        std::vector<bool> fired;
    };

    // The actions that became due; the rules that gave them count as fired.
    WsActions opened(Progress& p) const;
    WsActions audio(Progress& p, std::size_t more_bytes) const;
    WsActions message(Progress& p, std::string_view type) const;

  private:
    enum class When { open, audio, message };
    struct Rule {
        When when;
        std::size_t bytes = 0;
        std::string type;
        WsActions actions;
    };
    template <class Match>
    WsActions due(Progress& p, Match match) const;

    mutable std::mutex m_;
    std::vector<Rule> rules_;
};

}  // namespace norvale::standin
