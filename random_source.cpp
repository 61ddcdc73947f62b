// The seed's source: the operating system's own random generator, asked
// directly.
//
// Not std::random_device. Its default source is each library's choice, and
// libstdc++ on x86-64 takes the processor's RDSEED or RDRAND instruction
// first. Some processors get those wrong, returning 0 or 0xFFFFFFFF call after
// call, and zel would then write the same digit run after run. The tokens
// that steer a library to the system differ from one library to the next
// (libc++ takes an unknown token for a device path), and none of them falls
// back to /dev/urandom where getrandom is missing. The system's generator
// mixes many sources and never rests on one instruction alone.
#ifdef _WIN32
#define _CRT_RAND_S // declares rand_s; it must come before <stdlib.h>
#endif

#include "zel.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <stdlib.h>
#else
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#elif defined(ZEL_HAVE_GETENTROPY) && __has_include(<sys/random.h>)
#include <sys/random.h> // where macOS declares getentropy
#endif
#endif

namespace zel {

#ifndef _WIN32

std::uint32_t read_seed_file(const char* path)
{
    const int rd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (rd < 0) {
        throw std::runtime_error(std::string(path) + ": " + std::strerror(errno));
    }
    std::uint32_t seed = 0;
    auto* const bytes = reinterpret_cast<unsigned char*>(&seed);
    std::size_t got = 0;
    const char* failure = nullptr;
    while (got < sizeof seed && failure == nullptr) {
        const ssize_t count = ::read(rd, bytes + got, sizeof seed - got);
        if (count > 0) {
            got += static_cast<std::size_t>(count);
        } else if (count == 0) {
            failure = "unexpected end of file";
        } else if (errno != EINTR) {
            failure = std::strerror(errno);
        }
    }
    (void)::close(rd);
    if (failure != nullptr) {
        throw std::runtime_error(std::string(path) + ": " + failure);
    }
    return seed;
}

#endif

std::uint32_t read_system_seed()
{
    std::uint32_t seed = 0;
#if defined(_WIN32)
    // The C runtime's rand_s is the system's generator (RtlGenRandom), and
    // msvcrt.dll, which every Windows has, exports it.
    unsigned int value = 0;
    if (const errno_t error = rand_s(&value); error != 0) {
        throw std::runtime_error(std::strerror(error));
    }
    seed = value;
#elif defined(__linux__)
    // Flags 0: the kernel's generator, blocking only until it is first
    // seeded at boot; a signal may interrupt that wait. The kernel gives up
    // to 256 bytes whole, so a short count is a fault, not a part to resume.
    // A kernel older than the call (3.17) says ENOSYS.
    ssize_t count = 0;
    while ((count = ::getrandom(&seed, sizeof seed, 0)) < 0 && errno == EINTR) {
    }
    if (count < 0) {
        if (errno == ENOSYS) {
            return read_seed_file("/dev/urandom");
        }
        throw std::runtime_error(std::strerror(errno));
    }
    if (static_cast<std::size_t>(count) != sizeof seed) {
        throw std::runtime_error("getrandom gave " + std::to_string(count) + " of " + std::to_string(sizeof seed) + " bytes");
    }
#elif defined(ZEL_HAVE_GETENTROPY)
    if (::getentropy(&seed, sizeof seed) != 0) {
        throw std::runtime_error(std::strerror(errno));
    }
#else
    seed = read_seed_file("/dev/urandom");
#endif
    return seed;
}

} // namespace zel
