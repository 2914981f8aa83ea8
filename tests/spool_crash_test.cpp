// The spool against kills: spool_agent is killed with SIGKILL hundreds of
// times, at moments drawn from a fixed-seed generator, and started again on
// the same file each time, while the server it pushes to refuses for a few
// kills now and then, and answers one request in 200 only after the agent's
// time limit (ic_timeout(1000)) has run out. Pushes go in parts of a few
// lines (ic_split), so that a push may deliver some and keep the rest. The
// loop runs three times: as it is; with ic_backoff, so that kills come
// during its waits too; and under IC_SERVERS_EVERY with a second such
// server that refuses every other request, so that the file keeps two
// places apart. The servers record every body they took, and whether the
// agent read the answer, so that a line sent twice is seen (influxd would
// store an equal point once). At the end (a last start that is not killed
// leaving the file empty) each server has received every line the agent
// had returned from ic_push with and every line another server received,
// nothing that no agent handed to a push, and a line twice only where the
// agent never saw that server take it: the answer came after the agent's
// time ran out or after it was killed (it left unread), or the agent read
// it and was killed before that push returned (and with it the file's
// update). Those are the cases the library sends again.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "process.h"

using ic_test::run_program;

namespace {

// Each start numbers its lines from its own first number; a run builds at
// most 3000 lines (spool_agent's loop), so no two runs build the same one.
constexpr long long numbers_per_run = 100000;
// One answered request in this many is answered only after the agent's
// time limit has run out.
constexpr int slow_every = 200;
constexpr int slow_ms = 1200;

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

const char *const reply_204 = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
const char *const reply_503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

// How the server answers: it takes every request (204), takes every other
// one and refuses the rest for now (503), or resets the connection once the
// body is in.
enum class Mode { take, refuse, reset };

// One request the server read a header of.
struct Request {
    std::string body;
    size_t content_length = 0;
    bool taken = false;    // answered 204
    bool read = false;     // the agent read the whole answer before it closed the connection
    int run = -1;          // the start of the agent that was alive when the answer went
    long long sent_at = 0;  // CLOCK_MONOTONIC ns, just before the answer went
};

// A server on 127.0.0.1 in a thread of the test, one connection at a time,
// one request on each. After its answer it closes its side and waits for
// the agent's close: a clean one (FIN, nothing left unread) means that the
// agent read the answer; a reset means that it closed with the answer
// unread (its time ran out, or it was killed), or had closed before the
// answer came. Every wait is bounded.
class RecordingServer {
  public:
    explicit RecordingServer(const std::atomic<int> &run_now) : run_now_(run_now) {
        listen_fd_ = ic_test::listen_loopback(0, port_);
        thread_ = std::thread([this] { serve_all(); });
    }
    RecordingServer(const RecordingServer &) = delete;
    RecordingServer &operator=(const RecordingServer &) = delete;
    ~RecordingServer() {
        stop();
        close(listen_fd_);
    }

    int port() const { return port_; }
    bool listening() const { return listen_fd_ >= 0; }
    void set_mode(Mode m) { mode_ = m; }
    // True while an answer is held back past the agent's time limit.
    bool slow_answer_under_way() const { return slow_now_; }
    int slow_answers() const { return slow_answers_; }
    // Kills `pid` (SIGKILL) as soon as the agent has read an answer that
    // took its lines, so that the kill falls between this server's answer
    // and the file's update; 0 calls it off. The agent is killed here
    // before this returns, never after: its pid cannot have been reused.
    void kill_at_read(pid_t pid) {
        std::lock_guard<std::mutex> lock(kill_mutex_);
        kill_pid_ = pid;
    }

    // Stops taking connections; what came so far.
    const std::vector<Request> &requests() {
        stop();
        return requests_;
    }

