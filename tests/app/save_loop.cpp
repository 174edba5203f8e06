// Saves the settings, the sign-in and a session over and over, each time with
// another content, until it is killed: save_loop KIND (settings, auth, session).
// The application folder comes from NORVALE_APP_DIR. Prints "saving" once the
// first save is done.
#include <cstdio>
#include <cstring>
#include <string>

#include "account/auth.h"
#include "app/config.h"
#include "app/credential_store.h"
#include "subtitles/sessions.h"

using namespace norvale;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string kind = argv[1];
    install_credential_store(make_memory_store());
    SessionRecord session;
    session.started = "2026-01-02T03:04:05";
    session.source_lang = "en";
    for (long n = 0;; ++n) {
        // Contents of different lengths, so a torn file can't pass for a whole one.
        const std::string text = "sentence " + std::string(static_cast<size_t>(n % 7) * 300, 'x');
        if (kind == "settings") {
            Settings s;
            s.font_size = 20 + static_cast<int>(n % 7);
            s.save();
        } else if (kind == "auth") {
            User{"uid-" + std::to_string(n), text + "@example.com", "id", "rt", 0}.save();
        } else if (kind == "session") {
            session.segments.push_back({static_cast<double>(n), n + 0.5, text});
            session.save();
        } else {
            return 2;
        }
        if (n == 0) {
            std::puts("saving");
            std::fflush(stdout);
        }
    }
}
