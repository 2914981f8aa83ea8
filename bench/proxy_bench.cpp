// proxy_bench [--smoke] [ROUNDS [LINES]]: the time of one push of LINES cpu
// lines (100 by default, about 8 KiB) through a real HTTP proxy (tinyproxy, scripts/start-
// tinyproxy.sh) beside a direct push to the same InfluxDB 1.x server
// (scripts/start-influxd.sh, auth off), over plain HTTP and over HTTPS
// (through CONNECT), with ic_keep_alive off and on. Each round pushes 40
// times directly, then 40 times through the proxy, for each of the four;
// prints the median push of each as a table row, with no target: the
// figure is for the user. --smoke: one round of 3 pushes. Run it in a
// private network namespace (scripts/in-netns.sh): it takes port 8086 and
// 3128; exits 77 when influxd or tinyproxy cannot be started.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "workloads.h"

namespace {

const int proxy_port = 3128;
std::string dir;
long lines = 100;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A start script's pid, or 0 after showing what it said.
pid_t start(const std::vector<std::string> &argv) {
    const ic_test::Run r = ic_test::run_program(argv, "", 60);
    const pid_t pid = r.status == 0 ? static_cast<pid_t>(atol(r.out.c_str())) : 0;
    if (pid <= 0) fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
    return pid > 0 ? pid : 0;
}

void stop(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(100000);
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    pid = 0;
}

// influxd over plain HTTP, or HTTPS with the test certificates; its data
// kept between starts.
pid_t start_influxd(bool https) {
    std::vector<std::string> argv = {IC_SOURCE_DIR "/scripts/start-influxd.sh", dir + "/server", "false"};
    if (https) argv.insert(argv.end(), {dir + "/certs/server.pem", dir + "/certs/server.key"});
    return start(argv);
}

struct Way {
    bool https;
    long keep_alive_ms;
    bool proxy;
};

// `pushes` pushes of `lines` lines one way; the time of each in ms, or an
// empty list when one was not delivered. The lines are built before each
// push's clock starts.
std::vector<double> pushes_ms(const Way &w, int pushes) {
    ic::reset_state();
    if (w.proxy) ic_proxy("127.0.0.1", proxy_port, nullptr, nullptr);
    ic_influx_database("127.0.0.1", 8086, "bench");
    ic_timeout(10000);
    if (w.https) ic_https((dir + "/certs/ca.pem").c_str());
    ic_keep_alive(w.keep_alive_ms);
    ic_tags(bench::cpu_tags);
    std::vector<double> times;
    for (int p = 0; p < pushes; ++p) {
        for (long i = 0; i < lines; ++i) bench::ic_cpu_line(p * lines + i);
        const auto begin = std::chrono::steady_clock::now();
        ic_push();
        const auto end = std::chrono::steady_clock::now();
        if (ic_push_status() != 204) {
            fprintf(stderr, "proxy_bench: a push was not delivered (status %d)\n", ic_push_status());
            times.clear();
            break;
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
    }
    ic::reset_state();  // closes a kept connection
    return times;
}

}  // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    int rounds = 5;
    for (int i = 1, n = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else if (n++ == 0) {
            rounds = atoi(argv[i]);
        } else {
            lines = atol(argv[i]);
        }
    }
    const int block = smoke ? 3 : 40;
    if (smoke) rounds = 1;
    char made[] = "/tmp/ic-proxy-bench-XXXXXX";
    if (mkdtemp(made) == nullptr) return 1;
    dir = made;
    int rc = 1;
    pid_t server = 0, proxy = 0;
    if (ic_test::run_program({IC_SOURCE_DIR "/scripts/make-test-certs.sh", dir + "/certs"}).status != 0) {
        fprintf(stderr, "proxy_bench: cannot make the certificates (openssl)\n");
    } else if ((server = start_influxd(false)) == 0 ||
               (proxy = start({IC_SOURCE_DIR "/scripts/start-tinyproxy.sh", dir + "/tinyproxy",
                               std::to_string(proxy_port)})) == 0) {
        fprintf(stderr, "proxy_bench: influxd or tinyproxy could not be started\n");
        rc = 77;
    } else {
        ic_test::run_program({"/usr/bin/env", "curl", "-s", "--max-time", "10", "-XPOST", "http://127.0.0.1:8086/query",
                              "--data-urlencode", "q=CREATE DATABASE bench"});
        rc = 0;
        for (const bool https : {false, true}) {
            if (https) {
                stop(server);
                if ((server = start_influxd(true)) == 0) {
                    rc = 77;
                    break;
                }
            }
            for (const long keep : {0L, 10000L}) {
                std::vector<double> direct, through;
                for (int r = 0; r < rounds && rc == 0; ++r) {
                    const std::vector<double> d = pushes_ms({https, keep, false}, block);
                    const std::vector<double> t = pushes_ms({https, keep, true}, block);
                    if (d.empty() || t.empty()) rc = 1;
                    direct.insert(direct.end(), d.begin(), d.end());
                    through.insert(through.end(), t.begin(), t.end());
                }
                if (rc != 0) break;
                const double md = median(direct), mt = median(through);
                char what[64], ours[32], reference[32];
                snprintf(what, sizeof what, "proxy push %s, keep-alive %s", https ? "https" : "plain",
                         keep != 0 ? "on" : "off");
                snprintf(ours, sizeof ours, "%.3f ms", mt);
                snprintf(reference, sizeof reference, "%.3f ms direct", md);
                printf("| %-34s | %-14s | %-22s | %7.2f | %-12s | %-4s |\n", what, ours, reference, mt / md, "(info)",
                       "-");
                fflush(stdout);
            }
            if (rc != 0) break;
        }
    }
    stop(proxy);
    stop(server);
    ic_test::run_program({"/bin/rm", "-rf", dir});
    return rc;
}
