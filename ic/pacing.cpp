// Pacing: the "not before" time that a Retry-After, a backoff with full
// jitter or a spool's load sets, and the drain budget; ic_backoff, ic_drain.
#include "pacing.h"

#include "connection.h"
#include "ic.h"
#include "random.h"
#include "servers.h"
#include "spool.h"
#include "state.h"

namespace ic {
namespace {

constexpr long long longest_wait_ms = 10LL * 60 * 1000;  // what a Retry-After may ask for, at most
constexpr long longest_backoff_ms = 24L * 60 * 60 * 1000;  // ic_backoff's settings, at most: far from any overflow

long backoff_first_ms;     // ic_backoff; 0: no backoff
long backoff_max_ms;
long drain_max;            // ic_drain; 0: no budget
long long load_wait_ms;    // no push sends before this (monotonic), after a spool's load; 0: none
long loads_seen;           // spool loads that a start wait was drawn for

// Several servers wait after a failure whatever the settings: without
// ic_backoff, 1 s doubling to a minute.
constexpr long several_first_ms = 1000;
constexpr long several_max_ms = 60000;

// A time drawn evenly from 0 to bound_ms, both included (full jitter).
long long jitter(long long bound_ms) {
    return bound_ms <= 0 ? 0 : static_cast<long long>(random_draw() % static_cast<uint64_t>(bound_ms + 1));
}

// first_ms * 2^(k-1), at most max_ms.
long long doubled(long first_ms, long max_ms, long k) {
    long long bound = first_ms;
    for (long i = 1; i < k && bound < max_ms; ++i) bound *= 2;
    return bound < max_ms ? bound : max_ms;
}

// From now, `wait_ms` (at most ten minutes or a day) later: never near an
// overflow of the clock's milliseconds.
void wait_until_later(long long &not_before, long long wait_ms) {
    const long long at_ms = clock_ms() + wait_ms;
    if (at_ms > not_before) not_before = at_ms;
}

// With one server, waits are ic_hold's: without a held batch there is
// nothing to wait for. Several servers wait in any case, so that the
// lines go to those that answer.
bool waits_apply() { return hold_max > 0 || several_servers(); }

// Whether a push has lines for s: under IC_SERVERS_EVERY, those it has not
// taken; otherwise every server may take the batch.
bool wanted(const server &s, long complete) {
    return servers_how != IC_SERVERS_EVERY || !several_servers() || s.done < complete;
}

}  // namespace

bool push_deferred(long long &left_ms, long complete) {
    if (!waits_apply()) return false;
    const long long now = clock_ms();
    // Agents restarted together would drain what their spools kept
    // together: the first push after a load waits for a time drawn up to
    // ic_backoff's first_ms.
    if (hold_max > 0 && spool_loads() > loads_seen) {
        loads_seen = spool_loads();
        if (backoff_first_ms > 0) wait_until_later(load_wait_ms, jitter(backoff_first_ms));
    }
    left_ms = load_wait_ms - now;
    if (left_ms > 0) return true;
    // Deferred when every server the push would send to waits: for as long
    // as the first of them does.
    const int count = server_count > 0 ? server_count : 1;
    long long first_over = -1;
    for (int i = 0; i < count; ++i) {
        const server &s = servers[i];
        if (!wanted(s, complete)) continue;
        if (!waiting(s, now)) return false;
        if (first_over < 0 || s.not_before_ms < first_over) first_over = s.not_before_ms;
    }
    if (first_over < 0) return false;  // no server has anything to take: nothing is sent anyway
    left_ms = first_over - now;
    return true;
}

void after_attempt(server &s, bool failed, long long retry_after_ms) {
    if (!waits_apply()) return;
    if (!failed) {
        s.failed_in_a_row = 0;
        return;
    }
    ++s.failed_in_a_row;
    long long wait = 0;
    if (backoff_first_ms > 0) {
        wait = jitter(doubled(backoff_first_ms, backoff_max_ms, s.failed_in_a_row));
    } else if (several_servers()) {
        wait = doubled(several_first_ms, several_max_ms, s.failed_in_a_row);
    }
    if (retry_after_ms > wait) wait = retry_after_ms < longest_wait_ms ? retry_after_ms : longest_wait_ms;
    if (wait > 0) wait_until_later(s.not_before_ms, wait);
}

void after_push(bool failed, long long retry_after_ms) { after_attempt(servers[0], failed, retry_after_ms); }

long drain_budget() { return hold_max > 0 ? drain_max : 0; }

void pacing_seed(uint64_t seed) { random_seed(seed); }

void pacing_wait_over() {
    load_wait_ms = 0;
    for (server &s : servers) s.not_before_ms = 0;
}

uint64_t pacing_draw() { return random_draw(); }

void pacing_reset() {
    backoff_first_ms = backoff_max_ms = drain_max = 0;
    load_wait_ms = 0;
    loads_seen = 0;
    for (server &s : servers) {
        s.failed_in_a_row = 0;
        s.not_before_ms = 0;
    }
    random_reset();
}

}  // namespace ic

using namespace ic;

extern "C" {

void ic_backoff(long first_ms, long max_ms) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_backoff(%ld,%ld)\n", first_ms, max_ms);
    auto clamped = [](long ms) { return ms < 0 ? 0 : ms > longest_backoff_ms ? longest_backoff_ms : ms; };
    backoff_first_ms = clamped(first_ms);
    backoff_max_ms = clamped(max_ms) > backoff_first_ms ? clamped(max_ms) : backoff_first_ms;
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
