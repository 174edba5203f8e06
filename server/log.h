#pragma once
// JSON-lines log on standard output: one object a line with the time, the
// level and the event. Callers never put a token or key in it.

#include <nlohmann/json.hpp>
#include <string>

namespace norvale::server {

void log_event(const std::string& level, const std::string& event,
               nlohmann::ordered_json fields = nlohmann::ordered_json::object());

}  // namespace norvale::server
