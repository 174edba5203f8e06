// norvale-standin: serves the stand-ins on loopback until interrupted and
// prints the environment that points the app at them.
//
//   norvale-standin [--port N]
//
// The output is `export NAME=value` lines (usable in a shell or a .env file),
// then "# ready" once everything listens.

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "net/endpoints.h"
#include "standin/deepgram.h"
#include "standin/openai_realtime.h"
#include "standin/pki.h"
#include "standin/server.h"

namespace {

volatile std::sig_atomic_t stop = 0;

const std::vector<std::string> SPEECH_EN = {
    "This caption comes from the local stand-in.",
    "No audio leaves this machine.",
    "Every sentence here is canned text.",
};

}  // namespace

int main(int argc, char** argv) {
    using namespace norvale::standin;
    std::uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else {
            std::cerr << "usage: norvale-standin [--port N]\n";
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

    Server server(Server::Mode::tls, port);
    DeepgramStandin deepgram(server);
    deepgram.narrate(SPEECH_EN);
    OpenAIRealtimeStandin openai(server);
    openai.narrate(SPEECH_EN);

    std::cout << "export NORVALE_EXTRA_CA_CERTS=" << TestPki::instance().ca_file().string() << '\n'
              << "export " << norvale::net::DEEPGRAM_URL_ENV << '=' << deepgram.url() << '\n'
              << "export " << norvale::net::OPENAI_REALTIME_URL_ENV << '=' << openai.url() << '\n'
              << "# any non-empty provider key is accepted\n"
              << "# ready" << std::endl;

    while (!stop) sigsuspend(&before);
    return 0;
}
