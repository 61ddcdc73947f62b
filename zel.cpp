// zel: makes one weighted random choice among the outcomes 0, 1 and 2 (chances
// 64, 20 and 16 in 100) and leaves its digit in zel.txt in the current directory.
#include "zel.hpp"

#include <cstdio>

int main()
{
    return zel::run(zel::read_system_seed, "zel.txt", stderr);
}
