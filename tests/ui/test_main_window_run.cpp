// The control panel's run side on Qt's offscreen platform: the quota line, the
// failure branches of a run, billing against the backend stand-in, and a run
// driven by Start and Stop.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <vector>

#include "account/failure_text.h"
#include "app/credential_store.h"
#include "app/glossary.h"
#include "app/i18n.h"
#include "engine/run_failure.h"
#include "engine/stt.h"
#include "net/websocket.h"
#include "standin/deepgram.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/widgets.h"
#include "tests/ui/offscreen_app.h"
#include "ui/main_window.h"
#include "ui/run_texts.h"
#include "ui/texts.h"

using namespace norvale;
using norvale::test::process_until;
using norvale::test::widget;

namespace {

[[maybe_unused]] auto* const app = ::testing::AddGlobalTestEnvironment(
    new norvale::test::OffscreenApp(NORVALE_TEST_UI_DIR "/two_screens.json"));

// Copied out while the box is open, since the box may be gone when a test looks.
struct SeenBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

// Answers every message box that opens (with `answer`) and remembers it.
class BoxWatcher {
  public:
    // Polls every 10 ms instead of waiting for a call to return: a modal box runs its own event
    // loop, in which this timer still fires, so a blocking box cannot hang the test.
    explicit BoxWatcher(QMessageBox::StandardButton answer = QMessageBox::No) : answer_(answer) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // With no modal widget, or one that is not a message box, the cast gives null and this
            // tick does nothing.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            // Recorded before the click, which closes the box.
            seen.push_back({box->icon(), box->windowTitle(), box->text()});
            // button() is null when the box does not offer the answer, for example an error box
            // without a No button. Such a box is rejected so that it closes too.
            if (auto* b = box->button(answer_))
                b->click();
            else
                box->reject();
        });
        timer_.start();
    }
    std::vector<SeenBox> seen;

  private:
    QMessageBox::StandardButton answer_;
    // The callback captures this; as a member the timer ends with the watcher, so it cannot fire
    // into a dead one.
    QTimer timer_;
};

// Opened URLs, as a browser would get them.
class UrlSink : public QObject {
    Q_OBJECT
  public:
    // Qt keeps this handler for the whole process and finds the method by its name, so "open" must
    // stay a slot with exactly that name. Only https links arrive here.
    UrlSink() { QDesktopServices::setUrlHandler("https", this, "open"); }
    // Qt holds a plain pointer to this object, so the handler has to be removed before the object
    // goes.
    ~UrlSink() override { QDesktopServices::unsetUrlHandler("https"); }
    std::vector<QUrl> urls;
  public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

class RunPanelTest : public test::BackendTest {
  protected:
    // English is set because the tests compare literal English texts. All of this must be in place
    // before a window is built.
    void SetUp() override {
        std::filesystem::remove_all(SETTINGS_PATH());
        install_credential_store(make_memory_store());
        set_lang("en");
    }
    // The language is shared by the whole process, so it is put back for the tests that follow.
    void TearDown() override { set_lang("ko"); }

    // Without the wait, a late answer to the construction's fetch could overwrite a label that a
    // test has just set through on_quota, or add to the /api/me requests a test counts.
    std::unique_ptr<MainWindow> open(PanelPeriods periods = {}) {
        auto w = std::make_unique<MainWindow>(user, periods);
        // The construction's own quota fetch settles first.
        process_until(
            [&] { return widget<QLabel>(*w, "lbl_quota")->text() != tq("quota.checking"); });
        return w;
    }

