// servers_bench: several servers against real VictoriaMetrics nodes that it
// starts itself. First, the time of a push of 100 lines under
// IC_SERVERS_FAILOVER with ic_timeout, the first server healthy, refusing
// (nothing listens) or dropping every SYN (a full accept queue), once with
// the first's wait over before each push (each push meets the failure) and
// once within its wait; beside one server alone. Medians. Then a fleet of
// agents (servers_agent, one process each: the library's state is the
// process's) SPREAD over three nodes, one of them stopped (SIGINT) for a
// while and started again: the lines lost (want 0), the lines stored twice,
// the slowest push, the connects the stopped node refused (its waits spare
// the others). Run it in a private network namespace
// (scripts/in-netns.sh): it takes ports 8428 to 8430.
//
//   servers_bench [--smoke] [--part push|fleet|both] [--agents N] [--outage-s N] [--dir DIR]
//
// Prints a table per part and rows in the shape of scripts/bench.sh's.
// Exits 0 when the fleet lost no line (and every push of the first part was
// delivered), 1 when it did, 77 when a node could not be started, 2 on a
// usage error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "fleet_runs.h"
#include "loopback.h"
#include "process.h"

namespace {

using fleet_runs::Agent;
using fleet_runs::Push;
using fleet_runs::read_log;
using fleet_runs::spawn;

struct Options {
    bool smoke = false;
    std::string part = "both";
    int agents = 50;
    int outage_s = 30;
    int warmup_s = 10;
    int after_s = 15;
    long period_ms = 1000;
    int lines = 5;
    long timeout_ms = 5000;
    std::string dir;
};

const int node_ports[3] = {8428, 8429, 8430};

long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

pid_t start_node(const std::string &dir, int port) {
    const ic_test::Run r = ic_test::run_program(
        {IC_SOURCE_DIR "/scripts/start-victoria-metrics.sh", dir + "/node-" + std::to_string(port), std::to_string(port)},
        "", 60);
    const pid_t pid = r.status == 0 ? static_cast<pid_t>(atol(r.out.c_str())) : 0;
    if (pid <= 0) printf("%s%s", r.out.c_str(), r.err.c_str());
    return pid > 0 ? pid : 0;
}

// Stops a node (SIGINT: it flushes what it took) and waits for its end,
// at most 10 s, then kills it.
void stop_node(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) usleep(50000);
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    pid = 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// --- push time -----------------------------------------------------------

// A listener whose accept queue is full: every SYN to it is dropped, for as
// long as it lives.
class SynDropper {
  public:
    SynDropper() {
        int port = 0;
        fd_ = ic_test::listen_loopback(0, port);
        port_ = port;
        listen(fd_, 0);  // room for one connection, which is never accepted
        for (int i = 0; i < 2; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr = ic_test::loopback_address(port_);
            connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            queued_.push_back(c);
        }
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 5000);
    }
    ~SynDropper() {
        for (int c : queued_) close(c);
        close(fd_);
    }
    SynDropper(const SynDropper &) = delete;
    SynDropper &operator=(const SynDropper &) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> queued_;
};

struct PushCase {
    const char *label;
    int first_port;  // 0: one server alone, the second
    bool wait_over;  // the first's wait ended before each push: each meets its failure
    int rounds;
};

struct PushResult {
    std::string label;
    double median_ms = 0, max_ms = 0;
    int rounds = 0, delivered = 0;
};

