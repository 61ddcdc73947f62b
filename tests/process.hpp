// Starting a program as a separate process, as a user's shell would, and
// collecting what it leaves behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zel::test {

struct Finished {
    int status; // the exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// A running program with its standard input read from a file and its
// standard output and error caught in files, all kept in capture_dir.
class Process {
public:
    Process(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::filesystem::path& working_dir, const std::string& input,
            const std::filesystem::path& capture_dir);
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // Waits for the program to end.
    Finished wait();

private:
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    long pid_ = -1;
#endif
};

} // namespace zel::test
