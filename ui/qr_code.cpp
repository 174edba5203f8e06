/*
 * Encodes bytes with libqrencode and paints the resulting grid of modules, enlarged and bordered,
 * into a greyscale image.
 */
#include "ui/qr_code.h"

#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace norvale {

namespace {
constexpr int QUIET_MODULES = 4;
}

QImage qr_code_image(std::string_view text, int module_px) {
    if (module_px < 1) throw std::invalid_argument("a QR module needs at least one pixel");
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) throw std::invalid_argument("the text doesn't fit a QR code");
    // The border counts on both sides: a 21-module code becomes 29 modules, 232 pixels at 8 pixels
    // each.
    const int modules = code->width + 2 * QUIET_MODULES;
    QImage image(modules * module_px, modules * module_px, QImage::Format_Grayscale8);
    // White first, so the border is done and the loops paint dark modules only.
    image.fill(255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            if (!(code->data[y * code->width + x] & 1)) continue;  // bit 0: a dark module
            for (int dy = 0; dy < module_px; ++dy) {
                // Rows are fetched one by one because QImage may pad them.
                uchar* row = image.scanLine((y + QUIET_MODULES) * module_px + dy);
                std::fill_n(row + (x + QUIET_MODULES) * module_px, module_px, uchar{0});
            }
        }
    }
    return image;
}

}  // namespace norvale
