// settings.json as the program loads it at start.
#include <cstdlib>

#include "app/config.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::private_app_dir();
    fuzz::put_file(SETTINGS_PATH(), fuzz::text_of(data, size));
    const auto text = Settings::load().to_json_text();
    // Whatever was loaded saves as a file that loads back to the same record.
    fuzz::put_file(SETTINGS_PATH(), text);
    if (Settings::load().to_json_text() != text) std::abort();
    return 0;
}
