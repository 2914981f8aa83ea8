// unix_socket_bench [--smoke] [N [RUNS]]: N one-line pushes to a real influxd
// that it starts itself with its HTTP on 127.0.0.1:8086 and on a Unix socket
// (ic_unix_socket), over TCP on loopback and over the socket, with
// ic_keep_alive off (a new connection each push) and on. For each: the wall
// time, this process's CPU and influxd's CPU per push (its /proc/<pid>/stat
// times); medians of RUNS runs (3), the four in turn. Prints the table and an
// (info) row a way in the shape of scripts/bench.sh's. --smoke: 20 pushes,
// one run. Run it in a private network namespace (scripts/in-netns.sh): it
// takes port 8086.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_times.h"
#include "ic.h"
#include "ic_internal.h"
#include "process.h"

namespace {

using cpu_times::now_us;
using cpu_times::self_cpu_us;
using cpu_times::server_cpu_us;

struct Cost {
    double wall = 0, cpu = 0, server = 0;  // microseconds per push
};

enum Way { tcp_off, tcp_on, socket_off, socket_on, ways };
const char *const way_names[ways] = {"TCP on loopback, a new connection each push", "TCP on loopback, kept",
                                     "Unix socket, a new connection each push", "Unix socket, kept"};

// N pushes one way: false when one was not delivered.
bool pushes(Way way, const std::string &socket_path, pid_t server, int n, Cost &c) {
    ic::reset_state();
    if (way == socket_off || way == socket_on) ic_unix_socket(socket_path.c_str());
    ic_influx_database("127.0.0.1", 8086, "bench");
    ic_keep_alive(way == tcp_on || way == socket_on ? 10000 : 0);
    ic_tags("bench=unix_socket");
    const double wall = now_us(), cpu = self_cpu_us(), server_cpu = server_cpu_us(server);
    bool delivered = true;
    for (int i = 0; i < n && delivered; ++i) {
        ic_measure("bench");
        ic_long("v", i);
        ic_measureend();
        ic_push();
        delivered = ic_push_status() == 204;
    }
    c.wall = (now_us() - wall) / n;
    c.cpu = (self_cpu_us() - cpu) / n;
    c.server = (server_cpu_us(server) - server_cpu) / n;
    ic::reset_state();
    if (!delivered) fprintf(stderr, "unix_socket_bench: %s: a push was not delivered\n", way_names[way]);
    return delivered;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            numbers.push_back(atoi(argv[i]));
        }
    }
    const int n = smoke ? 20 : numbers.size() > 0 ? numbers[0] : 2000;
    const int runs = smoke ? 1 : numbers.size() > 1 ? numbers[1] : 3;
    char tmpl[] = "/tmp/ic-unix-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl, socket_path = dir + "/influxd.sock";
    const ic_test::Run started =
        ic_test::run_program({"/usr/bin/env", "IC_INFLUXD_SOCKET=" + socket_path, IC_SOURCE_DIR "/scripts/start-influxd.sh",
                              dir + "/influxd", "false"},
                             "", 60);
    const pid_t server = started.status == 0 ? static_cast<pid_t>(atol(started.out.c_str())) : 0;
    if (server <= 0) {
        printf("SKIPPED: influxd did not start: %s%s", started.out.c_str(), started.err.c_str());
        ic_test::run_program({"/bin/rm", "-rf", dir});
        return 77;
    }
    ic_test::run_program({"/usr/bin/curl", "-s", "-XPOST", "http://127.0.0.1:8086/query", "--data-urlencode",
                          "q=CREATE DATABASE bench"});
    std::vector<Cost> costs[ways];
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run) {
        for (int w = 0; w < ways && ok; ++w) {
            Cost c;
            ok = pushes(static_cast<Way>(w), socket_path, server, n, c);
            costs[w].push_back(c);
        }
    }
    kill(server, SIGTERM);
    for (int i = 0; i < 100 && kill(server, 0) == 0; ++i) usleep(100000);
    if (kill(server, 0) == 0) kill(server, SIGKILL);
    ic_test::run_program({"/bin/rm", "-rf", dir});
    if (!ok) return 1;
    printf("%d one-line pushes to influxd, medians of %d runs, per push in microseconds:\n", n, runs);
    printf("%-46s %10s %12s %12s\n", "way", "wall", "client CPU", "server CPU");
    double wall[ways], cpu[ways];
    for (int w = 0; w < ways; ++w) {
        std::vector<double> a, b, s;
        for (const Cost &c : costs[w]) {
            a.push_back(c.wall);
            b.push_back(c.cpu);
            s.push_back(c.server);
        }
        wall[w] = median(a);
        cpu[w] = median(b);
        printf("%-46s %10.0f %12.0f %12.0f\n", way_names[w], wall[w], cpu[w], median(s));
    }
    if (smoke) return 0;
    for (int kept = 0; kept < 2; ++kept) {
        const int t = kept ? tcp_on : tcp_off, u = kept ? socket_on : socket_off;
        char ours[64], reference[64], ratio[16];
        snprintf(ours, sizeof ours, "%.0f us, %.0f us CPU", wall[u], cpu[u]);
        snprintf(reference, sizeof reference, "%.0f us, %.0f us CPU TCP", wall[t], cpu[t]);
        snprintf(ratio, sizeof ratio, "%.2f", wall[u] / wall[t]);
        printf("| %-34s | %-14s | %-22s | %7s | %-12s | %-4s |\n",
               kept ? "unix socket push, kept" : "unix socket push, new each", ours, reference, ratio, "(info)", "yes");
    }
    return 0;
}
