// The agent that the spool tests run as a child process, kill and start
// again on the same file: it sets the library up as a monitoring agent
// would, then runs the steps given on its command line in order.
//
//   spool_agent PORT DATABASE STEP...
//     spool=PATH        ic_spool(PATH, 64 MiB)
//     off               ic_spool(NULL, 0)
//     line=N            one line "spool,t=a seq=Ni", stamped 1700000000000 + N ms
//     push              ic_push, then "status=N" on stdout
//     split=N           ic_split(N)
//     drain=N           ic_drain(N)
//     backoff=FIRST,MAX ic_backoff(FIRST, MAX)
//     wait              "ready" on stdout, then one byte from stdin (at most 30 s)
//     debug=N           ic_debug(N)
//     every=PORT        a second server, 127.0.0.1:PORT, and IC_SERVERS_EVERY
//     pad=N             the lines built from then on carry a field
//                       pad="x...x" of N bytes (at most 4000), so that the
//                       file grows to its compaction within the loop
//     flock_delay=MS    the library's next flock() waits MS milliseconds first,
//                       so that another process can act between its open and
//                       its lock
//     loop=FIRST,BASE   the crash loop: a line every 10 ms, numbered from
//                       FIRST and stamped BASE + its number, and a push after
//                       every third; "P n t" on fd 3 before each push and
//                       "R n t" after it returned, n the last number built
//                       before it and t the CLOCK_MONOTONIC time in ns. Ends
//                       by itself after 30 s unless killed.
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ic.h"

namespace {

const long long fixed_base = 1700000000000LL;

char pad[4001];  // "" but for pad=N

void line(long long seq, long long base) {
    ic_timestamp(base + seq);
    ic_measure("spool");
    ic_long("seq", seq);
    if (pad[0] != '\0') ic_string("pad", pad);
    ic_measureend();
}

void push() {
    ic_push();
    printf("status=%d\n", ic_push_status());
    fflush(stdout);
}

// One write(2) a report, so that a kill right after it loses nothing that
// the test has not got.
void report(char what, long long seq) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[64];
    const int n = snprintf(text, sizeof text, "%c %lld %lld\n", what, seq, now.tv_sec * 1000000000LL + now.tv_nsec);
    (void)!write(3, text, static_cast<size_t>(n));
}

void crash_loop(long long first, long long base) {
    ic_timeout(1000);
    long long seq = first;
    const timespec tick{0, 10 * 1000 * 1000};
    for (int i = 1; i <= 3000; ++i) {
        line(seq++, base);
        if (i % 3 == 0) {
            report('P', seq - 1);
            ic_push();
            report('R', seq - 1);
        }
        nanosleep(&tick, nullptr);
    }
}

bool starts(const char *step, const char *word) { return strncmp(step, word, strlen(word)) == 0; }

long flock_delay_ms;

}  // namespace

// The library is linked in statically: its flock() is this one.
extern "C" int flock(int fd, int operation) {
    if (flock_delay_ms > 0) {
        const timespec pause{flock_delay_ms / 1000, (flock_delay_ms % 1000) * 1000000};
        flock_delay_ms = 0;
        nanosleep(&pause, nullptr);
    }
    return static_cast<int>(syscall(SYS_flock, fd, operation));
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: spool_agent PORT DATABASE STEP...\n");
        return 2;
    }
    ic_influx_database("127.0.0.1", atol(argv[1]), argv[2]);
    ic_influx_userpw("admin", "admin-pw");
    ic_tags("t=a");
    ic_precision("ms");
    ic_timeout(10000);
    for (int i = 3; i < argc; ++i) {
        const char *step = argv[i];
        if (starts(step, "spool=")) {
            ic_spool(step + 6, 64L << 20);
        } else if (strcmp(step, "off") == 0) {
            ic_spool(nullptr, 0);
        } else if (starts(step, "line=")) {
            line(atoll(step + 5), fixed_base);
        } else if (strcmp(step, "push") == 0) {
            push();
        } else if (starts(step, "split=")) {
            ic_split(atol(step + 6));
        } else if (starts(step, "drain=")) {
            ic_drain(atol(step + 6));
        } else if (starts(step, "backoff=")) {
            const char *comma = strchr(step, ',');
            if (comma == nullptr) return 2;
            ic_backoff(atol(step + 8), atol(comma + 1));
        } else if (strcmp(step, "wait") == 0) {
            printf("ready\n");
            fflush(stdout);
            pollfd p{0, POLLIN, 0};
            char byte;
            if (poll(&p, 1, 30000) != 1 || read(0, &byte, 1) != 1) return 3;
        } else if (starts(step, "flock_delay=")) {
            flock_delay_ms = atol(step + 12);
        } else if (starts(step, "every=")) {
            ic_add_server("127.0.0.1", atol(step + 6));
            ic_servers(IC_SERVERS_EVERY);
        } else if (starts(step, "pad=")) {
            const long n = atol(step + 4);
            if (n < 0 || n >= static_cast<long>(sizeof pad)) return 2;
            memset(pad, 'x', static_cast<size_t>(n));
            pad[n] = '\0';
        } else if (starts(step, "debug=")) {
            ic_debug(atoi(step + 6));
        } else if (starts(step, "loop=")) {
            const char *comma = strchr(step, ',');
            if (comma == nullptr) return 2;
            crash_loop(atoll(step + 5), atoll(comma + 1));
        } else {
            fprintf(stderr, "spool_agent: unknown step %s\n", step);
            return 2;
        }
    }
    return 0;
}
