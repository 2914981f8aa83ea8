// A real InfluxDB 1.6.7 server on the same machine over its Unix socket
// (unix-socket-enabled, mode 0660, the socket's group given to it by the
// test): an agent in that group stores, and one outside it gets the warning
// of a push with no connection, EACCES and the socket's path, its batch held.
// influxd runs in a private network namespace (in-netns.sh), its data and
// socket under a folder of the test's own. Exits 77 (skipped) with the reason
// when the server cannot be started.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "real_server.h"
#include "support.h"

using testing::HasSubstr;

namespace {

const std::string data_dir = IC_BINARY_DIR "/unix_socket_servers_tests.data";
std::string socket_dir;  // in /tmp: a folder every user may pass through
std::string socket_path;
pid_t server_pid = 0;
constexpr gid_t socket_group = 4242;  // a group of the test's own, by number
constexpr uid_t nobody = 65534;

// What an agent of user `nobody`, in `groups`, saw when it pushed three
// stamped lines of measurement m over the socket with ic_hold: its stderr,
// the push's status and the bytes it still held.
struct Agent {
    std::string err;
    int status = 0;
    long held = -1;
};

Agent run_agent(const std::string &m, const std::vector<gid_t> &groups) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const gid_t gid = groups.empty() ? nobody : groups[0];
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(nobody) != 0) _exit(3);
        dup2(out[1], 2);
        ic_unix_socket(socket_path.c_str());
        ic_influx_database("localhost", 8086, "sock");
        ic_influx_userpw(ic_test::admin_user, ic_test::admin_pw);
        ic_hold(1 << 20);
        for (int i = 0; i < 3; ++i) {
            ic_timestamp(1700000000000000000LL + i);
            ic_measure(m.c_str());
            ic_long("v", i);
            ic_measureend();
        }
        ic_push();
        const int status = ic_push_status();
        const long held = ic::output_char;
        fflush(stderr);
        // The figures after the text, on a line of their own.
        dprintf(2, "\n%d %ld\n", status, held);
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Agent a;
    const size_t last = text.rfind('\n', text.size() - 2);
    if (last == std::string::npos || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return a;
    a.err = text.substr(0, last);
    sscanf(text.c_str() + last + 1, "%d %ld", &a.status, &a.held);
    return a;
}

TEST(UnixSocketServers, AnAgentInTheSocketsGroupStoresAndOneOutsideIsRefused) {
    // The socket's mode is its access control: 0660, its group ours.
    ASSERT_EQ(chown(socket_path.c_str(), 0, socket_group), 0);
    struct stat st {};
    ASSERT_EQ(stat(socket_path.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0660u);

    const Agent in = run_agent("in_group", {socket_group});
    EXPECT_EQ(in.err, "");
    EXPECT_EQ(in.status, 204);
    EXPECT_EQ(in.held, 0);
    EXPECT_THAT(ic_test::query("sock", "SELECT count(v) FROM in_group", "ms"), HasSubstr("\"values\":[[0,3]]"));

    const Agent out = run_agent("outside", {});
    EXPECT_EQ(out.status, IC_PUSH_NO_CONNECTION);
    EXPECT_EQ(out.err, "warning: \"push failed, no connection, batch kept.\" errno=13 meaning=\"Permission denied\" "
                       "server=localhost:8086 socket=" + socket_path + " kept=" + std::to_string(out.held) + "\n");
    EXPECT_GT(out.held, 0);
    EXPECT_THAT(ic_test::query("sock", "SELECT count(v) FROM outside", "ms"), testing::Not(HasSubstr("\"values\"")));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (geteuid() != 0) {
        printf("SKIPPED: agents of other users need root to start\n");
        return 77;
    }
    char tmpl[] = "/tmp/ic-socket-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chmod(tmpl, 0755) != 0) return 1;
    socket_dir = tmpl;
    socket_path = socket_dir + "/influxd.sock";
    ic_test::run_program({"/bin/rm", "-rf", data_dir});
    const int rc = ic_test::run_tests_on_influxd(
        data_dir,
        [] {
            return (server_pid = ic_test::start_influxd(data_dir + "/server", false,
                                                        {"IC_INFLUXD_SOCKET=" + socket_path,
                                                         "IC_INFLUXD_SOCKET_MODE=0660"})) > 0;
        },
        [] { ic_test::stop_server(server_pid); }, {"sock"});
    ic_test::run_program({"/bin/rm", "-rf", socket_dir});
    return rc;
}
