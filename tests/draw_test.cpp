#include "known_seeds.hpp"
#include "odds.hpp"
#include "zel.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t pow2_31 = 0x8000'0000;
constexpr std::uint32_t max_word = 0xFFFF'FFFF;
// Words whose low product half is exactly 96 (the lowest taken) and 92 (discarded).
constexpr auto low_96_word = static_cast<std::uint32_t>((24 * (std::uint64_t{1} << 32) + 96) / 100);
constexpr auto low_92_word = static_cast<std::uint32_t>((23 * (std::uint64_t{1} << 32) + 92) / 100);

// Hands out a fixed list of words and counts how many were taken.
class ScriptedWords {
public:
    using result_type = std::uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return max_word; }

    explicit ScriptedWords(std::vector<result_type> words) : words_(std::move(words)) {}
    result_type operator()() { return words_.at(taken_++); }
    std::size_t taken() const { return taken_; }

private:
    std::vector<result_type> words_;
    std::size_t taken_ = 0;
};

using zel::test::KnownSeed;

class SeededDraw : public testing::TestWithParam<KnownSeed> {};

TEST_P(SeededDraw, GivesTheSameNumberAndOutcomeEverywhere)
{
    const KnownSeed known = GetParam();
    std::mt19937 gen(known.seed);
    const std::int32_t n = zel::draw(gen);
    EXPECT_EQ(n, known.n);
    EXPECT_EQ('0' + zel::outcome(n), known.digit);
}

INSTANTIATE_TEST_SUITE_P(KnownSeeds, SeededDraw, testing::ValuesIn(zel::test::known_seeds));

struct WordsCase {
    std::vector<std::uint32_t> words;
    std::int32_t n;
    std::size_t taken;
};

void PrintTo(const WordsCase& c, std::ostream* os)
{
    *os << "words";
    for (const std::uint32_t word : c.words) {
        *os << ' ' << word;
    }
    *os << " give " << c.n;
}

class ScriptedDraw : public testing::TestWithParam<WordsCase> {};

TEST_P(ScriptedDraw, MapsWordsAndTakesOnlyWhatItNeeds)
{
    const WordsCase& c = GetParam();
    ScriptedWords gen(c.words);
    EXPECT_EQ(zel::draw(gen), c.n);
    EXPECT_EQ(gen.taken(), c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Words, ScriptedDraw,
    testing::Values(
        // Taken at once: low half 100 or more.
        WordsCase{{1, 7}, 1, 1}, WordsCase{{max_word, 7}, 100, 1}, WordsCase{{pow2_31 + 1, 7}, 51, 1},
        // Low half below 100 but not below 96: still taken.
        WordsCase{{low_96_word, 7}, 25, 1},
        // Low half below 96: discarded, and the next word decides.
        WordsCase{{0, 1, 7}, 1, 2}, WordsCase{{pow2_31, max_word, 7}, 100, 2},
        WordsCase{{low_92_word, pow2_31 + 1, 7}, 51, 2}, WordsCase{{0, pow2_31, low_92_word, low_96_word, 7}, 25, 4}));

TEST(Outcome, BandEdges)
{
    struct Case {
        std::int32_t n;
        int outcome;
    };
    for (const Case c : {Case{1, 0}, Case{64, 0}, Case{65, 1}, Case{84, 1}, Case{85, 2}, Case{100, 2}}) {
        EXPECT_EQ(zel::outcome(c.n), c.outcome) << "n = " << c.n;
    }
}

// The draw and bands together keep the odds. The generator is seeded with a
// constant, so the counts are the same on every run; the smallest slip, one
// value in the wrong band, pushes the statistic to several hundred.
TEST(Odds, MillionDrawsFollowTheOdds)
{
    zel::test::OutcomeCounts counts{};
    std::mt19937 gen(20261213);
    for (int i = 0; i < 1'000'000; ++i) {
        const std::int32_t n = zel::draw(gen);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, 100);
        ++counts.at(static_cast<std::size_t>(zel::outcome(n)));
    }
    EXPECT_LT(zel::test::chi_square(counts), zel::test::chi_square_limit)
        << counts[0] << " : " << counts[1] << " : " << counts[2];
}

} // namespace