PushResult time_pushes(const PushCase &c, long timeout_ms) {
    ic::reset_state();
    if (c.first_port != 0) {
        ic_influx_database("127.0.0.1", c.first_port, "bench");
        ic_add_server("127.0.0.1", node_ports[1]);
    } else {
        ic_influx_database("127.0.0.1", node_ports[1], "bench");
    }
    ic_trim(1);
    ic_precision("ms");
    ic_tags("run=push");
    ic_timeout(timeout_ms);
    PushResult r;
    r.label = c.label;
    r.rounds = c.rounds;
    std::vector<double> ms;
    const int saved = dup(2);  // the covered failures' warnings are not the figures
    const int none = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(none, 2);
    for (int k = 0; k < c.rounds; ++k) {
        for (int i = 0; i < 100; ++i) {
            ic_timestamp(1700000000000LL + k * 100 + i);
            ic_measure("push");
            ic_long("v", i);
            ic_measureend();
        }
        if (c.wait_over) ic::pacing_wait_over();
        const double t0 = now_us();
        ic_push();
        ms.push_back((now_us() - t0) / 1000);
        r.delivered += ic_push_status() == 204;
    }
    dup2(saved, 2);
    close(saved);
    close(none);
    // The first push makes the first connections (and, within the wait,
    // meets the failure that starts it): it is not one of the figures.
    ms.erase(ms.begin());
    r.median_ms = median(ms);
    r.max_ms = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    ic::reset_state();
    return r;
}

// 0 when every push was delivered, 1 when one was not, 77 when a node did
// not start.
int push_part(const Options &o, const std::string &dir) {
    pid_t first = start_node(dir, node_ports[0]), second = start_node(dir, node_ports[1]);
    if (first == 0 || second == 0) {
        stop_node(first);
        stop_node(second);
        return 77;
    }
    const long timeout_ms = 1000;
    const int refused = ic_test::refused_port();
    SynDropper drops;
    const int n = o.smoke ? 5 : 52, slow = o.smoke ? 2 : 10;  // the first push of each is left out
    const std::vector<PushCase> cases = {
        {"one server alone", 0, false, n},
        {"failover: first healthy", node_ports[0], false, n},
        {"failover: refusing, each push", refused, true, n},
        {"failover: refusing, in its wait", refused, false, n},
        {"failover: SYNs dropped, each push", drops.port(), true, slow},
        {"failover: SYNs dropped, in wait", drops.port(), false, n},
    };
    std::vector<PushResult> results;
    for (const PushCase &c : cases) results.push_back(time_pushes(c, timeout_ms));
    stop_node(first);
    stop_node(second);

    printf("\nA push of 100 lines (about 3 KiB) to VictoriaMetrics nodes, IC_SERVERS_FAILOVER, ic_timeout(%ld):\n",
           timeout_ms);
    printf("| first server | pushes | delivered | median ms | max ms (the first push of each left out) |\n"
           "|---|---|---|---|---|\n");
    bool all = true;
    for (const PushResult &r : results) {
        const std::string shown = r.label.rfind("failover: ", 0) == 0 ? r.label.substr(10) : r.label;
        printf("| %s | %d | %d | %.2f | %.2f |\n", shown.c_str(), r.rounds, r.delivered, r.median_ms, r.max_ms);
        all = all && r.delivered == r.rounds;
    }
    const double alone = results[0].median_ms;
    for (size_t i = 1; i < results.size(); ++i) {
        const PushResult &r = results[i];
        char ours[32], ref[48], ratio[16];
        snprintf(ours, sizeof ours, "%.2f ms", r.median_ms);
        snprintf(ref, sizeof ref, "%.2f ms alone", alone);
        snprintf(ratio, sizeof ratio, "%.2f", alone > 0 ? r.median_ms / alone : 0);
        // A first that drops SYNs costs at most half the limit.
        const bool syn_each = r.label == "failover: SYNs dropped, each push";
        const bool met = r.delivered == r.rounds && (!syn_each || r.median_ms <= timeout_ms / 2.0 + alone + 50);
        printf("| %-34s | %-14s | %-22s | %7s | %-12s | %-4s |\n", r.label.c_str(),
               ours, ref, ratio, syn_each ? "<= T/2 + 1" : "(info)", met ? "yes" : "NO");
    }
    return all ? 0 : 1;
}

// --- the fleet -----------------------------------------------------------

