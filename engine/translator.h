#pragma once
// Caption translators: through the backend (server mode) or OpenAI Chat
// Completions directly (developer mode), both with a short history as context.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/api.h"
#include "app/glossary.h"

namespace norvale {

// The translator contract. `translate` runs on the pipeline's loop; the
// network call itself runs on a worker thread while the loop goes on.
// One call at a time per translator.
class CaptionTranslator {
  public:
    virtual ~CaptionTranslator() = default;

    // The translation, trimmed; empty means nothing to show. Fails with the
    // underlying failure, leaving the history unchanged.
    virtual boost::asio::awaitable<std::string> translate(std::string text) = 0;

    // Told each time the translation under way grew, with the text so far
    // (trimmed), on the thread of the network call; never after translate()
    // has ended. Only a translator that streams its answer calls it; the
    // result of translate() stays the one complete translation.
    using Growth = std::function<void(const std::string&)>;
    void on_growth(Growth growth) { growth_ = std::move(growth); }

    // Oldest first, at most context_size pairs.
    std::vector<TranslationPair> history() const { return {history_.begin(), history_.end()}; }
    std::size_t context_size() const { return context_size_; }

    // The user's glossary: each call carries the entries that occur in its text.
    void set_glossary(std::shared_ptr<const Glossary> glossary) { glossary_ = std::move(glossary); }

  protected:
    explicit CaptionTranslator(std::size_t context_size) : context_size_(context_size) {}
    void remember(const std::string& text, const std::string& translation);
    TermRules glossary_rules(const std::string& text, const std::string& target) const;
    const Growth& growth() const { return growth_; }

  private:
    std::size_t context_size_;
    std::deque<TranslationPair> history_;
    std::shared_ptr<const Glossary> glossary_;
    Growth growth_;
};

class ServerTranslator : public CaptionTranslator {
  public:
    ServerTranslator(std::shared_ptr<ApiClient> api, std::string source, std::string target,
                     std::size_t context_size = 3);
    boost::asio::awaitable<std::string> translate(std::string text) override;

  private:
    std::shared_ptr<ApiClient> api_;
    std::string source_;
    std::string target_;
};

class Translator : public CaptionTranslator {
  public:
    Translator(std::string api_key, std::string model, std::string source, std::string target,
               std::size_t context_size = 3);
    ~Translator() override;
    boost::asio::awaitable<std::string> translate(std::string text) override;

    // The system prompt and the request body for `text` with the current history
    // (a streamed answer is asked for).
    std::string system_prompt() const;
    std::string request_body(const std::string& text) const;
    // Chat Completions endpoint (base URL from OPENAI_CHAT_URL, else OpenAI's).
    static std::string endpoint();

    const std::string& model() const { return model_; }

  private:
    struct Client;
    std::shared_ptr<Client> client_;  // shared with in-flight calls
    std::string model_;
    std::string source_;  // language codes
    std::string target_;
};

}  // namespace norvale
