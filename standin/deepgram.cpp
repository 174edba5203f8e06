#include "standin/deepgram.h"

#include "standin/deepgram_ear.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace norvale::standin {

using ojson = nlohmann::ordered_json;

namespace deepgram {
namespace {

constexpr const char* REQUEST_ID = "5f9e8a6e-0c8b-4a7e-9a1d-standin00001";

std::string plain_word(std::string_view w) {
    std::string out;
    for (char c : w) {
        if (!std::ispunct(static_cast<unsigned char>(c)) || (c & 0x80)) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

std::vector<std::string> split_words(std::string_view transcript) {
    std::vector<std::string> words;
    std::istringstream in{std::string(transcript)};
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string results_message(std::string_view transcript, bool is_final, bool speech_final,
                            std::optional<double> start, double duration,
                            const std::vector<WordTime>& times) {
    const std::vector<std::string> words = split_words(transcript);
    ojson word_list = ojson::array();
    for (std::size_t i = 0; i < words.size() && i < times.size(); ++i) {
        word_list.push_back({{"word", plain_word(words[i])},
                             {"start", times[i].start},
                             {"end", times[i].end},
                             {"confidence", 0.97},
                             {"punctuated_word", words[i]}});
    }
    ojson msg;
    msg["type"] = "Results";
    msg["channel_index"] = {0, 1};
    if (start) {
        msg["duration"] = duration;
        msg["start"] = *start;
    }
    msg["is_final"] = is_final;
    msg["speech_final"] = speech_final;
    msg["channel"] = {{"alternatives", ojson::array({ojson{{"transcript", transcript},
                                                           {"confidence", 0.97},
                                                           {"words", word_list}}})}};
    msg["metadata"] = {
        {"request_id", REQUEST_ID},
        {"model_info",
         {{"name", "general-nova-3"}, {"version", "2025-01-01.0"}, {"arch", "nova-3"}}},
        {"model_uuid", "40bd3654-e622-47c4-a111-63a61b23bfe7"}};
    msg["from_finalize"] = false;
    return msg.dump();
}

}  // namespace

std::string results(std::string_view transcript, bool is_final, bool speech_final,
                    std::optional<double> start, double duration) {
    std::vector<WordTime> times;
    if (start) {
        const std::size_t n = split_words(transcript).size();
        const double step = n == 0 ? 0.0 : duration / static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i)
            times.push_back({*start + step * static_cast<double>(i),
                             *start + step * static_cast<double>(i + 1)});
    }
    return results_message(transcript, is_final, speech_final, start, duration, times);
}

std::string results(std::string_view transcript, bool is_final, bool speech_final, double start,
                    double duration, const std::vector<WordTime>& words) {
    return results_message(transcript, is_final, speech_final, start, duration, words);
}

std::string speech_started(double timestamp) {
    return ojson{{"type", "SpeechStarted"}, {"channel", {0}}, {"timestamp", timestamp}}.dump();
}

std::string utterance_end(double last_word_end) {
    return ojson{{"type", "UtteranceEnd"}, {"channel", {0, 1}}, {"last_word_end", last_word_end}}
        .dump();
}

std::string metadata(double duration) {
    return ojson{
        {"type", "Metadata"},
        {"transaction_key", "deprecated"},
        {"request_id", REQUEST_ID},
        {"sha256", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"created", "2026-01-01T00:00:00.000Z"},
        {"duration", duration},
        {"channels", 1},
        {"models", {"40bd3654-e622-47c4-a111-63a61b23bfe7"}},
        {"model_info",
         {{"40bd3654-e622-47c4-a111-63a61b23bfe7",
           {{"name", "general-nova-3"}, {"version", "2025-01-01.0"}, {"arch", "nova-3"}}}}}}
        .dump();
}

std::string error(std::string_view description) {
    return ojson{
        {"type", "Error"}, {"description", description}, {"message", ""}, {"variant", "error"}}
        .dump();
}

std::string rejection(std::string_view err_code, std::string_view err_msg) {
    return ojson{{"err_code", err_code}, {"err_msg", err_msg}, {"request_id", REQUEST_ID}}.dump();
}

}  // namespace deepgram

struct DeepgramStandin::Impl {
    Monitor monitor;  // guards what follows
    std::optional<std::string> key;
    std::function<bool(const std::string&)> key_check;
    std::map<std::string, Response> model_rejections;
    std::optional<Response> next_refusal;  // for the next refusals_left upgrades
    int refusals_left = 0;
    bool answer_close_stream = true;
    std::vector<std::string> narration;
    std::size_t narration_step = BYTES_PER_SECOND * 6 / 10;  // bytes of audio per interim
    std::optional<std::vector<std::string>> heard_script;
    std::vector<std::unique_ptr<DeepgramEar>> ears;  // per connection, with heard_script
    std::vector<Connection> connections;
    std::vector<WsScript::Progress> progress;
    std::map<std::size_t, std::size_t> index;  // peer id -> connection
    std::vector<Request> rejected;

