#pragma once
// The providers behind the server: short-lived Deepgram keys made with the
// server's own key through Deepgram's key-management API, and translations
// through OpenAI Chat Completions. Blocking calls over kept-alive connections.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/chat_request.h"
#include "net/https.h"
#include "server/config.h"

namespace norvale::server {

// The provider failed or answered something unusable; the message is for the log.
class ProviderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SttKey {
    std::string key;
    double expires_at = 0;  // seconds since the epoch
};

class DeepgramKeys {
  public:
    explicit DeepgramKeys(const ServerConfig& config);
    bool configured() const { return !config_.deepgram_api_key.empty(); }
    // A project key that expires after the configured lifetime. Throws ProviderError.
    SttKey create(const std::string& uid);

  private:
    std::string project_id();

    const ServerConfig& config_;
    net::HttpSession http_;
    std::mutex mutex_;
    std::string project_id_;  // configured, or the first project the key sees
};

class ChatTranslator {
  public:
    explicit ChatTranslator(const ServerConfig& config);
    bool configured() const { return !config_.openai_api_key.empty(); }
    // The first choice's content, trimmed. Throws ProviderError.
    std::string translate(const std::string& text, const std::string& source,
                          const std::string& target, const ChatHistory& history);

  private:
    const ServerConfig& config_;
    net::HttpSession http_;
};

}  // namespace norvale::server
