/*
 * Shows the signed-in user's row and keeps its quota line, billing button and language picker
 * current. Requests go through run_async: its first callable works on captured copies and returns
 * plain values, and the callbacks after it update widgets, so they have to run on the GUI thread.
 * quota_of feeds on_quota, which stores the plan that open_billing later reads to choose between
 * portal and checkout. A billing page that was opened schedules another refresh_quota, so a new
 * plan shows up without a restart.
 */
#include "ui/account_bar.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <cmath>

#include "account/api.h"
#include "account/failure_text.h"
#include "app/i18n.h"
#include "app/workers.h"
#include "ui/named.h"
#include "ui/texts.h"

namespace norvale {
namespace {

// Floor division, so that negative remainders still give minutes 0..59.
long long floor_div(long long a, long long b) {
    // C++ division cuts toward zero, so one is taken off when there is a remainder and the signs
    // differ: -90 by 60 gives -1 with remainder -30, hence -2. The divisor must not be zero.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Cuts toward zero: 59.9 becomes 59. The value must be a JSON number, since get<double> throws on
// other types; quota_of checks that first.
long long whole(const nlohmann::json& v) {
    return static_cast<long long>(std::trunc(v.get<double>()));
}

// The backend's account answer as {remaining, allowance, plan}; an answer that
// lacks a figure changes nothing (an empty list).
QVariantList quota_of(const User& user) {
    ApiClient api(user);
    const auto me = api.me();
    // The keys are checked before they are read because operator[] on a const JSON object is
    // undefined for a missing key. An answer that is no object fails here too.
    if (!me.contains("remainingSec") || !me.contains("allowanceSec") || !me.contains("plan") ||
        !me["remainingSec"].is_number() || !me["allowanceSec"].is_number())
        return {};
    // A plan that is no string becomes empty, which on_quota takes as "not reported" and keeps the
    // plan it had.
    const auto plan = me["plan"].is_string() ? me["plan"].get<std::string>() : std::string();
    return {whole(me["remainingSec"]), whole(me["allowanceSec"]), QString::fromStdString(plan)};
}

}  // namespace

// With 5430 seconds left of 36000 this gives 90 minutes, so 1 hour 30, and a total of 10 hours. An
// overdrawn -90 gives -2 minutes, shown as hour -1, minute 58. A plan other than "paid" gets the
// free wording.
QString quota_text(long long remaining, long long allowance, const QString& plan) {
    const long long minutes = floor_div(remaining, 60);
    const long long hours = floor_div(minutes, 60);
    const long long minute_of_hour = minutes - 60 * hours;
    const std::string word = t(plan == "paid" ? "quota.paid" : "quota.free");
    // An allowance of zero leaves the total out; part hours are dropped, so 5400 seconds count as
    // 1.
    const std::string tot =
        allowance != 0 ? t("quota.tot", {{"h", floor_div(allowance, 3600)}}) : std::string();
    return tq("quota.line", {{"plan", word}, {"h", hours}, {"m", minute_of_hour}, {"tot", tot}});
}

AccountBar::AccountBar(User user, const Settings& settings,
                       std::chrono::milliseconds billing_refresh, QWidget* parent)
    : QWidget(parent),
      user_(std::move(user)),
      settings_(settings),
      billing_refresh_(billing_refresh) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // Rich text for the bold address; the address itself is outside text.
    const auto email = qs(user_.email).toHtmlEscaped().toStdString();
    lbl_user_ = named(new QLabel(qs(t("lbl.login", {{"email", email}}))), "lbl_user");
    lbl_user_->setTextFormat(Qt::RichText);
    lbl_quota_ = named(new QLabel(tq("quota.checking")), "lbl_quota");
    lbl_quota_->setStyleSheet("color:#555;");
    btn_billing_ = named(new QPushButton(tq("btn.subscribe")), "btn_billing");
    btn_billing_->setStyleSheet("font-weight:bold;");
    // Stays hidden until on_quota hears of a plan, which also decides the button's text.
    btn_billing_->hide();
    connect(btn_billing_, &QPushButton::clicked, this, &AccountBar::open_billing);
    btn_logout_ = named(new QPushButton(tq("btn.logout")), "btn_logout");
    btn_logout_->setFlat(true);
    connect(btn_logout_, &QPushButton::clicked, this, &AccountBar::sign_out_clicked);
    cb_uilang_ = named(new QComboBox, "cb_uilang");
    cb_uilang_->addItem(QStringLiteral("한국어"), "ko");
    cb_uilang_->addItem(QStringLiteral("English"), "en");
    // The list is filled and preset before the signal is connected, so setting up the row doesn't
    // call on_language_index.
    cb_uilang_->setCurrentIndex(get_lang() == "en" ? 1 : 0);
    connect(cb_uilang_, &QComboBox::currentIndexChanged, this, &AccountBar::on_language_index);
    // The layout makes this widget the parent of what is added, so Qt deletes the labels and
    // buttons; the raw pointers don't own them.
    row->addWidget(lbl_user_);
    row->addStretch();
    row->addWidget(lbl_quota_);
    row->addWidget(btn_billing_);
    row->addWidget(btn_logout_);
    row->addWidget(cb_uilang_);
}

// Defined here because the header only forward-declares TaskBridge, and unique_ptr needs the
// complete type to delete it.
AccountBar::~AccountBar() = default;

void AccountBar::on_language_index() {
    const auto lang = cb_uilang_->currentData().toString();
    if (lang.toStdString() != get_lang()) emit language_chosen(lang);
}

void AccountBar::refresh_quota() {
    if (settings_.direct_mode()) {
        lbl_quota_->setText(tq("quota.dev"));
        return;
    }
    // The user is captured by value, so the worker reads no member of this widget.
    quota_task_ =
        run_async([user = user_] { return quota_of(user); },
                  [this](const QVariant& v) {
                      const auto list = v.toList();
                      if (list.size() != 3) return;
                      on_quota(list[0].toLongLong(), list[1].toLongLong(), list[2].toString());
                  },
                  [this](const QString&) {
                      // The time left is still roughly what it was: better
                      // than a failure in its place.
                      if (last_quota_.isEmpty()) {
                          lbl_quota_->setText(tq("quota.fail"));
                      } else {
                          // Built from last_quota_, not from the label's text, so repeated
                          // failures don't pile up stale marks.
                          lbl_quota_->setText(last_quota_ + tq("quota.stale"));
                      }
                  });
}

void AccountBar::on_quota(long long remaining, long long allowance, const QString& plan) {
    lbl_quota_->setTextFormat(Qt::RichText);
    last_quota_ = quota_text(remaining, allowance, plan);
    lbl_quota_->setText(last_quota_);
    // Ten minutes or less turn the line red: 600 is red, 601 still grey.
    lbl_quota_->setStyleSheet(remaining <= 600 ? "color:#c00;" : "color:#555;");
    if (!plan.isEmpty()) {
        plan_ = plan;
        btn_billing_->setText(tq(plan == "paid" ? "btn.manage" : "btn.subscribe"));
        btn_billing_->show();
    }
    // Comes last because the question waits for an answer, and the row should be up to date behind
    // it. It tests the reported plan, so a report without one never asks.
    if (remaining <= 0 && plan == "free" && !run_active_) offer_subscribe();
}

void AccountBar::offer_subscribe() {
    const auto answer =
        QMessageBox::question(window(), tq("dlg.exhausted.title"), tq("dlg.exhausted.body"),
                              QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) open_billing();
}

void AccountBar::open_billing() {
    // Disabled while the request runs, so a second click can't start another; both callbacks
    // enable it again.
    btn_billing_->setEnabled(false);
    // Read here and captured, so the worker doesn't touch plan_ while on_quota may change it.
    const bool paid = plan_ == "paid";
    billing_task_ = run_async(
        [user = user_, paid]() -> QString {
            ApiClient api(user);
            return QString::fromStdString(paid ? api.portal_url() : api.checkout_url());
        },
        [this](const QVariant& v) {
            QDesktopServices::openUrl(QUrl(v.toString()));
            emit log(tq("log.billing.opened"));
            btn_billing_->setEnabled(true);
            // With this as the receiver, the timer's call is dropped if the row is destroyed
            // first.
            QTimer::singleShot(billing_refresh_, this, &AccountBar::refresh_quota);
        },
        [this](const std::exception_ptr& failure) {
            btn_billing_->setEnabled(true);
            QMessageBox::warning(window(), tq("dlg.billing"), qs(failure_text(failure)));
        });
}

void AccountBar::check_for_update() {
    update_task_ = run_async(
        []() -> QVariantList {
            const auto update = check_update(std::string(APP_VERSION));
            // No update gives an empty list, which the size check in the callback passes over in
            // silence.
            if (!update) return {};
            return {QString::fromStdString(update->version), QString::fromStdString(update->url)};
        },
        [this](const QVariant& v) {
            const auto list = v.toList();
            if (list.size() != 2) return;
            emit log(tq("log.update", {{"v", list[0].toString().toStdString()},
                                       {"url", list[1].toString().toStdString()}}));
        });
}

}  // namespace norvale
