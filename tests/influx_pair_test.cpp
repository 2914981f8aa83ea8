// Several servers against a pair of real InfluxDB 1.x servers that this
// program starts in its private network namespace (in-netns.sh), on ports
// 8086 and 8096: IC_SERVERS_FAILOVER with the first stopped (the second
// takes the lines in the same push, the first gets no connection in its
// wait and comes first again after it), a first that drops every SYN in
// front of the real second, and IC_SERVERS_EVERY through a 30 s outage of
// the second. Connection attempts that were refused are counted by the
// namespace's TCP counters, lines by reading them back, points sent twice
// by the servers' own counts of the points they took. Exits 77 (skipped)
// with the reason when a server cannot be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "real_server.h"
#include "stalling_server.h"
#include "support.h"

using ic_test::run_program;
using ic_test::StderrCapture;
using testing::HasSubstr;

namespace {

const std::string work_dir = IC_BINARY_DIR "/influx_pair_tests.data";
const int ports[2] = {8086, 8096};
const long long base_ms = 1700000000000;  // line i is stamped base_ms + i

pid_t pids[2] = {0, 0};

std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

// Server i (0 or 1) started on its data, kept between starts: false when
// it did not start.
bool start(int i) {
    if (pids[i] > 0) return true;
    pids[i] = ic_test::start_influxd(work_dir + (i == 0 ? "/first" : "/second"), false,
                                     {"IC_INFLUXD_PORT=" + std::to_string(ports[i])});
    return pids[i] > 0;
}

std::string curl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv).out;
}

std::string query(int port, const std::string &q) {
    return curl({"http://" + at(port) + "/query", "--data-urlencode", "db=pair", "--data-urlencode", "epoch=ms",
                 "--data-urlencode", "q=" + q});
}

// The points the server on `port` took in writes since its start, counted
// as they came (a point sent twice counts twice, where the store keeps it
// once); -1 when it does not answer.
long long points_taken(int port) {
    const std::string vars = curl({"http://" + at(port) + "/debug/vars"});
    const std::string key = "\"pointsWrittenOK\":";
    const size_t found = vars.find(key);
    return found == std::string::npos ? -1 : atoll(vars.c_str() + found + key.size());
}

// The lines of run `run` that the server on `port` stores, by their
// numbers (the stamp less base_ms), in time order.
std::vector<long long> stored(int port, const std::string &run) {
    const std::string text = query(port, "SELECT v FROM pair WHERE run = '" + run + "'");
    std::vector<long long> lines;
    // "values":[[stamp,v],...]: each inner '[' opens a stamp.
    size_t p = text.find("\"values\":[");
    if (p == std::string::npos) return lines;
    for (p = text.find('[', p); (p = text.find('[', p + 1)) != std::string::npos;)
        lines.push_back(atoll(text.c_str() + p + 1) - base_ms);
    return lines;
}

std::vector<long long> numbers(long long from, long long to) {
    std::vector<long long> out;
    for (long long i = from; i < to; ++i) out.push_back(i);
    return out;
}

