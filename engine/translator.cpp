#include "engine/translator.h"

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/utf8.h"
#include "net/endpoints.h"
#include "net/https.h"
#include "net/loop.h"

namespace norvale {
namespace {

using ojson = nlohmann::ordered_json;

constexpr auto CHAT_TIMEOUT = std::chrono::seconds(30);
constexpr std::size_t MAX_TOKENS = 300;

// The service's own error text when the answer carries one.
std::string openai_failure(const net::HttpResponse& response) {
    std::string detail;
    const auto body = ojson::parse(response.body, nullptr, false);
    if (body.is_object()) {
        const auto err = body.find("error");
        if (err != body.end() && err->is_object()) {
            const auto msg = err->find("message");
            if (msg != err->end() && msg->is_string()) detail = msg->get<std::string>();
        }
    }
    auto message = "OpenAI error " + std::to_string(response.status);
    return detail.empty() ? message : message + ": " + detail;
}

// The first choice's message content; empty when it has none.
std::string first_content(const std::string& body) {
    const auto answer = ojson::parse(body, nullptr, false);
    if (!answer.is_object()) throw std::runtime_error("OpenAI answer is not JSON");
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty())
        throw std::runtime_error("OpenAI answer has no choices");
    const auto& first = (*choices)[0];
    if (!first.is_object()) return {};
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return {};
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return {};
    return content->get<std::string>();
}

}  // namespace

void CaptionTranslator::remember(const std::string& text, const std::string& translation) {
    if (translation.empty()) return;
    history_.emplace_back(text, translation);
    while (history_.size() > context_size_) history_.pop_front();
}

// ---- through the backend ----

ServerTranslator::ServerTranslator(std::shared_ptr<ApiClient> api, std::string source,
                                   std::string target, std::size_t context_size)
    : CaptionTranslator(context_size),
      api_(std::move(api)),
      source_(std::move(source)),
      target_(std::move(target)) {}

boost::asio::awaitable<std::string> ServerTranslator::translate(std::string text) {
    auto call = [api = api_, text, source = source_, target = target_, context = history()] {
        return api->translate(text, source, target, context);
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

    std::string complete(const std::string& body) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = Translator::endpoint();
        request.headers = {{"Authorization", "Bearer " + api_key},
                           {"Content-Type", "application/json"}};
        request.body = body;
        request.timeout = CHAT_TIMEOUT;
        net::HttpResponse response;
        try {
            response = http.perform(request);
        } catch (const net::HttpError& e) {
            throw std::runtime_error(std::string("OpenAI connection error: ") + e.what());
        }
        if (response.status != 200) throw std::runtime_error(openai_failure(response));
        return first_content(response.body);
    }
};

Translator::Translator(std::string api_key, std::string model, std::string source,
                       std::string target, std::size_t context_size)
    : CaptionTranslator(context_size),
      client_(std::make_shared<Client>()),
      model_(std::move(model)),
      source_name_(language_name(source)),
      target_name_(language_name(target)) {
    client_->api_key = std::move(api_key);
}

Translator::~Translator() = default;

std::string Translator::endpoint() {
    return net::openai_chat_url() + "/v1/chat/completions";
}

std::string Translator::system_prompt() const {
    return "You are a live subtitle translator. Translate the speaker's " + source_name_ +
           " speech into natural, concise spoken " + target_name_ +
           " suitable for on-screen captions. Output ONLY the translation with no quotes, notes, "
           "or explanations. Be brief: drop fillers and repetitions so the caption fits on "
           "screen; never add content. Keep names and numbers as-is. If the input is empty or "
           "unintelligible, output an empty string.";
}

std::string Translator::request_body(const std::string& text) const {
    ojson messages = ojson::array();
    messages.push_back({{"role", "system"}, {"content", system_prompt()}});
    for (const auto& [said, translated] : history()) {
        messages.push_back({{"role", "user"}, {"content", said}});
        messages.push_back({{"role", "assistant"}, {"content", translated}});
    }
    messages.push_back({{"role", "user"}, {"content", text}});
    ojson body;
    body["model"] = model_;
    body["messages"] = std::move(messages);
    if (model_.starts_with("gpt-5")) {
        body["max_completion_tokens"] = MAX_TOKENS;
        body["reasoning_effort"] = "minimal";
    } else {
        body["temperature"] = 0.2;
        body["max_tokens"] = MAX_TOKENS;
    }
    return body.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

boost::asio::awaitable<std::string> Translator::translate(std::string text) {
    auto call = [client = client_, body = request_body(text)] { return client->complete(body); };
    auto content = co_await net::run_blocking(std::move(call));
    std::string result(trim_space(content));
    remember(text, result);
    co_return result;
}

}  // namespace norvale
