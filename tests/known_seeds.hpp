// The seeds whose draws are known: MT19937's first words from each, mapped
// onto 1..100 by hand. Every system must give these numbers and digits; the
// draw, run and command tests each reach them by another road.
#pragma once

#include <cstdint>
#include <ostream>

namespace zel::test {

struct KnownSeed {
    std::uint32_t seed;
    std::int32_t n;
    char digit;
};

// Short enough to read in a test's name.
inline void PrintTo(const KnownSeed& known, std::ostream* os)
{
    *os << "seed " << known.seed << " gives " << known.n;
}

// Both ends of each band.
inline constexpr KnownSeed known_seeds[] = {
    {0, 55, '0'}, {106, 1, '0'}, {230, 64, '0'}, {30, 65, '1'}, {44, 84, '1'}, {15, 85, '2'}, {319, 100, '2'},
};

} // namespace zel::test
