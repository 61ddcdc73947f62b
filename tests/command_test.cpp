// The zel program itself, started as a separate process in a scratch
// directory, the way a user or a script runs it.
#include "messages.hpp"
#include "odds.hpp"
#include "process.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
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

    zel::test::Process start(const std::vector<std::string>& args = {}, const std::string& input = {})
    {
        const fs::path capture = scratch_ / ("capture-" + std::to_string(started_++));
        return {ZEL_PROGRAM, args, work_dir(), input, capture};
    }

    Finished run(const std::vector<std::string>& args = {}, const std::string& input = {})
    {
        return start(args, input).wait();
    }

    // zel.txt alone in the directory, holding exactly one outcome digit.
    // Returns the digit.
    char expect_one_digit_alone() const
    {
        std::vector<fs::path> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(work_dir())) {
            entries.push_back(entry.path().filename());
        }
        EXPECT_EQ(entries, std::vector<fs::path>{"zel.txt"});
        const std::string content = read_file(zel_txt());
        EXPECT_TRUE(content == "0" || content == "1" || content == "2") << '"' << content << '"';
        return content.empty() ? '\0' : content[0];
    }

    // A successful run: status 0, nothing on the console, one digit on disk.
    char expect_success(const Finished& finished) const
    {
        EXPECT_EQ(finished.status, 0);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err, "");
        return expect_one_digit_alone();
    }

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

TEST_F(Command, DirectoryInTheWayFailsWithAMessage)
{
    fs::create_directory(zel_txt());
    const Finished finished = run();
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, as_written_by_process(cannot_write("zel.txt", zel::test::directory_error)));
    EXPECT_TRUE(fs::is_directory(zel_txt()));
    EXPECT_TRUE(fs::is_empty(zel_txt()));
}

TEST_F(Command, FullDeviceFailsWithAMessage)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no full device to link zel.txt to";
#else
    fs::create_symlink("/dev/full", zel_txt());
    const Finished finished = run();
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, as_written_by_process(cannot_write("zel.txt", ENOSPC)));
    EXPECT_TRUE(fs::is_symlink(zel_txt()));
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
TEST_F(Command, OutcomesFollowTheOdds)
{
    zel::test::OutcomeCounts counts{};
    for (int i = 0; i < ZEL_ODDS_RUNS; ++i) {
        const char digit = expect_success(run());
        ASSERT_TRUE(digit >= '0' && digit <= '2') << "run " << i;
        ++counts.at(static_cast<std::size_t>(digit - '0'));
    }
    EXPECT_LT(zel::test::chi_square(counts), zel::test::chi_square_limit)
        << ZEL_ODDS_RUNS << " runs: " << counts[0] << " : " << counts[1] << " : " << counts[2];
}

} // namespace
