#pragma once
// Which outside services are local stand-ins, not the real ones, so the user is
// told before their keys or captions go there. Only a service on this machine
// can be one, and it counts as one only when it says so (norvale-standin names
// itself in every answer's Server header): an organisation's own norvale-server
// beside the app is its real backend.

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

// Asks the service at `url` (http, https, ws or wss; one GET with a short
// bound) whether it is a stand-in. No answer counts as no.
bool answers_as_standin(const std::string& url);

// The services on loopback that answer as stand-ins, in the order of the enum;
// each address is asked once. Blocks for the answers: call it off the GUI thread.
std::vector<Service> standin_services();

// The log line that names them, in the UI language, on the first call of the
// process only; nothing when every service is the real one. Blocks like
// standin_services().
std::optional<std::string> take_standin_notice();

}  // namespace norvale
