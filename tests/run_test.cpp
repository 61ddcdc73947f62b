// zel::run in-process: the digit it leaves, and its failures with a seed
// source that throws and paths that cannot be written.
#include "known_seeds.hpp"
#include "messages.hpp"
#include "scratch.hpp"
#include "zel.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using zel::test::cannot_write;
using zel::test::read_file;
using zel::test::write_file;

// Runs zel::run with path and returns its status, with what it said in said.
int run(std::uint32_t (*read_seed)(), const fs::path& path, std::string& said, const zel::test::ScratchDir& scratch)
{
    const fs::path said_path = scratch / "said";
    std::FILE* errors = std::fopen(said_path.string().c_str(), "wb");
    if (errors == nullptr) {
        throw std::runtime_error("cannot open " + said_path.string());
    }
    const int status = zel::run(read_seed, path.string().c_str(), errors);
    std::fclose(errors);
    said = read_file(said_path);
    return status;
}

// zel::run takes a plain function for its seed: this one hands it given.
std::uint32_t given = 0;
std::uint32_t given_seed() { return given; }
std::uint32_t seed_30() { return 30; }
std::uint32_t source_that_throws() { throw std::runtime_error("entropy pool gone"); }
std::uint32_t source_that_cannot_open()
{
    std::random_device rd("no-such-source");
    return static_cast<std::uint32_t>(rd());
}

TEST(Run, WritesTheSeedsDigitAlone)
{
    for (const zel::test::KnownSeed known : zel::test::known_seeds) {
        zel::test::ScratchDir scratch;
        given = known.seed;
        std::string said;
        EXPECT_EQ(run(given_seed, scratch / "zel.txt", said, scratch), 0) << known.seed;
        EXPECT_EQ(said, "");
        EXPECT_EQ(read_file(scratch / "zel.txt"), std::string(1, known.digit)) << known.seed;
    }
}

TEST(Run, EmptiesALongerFileBeforeTheDigit)
{
    const zel::test::KnownSeed known = zel::test::known_seeds[0]; // digit 0
    zel::test::ScratchDir scratch;
    write_file(scratch / "zel.txt", "2222222222\r\n\xEF\xBB\xBF");
    given = known.seed;
    std::string said;
    EXPECT_EQ(run(given_seed, scratch / "zel.txt", said, scratch), 0);
    EXPECT_EQ(read_file(scratch / "zel.txt"), std::string(1, known.digit));
}

TEST(Run, FailingSeedSourceLeavesAnExistingFileAlone)
{
    // A source that throws, and the standard random device unable to open its source.
    for (auto* const read_seed : {source_that_throws, source_that_cannot_open}) {
        zel::test::ScratchDir scratch;
        write_file(scratch / "zel.txt", "previous");
        std::string said;
        EXPECT_EQ(run(read_seed, scratch / "zel.txt", said, scratch), 1);
        EXPECT_EQ(said.rfind(zel::test::random_source_unavailable, 0), 0U) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << "not one line: " << said;
        EXPECT_EQ(read_file(scratch / "zel.txt"), "previous");
    }
}

TEST(Run, FailingSeedSourceCreatesNoFile)
{
    zel::test::ScratchDir scratch;
    std::string said;
    EXPECT_EQ(run(source_that_throws, scratch / "zel.txt", said, scratch), 1);
    EXPECT_EQ(said, std::string(zel::test::random_source_unavailable) + "entropy pool gone\n");
    EXPECT_FALSE(fs::exists(scratch / "zel.txt"));
}

// Each way a write of zel.txt fails, as the command tests have them: the
// message, and what the failure leaves.
TEST(Run, FailedWritesAreReported)
{
    struct Case {
        const char* what;
        fs::path path; // in the scratch directory
        void (*arrange)(const fs::path& dir);
        zel::test::ErrorCode error;
        bool (*left_as_it_must)(const fs::path& dir);
    };
    const Case cases[] = {
        {"a folder in the way", "zel.txt", [](const fs::path& dir) { fs::create_directory(dir / "zel.txt"); },
         zel::test::directory_error,
         [](const fs::path& dir) { return fs::is_directory(dir / "zel.txt") && fs::is_empty(dir / "zel.txt"); }},
        {"a missing folder", fs::path("missing") / "zel.txt", [](const fs::path&) {},
         zel::test::missing_directory_error, [](const fs::path& dir) { return !fs::exists(dir / "missing"); }},
#ifndef _WIN32 // Windows has no full device to link zel.txt to
        {"zel.txt a link to the full device", "zel.txt",
         [](const fs::path& dir) { fs::create_symlink("/dev/full", dir / "zel.txt"); }, zel::test::disk_full_error,
         [](const fs::path& dir) { return fs::is_symlink(dir / "zel.txt"); }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zel::test::ScratchDir scratch;
        c.arrange(scratch.path());
        std::string said;
        EXPECT_EQ(run(seed_30, scratch / c.path, said, scratch), 1);
        EXPECT_EQ(said, cannot_write((scratch / c.path).string(), c.error));
        EXPECT_TRUE(c.left_as_it_must(scratch.path()));
    }
}

} // namespace