    WsScript script;

    std::optional<Response> check(const Request& req) {
        auto refusal = monitor.update([&]() -> std::optional<Response> {
            if (refusals_left > 0) {
                --refusals_left;
                return next_refusal;
            }
            auto auth = req.header("Authorization").value_or("");
            bool auth_ok =
                key ? auth == "Token " + *key : auth.rfind("Token ", 0) == 0 && auth.size() > 6;
            if (auth_ok && key_check) auth_ok = key_check(auth.substr(6));
            if (!auth_ok) {
                return Response::json(
                    401, deepgram::rejection("INVALID_AUTH",
                                             "Invalid credentials. Could not authenticate you."));
            }
            auto enc = req.query_value("encoding");
            auto rate = req.query_value("sample_rate");
            if (enc && !rate) {
                return Response::json(
                    400, deepgram::rejection("Bad Request",
                                             "sample_rate is required when encoding is set"));
            }
            auto it = model_rejections.find(req.query_value("model").value_or("base"));
            if (it != model_rejections.end()) return it->second;
            return std::nullopt;
        });
        if (refusal) monitor.update([&] { rejected.push_back(req); });
        return refusal;
    }

    void open(WsPeer& peer, const Request& req) {
        WsActions actions = monitor.update([&] {
            index[peer.id()] = connections.size();
            connections.push_back({req, {}, 0, false, false});
            progress.emplace_back();
            ears.push_back(heard_script ? std::make_unique<DeepgramEar>(*heard_script) : nullptr);
            return script.opened(progress.back());
        });
        peer.perform(std::move(actions));
    }

    WsActions narrate(std::size_t before, std::size_t after) {
        WsActions out;
        if (narration.empty()) return out;
        const std::size_t STEP = narration_step;
        for (std::size_t mark = (before / STEP + 1) * STEP; mark <= after; mark += STEP) {
            std::size_t n = mark / STEP;  // 1, 2, 3... steps of this connection
            std::size_t sentence = (n - 1) / 4;
            std::size_t part = (n - 1) % 4 + 1;
            const std::string& text = narration[sentence % narration.size()];
            const double start = static_cast<double>(sentence * 4 * STEP) / BYTES_PER_SECOND;
            const double duration = static_cast<double>(part * STEP) / BYTES_PER_SECOND;
            if (part < 4) {
                std::istringstream in(text);
                std::vector<std::string> words;
                for (std::string w; in >> w;) words.push_back(w);
                std::size_t k = (words.size() * part + 3) / 4;
                std::string prefix;
                for (std::size_t i = 0; i < k; ++i) prefix += (i ? " " : "") + words[i];
                out.push_back(
                    WsAction::text(deepgram::results(prefix, false, false, start, duration)));
            } else {
                out.push_back(WsAction::text(deepgram::results(text, true, true, start, duration)));
            }
        }
        return out;
    }

