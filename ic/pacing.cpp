// Pacing: the "not before" time that a Retry-After, a backoff with full
// jitter or a spool's load sets, and the drain budget; ic_backoff, ic_drain.
#include "pacing.h"

#include <sys/random.h>
#include <unistd.h>

#include <ctime>

#include "connection.h"
#include "ic.h"
#include "spool.h"
#include "state.h"

namespace ic {
namespace {

constexpr long long longest_wait_ms = 10LL * 60 * 1000;  // what a Retry-After may ask for, at most

long backoff_first_ms;     // ic_backoff; 0: no backoff
long backoff_max_ms;
long drain_max;            // ic_drain; 0: no budget
long failed_in_a_row;      // pushes that failed in a way that may heal, since the last that did not
long long not_before_ms;   // no push sends before this (monotonic); 0: none
long loads_seen;           // spool loads that a start wait was drawn for

uint64_t draws;  // the generator's state; 0 until first use
bool seeded;

// splitmix64: enough for jitter, which only has to differ from agent to
// agent and from push to push.
uint64_t next_draw() {
    if (!seeded) {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            timespec t{};
            clock_gettime(CLOCK_REALTIME, &t);
            seed = static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 20) ^ static_cast<uint64_t>(getpid());
        }
        draws = seed;
        seeded = true;
    }
    uint64_t z = (draws += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A time drawn evenly from 0 to bound_ms, both included (full jitter).
long long jitter(long long bound_ms) {
    return bound_ms <= 0 ? 0 : static_cast<long long>(next_draw() % static_cast<uint64_t>(bound_ms + 1));
}

// The backoff's bound after k failed pushes in a row: first_ms * 2^(k-1),
// at most max_ms.
long long backoff_bound(long k) {
    long long bound = backoff_first_ms;
    for (long i = 1; i < k && bound < backoff_max_ms; ++i) bound *= 2;
    return bound < backoff_max_ms ? bound : backoff_max_ms;
}

void wait_until(long long at_ms) {
    if (at_ms > not_before_ms) not_before_ms = at_ms;
}

}  // namespace

bool push_deferred(long long &left_ms) {
    if (hold_max <= 0) return false;
    const long long now = clock_ms();
    // Agents restarted together would drain what their spools kept
    // together: the first push after a load waits for a time drawn up to
    // ic_backoff's first_ms.
    if (spool_loads() > loads_seen) {
        loads_seen = spool_loads();
        if (backoff_first_ms > 0) wait_until(now + jitter(backoff_first_ms));
    }
    left_ms = not_before_ms - now;
    return left_ms > 0;
}

void after_push(bool failed, long long retry_after_ms) {
    if (hold_max <= 0) return;
    if (!failed) {
        failed_in_a_row = 0;
        return;
    }
    ++failed_in_a_row;
    long long wait = backoff_first_ms > 0 ? jitter(backoff_bound(failed_in_a_row)) : 0;
    if (retry_after_ms > wait) wait = retry_after_ms < longest_wait_ms ? retry_after_ms : longest_wait_ms;
    if (wait > 0) wait_until(clock_ms() + wait);
}

long drain_budget() { return hold_max > 0 ? drain_max : 0; }

void pacing_seed(uint64_t seed) {
    draws = seed;
    seeded = true;
}

void pacing_wait_over() { not_before_ms = 0; }

void pacing_reset() {
    backoff_first_ms = backoff_max_ms = drain_max = failed_in_a_row = 0;
    not_before_ms = 0;
    loads_seen = 0;
    draws = 0;
    seeded = false;
}

}  // namespace ic

using namespace ic;

extern "C" {

void ic_backoff(long first_ms, long max_ms) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_backoff(%ld,%ld)\n", first_ms, max_ms);
    backoff_first_ms = first_ms > 0 ? first_ms : 0;
    backoff_max_ms = max_ms > backoff_first_ms ? max_ms : backoff_first_ms;
}

void ic_drain(long max_bytes) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_drain(%ld)\n", max_bytes);
    if (max_bytes > 0 && hold_max <= 0) {
        // Without a held batch the lines over the budget would be lost.
        say("warning: \"ic_drain needs ic_hold or ic_spool, ignored.\" max_bytes=%ld\n", max_bytes);
        return;
    }
    drain_max = max_bytes > 0 ? max_bytes : 0;
}

}  // extern "C"
