// The spool (ic_spool) as a crash, a disk or a second process leave it:
// damaged files, torn and damaged long records, files of another kind, a
// kill while the server holds its reply, a full disk, two processes on one
// file, the file's mode, and the file left behind when the spool is turned
// off or moved to another file, files made to be slow or huge, a load over
// its limit, the file's owner, mode and links, each write's flush, and a
// push deferred by a wait. The library runs here, or
// in spool_agent as a child that the test kills; servers are fake ones on
// loopback. The full disk is a small tmpfs in a mount namespace of the
// test's own (main makes it); that test is skipped where it cannot be had.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_server.h"
#include "process.h"
#include "sequence_server.h"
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

// spool_agent's run, killed when it has not ended within timeout_s.
ic_test::Run run_agent(int port, std::vector<std::string> steps, int timeout_s = 30) {
    steps.insert(steps.begin(), {IC_AGENT_PATH, std::to_string(port), "db"});
    return ic_test::run_program(steps, "", timeout_s);
}

// What a new process loads from `file` (warnings go to `err` when given).
std::string loaded_by_new_process(const std::string &file, std::string *err = nullptr) {
    ic::reset_state();
    agent_setup(ic_test::refused_port());
    StderrCapture capture;
    ic_spool(file.c_str(), spool_max);
    const std::string text = capture.text();
    if (err != nullptr) *err = text;
    return batch();
}

// The bytes of a file the library made holding `lines` held: its header,
// then its records.
std::string spool_file_holding(const std::string &file, const std::vector<int> &lines) {
    ic::reset_state();
    agent_setup(ic_test::refused_port());
    ic_spool(file.c_str(), spool_max);
    for (int n : lines) add_line(n);
    if (!lines.empty()) held_push();
    ic::reset_state();
    return read_file(file);
}

// A record as the file holds it: text length, kind (1 lines, 2 a mark),
// stream position, and the CRC-32C of those 16 bytes and the text, all
// little-endian; the CRC bit by bit, apart from the library's.
std::string record_bytes(uint32_t kind, uint64_t position, const std::string &text) {
    std::string head(20, '\0');
    const uint32_t n = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(n >> (8 * i));
    for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<char>(kind >> (8 * i));
    for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<char>(position >> (8 * i));
    uint32_t crc = ~0u;
    for (unsigned char c : head.substr(0, 16) + text) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82f63b78u : crc >> 1;
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) head[16 + i] = static_cast<char>(crc >> (8 * i));
    return head + text;
}

struct FileState {
    std::string bytes;
    unsigned mode = 0;
    uid_t uid = 0;
    long long size = 0, blocks = 0, mtime_ns = 0;
    bool operator==(const FileState &o) const {
        return bytes == o.bytes && mode == o.mode && uid == o.uid && size == o.size && blocks == o.blocks &&
               mtime_ns == o.mtime_ns;
    }
};

// A file's bytes (unless it is huge), mode, owner, size, blocks and time.
FileState state_of(const std::string &file) {
    FileState f;
    struct stat st{};
    if (stat(file.c_str(), &st) != 0) return f;
    if (st.st_size < (64L << 20)) f.bytes = read_file(file);
    f.mode = static_cast<unsigned>(st.st_mode & 07777);
    f.uid = st.st_uid;
    f.size = st.st_size;
    f.blocks = st.st_blocks;
    f.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return f;
}

const char *const reply_503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

// The flushes the library asked for: of which file (its name then) or
// folder, and the file's size at the time.
struct Flush {
    std::string name;
    long long size;
    bool folder;
    bool operator==(const Flush &o) const { return name == o.name && size == o.size && folder == o.folder; }
};
std::vector<Flush> flushes;

int recording_fsync(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target);
    struct stat st{};
    fstat(fd, &st);
    const bool folder = S_ISDIR(st.st_mode);
    flushes.push_back(
        Flush{n > 0 ? std::string(target, static_cast<size_t>(n)) : "?", folder ? 0 : st.st_size, folder});
    return fsync(fd);
}

