// What the fleet agents (fleet_agent, servers_agent) share: their clocks,
// the lines they hold, the one record each push writes to the agent's log,
// and a sleep that SIGTERM cuts short.
#ifndef IC_BENCH_AGENT_LOG_H
#define IC_BENCH_AGENT_LOG_H

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "ic.h"

namespace agent_log {

inline long long now_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

inline long long now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The lines the batch holds, as the writer's counters tell.
inline long held_lines() {
    struct ic_counters c;
    ic_counters(&c, sizeof c);
    return static_cast<long>(c.lines_held);
}

// A push of what is held, if anything, logged to fd as
// "P <wall ms at its start> <status> <lines held before> <after> <push us>".
inline void logged_push(int fd) {
    const long before = held_lines();
    if (before == 0) return;
    const long long wall = now_ms(CLOCK_REALTIME);
    const long long start = now_us();
    ic_push();
    const long long took = now_us() - start;
    char record[128];
    const int n = snprintf(record, sizeof record, "P %lld %d %ld %ld %lld\n", wall, ic_push_status(), before,
                           held_lines(), took);
    (void)!write(fd, record, static_cast<size_t>(n));
}

inline void sleep_ms(long long ms) {
    if (ms <= 0) return;
    const timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);  // SIGTERM cuts it short
}

// An agent's life: at each of phase + k * period ms from its start (one
// whose time went by during a push is skipped, as agents do) a sample that
// `sample(seq)` builds, counting its lines in seq, and a logged push, until
// `stop` is set (by SIGTERM); then no more lines, and what is held goes
// while the servers take it, every 100 ms for at most 120 s; last the end
// record "E <lines built> <lines still held>". Returns the exit status.
template <typename Sample>
int run_agent(long long period, long long phase, int fd, const volatile sig_atomic_t &stop, Sample sample) {
    long long seq = 0;
    const long long start = now_ms(CLOCK_MONOTONIC);
    long long tick = 0;
    while (!stop) {
        sleep_ms(start + phase + tick * period - now_ms(CLOCK_MONOTONIC));
        if (stop) break;
        sample(seq);
        logged_push(fd);
        // The next sample time still ahead.
        const long long now = now_ms(CLOCK_MONOTONIC);
        do {
            ++tick;
        } while (start + phase + tick * period <= now);
    }
    const long long until = now_ms(CLOCK_MONOTONIC) + 120000;
    while (held_lines() > 0 && now_ms(CLOCK_MONOTONIC) < until) {
        logged_push(fd);
        if (held_lines() > 0) sleep_ms(100);
    }
    char record[64];
    const int n = snprintf(record, sizeof record, "E %lld %ld\n", seq, held_lines());
    (void)!write(fd, record, static_cast<size_t>(n));
    close(fd);
    return 0;
}

}  // namespace agent_log

#endif  // IC_BENCH_AGENT_LOG_H
