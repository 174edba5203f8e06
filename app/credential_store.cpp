#include "app/credential_store.h"

#include "app/i18n.h"

#include <libsecret/secret.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace norvale {
namespace {

constexpr const char* APP_NAME = "Norvale";

const SecretSchema* schema() {
    static const SecretSchema s = {"app.norvale.Norvale",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"field", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct GErrorPtr {
    GError* e = nullptr;
    ~GErrorPtr() {
        if (e) g_error_free(e);
    }
};

class SecretServiceStore : public CredentialStore {
  public:
    explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    // Calls that were given up on are cancelled already; they end soon.
    ~SecretServiceStore() override {
        std::lock_guard lock(workers_mutex_);
        for (auto& w : workers_) w.join();
    }

    std::optional<std::string> get(std::string_view field) override {
        return bounded<std::optional<std::string>>(
            [f = std::string(field)](GCancellable* c) -> std::optional<std::string> {
                GErrorPtr err;
                gchar* pw = secret_password_lookup_sync(schema(), c, &err.e, "application",
                                                        APP_NAME, "field", f.c_str(), nullptr);
                if (err.e) throw CredentialStoreError(err.e->message);
                if (!pw) return std::nullopt;
                std::string out(pw);
                secret_password_free(pw);
                return out;
            });
    }

    void set(std::string_view field, std::string_view secret) override {
        bounded<bool>([f = std::string(field), s = std::string(secret)](GCancellable* c) {
            GErrorPtr err;
            if (s.empty()) {
                secret_password_clear_sync(schema(), c, &err.e, "application", APP_NAME, "field",
                                           f.c_str(), nullptr);
            } else {
                const std::string label = std::string(APP_NAME) + " " + f;
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           s.c_str(), c, &err.e, "application", APP_NAME, "field",
                                           f.c_str(), nullptr);
            }
            if (err.e) throw CredentialStoreError(err.e->message);
            return true;
        });
    }

  private:
    // Runs the call on a thread of the store's own: a Secret Service that opened
    // an unlock prompt would otherwise block the caller forever. A call given up
    // on is cancelled, and its thread joined by the next call or the store's end.
    template <typename R, typename F>
    R bounded(F call) {
        auto promise = std::make_shared<std::promise<R>>();
        auto result = promise->get_future();
        GCancellable* cancel = g_cancellable_new();
        g_object_ref(cancel);  // one reference for the worker, one for us
        std::thread worker([promise, cancel, call = std::move(call)]() mutable {
            try {
                promise->set_value(call(cancel));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
            g_object_unref(cancel);
        });
        const bool ready = result.wait_for(timeout_) == std::future_status::ready;
        if (ready) {
            worker.join();
        } else {
            g_cancellable_cancel(cancel);
            std::lock_guard lock(workers_mutex_);
            workers_.push_back(std::move(worker));
        }
        g_object_unref(cancel);
        if (!ready) throw CredentialStoreError("the Secret Service did not answer in time");
        return result.get();
    }

    std::chrono::milliseconds timeout_;
    std::mutex workers_mutex_;
    std::vector<std::thread> workers_;  // calls that did not answer in time
};

class MemoryStore : public CredentialStore {
  public:
    std::optional<std::string> get(std::string_view field) override {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(std::string(field));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void set(std::string_view field, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        if (secret.empty())
            values_.erase(std::string(field));
        else
            values_[std::string(field)] = secret;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
};

std::mutex warning_mutex;
std::optional<std::string> pending_warning;
bool warning_given = false;

void report_failure(const std::string& reason) {
    std::lock_guard lock(warning_mutex);
    if (warning_given || pending_warning) return;
    pending_warning = reason;  // worded when taken, in the UI language of that moment
}

class FallbackStore : public CredentialStore {
  public:
    explicit FallbackStore(std::unique_ptr<CredentialStore> primary)
        : primary_(std::move(primary)) {}

    std::optional<std::string> get(std::string_view field) override {
        std::lock_guard lock(mutex_);
        if (primary_) {
            try {
                return primary_->get(field);
            } catch (const std::exception& e) {
                fail(e.what());
            }
        }
        return memory_.get(field);
    }

    void set(std::string_view field, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        if (primary_) {
            try {
                primary_->set(field, secret);
                return;
            } catch (const std::exception& e) {
                fail(e.what());
            }
        }
        memory_.set(field, secret);
    }

  private:
    void fail(const std::string& reason) {
        report_failure(reason);
        // A store that failed once (or hangs) is not asked again in this run.
        primary_.reset();
    }

    std::mutex mutex_;
    std::unique_ptr<CredentialStore> primary_;
    MemoryStore memory_;
};

// Remembers what the store holds for each field, as last read or written, and
// skips writes that would not change it: a settings save then costs no
// Secret Service call unless a key really changed.
class ChangeOnlyStore : public CredentialStore {
  public:
    explicit ChangeOnlyStore(std::unique_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}

    std::optional<std::string> get(std::string_view field) override {
        std::lock_guard lock(mutex_);
        auto value = inner_->get(field);
        known_[std::string(field)] = value.value_or("");
        return value;
    }

    void set(std::string_view field, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        const auto it = known_.find(field);
        if (it != known_.end() && it->second == secret) return;
        known_.erase(std::string(field));  // unknown again should the write fail
        inner_->set(field, secret);
        known_[std::string(field)] = secret;
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<CredentialStore> inner_;
    std::map<std::string, std::string, std::less<>> known_;  // "": no entry
};

std::mutex store_mutex;
std::shared_ptr<CredentialStore> process_store;

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout) {
    return std::make_unique<SecretServiceStore>(timeout);
}

std::unique_ptr<CredentialStore> make_memory_store() {
    return std::make_unique<MemoryStore>();
}

std::unique_ptr<CredentialStore> make_fallback_store(std::unique_ptr<CredentialStore> primary) {
    return std::make_unique<FallbackStore>(std::move(primary));
}

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(store_mutex);
    if (!process_store)
        process_store =
            std::make_shared<ChangeOnlyStore>(make_fallback_store(make_secret_service_store()));
    return process_store;
}

void install_credential_store(std::unique_ptr<CredentialStore> store) {
    std::shared_ptr<CredentialStore> next = std::make_shared<ChangeOnlyStore>(std::move(store));
    std::lock_guard lock(store_mutex);
    process_store.swap(next);
}  // the replaced store goes once its last caller lets go of it

std::optional<std::string> take_credential_store_warning() {
    std::lock_guard lock(warning_mutex);
    if (!pending_warning) return std::nullopt;
    warning_given = true;
    return t("log.credstore", {{"e", *std::exchange(pending_warning, std::nullopt)}});
}

}  // namespace norvale
