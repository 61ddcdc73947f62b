// The zel program itself, started as a separate process in a scratch
// directory, the way a user or a script runs it.
#include "known_seeds.hpp"
#include "messages.hpp"
#include "odds.hpp"
#include "process.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zel::test::as_written_by_process;
using zel::test::cannot_write;
using zel::test::Finished;
using zel::test::read_file;
using zel::test::write_file;

class Command : public testing::Test {
protected:
    void SetUp() override { fs::create_directory(work_dir()); }

    // Where zel runs; the captured streams are kept apart from it.
    fs::path work_dir() const { return scratch_ / "work"; }
    fs::path zel_txt() const { return work_dir() / "zel.txt"; }

    // zel, in where (by default the work directory). A cross-built zel is
    // started under the emulator, as a test program cannot start it itself.
    zel::test::Process start(const std::vector<std::string>& args = {}, const std::string& input = {},
                             const fs::path& where = {})
    {
        if (std::string_view(ZEL_LAUNCHER).empty()) {
            return start_program(ZEL_PROGRAM, args, input, where);
        }
        std::vector<std::string> launched{ZEL_PROGRAM};
        launched.insert(launched.end(), args.begin(), args.end());
        return start_program(ZEL_LAUNCHER, launched, input, where);
    }

    // Any program, such as a tracer that starts zel, run where zel runs.
    zel::test::Process start_program(const fs::path& program, const std::vector<std::string>& args,
                                     const std::string& input = {}, const fs::path& where = {})
    {
        const fs::path capture = scratch_ / ("capture-" + std::to_string(started_++));
        return {program, args, where.empty() ? work_dir() : where, input, capture};
    }

    // A file for the test's own use, outside the directory where zel runs.
    fs::path aside(const std::string& name) const { return scratch_ / name; }

    Finished run(const std::vector<std::string>& args = {}, const std::string& input = {})
    {
        return start(args, input).wait();
    }

    // zel.txt alone in the directory (by default the work directory),
    // holding exactly one outcome digit. Returns the digit.
    char expect_one_digit_alone(const fs::path& where = {}) const
    {
        const fs::path dir = where.empty() ? work_dir() : where;
        std::vector<fs::path> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            entries.push_back(entry.path().filename());
        }
        EXPECT_EQ(entries, std::vector<fs::path>{"zel.txt"});
        const std::string content = read_file(dir / "zel.txt");
        EXPECT_TRUE(content == "0" || content == "1" || content == "2") << '"' << content << '"';
        return content.empty() ? '\0' : content[0];
    }

    // A successful run: status 0, nothing on the console, one digit on disk
    // (in where, by default the work directory).
    char expect_success(const Finished& finished, const fs::path& where = {}) const
    {
        EXPECT_EQ(finished.status, 0);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, "");
        return expect_one_digit_alone(where);
    }

    // A failed run: status 1, nothing on standard output, and one line on
    // standard error, zel's message with the system's reason for error.
    static void expect_failure(const Finished& finished, zel::test::ErrorCode error)
    {
        EXPECT_EQ(finished.status, 1);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, as_written_by_process(cannot_write("zel.txt", error)));
    }

#ifndef _WIN32
    // zel under a file-size limit of 0, set by the shell as a user sets it
    // (ulimit -f 0). Its standard error goes through a pipe, and cat,
    // outside the limit, writes it to the capture file, which the limit would
    // refuse to zel too. pipefail: the status is zel's.
    zel::test::Process start_with_no_room_for_files()
    {
        std::vector<std::string> args{"-c",
                                      "set -o pipefail; { (ulimit -f 0 && exec \"$@\") 2>&1 >&3 3>&- | cat >&2; } 3>&1",
                                      "zel-with-no-room"};
        if (!std::string_view(ZEL_LAUNCHER).empty()) {
            args.emplace_back(ZEL_LAUNCHER);
        }
        args.emplace_back(ZEL_PROGRAM);
        return start_program("/bin/bash", args);
    }
#endif

private:
    zel::test::ScratchDir scratch_;
    int started_ = 0;
};

TEST_F(Command, FreshDirectoryGetsOneDigitSilently)
{
    expect_success(run());
}

TEST_F(Command, ReplacesALongerFileWithOneByte)
{
    write_file(zel_txt(), "0000000000\r\nmore than one digit\n");
    expect_success(run());
}

