#pragma once
// The modal sign-in window: e-mail/password sign-in, sign-up, reset mail and
// Google sign-in in the browser, every call on a background thread.

#include <QDialog>
#include <functional>
#include <memory>
#include <optional>

#include "account/auth.h"
#include "app/workers.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace norvale {

class LoginDialog : public QDialog {
    Q_OBJECT
  public:
    explicit LoginDialog(QWidget* parent = nullptr);
    ~LoginDialog() override;

    // The signed-in user once a sign-in succeeded; empty before.
    const std::optional<User>& user() const { return user_; }

    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void on_login();
    void on_signup();
    void on_reset();
    void on_google();

    // Shows the refusal of a base URL that would carry tokens in the clear.
    bool refuse_insecure_server();
    bool check_input(bool need_password);
    void set_busy(bool busy);
    void show_message(const QString& text, const char* style);
    // On failure the focus goes back to `focus_after_failure` (a field: text selected).
    void run_call(std::function<QVariant()> call, std::function<void(const QVariant&)> on_success,
                  QWidget* focus_after_failure);
    void fit_message();
    void refocus(QLineEdit* field);
    void signed_in(const QVariant& value);

    std::optional<User> user_;
    std::unique_ptr<TaskBridge> task_;

    QPushButton* btn_google = nullptr;
    QLineEdit* ed_email = nullptr;
    QLineEdit* ed_pw = nullptr;
    QLabel* lbl_msg = nullptr;
    QPushButton* btn_reset = nullptr;
    QPushButton* btn_signup = nullptr;
    QPushButton* btn_login = nullptr;
};

}  // namespace norvale

Q_DECLARE_METATYPE(norvale::User)
