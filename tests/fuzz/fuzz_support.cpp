#include "tests/fuzz/fuzz_support.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/credential_store.h"

namespace norvale::fuzz {

namespace {

std::string made_dir;

void remove_made_dir() {
    std::error_code ec;
    std::filesystem::remove_all(made_dir, ec);
}

}  // namespace

const std::filesystem::path& private_app_dir() {
    static const std::filesystem::path dir = [] {
        // Memory-backed when there is one: a file rewritten per input on a busy
        // disk makes a target a hundred times slower.
        std::error_code ec;
        const auto base = std::filesystem::is_directory("/dev/shm", ec)
                              ? std::filesystem::path("/dev/shm")
                              : std::filesystem::temp_directory_path();
        std::string tmpl = (base / "norvale-fuzz.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        made_dir = tmpl;
        std::atexit(remove_made_dir);
        ::setenv("NORVALE_APP_DIR", tmpl.c_str(), 1);
        // No deployment values: nothing may reach for the network.
        ::unsetenv("FIREBASE_API_KEY");
        ::unsetenv("FIREBASE_AUTH_EMULATOR_HOST");
        install_credential_store(make_memory_store());
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        text.remove_prefix(nl + 1);
    }
}

void put_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

}  // namespace norvale::fuzz
