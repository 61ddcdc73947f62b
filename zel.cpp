// zel: makes one weighted random choice among the outcomes 0, 1 and 2 (chances
// 64, 20 and 16 in 100) and leaves its digit in zel.txt in the current directory.
#include "zel.hpp"

#include <csignal>
#include <cstdio>

int main()
{
#ifdef SIGXFSZ
    // A write past the file-size limit (ulimit -f) then fails with EFBIG and
    // is reported like any failed write, instead of the signal's default
    // action ending zel without a word.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    return zel::run(zel::read_system_seed, "zel.txt", stderr);
}
