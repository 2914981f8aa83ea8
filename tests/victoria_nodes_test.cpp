// Several servers against real VictoriaMetrics nodes (Debian's 1.79.5) that
// this program starts in its private network namespace (in-netns.sh):
// IC_SERVERS_SPREAD over three nodes, one of them stopped and started again
// in the middle of 300 pushes, and one server that is Debian's vmauth in
// front of two nodes, one of them killed. Every node is read back through
// /api/v1/export, which shows a line stored twice as two samples of one
// stamp. Exits 77 (skipped) with the reason when a server cannot be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "real_server.h"
#include "support.h"

using ic_test::run_program;
using ic_test::StderrCapture;
using testing::HasSubstr;

namespace {

const std::string work_dir = IC_BINARY_DIR "/victoria_nodes_tests.data";
const int node_ports[3] = {8428, 8429, 8430};  // spread over
const int kept_port = 8431;                    // behind vmauth, kept
const int killed_port = 8432;                  // behind vmauth, killed
const int balancer_port = 8427;
const char *const balancer_user = "ic";
const char *const balancer_pw = "ic-pw";
const long long base_ms = 1700000000000;  // line i is stamped base_ms + i

pid_t node_pids[3] = {0, 0, 0};

std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

pid_t start_node(int port) {
    return ic_test::start_by_script(
        {IC_SOURCE_DIR "/scripts/start-victoria-metrics.sh", work_dir + "/node-" + std::to_string(port),
         std::to_string(port)});
}

std::string curl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv).out;
}

// The line numbers (stamp less base_ms) of every sample of measurement m,
// run `run`, that the node on `port` stores: a line stored twice is there
// twice.
std::vector<long long> exported(int port, const std::string &m, const std::string &run) {
    curl({"http://" + at(port) + "/internal/force_flush"});
    const std::string text = curl({"http://" + at(port) + "/api/v1/export", "--data-urlencode",
                                   "match[]=" + m + "_v{run=\"" + run + "\"}", "-d", "start=0", "-d", "end=1800000000"});
    std::vector<long long> lines;
    for (size_t p = 0; (p = text.find("\"timestamps\":[", p)) != std::string::npos;) {
        p += 14;
        const size_t end = text.find(']', p);
        if (end == std::string::npos) break;
        while (p < end) {  // each number ends in ',' or in the ']' at end
            lines.push_back(atoll(text.c_str() + p) - base_ms);
            p = text.find_first_of(",]", p) + 1;
        }
    }
    return lines;
}

// Lines from..to-1 ("<m>,run=<run> v=<i>i <base_ms + i>") added to the batch.
void add_lines(const char *m, int from, int to) {
    for (int i = from; i < to; ++i) {
        ic_timestamp(base_ms + i);
        ic_measure(m);
        ic_long("v", i);
        ic_measureend();
    }
}

std::string quiet_push() {
    StderrCapture err;
    ic_push();
    return err.text();
}

struct ic_counters whole() {
    struct ic_counters c {};
    ic_counters(&c, sizeof c);
    return c;
}

bool ended(pid_t pid) { return kill(pid, 0) != 0; }

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits (at most 10 s) for the server of pid to end.
bool await_end(pid_t pid) {
    for (int i = 0; i < 200 && !ended(pid); ++i) sleep_ms(50);
    return ended(pid);
}

class VictoriaNodes : public ic_test::IcTest {};

// 300 pushes of 10 lines each, spread over three nodes; in the middle the
// second is stopped (SIGINT: the node flushes what it took) while pushes go
// on, and then started again. Every push delivers all its lines (204, the
// part that met the stopping node goes on to the next in the same push),
// every line is stored, each node holds between 20% and 47% of them, and a
// line stored twice belongs to a push whose part the stopping node may have
// taken before the reply was lost (none, in the runs here: the node
// answers what it took before it closes).
TEST_F(VictoriaNodes, SpreadStoresEveryLineThroughAStoppedNode) {
    ic::pacing_seed(1);  // the rotation's first node, as every run draws it
    ic_influx_database("127.0.0.1", node_ports[0], "nodes");
    ic_add_server("127.0.0.1", node_ports[1]);
    ic_add_server("127.0.0.1", node_ports[2]);
    ic_servers(IC_SERVERS_SPREAD);
    ic_trim(1);
    ic_precision("ms");
    ic_tags("run=spread");
    ic_timeout(5000);
    constexpr int pushes = 300, per_push = 10;
    std::set<long long> may_be_twice;  // lines of parts whose reply may have been lost
    int push = 0;
    auto push_next = [&]() {
        add_lines("spread", push * per_push, (push + 1) * per_push);
        const std::string text = quiet_push();
        EXPECT_EQ(ic_push_status(), 204) << "push " << push << ": " << text;
        EXPECT_EQ(whole().lines_held, 0u);
        if (text.find("the next server takes the part.") != std::string::npos &&
            text.find("\"push failed, no connection,") == std::string::npos) {
            for (int i = push * per_push; i < (push + 1) * per_push; ++i) may_be_twice.insert(i);
        }
        ++push;
        return text;
    };
    while (push < 100) EXPECT_EQ(push_next(), "");
    // Stopped while the pushes go on (at most 60 of them, 10 ms apart).
    pid_t &stopped = node_pids[1];
    kill(stopped, SIGINT);
    for (int k = 0; k < 60 && !ended(stopped); ++k) {
        push_next();
        sleep_ms(10);
    }
    ASSERT_TRUE(await_end(stopped));
    for (int k = 0; k < 10; ++k) push_next();
    ASSERT_GT((stopped = start_node(node_ports[1])), 0);
    // Its wait over (at most a minute), it takes its turns again.
    for (int i = 0; i < 6500 && ic::waiting(ic::servers[1], ic::clock_ms()); ++i) sleep_ms(10);
    while (push < pushes) EXPECT_EQ(push_next(), "");

    std::map<long long, int> samples;  // line: samples over all nodes
    for (int port : node_ports) {
        const std::vector<long long> lines = exported(port, "spread", "spread");
        const double share = static_cast<double>(lines.size()) / (pushes * per_push);
        printf("node %s: %zu lines (%.1f%%)\n", at(port).c_str(), lines.size(), 100 * share);
        EXPECT_GE(share, 0.20) << at(port);
        EXPECT_LE(share, 0.47) << at(port);
        for (long long i : lines) ++samples[i];
    }
    int twice = 0;
    for (long long i = 0; i < pushes * per_push; ++i) {
        EXPECT_GE(samples[i], 1) << "line " << i << " lost";
        if (samples[i] > 1) {
            ++twice;
            EXPECT_TRUE(may_be_twice.count(i) != 0) << "line " << i << " stored twice where no reply was lost";
        }
    }
    EXPECT_EQ(samples.size(), static_cast<size_t>(pushes * per_push)) << "nothing but the lines sent";
    printf("lines stored twice: %d; lines of parts whose reply may have been lost: %zu\n", twice, may_be_twice.size());
}

