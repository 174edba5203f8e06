// The sign-in dialog driven like a user does, against the identity and Google stand-ins.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <thread>

#include "account/login_dialog.h"
#include "app/credential_store.h"
#include "app/i18n.h"
#include "net/https.h"
#include "standin/identity.h"
#include "tests/support/gui_app.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_dir.h"

using namespace norvale;
using norvale::test::process_until;
using namespace std::chrono_literals;

namespace {

// Stands in for the default browser: follows the authorization redirect.
class FakeBrowser : public QObject {
    Q_OBJECT
  public slots:
    void open(const QUrl& url) {
        ++opened;
        if (!follow) return;
        std::thread([u = url.toString().toStdString()] {
            try {
                net::get(net::get(u).headers.at("location"));
            } catch (...) {
            }
        }).detach();
    }

  public:
    int opened = 0;
    bool follow = true;
};

class LoginDialogTest : public ::testing::Test {
  public:
    void SetUp() override {
        install_credential_store(make_memory_store());
        identity.add_account("kim@example.com", "correct-horse");
        identity.set_google_verifier(
            [this](const std::string& t) { return google.verify_id_token(t); });
        QDesktopServices::setUrlHandler("https", &browser, "open");
        dialog.show();
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler("https");
        set_lang("ko");
    }

    template <class W>
    W* find(const char* text_key) {
        for (auto* w : dialog.findChildren<W*>())
            if (w->text() == QString::fromStdString(t(text_key))) return w;
        return nullptr;
    }
    QLineEdit* email() { return dialog.findChildren<QLineEdit*>()[0]; }
    QLineEdit* password() { return dialog.findChildren<QLineEdit*>()[1]; }
    QLabel* message() {
        for (auto* l : dialog.findChildren<QLabel*>())
            if (l->wordWrap()) return l;
        return nullptr;
    }
    QPushButton* login() { return dialog.findChildren<QPushButton*>()[3]; }
    QPushButton* signup() { return find<QPushButton>("login.signup"); }
    QPushButton* reset() { return find<QPushButton>("login.reset"); }
    QPushButton* google_button() { return find<QPushButton>("login.google"); }

    size_t sent(const std::string& op) const {
        size_t n = 0;
        for (auto& r : identity_server.requests()) n += r.path.ends_with(op);
        return n;
    }
    bool idle() { return login()->isEnabled() && login()->text() == "Sign in"; }
    // Answers the next question box with `button`; returns the text it showed.
    std::shared_ptr<QString> answer_question(QMessageBox::StandardButton button) {
        auto shown = std::make_shared<QString>();
        auto* timer = new QTimer(&dialog);
        QObject::connect(timer, &QTimer::timeout, [timer, button, shown] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                *shown = box->text();
                box->button(button)->click();
                timer->stop();
            }
        });
        timer->start(10);
        return shown;
    }

    QApplication& app = test::gui_app();  // before any widget
    standin::Server identity_server{standin::Server::Mode::plain};
    standin::IdentityStandin identity{identity_server};
    standin::Server google_server{standin::Server::Mode::tls};
    standin::GoogleStandin google{google_server};
    test::ScopedEnv host{"FIREBASE_AUTH_EMULATOR_HOST", identity.emulator_host().c_str()};
    test::ScopedEnv key{"FIREBASE_API_KEY", identity.api_key().c_str()};
    test::ScopedEnv base{"GOOGLE_OAUTH_BASE_URL", google.base_url().c_str()};
    test::ScopedEnv id{"GOOGLE_OAUTH_CLIENT_ID", google.client_id().c_str()};
    test::ScopedEnv secret{"GOOGLE_OAUTH_CLIENT_SECRET", "test-client-secret"};
    FakeBrowser browser;
    bool english = (set_lang("en"), true);  // the dialog picks its texts when it is built
    LoginDialog dialog;
};

TEST_F(LoginDialogTest, InputChecksSendNothing) {
    struct Case {
        const char* email;
        const char* password;
        QPushButton* (LoginDialogTest::*button)();
        const char* expected;
    };
    const Case cases[] = {
        {"", "pw", &LoginDialogTest::login, "Enter your email."},
        {"   ", "pw", &LoginDialogTest::signup, "Enter your email."},
        {" \t ", "", &LoginDialogTest::reset, "Enter your email."},
        {"kim@example.com", "", &LoginDialogTest::login, "Enter your password."},
        {"kim@example.com", "", &LoginDialogTest::signup, "Enter your password."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.email) + "/" + c.password);
        email()->setText(c.email);
        password()->setText(c.password);
        QTest::mouseClick((this->*c.button)(), Qt::LeftButton);
        EXPECT_EQ(message()->text(), c.expected);
        EXPECT_TRUE(idle());
    }
    EXPECT_TRUE(identity_server.requests().empty());
}

