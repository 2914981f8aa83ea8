// The spool against kills: spool_agent is killed with SIGKILL hundreds of
// times, at moments drawn from a fixed-seed generator, and started again on
// the same file each time, while a real influxd is stopped and started
// under it. At the end every line the agent had returned from ic_push with
// is stored exactly once, and nothing is stored that no agent handed to a
// push. Runs in a private network namespace (in-netns.sh); exits 77
// (skipped) with the reason when the server cannot be started.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ic_internal.h"
#include "process.h"
#include "real_server.h"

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

pid_t server_pid = 0;

bool start_server() {
    server_pid = ic_test::start_influxd(data_dir + "/server", true);
    return server_pid > 0;
}

void stop_server() { ic_test::stop_server(server_pid); }

// The reply holds every line of hundreds of runs: up to 10000 reads of it.
std::string query(const std::string &db, const std::string &q) { return ic_test::query(db, q, "ms", 10000); }

// Stops and starts the server in a thread of its own, in the order asked,
// so that the kills go on while influxd boots.
class ServerSwitch {
  public:
    ServerSwitch() : thread_([this] { run(); }) {}
    ServerSwitch(const ServerSwitch &) = delete;
    ServerSwitch &operator=(const ServerSwitch &) = delete;
    ~ServerSwitch() { finish(); }

    void ask(bool up) {
        std::lock_guard<std::mutex> l(mutex_);
        asked_.push_back(up);
        wake_.notify_one();
    }
    // Does what is still asked, then ends the thread; returns the starts
    // that failed.
    int finish() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            done_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        return failed_starts_;
    }

  private:
    void run() {
        for (;;) {
            bool up;
            {
                std::unique_lock<std::mutex> l(mutex_);
                while (asked_.empty() && !done_) wake_.wait_for(l, std::chrono::seconds(1));
                if (asked_.empty()) return;
                up = asked_.front();
                asked_.pop_front();
            }
            if (!up) {
                stop_server();
            } else if (!start_server()) {
                ++failed_starts_;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<bool> asked_;
    bool done_ = false;
    int failed_starts_ = 0;
    std::thread thread_;
};

// What one start of the agent told through its pipe.
struct AgentRun {
    long long first = 0;
    long long handed = -1;    // the last number built before a push began (-1: none)
    long long returned = -1;  // the last number built before a push that returned (-1: none)
};

// Reads "P n" and "R n" reports from fd until its end or `until`; keeps a
// report cut in two for the next read.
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
            const long long seq = atoll(pending.c_str() + 2);
            if (pending[0] == 'P' && seq > run.handed) run.handed = seq;
            if (pending[0] == 'R' && seq > run.returned) run.returned = seq;
        }
    }
}

std::string log_tail() {
    const ic_test::Run r = run_program({"/usr/bin/tail", "-n", "20", agent_log});
    return r.out;
}

TEST(SpoolCrash, EveryReturnedLineIsStoredOnceAndNothingElse) {
    ASSERT_EQ(run_program({"/bin/mkdir", "-p", spool_dir}).status, 0);
    const long long base =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        8LL * 3600 * 1000;  // every stamp within the last 8 hours
    std::mt19937 gen(20261222);
    auto between = [&gen](int lo, int hi) { return lo + static_cast<int>(gen() % static_cast<unsigned>(hi - lo + 1)); };

    // The server goes down at some kills and comes back a few kills later.
    std::map<int, bool> server_at;
    for (int at = between(5, 15); at < kills - 12;) {
        server_at[at] = false;
        at += between(3, 10);
        server_at[at] = true;
        at += between(10, 25);
    }
    int restarts = 0;
    ServerSwitch server;
    std::vector<AgentRun> runs;
    const std::string port = "8086";
    for (int k = 0; k < kills; ++k) {
        AgentRun run;
        run.first = (k + 1) * numbers_per_run;
        const std::string loop = "loop=" + std::to_string(run.first) + "," + std::to_string(base);
        const std::string spool = "spool=" + spool_file;
        char *const argv[] = {const_cast<char *>(IC_AGENT_PATH), const_cast<char *>(port.c_str()),
                              const_cast<char *>("crash"), const_cast<char *>(spool.c_str()),
                              const_cast<char *>(loop.c_str()), nullptr};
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
        const auto it = server_at.find(k);
        if (it != server_at.end()) {
            server.ask(it->second);
            restarts += it->second;
        }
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
    if (server_at.empty() || !server_at.rbegin()->second) server.ask(true);
    ASSERT_EQ(server.finish(), 0) << "influxd did not start again";

    // The last start, not killed: it sends what the file holds.
    const ic_test::Run last = run_program({IC_AGENT_PATH, port, "crash", "spool=" + spool_file, "push"}, "", 60);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_THAT(last.out, testing::AnyOf("status=204\n", "status=0\n")) << last.err;

    // What the server stores: [time, seq] rows.
    const std::string stored = query("crash", "SELECT seq FROM spool");
    std::map<long long, int> count;  // by number
    long long rows = 0, restamped = 0;
    const size_t values = stored.find("\"values\":[");
    ASSERT_NE(values, std::string::npos) << stored.substr(0, 2000);
    for (const char *p = stored.c_str() + values + 10; *p == '[';) {
        long long t = 0, seq = 0;
        int used = 0;
        if (sscanf(p, "[%lld,%lld]%n", &t, &seq, &used) != 2 || used == 0) break;
        ++rows;
        ++count[seq];
        restamped += t != base + seq;
        p += used;
        if (*p == ',') ++p;
    }
    long long handed = 0, returned = 0, lost = 0, unexpected = 0, duplicates = 0;
    for (const AgentRun &r : runs) {
        if (r.handed >= r.first) handed += r.handed - r.first + 1;
        for (long long seq = r.first; seq <= r.returned; ++seq) {
            ++returned;
            lost += count.find(seq) == count.end();
        }
    }
    for (const auto &c : count) {
        duplicates += c.second - 1;
        const long long k = c.first / numbers_per_run - 1;
        const bool built = k >= 0 && k < static_cast<long long>(runs.size()) && c.first >= runs[k].first &&
                           c.first <= runs[k].handed;
        unexpected += !built;
    }
    int damaged = 0, leftovers = 0;
    const std::string log = run_program({"/bin/cat", agent_log}).out;
    for (size_t at = 0; (at = log.find("spool file damaged", at)) != std::string::npos; ++at) ++damaged;
    if (DIR *dir = opendir(spool_dir.c_str())) {
        while (const dirent *e = readdir(dir)) leftovers += e->d_name[0] != '.' && strcmp(e->d_name, "spool") != 0;
        closedir(dir);
    }
    printf("kills=%d server_restarts=%d lines_built=%lld lines_returned=%lld lines_stored=%lld duplicates=%lld "
           "lost=%lld unexpected=%lld restamped=%lld damaged_starts=%d files_left_beside=%d\n",
           kills, restarts, handed, returned, rows, duplicates, lost, unexpected, restamped, damaged, leftovers);
    EXPECT_GT(returned, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(restamped, 0);
    EXPECT_EQ(static_cast<long long>(count.size()), rows);
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("error: ")));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    run_program({"/bin/rm", "-rf", data_dir});
    return ic_test::run_tests_on_influxd(data_dir, start_server, stop_server, {"crash"});
}