    // A member initializer runs before SetUp and after the base class is built, so the backend's
    // URL exists and is in the environment before any window.
    test::ScopedEnv server_url{"SERVER_URL", backend.url().c_str()};
};

// All rows share one window, so their order matters: the last row expects the plan "paid" left by
// the row before it.
TEST_F(RunPanelTest, QuotaLineTable) {
    auto w = open();
    struct Case {
        long long remaining, allowance;
        QString plan;
        QString text, style;
        bool billing_shown;
        QString remembered;
    };
    // Hours and minutes are rounded down, also below zero: 3900 s is 1h 05m, 3599 s is 0h 59m, and
    // -30 s is -1 hour plus 3570 s, shown as -1h 59m. An allowance of 0 drops the "/ 4h" part. 600
    // s is already red while 3599 s is not.
    const std::vector<Case> cases = {
        {65 * 60, 4 * 3600, "free", "Free time left: <b>1h 05m</b> / 4h", "color:#555;", true,
         "free"},
        {600, 4 * 3600, "free", "Free time left: <b>0h 10m</b> / 4h", "color:#c00;", true, "free"},
        {-30, 0, "", "Free time left: <b>-1h 59m</b>", "color:#c00;", true, "free"},
        {7200, 6 * 3600, "paid", "Paid time left: <b>2h 00m</b> / 6h", "color:#555;", true, "paid"},
        // An empty plan keeps the remembered one and the button.
        {3599, 0, "", "Free time left: <b>0h 59m</b>", "color:#555;", true, "paid"},
    };
    for (const auto& c : cases) {
        BoxWatcher boxes;
        w->account().on_quota(c.remaining, c.allowance, c.plan);
        EXPECT_EQ(widget<QLabel>(*w, "lbl_quota")->text(), c.text) << c.remaining;
        EXPECT_EQ(widget<QLabel>(*w, "lbl_quota")->styleSheet(), c.style) << c.remaining;
        // isHidden() rather than isVisible(): the window is never shown here, and a child of an
        // unshown window is not visible whatever its own state.
        EXPECT_EQ(!widget<QPushButton>(*w, "btn_billing")->isHidden(), c.billing_shown)
            << c.remaining;
        EXPECT_EQ(w->account().plan(), c.remembered) << c.remaining;
        QApplication::processEvents();
        // Holds for the row with -30 s left as well, which comes with an empty plan.
        EXPECT_TRUE(boxes.seen.empty()) << c.remaining;
    }
    EXPECT_EQ(widget<QPushButton>(*w, "btn_billing")->text(), "Manage subscription");
}

TEST_F(RunPanelTest, UsedUpFreeTimeWhileIdleOffersTheSubscription) {
    auto w = open();
    BoxWatcher boxes(QMessageBox::No);
    // Zero seconds together with the plan "free" brings the offer; no run has been started.
    w->account().on_quota(0, 4 * 3600, "free");
    process_until([&] { return !boxes.seen.empty(); });
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Free time used up");
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Question);
}

// Failures are built by hand and passed straight to on_failed, so no run is needed. The same
// quota_exhausted failure is tried under both plans: "free" gets the subscription question, "paid"
// a plain error.
TEST_F(RunPanelTest, FailureBranches) {
    auto w = open();
    // The expected text is taken from the same exception through failure_text, so the row follows
    // a change of wording.
    const auto used_up = std::make_exception_ptr(ApiError(ApiFailure::service, "quota_exceeded"));
    const QString used_up_text = QString::fromStdString(failure_text(used_up));
    struct Case {
        QString plan;
        RunFailure failure;
        QMessageBox::Icon icon;
        QString title, text;
    };
    const QString hosts = QString::fromStdString(ssl_hosts());
    const QString ssl = QString::fromStdString(t("err.ssl", {{"hosts", ssl_hosts()}}));
    const auto closed = std::make_exception_ptr(
        SttError("Deepgram closed the connection: 1011 NET-0001", SttFailure::closed));
    // An empty text means that the box's text is not compared. The needs_login row has a null
    // exception, so its text has to come from the kind alone.
    const std::vector<Case> cases = {
        {"free",
         {RunFailureKind::certificate,
          std::make_exception_ptr(net::WebSocketError("connect failed", true)),
          "  at tls\n  [CERTIFICATE_VERIFY_FAILED: self-signed]"},
         QMessageBox::Warning,
         "Error",
         ssl},
        {"free",
         {RunFailureKind::quota_exhausted, used_up, "  at key"},
         QMessageBox::Question,
         "Free time used up",
         {}},
        {"paid",
         {RunFailureKind::quota_exhausted, used_up, "  at key"},
         QMessageBox::Critical,
         "Error",
         used_up_text},
        {"free",
         {RunFailureKind::needs_login, nullptr, "  at setup"},
         QMessageBox::Critical,
         "Error",
         tq("err.needlogin")},
        {"free",
         {RunFailureKind::recognizer_closed, closed, "  at run"},
         QMessageBox::Critical,
         "Error",
         "Deepgram closed the connection: 1011 NET-0001"},
    };
    // startsWith leaves room for further hosts after these three.
    EXPECT_TRUE(hosts.startsWith("api.deepgram.com, api.openai.com, 127.0.0.1"))
        << hosts.toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.trace);
        // Sets the plan the failure is judged by. 7200 s left keeps the used-up offer from opening
        // a box of its own.
        w->account().on_quota(7200, 0, c.plan);
        // Emptied so that the log check below can match only this row's failure.
        widget<QTextEdit>(*w, "log")->clear();
        BoxWatcher boxes(QMessageBox::No);
        w->run().on_failed(c.failure);
        process_until([&] { return !boxes.seen.empty(); });
        // Stops here if the wait ran out, as the checks below index seen[0].
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].icon, c.icon);
        EXPECT_EQ(boxes.seen[0].title, c.title);
        if (!c.text.isEmpty()) {
            EXPECT_EQ(boxes.seen[0].text, c.text);
        }
        // The whole failure is logged: its text, then the detail lines.
        const QString first = QString::fromStdString(run_failure_text(c.failure));
        EXPECT_TRUE(widget<QTextEdit>(*w, "log")->toPlainText().contains(
            first + "\n" + QString::fromStdString(c.failure.trace)));
    }
}

