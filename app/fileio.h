#pragma once
// Every file the program writes goes through write_file_atomic, so a crash or a
// full disk never leaves half a file behind.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvale {

// A failed read or write; the message names the file and the system's reason.
class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Writes `content` to a temporary file in the target's folder, flushes it to
// disk and renames it over `path`. Creates missing parent folders. Throws
// FileError; the old file stays untouched on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Text with LF line feeds turned into the platform's line ending.
std::string to_platform_newlines(std::string_view text);

// The whole file, or nothing when it does not exist or can't be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace norvale
