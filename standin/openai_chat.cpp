#include "standin/openai_chat.h"

#include "standin/identity.h"

namespace norvale::standin {
namespace {

using ojson = nlohmann::ordered_json;

// The content of the last "user" message, or nothing.
std::optional<std::string> last_user_text(const ojson& body) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return std::nullopt;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (it->is_object() && it->value("role", "") == "user" && it->contains("content") &&
            (*it)["content"].is_string())
            return (*it)["content"].get<std::string>();
    }
    return std::nullopt;
}

// The language the system message asks the translation in ("... spoken
// <language> suitable ..."), or nothing.
std::string asked_language(const ojson& body) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty()) return {};
    const auto& first = messages->front();
    if (!first.is_object() || first.value("role", "") != "system" || !first.contains("content") ||
        !first["content"].is_string())
        return {};
    const auto text = first["content"].get<std::string>();
    const auto at = text.find(" spoken ");
    if (at == std::string::npos) return {};
    const auto from = at + 8;
    const auto end = text.find(" suitable", from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

}  // namespace

OpenAIChatStandin::OpenAIChatStandin(Server& server) : server_(server) {
    routes_.route(server_, "POST", std::string(PATH),
                  [this](const Request& r) { return handle(r); });
}

std::string OpenAIChatStandin::url() const {
    return server_.http_url();
}

void OpenAIChatStandin::require_key(std::string key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
}

void OpenAIChatStandin::script(Response response) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(response));
}

void OpenAIChatStandin::script_into(const std::string& language, Response response) {
    std::lock_guard lock(mutex_);
    scripted_into_[language].push_back(std::move(response));
}

void OpenAIChatStandin::delay(std::chrono::milliseconds delay, int count) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
    delay_count_ = count;
}

Response OpenAIChatStandin::answer(std::optional<std::string> content, const std::string& model) {
    ojson message = {{"role", "assistant"}};
    if (content) message["content"] = *content;
    message["refusal"] = nullptr;
    message["annotations"] = ojson::array();
    ojson body = {
        {"id", "chatcmpl-" + random_id(12)},
        {"object", "chat.completion"},
        {"created", 1767225600},
        {"model", model},
        {"choices", ojson::array({{{"index", 0},
                                   {"message", message},
                                   {"logprobs", nullptr},
                                   {"finish_reason", "stop"}}})},
        {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 12}, {"total_tokens", 132}}},
        {"service_tier", "default"},
        {"system_fingerprint", "fp_standin"}};
    return Response::json(200, body.dump());
}

Response OpenAIChatStandin::no_choices() {
    return Response::json(200, ojson{{"id", "chatcmpl-" + random_id(12)},
                                     {"object", "chat.completion"},
                                     {"choices", ojson::array()}}
                                   .dump());
}

Response OpenAIChatStandin::error(int status, const std::string& message, const std::string& type,
                                  const std::string& code) {
    return Response::json(
        status,
        ojson{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}}
            .dump());
}

std::vector<Request> OpenAIChatStandin::requests() const {
    std::vector<Request> out;
    for (auto& r : server_.requests())
        if (r.path == PATH) out.push_back(std::move(r));
    return out;
}

std::vector<ojson> OpenAIChatStandin::bodies() const {
    std::vector<ojson> out;
    for (const auto& r : requests()) out.push_back(ojson::parse(r.body, nullptr, false));
    return out;
}

namespace {

// Follows the translator's glossary lines ("- term → rendering") of the system
// message, so that a run through the stand-in shows the glossary's effect.
std::string follow_glossary(const ojson& body, std::string text) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty() ||
        !(*messages)[0].is_object())
        return text;
    const auto& system = (*messages)[0];
    const auto content = system.find("content");
    if (content == system.end() || !content->is_string()) return text;
    const std::string& prompt = content->get_ref<const std::string&>();
    constexpr std::string_view arrow = " \u2192 ";
    for (std::size_t at = 0; (at = prompt.find("\n- ", at)) != std::string::npos;) {
        at += 3;
        const auto end = std::min(prompt.find('\n', at), prompt.size());
        const auto line = std::string_view(prompt).substr(at, end - at);
        const auto split = line.find(arrow);
        if (split == std::string_view::npos || split == 0) continue;
        const std::string term(line.substr(0, split));
        const std::string rendering(line.substr(split + arrow.size()));
        for (std::size_t i = 0; (i = text.find(term, i)) != std::string::npos;) {
            text.replace(i, term.size(), rendering);
            i += rendering.size();
        }
    }
    return text;
}

}  // namespace

Response OpenAIChatStandin::handle(const Request& request) {
    std::lock_guard lock(mutex_);
    std::chrono::milliseconds wait{0};
    if (delay_count_ > 0) {
        --delay_count_;
        wait = delay_;
    }
    Response out;
    const auto auth = request.header("Authorization").value_or("");
    const bool auth_ok =
        key_ ? auth == "Bearer " + *key_ : auth.rfind("Bearer ", 0) == 0 && auth.size() > 7;
    const auto body = ojson::parse(request.body, nullptr, false);
    const auto into = scripted_into_.find(body.is_object() ? asked_language(body) : std::string());
    if (!auth_ok) {
        out = error(401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
    } else if (into != scripted_into_.end() && !into->second.empty()) {
        out = std::move(into->second.front());
        into->second.pop_front();
    } else if (!scripted_.empty()) {
        out = std::move(scripted_.front());
        scripted_.pop_front();
    } else if (!body.is_object() || !body.contains("model") || !last_user_text(body)) {
        out = error(400, "We could not parse the JSON body of your request.",
                    "invalid_request_error", "invalid_json");
    } else {
        out = answer("[chat] " + follow_glossary(body, *last_user_text(body)),
                     body.value("model", ""));
    }
    out.delay += wait;
    return out;
}

}  // namespace norvale::standin