TEST_F(RunPanelTest, BillingOpensCheckoutThenRefreshesOnce) {
    UrlSink browser;
    PanelPeriods periods;
    // Shortens the delay before the refresh so that the test need not sit through the normal one.
    periods.billing_refresh = std::chrono::milliseconds(50);
    auto w = open(periods);
    // Counted after open(), so the fetch made at construction is already part of the base number.
    const auto quota_calls = backend.requests("/api/me").size();
    w->account().open_billing();
    EXPECT_FALSE(widget<QPushButton>(*w, "btn_billing")->isEnabled());
    process_until([&] { return !browser.urls.empty(); });
    ASSERT_EQ(browser.urls.size(), 1u);
    EXPECT_TRUE(widget<QPushButton>(*w, "btn_billing")->isEnabled());
    EXPECT_TRUE(widget<QTextEdit>(*w, "log")->toPlainText().contains("Opened the billing page"));
    process_until([&] { return backend.requests("/api/me").size() > quota_calls; });
    // Four times the 50 ms period: a refresh that kept repeating would push the count past the
    // base number plus one.
    QTest::qWait(200);
    EXPECT_EQ(backend.requests("/api/me").size(), quota_calls + 1);
}

TEST_F(RunPanelTest, BillingFailureShowsTheBackendMessage) {
    UrlSink browser;
    auto w = open();
    // Scripted before the click, because the request goes out as a result of it.
    backend.script("/api/checkout", standin::BackendStandin::error("billing_not_configured", 503));
    BoxWatcher boxes;
    w->account().open_billing();
    process_until([&] { return !boxes.seen.empty(); });
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.seen[0].title, "Subscription");
    // Korean although the language is set to English: this message does not follow the panel's
    // language.
    EXPECT_EQ(boxes.seen[0].text, QString::fromUtf8("결제 기능이 아직 준비되지 않았습니다."));
    EXPECT_TRUE(widget<QPushButton>(*w, "btn_billing")->isEnabled());
    EXPECT_TRUE(browser.urls.empty());
}

// The backend answers late and badly: the click returns at once, the window
// keeps handling events while the call is out, then shows the backend's message.
TEST_F(RunPanelTest, ASlowOrFailingBackendNeverHoldsTheGuiThread) {
    struct Case {
        const char* name;
        standin::Response answer;
        QString message;  // the start of the box's text
    };
    // A 201 is expected to end as a server error as well, although it lies in the 2xx range.
    standin::Response created;
    created.status = 201;
    standin::Response dropped;
    dropped.drop = true;
    const std::vector<Case> cases = {
        {"502 with an HTML page", standin::BackendStandin::html(502), "서버 오류: 502"},
        {"500 with a code", standin::BackendStandin::error("internal", 500), "서버 오류: internal"},
        {"201", created, "서버 오류: 201"},
        {"connection dropped", dropped, "서버 연결 오류: "},
    };
    UrlSink browser;
    auto w = open();
    // Taken by value because the delay is written into the copy; the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Longer than the 1000 ms limit below, so a click that waited for the answer would take at
        // least 1500 ms and fail the check.
        c.answer.delay = std::chrono::milliseconds(1500);
        backend.script("/api/checkout", c.answer);
        BoxWatcher boxes;
        QElapsedTimer clock;
        clock.start();
        w->account().open_billing();
        EXPECT_LT(clock.elapsed(), 1000);  // not waiting for the answer
        bool turned = false;
        // A zero timer fires on the next turn of the event loop, so seeing it run shows that
        // events are handled while the request is out.
        QTimer::singleShot(0, [&] { turned = true; });
        ASSERT_TRUE(process_until([&] { return turned; }));
        EXPECT_TRUE(boxes.seen.empty());
        EXPECT_FALSE(widget<QPushButton>(*w, "btn_billing")->isEnabled());  // busy until the answer
        // The limit leaves ample room beyond the 1.5 s delay.
        ASSERT_TRUE(process_until([&] { return !boxes.seen.empty(); }, std::chrono::seconds(20)));
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(boxes.seen[0].text.startsWith(c.message)) << boxes.seen[0].text.toStdString();
        EXPECT_TRUE(widget<QPushButton>(*w, "btn_billing")->isEnabled());
    }
    EXPECT_TRUE(browser.urls.empty());
}

