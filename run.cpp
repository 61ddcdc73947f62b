#include "zel.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <random>

namespace zel {

namespace {

int cannot_write(const char* path, int error, std::FILE* errors)
{
    std::fprintf(errors, "zel: cannot write %s: %s\n", path, std::strerror(error));
    return 1;
}

} // namespace

int run(std::uint32_t (*read_seed)(), const char* path, std::FILE* errors)
{
    // The seed comes first, so a failing random source never touches the file.
    std::uint32_t seed = 0;
    try {
        seed = read_seed();
    } catch (const std::exception& e) {
        std::fprintf(errors, "zel: random source unavailable: %s\n", e.what());
        return 1;
    }

    std::mt19937 gen(seed);
    const std::int32_t n = draw(gen);
    const char digit = static_cast<char>('0' + outcome(n));

    // Binary mode, so the file holds the one byte and nothing else on any system.
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return cannot_write(path, errno, errors);
    }
    if (std::fputc(digit, file) == EOF) {
        const int error = errno;
        (void)std::fclose(file);
        return cannot_write(path, error, errors);
    }
    // The byte is only in the file once the buffer is flushed, which fclose does.
    if (std::fclose(file) != 0) {
        return cannot_write(path, errno, errors);
    }
    return 0;
}

} // namespace zel
