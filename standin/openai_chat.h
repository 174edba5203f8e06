#pragma once
// Stand-in of OpenAI's Chat Completions endpoint (POST /v1/chat/completions)
// in the published request and answer shapes: checks the bearer key, records
// each request and answers as scripted (answers, errors, delays, drops).
// Unscripted, it "translates" the last user message by tagging it.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/server.h"

namespace norvale::standin {

class OpenAIChatStandin {
  public:
    static constexpr std::string_view PATH = "/v1/chat/completions";

    // Serves PATH on `server` (TLS), which must outlive the stand-in's use.
    explicit OpenAIChatStandin(Server& server);

    // The value for OPENAI_CHAT_URL.
    std::string url() const;

    // Only "Bearer <key>" is accepted (else any non-empty key); others get 401.
    void require_key(std::string key);

    // The next requests get these answers, one each, in order (then the default).
    void script(Response response);
    // The next requests for a translation into `language` (its name as the
    // system message says it: "日本語") get these answers, in order,
    // before any of script()'s; other languages are answered as usual.
    void script_into(const std::string& language, Response response);
    // Delays the next `count` requests, then answers them normally.
    void delay(std::chrono::milliseconds delay, int count = 1);
    // How a streamed answer ("stream": true) is paced, as a model writes: its
    // first token after `first_token`, then one every `per_token`.
    void stream_timing(std::chrono::milliseconds first_token, std::chrono::milliseconds per_token);

    // A 200 answer whose first choice carries `content` (nothing: no content member).
    static Response answer(std::optional<std::string> content,
                           const std::string& model = "gpt-4.1-nano");
    // A 200 answer with an empty choices list.
    static Response no_choices();
    // A streamed answer that writes `content` and then breaks off, before its end.
    static Response broken_stream(const std::string& content,
                                  const std::string& model = "gpt-4.1-nano");
    // The service's error shape.
    static Response error(int status, const std::string& message, const std::string& type,
                          const std::string& code);

    // The bodies of the requests received, parsed, in order.
    std::vector<nlohmann::ordered_json> bodies() const;
    std::vector<Request> requests() const;

  private:
    Response handle(const Request& request);

    Server& server_;
    mutable std::mutex mutex_;
    std::optional<std::string> key_;
    std::deque<Response> scripted_;
    std::map<std::string, std::deque<Response>> scripted_into_;
    std::chrono::milliseconds delay_{0};
    int delay_count_ = 0;
    std::chrono::milliseconds first_token_{0};
    std::chrono::milliseconds per_token_{0};
    RouteGuard routes_;  // last: ends first
};

}  // namespace norvale::standin
