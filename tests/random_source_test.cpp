// The system's random source in-process: seeds that differ, and the random
// device fallback reading, and failing on, files that stand in for the device.
#include "scratch.hpp"
#include "zel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#ifdef __linux__
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using zel::test::write_file;

// A source stuck on one value, as some processors' random instructions are,
// fails this; sixteen fair 32-bit seeds share a value about once in
// 36 million tries.
TEST(SystemSeed, DiffersFromReadToRead)
{
    std::set<std::uint32_t> seeds;
    for (int i = 0; i < 16; ++i) {
        seeds.insert(zel::read_system_seed());
    }
    EXPECT_EQ(seeds.size(), 16U);
}

#ifndef _WIN32

TEST(SeedFile, SeedIsTheFirstFourBytesWhole)
{
    zel::test::ScratchDir scratch;
    using namespace std::string_view_literals;
    const std::string_view first_four = "\x1e\x01\x00\x80"sv;
    write_file(scratch / "device", std::string(first_four) + "and more");
    std::uint32_t expected = 0;
    std::memcpy(&expected, first_four.data(), sizeof expected);
    EXPECT_EQ(zel::read_seed_file((scratch / "device").c_str()), expected);
}

TEST(SeedFile, FailuresNameThePathAndTheReason)
{
    zel::test::ScratchDir scratch;
    fs::create_directory(scratch / "directory");
    write_file(scratch / "empty", "");
    write_file(scratch / "short", "\x01\x02\x03");
    struct Case {
        const char* name;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", std::strerror(ENOENT)},
        {"directory", std::strerror(EISDIR)},
        {"empty", "unexpected end of file"},
        {"short", "unexpected end of file"},
    };
    for (const Case& c : cases) {
        const std::string path = (scratch / c.name).string();
        try {
            zel::read_seed_file(path.c_str());
            ADD_FAILURE() << path << " gave a seed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), path + ": " + c.reason);
        }
    }
}

#endif

#ifdef __linux__

std::atomic<int> signals_handled{0};
int handled_write_end = -1; // where the handler says that it ran

// Whether the process waits in a read of a FIFO: asleep, and where the
// kernel names the wait, in its pipe_read (anon_pipe_read on newer kernels).
bool waits_in_read(pid_t process)
{
    const std::string task = "/proc/" + std::to_string(process) + "/task/" + std::to_string(process);
    const std::string stat = zel::test::read_file(task + "/stat");
    const std::size_t state = stat.rfind(')');
    if (state == std::string::npos || stat.compare(state, 3, ") S") != 0) {
        return false;
    }
    const std::string wchan = zel::test::read_file(task + "/wchan");
    return wchan.find("pipe_read") != std::string::npos || wchan.empty() || wchan == "0";
}

// Waits until the reader has taken every byte written to the FIFO and waits
// in a read again: a new wait, as taking the bytes ended the one before.
void wait_for_read(pid_t reader, int fifo)
{
    const auto unread = [fifo] {
        int count = 0;
        return ::ioctl(fifo, FIONREAD, &count) != 0 || count != 0;
    };
    while (unread() || !waits_in_read(reader)) {
        ::usleep(1000);
    }
}

// A device that answers slowly: a FIFO that a child process writes the seed
// into in two pieces, each after a signal has interrupted the read that
// waits for it. The read is resumed after each interruption (EINTR) and
// after the short first piece, until the four bytes are whole. The feeder is
// a process, not a thread: under qemu-i386, a signal that reaches one thread
// of a program with two leaves it with the other's thread-local storage.
TEST(SeedFile, InterruptedAndShortReadsAreResumed)
{
    zel::test::ScratchDir scratch;
    const fs::path device = scratch / "device";
    ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0) << std::strerror(errno);
    // Held open for writing by the feeder, so that zel's open does not wait
    // for a writer, and its reads wait for bytes rather than end; once the
    // feeder is gone, they end.
    const int writer = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    int handled[2];
    ASSERT_EQ(::pipe2(handled, O_CLOEXEC), 0) << std::strerror(errno);
    handled_write_end = handled[1];
    // Without SA_RESTART, so that the signal ends the read with EINTR.
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {
        signals_handled.fetch_add(1);
        [[maybe_unused]] const ssize_t said = ::write(handled_write_end, "!", 1);
    };
    sigemptyset(&interrupt.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &before), 0);
    signals_handled = 0;

    using namespace std::string_view_literals;
    const std::string_view pieces[] = {"\x1e\x01"sv, "\x00\x80" "and more"sv};
    const pid_t reader = ::getpid();
    const pid_t feeder = ::fork();
    ASSERT_GE(feeder, 0) << std::strerror(errno);
    if (feeder == 0) {
        int status = 0;
        try {
            for (const std::string_view piece : pieces) {
                wait_for_read(reader, writer);
                char ran = 0;
                if (::kill(reader, SIGUSR1) != 0 || ::read(handled[0], &ran, 1) != 1) {
                    status = 1;
                    break;
                }
                wait_for_read(reader, writer);
                if (::write(writer, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
                    status = 1;
                    break;
                }
            }
        } catch (...) {
            status = 1;
        }
        ::_exit(status);
    }
    ::close(writer);
    std::string failure;
    std::uint32_t seed = 0;
    try {
        seed = zel::read_seed_file(device.c_str());
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    // Where the read ended early, the feeder still waits for it.
    ::kill(feeder, SIGKILL);
    ::waitpid(feeder, nullptr, 0);
    ::sigaction(SIGUSR1, &before, nullptr);
    ::close(handled[0]);
    ::close(handled[1]);
    EXPECT_EQ(failure, "");
    std::uint32_t expected = 0;
    std::memcpy(&expected, "\x1e\x01\x00\x80", sizeof expected);
    EXPECT_EQ(seed, expected);
    EXPECT_EQ(signals_handled.load(), 2);
}

#endif

} // namespace