std::ostream &operator<<(std::ostream &os, const Flush &f) {
    return os << (f.folder ? "folder " : "file ") << f.name << (f.folder ? "" : " size=" + std::to_string(f.size));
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
        agent_setup(ic_test::refused_port());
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

        agent_setup(ic_test::refused_port());
        {
            StderrCapture err;
            ic_spool(file.c_str(), spool_max);
            EXPECT_EQ(err.text(), "warning: \"spool file damaged, unreadable records skipped.\" file=" + file +
                                      " bytes=" + std::to_string(skipped) + "\n");
        }
        EXPECT_EQ(batch(), intact);
        ic::reset_state();
        agent_setup(ic_test::refused_port());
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
        agent_setup(ic_test::refused_port());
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
    agent_setup(ic_test::refused_port());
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
        const ic_test::Run r = run_agent(ic_test::refused_port(), {"spool=" + c.file, "line=2", "push"});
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
    agent_setup(ic_test::refused_port());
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
    agent_setup(ic_test::refused_port());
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

// Created 0600 whatever the umask; a spool file that its group or others
// may read (not write) is narrowed, with a warning.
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
    for (unsigned wide : {0640u, 0604u, 0644u}) {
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
    agent_setup(ic_test::refused_port());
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
    agent_setup(ic_test::refused_port());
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
    agent_setup(ic_test::refused_port());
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
    Agent late(ic_test::refused_port(), {"flock_delay=1000", "spool=" + file, "wait"});
    usleep(300000);  // it has the old file open and waits to lock it
    Agent holder(ic_test::refused_port(), {"spool=" + file, "wait"});
    const bool holder_ready = holder.wait_for(1, "ready");
    const bool late_ready = late.wait_for(1, "ready");
    // One of them holds the file and the other is fatal, whichever came first.
    EXPECT_NE(holder_ready, late_ready) << holder.err << late.err;
    const std::string fatal = holder_ready ? (late.finish(), late.err) : (holder.finish(), holder.err);
    EXPECT_THAT(fatal, HasSubstr("is held by another process"));
}

// A push of two parts (ic_split): the first delivered, the second refused
// for now and held; then the agent is killed. The file marks the first part
// done, so the next start sends exactly the second, no line twice.
TEST_F(SpoolProcess, PartDeliveredThenAKillAndTheNextStartSendsExactlyTheRest) {
    const std::string file = path("spool");
    std::string first_part, rest;
    for (int n = 1; n <= 6; ++n) (n <= 3 ? first_part : rest) += line_text(n);
    {
        ic_test::SequenceServer server([](int i, const ic_test::Request &) {
            ic_test::Answer a;
            a.reply = i == 0 ? ic_test::reply_204_short : reply_503;
            return a;
        });
        Agent agent(server.port(), {"spool=" + file, "line=1", "line=2", "line=3", "line=4", "line=5", "line=6",
                                    "split=" + std::to_string(first_part.size()), "push", "wait"});
        ASSERT_TRUE(agent.wait_for(1, "status=503\nready\n")) << agent.out << agent.err;
        agent.kill_now();
        const std::vector<ic_test::Request> &sent = server.requests();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].body, first_part);
        EXPECT_EQ(sent[1].body, rest);
    }
    ic_test::SequenceServer server([](int, const ic_test::Request &) {
        ic_test::Answer a;
        a.reply = ic_test::reply_204_short;
        return a;
    });
    const ic_test::Run r = run_agent(server.port(), {"spool=" + file, "push"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "status=204\n");
    std::string received;
    for (const ic_test::Request &q : server.requests()) received += q.body;
    EXPECT_EQ(received, rest);
}

