// Identity-service and Google token answers, given straight to the steps that
// read them. The first byte picks the status and the kind of answer; for a
// token refresh the token answer and the lookup answer are two lines.
#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "account/auth.h"
#include "account/google_signin.h"
#include "tests/fuzz/fuzz_support.h"

using namespace norvale;
using nlohmann::json;

namespace {

// auth.json as written for the user must read back to the same uid and e-mail.
void check_saved_form(const User& user) {
    const auto saved = json::parse(auth_json_text(user));
    if (saved.at("uid") != user.uid || saved.at("email") != user.email) std::abort();
}

void read_answer(unsigned kind, long status, std::string_view body) {
    switch (kind % 3) {
        case 0:  // sign-in, sign-up, Google's signInWithIdp
            check_saved_form(user_from(read_identity_answer(status, std::string(body))));
            break;
        case 1: {  // token refresh, then the lookup of the e-mail address
            const auto parts = fuzz::lines_of(body);
            auto answer = read_identity_answer(status, std::string(parts[0]), false);
            const auto lookup =
                read_identity_answer(200, parts.size() > 1 ? std::string(parts[1]) : "{}");
            check_saved_form(user_from_refresh(std::move(answer), lookup));
            break;
        }
        default:  // Google's token endpoint
            google_id_token_of(status, std::string(body));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<long, 6> statuses{200, 400, 401, 403, 500, 302};
    const unsigned head = data[0];
    try {
        read_answer(head / statuses.size(), statuses[head % statuses.size()],
                    fuzz::text_of(data + 1, size - 1));
    } catch (const AuthError&) {
    } catch (const json::parse_error&) {  // a body that is not JSON: the reader's own error
    } catch (const json::out_of_range& e) {
        if (e.id != 406) throw;  // the reader's error for a number beyond a double
    }
    return 0;
}
