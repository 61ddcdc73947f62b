/*
 * Gives a running test its own folder under the system's temporary directory, and reads and writes
 * whole files as raw bytes, throwing on failure.
 */
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace zel::test {

namespace {

long process_id()
{
#ifdef _WIN32
    return _getpid();
#else
    return getpid();
#endif
}

} // namespace

ScratchDir::ScratchDir()
{
    // This is null outside a running test, so a ScratchDir cannot be a global. One test gets the
    // same name each time: a second ScratchDir made while the first lives would wipe its files.
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "zel-";
    name += test->test_suite_name();
    name += '.';
    name += test->name();
    name += '-';
    name += std::to_string(process_id());
    // Parameterised tests have slashes in their names.
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directory(path_);
}

ScratchDir::~ScratchDir()
{
    // The overload with an error code reports failure without throwing, as an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing here brings out errors, such as a full disk, that the stream's destructor would
    // swallow.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace zel::test
