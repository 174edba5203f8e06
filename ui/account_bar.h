#pragma once
// The control panel's account row: who is signed in, the remaining time, the
// subscription button, sign-out and the UI language; and the update check at
// start, whose finding goes to the log.

#include <QString>
#include <QWidget>
#include <chrono>
#include <memory>

#include "account/auth.h"
#include "app/config.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace norvale {

class TaskBridge;

// The quota line's rich text for a report.
QString quota_text(long long remaining, long long allowance, const QString& plan);

class AccountBar : public QWidget {
    Q_OBJECT
  public:
    // `settings` tells developer mode, which has no remaining time to fetch;
    // `billing_refresh` is how long after a billing page the quota is fetched again.
    AccountBar(User user, const Settings& settings, std::chrono::milliseconds billing_refresh,
               QWidget* parent = nullptr);
    ~AccountBar() override;

    void refresh_quota();
    void on_quota(long long remaining, long long allowance, const QString& plan);
    void offer_subscribe();
    void open_billing();
    void check_for_update();
    const QString& plan() const { return plan_; }
    // Used-up time is the run's to report while one is under way.
    void set_run_active(bool active) { run_active_ = active; }

  signals:
    void log(const QString& line);
    void sign_out_clicked();
    // Another UI language than the current one was chosen.
    void language_chosen(const QString& lang);

  private:
    void on_language_index();

    User user_;
    const Settings& settings_;
    std::chrono::milliseconds billing_refresh_;
    QString plan_ = QStringLiteral("free");
    bool run_active_ = false;
    // The last quota line shown: a fetch that fails shows it again as stale.
    QString last_quota_;
    std::unique_ptr<TaskBridge> update_task_;
    std::unique_ptr<TaskBridge> quota_task_;
    std::unique_ptr<TaskBridge> billing_task_;

    QLabel* lbl_user_ = nullptr;
    QLabel* lbl_quota_ = nullptr;
    QPushButton* btn_billing_ = nullptr;
    QPushButton* btn_logout_ = nullptr;
    QComboBox* cb_uilang_ = nullptr;
};

}  // namespace norvale