// ic_drain over a spooled backlog: each push sends its budget, the oldest
// lines first, and a kill between two pushes of the drain loses nothing and
// repeats nothing: the next start sends exactly the rest, in order.
TEST_F(SpoolProcess, AKillInTheMiddleOfADrainLosesAndRepeatsNothing) {
    const std::string file = path("spool");
    std::string all;
    std::vector<std::string> steps = {"spool=" + file};
    for (int n = 1; n <= 6; ++n) {
        all += line_text(n);
        steps.push_back("line=" + std::to_string(n));
    }
    const std::string two = line_text(1) + line_text(2);
    {
        // Away at first: the six lines held, spooled; then back.
        ic_test::SequenceServer server([](int i, const ic_test::Request &) {
            ic_test::Answer a;
            a.reply = i == 0 ? reply_503 : ic_test::reply_204_short;
            return a;
        });
        steps.insert(steps.end(), {"push", "drain=" + std::to_string(two.size()), "push", "wait"});
        Agent agent(server.port(), steps);
        ASSERT_TRUE(agent.wait_for(1, "status=503\nstatus=204\nready\n")) << agent.out << agent.err;
        agent.kill_now();
        const std::vector<ic_test::Request> &sent = server.requests();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].body, all);
        EXPECT_EQ(sent[1].body, two);
    }
    ic_test::SequenceServer server([](int, const ic_test::Request &) {
        ic_test::Answer a;
        a.reply = ic_test::reply_204_short;
        return a;
    });
    const ic_test::Run r = run_agent(server.port(), {"spool=" + file, "drain=" + std::to_string(two.size()), "push", "push"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "status=204\nstatus=204\n");
    const std::vector<ic_test::Request> &sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, line_text(3) + line_text(4));
    EXPECT_EQ(sent[1].body, line_text(5) + line_text(6));
}

// Spooling moved from A to B and back to A in one process: straight (the
// held batch moves, all of it written to the new file at once, and the old
// one is emptied), turned off before B (A left holding the batch), or off
// after each (both left so, and A still known when B came between). No line
// is loaded twice, and in the end A holds every line; B holds none, or, left
// off, what it held then.
TEST_F(Spool, MovedToAnotherFileAndBackLoadsNothingTwice) {
    enum Offs { straight, off_before_b, off_after_each };
    for (Offs offs : {straight, off_before_b, off_after_each}) {
        SCOPED_TRACE(offs);
        const std::string a = path("a" + std::to_string(offs)), b = path("b" + std::to_string(offs));
        spool_file_holding(a, {1});  // what earlier processes left in each
        spool_file_holding(b, {2});
        agent_setup(ic_test::refused_port());
        ic_spool(a.c_str(), spool_max);
        EXPECT_EQ(batch(), line_text(1));
        std::string held = line_text(1) + add_line(3);
        if (offs != straight) {
            ic_spool(nullptr, 0);
            EXPECT_EQ(ic::spool_file_bytes(), 0);
        }
        ic_spool(b.c_str(), spool_max);
        held = line_text(2) + held;
        EXPECT_EQ(batch(), held);
        if (offs == straight) {
            EXPECT_EQ(ic::spool_file_bytes(), static_cast<long>(held.size()));
            EXPECT_EQ(read_file(a).size(), 16u) << "A still holds lines";
        }
        held += add_line(4);
        const std::string b_left = offs == off_after_each ? held : "";
        if (offs == off_after_each) ic_spool(nullptr, 0);
        ic_spool(a.c_str(), spool_max);
        EXPECT_EQ(batch(), held);
        EXPECT_EQ(ic::spool_file_bytes(), static_cast<long>(held.size()));
        ic::reset_state();  // a crash
        EXPECT_EQ(loaded_by_new_process(a), held);
        EXPECT_EQ(loaded_by_new_process(b), b_left);
        ic::reset_state();
    }
}

