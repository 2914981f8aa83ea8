// End to end against a real InfluxDB 1.x server that this program starts with
// a private configuration, inside a private network namespace (in-netns.sh).
// Exits 77 (skipped) with the reason when the server cannot be started.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ic.h"
#include "ic_internal.h"
#include "loopback.h"
#include "process.h"
#include "support.h"

using ic_test::run_program;
using testing::HasSubstr;

namespace {

const char *const admin_user = "admin";
const char *const admin_pw = "admin-pw";
pid_t server_pid = 0;
// Under the build folder, so that a run that is killed leaves nothing in
// /tmp; each run starts by removing what a killed one left.
const std::string data_dir = IC_BINARY_DIR "/influx_tests.data";

// Starts the server on the data folder (kept between starts); false if it
// does not answer.
bool start_server() {
    const std::string start = IC_SOURCE_DIR "/scripts/start-influxd.sh " + data_dir + "/server true";
    FILE *p = popen(start.c_str(), "r");
    char line[64] = "";
    if (p == nullptr || fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    const int started = p ? pclose(p) : -1;
    server_pid = static_cast<pid_t>(atol(line));
    return started == 0 && server_pid > 0;
}

void stop_server() {
    if (server_pid <= 0) return;
    kill(server_pid, SIGTERM);
    for (int i = 0; i < 100 && kill(server_pid, 0) == 0; ++i) usleep(100000);
    if (kill(server_pid, 0) == 0) kill(server_pid, SIGKILL);
    waitpid(server_pid, nullptr, WNOHANG);
    server_pid = 0;
}

std::string encode(const std::string &text) {
    std::string out(text.size() * 3 + 1, '\0');
    out.resize(static_cast<size_t>(ic::percent_encode(&out[0], text.c_str()) - out.data()));
    return out;
}

// One HTTP/1.0 exchange with 127.0.0.1:8086; returns "" when it fails.
std::string http(const std::string &method, const std::string &target) {
    const int fd = ic_test::connect_loopback(8086);
    std::string reply;
    if (fd >= 0) {
        std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:8086\r\nContent-Length: 0\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        for (int i = 0; i < 1000 && poll(&p, 1, 10000) > 0; ++i) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

std::string query(const std::string &db, const std::string &q) {
    return http("POST", "/query?db=" + db + "&u=" + admin_user + "&p=" + admin_pw + "&q=" + encode(q));
}

class Influx : public ::testing::Test {
  protected:
    void SetUp() override { ic::reset_state(); }
};

TEST_F(Influx, ToolStoresThePoint) {
    auto r = run_program({IC_MAIN_PATH, "127.0.0.1", admin_user, admin_pw});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("http-code=204 text=No Content [204=Success]\n"));
    EXPECT_THAT(r.err, testing::Not(HasSubstr("code 2")));
    EXPECT_THAT(r.err, testing::Not(HasSubstr(admin_pw)));
    const std::string stored = query("tcp", "SELECT host, ipsrc FROM tcp_reset");
    EXPECT_THAT(stored, HasSubstr("\"columns\":[\"time\",\"host\",\"ipsrc\"]"));
    EXPECT_THAT(stored, HasSubstr(",\"127.0.0.1\",\"192.168.1.1\"]"));
}

TEST_F(Influx, WrongPasswordIsReportedAndTheToolExitsZero) {
    auto r = run_program({IC_MAIN_PATH, "127.0.0.1", admin_user, "wrong-pw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("code 401 -->HTTP/1.1 401 Unauthorized<--\n"));
    EXPECT_THAT(r.err, testing::Not(HasSubstr("wrong-pw")));
}

TEST_F(Influx, PasswordWithReservedCharactersWorks) {
    const std::string pw = "a&b #c%d";
    query("", "CREATE USER odd WITH PASSWORD 'a&b #c%d' WITH ALL PRIVILEGES");
    auto r = run_program({IC_MAIN_PATH, "localhost", "odd", pw});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("http-code=204"));
    EXPECT_THAT(r.err, testing::Not(HasSubstr(pw)));
    EXPECT_THAT(query("tcp", "SELECT ipsrc FROM tcp_reset WHERE host = 'localhost'"), HasSubstr("\"192.168.1.1\"]"));
}

TEST_F(Influx, LibraryRoundTripIsExact) {
    query("", "CREATE DATABASE lib");
    ic_influx_database("127.0.0.1", 8086, "lib");
    ic_influx_userpw(admin_user, admin_pw);
    ic_tags("host=h1");
    ic_measure("disks");
    ic_sub("sda");
    ic_long("reads", -9223372036854775807LL);
    ic_double("busy", 2.0625);
    char note[] = "say \"hi\" C:\\dir\\";
    ic_string("note", note);
    ic_subend();
    ic_sub("sdb");
    ic_long("reads", 4);
    ic_subend();
    ic_measureend();
    ic_measure("cpu");
    ic_double("usage", -0.0004);
    ic_measureend();
    ic_test::StderrCapture err;
    ic_push();
    EXPECT_EQ(err.text(), "");
    const std::string disks = query("lib", "SELECT disk_name, reads, busy, note FROM disks");
    EXPECT_THAT(disks, HasSubstr(",\"sda\",-9223372036854775807,2.062,\"say \\\"hi\\\" C:\\\\dir\\\\\"]"));
    EXPECT_THAT(disks, HasSubstr(",\"sdb\",4,null,null]"));
    EXPECT_THAT(query("lib", "SELECT usage FROM cpu WHERE host = 'h1'"), HasSubstr(",-0]"));  // "-0.000" is stored as negative zero
}

// Two samples of one series in one batch, each with its own time: both are
// stored, in seconds as the request says.
TEST_F(Influx, TimestampedSamplesOfOneSeriesAreAllStored) {
    query("", "CREATE DATABASE stamps");
    ic_influx_database("127.0.0.1", 8086, "stamps");
    ic_influx_userpw(admin_user, admin_pw);
    ic_precision("s");
    ic_tags("t=a");
    for (long long i = 0; i < 2; ++i) {
        ic_timestamp(1700000000 + i);
        ic_measure("m5");
        ic_long("f", i + 1);
        ic_measureend();
    }
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_THAT(http("POST", "/query?db=stamps&epoch=s&u=admin&p=admin-pw&q=" + encode("SELECT f FROM m5")),
                HasSubstr("\"values\":[[1700000000,1],[1700000001,2]]"));
}

// A push while the server is down keeps its batch; the next one, once the
// server is back, stores every point exactly once with its own time.
TEST_F(Influx, HeldBatchIsDeliveredOnceTheServerIsBack) {
    query("", "CREATE DATABASE held");
    ic_influx_database("127.0.0.1", 8086, "held");
    ic_influx_userpw(admin_user, admin_pw);
    ic_timeout(5000);
    ic_hold(1 << 20);
    ic_precision("ms");
    ic_tags("t=a");
    auto sample = [](long long ms, long long v) {
        ic_timestamp(ms);
        ic_measure("h");
        ic_long("v", v);
        ic_measureend();
    };
    sample(1700000000000, 1);
    sample(1700000000001, 2);
    stop_server();
    {
        ic_test::StderrCapture err;
        ic_push();
        EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
        EXPECT_THAT(err.text(), HasSubstr("warning: \"push failed, no connection, batch kept.\" errno=111 meaning=\"Connection refused\" server=127.0.0.1:8086 kept="));
    }
    ASSERT_TRUE(start_server());
    sample(1700000000002, 3);
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(ic::output_char, 0);
    EXPECT_THAT(http("POST", "/query?db=held&epoch=ms&u=admin&p=admin-pw&q=" + encode("SELECT v FROM h")),
                HasSubstr("\"values\":[[1700000000000,1],[1700000000001,2],[1700000000002,3]]}"));
}

// A refused write shows the server's own reason after the status line.
TEST_F(Influx, RefusalsShowTheServersReason) {
    query("", "CREATE DATABASE reasons");
    ic_influx_userpw(admin_user, admin_pw);
    ic_tags("t=a");
    ic_influx_database("127.0.0.1", 8086, "reasons");
    ic_measure("r");
    ic_long("f", 1);
    ic_measureend();
    ic_push();
    ASSERT_EQ(ic_push_status(), 204);
    struct Case {
        const char *database;
        int status;
        const char *reason;
    };
    for (const Case &c : {Case{"reasons", 400, "reason -->partial write: field type conflict: input field \"f\" on "
                                                "measurement \"r\" is type string, already exists as type integer"},
                          Case{"nodb", 404, "reason -->database not found: \"nodb\"<--\n"}}) {
        SCOPED_TRACE(c.database);
        ic_influx_database("127.0.0.1", 8086, c.database);
        ic_measure("r");
        char text[] = "x";
        ic_string("f", text);
        ic_measureend();
        ic_test::StderrCapture err;
        ic_push();
        EXPECT_EQ(ic_push_status(), c.status);
        const std::string text_err = err.text();
        EXPECT_THAT(text_err, HasSubstr("code " + std::to_string(c.status) + " -->HTTP/1.1 "));
        EXPECT_THAT(text_err, HasSubstr(c.reason));
    }
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    run_program({"/bin/rm", "-rf", data_dir});
    int rc = 77;
    if (!start_server()) {
        printf("SKIPPED: the InfluxDB server could not be started (see the lines above)\n");
    } else {
        // The first admin can be created without credentials.
        http("POST", "/query?q=" + encode(std::string("CREATE USER admin WITH PASSWORD '") + admin_pw +
                                          "' WITH ALL PRIVILEGES"));
        query("", "CREATE DATABASE tcp");
        rc = RUN_ALL_TESTS();
    }
    stop_server();
    run_program({"/bin/rm", "-rf", data_dir});
    return rc;
}
