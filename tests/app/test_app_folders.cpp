// Which folders the program keeps its files in: the application folder for a
// build tree, a portable copy and NORVALE_APP_DIR; the user's own XDG folders
// for an installed program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/config.h"
#include "tests/support/temp_dir.h"

using namespace norvale;
namespace fs = std::filesystem;

namespace {

struct Case {
    const char* what;
    FolderFacts facts;
    const char* config;
    const char* data;
    bool per_user;
};

FolderFacts facts(bool writable, bool marker) {
    FolderFacts f;
    f.exe_dir = "/opt/nv";
    f.exe_dir_writable = writable;
    f.installed_marker = marker;
    f.home = "/home/ann";
    return f;
}

FolderFacts with(FolderFacts f, std::string FolderFacts::*field, const char* value) {
    f.*field = value;
    return f;
}

TEST(AppFolders, DecisionTable) {
    auto build = facts(true, false);
    build.source_root = "/src/norvale";
    auto build_overridden = build;
    build_overridden.app_dir_override = "/tmp/x";
    const Case cases[] = {
        {"override beats an installed program",
         with(facts(false, true), &FolderFacts::app_dir_override, "/tmp/x"), "/tmp/x", "/tmp/x",
         false},
        {"override beats the build tree", build_overridden, "/tmp/x", "/tmp/x", false},
        {"build tree: the project root", build, "/src/norvale", "/src/norvale", false},
        {"portable copy in a writable folder", facts(true, false), "/opt/nv", "/opt/nv", false},
        {"installed: folder not writable", facts(false, false), "/home/ann/.config/norvale",
         "/home/ann/.local/share/norvale", true},
        {"installed: marker, folder writable (root)", facts(true, true),
         "/home/ann/.config/norvale", "/home/ann/.local/share/norvale", true},
        {"XDG variables win over HOME",
         with(with(facts(false, true), &FolderFacts::xdg_config_home, "/cfg"),
              &FolderFacts::xdg_data_home, "/dat"),
         "/cfg/norvale", "/dat/norvale", true},
        {"relative XDG variables are ignored",
         with(with(facts(false, true), &FolderFacts::xdg_config_home, "cfg"),
              &FolderFacts::xdg_data_home, "./dat"),
         "/home/ann/.config/norvale", "/home/ann/.local/share/norvale", true},
    };
    for (const auto& c : cases) {
        const auto f = decide_app_folders(c.facts);
        EXPECT_EQ(f.config, fs::path(c.config)) << c.what;
        EXPECT_EQ(f.data, fs::path(c.data)) << c.what;
        EXPECT_EQ(f.per_user, c.per_user) << c.what;
    }
}

TEST(AppFolders, MissingFoldersAreMadePrivateAndExistingOnesKeepTheirMode) {
    test::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const auto dir = tmp.path() / "home" / ".config" / "norvale";
    make_private_dirs(dir);
    for (const auto& p : {tmp.path() / "home", tmp.path() / "home" / ".config", dir}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    struct stat st {};
    ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(AppFolders, TheRunningTestsUseTheOverrideForBothFolders) {
    EXPECT_EQ(app_dir(), data_dir());
    EXPECT_EQ(app_dir(), fs::path(std::getenv("NORVALE_APP_DIR")));
}

}  // namespace