TEST_F(Command, ArgumentsAndInputChangeNothing)
{
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {{"--help"}, ""},
        {{"-o", "other.txt", "2"}, ""},
        {{"an argument with spaces", ""}, ""},
        {{}, "2\n9\nzel.txt\n"},
        {{"-"}, std::string(100'000, 'x')},
    };
    for (const Case& c : cases) {
        expect_success(run(c.args, c.input));
    }
}

// Each way a write of zel.txt fails that every system can be made to show:
// the message and status, and what the failure leaves on disk.
TEST_F(Command, FailedWritesAreReported)
{
    struct Case {
        const char* what;
        void (*arrange)(const fs::path& zel_txt);
        bool no_room_for_files;
        zel::test::ErrorCode error;
        bool (*left_as_it_must)(const fs::path& zel_txt);
    };
    const Case cases[] = {
        {"a folder in the way", [](const fs::path& zel_txt) { fs::create_directory(zel_txt); }, false,
         zel::test::directory_error,
         [](const fs::path& zel_txt) { return fs::is_directory(zel_txt) && fs::is_empty(zel_txt); }},
#ifndef _WIN32
        {"zel.txt a link to the full device", [](const fs::path& zel_txt) { fs::create_symlink("/dev/full", zel_txt); },
         false, zel::test::disk_full_error, [](const fs::path& zel_txt) { return fs::is_symlink(zel_txt); }},
        // The system signals a write past the limit; zel ignores the signal
        // so that the write fails and is reported. Emptied when opened.
        {"a file-size limit of 0", [](const fs::path& zel_txt) { write_file(zel_txt, "4"); }, true, EFBIG,
         [](const fs::path& zel_txt) { return read_file(zel_txt).empty(); }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(zel_txt());
#ifdef _WIN32
        zel::test::Process started = start();
#else
        zel::test::Process started = c.no_room_for_files ? start_with_no_room_for_files() : start();
#endif
        expect_failure(started.wait(), c.error);
        EXPECT_TRUE(c.left_as_it_must(zel_txt()));
        EXPECT_EQ(std::distance(fs::directory_iterator(work_dir()), fs::directory_iterator()), 1);
        fs::remove(zel_txt());
    }
}

// A file system with no room left, which the tests mount when run as root
// (tests/full-disk). zel creates zel.txt there, but its byte cannot be
// written; the failure shows at the flush, which some C runtimes' fclose
// does not report.
TEST_F(Command, FullFileSystemFailsWithAMessage)
{
    const fs::path full = ZEL_FULL_DISK;
    if (!fs::exists(full / "filler")) {
        GTEST_SKIP() << "no full file system at " << full.string()
                     << ": the tests mount one only when run as root on Linux";
    }
    fs::remove(full / "zel.txt");
    expect_failure(start({}, {}, full).wait(), zel::test::disk_full_error);
    // Opened, so created, but without the digit.
    EXPECT_EQ(read_file(full / "zel.txt"), "");
    fs::remove(full / "zel.txt");
}

// Another program holds zel.txt open without sharing it for writing, as an
// editor, a spreadsheet or a virus scanner may: Windows refuses zel's open.
TEST_F(Command, FileHeldOpenElsewhereFailsWithTheSystemsReason)
{
#ifndef _WIN32
    GTEST_SKIP() << "only Windows refuses to open a file that another program holds open";
#else
    write_file(zel_txt(), "previous");
    const HANDLE held = CreateFileW(zel_txt().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    const Finished finished = run();
    CloseHandle(held);
    expect_failure(finished, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(read_file(zel_txt()), "previous");
#endif
}

// Windows will not replace a hidden or system file by opening it for
// writing: the open fails, and the file keeps what it held. wine replaces it.
TEST_F(Command, HiddenFileOnWindowsIsAccessDenied)
{
#ifndef _WIN32
    GTEST_SKIP() << "only Windows refuses to replace a hidden file";
#else
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "wine replaces a hidden or system file where Windows refuses to";
    }
    for (const DWORD attribute : {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM}) {
        write_file(zel_txt(), "previous");
        ASSERT_TRUE(SetFileAttributesW(zel_txt().c_str(), attribute)) << "error " << GetLastError();
        SCOPED_TRACE(attribute);
        expect_failure(run(), ERROR_ACCESS_DENIED);
        ASSERT_TRUE(SetFileAttributesW(zel_txt().c_str(), FILE_ATTRIBUTE_NORMAL));
        EXPECT_EQ(read_file(zel_txt()), "previous");
    }
#endif
}

TEST_F(Command, ConcurrentRunsLeaveOneValidByte)
{
    std::vector<zel::test::Process> running;
    for (int i = 0; i < 16; ++i) {
        running.push_back(start());
    }
    for (zel::test::Process& process : running) {
        const Finished finished = process.wait();
        EXPECT_EQ(finished.status, 0);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, "");
    }
    expect_one_digit_alone();
}

// Each run is seeded by the system's random source, so the counts differ from
// run to run; the limit keeps a false failure rarer than one in a million,
// while a stuck seed, or the digit 0 swapped with another, gives hundreds.
// A few runs at a time, each in a directory of its own: a run under an
// emulator or wine mostly waits, and the runs are many.
TEST_F(Command, OutcomesFollowTheOdds)
{
    constexpr int at_once = 4;
    std::vector<fs::path> dirs;
    for (int k = 0; k < at_once; ++k) {
        dirs.push_back(work_dir() / ("run-" + std::to_string(k)));
        fs::create_directory(dirs.back());
    }
    zel::test::OutcomeCounts counts{};
    for (int first = 0; first < ZEL_ODDS_RUNS; first += at_once) {
        const int batch = std::min(at_once, ZEL_ODDS_RUNS - first);
        std::vector<zel::test::Process> running;
        for (int k = 0; k < batch; ++k) {
            running.push_back(start({}, {}, dirs[static_cast<std::size_t>(k)]));
        }
        for (int k = 0; k < batch; ++k) {
            const fs::path& dir = dirs[static_cast<std::size_t>(k)];
            const char digit = expect_success(running[static_cast<std::size_t>(k)].wait(), dir);
            ASSERT_TRUE(digit >= '0' && digit <= '2') << "run " << first + k;
            ++counts.at(static_cast<std::size_t>(digit - '0'));
        }
    }
    EXPECT_LT(zel::test::chi_square(counts), zel::test::chi_square_limit)
        << ZEL_ODDS_RUNS << " runs: " << counts[0] << " : " << counts[1] << " : " << counts[2];
}

// zel under strace, whose fault injection fails one system call, or writes
// a chosen answer into what it returns. Only that call is touched (of one
// file, with -P), so a dynamically linked zel still loads as usual.
class Traced : public Command {
protected:
    void SetUp() override
    {
#ifndef __linux__
        GTEST_SKIP() << "zel's system calls are failed with strace, which runs on Linux only";
#else
        if (!std::string_view(ZEL_LAUNCHER).empty()) {
            GTEST_SKIP() << "zel runs under an emulator here, and strace's fault injection would fail the "
                            "emulator's own calls as well as zel's";
        }
        if (std::string_view(ZEL_STRACE).empty()) {
            GTEST_SKIP() << "strace was not found when the build was configured: install it and configure "
                            "again to run the tests that fail zel's random source";
        }
        Command::SetUp();
#endif
    }

    // Runs zel under strace with these options; the trace goes to trace().
    // A sanitizer build's leak check cannot run under a tracer, so it is off
    // for the traced program; the untraced runs keep it.
    Finished run_traced(std::vector<std::string> options)
    {
        options.insert(options.end(), {"-qq", "-o", aside("trace").string(), "-E", "ASAN_OPTIONS=detect_leaks=0",
                                       ZEL_PROGRAM});
        return start_program(ZEL_STRACE, options).wait();
    }

    std::string trace() const { return read_file(aside("trace")); }
};

// The seed's system call, failed or fed.
class RandomSource : public Traced {
};

// A close that fails, as one on a network file system may after the write
// seemed to succeed: a failure, with the reason of the call that failed
// first, taken before the close can change errno.
TEST_F(Traced, FailingCloseGivesTheFirstReason)
{
    // -P: only the close of the file that zel writes fails. Named through a
    // link, strace would say on standard error which file the link names.
    struct Case {
        const char* what;
        void (*arrange)(const fs::path& zel_txt);
        fs::path written;
        zel::test::ErrorCode error;
        bool (*left_as_it_must)(const fs::path& zel_txt);
    };
    const Case cases[] = {
        {"the close alone", [](const fs::path&) {}, zel_txt(), EIO,
         [](const fs::path& zel_txt) { return fs::is_regular_file(zel_txt); }},
        {"the write, then the close", [](const fs::path& zel_txt) { fs::create_symlink("/dev/full", zel_txt); },
         "/dev/full", zel::test::disk_full_error, [](const fs::path& zel_txt) { return fs::is_symlink(zel_txt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(zel_txt());
        expect_failure(run_traced({"-P", c.written.string(), "-e", "inject=close:error=EIO"}), c.error);
        EXPECT_TRUE(c.left_as_it_must(zel_txt()));
        EXPECT_TRUE(std::regex_search(trace(), std::regex(R"(close\([0-9]+\) += -1 EIO)"))) << trace();
        EXPECT_EQ(std::distance(fs::directory_iterator(work_dir()), fs::directory_iterator()), 1);
        fs::remove(zel_txt());
    }
}

// The bytes of a seed as the system call hands them over, in strace's hex.
std::string seed_bytes(std::uint32_t seed)
{
    unsigned char bytes[sizeof seed];
    std::memcpy(bytes, &seed, sizeof seed);
    std::string hex;
    for (const unsigned char byte : bytes) {
        constexpr const char* digits = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

// The seeds whose digits are known, each handed to zel as getrandom's answer:
// its digit follows, so the seed is the one that getrandom gave, whole, and
// nothing else (the processor's random instruction, say) decides the digit.
TEST_F(RandomSource, SeedFromGetrandomDecidesTheDigit)
{
    for (const zel::test::KnownSeed known : zel::test::known_seeds) {
        const Finished finished =
            run_traced({"-e", "trace=getrandom", "-e", "inject=getrandom:poke_exit=@arg1=" + seed_bytes(known.seed)});
        EXPECT_EQ(expect_success(finished), known.digit) << "seed " << known.seed;
        // Four bytes, flags 0: the blocking call, which waits for the kernel's pool.
        EXPECT_TRUE(std::regex_search(trace(), std::regex(R"(getrandom\([^\n]*, 4, 0\) += 4)"))) << trace();
    }
}

TEST_F(RandomSource, FailingGetrandomLeavesZelTxtAlone)
{
    struct Case {
        const char* injected;
        std::string reason;
    };
    const Case cases[] = {
        {"error=EIO", std::strerror(EIO)},
        // What a sandbox that forbids the call answers.
        {"error=EPERM", std::strerror(EPERM)},
        {"retval=2", "getrandom gave 2 of 4 bytes"},
    };
    for (const Case& c : cases) {
        write_file(zel_txt(), "previous");
        const Finished finished = run_traced({"-e", std::string("inject=getrandom:") + c.injected});
        EXPECT_EQ(finished.status, 1) << c.injected;
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, zel::test::random_source_unavailable + c.reason + "\n");
        EXPECT_EQ(read_file(zel_txt()), "previous");
        EXPECT_EQ(std::distance(fs::directory_iterator(work_dir()), fs::directory_iterator()), 1);
    }
}

// Answers from getrandom that still give a seed, and the calls that give it.
TEST_F(RandomSource, MissingOrInterruptedGetrandomStillGivesADigit)
{
    struct Case {
        const char* injected;
        const char* trace_shows; // the call that gave the seed, or was asked again
    };
    const Case cases[] = {
        // A kernel older than getrandom: the seed then comes from /dev/urandom.
        {"error=ENOSYS", R"(read\([0-9]+</dev/urandom>, [^\n]*, 4\) += 4)"},
        // A signal during the wait for the kernel's pool at boot: asked again.
        // The C library's own calls (its allocator's) come first and take
        // some of the ten; zel's first call is among them.
        {"error=EINTR:when=1..10", R"(getrandom\([^\n]*, 4, 0\) += -1 EINTR)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.injected);
        expect_success(run_traced(
            {"-y", "-e", "trace=getrandom,openat,read", "-e", std::string("inject=getrandom:") + c.injected}));
        EXPECT_TRUE(std::regex_search(trace(), std::regex(c.trace_shows))) << trace();
        fs::remove(zel_txt());
    }
}

} // namespace
