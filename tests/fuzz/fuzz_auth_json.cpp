// auth.json as the automatic sign-in at start reads it. Without a web API key
// no token can be exchanged, so every input must end in "no user", quietly.
#include <cstdlib>

#include "account/auth.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::private_app_dir();
    fuzz::put_file(AUTH_PATH(), fuzz::text_of(data, size));
    if (try_auto_login()) std::abort();
    return 0;
}
