/* The floor for one zel run: the least a program can do to leave the same
 * digit. One 32-bit seed from the kernel's random source, MT19937 seeded by
 * the standard single-value initialisation (with its whole-state twist before
 * the first output), the multiply-and-reject draw of 1..100, and one byte
 * written to zel.txt. Plain C and system calls, no error reporting. Its
 * draw's constants are zel's bands written again: tests/documents_test.py
 * holds them to what the code draws. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/random.h>
#include <unistd.h>

enum { N = 624, M = 397 };

static uint32_t state[N];
static int next = N;

static void seed(uint32_t s)
{
    state[0] = s;
    for (uint32_t i = 1; i < N; ++i) {
        state[i] = 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30)) + i;
    }
}

static uint32_t next_word(void)
{
    if (next == N) {
        int i = 0;
        for (; i < N - M; ++i) {
            const uint32_t y = (state[i] & 0x80000000u) | (state[i + 1] & 0x7fffffffu);
            state[i] = state[i + M] ^ (y >> 1) ^ (-(y & 1u) & 0x9908b0dfu);
        }
        for (; i < N - 1; ++i) {
            const uint32_t y = (state[i] & 0x80000000u) | (state[i + 1] & 0x7fffffffu);
            state[i] = state[i + M - N] ^ (y >> 1) ^ (-(y & 1u) & 0x9908b0dfu);
        }
        const uint32_t y = (state[N - 1] & 0x80000000u) | (state[0] & 0x7fffffffu);
        state[N - 1] = state[M - 1] ^ (y >> 1) ^ (-(y & 1u) & 0x9908b0dfu);
        next = 0;
    }
    uint32_t y = state[next++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

int main(void)
{
    uint32_t s;
    if (getrandom(&s, sizeof s, 0) != sizeof s) {
        return 1;
    }
    seed(s);

    uint64_t product = (uint64_t)next_word() * 100u;
    while ((uint32_t)product < 96u) {
        product = (uint64_t)next_word() * 100u;
    }
    const int n = (int)(product >> 32) + 1;
    const char digit = n <= 64 ? '0' : n <= 84 ? '1' : '2';

    const int fd = open("zel.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || write(fd, &digit, 1) != 1 || close(fd) != 0) {
        return 1;
    }
    return 0;
}
