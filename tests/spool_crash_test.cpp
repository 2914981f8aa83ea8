// The spool against kills: spool_agent is killed with SIGKILL hundreds of
// times, at moments drawn from a fixed-seed generator, and started again on
// the same file each time, while the server it pushes to refuses for a few
// kills now and then. Pushes go in parts of a few lines (ic_split), so that
// a push may deliver some and keep the rest. The server records every body it took, so that a
// line sent twice is seen (influxd would store an equal point once). At the
// end every line the agent had returned from ic_push with was received,
// nothing was received that no agent handed to a push, and a line came
// twice only where the run that sent it was killed after the server's reply
// and before that push returned: the one case the library sends again.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "sequence_server.h"

using ic_test::run_program;

namespace {

// Under the build folder, so that a run that is killed leaves nothing in
// /tmp; each run starts by removing what a killed one left.
const std::string data_dir = IC_BINARY_DIR "/spool_crash_tests.data";
const std::string spool_dir = data_dir + "/agent";
const std::string spool_file = spool_dir + "/spool";
const std::string agent_log = data_dir + "/agent.log";

constexpr int kills = 250;
// Each start numbers its lines from its own first number; a run builds at
// most 3000 lines (spool_agent's loop), so no two runs build the same one.
constexpr long long numbers_per_run = 100000;

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

const char *const reply_503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

// How the server answers a request: it takes it (204), takes every other
// one and refuses the rest for now (503), or resets the connection once the
// body is in. Each request is
// noted with the start of the agent that sent it and the time its answer
// was chosen, before anything was sent back.
struct Answered {
    int run;
    long long at;
    bool taken;
};
enum class Mode { take, refuse, reset };

// What one start of the agent told through its pipe.
struct AgentRun {
    long long first = 0;
    long long handed = -1;       // the last number built before a push began (-1: none)
    long long returned = -1;     // the last number built before a push that returned (-1: none)
    long long returned_at = -1;  // when the last push that returned did
};

// Reads "P n t" and "R n t" reports from fd until its end or `until`; keeps
// a report cut in two for the next read.
void read_reports(int fd, std::string &pending, AgentRun &run, std::chrono::steady_clock::time_point until) {
    for (;;) {
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            long long seq = 0, at = 0;
            if (sscanf(pending.c_str() + 2, "%lld %lld", &seq, &at) != 2) continue;
            if (pending[0] == 'P' && seq > run.handed) run.handed = seq;
            if (pending[0] == 'R') {
                run.returned = std::max(run.returned, seq);
                run.returned_at = at;
            }
        }
    }
}

std::string log_tail() {
    const ic_test::Run r = run_program({"/usr/bin/tail", "-n", "20", agent_log});
    return r.out;
}

