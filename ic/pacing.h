// Pacing after an outage (ic_backoff, ic_drain, Retry-After): the time
// before which no push sends, the backoff drawn after a failed push, and the
// budget of line text one push may send.
#ifndef IC_PACING_H
#define IC_PACING_H

#include <cstdint>

namespace ic {

// Before a push sends anything, under ic_hold: true while a wait is under
// way (a Retry-After, a backoff, the wait after a spool's load), in which
// no push sends; it reads the clock and nothing else. The milliseconds
// left go to `left_ms`.
bool push_deferred(long long &left_ms);

// After a push: `failed` when it stopped at a failure that may heal (its
// lines kept under ic_hold), with the wait its last reply asked for
// (Retry-After of a 429 or 503, in ms; -1 for none). Sets the next wait.
void after_push(bool failed, long long retry_after_ms);

// The most line text one push may send (ic_drain), 0 for no bound; only
// while the batch is held, which keeps the rest.
long drain_budget();

// Test hooks: the generator of the backoff's draws seeded (the library
// seeds it from the system's randomness), and pacing as a new process has
// it.
void pacing_seed(uint64_t seed);
void pacing_reset();
// Test hook: the wait under way is over, as if its time had passed.
void pacing_wait_over();
// Test hook: the generator's next raw draw, as the backoff takes it.
uint64_t pacing_draw();

}  // namespace ic

#endif  // IC_PACING_H
