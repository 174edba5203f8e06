// Saving the settings, the sign-in and a session when the disk is full or the
// application folder is read-only (real file systems: a small tmpfs in a
// private mount namespace), and when the process is killed in the middle of
// saving.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "account/auth.h"
#include "app/config.h"
#include "app/credential_store.h"
#include "app/fileio.h"
#include "subtitles/sessions.h"
#include "tests/support/temp_dir.h"

extern char** environ;

using namespace norvale;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] const auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Mounting needs a mount namespace of our own (and, without root, a user
// namespace to hold it); both must be entered while the process has one thread,
// so before main. Mounts made there are seen by this process only.
std::string enter_private_mounts() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("no mount namespace: ") + std::strerror(errno);
    if (uid != 0) {
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no private mounts: ") + std::strerror(errno);
    return {};
}
const std::string mounts_unavailable = enter_private_mounts();

std::map<fs::path, std::string> files_in(const fs::path& folder) {
    std::map<fs::path, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out[e.path()] = read_file(e.path()).value_or("(unreadable)");
    return out;
}

// The message of the FileError that `save` throws.
std::string save_failure(const std::function<void()>& save) {
    try {
        save();
    } catch (const FileError& e) {
        return e.what();
    }
    return "(saved)";
}

class SaveFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mounts_unavailable.empty()) GTEST_SKIP() << mounts_unavailable;
        fs::create_directories(app);
        ASSERT_EQ(::mount("tmpfs", app.c_str(), "tmpfs", 0, "size=256k"), 0)
            << std::strerror(errno);
        install_credential_store(make_memory_store());

        // What an earlier run left: settings, a sign-in, one session.
        Settings settings;
        settings.font_size = 30;
        settings.save();
        User{"uid-1", "old@example.com", "id", "rt", 0}.save();
        session.started = "2026-01-02T03:04:05";
        session.segments = {{0.0, 1.5, "The old sentence."}};
        session.save();
        before = files_in(app);
        ASSERT_EQ(before.size(), 3u);
    }
    void TearDown() override {
        if (mounts_unavailable.empty()) ::umount2(app.c_str(), MNT_DETACH);
    }

    // Tries every save; each must fail naming its file and `reason`, leaving
    // the folder exactly as it was.
    void expect_every_save_fails(const std::string& reason) {
        Settings settings;
        settings.font_size = 50;
        User user{"uid-2", "new@example.com", "id2", "rt2", 0};
        SessionRecord edited = session;
        edited.segments[0].text = "An edited sentence.";
        SessionRecorder fresh("en");
        fresh.add(0.0, 1.0, "A new run's sentence.");
        const std::pair<fs::path, std::function<void()>> saves[] = {
            {SETTINGS_PATH(), [&] { settings.save(); }},
            {AUTH_PATH(), [&] { user.save(); }},
            {*session.path, [&] { edited.save(); }},
            {SESSIONS_DIR(), [&] { fresh.finish(); }},
        };
        for (const auto& [file, save] : saves) {
            const auto message = save_failure(save);
            EXPECT_NE(message.find(file.string()), std::string::npos) << message;
            EXPECT_NE(message.find(reason), std::string::npos) << message;
        }
        EXPECT_EQ(files_in(app), before);  // no file changed, none added, no temporary left
    }

    test::TempDir dir;
    fs::path app = dir.path() / "app";
    test::ScopedEnv app_dir{"NORVALE_APP_DIR", app.c_str()};
    SessionRecord session;
    std::map<fs::path, std::string> before;
};

TEST_F(SaveFaults, AFullDiskFailsEverySaveClearlyAndKeepsTheOldFiles) {
    // Fill the application folder's file system to its last byte (bounded, in
    // case the mount did not take and this is the real disk).
    const int fd = ::open((app / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    std::size_t written = 0;
    for (ssize_t n; written < 4 * 1024 * 1024 &&
                    (n = ::write(fd, block.data(), written < 200 * 1024 ? block.size() : 1)) > 0;)
        written += static_cast<std::size_t>(n);
    const int full = errno;
    ::close(fd);
    ASSERT_EQ(full, ENOSPC) << written << " bytes written";
    before = files_in(app);
    expect_every_save_fails(std::strerror(ENOSPC));
}

TEST_F(SaveFaults, AReadOnlyFolderFailsEverySaveClearlyAndKeepsTheOldFiles) {
    ASSERT_EQ(::mount(nullptr, app.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    expect_every_save_fails(std::strerror(EROFS));
}

// The saving program is killed at random moments; every time, each file is
// whole: the old content or the new one, never a mix or a cut.
TEST(SaveKilled, EveryFileParsesAfterASigkillDuringItsSave) {
    std::mt19937 random(std::random_device{}());
    for (const std::string kind : {"settings", "auth", "session"}) {
        SCOPED_TRACE(kind);
        test::TempDir app;
        test::ScopedEnv app_dir{"NORVALE_APP_DIR", app.path().c_str()};  // the child's too
        for (int round = 0; round < 15; ++round) {
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
            std::string exe = NORVALE_SAVE_LOOP, arg = kind;
            char* argv[] = {exe.data(), arg.data(), nullptr};
            pid_t pid = -1;
            ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            ::close(out[1]);
            char line[16] = {};
            ASSERT_GT(::read(out[0], line, sizeof line), 0);  // the first save is done
            ::close(out[0]);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);

            std::size_t files = 0;
            for (const auto& [path, text] : files_in(app.path())) {
                // A temporary the kill left behind is never read as one of ours.
                if (path.filename().string().starts_with(".")) continue;
                ++files;
                const auto doc = nlohmann::json::parse(text, nullptr, false);
                ASSERT_TRUE(doc.is_object()) << path << ": " << text.substr(0, 200);
            }
            EXPECT_GE(files, 1u);
        }
        // The settings as the program reads them back: one of the saved values.
        if (kind == "settings") {
            EXPECT_GE(Settings::load(Settings::Keys::skip).font_size, 20);
        }
    }
}

}  // namespace