// Debian's vmauth balancing two nodes, one of them killed: it never re-sends
// a request to the other (nor does a current one a body over 16 KiB), so
// every other request meets the dead node and is answered 502, small or
// big. A batch of more than 16 KiB so answered is held (ic_hold) and the
// next push delivers it: each line stored once, none lost.
TEST_F(VictoriaNodes, BehindVmauthABatchItAnswers502IsHeldAndDelivered) {
    const pid_t kept = start_node(kept_port);
    pid_t killed = start_node(killed_port);
    ASSERT_GT(kept, 0);
    ASSERT_GT(killed, 0);
    pid_t balancer = ic_test::start_by_script({IC_SOURCE_DIR "/scripts/start-vmauth.sh", work_dir + "/vmauth",
                                               std::to_string(balancer_port), balancer_user, balancer_pw,
                                               "http://" + at(kept_port), "http://" + at(killed_port)});
    ASSERT_GT(balancer, 0);
    kill(killed, SIGKILL);
    ASSERT_TRUE(await_end(killed));
    ic_influx_database("127.0.0.1", balancer_port, "nodes");
    ic_influx_userpw(balancer_user, balancer_pw);
    ic_basic_auth(1);
    ic_trim(1);
    ic_precision("ms");
    ic_timeout(5000);

    // What the balancer does for a batch, by its size (no ic_hold: a
    // refused batch is lost): measured, for the README.
    int line = 0;
    for (int lines : {20, 600}) {
        int refused = 0;
        long bytes = 0;
        ic_tags("run=measure");
        for (int k = 0; k < 8; ++k) {
            add_lines("vmauth", line, line + lines);
            line += lines;
            bytes = ic::output_char;
            quiet_push();
            refused += ic_push_status() == 502;
        }
        printf("vmauth, one of two backends killed: 502 to %d of 8 pushes of %ld bytes\n", refused, bytes);
        if (lines == 600) {
            EXPECT_GE(refused, 1) << "a batch over 16 KiB is never re-sent";
        }
    }

    // Held: the push that vmauth answers 502 keeps its batch (at most two
    // pushes: it takes the nodes in turn), and the next one delivers it.
    ic_hold(1 << 24);
    ic_tags("run=held");
    const int first_held = line;
    std::string text;
    int held_lines = 0;
    bool refused = false;
    for (int k = 0; k < 4 && !refused; ++k) {
        add_lines("vmauth", line, line + 600);
        line += 600;
        held_lines = 600;
        ASSERT_GT(ic::output_char, 16384);
        text = quiet_push();
        refused = ic_push_status() != 204;
    }
    ASSERT_EQ(ic_push_status(), 502) << text;
    EXPECT_THAT(text, HasSubstr("warning: \"push refused for now, batch kept.\" status=502 kept="));
    EXPECT_EQ(whole().lines_held, static_cast<unsigned long long>(held_lines));
    add_lines("vmauth", line, line + 10);
    line += 10;
    EXPECT_EQ(quiet_push(), "");
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(whole().lines_held, 0u);
    std::vector<long long> stored = exported(kept_port, "vmauth", "held");
    std::sort(stored.begin(), stored.end());
    std::vector<long long> every;
    for (long long i = first_held; i < line; ++i) every.push_back(i);
    EXPECT_EQ(stored, every) << "each line once";

    ic_test::stop_server(balancer);
    pid_t k = kept;
    ic_test::stop_server(k);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    run_program({"/bin/rm", "-rf", work_dir});
    int rc = 77;
    bool up = true;
    for (int i = 0; i < 3; ++i) up = up && (node_pids[i] = start_node(node_ports[i])) > 0;
    if (!up) {
        printf("SKIPPED: the VictoriaMetrics nodes could not be started (see the lines above)\n");
    } else {
        rc = RUN_ALL_TESTS();
    }
    for (pid_t &pid : node_pids) ic_test::stop_server(pid);
    run_program({"/bin/rm", "-rf", work_dir});
    return rc;
}
