// Scratch directories and whole-file helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zel::test {

// A fresh empty directory for the running test, removed with everything in it
// when the test ends. Its name carries the test's name and the process id, so
// tests run in parallel, from one build or several, never share one.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

} // namespace zel::test
