#pragma once
#include <filesystem>
#include <string>

namespace norvale::test {

// A fresh folder under the system's temp folder, removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Writes a file byte for byte (test fixtures; the product writes through its own helper).
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// Sets or (with nullptr) unsets a variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    bool had_;
    std::string old_;
};

}  // namespace norvale::test