TEST_F(LoginDialogTest, APlainHttpServerIsRefusedAtSignIn) {
    test::ScopedEnv server("SERVER_URL", "http://backend.example.com");
    QTest::keyClicks(email(), "kim@example.com");
    QTest::keyClicks(password(), "correct-horse");
    QTest::mouseClick(login(), Qt::LeftButton);
    EXPECT_TRUE(message()->text().contains("http://backend.example.com"))
        << message()->text().toStdString();
    EXPECT_TRUE(message()->text().contains("https://"));
    QTest::mouseClick(google_button(), Qt::LeftButton);
    EXPECT_TRUE(message()->text().contains("http://backend.example.com"));
    EXPECT_EQ(browser.opened, 0);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(identity_server.requests().empty());
}

TEST_F(LoginDialogTest, SignInShowsBusyThenAccepts) {
    identity.delay("signInWithPassword", 300ms);
    QTest::keyClicks(email(), "  kim@example.com ");
    QTest::keyClicks(password(), "correct-horse");
    QTest::keyClick(password(), Qt::Key_Return);  // one key press, one call
    EXPECT_EQ(login()->text(), "Working…");
    for (auto* w : std::initializer_list<QWidget*>{login(), signup(), reset(), google_button(),
                                                   email(), password()})
        EXPECT_FALSE(w->isEnabled());
    ASSERT_TRUE(process_until([&] { return dialog.result() == QDialog::Accepted; }));
    ASSERT_TRUE(dialog.user());
    EXPECT_EQ(dialog.user()->email, "kim@example.com");
    EXPECT_EQ(sent(":signInWithPassword"), 1u);
}

TEST_F(LoginDialogTest, FailedSignInShowsTheMessageInRedAndReturnsToIdle) {
    set_lang("ko");  // the service's messages are Korean whatever the language
    QTest::keyClicks(email(), "kim@example.com");
    QTest::keyClicks(password(), "wrong");
    QTest::mouseClick(login(), Qt::LeftButton);
    ASSERT_TRUE(process_until([&] { return !message()->text().isEmpty(); }));
    EXPECT_EQ(message()->text(), QString::fromUtf8("이메일 또는 비밀번호가 올바르지 않습니다."));
    EXPECT_EQ(message()->styleSheet(), "color:#c00;");
    EXPECT_TRUE(login()->isEnabled());
    EXPECT_TRUE(dialog.isVisible());
}

TEST_F(LoginDialogTest, AServiceMessageWithMarkupIsShownAsWritten) {
    set_lang("ko");
    identity.script("signInWithPassword", standin::IdentityStandin::error("<b>ODD_CODE</b>"));
    QTest::keyClicks(email(), "kim@example.com");
    QTest::keyClicks(password(), "correct-horse");
    QTest::mouseClick(login(), Qt::LeftButton);
    ASSERT_TRUE(process_until([&] { return !message()->text().isEmpty(); }));
    EXPECT_EQ(message()->text(), QString::fromUtf8("인증 오류: <b>ODD_CODE</b>"));
    // What QLabel does with the text: rich text would show "ODD_CODE" in bold.
    const auto format = message()->textFormat();
    EXPECT_FALSE(format == Qt::RichText ||
                 (format == Qt::AutoText && Qt::mightBeRichText(message()->text())));
}

// After a failure the focus is back where the user was typing: keys land in
// the password field (its old text selected, so typing replaces it) and Return
// signs in again, instead of nothing having the focus.
TEST_F(LoginDialogTest, AfterAFailedSignInTypingGoesToThePasswordAndReturnSignsInAgain) {
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QTest::keyClicks(email(), "kim@example.com");
    QTest::keyClicks(password(), "wrong");
    QTest::keyClick(password(), Qt::Key_Return);
    ASSERT_TRUE(process_until([&] { return !message()->text().isEmpty(); }));
    ASSERT_EQ(QApplication::focusWidget(), password());
    EXPECT_EQ(password()->selectedText(), "wrong");

    QTest::keyClicks(QApplication::focusWidget(), "correct-horse");
    EXPECT_EQ(password()->text(), "correct-horse");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(process_until([&] { return dialog.result() == QDialog::Accepted; }));
    EXPECT_EQ(sent(":signInWithPassword"), 2u);
    EXPECT_EQ(browser.opened, 0);
}

