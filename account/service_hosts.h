#pragma once
// Which outside services the configuration points at this machine: a service
// whose address is on loopback is a local stand-in, not the real one, so the
// user is told before their keys or captions go there.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvale {

enum class Service { identity, backend, google_signin, deepgram, openai_realtime, openai_chat };

// A URL ("wss://127.0.0.1:4431/x") or host:port ("localhost:9099") on loopback:
// localhost, 127.0.0.0/8 or ::1.
bool is_loopback_address(std::string_view address);

// The services whose configured address (environment, .env, deployment.json)
// is on loopback, in the order of the enum.
std::vector<Service> services_on_loopback();

// The log line that names them, in the UI language, on the first call of the
// process only; nothing when every service is the real one.
std::optional<std::string> take_standin_notice();

}  // namespace norvale
