#include "zel.hpp"

#include <exception>
#include <random>

namespace zel {

namespace {

int cannot_write(const char* path, FileError why, std::FILE* errors)
{
    report_cannot_write(path, why, errors);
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
    clear_file_error();
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return cannot_write(path, last_file_error(), errors);
    }
    // The byte is only in the file once the buffer is flushed. The flush is
    // checked here, not left to fclose: some C runtimes (wine's among them)
    // return 0 from fclose after its flush failed on a full disk.
    if (std::fputc(digit, file) == EOF || std::fflush(file) != 0) {
        const FileError why = last_file_error();
        (void)std::fclose(file);
        return cannot_write(path, why, errors);
    }
    if (std::fclose(file) != 0) {
        return cannot_write(path, last_file_error(), errors);
    }
    return 0;
}

} // namespace zel
