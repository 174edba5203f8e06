#include "account/login_dialog.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "account/api.h"
#include "account/failure_text.h"
#include "account/google_signin.h"
#include "app/i18n.h"

namespace norvale {
namespace {

QString tr_(const char* key) {
    return QString::fromStdString(t(key));
}

constexpr const char* RED = "color:#c00;";
constexpr const char* GREY = "color:#333;";
constexpr const char* GREEN = "color:#080;";

}  // namespace

LoginDialog::LoginDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr_("login.title"));
    setModal(true);
    setMinimumWidth(380);

    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Norvale"));
    title->setStyleSheet("font-size:20px; font-weight:bold;");
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* sub = new QLabel(tr_("login.sub"));
    sub->setAlignment(Qt::AlignCenter);
    layout->addWidget(sub);

    btn_google = new QPushButton(tr_("login.google"));
    btn_google->setStyleSheet("padding:8px; font-weight:bold;");
    layout->addWidget(btn_google);
    auto* separator = new QLabel(tr_("login.or"));
    separator->setAlignment(Qt::AlignCenter);
    separator->setStyleSheet("color:#888;");
    layout->addWidget(separator);

    auto* form = new QFormLayout;
    ed_email = new QLineEdit;
    ed_email->setPlaceholderText(tr_("login.email"));
    form->addRow(tr_("login.email"), ed_email);
    ed_pw = new QLineEdit;
    ed_pw->setPlaceholderText(tr_("login.pw.ph"));
    ed_pw->setEchoMode(QLineEdit::Password);
    form->addRow(tr_("login.pw"), ed_pw);
    layout->addLayout(form);

    lbl_msg = new QLabel;
    lbl_msg->setTextFormat(Qt::PlainText);  // the services' messages are outside text
    lbl_msg->setStyleSheet(RED);
    lbl_msg->setWordWrap(true);
    layout->addWidget(lbl_msg);

    auto* row = new QHBoxLayout;
    btn_reset = new QPushButton(tr_("login.reset"));
    btn_reset->setFlat(true);
    btn_signup = new QPushButton(tr_("login.signup"));
    btn_login = new QPushButton(tr_("login.btn"));
    btn_login->setDefault(true);
    row->addWidget(btn_reset);
    row->addStretch();
    row->addWidget(btn_signup);
    row->addWidget(btn_login);
    layout->addLayout(row);

    connect(btn_login, &QPushButton::clicked, this, &LoginDialog::on_login);
    connect(btn_signup, &QPushButton::clicked, this, &LoginDialog::on_signup);
    connect(btn_reset, &QPushButton::clicked, this, &LoginDialog::on_reset);
    connect(btn_google, &QPushButton::clicked, this, &LoginDialog::on_google);
    // The busy state disables btn_login at once, so the default-button handling of
    // the same key press finds it disabled: one press, one call.
    connect(ed_pw, &QLineEdit::returnPressed, btn_login, &QPushButton::click);
    // Typing starts in the e-mail field, so Return signs in rather than pressing the first button.
    ed_email->setFocus();
}

LoginDialog::~LoginDialog() = default;

void LoginDialog::reject() {
    cancel_google_sign_in();
    QDialog::reject();
}

void LoginDialog::closeEvent(QCloseEvent* event) {
    cancel_google_sign_in();
    QDialog::closeEvent(event);
}

bool LoginDialog::refuse_insecure_server() {
    const auto url = SERVER_URL();
    if (!insecure_server_url(url)) return false;
    show_message(QString::fromStdString(failure_text(ApiError(ApiFailure::insecure_url, url))),
                 RED);
    return true;
}

bool LoginDialog::check_input(bool need_password) {
    // Signing in to a server that would get the ID token in the clear is
    // refused here, before anything is sent.
    if (refuse_insecure_server()) return false;
    if (ed_email->text().trimmed().isEmpty()) {
        lbl_msg->setText(tr_("login.err.email"));
        fit_message();
        return false;
    }
    if (need_password && ed_pw->text().isEmpty()) {
        lbl_msg->setText(tr_("login.err.pw"));
        fit_message();
        return false;
    }
    return true;
}

void LoginDialog::set_busy(bool busy) {
    for (QWidget* w : std::initializer_list<QWidget*>{btn_login, btn_signup, btn_reset, btn_google,
                                                      ed_email, ed_pw})
        w->setEnabled(!busy);
    btn_login->setText(tr_(busy ? "login.busy" : "login.btn"));
}

void LoginDialog::show_message(const QString& text, const char* style) {
    lbl_msg->setStyleSheet(style);
    lbl_msg->setText(text);
    fit_message();
}

// A message that wraps onto more lines makes the dialog taller instead of
// squeezing the fields.
void LoginDialog::fit_message() {
    layout()->activate();
    const int needed = layout()->totalHeightForWidth(width());
    if (needed > height()) resize(width(), needed);
}

// The controls were disabled while busy, which left no widget with the focus:
// typing went nowhere and Tab or Return could reach the Google button.
void LoginDialog::refocus(QLineEdit* field) {
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
}

void LoginDialog::run_call(std::function<QVariant()> call,
                           std::function<void(const QVariant&)> on_success,
                           QWidget* focus_after_failure) {
    set_busy(true);
    task_ = run_async(
        std::move(call),
        [this, on_success](const QVariant& value) {
            set_busy(false);
            on_success(value);
        },
        [this, focus_after_failure](const std::exception_ptr& failure) {
            set_busy(false);
            show_message(QString::fromStdString(failure_text(failure)), RED);
            if (auto* field = qobject_cast<QLineEdit*>(focus_after_failure))
                refocus(field);
            else
                focus_after_failure->setFocus(Qt::OtherFocusReason);
        });
}

void LoginDialog::signed_in(const QVariant& value) {
    user_ = value.value<User>();
    accept();
}

void LoginDialog::on_login() {
    if (!check_input(true)) return;
    show_message({}, RED);
    const auto email = ed_email->text().trimmed().toStdString();
    const auto password = ed_pw->text().toStdString();
    run_call([email, password] { return QVariant::fromValue(sign_in(email, password)); },
             [this](const QVariant& v) { signed_in(v); }, ed_pw);
}

void LoginDialog::on_signup() {
    if (!check_input(true)) return;
    const auto email = ed_email->text().trimmed();
    const auto answer = QMessageBox::question(
        this, tr_("login.signup"),
        QString::fromStdString(t("login.signup.q", {{"email", email.toStdString()}})),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    show_message({}, RED);
    const auto password = ed_pw->text().toStdString();
    run_call(
        [e = email.toStdString(), password] { return QVariant::fromValue(sign_up(e, password)); },
        [this](const QVariant& v) { signed_in(v); }, ed_pw);
}

void LoginDialog::on_reset() {
    if (!check_input(false)) return;
    show_message({}, RED);
    const auto email = ed_email->text().trimmed().toStdString();
    run_call(
        [email] {
            send_password_reset(email);
            return QVariant();
        },
        [this](const QVariant&) {
            show_message(tr_("login.reset.sent"), GREEN);
            refocus(ed_pw);  // the next step is the new password
        },
        ed_email);
}

void LoginDialog::on_google() {
    if (refuse_insecure_server()) return;
    show_message(tr_("login.google.wait"), GREY);
    run_call([] { return QVariant::fromValue(google_sign_in()); },
             [this](const QVariant& v) { signed_in(v); }, btn_google);
}

}  // namespace norvale
