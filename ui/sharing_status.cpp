#include "ui/sharing_status.h"

#include <QStringList>

#include "ui/texts.h"

namespace norvale {
namespace {

std::string viewers(std::size_t n) {
    return t(n == 1 ? "status.viewer" : "status.viewers", {{"n", static_cast<long long>(n)}});
}

}  // namespace

QString sharing_text(const SharingState& state) {
    QStringList parts;
    if (state.caption_page) parts << tq("status.capage", {{"v", viewers(*state.caption_page)}});
    if (state.audience) parts << tq("status.audience", {{"v", viewers(*state.audience)}});
    if (state.broadcast) parts << tq("status.broadcast");
    return parts.join(QStringLiteral(" · "));
}

SharingStatus::SharingStatus(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // On air: the colour of a studio's light, not of an error.
    setStyleSheet("color:#b00000; font-weight:bold;");
    hide();
}

void SharingStatus::show_state(const SharingState& state) {
    state_ = state;
    const QString text = sharing_text(state);
    setText(text.isEmpty() ? QString() : QStringLiteral("● ") + text);
    setVisible(!text.isEmpty());
}

}  // namespace norvale
