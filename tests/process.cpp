/*
 * Starts a program with its standard streams tied to files and later gathers its result. The
 * constructor writes the input file, opens the three files, launches the program and keeps just a
 * process handle or id; wait() blocks until the program ends and reads the output files back. As
 * files and not pipes carry the output, a child that writes much does not stall for want of a
 * reader. The handle or id also marks who must still wait: a move or wait() clears it, and the
 * destructor acts only where it is set.
 */
#include "process.hpp"

#include "scratch.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zel::test {

namespace fs = std::filesystem;

namespace {

struct CapturePaths {
    fs::path in;
    fs::path out;
    fs::path err;
};

// The names are fixed, so two processes that run at once need different folders, or the second
// empties the first one's output.
CapturePaths prepare_capture(const fs::path& capture_dir, const std::string& input)
{
    fs::create_directories(capture_dir);
    CapturePaths paths{capture_dir / "stdin", capture_dir / "stdout", capture_dir / "stderr"};
    write_file(paths.in, input);
    return paths;
}

#ifdef _WIN32

// Quotes one argument so that the C runtime's parsing gives it back unchanged.
std::wstring quote(const std::wstring& arg)
{
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        // Only counted for now, as what backslashes become depends on what follows: a\"b ends up
        // as "a\\\"b", one backslash having grown to 1 * 2 + 1 = 3 before the inner quote.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are escaped, and so is the quote.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

HANDLE open_inheritable(const fs::path& path, bool for_writing)
{
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE handle = CreateFileW(path.c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return handle;
}

#else

int open_for_child(const fs::path& path, int flags)
{
    // Close-on-exec, so that only the child it is handed to keeps it.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return fd;
}

#endif

} // namespace

Process::Process(const fs::path& program, const std::vector<std::string>& args, const fs::path& working_dir,
                 const std::string& input, const fs::path& capture_dir)
{
    const CapturePaths paths = prepare_capture(capture_dir, input);
    out_path_ = paths.out;
    err_path_ = paths.err;

#ifdef _WIN32
    std::wstring command_line = quote(program.wstring());
    for (const std::string& arg : args) {
        command_line += L' ';
        command_line += quote(fs::path(arg).wstring());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = open_inheritable(paths.in, false);
    startup.hStdOutput = open_inheritable(paths.out, true);
    startup.hStdError = open_inheritable(paths.err, true);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets a mutable buffer. The program's
    // path is passed separately, which leaves the quoted first word to serve as the child's
    // argv[0].
    const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        working_dir.c_str(), &startup, &info);
    CloseHandle(startup.hStdInput);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    if (!started) {
        throw std::runtime_error("cannot start " + program.string() + ": error " + std::to_string(GetLastError()));
    }
    CloseHandle(info.hThread);
    handle_ = info.hProcess;
#else
    const int in = open_for_child(paths.in, O_RDONLY);
    const int out = open_for_child(paths.out, O_WRONLY | O_CREAT | O_TRUNC);
    const int err = open_for_child(paths.err, O_WRONLY | O_CREAT | O_TRUNC);
    // Everything the child needs is made before the fork: after it, in a
    // process that may have threads, the child makes only system calls.
    const std::string program_path = program.string();
    const std::string dir = working_dir.string();
    std::vector<char*> argv;
    // These pointers borrow from program_path and args, which must stay unchanged until execv has
    // read them.
    argv.push_back(const_cast<char*>(program_path.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 lack close-on-exec, so they survive execv. The folder changes
        // before execv, so a relative program path is resolved from working_dir.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
            // _exit skips the exit handlers and stream buffers copied from the test process. A
            // failed start thus shows up as status 127 from wait(), where Windows throws from the
            // constructor.
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    if (pid < 0) {
        throw std::runtime_error("cannot start " + program_path);
    }
    pid_ = pid;
#endif
}

Process::Process(Process&& other) noexcept
    : out_path_(std::move(other.out_path_)), err_path_(std::move(other.err_path_))
#ifdef _WIN32
    , handle_(std::exchange(other.handle_, nullptr))
#else
    , pid_(std::exchange(other.pid_, -1))
#endif
{
}

// There is no time limit: a program that never ends holds the test here.
Process::~Process()
{
    // A process is never left behind, even when a test fails before waiting.
#ifdef _WIN32
    if (handle_ != nullptr) {
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
    }
#else
    if (pid_ > 0) {
        int ignored = 0;
        waitpid(static_cast<pid_t>(pid_), &ignored, 0);
    }
#endif
}

Finished Process::wait()
{
    int status = -1;
#ifdef _WIN32
    if (handle_ == nullptr) {
        throw std::logic_error("process already waited for");
    }
    WaitForSingleObject(handle_, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(handle_, &code)) {
        status = static_cast<int>(code);
    }
    CloseHandle(std::exchange(handle_, nullptr));
#else
    if (pid_ <= 0) {
        throw std::logic_error("process already waited for");
    }
    int wait_status = 0;
    // The id is cleared before the call, since the system may reuse it once the child is reaped. A
    // child ended by a signal fails WIFEXITED and leaves status at -1.
    if (waitpid(static_cast<pid_t>(std::exchange(pid_, -1)), &wait_status, 0) > 0 && WIFEXITED(wait_status)) {
        status = WEXITSTATUS(wait_status);
    }
#endif
    // Read only now that the program has ended, so that its own output is complete.
    return {status, read_file(out_path_), read_file(err_path_)};
}

} // namespace zel::test