std::vector<long long> operator+(std::vector<long long> a, const std::vector<long long> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Lines from..to-1 ("pair,run=<tags> v=<i>i <base_ms + i>") pushed: the
// push's stderr text.
std::string push_lines(int from, int to) {
    for (int i = from; i < to; ++i) {
        ic_timestamp(base_ms + i);
        ic_measure("pair");
        ic_long("v", i);
        ic_measureend();
    }
    StderrCapture err;
    ic_push();
    return err.text();
}

struct ic_counters of_server(int i) {
    struct ic_counters c {};
    ic_server_counters(i, &c, sizeof c);
    return c;
}

struct ic_counters whole() {
    struct ic_counters c {};
    ic_counters(&c, sizeof c);
    return c;
}

// Connection attempts in the namespace that ended without a connection:
// here, a SYN answered by a reset (nothing listens).
long long refused_connects() { return ic_test::tcp_counter("AttemptFails"); }

// Whether the server of pid has ended (it is no child of ours: the start
// script's).
bool ended(pid_t pid) { return kill(pid, 0) != 0; }

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class InfluxPair : public ic_test::IcTest {
  protected:
    void SetUp() override {
        IcTest::SetUp();
        ASSERT_TRUE(start(0) && start(1));
    }
};

// The first stopped: the push gives the second every line in the same push
// (204, nothing held; the covered failure warned about), at the cost of one
// refused connect. In its wait (1 s without ic_backoff) the first gets no
// connection at all; started again, after its wait it takes the lines again.
TEST_F(InfluxPair, FailoverGoesOnAtOnceAndBackAfterTheWait) {
    ic_influx_database("127.0.0.1", ports[0], "pair");
    ic_add_server("127.0.0.1", ports[1]);
    ic_hold(1 << 20);
    ic_precision("ms");
    ic_tags("run=failover");
    ic_timeout(5000);
    ASSERT_EQ(push_lines(0, 10), "");
    ASSERT_EQ(ic_push_status(), 204);

    ic_test::stop_server(pids[0]);
    long long refused = refused_connects();
    const std::string text = push_lines(10, 20);
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(whole().lines_held, 0u);
    EXPECT_EQ(text, "warning: \"push failed, no connection, the next server takes the part.\" errno=111 "
                    "meaning=\"Connection refused\" server=" + at(ports[0]) + " next=" + at(ports[1]) + "\n");
    EXPECT_EQ(refused_connects() - refused, 1);
    const long long wait_ms = ic::servers[0].not_before_ms - ic::clock_ms();
    EXPECT_GT(wait_ms, 0);
    EXPECT_LE(wait_ms, 1000) << "1 s for the first failure";

    // Pushes within its wait: not one attempt on the first. A push counts
    // when the wait still runs after it, so it ran within it.
    int in_wait = 0;
    for (int k = 0; k < 5; ++k) {
        refused = refused_connects();
        const std::string said = push_lines(20 + 2 * k, 22 + 2 * k);
        if (!ic::waiting(ic::servers[0], ic::clock_ms())) break;
        ++in_wait;
        EXPECT_EQ(said, "") << "push " << k;
        EXPECT_EQ(ic_push_status(), 204) << "push " << k;
        EXPECT_EQ(refused_connects() - refused, 0) << "push " << k;
    }
    EXPECT_GT(in_wait, 0);
    EXPECT_EQ(of_server(0).connections, 1u) << "the first push's only";
    EXPECT_EQ(of_server(0).pushes_deferred, static_cast<unsigned long long>(in_wait));

    // Started again; once its wait is over it is first again.
    ASSERT_TRUE(start(0));
    for (int i = 0; i < 200 && ic::waiting(ic::servers[0], ic::clock_ms()); ++i) sleep_ms(10);
    refused = refused_connects();
    const int next = 20 + 2 * in_wait;
    EXPECT_EQ(push_lines(next, next + 10), "");
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(refused_connects() - refused, 0);
    EXPECT_EQ(stored(ports[0], "failover"), numbers(0, 10) + numbers(next, next + 10));
    EXPECT_EQ(stored(ports[1], "failover"), numbers(10, next));
}

// A first server that drops every SYN (a peer of the test's own, as influxd
// cannot be made to) takes at most half of ic_timeout's limit: the push
// still has the time to deliver every line to the real second. Were the
// first to take all of it, the push would end out of time with nothing
// sent.
TEST_F(InfluxPair, AFirstThatDropsSynsLeavesTheSecondHalfTheTime) {
    ic_test::StallingPeer stall(ic_test::StallingPeer::never_accept);
    ic_influx_database("127.0.0.1", stall.port(), "pair");
    ic_add_server("127.0.0.1", ports[1]);
    ic_precision("ms");
    ic_tags("run=syn");
    ic_timeout(2000);
    const std::string text = push_lines(0, 10);
    EXPECT_TRUE(stall.returned_in_time());
    EXPECT_EQ(ic_push_status(), 204) << text;
    EXPECT_THAT(text, HasSubstr("warning: \"push failed, out of time, the next server takes the part.\" errno=110 "
                                "meaning=\"Connection timed out\" server=" + at(stall.port()) + " next=" +
                                at(ports[1]) + "\n"));
    EXPECT_EQ(stored(ports[1], "syn"), numbers(0, 10));
}

// IC_SERVERS_EVERY with ic_hold, an agent pushing a line every 100 ms: the
// second is stopped for 30 s. The first takes every line at its push (each
// push left nothing held for it, and it stores them all by mid-outage); the
// second costs each push at most one refused connect, and those only as its
// waits run out (1 s doubling: about five in 30 s); back, it gets the
// backlog. Both end with every line, each point taken exactly once.
TEST_F(InfluxPair, EveryLineToBothThroughAnOutageOfTheSecond) {
    ic_influx_database("127.0.0.1", ports[0], "pair");
    ic_add_server("127.0.0.1", ports[1]);
    ic_servers(IC_SERVERS_EVERY);
    ic_hold(1 << 24);
    ic_precision("ms");
    ic_tags("run=every");
    ic_timeout(5000);
    const long long taken_first = points_taken(ports[0]);
    const long long taken_second = points_taken(ports[1]);
    ASSERT_GE(taken_first, 0);
    ASSERT_GE(taken_second, 0);
    using clock = std::chrono::steady_clock;
    auto next_tick = clock::now();
    int line = 0;
    // One push of the next line on the next tick of 100 ms; the first must
    // hold nothing after it.
    auto agent_push = [&]() {
        std::this_thread::sleep_until(next_tick);
        next_tick += std::chrono::milliseconds(100);
        const std::string text = push_lines(line, line + 1);
        ++line;
        EXPECT_EQ(of_server(0).lines_held, 0u) << "push of line " << line - 1 << ": " << text;
        EXPECT_EQ(of_server(0).lines_delivered, static_cast<unsigned long long>(line));
        return text;
    };
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(agent_push(), "");
        EXPECT_EQ(ic_push_status(), 204);
    }
    EXPECT_EQ(of_server(1).lines_delivered, 10u);

    // The outage: 30 s from the stop's signal to the start again.
    const long long taken_second_before = points_taken(ports[1]) - taken_second;
    const auto outage_end = clock::now() + std::chrono::seconds(30);
    const long long refused_before = refused_connects();
    kill(pids[1], SIGTERM);
    int refused_pushes = 0, pushes = 0;
    bool checked_midway = false;
    while (clock::now() < outage_end) {
        const long long refused = refused_connects();
        const std::string text = agent_push();
        ++pushes;
        const long long now_refused = refused_connects() - refused;
        EXPECT_LE(now_refused, 1) << "push of line " << line - 1;
        if (ic_push_status() == IC_PUSH_NO_CONNECTION) {
            ++refused_pushes;
            EXPECT_THAT(text, HasSubstr("warning: \"push failed, no connection, batch kept.\" errno=111"));
        } else {
            EXPECT_EQ(ic_push_status(), 204) << text;
            EXPECT_EQ(text, "");
        }
        if (!checked_midway && clock::now() > outage_end - std::chrono::seconds(15)) {
            checked_midway = true;
            EXPECT_EQ(stored(ports[0], "every"), numbers(0, line)) << "the first has every line on time";
        }
    }
    EXPECT_TRUE(ended(pids[1])) << "the second stopped";
    const long long refused_in_outage = refused_connects() - refused_before;
    printf("the outage: %d pushes, %d of them found the second refusing (%lld refused connects)\n", pushes,
           refused_pushes, refused_in_outage);
    EXPECT_EQ(refused_in_outage, refused_pushes);
    EXPECT_GE(refused_pushes, 1);
    EXPECT_LE(refused_pushes, 6) << "waits of 1, 2, 4, 8 and 16 s";
    EXPECT_EQ(of_server(1).lines_held, static_cast<unsigned long long>(line - 10));

    // Back: its next attempt, once its wait is over, takes the backlog (at
    // most a minute's wait, after failures in a row).
    pids[1] = 0;
    ASSERT_TRUE(start(1));
    for (int k = 0; k < 700 && of_server(1).lines_held > 0; ++k) agent_push();
    EXPECT_EQ(of_server(1).lines_held, 0u);
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(whole().lines_held, 0u);
    EXPECT_EQ(whole().lines_delivered, static_cast<unsigned long long>(line));
    EXPECT_EQ(stored(ports[0], "every"), numbers(0, line));
    EXPECT_EQ(stored(ports[1], "every"), numbers(0, line));
    EXPECT_EQ(points_taken(ports[0]) - taken_first, line) << "each line once";
    EXPECT_EQ(taken_second_before + points_taken(ports[1]), line) << "each line once";
}