// Made by hand so that every 20th byte starts what looks like a record
// head (a kind, a length that fits, a line end where it claims to end) with
// a wrong CRC, each claiming the rest of the file or 1 MiB, and one sound
// record at the end. A reader that runs over each candidate's text took
// time quadratic in the file's size (2.8 s for 200 kB, 42.6 s for 800 kB);
// these 4 MB must be read within a bound that only such a blow-up (hours
// here) could break, and the sound record's line delivered.
TEST_F(SpoolProcess, FileOfFakeRecordHeadsIsReadInTimeLinearInItsSize) {
    const std::string made = spool_file_holding(path("made"), {7});
    const std::string header = made.substr(0, 16), sound = made.substr(16);
    const size_t heads = (4000000 - 16 - sound.size()) / 20, size = 16 + 20 * heads + sound.size();
    for (size_t claim_max : {SIZE_MAX, static_cast<size_t>(1048560)}) {
        SCOPED_TRACE(claim_max == SIZE_MAX ? "claiming the rest" : "claiming 1 MiB");
        std::string bytes = header;
        for (size_t h = 0; h < heads; ++h) {
            // Ends on the last byte of the file or of a head: '\n' both.
            const size_t claim = std::min(size - bytes.size() - 20, claim_max);
            std::string head(20, '\0');
            for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(claim >> (8 * i));
            head[4] = 1;                          // lines
            memcpy(&head[16], "\x5a\x5a\x5a\n", 4);  // a CRC that ends in a line end
            bytes += head;
        }
        bytes += sound;
        ASSERT_EQ(bytes.size(), size);
        const std::string file = path("hostile");
        write_file(file, bytes);
        FakeServer server(answering({reply_204}));
        const ic_test::Run r = run_agent(server.port(), {"spool=" + file, "push"}, 30);
        ASSERT_EQ(r.status, 0) << "not read within 30 s: the reader is not linear in the file's size\n" << r.err;
        EXPECT_EQ(r.err, "warning: \"spool file damaged, unreadable records skipped.\" file=" + file +
                             " bytes=" + std::to_string(bytes.size() - 16 - sound.size()) + "\n");
        EXPECT_EQ(server.body(), line_text(7));
    }
}

