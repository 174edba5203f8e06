#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "app/config.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "app/i18n.h"
#include "tests/support/temp_dir.h"

extern char** environ;

using namespace norvale;
using norvale::test::ScopedEnv;
using Clock = std::chrono::steady_clock;

namespace {

class BrokenStore : public CredentialStore {
  public:
    explicit BrokenStore(int* calls) : calls_(calls) {}
    std::optional<std::string> get(std::string_view) override {
        ++*calls_;
        throw CredentialStoreError("collection is locked");
    }
    void set(std::string_view, std::string_view) override {
        ++*calls_;
        throw CredentialStoreError("collection is locked");
    }

  private:
    int* calls_;
};

TEST(FallbackStore, FirstFailureSwitchesToMemoryAndIsReportedOnce) {
    while (take_credential_store_warning()) {
    }
    int calls = 0;
    auto store = make_fallback_store(std::make_unique<BrokenStore>(&calls));
    store->set("openai_api_key", "sk-1");
    EXPECT_EQ(store->get("openai_api_key"), "sk-1");
    store->set("openai_api_key", "");
    EXPECT_EQ(store->get("openai_api_key"), std::nullopt);
    EXPECT_EQ(calls, 1);  // the failed store is not asked again

    set_lang("ko");  // worded in the UI language when taken; the reason as the system gave it
    const auto warning = take_credential_store_warning();
    ASSERT_TRUE(warning);
    EXPECT_TRUE(warning->starts_with("자격 증명 저장소를 사용할 수 없습니다 (")) << *warning;
    EXPECT_NE(warning->find("collection is locked"), std::string::npos);
    EXPECT_EQ(take_credential_store_warning(), std::nullopt);
}

// A store in memory that counts the writes that reach it.
class CountingStore : public CredentialStore {
  public:
    explicit CountingStore(int* writes) : writes_(writes) {}
    std::optional<std::string> get(std::string_view field) override { return memory_->get(field); }
    void set(std::string_view field, std::string_view secret) override {
        ++*writes_;
        memory_->set(field, secret);
    }

  private:
    int* writes_;
    std::unique_ptr<CredentialStore> memory_ = make_memory_store();
};

// Each save (one per slider tick before saves were coalesced) would otherwise
// make two Secret Service calls on the GUI thread.
TEST(SettingsSave, WritesAKeyToTheStoreOnlyWhenItChanged) {
    test::TempDir dir;
    ScopedEnv app("NORVALE_APP_DIR", dir.path().c_str());
    int writes = 0;
    install_credential_store(std::make_unique<CountingStore>(&writes));
    Settings s;
    s.deepgram_api_key = "dg-1";
    s.openai_api_key = "sk-1";
    struct Step {
        const char* what;
        std::function<void()> change;
        int writes;
    };
    const Step steps[] = {
        {"first save: both keys", [] {}, 2},
        {"nothing changed", [] {}, 0},
        {"the font changed", [&] { s.font_size = 50; }, 0},
        {"one key changed", [&] { s.openai_api_key = "sk-2"; }, 1},
        {"a key cleared", [&] { s.deepgram_api_key.clear(); }, 1},
        {"a fresh load knows what the store holds", [&] { s = Settings::load(); }, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        writes = 0;
        s.save();
        EXPECT_EQ(writes, step.writes);
    }
    EXPECT_EQ(credential_store()->get(OA_KEY_ENTRY), "sk-2");
    EXPECT_EQ(credential_store()->get(DG_KEY_ENTRY), std::nullopt);
    install_credential_store(make_memory_store());
}

TEST(SecretServiceStore, NoSessionBusFailsQuickly) {
    test::TempDir dir;
    const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    ScopedEnv display("DISPLAY", nullptr);
    auto store = make_secret_service_store(std::chrono::seconds(5));
    const auto start = Clock::now();
    EXPECT_THROW(store->get("deepgram_api_key"), CredentialStoreError);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

// A bus that accepts the connection and never answers, like a Secret Service
// waiting on an unlock prompt nobody sees.
TEST(SecretServiceStore, SilentBusIsBoundedAndFallsBackToMemory) {
    test::TempDir dir;
    const auto path = (dir.path() / "silent-bus").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    const std::string address = "unix:path=" + path;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());

    while (take_credential_store_warning()) {
    }
    auto store = make_fallback_store(make_secret_service_store(std::chrono::milliseconds(300)));
    const auto start = Clock::now();
    store->set("deepgram_api_key", "dg-kept-in-memory");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(store->get("deepgram_api_key"), "dg-kept-in-memory");
    set_lang("en");
    const auto warning = take_credential_store_warning();
    set_lang("ko");
    ASSERT_TRUE(warning);
    EXPECT_TRUE(warning->starts_with("Credential store unavailable (")) << *warning;
    EXPECT_NE(warning->find("did not answer"), std::string::npos) << *warning;
    EXPECT_EQ(warning->find("dg-kept"), std::string::npos);
    ::close(fd);
}

// A session bus of its own whose Secret Service is started on demand, as on a
// desktop whose login keyring was not unlocked at login: gnome-keyring comes up
// locked, and storing a secret asks for its password in a prompt nobody answers.
TEST(SecretServiceStore, ALockedKeyringIsBoundedAndFallsBackToMemoryWithOneWarning) {
    if (!std::getenv("NORVALE_TEST_KEYRING"))
        GTEST_SKIP() << "needs the test command's session (gnome-keyring, dbus-daemon)";
    // GLib ends a process whose session bus went away (SIGTERM, the bus
    // connection's exit-on-close): the private bus stops with this test.
    std::signal(SIGTERM, SIG_IGN);
    test::TempDir dir;
    for (const char* sub : {"home", "data", "run"})
        std::filesystem::create_directories(dir.path() / sub);
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    // What the bus and the keyring it starts see: nothing of the test session's keyring.
    ScopedEnv home("HOME", (dir.path() / "home").c_str());
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
    ScopedEnv run("XDG_RUNTIME_DIR", (dir.path() / "run").c_str());
    const auto socket = dir.path() / "bus";
    const std::string address = "unix:path=" + socket.string();
    const std::string listen = "--address=" + address;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", listen.c_str(), nullptr};
    ScopedEnv no_a11y("NO_AT_BRIDGE", "1");
    // A process group of its own: the bus, the keyring and the prompter it
    // starts end together, and nothing of theirs signals this process.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t bus_pid = -1;
    const int spawned = ::posix_spawnp(&bus_pid, "dbus-daemon", nullptr, &attr,
                                       const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(-pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{bus_pid};
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());

    while (take_credential_store_warning()) {
    }
    auto store = make_fallback_store(make_secret_service_store(std::chrono::seconds(2)));
    const auto start = Clock::now();
    store->set("refresh_token", "rt-kept-in-memory");
    store->set("deepgram_api_key", "dg-kept-in-memory");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));  // one bounded wait, then memory
    EXPECT_EQ(store->get("refresh_token"), "rt-kept-in-memory");
    EXPECT_EQ(store->get("deepgram_api_key"), "dg-kept-in-memory");
    const auto warning = take_credential_store_warning();
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->find("kept-in-memory"), std::string::npos) << *warning;
    EXPECT_FALSE(take_credential_store_warning());  // one warning only
}