TEST_F(LoginDialogTest, FocusAfterEachKindOfFailure) {
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    struct Case {
        const char* name;
        const char* email;
        QPushButton* (LoginDialogTest::*button)();
        QLineEdit* (LoginDialogTest::*focused)();
    };
    const Case cases[] = {
        {"sign-up of a taken address", "kim@example.com", &LoginDialogTest::signup,
         &LoginDialogTest::password},
        {"reset mail to an unknown address", "nobody@example.com", &LoginDialogTest::reset,
         &LoginDialogTest::email},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        email()->setText(c.email);
        password()->setText("secret1");
        message()->clear();
        answer_question(QMessageBox::Yes);
        QTest::mouseClick((this->*c.button)(), Qt::LeftButton);
        ASSERT_TRUE(process_until([&] { return !message()->text().isEmpty() && idle(); }));
        EXPECT_EQ(message()->styleSheet(), "color:#c00;");
        dialog.activateWindow();  // back from the question box
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        EXPECT_EQ(QApplication::focusWidget(), (this->*c.focused)());
        EXPECT_TRUE((this->*c.focused)()->hasSelectedText());
    }
}

// A message that wraps makes the dialog taller; the fields keep their height.
TEST_F(LoginDialogTest, AWrappingMessageGrowsTheDialog) {
    QApplication::processEvents();
    const int field_h = password()->height();
    const int dialog_h = dialog.height();
    // A proxy's HTML page instead of JSON: the reader's long message is shown as it is.
    standin::Response page;
    page.status = 502;
    page.content_type = "text/html";
    page.body = "<html><body>Bad gateway</body></html>";
    identity.script("signInWithPassword", page);
    email()->setText("kim@example.com");
    password()->setText("wrong");
    QTest::mouseClick(login(), Qt::LeftButton);
    ASSERT_TRUE(process_until([&] { return !message()->text().isEmpty(); }));
    QApplication::processEvents();
    const QFontMetrics fm(message()->font());
    ASSERT_GT(fm.horizontalAdvance(message()->text()), message()->width())
        << "the message should wrap";
    EXPECT_GT(dialog.height(), dialog_h);
    EXPECT_EQ(password()->height(), field_h);
    EXPECT_EQ(email()->height(), field_h);
    EXPECT_GE(message()->height(), message()->heightForWidth(message()->width()));
    EXPECT_GE(message()->geometry().top(), password()->geometry().bottom());
}

TEST_F(LoginDialogTest, SignUpAsksFirstWithTheTrimmedEmail) {
    QTest::keyClicks(email(), " new@example.com ");
    QTest::keyClicks(password(), "secret1");
    auto shown = answer_question(QMessageBox::No);
    QTest::mouseClick(signup(), Qt::LeftButton);
    EXPECT_EQ(*shown, "Create an account for new@example.com?");
    EXPECT_TRUE(idle());
    EXPECT_EQ(sent(":signUp"), 0u);

    answer_question(QMessageBox::Yes);
    QTest::mouseClick(signup(), Qt::LeftButton);
    ASSERT_TRUE(process_until([&] { return dialog.result() == QDialog::Accepted; }));
    EXPECT_EQ(dialog.user()->email, "new@example.com");
    EXPECT_TRUE(identity.has_account("new@example.com"));
}

TEST_F(LoginDialogTest, ResetMailConfirmsInGreenUntilTheNextCall) {
    QTest::keyClicks(email(), "kim@example.com");
    QTest::mouseClick(reset(), Qt::LeftButton);
    ASSERT_TRUE(process_until([&] { return !message()->text().isEmpty(); }));
    EXPECT_EQ(message()->text(), "Password reset email sent. Check your inbox.");
    EXPECT_EQ(message()->styleSheet(), "color:#080;");
    EXPECT_EQ(identity.reset_mails(), std::vector<std::string>{"kim@example.com"});

    email()->clear();
    QTest::mouseClick(login(), Qt::LeftButton);
    EXPECT_EQ(message()->text(), "Enter your email.");
    EXPECT_EQ(message()->styleSheet(), "color:#080;");  // the check keeps the colour
}

TEST_F(LoginDialogTest, GoogleButtonSignsInThroughTheBrowser) {
    google.set_account_email("lee@example.com");
    QTest::mouseClick(google_button(), Qt::LeftButton);
    EXPECT_EQ(message()->text(), "Choose your Google account in the browser… (up to 3 min)");
    EXPECT_EQ(message()->styleSheet(), "color:#333;");
    EXPECT_FALSE(login()->isEnabled());
    ASSERT_TRUE(process_until([&] { return dialog.result() == QDialog::Accepted; }, 10s));
    EXPECT_EQ(browser.opened, 1);
    EXPECT_EQ(dialog.user()->email, "lee@example.com");
}

TEST_F(LoginDialogTest, EscapeWhileWaitingForTheBrowserEndsTheWait) {
    browser.follow = false;
    QTest::mouseClick(google_button(), Qt::LeftButton);
    ASSERT_TRUE(process_until([&] { return browser.opened == 1; }));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.user());
    // The released wait ends at once (not after its 3 minutes) with the cancel message.
    ASSERT_TRUE(process_until(
        [&] { return message()->text() == QString::fromUtf8("로그인이 취소되었습니다."); }, 5s));
}

}  // namespace

#include "test_login_dialog.moc"
