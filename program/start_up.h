#pragma once
// The program's start-up object: the sign-in gate, and the control panels it
// opens, each kept until it is closed and its run has written its session.

#include <memory>
#include <optional>
#include <vector>

#include "account/auth.h"
#include "ui/main_window.h"

namespace norvale {

class StartUp {
  public:
    // `caption_timing` goes to every panel (benchmarks; see MainWindow).
    explicit StartUp(PanelPeriods periods, CaptionTimingLog* caption_timing = nullptr)
        : periods_(periods), caption_timing_(caption_timing) {}

    // The sign-in gate: the saved sign-in, else the dialog. True when a panel opened.
    bool show_login();
    // The gate with the automatic sign-in's answer already at hand.
    bool show_login(std::optional<User> restored);

  private:
    void open_window(const User& user);
    // A new panel in the new language first: closing the last window would end the program.
    void reopen(const User& user);

    PanelPeriods periods_;
    CaptionTimingLog* caption_timing_;
    std::vector<std::unique_ptr<MainWindow>> panels_;
    MainWindow* current_ = nullptr;
};

}  // namespace norvale