// The real Secret Service (gnome-keyring in the test harness's private session).
class KeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("NORVALE_TEST_KEYRING"))
            GTEST_SKIP() << "needs the private keyring of the test command";
        install_credential_store(make_secret_service_store());
        std::filesystem::remove_all(SETTINGS_PATH());
        credential_store()->set(DG_KEY_ENTRY, "");
        credential_store()->set(OA_KEY_ENTRY, "");
    }
    void TearDown() override {
        if (!std::getenv("NORVALE_TEST_KEYRING")) return;
        credential_store()->set(DG_KEY_ENTRY, "");
        credential_store()->set(OA_KEY_ENTRY, "");
    }
};

TEST_F(KeyringTest, BothKeysRoundTripThroughTheKeyring) {
    Settings s;
    s.deepgram_api_key = "dg-real-0001";
    s.openai_api_key = "sk-real-0002";
    s.save();
    EXPECT_EQ(read_file(SETTINGS_PATH())->find("real-000"), std::string::npos);

    // Another store object, as a later run would have.
    auto fresh = make_secret_service_store();
    EXPECT_EQ(fresh->get(DG_KEY_ENTRY), "dg-real-0001");
    EXPECT_EQ(fresh->get(OA_KEY_ENTRY), "sk-real-0002");
    const auto back = Settings::load();
    EXPECT_EQ(back.deepgram_api_key, "dg-real-0001");
    EXPECT_EQ(back.openai_api_key, "sk-real-0002");

    s.openai_api_key = "sk-replaced";
    s.deepgram_api_key = "";
    s.save();
    EXPECT_EQ(fresh->get(OA_KEY_ENTRY), "sk-replaced");
    EXPECT_EQ(fresh->get(DG_KEY_ENTRY), std::nullopt);
}

TEST_F(KeyringTest, ClearKeyOfAnOldFileMovesIntoTheKeyring) {
    norvale::test::write_bytes(SETTINGS_PATH(),
                               "{\"font_size\": 50, \"deepgram_api_key\": \"dg-old-clear\"}");
    const auto s = Settings::load();
    EXPECT_EQ(s.deepgram_api_key, "dg-old-clear");
    s.save();
    const auto text = read_file(SETTINGS_PATH());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("dg-old-clear"), std::string::npos);
    EXPECT_NE(text->find("\"deepgram_api_key\": \"\""), std::string::npos);
    EXPECT_EQ(make_secret_service_store()->get(DG_KEY_ENTRY), "dg-old-clear");
    EXPECT_EQ(Settings::load().deepgram_api_key, "dg-old-clear");
}

}  // namespace