  private:
    static constexpr int wait_ms = 10000;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    static bool wait_in(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    // The header and the body of one request; false when the header never
    // came whole.
    static bool read_request(int fd, Request &t) {
        std::string in;
        char buf[65536];
        while (in.find("\r\n\r\n") == std::string::npos) {
            if (!wait_in(fd, wait_ms)) return false;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            in.append(buf, static_cast<size_t>(n));
        }
        const size_t end = in.find("\r\n\r\n") + 4;
        const size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) t.content_length = std::strtoull(in.c_str() + cl + 16, nullptr, 10);
        t.body = in.substr(end);
        while (t.body.size() < t.content_length && wait_in(fd, wait_ms)) {
            const ssize_t n = recv(fd, buf, std::min(sizeof buf, t.content_length - t.body.size()), 0);
            if (n <= 0) break;
            t.body.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // After the answer and our FIN: whether the agent's side closed clean
    // (false for a reset, or when it had not closed within the bound).
    static bool closed_clean(int fd) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < until) {
            tcp_info info{};
            socklen_t len = sizeof info;
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
            if (info.tcpi_state == TCP_CLOSE) break;
            char buf[4096];
            if (wait_in(fd, 10) && recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno != EAGAIN) return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        tcp_info info{};
        socklen_t info_len = sizeof info;
        return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
               getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0 && info.tcpi_state == TCP_CLOSE;
    }

    void serve(int fd) {
        Request t;
        if (!read_request(fd, t)) {
            close(fd);
            return;
        }
        const Mode m = mode_;
        if (m == Mode::reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(fd);
        } else {
            t.taken = m == Mode::take || answered_ % 2 == 0;
            if (++answered_ % slow_every == 0) {
                slow_now_ = true;
                ++slow_answers_;
                std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
            }
            // Only the agent alive now can read the answer: the test starts
            // the next one after the last has ended.
            t.run = run_now_.load();
            t.sent_at = monotonic_ns();
            const std::string reply = t.taken ? reply_204 : reply_503;
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
            t.read = closed_clean(fd);
            if (t.taken && t.read) {
                std::lock_guard<std::mutex> lock(kill_mutex_);
                if (kill_pid_ > 0) kill(kill_pid_, SIGKILL);
                kill_pid_ = 0;
            }
            close(fd);
            slow_now_ = false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(t));
    }

    void serve_all() {
        while (!stopping_ || wait_in(listen_fd_, 0)) {
            if (!wait_in(listen_fd_, 20)) continue;
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) break;
            serve(fd);
        }
    }