// A huge sparse file at the path: its header is read first, so it is the
// fatal for a file of another kind (it was std::bad_alloc, reading it
// whole), and it is left as it is.
TEST_F(SpoolProcess, HugeSparseFileIsFatalAndLeftAsItIs) {
    const std::string file = path("sparse");
    const int f = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    if (ftruncate(f, 200LL << 30) != 0) {
        close(f);
        GTEST_SKIP() << "this file system does not take a 200 GiB sparse file: " << strerror(errno);
    }
    close(f);
    const FileState before = state_of(file);
    const ic_test::Run r = run_agent(ic_test::refused_port(), {"spool=" + file, "line=1", "push"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("error: \"ic_spool: file=" + file + " is no spool file, left as it is"));
    EXPECT_TRUE(state_of(file) == before);
}

// 10 MB of held lines, with one line of 1.5 MiB in them: the file holds
// records of at most 1 MiB of text, cut at line ends, and the long line
// alone in its own; one byte flipped in the middle of the file costs the
// lines of one record, at most 1 MiB, where it cost all of them in one
// record per push.
TEST_F(Spool, DamagedByteInABigHeldBatchCostsAtMostOneMiBOfLines) {
    const std::string file = path("spool");
    agent_setup(ic_test::refused_port());
    ic_spool(file.c_str(), spool_max);
    std::string held;
    for (long long n = 0; held.size() < 10000000; ++n) {
        held += add_line(n);
        if (n == 60000) {
            std::string value(1536 * 1024, 'v');
            ic_measure("long");
            ic_string("s", &value[0]);
            ic_measureend();
            held = batch();
        }
    }
    held_push();
    ic::reset_state();
    std::string bytes = read_file(file);
    std::string texts;
    int long_records = 0;
    for (size_t at = 16; at + 20 <= bytes.size();) {
        size_t n = 0;
        for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(bytes[at + i]);
        const std::string text = bytes.substr(at + 20, n);
        ASSERT_EQ(text.back(), '\n');
        if (n > 1048576) {
            ++long_records;
            EXPECT_EQ(text.find('\n'), n - 1) << "a record over 1 MiB holds more than one line";
        }
        texts += text;
        at += 20 + n;
    }
    EXPECT_TRUE(texts == held);  // megabytes: no diff shown
    EXPECT_EQ(long_records, 1);
    bytes[bytes.size() / 2] ^= 0x20;
    write_file(file, bytes);
    std::string err;
    const std::string got = loaded_by_new_process(file, &err);
    EXPECT_THAT(err, HasSubstr("spool file damaged"));
    // What came back is the held lines less one stretch of them.
    size_t same = 0;
    while (same < got.size() && got[same] == held[same]) ++same;
    ASSERT_LE(got.size(), held.size());
    EXPECT_TRUE(held.compare(held.size() - (got.size() - same), std::string::npos, got, same) == 0);
    EXPECT_LE(held.size() - got.size(), 1048576u);
}

// Files written before records were cut at 1 MiB hold one record per push,
// of any size: they are read as they are, a mark inside such a record too.
TEST_F(Spool, FileOfOneRecordPerPushIsRead) {
    const std::string header = spool_file_holding(path("made"), {}).substr(0, 16);
    std::string big, small;
    size_t done = 0;  // the first 1000 lines
    for (int n = 0; big.size() < 3000000; ++n) {
        big += line_text(n);
        if (n == 999) done = big.size();
    }
    for (int n = 1; n <= 3; ++n) small += line_text(n);
    const std::string file = path("old");
    write_file(file, header + record_bytes(1, 0, big) + record_bytes(2, done, "") + record_bytes(1, big.size(), small));
    std::string err;
    EXPECT_TRUE(loaded_by_new_process(file, &err) == big.substr(done) + small);  // megabytes: no diff shown
    EXPECT_EQ(err, "");
}

// A long line's append torn by a crash on a file system that reads the
// blocks it never wrote as zeros: the record's first k bytes are there and
// the rest of it is zero, for each k from none to a few bytes of its text;
// then a mark inside it (as a start that had loaded it would have left) or
// none, and one more record. The torn record is skipped with the one
// warning and never loaded (a head whose CRC field was still zero passed:
// 1.5 MiB of zero bytes went out glued to the next line), and the mark
// inside it crashes nothing (it did, at every start).
TEST_F(SpoolProcess, ALongRecordTornAtAnyByteOfItsStartIsSkipped) {
    const std::string header = spool_file_holding(path("made"), {}).substr(0, 16);
    const std::string first = line_text(1), last = line_text(3);
    const std::string long_line = "long s=\"" + std::string(1536 * 1024, 'v') + "\"   \n";
    const uint64_t at_long = first.size(), at_last = at_long + long_line.size();
    const std::string sound = record_bytes(1, at_long, long_line);
    const std::string file = path("torn");
    for (bool mark : {false, true}) {
        for (size_t k = 0; k <= 28; ++k) {
            SCOPED_TRACE(std::to_string(k) + " bytes of the record written" + (mark ? ", a mark inside it" : ""));
            const std::string torn = sound.substr(0, k) + std::string(sound.size() - k, '\0');
            write_file(file, header + record_bytes(1, 0, first) + torn +
                                 (mark ? record_bytes(2, at_long + long_line.size() / 2, "") : "") +
                                 record_bytes(1, at_last, last));
            FakeServer server(answering({reply_204}));
            const ic_test::Run r = run_agent(server.port(), {"spool=" + file, "push"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "warning: \"spool file damaged, unreadable records skipped.\" file=" + file +
                                 " bytes=" + std::to_string(torn.size()) + "\n");
            EXPECT_EQ(server.body(), mark ? last : first + last);
        }
    }
}

// A bit flipped in a short record before a long one costs that record
// only. Flipped in its length, the record claims the long one that follows
// (42 bytes become 42 + 2 MiB, which end on the long line's end): the claim
// fails its CRC, and the long record inside it, intact, must still load (it
// was skipped for good as damaged bytes), as must the record after it.
// Every bit of the length, and one bit of each other byte.
TEST_F(Spool, ABitFlippedInTheRecordBeforeALongOneCostsOnlyThatRecord) {
    const std::string header = spool_file_holding(path("made"), {}).substr(0, 16);
    const std::string first = line_text(1), last = line_text(3);
    // 2 MiB with its head: a claim 2 MiB longer ends on its line end.
    const std::string long_line = "long s=\"" + std::string((2 << 20) - 20 - 13, 'v') + "\"   \n";
    ASSERT_EQ(long_line.size(), (2u << 20) - 20);
    const std::string short_record = record_bytes(1, 0, first);
    const std::string rest = record_bytes(1, first.size(), long_line) + record_bytes(1, first.size() + long_line.size(), last);
    const std::string file = path("flipped");
    for (size_t byte = 0; byte < short_record.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            if (byte >= 4 && bit != static_cast<int>(byte % 8)) continue;
            SCOPED_TRACE("bit " + std::to_string(bit) + " of byte " + std::to_string(byte));
            std::string flipped = short_record;
            flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
            write_file(file, header + flipped + rest);
            ic::reset_state();
            agent_setup(ic_test::refused_port());
            ic::fsync_call = [](int) { return 0; };  // hundreds of loads: the disk need not see them
            StderrCapture err;
            ic_spool(file.c_str(), spool_max);
            EXPECT_EQ(err.text(), "warning: \"spool file damaged, unreadable records skipped.\" file=" + file +
                                      " bytes=" + std::to_string(short_record.size()) + "\n");
            EXPECT_TRUE(batch() == long_line + last) << batch().size() << " bytes loaded";  // megabytes: no diff shown
        }
    }
}

// A file that holds more than max_bytes: the load keeps the newest whole
// lines that fit and drops the oldest whole ones as the records come, with
// one warning giving their count and bytes, for every limit from one byte
// to all of it; never a part of a line. The file then holds what was kept:
// the next start loads that, silently.
TEST_F(Spool, ALoadOverItsLimitKeepsTheNewestWholeLinesOnly) {
    const std::string header = spool_file_holding(path("made"), {}).substr(0, 16);
    const std::vector<std::vector<long long>> records = {{1, 22}, {333}, {4444, 55555, 6}};
    std::string bytes = header, all;
    std::vector<std::string> lines;
    for (const std::vector<long long> &record : records) {
        std::string text;
        for (long long n : record) {
            text += line_text(n);
            lines.push_back(line_text(n));
        }
        bytes += record_bytes(1, all.size(), text);
        all += text;
    }
    const std::string file = path("spool");
    for (long limit = 1; limit <= static_cast<long>(all.size()); ++limit) {
        SCOPED_TRACE("max_bytes " + std::to_string(limit));
        std::string kept;
        size_t dropped_lines = lines.size();
        while (dropped_lines > 0 && kept.size() + lines[dropped_lines - 1].size() <= static_cast<size_t>(limit))
            kept = lines[--dropped_lines] + kept;
        write_file(file, bytes);
        ic::reset_state();
        agent_setup(ic_test::refused_port());
        ic::fsync_call = [](int) { return 0; };  // hundreds of loads: the disk need not see them
        {
            StderrCapture err;
            ic_spool(file.c_str(), limit);
            EXPECT_EQ(err.text(), dropped_lines == 0 ? std::string()
                                                     : "warning: \"held batch over its limit, oldest lines dropped.\" lines=" +
                                                           std::to_string(dropped_lines) +
                                                           " bytes=" + std::to_string(all.size() - kept.size()) + "\n");
        }
        EXPECT_EQ(batch(), kept);
        ic::reset_state();
        std::string said;
        EXPECT_EQ(loaded_by_new_process(file, &said), kept);
        EXPECT_EQ(said, "");
    }
}

// The holder of the lock removes what a compaction cut short by a crash
// left beside the file, so that crashes cannot fill the disk.
TEST_F(Spool, WhatACompactionCutShortLeftIsRemovedAtTheStart) {
    const std::string file = path("spool"), leftover = path("spool.compact");
    spool_file_holding(file, {1});
    write_file(leftover, std::string(1 << 20, 'x'));
    EXPECT_EQ(loaded_by_new_process(file), line_text(1));
    EXPECT_NE(access(leftover.c_str(), F_OK), 0) << "the leftover is still there";
}

// Each write is flushed before the library goes on: the file when it is
// made and its folder, an append before the push sends, a mark after a push
// that delivered a part, the compaction's new file before its rename and
// the folder after it, and the cut after a full delivery.
TEST_F(Spool, EveryWriteIsFlushed) {
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    const std::string folder = real, file = folder + "/spool";
    flushes.clear();
    agent_setup(ic_test::refused_port());
    ic::fsync_call = recording_fsync;
    ic_spool(file.c_str(), spool_max);
    std::string held;
    for (int n = 0; held.size() < 1600000; ++n) held += add_line(n);
    held_push();
    const long long appended = static_cast<long long>(read_file(file).size());
    ic_split(1500000);  // a part delivered, the rest refused for now and held: a mark, then a compaction
    {
        ic_test::SequenceServer server([](int i, const ic_test::Request &) {
            ic_test::Answer a;
            a.reply = i == 0 ? ic_test::reply_204_short : reply_503;
            return a;
        });
        ic_influx_database("127.0.0.1", server.port(), "db");
        StderrCapture err;
        ic_push();
        ASSERT_EQ(ic_push_status(), 503);
    }
    const long long kept = static_cast<long long>(batch().size());
    ASSERT_LT(kept, 1048576);
    EXPECT_EQ(delivered_push(), batch());
    const std::vector<Flush> expected = {
        {file, 16, false},      {folder, 0, true},   {file, appended, false}, {file, appended + 20, false},
        {file + ".compact", 16 + 20 + kept, false}, {folder, 0, true}, {file, 16, false}};
    EXPECT_EQ(flushes, expected);
}

// A push within a wait (here a 503's Retry-After of 10 minutes) under a
// spool sends nothing, connects to nothing and says nothing, and the lines
// built since the last push are appended to the file and flushed, as before
// a push that sends: a kill during the wait loses none of them (they were
// in memory only, and each start of an agent killed so lost them).
TEST_F(Spool, APushWithinAWaitAppendsTheNewLinesAndFlushesThem) {
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
    const std::string file = std::string(real) + "/spool";
    ic_test::SequenceServer server([](int, const ic_test::Request &) {
        ic_test::Answer a;
        a.reply = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 600\r\nContent-Length: 0\r\n\r\n";
        return a;
    });
    agent_setup(server.port());
    ic_spool(file.c_str(), spool_max);
    std::string held = add_line(1);
    {
        StderrCapture err;
        ic_push();
    }
    ASSERT_EQ(ic_push_status(), 503);
    ic::fsync_call = recording_fsync;
    flushes.clear();
    held += add_line(2);
    held += add_line(3);
    {
        StderrCapture err;
        ic_push();
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(ic_push_status(), IC_PUSH_DEFERRED);
    EXPECT_EQ(flushes, (std::vector<Flush>{{file, static_cast<long long>(read_file(file).size()), false}}));
    EXPECT_EQ(server.requests().size(), 1u) << "the deferred push sent a request";
    EXPECT_EQ(loaded_by_new_process(file), held);  // as after a kill
}

// A spool file that another user owns (one who could write the folder made
// it first, lines of their own in it), one of ours that its group or others
// may write (another user may have appended a record of lines), or one with
// a second hard link: fatal, naming the owner's uid, the mode or the links,
// before anything is changed; the file is left exactly as it is, and
// nothing is sent.
TEST_F(SpoolProcess, FileOfAnotherUserOrOpenToTheirWritesOrWithASecondLinkIsFatalAndLeftAsItIs) {
    enum Make { other_owner, mode, second_link };
    struct Case {
        const char *label;
        Make make;
        unsigned mode;
        const char *reason;
    };
    std::string skipped;
    for (const Case &c : {Case{"owned by uid 4242", other_owner, 0666,
                               " is owned by uid 4242, not by this process's user (uid "},
                          Case{"mode 0620", mode, 0620, " can be written by its group or others (mode 0620), left as it is"},
                          Case{"mode 0602", mode, 0602, " can be written by its group or others (mode 0602), left as it is"},
                          Case{"a second hard link", second_link, 0600, " has 2 hard links, left as it is"}}) {
        SCOPED_TRACE(c.label);
        const std::string file = path(std::string("spool-") + std::to_string(c.make) + "-" + std::to_string(c.mode));
        spool_file_holding(file, {1});
        if (c.make == other_owner) {
            if (geteuid() != 0) {
                skipped = "the file of another owner needs root to be made (chown 4242)";
                continue;
            }
            ASSERT_EQ(chown(file.c_str(), 4242, 4242), 0);
        } else if (c.make == second_link) {
            ASSERT_EQ(link(file.c_str(), (file + ".link").c_str()), 0);
        } else {
            const std::string forged = line_text(666);
            write_file(file, read_file(file) + record_bytes(1, line_text(1).size(), forged));
        }
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const FileState before = state_of(file);
        int port = 0;
        const int listener = ic_test::listen_loopback(0, port);
        ASSERT_GE(listener, 0);
        const ic_test::Run r = run_agent(port, {"spool=" + file, "push"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("error: \"ic_spool: file=" + file + c.reason));
        EXPECT_TRUE(state_of(file) == before);
        pollfd p{listener, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "the agent connected";
        close(listener);
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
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