// An agent in a process of its own (a child of the test, killed with
// SIGKILL): IC_SERVERS_EVERY with ic_spool at `spool`, a line every 100 ms
// numbered from `from`, each push's last line number written to `report`
// once the push has returned, so that the test knows every line given to a
// push that ended (and kills the agent only while it sleeps after one).
pid_t start_spooled_agent(int from, const std::string &spool, int report) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    ic::reset_state();
    (void)!freopen("/dev/null", "w", stderr);
    ic_influx_database("127.0.0.1", ports[0], "pair");
    ic_add_server("127.0.0.1", ports[1]);
    ic_servers(IC_SERVERS_EVERY);
    ic_spool(spool.c_str(), 1 << 24);
    ic_precision("ms");
    ic_tags("run=spooled");
    ic_timeout(5000);
    for (int i = from; i < from + 3000; ++i) {
        ic_timestamp(base_ms + i);
        ic_measure("pair");
        ic_long("v", i);
        ic_measureend();
        ic_push();
        if (dprintf(report, "%d\n", i) < 0) break;
        usleep(100000);
    }
    _exit(0);
}

// The next line number an agent reported, within 10 s; -1 when none came.
int next_report(int fd) {
    std::string line;
    for (char c; line.empty() || line.back() != '\n';) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0 || read(fd, &c, 1) != 1) return -1;
        line.push_back(c);
    }
    return atoi(line.c_str());
}

