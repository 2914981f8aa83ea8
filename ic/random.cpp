// The random draws: splitmix64, seeded from getrandom (the clock and the
// process id when that cannot answer) in each process that draws.
#include "random.h"

#include <sys/random.h>
#include <unistd.h>

#include <ctime>

namespace ic {
namespace {

uint64_t state;   // the generator's; meaningful once seeded
bool seeded;
pid_t seeded_in;  // the process that seeded it: a child made by fork draws its own

}  // namespace

uint64_t random_draw() {
    // Children forked together would otherwise draw alike and, for their
    // waits, come back together.
    if (!seeded || seeded_in != getpid()) {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            timespec t{};
            clock_gettime(CLOCK_REALTIME, &t);
            seed = static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 20) ^ static_cast<uint64_t>(getpid());
        }
        random_seed(seed);
    }
    // splitmix64: enough for jitter and a starting place, which only have
    // to differ from agent to agent and from draw to draw.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

void random_seed(uint64_t seed) {
    state = seed;
    seeded = true;
    seeded_in = getpid();
}

void random_reset() {
    state = 0;
    seeded = false;
    seeded_in = 0;
}

}  // namespace ic
