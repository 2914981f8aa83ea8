// keepalive_bench [--smoke] [N [RUNS]]: N one-line pushes to a real influxd
// on 127.0.0.1:8086 that it starts itself, plain, then over HTTPS (the
// certificates of make-test-certs.sh): by the library with ic_keep_alive off
// (a new connection each push; over HTTPS also with no TLS session offered)
// and on, beside curl (one process, N requests on one connection) and
// Python's requests.Session. For each: the wall time, the client's CPU and
// influxd's CPU per push (its /proc/<pid>/stat times), and the connections
// influxd accepted (the namespace's PassiveOpens). The library is timed in
// this process; curl and Python as child processes (wait4), by the
// difference between a run of N requests and one of 1, so that their
// start-up and first connection drop out. Medians of RUNS runs (3), the
// clients in turn. Prints the table, then a row per target in the shape of
// scripts/bench.sh's. --smoke: 20 pushes, one run, no targets. Run it in a
// private network namespace (scripts/in-netns.sh): it takes port 8086.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_times.h"
#include "ic.h"
#include "ic_internal.h"
#include "loopback.h"
#include "process.h"

extern char **environ;

namespace {

using cpu_times::cpu_us;
using cpu_times::now_us;
using cpu_times::self_cpu_us;
using cpu_times::server_cpu_us;

// What one client spent on one push, in microseconds, and the connections
// the server accepted for all of them.
struct Cost {
    double wall = 0;
    double cpu = 0;
    double server = 0;
    long long connections = 0;
};

// The clients, in the order they run and are shown.
enum Client { ic_off, ic_off_no_session, ic_on, curl_kept, python_kept, clients };
const char *const client_names[clients] = {
    "ic, keep-alive off (a new connection each push)", "ic, keep-alive off, no TLS session offered",
    "ic, keep-alive on", "curl, one process, one kept-alive connection", "Python requests.Session (kept alive)"};

// Connections the namespace's listeners accepted so far.
long long accepted() { return ic_test::tcp_counter("PassiveOpens"); }

// A reading of every clock at once; the cost of what ran between two.
struct Reading {
    double wall, cpu, server;
    long long connections;
};
Reading read_clocks(pid_t server, double client_cpu) {
    return Reading{now_us(), client_cpu, server_cpu_us(server), accepted()};
}
Cost cost_between(const Reading &a, const Reading &b, int pushes) {
    Cost c;
    c.wall = (b.wall - a.wall) / pushes;
    c.cpu = (b.cpu - a.cpu) / pushes;
    c.server = (b.server - a.server) / pushes;
    c.connections = b.connections - a.connections;
    return c;
}

struct Server {
    pid_t pid = 0;
    bool https = false;
    std::string dir, certs;
    std::string url() const { return std::string(https ? "https" : "http") + "://127.0.0.1:8086"; }
};

bool start_server(Server &s, bool https) {
    std::vector<std::string> argv = {IC_SOURCE_DIR "/scripts/start-influxd.sh", s.dir + "/influxd", "false"};
    if (https) argv.insert(argv.end(), {s.certs + "/server.pem", s.certs + "/server.key"});
    const ic_test::Run r = ic_test::run_program(argv, "", 60);
    s.pid = r.status == 0 ? static_cast<pid_t>(atol(r.out.c_str())) : 0;
    s.https = https;
    if (s.pid <= 0) fprintf(stderr, "keepalive_bench: influxd did not start: %s%s", r.out.c_str(), r.err.c_str());
    return s.pid > 0;
}

void stop_server(Server &s) {
    if (s.pid <= 0) return;
    kill(s.pid, SIGTERM);
    for (int i = 0; i < 100 && kill(s.pid, 0) == 0; ++i) usleep(100000);
    if (kill(s.pid, 0) == 0) kill(s.pid, SIGKILL);
    s.pid = 0;
}

// argv as a child process with its output in out_file (or /dev/null): its
// wall and CPU time (wait4) in the reading `after`, against `before` taken
// just ahead of it; false when it did not exit 0.
bool run_child(const std::vector<std::string> &argv, const std::string &out_file, const Server &s, Reading &before,
               Reading &after) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.empty() ? "/dev/null" : out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    before = read_clocks(s.pid, 0);
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    after = read_clocks(s.pid, cpu_us(u));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The library's N pushes: false when one was not delivered.
bool ic_pushes(const Server &s, Client client, int n, Cost &c) {
    ic::reset_state();
    ic_influx_database("127.0.0.1", 8086, "bench");
    if (s.https) ic_https((s.certs + "/ca.pem").c_str());
    ic_keep_alive(client == ic_on ? 10000 : 0);
    ic::offer_sessions = client != ic_off_no_session;
    ic_tags(client == ic_on ? "client=ic_on" : "client=ic_off");
    bool delivered = true;
    const Reading before = read_clocks(s.pid, self_cpu_us());
    for (int i = 0; i < n && delivered; ++i) {
        ic_measure("bench");
        ic_long("v", i);
        ic_measureend();
        ic_push();
        delivered = ic_push_status() == 204;
    }
    const Reading after = read_clocks(s.pid, self_cpu_us());
    ic::reset_state();  // closes a kept connection, offers sessions again
    c = cost_between(before, after, n);
    if (!delivered) fprintf(stderr, "keepalive_bench: %s: a push was not delivered\n", client_names[client]);
    return delivered;
}

// A child client's cost per request: the difference between a run of n
// requests and one of 1, over n - 1. `argv_for(k)` is the command for k
// requests; `check(k)` says whether its run did them all.
bool child_pushes(const Server &s, const char *name, const std::function<std::vector<std::string>(int)> &argv_for,
                  const std::function<bool(int)> &check, const std::string &out_file, int n, Cost &c) {
    Reading one_before{}, one_after{}, n_before{}, n_after{};
    if (!run_child(argv_for(1), out_file, s, one_before, one_after) || !check(1) ||
        !run_child(argv_for(n), out_file, s, n_before, n_after) || !check(n)) {
        fprintf(stderr, "keepalive_bench: %s failed\n", name);
        return false;
    }
    const Cost one = cost_between(one_before, one_after, 1);
    const Cost all = cost_between(n_before, n_after, 1);
    c.wall = (all.wall - one.wall) / (n - 1);
    c.cpu = (all.cpu - one.cpu) / (n - 1);
    c.server = (all.server - one.server) / (n - 1);
    c.connections = all.connections;
    return true;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Cost median_cost(const std::vector<Cost> &runs) {
    std::vector<double> wall, cpu, server, connections;
    for (const Cost &c : runs) {
        wall.push_back(c.wall);
        cpu.push_back(c.cpu);
        server.push_back(c.server);
        connections.push_back(static_cast<double>(c.connections));
    }
    Cost m;
    m.wall = median(wall);
    m.cpu = median(cpu);
    m.server = median(server);
    m.connections = static_cast<long long>(median(connections));
    return m;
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
    const int n = smoke ? 20 : !numbers.empty() && numbers[0] > 1 ? numbers[0] : 2000;
    const int runs = smoke ? 1 : numbers.size() > 1 && numbers[1] > 0 ? numbers[1] : 3;
    signal(SIGPIPE, SIG_IGN);
    // Another server on the port would answer in place of the one started
    // here.
    const int probe = ic_test::connect_loopback(8086);
    if (probe >= 0) {
        close(probe);
        fprintf(stderr, "keepalive_bench: something listens on 127.0.0.1:8086; run it under scripts/in-netns.sh\n");
        return 1;
    }
    if (ic_test::run_program({"/usr/bin/python3", "-c", "import requests"}).status != 0) {
        fprintf(stderr, "keepalive_bench: /usr/bin/python3 has no requests (Debian's python3-requests)\n");
        return 1;
    }
    char dir[] = "/tmp/ic-keepalive-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    Server server;
    server.dir = dir;
    server.certs = server.dir + "/certs";
    const std::string out_file = server.dir + "/out";
    const std::string body_file = server.dir + "/body";
    std::ofstream(body_file) << "bench,client=curl v=1i\n";
    // curl reads one url line per request from a config file.
    auto curl_config = [&server](int k) {
        const std::string path = server.dir + "/curl-" + std::to_string(k) + ".cfg";
        std::ofstream cfg(path);
        for (int i = 0; i < k; ++i) cfg << "url = \"" << server.url() << "/write?db=bench\"\n";
        return path;
    };
    auto curl_argv = [&](int k) {
        std::vector<std::string> a = {"/usr/bin/curl", "-s", "--http1.1", "--noproxy", "*",
                                      "--data-binary", "@" + body_file, "-w", "%{http_code}\\n", "-K", curl_config(k)};
        if (server.https) a.insert(a.end(), {"--cacert", server.certs + "/ca.pem"});
        return a;
    };
    // Every request of curl's run was answered 204, and on one connection
    // (the counts show it too).
    auto curl_done = [&out_file](int k) {
        std::string expected;
        for (int i = 0; i < k; ++i) expected += "204\n";
        return read_file(out_file) == expected;
    };
    auto python_argv = [&server](int k) {
        std::vector<std::string> a = {"/usr/bin/python3", IC_SOURCE_DIR "/bench/keepalive_requests.py",
                                      server.url() + "/write?db=bench", std::to_string(k)};
        if (server.https) a.push_back(server.certs + "/ca.pem");
        return a;
    };
    auto exited_zero = [](int) { return true; };

    std::vector<Cost> samples[2][clients];
    bool failed = ic_test::run_program({IC_SOURCE_DIR "/scripts/make-test-certs.sh", server.certs}).status != 0;
    if (failed) fprintf(stderr, "keepalive_bench: cannot make the certificates (openssl)\n");
    for (int https = 0; https < 2 && !failed; ++https) {
        if (!start_server(server, https != 0)) {
            failed = true;
            break;
        }
        std::vector<std::string> create = {"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "10"};
        if (server.https) create.insert(create.end(), {"--cacert", server.certs + "/ca.pem"});
        create.insert(create.end(), {server.url() + "/query", "--data-urlencode", "q=CREATE DATABASE bench"});
        ic_test::run_program(create);
        // Unmeasured pushes first: the shard is made, the server warm.
        Cost warm;
        failed = !ic_pushes(server, ic_on, 200, warm);
        for (int r = 0; r < runs && !failed; ++r) {
            for (int client = 0; client < clients && !failed; ++client) {
                if (client == ic_off_no_session && https == 0) continue;
                Cost c;
                if (client == curl_kept) {
                    failed = !child_pushes(server, "curl", curl_argv, curl_done, out_file, n, c);
                } else if (client == python_kept) {
                    failed = !child_pushes(server, "python", python_argv, exited_zero, "", n, c);
                } else {
                    failed = !ic_pushes(server, static_cast<Client>(client), n, c);
                }
                samples[https][client].push_back(c);
            }
        }
        stop_server(server);
    }
    ic_test::run_program({"/bin/rm", "-rf", dir});
    if (failed) return 1;

    Cost m[2][clients];
    for (int https = 0; https < 2; ++https) {
        for (int client = 0; client < clients; ++client) m[https][client] = median_cost(samples[https][client]);
    }
    auto cell = [](const Cost &c, bool none) {
        char text[96];
        if (none) return std::string("- | -");
        snprintf(text, sizeof text, "%.0f / %.0f / %.0f us | %lld", c.wall, c.cpu, c.server, c.connections);
        return std::string(text);
    };
    printf("| client, %d one-line pushes%s | plain: wall / client CPU / server CPU per push | connections | "
           "HTTPS: wall / client CPU / server CPU per push | connections |\n|---|---|---|---|---|\n",
           n, runs > 1 ? (", medians of " + std::to_string(runs)).c_str() : "");
    for (int client = 0; client < clients; ++client) {
        printf("| %s | %s | %s |\n", client_names[client],
               cell(m[0][client], client == ic_off_no_session).c_str(), cell(m[1][client], false).c_str());
    }
    printf("\n");
    bool all_met = true;
    auto row = [&](const char *what, double ours, double theirs, const char *reference, bool info) {
        const double ratio = ours / theirs;
        const bool met = info || ratio <= 1.0;
        all_met = all_met && met;
        char a[32], b[40];
        snprintf(a, sizeof a, "%.0f us", ours);
        snprintf(b, sizeof b, "%.0f us %s", theirs, reference);
        printf("| %-34s | %-14s | %-22s | %7.2f | %-12s | %-4s |\n", what, a, b, ratio, info ? "(info)" : "<= 1.00",
               smoke ? "-" : met ? "yes" : "NO");
    };
    row("keep-alive https: CPU vs curl", m[1][ic_on].cpu, m[1][curl_kept].cpu, "curl", false);
    row("keep-alive https: wall vs curl", m[1][ic_on].wall, m[1][curl_kept].wall, "curl", false);
    row("keep-alive plain: CPU vs off", m[0][ic_on].cpu, m[0][ic_off].cpu, "off", false);
    row("keep-alive plain: wall vs off", m[0][ic_on].wall, m[0][ic_off].wall, "off", false);
    row("keep-alive off https: sessions", m[1][ic_off].cpu, m[1][ic_off_no_session].cpu, "none offered", true);
    return smoke || all_met ? 0 : 2;
}