void kill_agent(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The same outage of the second, the agent spooled and killed (SIGKILL) in
// the middle of it, started again on its file while the second is still
// away: both servers end with every line given to a push, and the first,
// whose place the file kept, takes each line exactly once, across the
// restart too.
TEST_F(InfluxPair, EveryLineToBothWithTheAgentKilledInTheOutage) {
    const std::string spool = work_dir + "/agent.spool";
    const long long taken_first = points_taken(ports[0]);
    ASSERT_GE(taken_first, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t agent = start_spooled_agent(0, spool, fds[1]);
    int last = -1;
    for (int k = 0; k < 10; ++k) last = next_report(fds[0]);
    ASSERT_EQ(last, 9);
    kill(pids[1], SIGTERM);  // the outage begins
    for (int k = 0; k < 40; ++k) last = next_report(fds[0]);
    ASSERT_EQ(last, 49);
    kill_agent(agent);  // asleep after its push of line 49
    agent = start_spooled_agent(last + 1, spool, fds[1]);
    for (int k = 0; k < 40; ++k) last = next_report(fds[0]);
    ASSERT_EQ(last, 89);
    EXPECT_TRUE(ended(pids[1])) << "the second stopped";
    EXPECT_EQ(stored(ports[0], "spooled"), numbers(0, last + 1)) << "the first has every line on time";
    pids[1] = 0;
    ASSERT_TRUE(start(1));
    // Back: the second gets the backlog of both agents from the file.
    for (int k = 0; k < 700 && stored(ports[1], "spooled").size() < static_cast<size_t>(last + 1); ++k) {
        last = next_report(fds[0]);
    }
    const int reported = next_report(fds[0]);  // one push more, after the backlog
    kill_agent(agent);
    close(fds[0]);
    close(fds[1]);
    ASSERT_GT(reported, last);
    EXPECT_EQ(stored(ports[1], "spooled"), numbers(0, reported + 1));
    EXPECT_EQ(stored(ports[0], "spooled"), numbers(0, reported + 1));
    EXPECT_EQ(points_taken(ports[0]) - taken_first, reported + 1) << "each line once to the first, across the kill";
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    run_program({"/bin/rm", "-rf", work_dir});
    int rc = 77;
    if (!start(0) || !start(1)) {
        printf("SKIPPED: the InfluxDB servers could not be started (see the lines above)\n");
    } else {
        for (int port : ports) curl({"http://" + at(port) + "/query", "--data-urlencode", "q=CREATE DATABASE pair"});
        rc = RUN_ALL_TESTS();
    }
    ic_test::stop_server(pids[0]);
    ic_test::stop_server(pids[1]);
    run_program({"/bin/rm", "-rf", work_dir});
    return rc;
}
