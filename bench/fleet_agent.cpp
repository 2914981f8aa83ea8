// fleet_agent: one agent of fleet_bench's fleet. Every period it builds a
// sample of LINES lines, spooled, and pushes to influxd on 127.0.0.1:8086;
// it logs each push and, when told to stop, what it built.
//
//   fleet_agent INDEX SEED PERIOD_MS PHASE_MS LINES TIMEOUT_MS SPOOL LOG [FIRST_MS MAX_MS DRAIN]
//
// A line: "disks,agent=a007,disk=d003 seq=41i,reads=..i,writes=..i,busy=.. <ms>",
// seq counting the agent's lines from 1, stamped by ic_hold with the clock at
// its close. The samples fall on PHASE_MS + k * PERIOD_MS from the start (a
// sample whose time went by during a push is skipped, as agents do). With
// FIRST_MS, MAX_MS and DRAIN it calls ic_backoff and ic_drain.
//
// LOG gets one record per push that had lines to send:
//   "P <wall ms at its start> <status> <lines held before> <after> <push us>"
// and, after SIGTERM, when it has pushed until nothing is held (every 100 ms,
// for at most 120 s): "E <lines built> <lines still held>".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ic.h"
#include "agent_log.h"
#include "ic_internal.h"

namespace {


volatile sig_atomic_t stop_asked;

void on_term(int) { stop_asked = 1; }

// splitmix64, for field values that differ from agent to agent and stay
// the same from run to run.
uint64_t state;
uint64_t draw() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

int log_fd = -1;

}  // namespace

int main(int argc, char **argv) {
    if (argc != 9 && argc != 12) {
        fprintf(stderr, "usage: fleet_agent INDEX SEED PERIOD_MS PHASE_MS LINES TIMEOUT_MS SPOOL LOG [FIRST_MS MAX_MS DRAIN]\n");
        return 2;
    }
    const int index = atoi(argv[1]);
    const uint64_t seed = strtoull(argv[2], nullptr, 10);
    const long long period = atoll(argv[3]);
    const long long phase = atoll(argv[4]);
    const int lines = atoi(argv[5]);
    log_fd = open(argv[8], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (period <= 0 || lines <= 0 || log_fd < 0) return 2;
    struct sigaction term{};
    term.sa_handler = on_term;
    sigaction(SIGTERM, &term, nullptr);

    char tags[32];
    snprintf(tags, sizeof tags, "agent=a%03d", index);
    ic_influx_database("127.0.0.1", 8086, "fleet");
    ic_tags(tags);
    ic_precision("ms");
    ic_timeout(atol(argv[6]));
    ic_spool(argv[7], 256L << 20);
    if (argc == 12) {
        ic_backoff(atol(argv[9]), atol(argv[10]));
        ic_drain(atol(argv[11]));
    }
    // The jitter of the backoff from a fixed seed of each agent's own, so
    // that a second run draws the same waits (the library seeds itself
    // from the system's randomness otherwise).
    state = seed * 1000003 + static_cast<uint64_t>(index);
    ic::pacing_seed(draw());

    long long reads = static_cast<long long>(draw() % 100000), writes = static_cast<long long>(draw() % 100000);
    return agent_log::run_agent(period, phase, log_fd, stop_asked, [&](long long &seq) {
        ic_measure("disks");
        for (int d = 0; d < lines; ++d) {
            char disk[16];
            snprintf(disk, sizeof disk, "d%03d", d);
            ic_sub(disk);
            ic_long("seq", ++seq);
            ic_long("reads", reads += static_cast<long long>(draw() % 500));
            ic_long("writes", writes += static_cast<long long>(draw() % 500));
            ic_double("busy", static_cast<double>(draw() % 100000) / 1000.0);
            ic_subend();
        }
        ic_measureend();
    });
}