    void frame(WsPeer& peer, const WsFrame& f) {
        WsActions actions = monitor.update([&] {
            const std::size_t i = index.at(peer.id());
            Connection& c = connections[i];
            WsScript::Progress& p = progress[i];
            c.frames.push_back(f);
            if (f.binary) {
                const std::size_t before = c.audio_bytes;
                c.audio_bytes += f.data.size();
                WsActions due = script.audio(p, f.data.size());
                WsActions spoken = narrate(before, c.audio_bytes);
                due.insert(due.end(), spoken.begin(), spoken.end());
                if (ears[i])
                    for (auto& m : ears[i]->hear(f.data)) due.push_back(WsAction::text(m));
                return due;
            }
            auto msg = nlohmann::json::parse(f.data, nullptr, false);
            std::string type = msg.is_object() && msg.contains("type") && msg["type"].is_string()
                                   ? msg["type"].get<std::string>()
                                   : std::string();
            WsActions due = script.message(p, type);
            if (type == "CloseStream" && !c.close_stream) {
                c.close_stream = true;
                if (answer_close_stream && ears[i])
                    for (auto& m : ears[i]->finish()) due.push_back(WsAction::text(m));
                if (answer_close_stream) {
                    due.push_back(WsAction::text(
                        deepgram::metadata(static_cast<double>(c.audio_bytes) / BYTES_PER_SECOND)));
                    due.push_back(WsAction::close(1000));
                }
            }
            return due;
        });
        peer.perform(std::move(actions));
    }

    void closed(WsPeer& peer) {
        monitor.update([&] { connections[index.at(peer.id())].ended = true; });
    }
};

DeepgramStandin::DeepgramStandin(Server& server)
    : impl_(std::make_shared<Impl>()), url_(server.ws_url()) {
    serve_websocket(server, std::string(PATH), impl_);
}

std::string DeepgramStandin::url() const {
    return url_;
}

void DeepgramStandin::accept_keys(std::function<bool(const std::string&)> check) {
    impl_->monitor.update([&] { impl_->key_check = std::move(check); });
}

void DeepgramStandin::require_key(std::string key) {
    impl_->monitor.update([&] { impl_->key = std::move(key); });
}

void DeepgramStandin::reject_model(std::string model, int status, std::string body) {
    if (body.empty()) {
        body = deepgram::rejection("Bad Request", "No such model/language/tier combination found.");
    }
    impl_->monitor.update([&] {
        impl_->model_rejections[std::move(model)] = Response::json(status, std::move(body));
    });
}

void DeepgramStandin::refuse_upgrades(int count, int status) {
    impl_->monitor.update([&] {
        impl_->refusals_left = count;
        impl_->next_refusal = Response::json(
            status, deepgram::rejection("SERVICE_UNAVAILABLE", "Please try again later."));
    });
}

WsScript& DeepgramStandin::script() {
    return impl_->script;
}

void DeepgramStandin::answer_close_stream(bool answer) {
    impl_->monitor.update([&] { impl_->answer_close_stream = answer; });
}

void DeepgramStandin::narrate(std::vector<std::string> sentences, double sentence_sec) {
    // Whole samples: the marks fall on the frames' sample boundaries.
    const auto step = static_cast<std::size_t>(sentence_sec / 4 * BYTES_PER_SECOND / 2) * 2;
    impl_->monitor.update([&] {
        impl_->narration = std::move(sentences);
        impl_->narration_step = std::max<std::size_t>(step, 2);
    });
}

void DeepgramStandin::hear(std::vector<std::string> sentences) {
    impl_->monitor.update([&] {
        impl_->narration.clear();
        impl_->heard_script = std::move(sentences);
    });
}

std::vector<DeepgramStandin::Connection> DeepgramStandin::connections() const {
    return impl_->monitor.read([&] { return impl_->connections; });
}

std::vector<Request> DeepgramStandin::rejected() const {
    return impl_->monitor.read([&] { return impl_->rejected; });
}

bool DeepgramStandin::wait_for(const std::function<bool(const std::vector<Connection>&)>& done,
                               std::chrono::milliseconds timeout) const {
    return impl_->monitor.wait_for([&] { return done(impl_->connections); }, timeout);
}

}  // namespace norvale::standin
