// The whole of zel's logic: the draw of a number from 1 to 100, its band, the
// system's seed, and one run from a seed source to the output file.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zel {

// Draws a number from 1 to 100 from a generator of 32-bit words by Lemire's
// multiply-and-reject method. It is written out rather than taken from
// std::uniform_int_distribution because the standard leaves that mapping to
// each library, and they differ: this way one seed gives one number
// everywhere. It takes exactly the words the method needs, almost always one.
template <class Gen>
std::int32_t draw(Gen& gen)
{
    static_assert(Gen::min() == 0 && Gen::max() == 0xFFFF'FFFF,
                  "draw needs a generator of whole 32-bit words");
    constexpr std::uint64_t range = 100;
    // 2^32 mod 100: the words whose low product half falls below this are
    // the surplus that would favour some values, so they are drawn again.
    constexpr std::uint32_t threshold = (std::uint64_t{1} << 32) % range;

    std::uint64_t product = std::uint64_t{static_cast<std::uint32_t>(gen())} * range;
    if (static_cast<std::uint32_t>(product) < range) {
        while (static_cast<std::uint32_t>(product) < threshold) {
            product = std::uint64_t{static_cast<std::uint32_t>(gen())} * range;
        }
    }
    return static_cast<std::int32_t>(product >> 32) + 1;
}

// The outcome code of a drawn number: 1-64 gives 0, 65-84 gives 1, 85-100 gives 2.
constexpr int outcome(std::int32_t n)
{
    if (n <= 64) {
        return 0;
    }
    if (n <= 84) {
        return 1;
    }
    return 2;
}

// One seed from the operating system's random source. Throws
// std::runtime_error, with the system's reason, when the source fails.
std::uint32_t read_system_seed();

#ifndef _WIN32
// One seed from a random device such as /dev/urandom, the fallback where the
// system has no call for it. Throws std::runtime_error, naming the path and
// the system's reason, when the device cannot be opened or read whole.
std::uint32_t read_seed_file(const char* path);
#endif

// Why the last C library call on a file failed, taken straight after it:
// errno, and on Windows the system's own error code (_doserrno), which the C
// runtime maps onto a few errno values and so loses. clear_file_error forgets
// both earlier codes before the calls, as not every failure sets them.
struct FileError {
    int error;
    unsigned long system_error; // 0 where there is none
};
void clear_file_error();
FileError last_file_error();

// Writes "zel: cannot write <path>: <reason>" as one line to errors, the
// reason in the system's words: on Windows its message for the system's
// code, in the user's language; elsewhere, and where there is no code,
// strerror.
void report_cannot_write(const char* path, FileError why, std::FILE* errors);

// Reads one seed from read_seed and draws; then empties the file at path,
// creating it where it is missing, and writes the outcome digit into it.
// Returns the exit status: 0 when the digit is in the file, 1 otherwise,
// after one line on errors. A seed source that throws leaves the file
// untouched; a write that fails leaves it empty.
int run(std::uint32_t (*read_seed)(), const char* path, std::FILE* errors);

} // namespace zel
