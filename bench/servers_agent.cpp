// servers_agent: one agent of servers_bench's fleet. Every period it builds
// a sample of LINES lines, held (ic_hold), and pushes it, IC_SERVERS_SPREAD
// over the VictoriaMetrics nodes on 127.0.0.1 at PORT...; it logs each push
// and, when told to stop, what it built.
//
//   servers_agent INDEX PERIOD_MS PHASE_MS LINES TIMEOUT_MS LOG PORT...
//
// A line: "fleet,agent=a007,line=3 seq=41i <ms>", seq counting the agent's
// lines from 1, stamped by ic_hold with the clock at its close (ic_trim: the
// nodes are 1.79.5). The samples fall on PHASE_MS + k * PERIOD_MS from the
// start (one whose time went by during a push is skipped). The rotation's
// first node is drawn from a seed of the agent's own (its INDEX), so that a
// second run spreads alike.
//
// LOG gets one record per push that had lines to send:
//   "P <wall ms at its start> <status> <lines held before> <after> <push us>"
// and, after SIGTERM, when it has pushed until nothing is held (every 100 ms,
// for at most 120 s): "E <lines built> <lines still held>".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ic.h"
#include "agent_log.h"
#include "ic_internal.h"

namespace {


volatile sig_atomic_t stop_asked;

void on_term(int) { stop_asked = 1; }

int log_fd = -1;

}  // namespace

int main(int argc, char **argv) {
    if (argc < 8) {
        fprintf(stderr, "usage: servers_agent INDEX PERIOD_MS PHASE_MS LINES TIMEOUT_MS LOG PORT...\n");
        return 2;
    }
    const int index = atoi(argv[1]);
    const long long period = atoll(argv[2]);
    const long long phase = atoll(argv[3]);
    const int lines = atoi(argv[4]);
    log_fd = open(argv[6], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (period <= 0 || lines <= 0 || log_fd < 0) return 2;
    struct sigaction term {};
    term.sa_handler = on_term;
    sigaction(SIGTERM, &term, nullptr);

    ic::pacing_seed(static_cast<uint64_t>(index) + 1);
    ic_influx_database("127.0.0.1", atol(argv[7]), "fleet");
    for (int i = 8; i < argc; ++i) ic_add_server("127.0.0.1", atol(argv[i]));
    ic_servers(IC_SERVERS_SPREAD);
    ic_trim(1);
    ic_precision("ms");
    ic_timeout(atol(argv[5]));
    ic_hold(64L << 20);

    return agent_log::run_agent(period, phase, log_fd, stop_asked, [&](long long &seq) {
        for (int l = 0; l < lines; ++l) {
            char tags[48];
            snprintf(tags, sizeof tags, "agent=a%03d,line=%d", index, l);
            ic_tags(tags);
            ic_measure("fleet");
            ic_long("seq", ++seq);
            ic_measureend();
        }
    });
}
