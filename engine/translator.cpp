/*
 * Gets caption texts translated, through the backend client or by a streamed chat completion. On
 * the loop, translate() packs copies of all the request needs into a call object, lets
 * net::run_blocking carry it out and resumes with the answer. The pair joins the history only
 * after that, so a failed call adds nothing and the next request sees the finished one as context.
 * Overlapping calls on one translator would be built without each other's pairs.
 */
#include "engine/translator.h"

#include "app/utf8.h"
#include "engine/chat_request.h"
#include "net/endpoints.h"
#include "net/https.h"
#include "net/loop.h"

namespace norvale {
namespace {

// Bounds the connect and each silence, not the whole answer: a stream that keeps moving may run
// past 30 seconds.
constexpr auto CHAT_TIMEOUT = std::chrono::seconds(30);

}  // namespace

// Trims after adding: with a context size of 3 the fourth pair pushes out the first, and with 0
// the new pair goes at once.
void CaptionTranslator::remember(const std::string& text, const std::string& translation) {
    if (translation.empty()) return;
    history_.emplace_back(text, translation);
    while (history_.size() > context_size_) history_.pop_front();
}

TermRules CaptionTranslator::glossary_rules(const std::string& text,
                                            const std::string& target) const {
    return glossary_ ? glossary_->rules_for(text, target) : TermRules{};
}

// ---- through the backend ----

ServerTranslator::ServerTranslator(std::shared_ptr<ApiClient> api, std::string source,
                                   std::string target, std::size_t context_size)
    : CaptionTranslator(context_size),
      api_(std::move(api)),
      source_(std::move(source)),
      target_(std::move(target)) {}

boost::asio::awaitable<std::string> ServerTranslator::translate(std::string text) {
    // Everything is captured by value because the call may still run after this translator is
    // gone; text is copied, not moved, as remember() needs it afterwards.
    auto call = [api = api_, text, source = source_, target = target_, context = history(),
                 rules = glossary_rules(text, target_)] {
        return api->translate(text, source, target, context, rules);
    };
    auto result = co_await net::run_blocking(std::move(call));
    remember(text, result);
    co_return result;
}

// ---- OpenAI Chat Completions ----

// Kept alive by in-flight calls, so its connection outlives a translator that goes first.
struct Translator::Client {
    std::string api_key;
    net::HttpSession http;

    // The whole answer's text; `growth` hears it grow while it streams in.
    std::string complete(const std::string& body, const Growth& growth) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = Translator::endpoint();
        request.headers = {{"Authorization", "Bearer " + api_key},
                           {"Content-Type", "application/json"}};
        request.body = body;
        request.timeout = CHAT_TIMEOUT;
        ChatStream stream;
        // Runs inside http.perform() on this same thread, so capturing the local stream and growth
        // by reference holds.
        request.on_data = [&](std::string_view piece) {
            if (stream.feed(piece) && growth) growth(std::string(trim_space(stream.text())));
        };
        net::HttpResponse response;
        try {
            response = http.perform(request);
            if (response.status != 200)
                throw std::runtime_error(chat_failure(response.status, response.body));
            // A service may answer a streamed request whole, in its JSON form.
            if (response.headers["content-type"].starts_with("application/json"))
                return chat_first_content(response.body);
            // A transfer can end without error in mid-answer; without this check a cut-off
            // translation would be shown and remembered as complete.
            if (!stream.done())
                throw net::HttpError("the answer stream ended before its end marker",
                                     net::PARTIAL_CODE, false);
        } catch (const net::HttpError& e) {
            throw std::runtime_error(std::string("OpenAI connection error: ") + e.what());
        }
        return stream.text();
    }
};

Translator::Translator(std::string api_key, std::string model, std::string source,
                       std::string target, std::size_t context_size)
    : CaptionTranslator(context_size),
      client_(std::make_shared<Client>()),
      model_(std::move(model)),
      source_(std::move(source)),
      target_(std::move(target)) {
    client_->api_key = std::move(api_key);
}

Translator::~Translator() = default;

std::string Translator::endpoint() {
    return net::openai_chat_url() + "/v1/chat/completions";
}

std::string Translator::system_prompt() const {
    return chat_system_prompt(source_, target_);
}

std::string Translator::request_body(const std::string& text) const {
    return chat_request_body(model_, source_, target_, history(), text,
                             glossary_rules(text, target_), true);
}

boost::asio::awaitable<std::string> Translator::translate(std::string text) {
    // The body is built here, on the loop, so the worker never reads the history while the loop
    // may change it.
    auto call = [client = client_, body = request_body(text), growth = growth()] {
        return client->complete(body, growth);
    };
    auto content = co_await net::run_blocking(std::move(call));
    // Trimmed before remember(), so an answer of mere whitespace counts as empty and stays out of
    // the history.
    std::string result(trim_space(content));
    remember(text, result);
    co_return result;
}

}  // namespace norvale