TEST(SpoolCrash, EveryReturnedLineIsReceivedAndOnlyAKillAfterTheReplySendsOneAgain) {
    ASSERT_EQ(run_program({"/bin/mkdir", "-p", spool_dir}).status, 0);
    const long long base = 1700000000000LL;
    std::mt19937 gen(20261222);
    auto between = [&gen](int lo, int hi) { return lo + static_cast<int>(gen() % static_cast<unsigned>(hi - lo + 1)); };

    // The server refuses from some kills on and takes again a few kills
    // later: every other request by 503, or all by a reset, in turn.
    std::map<int, Mode> mode_at;
    for (int at = between(5, 15), turn = 0; at < kills - 12; ++turn) {
        mode_at[at] = turn % 2 == 0 ? Mode::refuse : Mode::reset;
        at += between(3, 10);
        mode_at[at] = Mode::take;
        at += between(10, 25);
    }
    std::atomic<Mode> mode{Mode::take};
    std::atomic<int> run_now{0};
    std::mutex answered_mutex;
    std::vector<Answered> answered;  // one per request the server read a header of, in order
    ic_test::SequenceServer server([&](int number, const ic_test::Request &) {
        const Mode m = mode.load();
        const bool taken = m == Mode::take || (m == Mode::refuse && number % 2 == 0);
        {
            std::lock_guard<std::mutex> l(answered_mutex);
            answered.push_back(Answered{run_now.load(), monotonic_ns(), taken});
        }
        ic_test::Answer a;
        a.when = m == Mode::reset ? ic_test::Answer::reset : ic_test::Answer::after_body;
        a.reply = taken ? ic_test::reply_204_short : reply_503;
        return a;
    });
    const std::string port = std::to_string(server.port());

    std::vector<AgentRun> runs;
    int refusals = 0;
    for (int k = 0; k < kills; ++k) {
        AgentRun run;
        run.first = (k + 1) * numbers_per_run;
        const std::string loop = "loop=" + std::to_string(run.first) + "," + std::to_string(base);
        const std::string spool = "spool=" + spool_file;
        char *const argv[] = {const_cast<char *>(IC_AGENT_PATH), const_cast<char *>(port.c_str()),
                              const_cast<char *>("crash"), const_cast<char *>(spool.c_str()),
                              const_cast<char *>("split=200"), const_cast<char *>(loop.c_str()), nullptr};
        const auto it = mode_at.find(k);
        if (it != mode_at.end()) {
            mode = it->second;
            refusals += it->second != Mode::take;
        }
        run_now = k;
        int reports[2];
        ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int log = open(agent_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(none, 0);
            dup2(log, 1);
            dup2(log, 2);
            dup2(reports[1], 3);
            execv(argv[0], argv);
            _exit(127);
        }
        close(reports[1]);
        std::string pending;
        const int delay_ms = between(20, 400);
        read_reports(reports[0], pending, run, std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        read_reports(reports[0], pending, run, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        close(reports[0]);
        runs.push_back(run);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "start " << k << " ended by itself, status " << status << "; its log ends:\n"
            << log_tail();
    }

    // The last start, not killed: it sends what the file holds.
    mode = Mode::take;
    run_now = kills;
    AgentRun last_run;
    last_run.returned_at = LLONG_MAX;  // its push returned after every request it made
    runs.push_back(last_run);
    const ic_test::Run last = run_program({IC_AGENT_PATH, port, "crash", "spool=" + spool_file, "push"}, "", 60);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_THAT(last.out, testing::AnyOf("status=204\n", "status=0\n")) << last.err;

    // What the server took, line by line: how often each number came, and
    // how often in a request whose run was killed before that push returned
    // (its lines stay in the file and go again).
    const std::vector<ic_test::Request> &requests = server.requests();
    ASSERT_EQ(requests.size(), answered.size());
    std::map<long long, int> count, may_repeat;
    long long received = 0, restamped = 0, unsettled_requests = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        const ic_test::Request &q = requests[i];
        if (!answered[i].taken || q.body.size() != q.content_length) continue;
        const bool unsettled = answered[i].at > runs[static_cast<size_t>(answered[i].run)].returned_at;
        unsettled_requests += unsettled;
        for (size_t at = 0; at < q.body.size();) {
            const size_t end = q.body.find('\n', at);
            long long seq = 0, t = 0;
            ASSERT_EQ(sscanf(q.body.c_str() + at, "spool,t=a seq=%lldi %lld", &seq, &t), 2) << q.body.substr(at, 80);
            ++received;
            ++count[seq];
            may_repeat[seq] += unsettled;
            restamped += t != base + seq;
            at = end == std::string::npos ? q.body.size() : end + 1;
        }
    }
    long long handed = 0, returned = 0, lost = 0, unexpected = 0, sent_again = 0, wrongly_again = 0;
    for (const AgentRun &r : runs) {
        if (r.handed >= r.first) handed += r.handed - r.first + 1;
        for (long long seq = r.first; seq <= r.returned; ++seq) {
            ++returned;
            lost += count.find(seq) == count.end();
        }
    }
    for (const auto &c : count) {
        sent_again += c.second - 1;
        wrongly_again += std::max(0, c.second - 1 - may_repeat[c.first]);
        const long long k = c.first / numbers_per_run - 1;
        const bool built = k >= 0 && k < kills && c.first >= runs[static_cast<size_t>(k)].first &&
                           c.first <= runs[static_cast<size_t>(k)].handed;
        unexpected += !built;
    }
    int damaged = 0, leftovers = 0;
    const std::string log = run_program({"/bin/cat", agent_log}).out;
    for (size_t at = 0; (at = log.find("spool file damaged", at)) != std::string::npos; ++at) ++damaged;
    if (DIR *dir = opendir(spool_dir.c_str())) {
        while (const dirent *e = readdir(dir)) leftovers += e->d_name[0] != '.' && strcmp(e->d_name, "spool") != 0;
        closedir(dir);
    }
    printf("kills=%d refusing_spells=%d requests=%zu lines_built=%lld lines_returned=%lld lines_received=%lld "
           "sent_again=%lld (after a reply the kill beat: %lld requests) wrongly_again=%lld lost=%lld unexpected=%lld "
           "restamped=%lld damaged_starts=%d files_left_beside=%d\n",
           kills, refusals, requests.size(), handed, returned, received, sent_again, unsettled_requests, wrongly_again,
           lost, unexpected, restamped, damaged, leftovers);
    EXPECT_GT(returned, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(wrongly_again, 0);
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(restamped, 0);
    EXPECT_EQ(leftovers, 0);
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("error: ")));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    run_program({"/bin/rm", "-rf", data_dir});
    const int rc = RUN_ALL_TESTS();
    run_program({"/bin/rm", "-rf", data_dir});
    return rc;
}
