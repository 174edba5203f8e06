#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "app/fileio.h"
#include "tests/support/temp_dir.h"

using namespace norvale;

// Counts the calls of umask in this process: the mask is process-wide, so
// changing it even briefly races with every thread that creates a file.
namespace {
std::atomic<int> umask_calls{0};
}
extern "C" mode_t umask(mode_t mask) noexcept {
    using Umask = mode_t (*)(mode_t);
    static const auto real = reinterpret_cast<Umask>(::dlsym(RTLD_NEXT, "umask"));
    ++umask_calls;
    return real(mask);
}

namespace {

size_t entries(const std::filesystem::path& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const auto target = dir.path() / "sub" / "file.json";  // missing folder is created
    write_file_atomic(target, "first version, rather long");
    write_file_atomic(target, "second");
    EXPECT_EQ(read_file(target), "second");
    EXPECT_EQ(entries(target.parent_path()), 1u);
}

TEST(WriteFileAtomic, KeepsThePermissionsOfTheFileItReplaces) {
    test::TempDir dir;
    const auto target = dir.path() / "auth.json";
    write_file_atomic(target, "a");
    ::chmod(target.c_str(), 0600);
    write_file_atomic(target, "b");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, NewFilesGetTheUmaskWithoutTheProcessMaskBeingTouched) {
    test::TempDir dir;
    const auto target = dir.path() / "settings.json";
    const mode_t old = ::umask(027);
    const int before = umask_calls;
    write_file_atomic(target, "a");
    const int touched = umask_calls - before;
    ::umask(old);
    EXPECT_EQ(touched, 0);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(WriteFileAtomic, FailureKeepsTheOldFileAndNamesTheReason) {
    test::TempDir dir;
    const auto blocked = dir.path() / "blocked";
    std::filesystem::create_directories(blocked / "inner");  // a non-empty folder can't be replaced
    try {
        write_file_atomic(blocked, "data");
        FAIL() << "no error";
    } catch (const FileError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find(blocked.string()), std::string::npos) << msg;
        EXPECT_NE(msg.find("directory"), std::string::npos) << msg;
    }
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inner"));
    EXPECT_EQ(entries(dir.path()), 1u);  // the temporary file is gone
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeFile) {
    test::TempDir dir;
    const auto target = dir.path() / "f";
    const std::string a(200000, 'a'), b(100000, 'b');
    std::thread ta([&] {
        for (int i = 0; i < 20; ++i) write_file_atomic(target, a);
    });
    std::thread tb([&] {
        for (int i = 0; i < 20; ++i) write_file_atomic(target, b);
    });
    ta.join();
    tb.join();
    const auto content = read_file(target);
    ASSERT_TRUE(content);
    EXPECT_TRUE(*content == a || *content == b);
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ReadFile, MissingGivesNothing) {
    test::TempDir dir;
    EXPECT_EQ(read_file(dir.path() / "none"), std::nullopt);
}

}  // namespace
