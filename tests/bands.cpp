// Prints the outcome bands as zel draws them, one line each,
// "<outcome> <first number> <last number>", for the test that holds the
// documents to them (tests/documents_test.py).
#include "zel.hpp"

#include <cstdint>
#include <cstdio>
#include <random>

int main()
{
    // The numbers the draw gives, found by drawing: a million draws from a
    // fixed seed reach every one of a hundred (or of a thousand), and give
    // the same answer every time.
    std::mt19937 gen(1);
    std::int32_t low = zel::draw(gen);
    std::int32_t high = low;
    for (int i = 0; i < 1'000'000; ++i) {
        const std::int32_t n = zel::draw(gen);
        low = n < low ? n : low;
        high = n > high ? n : high;
    }
    // Each run of numbers with one outcome is a band.
    std::int32_t first = low;
    for (std::int32_t n = low; n <= high; ++n) {
        if (n == high || zel::outcome(n + 1) != zel::outcome(n)) {
            std::printf("%d %d %d\n", zel::outcome(n), static_cast<int>(first), static_cast<int>(n));
            first = n + 1;
        }
    }
    return 0;
}
