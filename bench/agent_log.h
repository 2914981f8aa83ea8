// What the fleet agents (fleet_agent, servers_agent) share: their clocks,
// the lines they hold, the one record each push writes to the agent's log,
// and a sleep that SIGTERM cuts short.
#ifndef IC_BENCH_AGENT_LOG_H
#define IC_BENCH_AGENT_LOG_H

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

}  // namespace agent_log

#endif  // IC_BENCH_AGENT_LOG_H
