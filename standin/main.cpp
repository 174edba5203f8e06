// norvale-standin: serves the stand-ins on loopback until interrupted and
// prints the environment that points the app at them.
//
//   norvale-standin [--port N] [--remaining-sec S] [--record FILE]
//                   [--deepgram-fail garbage|drop@SECONDS] [--only identity]
//                   [--payment-webhook URL] [--sentence-sec S] [--answer-log FILE]
//                   [--speech FILE]
//
// --only identity serves sign-in alone (for a developer's own provider keys,
// which must reach the real providers) and prints only its variables.
// --remaining-sec gives new accounts S seconds of captioning time instead of
// the free allowance (to try the end of the free time).
// --payment-webhook also serves the payment provider (Stripe's API) for a
// norvale-server, delivering its signed webhook events to URL (the server's
// /webhooks/billing), and prints the server's billing settings.
// --sentence-sec makes the canned speech end a sentence every S seconds of
// audio (2.4 by default), with an interim result every S / 4.
// --answer-log appends a line to FILE as each backend translation answer has
// been written to its connection: CLOCK_MONOTONIC in nanoseconds, then the
// translation (for timing the caption's way through the app from outside).
// --speech FILE replaces the canned English sentences the recognizers hear by
// the file's lines; a line "SENTENCE<TAB>LANG<TAB>TRANSLATION" also gives the
// backend's translation of the sentence into LANG (for pictures of a talk).
// Deepgram's key-management API and Chat Completions are served too, for a
// norvale-server tried on this machine: the output's "# norvale-server" lines
// give its provider settings.
// --record writes every request received (target, headers, body), one JSON
// object a line, to FILE when the stand-in stops: what the app sent, for tests.
//
// The output is `export NAME=value` lines (usable in a shell or a .env file),
// then "# ready" once everything listens.

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoints.h"
#include "standin/backend.h"
#include "standin/deepgram.h"
#include "standin/deepgram_keys.h"
#include "standin/identity.h"
#include "standin/openai_chat.h"
#include "standin/openai_realtime.h"
#include "standin/payment.h"
#include "standin/pki.h"
#include "standin/server.h"

