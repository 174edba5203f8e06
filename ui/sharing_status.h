#pragma once
// The main view's line of what reaches the audience right now (a caption page
// serving, a broadcast live), so nothing of it is out of the operator's sight
// while the sharing panel is closed.

#include <QLabel>
#include <QString>
#include <cstddef>
#include <optional>

namespace norvale {

struct SharingState {
    std::optional<std::size_t> caption_page;  // its viewers while the loopback page serves
    std::optional<std::size_t> audience;      // its viewers while the audience page serves
    bool broadcast = false;                   // a broadcast is live

    bool any() const { return caption_page || audience || broadcast; }
};

// "Audience page: 12 viewers · Broadcast: on"; empty when nothing is on.
QString sharing_text(const SharingState& state);

class SharingStatus : public QLabel {
    Q_OBJECT
  public:
    explicit SharingStatus(QWidget* parent = nullptr);

    // Shown while anything is on, hidden otherwise.
    void show_state(const SharingState& state);
    const SharingState& state() const { return state_; }

  private:
    SharingState state_;
};

}  // namespace norvale
