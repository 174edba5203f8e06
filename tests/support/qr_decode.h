#pragma once
// Reads a QR code back with a real decoder (zbarimg, from zbar-tools).

#include <QImage>
#include <QString>
#include <array>
#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace norvale::test {

// What zbarimg reads in `image` (saved as PNG); empty when it finds no code.
inline std::string decode_qr(const QImage& image) {
    TempDir dir;
    const auto file = (dir.path() / "qr.png").string();
    if (!image.save(QString::fromStdString(file), "PNG")) return "<not saved>";
    const std::string command = "zbarimg --raw -q '" + file + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "<no zbarimg>";
    std::string out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace norvale::test
