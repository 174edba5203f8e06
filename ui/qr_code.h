#pragma once
// The QR code of a short text (the audience page's address) as an image.

#include <QImage>
#include <string_view>

namespace norvale {

// Black modules on white, `module_px` pixels each, with the four-module quiet
// zone readers need; error correction level M, the text as bytes. Throws
// std::invalid_argument when the text doesn't fit a QR code or `module_px` < 1.
QImage qr_code_image(std::string_view text, int module_px = 8);

}  // namespace norvale