TEST_F(RunPanelTest, QuotaFromTheBackendAtConstruction) {
    // Set before open(), since the window asks for the quota while it is being built.
    backend.set_remaining(user.uid, 65 * 60);
    auto w = open();
    EXPECT_EQ(widget<QLabel>(*w, "lbl_quota")->text(), "Free time left: <b>1h 05m</b> / 4h");
    EXPECT_FALSE(widget<QPushButton>(*w, "btn_billing")->isHidden());
}

// The remaining time arrives after the panel is shown, and with it the
// subscription button: the panel grows instead of cutting the account row.
TEST_F(RunPanelTest, TheAccountRowIsNeverCutWhenTheQuotaArrives) {
    // A long address makes the user label wide, which puts the row under pressure.
    const std::string email = "choir.director.stmarys@example-church.org";
    identity.add_account(email, "secret-pass");
    user = sign_in(email, "secret-pass");
    for (const char* lang : {"ko", "en"}) {
        set_lang(lang);
        // Not through open(), which would let the quota arrive before the window is shown.
        auto w = std::make_unique<MainWindow>(user);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        ASSERT_TRUE(
            process_until([&] { return !widget<QPushButton>(*w, "btn_billing")->isHidden(); }));
        const std::vector<QWidget*> row = {
            widget<QLabel>(*w, "lbl_user"), widget<QLabel>(*w, "lbl_quota"),
            widget<QPushButton>(*w, "btn_billing"), widget<QPushButton>(*w, "btn_logout"),
            widget<QComboBox>(*w, "cb_uilang")};
        const auto whole = [&] {
            for (QWidget* part : row)
                if (part->width() < part->minimumSizeHint().width()) return false;
            return true;
        };
        // The result is ignored on purpose: the loop below checks each widget again and names the
        // one that is cut.
        process_until(whole, std::chrono::seconds(2));
        for (QWidget* part : row)
            EXPECT_GE(part->width(), part->minimumSizeHint().width())
                << lang << ": " << part->metaObject()->className() << " "
                << part->property("text").toString().toStdString();
    }
}

TEST_F(RunPanelTest, DeveloperModeShowsLocalKeys) {
    // Both keys must be in the environment before the window is built.
    test::ScopedEnv oa{"OPENAI_API_KEY", "sk-local"};
    test::ScopedEnv dg{"DEEPGRAM_API_KEY", "dg-local"};
    auto w = std::make_unique<MainWindow>(user);
    EXPECT_EQ(widget<QLabel>(*w, "lbl_quota")->text(), "Developer mode (local keys)");
    // Gives a late quota answer time to replace the text, if one had been asked for.
    QTest::qWait(100);
    EXPECT_EQ(widget<QLabel>(*w, "lbl_quota")->text(), "Developer mode (local keys)");
    EXPECT_TRUE(widget<QPushButton>(*w, "btn_billing")->isHidden());
}

TEST_F(RunPanelTest, AGlossaryOverTheLimitRefusesStartAndOpensNoConnection) {
    standin::DeepgramStandin deepgram{server};
    test::ScopedEnv dg_url{"DEEPGRAM_URL", deepgram.url().c_str()};
    Glossary glossary;
    GlossarySkips skips;
    // One term over the limit of 100. The estimate of 202 tokens, two a term, stays under 500, so
    // the number of terms alone causes the refusal.
    for (int i = 0; i < 101; ++i) glossary.add({"Term " + std::to_string(i), false, {}}, skips);
    // Saved before open() so that the new window finds it.
    save_glossary(glossary);
    auto w = open();
    auto* button = widget<QPushButton>(*w, "btn_glossary");
    EXPECT_EQ(button->text(), "Glossary (101/100)");
    EXPECT_EQ(button->toolTip(), "Deepgram nova-3: 101 of 100 terms, about 202 of 500 tokens");

    BoxWatcher boxes;
    widget<QPushButton>(*w, "btn_start")->click();
    process_until([&] { return !boxes.seen.empty(); });
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.seen[0].text.toStdString(),
              "Not started: the glossary is over Deepgram nova-3's limit (Deepgram nova-3: 101 of "
              "100 terms, about 202 of 500 tokens). Remove some terms from the glossary, then "
              "start again.");
    EXPECT_FALSE(w->run().active());
    EXPECT_EQ(widget<QPushButton>(*w, "btn_start")->text(), tq("btn.start"));
    // A connection made late would be recorded within this time; the empty lists below mean
    // something only after it.
    QTest::qWait(200);
    EXPECT_TRUE(backend.requests("/api/stt-token").empty());
    EXPECT_TRUE(deepgram.connections().empty());
    EXPECT_TRUE(deepgram.rejected().empty());
    // SetUp clears only the settings, so the glossary has to be removed here or later tests would
    // start with 101 terms.
    std::filesystem::remove(GLOSSARY_PATH());
}

}  // namespace

#include "test_main_window_run.moc"