    const std::atomic<int> &run_now_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<Mode> mode_{Mode::take};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> slow_now_{false};
    std::atomic<int> slow_answers_{0};
    int answered_ = 0;
    std::mutex mutex_;
    std::mutex kill_mutex_;
    pid_t kill_pid_ = 0;
    std::vector<Request> requests_;
    std::thread thread_;
};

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

// How a loop runs: `name` names its folder under the build folder, so that
// a run that is killed leaves nothing in /tmp (each run starts by removing
// what a killed one left); `settings` are the agent's steps before its loop
// (ic_backoff), given at every start but the last.
struct Loop {
    std::string name;
    std::vector<std::string> settings;
    int kills = 250;
    long split = 200;
    // A second recording server, which refuses every other request for
    // now (503), the lines going to both under IC_SERVERS_EVERY.
    bool every = false;
    // Bytes of a field of 'x's in each line (0: none), so that the file
    // grows past its compaction's threshold.
    int pad = 0;
};

// What one server took, line by line: how often each number came, and how
// often in a request whose answer the agent never saw settle its push (its
// lines stay in the file, and its place there, and go again).
struct Tally {
    std::map<long long, int> count, may_repeat;
    long long received = 0, altered = 0, unread = 0, unsettled = 0;
};

Tally tally(const std::vector<Request> &requests, const std::vector<AgentRun> &runs, long long base, int pad) {
    const std::string pad_field = pad == 0 ? "" : ",pad=\"" + std::string(static_cast<size_t>(pad), 'x') + "\"";
    Tally t;
    for (const Request &q : requests) {
        if (!q.taken || q.body.size() != q.content_length) continue;
        const bool not_seen = !q.read || runs[static_cast<size_t>(q.run)].returned_at < q.sent_at;
        t.unread += !q.read;
        t.unsettled += q.read && not_seen;
        for (size_t at = 0; at < q.body.size();) {
            size_t end = q.body.find('\n', at);
            if (end == std::string::npos) end = q.body.size();
            const std::string got = q.body.substr(at, end - at);
            at = end + 1;
            ++t.received;
            long long seq = 0;
            if (sscanf(got.c_str(), "spool,t=a seq=%lldi", &seq) != 1) {
                ++t.altered;
                continue;
            }
            // As it was built: its text, its stamp and the ending the
            // library gives a line.
            t.altered +=
                got != "spool,t=a seq=" + std::to_string(seq) + "i" + pad_field + " " + std::to_string(base + seq) + "   ";
            ++t.count[seq];
            t.may_repeat[seq] += not_seen;
        }
    }
    return t;
}

void crash_loop(const Loop &loop) {
    const std::string data_dir = IC_BINARY_DIR "/" + loop.name + ".data";
    const std::string spool_dir = data_dir + "/agent";
    const std::string spool_file = spool_dir + "/spool";
    const std::string agent_log = data_dir + "/agent.log";
    run_program({"/bin/rm", "-rf", data_dir});
    ASSERT_EQ(run_program({"/bin/mkdir", "-p", spool_dir}).status, 0);
    const long long base = 1700000000000LL;
    std::mt19937 gen(20261222);
    auto between = [&gen](int lo, int hi) { return lo + static_cast<int>(gen() % static_cast<unsigned>(hi - lo + 1)); };
    const int kills = loop.kills;

    // The first server refuses from some kills on and takes again a few
    // kills later: every other request by 503, or all by a reset, in turn.
    std::map<int, Mode> mode_at;
    for (int at = between(5, 15), turn = 0; at < kills - 12; ++turn) {
        mode_at[at] = turn % 2 == 0 ? Mode::refuse : Mode::reset;
        at += between(3, 10);
        mode_at[at] = Mode::take;
        at += between(10, 25);
    }
    std::atomic<int> run_now{-1};
    std::vector<std::unique_ptr<RecordingServer>> servers;
    for (int i = 0; i < (loop.every ? 2 : 1); ++i) {
        servers.push_back(std::make_unique<RecordingServer>(run_now));
        ASSERT_TRUE(servers.back()->listening());
    }
    const std::string port = std::to_string(servers[0]->port());
    std::vector<std::string> setup = {IC_AGENT_PATH, port, "crash", "spool=" + spool_file};
    if (loop.every) {
        servers[1]->set_mode(Mode::refuse);  // throughout: the lines wait in the file for it
        setup.push_back("every=" + std::to_string(servers[1]->port()));
    }
    auto slow_answer_under_way = [&servers] {
        return std::any_of(servers.begin(), servers.end(), [](const auto &s) { return s->slow_answer_under_way(); });
    };

    std::vector<AgentRun> runs;
    int refusals = 0, rewritten = 0;
    ino_t file_was = 0;
    for (int k = 0; k < kills; ++k) {
        AgentRun run;
        run.first = (k + 1) * numbers_per_run;
        std::vector<std::string> args = setup;
        args.push_back("split=" + std::to_string(loop.split));
        if (loop.pad != 0) args.push_back("pad=" + std::to_string(loop.pad));
        args.insert(args.end(), loop.settings.begin(), loop.settings.end());
        args.push_back("loop=" + std::to_string(run.first) + "," + std::to_string(base));
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const auto it = mode_at.find(k);
        if (it != mode_at.end()) {
            servers[0]->set_mode(it->second);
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
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(reports[1]);
        // With two servers, one start in three is killed as soon as it has
        // read an answer from the one drawn, if that comes first.
        RecordingServer *kill_at = nullptr;
        if (loop.every && between(0, 2) == 0) kill_at = servers[static_cast<size_t>(between(0, 1))].get();
        if (kill_at != nullptr) kill_at->kill_at_read(pid);
        std::string pending;
        const int delay_ms = between(20, 400);
        read_reports(reports[0], pending, run, std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms));
        // An answer held back past the agent's time limit is let out before
        // the kill, so that the agent goes on after its time ran out.
        for (int waited = 0; slow_answer_under_way() && waited < 500; ++waited) {
            read_reports(reports[0], pending, run, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        }
        if (kill_at != nullptr) kill_at->kill_at_read(0);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        read_reports(reports[0], pending, run, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        close(reports[0]);
        runs.push_back(run);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "start " << k << " ended by itself, status " << status << "; its log ends:\n"
            << run_program({"/usr/bin/tail", "-n", "20", agent_log}).out;
        // A file renamed over the spool's (a compaction, or one written
        // anew at a load) is another file there.
        struct stat st{};
        if (stat(spool_file.c_str(), &st) == 0) {
            rewritten += file_was != 0 && st.st_ino != file_was;
            file_was = st.st_ino;
        }
    }

    // The last start, not killed, every server taking: it sends what the
    // file holds, to each server what it lacks, and leaves the file empty.
    for (const auto &s : servers) s->set_mode(Mode::take);
    run_now = kills;
    AgentRun last_run;
    last_run.returned_at = LLONG_MAX;  // its push returned after every answer it read
    runs.push_back(last_run);
    std::vector<std::string> last_args = setup;
    last_args.push_back("push");
    const ic_test::Run last = run_program(last_args, "", 60);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_THAT(last.out, testing::AnyOf("status=204\n", "status=0\n")) << last.err;
    struct stat left{};
    EXPECT_EQ(stat(spool_file.c_str(), &left), 0);
    EXPECT_EQ(left.st_size, 16) << "the file holds more than its header after a push that every server took";

    long long handed = 0, returned = 0;
    for (const AgentRun &r : runs) {
        if (r.handed >= r.first) handed += r.handed - r.first + 1;
        if (r.returned >= r.first) returned += r.returned - r.first + 1;
    }
    std::vector<Tally> tallies;
    tallies.reserve(servers.size());
    for (const auto &s : servers) tallies.push_back(tally(s->requests(), runs, base, loop.pad));
    int damaged = 0, leftovers = 0;
    const std::string log = run_program({"/bin/cat", agent_log}).out;
    for (size_t at = 0; (at = log.find("spool file damaged", at)) != std::string::npos; ++at) ++damaged;
    if (DIR *dir = opendir(spool_dir.c_str())) {
        while (const dirent *e = readdir(dir)) leftovers += e->d_name[0] != '.' && strcmp(e->d_name, "spool") != 0;
        closedir(dir);
    }
    printf("kills=%d refusing_spells=%d lines_built=%lld lines_returned=%lld damaged_starts=%d files_rewritten=%d "
           "files_left_beside=%d\n",
           kills, refusals, handed, returned, damaged, rewritten, leftovers);
    for (size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE("server " + std::to_string(i + 1));
        const Tally &t = tallies[i];
        // Lost: a line whose push returned, or that another server took
        // (it was in the file before anything was sent), that this one
        // never got.
        long long lost = 0, unexpected = 0, sent_again = 0, wrongly_again = 0;
        for (const AgentRun &r : runs) {
            for (long long seq = r.first; seq <= r.returned; ++seq) lost += t.count.find(seq) == t.count.end();
        }
        // The start that built a number, if any did.
        auto built_by = [&runs, kills](long long seq) -> const AgentRun * {
            const long long k = seq / numbers_per_run - 1;
            if (k < 0 || k >= kills) return nullptr;
            const AgentRun &r = runs[static_cast<size_t>(k)];
            return seq >= r.first && seq <= r.handed ? &r : nullptr;
        };
        for (size_t j = 0; j < tallies.size(); ++j) {
            for (const auto &c : tallies[j].count) {
                const AgentRun *r = built_by(c.first);
                const bool counted_above = r != nullptr && c.first <= r->returned;
                lost += j != i && !counted_above && t.count.find(c.first) == t.count.end();
            }
        }
        for (const auto &c : t.count) {
            sent_again += c.second - 1;
            wrongly_again += std::max(0, c.second - 1 - t.may_repeat.at(c.first));
            unexpected += built_by(c.first) == nullptr;
        }
        printf("server %zu: requests=%zu slow_answers=%d lines_received=%lld sent_again=%lld (windows met: answers "
               "left unread %lld requests, read but the kill beat the push's end %lld) wrongly_again=%lld lost=%lld "
               "unexpected=%lld altered=%lld\n",
               i + 1, servers[i]->requests().size(), servers[i]->slow_answers(), t.received, sent_again, t.unread,
               t.unsettled, wrongly_again, lost, unexpected, t.altered);
        EXPECT_GT(t.received, 0);
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(wrongly_again, 0);
        EXPECT_EQ(unexpected, 0);
        EXPECT_EQ(t.altered, 0);
    }
    EXPECT_GT(returned, 0);
    EXPECT_GT(servers[0]->slow_answers(), 0);
    EXPECT_EQ(leftovers, 0);
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("error: ")));
    run_program({"/bin/rm", "-rf", data_dir});
}

TEST(SpoolCrash, EveryReturnedLineIsReceivedAndOnlyAnAnswerTheAgentNeverSawSendsOneAgain) {
    crash_loop({"spool_crash_tests", {}});
}

// Under ic_backoff a kill may come during a wait, after deferred pushes:
// their lines are in the file too (they were lost so), and the first push
// after each start waits.
TEST(SpoolCrash, UnderBackoffAKillDuringAWaitLosesNoLine) {
    crash_loop({"spool_crash_tests.backoff", {"backoff=100,1000"}});
}

// Two servers under IC_SERVERS_EVERY, the second refusing every other
// request, so that the two stand at different places in the file at most
// kills: each gets every line exactly once, but for the answers the agent
// never saw settle its push (the window a crash between a server's answer
// and the file's update leaves open), however far behind the other it was.
// Lines of about 1 KB grow the file past its compaction's threshold a few
// times, so that places written into a new file are killed across too.
TEST(SpoolCrash, UnderEveryEachServerGetsEveryLineFromItsOwnPlace) {
    Loop loop;
    loop.name = "spool_crash_tests.every";
    loop.kills = 300;
    loop.split = 100000;
    loop.every = true;
    loop.pad = 4000;
    crash_loop(loop);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
