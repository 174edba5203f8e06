#pragma once
// A QApplication on Qt's offscreen platform with the screens of a JSON layout,
// alive while the test program runs its tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>

namespace norvale::test {

class OffscreenApp : public ::testing::Environment {
  public:
    explicit OffscreenApp(std::string screens_json)
        : platform_("offscreen:configfile=" + std::move(screens_json)) {}

    void SetUp() override {
        static char name[] = "norvale-test";
        static char flag[] = "-platform";
        argv_[0] = name;
        argv_[1] = flag;
        argv_[2] = platform_.data();
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

  private:
    std::string platform_;
    int argc_ = 3;
    char* argv_[4] = {};
    std::unique_ptr<QApplication> app_;
};

}  // namespace norvale::test
