// fleet_bench: a fleet of agents (fleet_agent, each with ic_spool) pushing
// to a real influxd that is stopped for a while and started again on the
// same data, once without pacing and once with ic_backoff and ic_drain. For
// each it prints what the server and the agents saw second by second after
// the restart, a summary row, and whether every line every agent built was
// stored exactly once. Run it in a private network namespace
// (scripts/in-netns.sh): it takes port 8086.
//
//   fleet_bench [--smoke] [--pacing off|on|both] [--agents N] [--lines N]
//               [--period-ms N] [--timeout-ms N] [--warmup-s N] [--outage-s N]
//               [--after-s N] [--window-s N] [--backoff FIRST,MAX] [--drain BYTES]
//               [--seed N] [--server-cap-mb N] [--dir DIR]
//
// Exits 0 when every line was stored once, 1 when one was not (or an agent
// failed), 77 when influxd could not be started, 2 on a usage error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fleet_runs.h"
#include "loopback.h"
#include "process.h"

namespace {

using fleet_runs::Agent;
using fleet_runs::Push;
using fleet_runs::read_log;
using fleet_runs::spawn;

struct Options {
    int agents = 200;
    int lines = 1;
    long period_ms = 1000;
    long timeout_ms = 5000;
    int warmup_s = 20;
    int outage_s = 60;
    int after_s = 60;   // sampled after the restart; then the agents are stopped
    int window_s = 30;  // what the summary covers
    long first_ms = 1000;
    long max_ms = 30000;
    long drain = 262144;
    unsigned seed = 1;
    long long server_cap_mb = 8192;
    std::string pacing = "both";
    std::string dir;  // "": a new one under $TMPDIR or /tmp, removed after
};

long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void sleep_until_wall(long long at_ms) {
    const long long left = at_ms - wall_ms();
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

// --- influxd -------------------------------------------------------------

// One HTTP/1.0 exchange with 127.0.0.1:8086 within `limit_ms` (connect,
// request, reply to its end); "" when it fails. Non-blocking throughout: an
// overloaded server must not stall the sampling.
std::string http(const std::string &method, const std::string &target, long limit_ms = 3000) {
    const long long until = wall_ms() + limit_ms;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in addr = ic_test::loopback_address(8086);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close(fd);
        return "";
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, static_cast<int>(limit_ms)) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
        close(fd);
        return "";
    }
    const std::string request =
        method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:8086\r\nContent-Length: 0\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        const long long left = until - wall_ms();
        p = {fd, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    while (sent == request.size()) {
        const long long left = until - wall_ms();
        p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) {
            reply.clear();  // cut short: not a reply to read
            break;
        }
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::string encode(const std::string &text) {
    std::string out;
    for (const unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string query(const std::string &q) { return http("POST", "/query?db=fleet&epoch=ms&q=" + encode(q), 60000); }

// influxd's own counters of its HTTP service (/debug/vars, "httpd"), as
// they stand since the process started.
struct Counters {
    bool ok = false;
    long long wall = 0;  // when read
    pid_t pid = 0;       // of the server process read
    long long write_req = 0, points_ok = 0, server_error = 0, client_error = 0, write_ns = 0;
};

long long value_of(const std::string &vars, size_t from, const char *key) {
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = vars.find(k, from);
    return at == std::string::npos ? 0 : atoll(vars.c_str() + at + k.size());
}

Counters read_counters(pid_t pid) {
    Counters c;
    c.wall = wall_ms();
    c.pid = pid;
    const std::string vars = http("GET", "/debug/vars", 2000);
    const size_t at = vars.find("\"httpd:127.0.0.1:8086\"");
    if (at == std::string::npos) return c;
    c.ok = true;
    c.write_req = value_of(vars, at, "writeReq");
    c.points_ok = value_of(vars, at, "pointsWrittenOK");
    c.server_error = value_of(vars, at, "serverError");
    c.client_error = value_of(vars, at, "clientError");
    c.write_ns = value_of(vars, at, "writeReqDurationNs");
    return c;
}

// influxd with its data in `dir`, under a memory guard: a watcher reads its
// resident size every 100 ms and kills it past `cap_mb`, so that a storm
// cannot take the memory of the (shared) machine (unpaced, 500 lines a
// second per agent, influxd once grew to 23 GB and the kernel killed it).
// A server the guard killed is started again by restart_if_killed, as a
// supervisor would, at most three times a run.
class Server {
  public:
    Server(std::string dir, long long cap_mb) : dir_(std::move(dir)), cap_kb_(cap_mb * 1024), watcher_([this] { watch(); }) {}
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server() {
        stop();
        done_ = true;
        watcher_.join();
    }

    bool start() {
        const ic_test::Run r = ic_test::run_program({IC_SOURCE_DIR "/scripts/start-influxd.sh", dir_, "false"}, "", 60);
        const pid_t pid = r.status == 0 ? static_cast<pid_t>(atol(r.out.c_str())) : 0;
        if (pid <= 0) printf("influxd did not start: %s%s", r.out.c_str(), r.err.c_str());
        std::lock_guard<std::mutex> l(mutex_);
        pid_ = pid > 0 ? pid : 0;
        return pid_ != 0;
    }
    // TERM, and KILL when it has not ended within 10 s.
    void stop() {
        pid_t pid;
        {
            std::lock_guard<std::mutex> l(mutex_);
            pid = pid_;
            pid_ = 0;
        }
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(100000);
        if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
    // After the guard killed it: started again (at most three times).
    void restart_if_killed() {
        if (!killed_ || restarts_ >= 3) return;
        killed_ = false;
        ++restarts_;
        start();
    }
    pid_t pid() {
        std::lock_guard<std::mutex> l(mutex_);
        return pid_;
    }
    int kills() const { return kills_; }
    long long first_kill_ms() const { return first_kill_ms_; }
    long long peak_mb() const { return peak_kb_ / 1024; }
    void forget_peak() { peak_kb_ = 0; }

  private:
    void watch() {
        while (!done_) {
            {
                std::lock_guard<std::mutex> l(mutex_);
                const long long kb = pid_ > 0 ? resident_kb(pid_) : 0;
                if (kb > peak_kb_) peak_kb_ = kb;
                if (kb > cap_kb_) {
                    kill(pid_, SIGKILL);
                    printf("the memory guard killed influxd at %lld MB\n", kb / 1024);
                    if (kills_++ == 0) first_kill_ms_ = wall_ms();
                    pid_ = 0;
                    killed_ = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    static long long resident_kb(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) return atoll(line.c_str() + 6);
        }
        return 0;
    }

    std::string dir_;
    long long cap_kb_;
    std::mutex mutex_;
    pid_t pid_ = 0;
    std::atomic<bool> done_{false}, killed_{false};
    std::atomic<int> kills_{0}, restarts_{0};
    std::atomic<long long> first_kill_ms_{0}, peak_kb_{0};
    std::thread watcher_;  // last: it reads the members above
};

// --- the agents ----------------------------------------------------------

// Asks every agent to stop, and waits (bounded: each pushes for at most
// 120 s) for them; one still running after that is killed. A server that
// the guard killed meanwhile is started again.
int stop_agents(std::vector<Agent> &agents, Server &server) {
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
            server.restart_if_killed();
            usleep(50000);
        }
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failed;
}

// --- one run -------------------------------------------------------------

struct Second {  // one second after the restart
    long long write_req = 0, points_ok = 0, server_error = 0, client_error = 0, write_ns = 0;
    bool sampled = false;
    long sent = 0, deferred = 0, timed_out = 0, no_reply = 0, no_connection = 0, status_5xx = 0, delivered = 0;
};

struct Result {
    std::string label;
    bool ok = false;
    std::vector<Second> seconds;
    long long backlog = 0;             // lines the agents held at their first push after the restart
    double outage_attempts = 0;        // requests tried per second over the outage's last half
    long long window_write_req = 0, window_5xx = 0, window_4xx = 0, peak_write_req = 0;
    long long window_timed_out = 0, window_no_reply = 0, window_delivered = 0;
    std::vector<long long> window_push_us;  // how long the pushes that sent took
    double all_delivered_s = -1;       // when the last agent first held nothing after the restart
    long long resent = 0;              // points the new server took beyond those the agents saw delivered
    long long built = 0, stored = 0, bad_agents = 0, failed_agents = 0;
    long long peak_mb = 0;   // the server's resident size at most, in the sampled seconds after the restart
    int guard_kills = 0;
    double first_kill_s = -1;
};

int second_of(long long at, long long t0) {
    return at < t0 ? -1 - static_cast<int>((t0 - at - 1) / 1000) : static_cast<int>((at - t0) / 1000);
}

// What influxd stores of one agent: [count, distinct seq, min, max, sum]
// of its lines' seq, or {} when it does not answer (tried three times).
std::vector<long long> stored_of(const std::string &tag) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string r = query("SELECT count(seq), count(distinct(seq)), min(seq), max(seq), sum(seq) FROM disks "
                                    "WHERE agent='" + tag + "'");
        if (r.find("\"results\"") == std::string::npos) continue;
        const size_t v = r.find("\"values\":[[");
        std::vector<long long> s(5, 0);
        long long t = 0;
        if (v == std::string::npos ||
            sscanf(r.c_str() + v + 11, "%lld,%lld,%lld,%lld,%lld,%lld", &t, &s[0], &s[1], &s[2], &s[3], &s[4]) == 6)
            return s;  // no values: nothing stored
    }
    return {};
}

Result run(const Options &o, bool paced, const std::string &dir) {
    Result res;
    res.label = paced ? "ic_backoff(" + std::to_string(o.first_ms) + "," + std::to_string(o.max_ms) +
                            "), ic_drain(" + std::to_string(o.drain) + ")"
                      : "no pacing";
    printf("\n== %s: %d agents, %d line(s) every %ld ms, ic_timeout(%ld); influxd stopped for %d s\n",
           res.label.c_str(), o.agents, o.lines, o.period_ms, o.timeout_ms, o.outage_s);
    fflush(stdout);
    ic_test::run_program({"/bin/rm", "-rf", dir});
    ic_test::run_program({"/bin/mkdir", "-p", dir + "/agents"});
    Server server(dir + "/influxd", o.server_cap_mb);
    if (!server.start()) return res;
    query("CREATE DATABASE fleet");

    // Each agent's samples fall at a phase of its own within the period,
    // from a fixed seed.
    std::mt19937 gen(o.seed);
    std::vector<Agent> agents(static_cast<size_t>(o.agents));
    for (int i = 0; i < o.agents; ++i) {
        Agent &a = agents[static_cast<size_t>(i)];
        const std::string base = dir + "/agents/" + std::to_string(i);
        a.log = base + ".log";
        std::vector<std::string> argv = {IC_AGENT_PATH, std::to_string(i), std::to_string(o.seed),
                                         std::to_string(o.period_ms), std::to_string(gen() % o.period_ms),
                                         std::to_string(o.lines), std::to_string(o.timeout_ms), base + ".spool",
                                         a.log};
        if (paced) argv.insert(argv.end(), {std::to_string(o.first_ms), std::to_string(o.max_ms), std::to_string(o.drain)});
        a.pid = spawn(argv, base + ".err");
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.warmup_s));
    const Counters before_stop = read_counters(server.pid());
    server.stop();
    const long long stopped = wall_ms();
    sleep_until_wall(stopped + o.outage_s * 1000LL);
    if (!server.start()) return res;
    const long long t0 = wall_ms();
    server.forget_peak();
    std::vector<Counters> samples;
    for (int k = 1; k <= o.after_s; ++k) {
        sleep_until_wall(t0 + k * 1000LL);
        // A sample more than half a second late (after a restart) would
        // count in the wrong second: that second has none.
        samples.push_back(wall_ms() > t0 + k * 1000LL + 500 ? Counters() : read_counters(server.pid()));
        server.restart_if_killed();
    }
    res.peak_mb = server.peak_mb();
    res.failed_agents = stop_agents(agents, server);
    const Counters last = read_counters(server.pid());
    res.guard_kills = server.kills();
    res.first_kill_s = server.kills() > 0 ? (server.first_kill_ms() - t0) / 1000.0 : -1;

    // The server's seconds: sample k ends second k - 1; its counters are
    // cumulative since its start, so second 0 holds what came before t0
    // too (between its listening and its answer to /ping).
    res.seconds.resize(static_cast<size_t>(o.after_s));
    Counters prev;
    for (size_t k = 0; k < samples.size(); ++k) {
        const Counters &c = samples[k];
        if (!c.ok) continue;
        if (c.pid != prev.pid) prev = Counters{};  // a new process counts from 0
        Second &sec = res.seconds[k];
        sec.sampled = true;
        sec.write_req = c.write_req - prev.write_req;
        sec.points_ok = c.points_ok - prev.points_ok;
        sec.server_error = c.server_error - prev.server_error;
        sec.client_error = c.client_error - prev.client_error;
        sec.write_ns = c.write_ns - prev.write_ns;
        prev = c;
    }
    // The agents' seconds, and what the new server was seen to deliver.
    long long delivered_after_stop = 0;
    std::vector<double> empty_at(agents.size(), -1);
    long long outage_attempts = 0;
    const long long outage_half = stopped + o.outage_s * 500LL;
    for (size_t i = 0; i < agents.size(); ++i) {
        Agent &a = agents[i];
        read_log(a);
        bool first_after = true;
        for (const Push &p : a.pushes) {
            const bool sent = p.status != -6;
            const bool delivered = p.status >= 200 && p.status <= 299;
            if (sent && p.start >= outage_half && p.start < t0) ++outage_attempts;
            if (delivered && p.start >= stopped) delivered_after_stop += p.before - p.after;
            // A push delivered by the new server before t0 counts in second 0,
            // as the server's counters do.
            const bool new_server = p.start >= t0 || (delivered && p.start >= stopped);
            if (!new_server) continue;
            if (first_after && sent) {
                res.backlog += p.before;
                first_after = false;
            }
            if (delivered && p.after == 0 && empty_at[i] < 0) empty_at[i] = std::max(0.0, (p.end() - t0) / 1000.0);
            const int s = std::max(0, second_of(p.start, t0));
            const int e = std::max(0, second_of(p.end(), t0));
            if (s >= 0 && s < o.after_s) {
                Second &sec = res.seconds[static_cast<size_t>(s)];
                sec.sent += sent;
                sec.deferred += !sent;
                sec.timed_out += p.status == -4;
                sec.no_reply += p.status == -3;
                sec.no_connection += p.status == -1;
                sec.status_5xx += p.status >= 500;
            }
            if (sent && s < std::min(o.window_s, o.after_s)) res.window_push_us.push_back(p.took_us);
            if (delivered && e >= 0 && e < o.after_s) res.seconds[static_cast<size_t>(e)].delivered += p.before - p.after;
        }
    }
    res.outage_attempts = static_cast<double>(outage_attempts) / (o.outage_s / 2.0);
    res.all_delivered_s = 0;
    for (double at : empty_at) {
        if (at < 0) {
            res.all_delivered_s = -1;  // one never got there
            break;
        }
        res.all_delivered_s = std::max(res.all_delivered_s, at);
    }
    // The server's count against the agents' (meaningless when the guard
    // killed a server: its counters went with it).
    res.resent = last.points_ok - delivered_after_stop;
    for (int s = 0; s < std::min(o.window_s, o.after_s); ++s) {
        const Second &sec = res.seconds[static_cast<size_t>(s)];
        res.window_write_req += sec.write_req;
        res.window_5xx += sec.server_error;
        res.window_4xx += sec.client_error;
        res.peak_write_req = std::max(res.peak_write_req, sec.write_req);
        res.window_timed_out += sec.timed_out;
        res.window_no_reply += sec.no_reply;
        res.window_delivered += sec.delivered;
    }

    // Every line every agent built, stored once: as many points as it built
    // lines, their seq 1 to that number, each once.
    for (size_t i = 0; i < agents.size(); ++i) {
        const Agent &a = agents[i];
        char tag[32];
        snprintf(tag, sizeof tag, "a%03zu", i);
        const std::vector<long long> s = stored_of(tag);
        const long long n = a.built;
        res.built += n > 0 ? n : 0;
        res.stored += s.empty() ? 0 : s[0];
        const bool once = n > 0 && a.held == 0 && !s.empty() && s[0] == n && s[1] == n && s[2] == 1 && s[3] == n &&
                          s[4] == n * (n + 1) / 2;
        if (!once) {
            ++res.bad_agents;
            if (res.bad_agents <= 5 && s.empty()) {
                printf("agent %s: built %lld, still held %ld; influxd did not answer the query\n", tag, n, a.held);
            } else if (res.bad_agents <= 5) {
                printf("agent %s: built %lld, still held %ld; stored %lld points, %lld distinct seq, from %lld to %lld, "
                       "sum %lld\n",
                       tag, n, a.held, s[0], s[1], s[2], s[3], s[4]);
            }
        }
    }
    server.stop();
    res.ok = res.bad_agents == 0 && res.failed_agents == 0 && res.built > 0;
    printf("before the stop the server had taken %lld writes; the backlog at the restart: %lld lines\n",
           before_stop.write_req, res.backlog);
    return res;
}

void print_seconds(const Result &r, int shown) {
    printf("\n%s, second by second after the restart (server: influxd's counters; agents: their pushes)\n",
           r.label.c_str());
    printf("   s | writeReq | pointsOK | 5xx | 4xx | mean write ms || sent | deferred | timed out | no reply | no conn | 5xx | lines delivered\n");
    for (int s = 0; s < shown && s < static_cast<int>(r.seconds.size()); ++s) {
        const Second &x = r.seconds[static_cast<size_t>(s)];
        const double ms = x.write_req > 0 ? static_cast<double>(x.write_ns) / static_cast<double>(x.write_req) / 1e6 : 0;
        if (x.sampled) {
            printf("%4d | %8lld | %8lld | %3lld | %3lld | %13.1f ||", s, x.write_req, x.points_ok, x.server_error,
                   x.client_error, ms);
        } else {
            printf("%4d | %8s | %8s | %3s | %3s | %13s ||", s, "-", "-", "-", "-", "-");
        }
        printf(" %4ld | %8ld | %9ld | %8ld | %7ld | %3ld | %ld\n", x.sent, x.deferred, x.timed_out, x.no_reply,
               x.no_connection, x.status_5xx, x.delivered);
    }
}

std::string ms_of(long long us) {
    char text[32];
    snprintf(text, sizeof text, "%.0f", static_cast<double>(us) / 1000.0);
    return text;
}

// The figures of each run as rows of one table (the one bench/README.md
// holds).
void print_summary(const std::vector<Result> &results, const Options &o) {
    printf("\n%d agents, %d line(s) every %ld ms, influxd stopped for %d s; the first %d s after its restart:\n",
           o.agents, o.lines, o.period_ms, o.outage_s, o.window_s);
    printf("| run | writes/s: peak, mean | points/s: peak | 5xx, 4xx | agents' time-outs, no reply | push ms: median, "
           "99th, max | backlog at the restart, lines | lines delivered | all delivered after | points taken twice | "
           "attempts/s late in the outage | server's peak RSS | stored once |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Result &r : results) {
        long long peak_points = 0;
        for (int s = 0; s < std::min(o.window_s, o.after_s); ++s)
            peak_points = std::max(peak_points, r.seconds[static_cast<size_t>(s)].points_ok);
        std::vector<long long> us = r.window_push_us;
        std::sort(us.begin(), us.end());
        const auto at = [&us](double q) { return us.empty() ? 0 : us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
        char delivered_after[32] = "not within the run";
        if (r.all_delivered_s >= 0) snprintf(delivered_after, sizeof delivered_after, "%.1f s", r.all_delivered_s);
        const std::string once = r.ok ? "yes, " + std::to_string(r.stored) + " of " + std::to_string(r.built)
                                      : "NO: " + std::to_string(r.bad_agents) + " agents wrong, " +
                                            std::to_string(r.failed_agents) + " failed";
        std::string peak = std::to_string(r.peak_mb) + " MB";
        if (r.guard_kills > 0) {
            char killed[96];
            snprintf(killed, sizeof killed, " when the guard killed it (%d kill(s), the first at %.1f s)", r.guard_kills,
                     r.first_kill_s);
            peak += killed;
        }
        // Below 0: lines left the agents' batches that the server never took.
        const std::string twice = r.guard_kills > 0 ? "unknown" : std::to_string(r.resent);
        printf("| %s | %lld, %.1f | %lld | %lld, %lld | %lld, %lld | %s, %s, %s | %lld | %lld | %s | %s | %.1f | %s | %s |\n",
               r.label.c_str(), r.peak_write_req, static_cast<double>(r.window_write_req) / o.window_s, peak_points,
               r.window_5xx, r.window_4xx, r.window_timed_out, r.window_no_reply, ms_of(at(0.5)).c_str(),
               ms_of(at(0.99)).c_str(), ms_of(us.empty() ? 0 : us.back()).c_str(), r.backlog, r.window_delivered,
               delivered_after, twice.c_str(), r.outage_attempts, peak.c_str(), once.c_str());
    }
}

bool number(const char *text, long min, long &out) {
    char *end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min) return false;
    out = v;
    return true;
}

int usage() {
    fprintf(stderr,
            "usage: fleet_bench [--smoke] [--pacing off|on|both] [--agents N] [--lines N] [--period-ms N]\n"
            "                   [--timeout-ms N] [--warmup-s N] [--outage-s N] [--after-s N] [--window-s N]\n"
            "                   [--backoff FIRST,MAX] [--drain BYTES] [--seed N] [--server-cap-mb N] [--dir DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            // A few agents and seconds: that it runs and loses nothing.
            o.agents = 4;
            o.lines = 3;
            o.period_ms = 200;
            o.warmup_s = 2;
            o.outage_s = 2;
            o.after_s = 4;
            o.window_s = 4;
            o.first_ms = 100;
            o.max_ms = 1000;
            o.drain = 600;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char *v = argv[++i];
        long n = 0;
        if (a == "--pacing" && (strcmp(v, "off") == 0 || strcmp(v, "on") == 0 || strcmp(v, "both") == 0)) {
            o.pacing = v;
        } else if (a == "--dir") {
            o.dir = v;
        } else if (a == "--backoff" && sscanf(v, "%ld,%ld", &o.first_ms, &o.max_ms) == 2) {
        } else if (!number(v, 0, n)) {
            return usage();
        } else if (a == "--agents" && n >= 1 && n <= 1000) {
            o.agents = static_cast<int>(n);
        } else if (a == "--lines" && n >= 1 && n <= 1000) {
            o.lines = static_cast<int>(n);
        } else if (a == "--period-ms" && n >= 1) {
            o.period_ms = n;
        } else if (a == "--timeout-ms") {
            o.timeout_ms = n;
        } else if (a == "--warmup-s") {
            o.warmup_s = static_cast<int>(n);
        } else if (a == "--outage-s") {
            o.outage_s = static_cast<int>(n);
        } else if (a == "--after-s" && n >= 1) {
            o.after_s = static_cast<int>(n);
        } else if (a == "--window-s" && n >= 1) {
            o.window_s = static_cast<int>(n);
        } else if (a == "--drain") {
            o.drain = n;
        } else if (a == "--server-cap-mb" && n >= 256) {
            o.server_cap_mb = n;
        } else if (a == "--seed") {
            o.seed = static_cast<unsigned>(n);
        } else {
            return usage();
        }
    }
    std::string dir = o.dir;
    if (dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ic-fleet.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) return 1;
        dir = pattern;
    }
    std::vector<Result> results;
    if (o.pacing != "on") results.push_back(run(o, false, dir + "/unpaced"));
    if (o.pacing != "off") results.push_back(run(o, true, dir + "/paced"));
    ic_test::run_program({"/bin/rm", "-rf", dir});

    bool all_ok = true;
    for (const Result &r : results) {
        if (r.seconds.empty()) {
            printf("SKIPPED: influxd could not be started\n");
            return 77;
        }
        print_seconds(r, o.window_s);
        all_ok = all_ok && r.ok;
    }
    print_summary(results, o);
    return all_ok ? 0 : 1;
}