// The seq values a node stores, by agent ("a007"): a line stored twice
// shows twice.
void exported(int port, std::map<std::string, std::vector<long long>> &by_agent) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ic_test::run_program({"/usr/bin/curl", "-s", "--max-time", "10", base + "/internal/force_flush"});
    const ic_test::Run r = ic_test::run_program({"/usr/bin/curl", "-s", "--max-time", "60", base + "/api/v1/export",
                                                 "--data-urlencode", "match[]=fleet_seq", "-d", "start=0", "-d",
                                                 "end=" + std::to_string(wall_ms() / 1000 + 3600)},
                                                "", 90);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find("\"agent\":\"");
        size_t v = line.find("\"values\":[");
        if (a == std::string::npos || v == std::string::npos) continue;
        const std::string agent = line.substr(a + 9, line.find('"', a + 9) - a - 9);
        v += 10;
        const size_t end = line.find(']', v);
        if (end == std::string::npos) continue;
        while (v < end) {  // each number ends in ',' or in the ']' at end
            by_agent[agent].push_back(atoll(line.c_str() + v));
            v = line.find_first_of(",]", v) + 1;
        }
    }
}

// 0 when no line was lost, 1 when one was, 77 when a node did not start.
int fleet_part(const Options &o, const std::string &dir) {
    pid_t nodes[3] = {0, 0, 0};
    bool up = true;
    for (int i = 0; i < 3; ++i) up = up && (nodes[i] = start_node(dir, node_ports[i])) > 0;
    if (!up) {
        for (pid_t &p : nodes) stop_node(p);
        return 77;
    }
    ic_test::run_program({"/bin/mkdir", "-p", dir + "/agents"});
    std::mt19937 gen(1);
    std::vector<Agent> agents(static_cast<size_t>(o.agents));
    for (int i = 0; i < o.agents; ++i) {
        Agent &a = agents[static_cast<size_t>(i)];
        const std::string base = dir + "/agents/" + std::to_string(i);
        a.log = base + ".log";
        std::vector<std::string> argv = {IC_AGENT_PATH,
                                         std::to_string(i),
                                         std::to_string(o.period_ms),
                                         std::to_string(gen() % static_cast<unsigned long>(o.period_ms)),
                                         std::to_string(o.lines),
                                         std::to_string(o.timeout_ms),
                                         a.log};
        for (int port : node_ports) argv.push_back(std::to_string(port));
        a.pid = spawn(argv, base + ".err");
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.warmup_s));
    const long long stopped = wall_ms();
    const long long refused_before = ic_test::tcp_counter("AttemptFails");
    stop_node(nodes[1]);
    const long long stop_took = wall_ms() - stopped;
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(stopped)) +
                                  std::chrono::seconds(o.outage_s));
    const long long refused = ic_test::tcp_counter("AttemptFails") - refused_before;
    nodes[1] = start_node(dir, node_ports[1]);
    const long long restarted = wall_ms();
    std::this_thread::sleep_for(std::chrono::seconds(o.after_s));
    for (const Agent &a : agents) kill(a.pid, SIGTERM);
    int failed = 0;
    const long long until = wall_ms() + 150000;
    for (Agent &a : agents) {
        int status = 0;
        while (waitpid(a.pid, &status, WNOHANG) == 0) {
            if (wall_ms() > until) {
                kill(a.pid, SIGKILL);
                waitpid(a.pid, &status, 0);
                break;
            }
            usleep(50000);
        }
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<std::string, std::vector<long long>> stored;
    for (int port : node_ports) exported(port, stored);
    for (pid_t &p : nodes) stop_node(p);

    long long built = 0, distinct = 0, samples = 0, lost = 0, held = 0, pushes = 0, not_delivered = 0;
    long long pushes_outage = 0;
    std::vector<double> push_ms;
    for (size_t i = 0; i < agents.size(); ++i) {
        Agent &a = agents[i];
        read_log(a);
        char tag[32];
        snprintf(tag, sizeof tag, "a%03zu", i);
        const std::vector<long long> &s = stored[tag];
        const std::set<long long> once(s.begin(), s.end());
        built += a.built > 0 ? a.built : 0;
        held += a.held > 0 ? a.held : 0;
        distinct += static_cast<long long>(once.size());
        samples += static_cast<long long>(s.size());
        long long missing = 0;
        for (long long q = 1; q <= a.built; ++q) missing += once.count(q) == 0;
        lost += missing;
        for (const Push &p : a.pushes) {
            ++pushes;
            not_delivered += p.status != 204;
            pushes_outage += p.start >= stopped && p.start < restarted;
            push_ms.push_back(static_cast<double>(p.took_us) / 1000);
        }
    }
    std::vector<double> sorted = push_ms;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&sorted](double q) {
        return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
    };
    printf("\n%d agents, %d lines every %ld ms, IC_SERVERS_SPREAD over 3 VictoriaMetrics nodes, ic_hold, "
           "ic_timeout(%ld); the second node stopped (SIGINT, %lld ms to end) for %d s, %d s after the start:\n",
           o.agents, o.lines, o.period_ms, o.timeout_ms, stop_took, o.outage_s, o.warmup_s);
    printf("| lines built | stored | lost | stored twice | pushes | of them not 204 | in the outage | connects refused "
           "in it | push ms: median, 99th, slowest | held at the end | agents failed |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|\n");
    printf("| %lld | %lld | %lld | %lld | %lld | %lld | %lld | %lld | %.1f, %.1f, %.1f | %lld | %d |\n", built, distinct,
           lost, samples - distinct, pushes, not_delivered, pushes_outage, refused, at(0.5), at(0.99),
           sorted.empty() ? 0 : sorted.back(), held, failed);
    char ours[32], ref[48];
    snprintf(ours, sizeof ours, "%lld lost", lost);
    snprintf(ref, sizeof ref, "%lld twice, slowest %.0f ms", samples - distinct, sorted.empty() ? 0 : sorted.back());
    const bool ok = lost == 0 && failed == 0 && built > 0;
    printf("| %-34s | %-14s | %-22s | %7s | %-12s | %-4s |\n", "spread fleet, a node stopped", ours, ref, "-", "0 lost",
           ok ? "yes" : "NO");
    return ok ? 0 : 1;
}

