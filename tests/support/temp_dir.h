#pragma once

#include <filesystem>
#include <string>

namespace taliq::test {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "ktq");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);
// The permission bits of a file or folder (links followed); 0 when it is missing.
unsigned ModeOf(const std::filesystem::path& path);

// The machine root this test process was given (see test_main.cpp).
std::filesystem::path MachineRoot();

}  // namespace taliq::test
