// .env lines as the program applies them at start.
#include <cstdlib>

#include "app/config.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const auto& [key, value] : parse_env_text(fuzz::text_of(data, size))) {
        // Only names the environment can hold, and one line's value each.
        if (key.empty() || key.find_first_of("=\n \t") != std::string::npos) std::abort();
        if (value.find('\n') != std::string::npos) std::abort();
    }
    return 0;
}
