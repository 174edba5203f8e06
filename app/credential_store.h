#pragma once
// Secrets (provider keys, the refresh token) live in the operating system's
// credential store, one entry per field, named after the application and the field.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvale {

class CredentialStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The stored secret of `field`, or nothing when there is no entry.
    virtual std::optional<std::string> get(std::string_view field) = 0;
    // Stores the secret; an empty secret removes the entry.
    virtual void set(std::string_view field, std::string_view secret) = 0;
};

// The Secret Service (libsecret's synchronous API), usable from any thread.
// Every call is bounded: a store that does not answer within `timeout` (for
// example one that opened an unlock prompt) counts as failed. Throws
// CredentialStoreError on any failure.
std::unique_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Secrets kept in this process only.
std::unique_ptr<CredentialStore> make_memory_store();

// Uses `primary` until its first failure, then keeps secrets in memory for the
// rest of the run and never touches `primary` again. Never throws.
std::unique_ptr<CredentialStore> make_fallback_store(std::unique_ptr<CredentialStore> primary);

// The process-wide store: the Secret Service with the in-memory fallback. It
// skips writes of the value a field is known to hold already (as last read or
// written through it). A caller's share keeps it alive across a replacement.
std::shared_ptr<CredentialStore> credential_store();

// Replaces the process-wide store (tests, other platforms' stores); writes
// through it are skipped the same way.
void install_credential_store(std::unique_ptr<CredentialStore> store);

// The message of the store's failure (`log.credstore` in the current UI language,
// the system's reason as the system gives it), given once; the control panel logs it.
std::optional<std::string> take_credential_store_warning();

}  // namespace norvale
