#include "app/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace norvale {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
    throw FileError("Cannot write " + path.string() + ": " + std::strerror(err));
}

// Closes the descriptor and removes the temporary file unless committed.
struct TempFile {
    std::string name;
    int fd = -1;
    bool committed = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!committed && !name.empty()) ::unlink(name.c_str());
    }
};

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    std::error_code ec;
    const auto folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::filesystem::create_directories(folder, ec);

    // Keep the permissions an existing file had; a new file is created with the
    // usual 0644 and the kernel applies the umask. Reading the umask would mean
    // setting it, and a file another thread creates meanwhile would get none.
    struct stat st {};
    const bool replaces = ::stat(path.c_str(), &st) == 0;
    TempFile tmp;
    const std::string prefix = (folder / ("." + path.filename().string() + ".")).string();
    std::random_device random;
    for (int attempt = 0; tmp.fd < 0; ++attempt) {
        std::string name = prefix + std::to_string(random());
        tmp.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (tmp.fd >= 0) {
            tmp.name = std::move(name);
        } else if (errno != EEXIST || attempt == 100) {
            fail(path, errno);
        }
    }
    if (replaces) ::fchmod(tmp.fd, st.st_mode & 07777);

    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(tmp.fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path, errno);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(tmp.fd) != 0) fail(path, errno);
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) fail(path, errno);
    if (::rename(tmp.name.c_str(), path.c_str()) != 0) fail(path, errno);
    tmp.committed = true;
}

std::string to_platform_newlines(std::string_view text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return std::string(text);
#endif
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}

}  // namespace norvale
