// Form and query text (the sign-in redirect's query, form bodies).
#include <cstdlib>

#include "net/https.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    const auto fields = net::parse_form(text);
    // Encoding is the exact reverse of decoding.
    if (net::parse_form(net::url_encode(fields)) != fields) std::abort();
    const std::string raw(text);
    if (net::form_decode(net::percent_encode(raw)) != raw) std::abort();
    return 0;
}
