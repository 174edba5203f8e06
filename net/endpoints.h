#pragma once
// Base URLs of the outside services: each published host by default, each
// overridable through an environment variable so the app can talk to a
// stand-in. Read at every call, so a change of the environment counts at the
// next connection.

#include <string>
#include <string_view>

namespace norvale::net {

inline constexpr const char* DEEPGRAM_URL_ENV = "DEEPGRAM_URL";
inline constexpr std::string_view DEEPGRAM_DEFAULT_URL = "wss://api.deepgram.com";

inline constexpr const char* OPENAI_REALTIME_URL_ENV = "OPENAI_REALTIME_URL";
inline constexpr std::string_view OPENAI_REALTIME_DEFAULT_URL = "wss://api.openai.com";

inline constexpr const char* OPENAI_CHAT_URL_ENV = "OPENAI_CHAT_URL";
inline constexpr std::string_view OPENAI_CHAT_DEFAULT_URL = "https://api.openai.com";

// The `Server` header of every answer from norvale-standin (and the test
// stand-ins): how the app tells a stand-in from a real service on this machine.
inline constexpr std::string_view STANDIN_SERVER = "norvale-standin";

// The variable's value when it is set and not empty, else `fallback`; without
// trailing slashes, so callers append paths such as "/v1/listen".
std::string service_url(const char* env_name, std::string_view fallback);

inline std::string deepgram_url() {
    return service_url(DEEPGRAM_URL_ENV, DEEPGRAM_DEFAULT_URL);
}
inline std::string openai_realtime_url() {
    return service_url(OPENAI_REALTIME_URL_ENV, OPENAI_REALTIME_DEFAULT_URL);
}

inline std::string openai_chat_url() {
    return service_url(OPENAI_CHAT_URL_ENV, OPENAI_CHAT_DEFAULT_URL);
}

}  // namespace norvale::net
