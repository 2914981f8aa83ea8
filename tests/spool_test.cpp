// The spool (ic_spool) as a crash, a disk or a second process leave it:
// damaged files, files of another kind, a kill while the server holds its
// reply, a full disk, two processes on one file, the file's mode, and the
// file left behind when the spool is turned off. The library runs here, or
// in spool_agent as a child that the test kills; servers are fake ones on
// loopback. The full disk is a small tmpfs in a mount namespace of the
// test's own (main makes it); that test is skipped where it cannot be had.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_server.h"
#include "process.h"
#include "stalling_server.h"
#include "support.h"

using ic_test::answering;
using ic_test::batch;
using ic_test::FakeServer;
using ic_test::IcTest;
using ic_test::reply_204;
using ic_test::StallingPeer;
using ic_test::StderrCapture;
using testing::HasSubstr;

namespace {

const long spool_max = 64L << 20;
std::string no_private_mounts;  // why, when main could not make the mounts private

// The text of line n as spool_agent and add_line write it.
std::string line_text(long long n) {
    return "spool,t=a seq=" + std::to_string(n) + "i " + std::to_string(1700000000000LL + n) + "   \n";
}

// The library set up as spool_agent sets it up.
void agent_setup(int port) {
    ic_influx_database("127.0.0.1", port, "db");
    ic_tags("t=a");
    ic_precision("ms");
    ic_timeout(10000);
}

std::string add_line(long long n) {
    ic_timestamp(1700000000000LL + n);
    ic_measure("spool");
    ic_long("seq", n);
    ic_measureend();
    return line_text(n);
}

// A port with no listener: bound, then closed.
int refused_port() {
    int port = 0;
    close(ic_test::listen_loopback(0, port));
    return port;
}

// A push that finds no server: the batch is held, in the file too.
void held_push() {
    StderrCapture err;
    ic_push();
    EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
}

// One push to a server that takes it; returns the body it got.
std::string delivered_push() {
    FakeServer server(answering({reply_204}));
    ic_influx_database("127.0.0.1", server.port(), "db");
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    return server.body();
}

std::string read_file(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    char buf[65536];
    for (size_t n; f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    if (f != nullptr) fclose(f);
    return bytes;
}

// A new file is made 0600, as the library makes its own.
void write_file(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

unsigned mode_of(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

ic_test::Run run_agent(int port, std::vector<std::string> steps) {
    steps.insert(steps.begin(), {IC_AGENT_PATH, std::to_string(port), "db"});
    return ic_test::run_program(steps);
}

// A new start of spool_agent on `file`, with a server that takes the push,
// sends exactly `lines`.
void expect_next_start_sends(const std::string &file, const std::string &lines) {
    FakeServer server(answering({reply_204}));
    const ic_test::Run r = run_agent(server.port(), {"spool=" + file, "push"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "status=204\n");
    EXPECT_EQ(server.body(), lines);
}

// spool_agent running while the test talks to it: its standard input,
// output and error are pipes, and every wait is bounded.
class Agent {
  public:
    Agent(int port, std::vector<std::string> steps) {
        steps.insert(steps.begin(), {IC_AGENT_PATH, std::to_string(port), "db"});
        const ic_test::Child c = ic_test::start_program(steps);
        pid_ = c.pid;
        in_ = c.in;
        fds_[0] = c.out;
        fds_[1] = c.err;
    }
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;
    ~Agent() {
        kill_now();
        for (int fd : {in_, fds_[0], fds_[1]}) {
            if (fd >= 0) close(fd);
        }
    }

    // Reads until `text` is in what it wrote to stdout (1) or stderr (2):
    // false when it is not there within 10 s.
    bool wait_for(int stream, const std::string &text) {
        const std::string &got = stream == 1 ? out : err;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until || !read_some(until)) return false;
        }
        return true;
    }
    // Lets a "wait" step go on.
    void go() { (void)!write(in_, "x", 1); }
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    // Reads what is left and returns the exit status: -1 when it did not
    // end within 30 s (it is killed then) or ended by a signal.
    int finish() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((fds_[0] >= 0 || fds_[1] >= 0) && read_some(until)) {
        }
        if (pid_ <= 0) return -1;
        if (fds_[0] >= 0 || fds_[1] >= 0) kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out, err;

  private:
    // One read of whichever pipe has something; false when both are closed
    // or the time is up.
    bool read_some(std::chrono::steady_clock::time_point until) {
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if ((fds_[0] < 0 && fds_[1] < 0) || left <= 0 || poll(p, 2, static_cast<int>(left)) <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int fds_[2] = {-1, -1};
};

// Each test has a folder of its own under the build folder, removed after.
class SpoolTest : public IcTest {
  protected:
    void SetUp() override {
        IcTest::SetUp();
        char dir[] = IC_BINARY_DIR "/spool_tests.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        IcTest::TearDown();
        if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
        ic_test::run_program({"/bin/rm", "-rf", dir_});
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::string mounted_;
};

class Spool : public SpoolTest {};
class SpoolProcess : public SpoolTest {};

// Three records of one line each, then what a crash or a disk does to the
// file: every intact line comes back, with one warning giving the bytes
// skipped, and the file is written anew so that the next start is silent.
TEST_F(Spool, DamagedFileWarnsOnceAndDeliversEveryIntactLine) {
    enum Damage { cut_mid_record, zero_filled_tail, flipped_byte_in_middle };
    struct Case {
        const char *label;
        Damage damage;
        std::vector<int> intact;
    };
    for (const Case &c : {Case{"cut mid-record", cut_mid_record, {1, 2}},
                          Case{"zero-filled tail", zero_filled_tail, {1, 2}},
                          Case{"flipped byte in the middle record", flipped_byte_in_middle, {1, 3}}}) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        const std::string file = path(std::string("spool-") + std::to_string(c.damage));
        agent_setup(refused_port());
        ic_spool(file.c_str(), spool_max);
        for (int n = 1; n <= 3; ++n) {
            add_line(n);
            held_push();  // one record more
        }
        ic::reset_state();  // as a crash leaves it
        std::string bytes = read_file(file);
        const size_t at2 = bytes.find(line_text(2)), at3 = bytes.find(line_text(3));
        ASSERT_NE(at2, std::string::npos);
        ASSERT_NE(at3, std::string::npos);
        const size_t end2 = at2 + line_text(2).size();
        long skipped = 0;
        switch (c.damage) {
        case cut_mid_record:
            bytes.resize(at3 + line_text(3).size() / 2);
            skipped = static_cast<long>(bytes.size() - end2);  // the third record's head and half its text
            break;
        case zero_filled_tail:  // the size made it to the disk, the third record's bytes did not
            bytes.replace(end2, std::string::npos, 4096 - end2, '\0');
            skipped = static_cast<long>(bytes.size() - end2);
            break;
        case flipped_byte_in_middle:
            bytes[at2 + line_text(2).size() / 2] ^= 0x20;
            skipped = static_cast<long>(at3 - at2);  // the whole second record: heads are all one size
            break;
        }
        write_file(file, bytes);
        std::string intact;
        for (int n : c.intact) intact += line_text(n);

        agent_setup(refused_port());
        {
            StderrCapture err;
            ic_spool(file.c_str(), spool_max);
            EXPECT_EQ(err.text(), "warning: \"spool file damaged, unreadable records skipped.\" file=" + file +
                                      " bytes=" + std::to_string(skipped) + "\n");
        }
        EXPECT_EQ(batch(), intact);
        ic::reset_state();
        agent_setup(refused_port());
        {
            StderrCapture err;
            ic_spool(file.c_str(), spool_max);
            EXPECT_EQ(err.text(), "");
        }
        EXPECT_EQ(delivered_push(), intact);
    }
}

// A file that is empty, or whose header a crash cut short, is a new spool:
// no word at the start, and a held line is there at the next one.
TEST_F(Spool, EmptyFileOrHeaderCutShortStartsSilently) {
    ic_spool(path("made").c_str(), spool_max);
    ic::reset_state();
    const std::string header = read_file(path("made"));
    ASSERT_FALSE(header.empty());
    struct Case {
        const char *label;
        size_t keep;
    };
    for (const Case &c : {Case{"empty file", 0}, Case{"header cut short", header.size() / 2}}) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        const std::string file = path(std::string("spool-") + std::to_string(c.keep));
        write_file(file, header.substr(0, c.keep));
        agent_setup(refused_port());
        {
            StderrCapture err;
            ic_spool(file.c_str(), spool_max);
            EXPECT_EQ(err.text(), "");
        }
        EXPECT_EQ(batch(), "");
        const std::string held = add_line(1);
        held_push();
        ic::reset_state();
        ic_spool(file.c_str(), spool_max);
        EXPECT_EQ(batch(), held);
    }
}

// A user's text file, or a symbolic link to a spool file: fatal, naming the
// path, and neither the file nor the link's target is touched.
TEST_F(SpoolProcess, FilesOfAnotherKindAreFatalAndLeftAsTheyAre) {
    agent_setup(refused_port());
    ic_spool(path("target").c_str(), spool_max);
    add_line(1);
    held_push();
    ic::reset_state();
    write_file(path("notes.txt"), "cpu load was high at noon\nsee ticket 42\n");
    ASSERT_EQ(chmod(path("notes.txt").c_str(), 0644), 0);
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    struct Case {
        const char *label;
        std::string file;
        const char *reason;
    };
    for (const Case &c : {Case{"a user's text file", path("notes.txt"), "is no spool file"},
                          Case{"a symbolic link", path("link"), "is a symbolic link"}}) {
        SCOPED_TRACE(c.label);
        const std::string before = read_file(c.file);
        const unsigned mode = mode_of(c.file);
        const ic_test::Run r = run_agent(refused_port(), {"spool=" + c.file, "line=2", "push"});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr("error: \"ic_spool: file=" + c.file + " " + c.reason));
        EXPECT_EQ(read_file(c.file), before);
        EXPECT_EQ(mode_of(c.file), mode);
    }
    struct stat st{};
    ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Killed while the server has read the request and not answered: the lines
// are in the file, and the next start sends them.
TEST_F(SpoolProcess, KillWhileTheServerHoldsItsReplyAndTheNextStartSendsTheLines) {
    const std::string sent = line_text(1) + line_text(2);
    const std::string file = path("spool");
    {
        StallingPeer peer(StallingPeer::never_answer);
        Agent agent(peer.port(), {"debug=1", "spool=" + file, "line=1", "line=2", "push"});
        // The trace of the body's send: all of it is with the peer, which
        // will not answer.
        const std::string n = std::to_string(sent.size());
        ASSERT_TRUE(agent.wait_for(2, "written=" + n + " bytes sent=0 total=" + n + "\n")) << agent.err;
        agent.kill_now();
    }
    expect_next_start_sends(file, sent);
}

// No room on the disk: the push warns and the batch stays in memory; once
// there is room, the next push writes the file whole, and then it delivers.
TEST_F(Spool, FullDiskWarnsKeepsTheBatchAndWritesTheFileWholeOnceThereIsRoom) {
    if (!no_private_mounts.empty()) GTEST_SKIP() << no_private_mounts;
    const std::string disk = path("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << strerror(errno);
    mounted_ = disk;
    const std::string file = disk + "/spool", filler = disk + "/filler";
    agent_setup(refused_port());
    ic_spool(file.c_str(), spool_max);
    std::string held = add_line(1);
    held_push();
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        int writes = 0;
        while (writes < 100 && write(fd, block.data(), block.size()) > 0) ++writes;
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }
    for (int n = 2; n <= 201; ++n) held += add_line(n);  // more than the file's one page holds
    {
        StderrCapture err;
        ic_push();
        EXPECT_THAT(err.text(), HasSubstr("warning: \"spool file not written, the batch stays in memory.\" file=" +
                                          file + " step=append errno=28 "));
    }
    EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
    EXPECT_EQ(batch(), held);

    ASSERT_EQ(unlink(filler.c_str()), 0);
    {
        StderrCapture err;
        ic_push();
        EXPECT_THAT(err.text(), testing::Not(HasSubstr("spool file")));
    }
    ic::reset_state();  // a crash now: the file holds the whole batch
    agent_setup(refused_port());
    ic_spool(file.c_str(), spool_max);
    EXPECT_EQ(batch(), held);
    EXPECT_EQ(delivered_push(), held);
    ic::reset_state();
    ic_spool(file.c_str(), spool_max);
    EXPECT_EQ(batch(), "");
}

// A second process given the same file is fatal, naming the path; the first
// goes on and delivers.
TEST_F(SpoolProcess, SecondProcessOnTheFileIsFatalAndTheFirstDelivers) {
    const std::string file = path("spool");
    FakeServer server(answering({reply_204}));
    Agent first(server.port(), {"spool=" + file, "line=1", "wait", "push"});
    ASSERT_TRUE(first.wait_for(1, "ready\n")) << first.err;
    const ic_test::Run second = run_agent(server.port(), {"spool=" + file, "line=2", "push"});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, HasSubstr("error: \"ic_spool: file=" + file + " is held by another process"));
    first.go();
    EXPECT_EQ(first.finish(), 0) << first.err;
    EXPECT_EQ(first.out, "ready\nstatus=204\n");
    EXPECT_EQ(server.body(), line_text(1));
}

// Created 0600 whatever the umask; a spool file open to others is narrowed,
// with a warning.
TEST_F(Spool, FileIsCreatedPrivateAndAWiderModeIsNarrowed) {
    const std::string file = path("spool");
    const mode_t umask_was = umask(0);
    {
        StderrCapture err;
        ic_spool(file.c_str(), spool_max);
        EXPECT_EQ(err.text(), "");  // made private, not narrowed after
    }
    umask(umask_was);
    EXPECT_EQ(mode_of(file), 0600u);
    for (unsigned wide : {0640u, 0604u}) {
        SCOPED_TRACE(wide);
        ic::reset_state();
        ASSERT_EQ(chmod(file.c_str(), wide), 0);
        StderrCapture err;
        ic_spool(file.c_str(), spool_max);
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", wide);
        EXPECT_EQ(err.text(),
                  "warning: \"spool file was open to others, now mode 0600.\" file=" + file + " mode=" + mode + "\n");
        EXPECT_EQ(mode_of(file), 0600u);
    }
}

// Turned off, the spool leaves its file holding exactly the held batch (the
// lines held by a push and those closed since, not a line still open),
// closed and unlocked: another process takes it over and sends those lines.
TEST_F(SpoolProcess, TurnedOffTheFileHoldsTheHeldBatchClosedAndUnlocked) {
    const std::string file = path("spool");
    agent_setup(refused_port());
    const int descriptors = ic_test::open_descriptors();
    ic_spool(file.c_str(), spool_max);
    std::string held = add_line(1);
    held_push();
    held += add_line(2);
    ic_measure("spool");
    ic_long("open", 1);
    ic_spool(nullptr, 0);
    EXPECT_EQ(ic_test::open_descriptors(), descriptors);
    expect_next_start_sends(file, held);
}

// Spooling turned on again in the same process, on the file open already or
// on the one it left when turned off: the lines the batch holds are not
// loaded a second time, and the file holds the batch.
TEST_F(Spool, TurnedOnAgainLoadsNothingTwice) {
    const std::string file = path("spool");
    agent_setup(refused_port());
    ic_spool(file.c_str(), spool_max);
    const std::string held = add_line(1);
    held_push();
    ic_spool(file.c_str(), spool_max);  // a configuration read again, say
    EXPECT_EQ(batch(), held);
    ic_spool(nullptr, 0);
    const std::string more = add_line(2);
    ic_spool(file.c_str(), spool_max);
    EXPECT_EQ(batch(), held + more);
    ic_spool(nullptr, 0);
    ic::reset_state();  // a new process: the file holds the batch as it was
    ic_spool(file.c_str(), spool_max);
    EXPECT_EQ(batch(), held + more);
}

// A second process that opened the file while the holder wrote it anew
// (after a damaged start) and renamed it over the path, and locked the old
// file after that: it must not go on with the old file, which no one holds
// any more. The lock of the late one is held up by a second here.
TEST_F(SpoolProcess, LateOpenerOfAFileRenamedOverIsFatal) {
    const std::string file = path("spool");
    agent_setup(refused_port());
    ic_spool(file.c_str(), spool_max);
    add_line(1);
    held_push();
    ic_spool(nullptr, 0);
    {
        FILE *f = fopen(file.c_str(), "ab");  // a torn record at the end: the holder will write the file anew
        ASSERT_NE(f, nullptr);
        fwrite(std::string(100, '\0').data(), 1, 100, f);
        fclose(f);
    }
    Agent late(refused_port(), {"flock_delay=1000", "spool=" + file, "wait"});
    usleep(300000);  // it has the old file open and waits to lock it
    Agent holder(refused_port(), {"spool=" + file, "wait"});
    const bool holder_ready = holder.wait_for(1, "ready");
    const bool late_ready = late.wait_for(1, "ready");
    // One of them holds the file and the other is fatal, whichever came first.
    EXPECT_NE(holder_ready, late_ready) << holder.err << late.err;
    const std::string fatal = holder_ready ? (late.finish(), late.err) : (holder.finish(), holder.err);
    EXPECT_THAT(fatal, HasSubstr("is held by another process"));
}

}  // namespace

int main(int argc, char **argv) {
    // The mount namespace must be made before any thread starts.
    if (unshare(CLONE_NEWNS) != 0) {
        no_private_mounts = "cannot create a private mount namespace (needs root)";
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        no_private_mounts = "cannot make the mounts private";
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