bool number(const char *text, long min, long &out) {
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < min) return false;
    out = v;
    return true;
}

int usage() {
    fprintf(stderr, "usage: servers_bench [--smoke] [--part push|fleet|both] [--agents N] [--outage-s N] [--dir DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            o.smoke = true;
            o.agents = 4;
            o.outage_s = 3;
            o.warmup_s = 2;
            o.after_s = 3;
            o.period_ms = 200;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char *v = argv[++i];
        long n = 0;
        if (a == "--part" && (strcmp(v, "push") == 0 || strcmp(v, "fleet") == 0 || strcmp(v, "both") == 0)) {
            o.part = v;
        } else if (a == "--dir") {
            o.dir = v;
        } else if (a == "--agents" && number(v, 1, n) && n <= 500) {
            o.agents = static_cast<int>(n);
        } else if (a == "--outage-s" && number(v, 1, n)) {
            o.outage_s = static_cast<int>(n);
        } else {
            return usage();
        }
    }
    signal(SIGPIPE, SIG_IGN);
    std::string dir = o.dir;
    if (dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ic-servers.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) return 1;
        dir = pattern;
    } else {
        ic_test::run_program({"/bin/rm", "-rf", dir});
        ic_test::run_program({"/bin/mkdir", "-p", dir});
    }
    int rc = o.part != "fleet" ? push_part(o, dir + "/push") : 0;
    if (rc != 77 && o.part != "push") rc = std::max(rc, fleet_part(o, dir + "/fleet"));
    ic_test::run_program({"/bin/rm", "-rf", dir});
    if (rc == 77) printf("SKIPPED: the VictoriaMetrics nodes could not be started\n");
    return rc;
}