namespace {

volatile std::sig_atomic_t stop = 0;

const std::vector<std::string> SPEECH_EN = {
    "This caption comes from the local stand-in.",
    "No audio leaves this machine.",
    "Every sentence here is canned text.",
};

void write_record(const std::string& file,
                  const std::vector<const norvale::standin::Server*>& servers) {
    std::ofstream out(file, std::ios::trunc);
    for (const auto* server : servers)
        for (const auto& r : server->requests())
            out << nlohmann::json{{"target", r.target}, {"headers", r.headers}, {"body", r.body}}
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                << '\n';
}

struct Speech {
    std::vector<std::string> sentences;
    struct Known {
        std::string lang, sentence, translation;
    };
    std::vector<Known> translations;
};

// Nothing when the file cannot be read or holds no sentence.
std::optional<Speech> read_speech(const std::string& file) {
    std::ifstream in(file);
    Speech speech;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto tab = line.find('\t');
        const auto sentence = line.substr(0, tab);
        if (sentence.empty()) continue;
        speech.sentences.push_back(sentence);
        if (tab == std::string::npos) continue;
        const auto second = line.find('\t', tab + 1);
        if (second == std::string::npos) continue;
        speech.translations.push_back(
            {line.substr(tab + 1, second - tab - 1), sentence, line.substr(second + 1)});
    }
    if (speech.sentences.empty()) return std::nullopt;
    return speech;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace norvale::standin;
    std::uint16_t port = 0;
    std::optional<double> remaining;
    std::string record, deepgram_fail, payment_webhook, answer_log, speech_file;
    double sentence_sec = 2.4;
    bool identity_only = false;
    std::ofstream answers;  // before the servers: it outlives their threads
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--remaining-sec" && i + 1 < argc) {
            remaining = std::atof(argv[++i]);
        } else if (arg == "--record" && i + 1 < argc) {
            record = argv[++i];
        } else if (arg == "--payment-webhook" && i + 1 < argc) {
            payment_webhook = argv[++i];
        } else if (arg == "--sentence-sec" && i + 1 < argc) {
            sentence_sec = std::atof(argv[++i]);
        } else if (arg == "--answer-log" && i + 1 < argc) {
            answer_log = argv[++i];
        } else if (arg == "--speech" && i + 1 < argc) {
            speech_file = argv[++i];
        } else if (arg == "--deepgram-fail" && i + 1 < argc) {
            deepgram_fail = argv[++i];
        } else if (arg == "--only" && i + 1 < argc && std::string_view(argv[i + 1]) == "identity") {
            identity_only = true;
            ++i;
        } else {
            std::cerr << "usage: norvale-standin [--port N] [--remaining-sec S] [--record FILE] "
                         "[--deepgram-fail garbage|drop@SECONDS] [--only identity] "
                         "[--payment-webhook URL] [--sentence-sec S] [--answer-log FILE] "
                         "[--speech FILE]\n";
            return 2;
        }
    }

    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    // Blocked here and in the server's thread (which inherits the mask), so the
    // signal can only arrive inside sigsuspend below.
    sigset_t both, before;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &both, &before);

    if (identity_only) {
        Server identity_server(Server::Mode::plain, port);
        IdentityStandin identity(identity_server);
        identity.set_open_sign_in(true);
        std::cout << "export FIREBASE_AUTH_EMULATOR_HOST=" << identity.emulator_host() << '\n'
                  << "export FIREBASE_API_KEY=" << identity.api_key() << '\n'
                  << "# any e-mail and password sign in\n"
                  << "# ready" << std::endl;
        while (!stop) sigsuspend(&before);
        if (!record.empty()) write_record(record, {&identity_server});
        return 0;
    }

    Speech speech{SPEECH_EN, {}};
    if (!speech_file.empty()) {
        auto read = read_speech(speech_file);
        if (!read) {
            std::cerr << "norvale-standin: no sentence in " << speech_file << '\n';
            return 2;
        }
        speech = std::move(*read);
    }
    Server server(Server::Mode::tls, port);
    DeepgramStandin deepgram(server);
    if (sentence_sec < 0.1) sentence_sec = 2.4;
    deepgram.narrate(speech.sentences, sentence_sec);
    if (const auto at = deepgram_fail.find('@'); at != std::string::npos) {
        const auto kind = deepgram_fail.substr(0, at);
        const auto bytes =
            static_cast<std::size_t>(std::atof(deepgram_fail.c_str() + at + 1) * 32000);
        deepgram.script().after_audio(bytes,
                                      {kind == "drop" ? WsAction::drop() : WsAction::garbage()});
    }
    OpenAIRealtimeStandin openai(server);
    openai.narrate(speech.sentences);
    // The identity service speaks plain HTTP under the emulator convention.
    Server identity_server(Server::Mode::plain);
    IdentityStandin identity(identity_server);
    identity.set_open_sign_in(true);
    GoogleStandin google(server);
    identity.set_google_verifier(
        [&google](const std::string& t) { return google.verify_id_token(t); });
    BackendStandin backend(server, identity);
    if (!answer_log.empty()) {
        answers.open(answer_log, std::ios::app);
        server.observe_answers([&answers](const Request& req, const Response& res) {
            if (req.path != "/api/translate" || res.status != 200) return;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const auto body = nlohmann::json::parse(res.body, nullptr, false);
            const std::string text =
                body.is_object() && body.contains("translation") && body["translation"].is_string()
                    ? body["translation"].get<std::string>()
                    : std::string();
            answers << now.tv_sec * 1000000000LL + now.tv_nsec << ' ' << text << std::endl;
        });
    }
    if (remaining) backend.set_initial_remaining(*remaining);
    for (const auto& known : speech.translations)
        backend.know_translation(known.lang, known.sentence, known.translation);
    // The backend's keys count until their expiry; any other non-empty key is
    // a developer's own key and is accepted as before.
    deepgram.accept_keys([&backend](const std::string& key) {
        return !BackendStandin::issued_form(key) || backend.key_valid(key);
    });
    OpenAIChatStandin chat(server);
    // Printed as comments: exported, DEEPGRAM_API_KEY would put the app in developer mode.
    DeepgramKeysStandin deepgram_keys(server, "dg-standin-admin");
    std::cout << "# norvale-server: export DEEPGRAM_API_KEY=dg-standin-admin "
                 "OPENAI_API_KEY=sk-standin\n"
              << "# norvale-server configuration: \"deepgram_url\": \"" << deepgram_keys.url()
              << "\", \"deepgram_project_id\": \"" << deepgram_keys.project_id()
              << "\", \"openai_url\": \"" << chat.url() << "\"\n";
    std::unique_ptr<PaymentStandin> payment;
    if (!payment_webhook.empty()) {
        payment = std::make_unique<PaymentStandin>(server, "sk_test_standin");
        payment->add_price("price_norvale_monthly", 999);
        payment->set_webhook_endpoint(payment_webhook);
        std::cout << "export STRIPE_SECRET_KEY=sk_test_standin\n"
                  << "export STRIPE_WEBHOOK_SECRETS=whsec_standin\n"
                  << "# norvale-server configuration: \"stripe_api_url\": \"" << payment->url()
                  << "\", \"stripe_price_id\": \"price_norvale_monthly\"\n";
    }

    std::cout << "export NORVALE_EXTRA_CA_CERTS=" << TestPki::instance().ca_file().string() << '\n'
              << "export " << norvale::net::DEEPGRAM_URL_ENV << '=' << deepgram.url() << '\n'
              << "export " << norvale::net::OPENAI_REALTIME_URL_ENV << '=' << openai.url() << '\n'
              << "export " << norvale::net::OPENAI_CHAT_URL_ENV << '=' << chat.url() << '\n'
              << "export SERVER_URL=" << backend.url() << '\n'
              << "export FIREBASE_AUTH_EMULATOR_HOST=" << identity.emulator_host() << '\n'
              << "export FIREBASE_API_KEY=" << identity.api_key() << '\n'
              << "export GOOGLE_OAUTH_BASE_URL=" << google.base_url() << '\n'
              << "export GOOGLE_OAUTH_CLIENT_ID=" << google.client_id() << '\n'
              << "export GOOGLE_OAUTH_CLIENT_SECRET=test-client-secret\n"
              << "# any e-mail and password sign in; any non-empty provider key is accepted\n"
              << "# ready" << std::endl;

    while (!stop) sigsuspend(&before);
    if (!record.empty()) write_record(record, {&server, &identity_server});
    return 0;
}
