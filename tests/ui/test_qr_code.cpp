// The QR code image read back by a real decoder (zbarimg), so what a phone's
// camera sees is what we meant to put there.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/qr_decode.h"
#include "ui/qr_code.h"

namespace norvale {
namespace {

TEST(QrCode, ADecoderReadsBackTheText) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string cases[] = {
        "http://192.168.1.23:8766/" + token + "/",
        "http://10.0.0.5:65535/" + token + "/?lang=ko",
        "http://172.20.0.5:1024/" + token + "/" + std::string(300, 'x'),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        for (int px : {3, 8}) EXPECT_EQ(test::decode_qr(qr_code_image(text, px)), text) << px;
    }
}

TEST(QrCode, SquareModulesInsideAWhiteQuietZone) {
    const auto image = qr_code_image("http://192.168.1.23:8766/x/", 5);
    ASSERT_EQ(image.width(), image.height());
    EXPECT_EQ(image.width() % 5, 0);
    // Version 2 (25 modules) or more, plus four modules of quiet zone each side.
    EXPECT_GE(image.width(), (25 + 8) * 5);
    for (int i = 0; i < 4 * 5; ++i) {
        EXPECT_EQ(qGray(image.pixel(i, i)), 255);
        EXPECT_EQ(qGray(image.pixel(image.width() - 1 - i, i)), 255);
    }
    // The finder pattern's dark corner starts right after the quiet zone.
    EXPECT_EQ(qGray(image.pixel(4 * 5, 4 * 5)), 0);
    EXPECT_EQ(qGray(image.pixel(4 * 5 + 4, 4 * 5 + 4)), 0);
}

TEST(QrCode, RefusesWhatNoCodeHolds) {
    EXPECT_THROW(qr_code_image(std::string(4000, 'x')), std::invalid_argument);
    EXPECT_THROW(qr_code_image("http://x/", 0), std::invalid_argument);
}

}  // namespace
}  // namespace norvale
