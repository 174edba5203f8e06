// Backend answers: the answer step of every ApiClient call, and the update
// check's reading of /api/version.
#include <cstdlib>
#include <string>

#include "account/api.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the status, so the error table is reached as often as success.
    static constexpr long statuses[] = {200, 201, 302, 400, 401, 402, 403, 404, 429, 500, 502};
    const long status = statuses[data[0] % std::size(statuses)];
    const std::string body(fuzz::text_of(data + 1, size - 1));
    try {
        const auto answer = parse_api_answer(status, body);
        if (status != 200 || !answer.is_object()) std::abort();
    } catch (const ApiError& e) {
        if (status == 200 || e.kind() != ApiFailure::service || e.code().empty()) std::abort();
    }
    // Never fails; an announced update always has a version newer than ours.
    if (const auto update = read_update_answer(body, "1.0.0");
        update && (update->version.empty() || !version_newer(update->version, "1.0.0")))
        std::abort();
    return 0;
}
