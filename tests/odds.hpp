// Judging outcome counts against the odds 64:20:16.
#pragma once

#include <array>
#include <cstddef>

namespace zel::test {

using OutcomeCounts = std::array<long, 3>;

// Pearson's chi-square statistic of the counts against the odds.
inline double chi_square(const OutcomeCounts& counts)
{
    constexpr std::array<double, 3> chances{0.64, 0.20, 0.16};
    double total = 0;
    for (const long count : counts) {
        total += static_cast<double>(count);
    }
    double statistic = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double expected = total * chances[i];
        const double deviation = static_cast<double>(counts[i]) - expected;
        statistic += deviation * deviation / expected;
    }
    return statistic;
}

// With two degrees of freedom a fair draw exceeds x with chance exp(-x / 2);
// this limit is exceeded once in ten million, so a false failure is rarer
// than one in a million with room to spare.
inline constexpr double chi_square_limit = 32.24;

} // namespace zel::test
