// The system's random source in-process: seeds that differ, and the random
// device fallback reading, and failing on, files that stand in for the device.
#include "scratch.hpp"
#include "zel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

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

} // namespace
