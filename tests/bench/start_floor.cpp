// The floor of the program's start for the start-up benchmark: only what a
// start must do. The automatic sign-in (the saved sign-in's refresh token from
// the Secret Service, then the identity service's two calls, the token
// refresh and the account lookup), then a window with Korean text, so the CJK
// fonts load, shown. Started and measured like the real program
// (tests/bench/startup_bench.sh).
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

#include "account/auth.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const auto user = norvale::try_auto_login();
    if (!user) {
        std::fprintf(stderr, "no saved sign-in to restore\n");
        return 1;
    }
    QWidget window;
    window.setWindowTitle("Norvale start floor");
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QString::fromStdString("로그인: " + user->email)));
    layout->addWidget(new QLabel("실시간 번역 자막: 마이크, 입력 언어, 송출 언어"));
    window.show();
    return app.exec();
}
