#pragma once
// Shared set-up of the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::fuzz {

// Points the application folder at a fresh temporary folder and installs an
// in-memory credential store, once per process; returns the folder.
const std::filesystem::path& private_app_dir();

// The input as text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at line feeds: one received message per line.
std::vector<std::string_view> lines_of(std::string_view text);

// A finished sentence always has text: an empty one is a finding.
inline void abort_if_empty(const std::string& text) {
    if (text.empty()) std::abort();
}

// Sends `bytes` as one request on a new connection to 127.0.0.1:`port`, then
// reads until the server closes. A request the server neither answers nor
// closes hangs here, which the fuzzer's time-out reports.
void send_over_loopback(std::uint16_t port, std::string_view bytes);

// Writes `bytes` as the whole file.
void put_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace norvale::fuzz
