#pragma once
// The subtitle job's surroundings: the backend stand-in as SERVER_URL, a
// stand-in browser that pays when asked to, short payment periods and an
// empty sessions folder.

#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <atomic>
#include <filesystem>
#include <thread>

#include "net/https.h"
#include "subtitles/generate_worker.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/temp_dir.h"

namespace norvale::test {

// Opens checkout pages like the user's browser: fetching the page pays.
class PayingBrowser : public QObject {
    Q_OBJECT
  public slots:
    void open(const QUrl& url) {
        opened.push_back(url.toString());
        if (!pay) return;
        std::thread([u = url.toString().toStdString()] {
            try {
                net::get(u);
            } catch (...) {
            }
        }).detach();
    }

  public:
    QStringList opened;
    bool pay = true;
};

class SubtitleTest : public BackendTest {
  protected:
    void SetUp() override {
        std::filesystem::remove_all(SESSIONS_DIR());
        QDesktopServices::setUrlHandler("https", &browser, "open");
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler("https");
        std::filesystem::remove_all(SESSIONS_DIR());
    }

    // Short payment periods for the jobs a test starts.
    GenerateTiming timing{std::chrono::milliseconds(20), std::chrono::seconds(20)};

    // n segments of 2 s each, 2.5 s apart, texts "line 1", "line 2", ...
    static std::vector<Segment> segments(int n) {
        std::vector<Segment> out;
        for (int i = 0; i < n; ++i)
            out.push_back({2.5 * i, 2.5 * i + 2.0, "line " + std::to_string(i + 1)});
        return out;
    }

    ScopedEnv server_url{"SERVER_URL", backend.url().c_str()};
    PayingBrowser browser;
    TempDir out;
};

}  // namespace norvale::test
