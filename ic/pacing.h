// Pacing after an outage (ic_backoff, ic_drain, Retry-After): the time
// before which no push sends, the backoff drawn after a failed push, and the
// budget of line text one push may send.
#ifndef IC_PACING_H
#define IC_PACING_H

#include <cstdint>

namespace ic {

struct server;

// Before a push sends anything (of its `complete` bytes): true while no
// server may be sent to, for `left_ms` more milliseconds: in the wait after
// a spool's load, or in the wait of every server the push would send to (a
// Retry-After, a backoff; under IC_SERVERS_EVERY the servers that have lines
// to take). With one server only under ic_hold. It reads the clock and
// nothing else.
bool push_deferred(long long &left_ms, long complete = 0);

// After a push's attempt on s: `failed` when it met a failure that may heal,
// with the wait its last reply asked for (Retry-After of a 429 or 503, in
// ms; -1 for none). Starts s's wait: ic_backoff's draw, or with several
// servers and no backoff 1 s doubling to 60 s; the longer Retry-After. With
// one server only under ic_hold; a push that met no such failure sets the
// count back.
void after_attempt(server &s, bool failed, long long retry_after_ms);
// The same for the first server (one server's push, and tests).
void after_push(bool failed, long long retry_after_ms);

// The most line text one push may send (ic_drain), 0 for no bound; only
// while the batch is held, which keeps the rest.
long drain_budget();

// Test hooks: the generator of the backoff's draws seeded (the library
// seeds it from the system's randomness), and pacing as a new process has
// it.
void pacing_seed(uint64_t seed);
void pacing_reset();
// Test hook: every wait under way is over, as if its time had passed.
void pacing_wait_over();
// Test hook: the generator's next raw draw, as the backoff takes it.
uint64_t pacing_draw();

}  // namespace ic

#endif  // IC_PACING_H
