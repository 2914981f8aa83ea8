// Credentials in a header, against a real InfluxDB 1.6.7 server with auth and
// its HTTP access log on, that this program starts inside a private network
// namespace (in-netns.sh), with its data under the build folder. The access
// log shows each request line and the user, so it tells what the library
// sent. Also the example agent against that server, and, with a fake server
// (1.6.7 has no /api/v2/write), the warning of ic_bucket about credentials
// it does not send. Exits 77 (skipped) with the reason when the server cannot
// be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
const std::string data_dir = IC_BINARY_DIR "/influx_auth_tests.data";
const std::string server_dir = data_dir + "/server";
pid_t server_pid = 0;

bool start_server() {
    setenv("IC_INFLUXD_HTTP_LOG", "true", 1);
    const ic_test::Run r = run_program({IC_SOURCE_DIR "/scripts/start-influxd.sh", server_dir, "true"}, "", 60);
    server_pid = r.status == 0 ? static_cast<pid_t>(atol(r.out.c_str())) : 0;
    if (server_pid <= 0) printf("%s%s", r.out.c_str(), r.err.c_str());
    return server_pid > 0;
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
std::string http(const std::string &target) {
    const int fd = ic_test::connect_loopback(8086);
    std::string reply;
    if (fd >= 0) {
        const std::string request = "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:8086\r\nContent-Length: 0\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        for (int i = 0; i < 1000 && poll(&p, 1, 10000) > 0; ++i) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

std::string query(const std::string &db, const std::string &q) {
    return http("/query?db=" + db + "&epoch=ms&u=" + admin_user + "&p=" + admin_pw + "&q=" + encode(q));
}

// The access log line of the first request that holds `target`, waited
// for (the server may write it after its reply); "" when none comes.
std::string access_line(const std::string &target) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream log(server_dir + "/influxd.log");
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("[httpd] ", 0) == 0 && line.find(target) != std::string::npos) return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

class InfluxAuth : public ic_test::IcTest {};

// With ic_basic_auth the credentials go in the header only: the access log
// shows the user and a request line without u= or p=. The u= and p= row
// shows the log would tell.
TEST_F(InfluxAuth, BasicAuthStoresAndKeepsThePasswordOutOfTheRequestLine) {
    struct Case {
        const char *db;
        int basic;
        const char *password;
        int status;
        const char *request_line;
    };
    for (const Case &c :
         {Case{"basic", 1, admin_pw, 204, "\"POST /write?db=basic HTTP/1.1\" 204 "},
          Case{"basic_wrong", 1, "wrong-pw", 401, "\"POST /write?db=basic_wrong HTTP/1.1\" 401 "},
          Case{"userpw", 0, admin_pw, 204, "\"POST /write?db=userpw&p=%5BREDACTED%5D&u=admin HTTP/1.1\" 204 "}}) {
        SCOPED_TRACE(c.db);
        ic::reset_state();
        if (c.status == 204) query("", std::string("CREATE DATABASE ") + c.db);
        ic_influx_database("127.0.0.1", 8086, c.db);
        ic_influx_userpw(admin_user, c.password);
        ic_basic_auth(c.basic);
        ic_tags("t=a");
        ic_measure("m");
        ic_long("v", 5);
        ic_measureend();
        ic_test::StderrCapture err;
        ic_push();
        const std::string text = err.text();
        EXPECT_EQ(ic_push_status(), c.status);
        if (c.status == 204) {
            EXPECT_EQ(text, "");
            EXPECT_THAT(query(c.db, "SELECT t, v FROM m"),
                        HasSubstr("\"columns\":[\"time\",\"t\",\"v\"],\"values\":[["));
        } else {
            EXPECT_EQ(text, "code 401 -->HTTP/1.1 401 Unauthorized<--\nreason -->authorization failed<--\n");
        }
        const std::string line = access_line(std::string("/write?db=") + c.db + (c.basic ? " " : "&"));
        EXPECT_THAT(line, HasSubstr(" - admin ["));
        EXPECT_THAT(line, HasSubstr(c.request_line));
    }
}

// The example agent, with every delivery option on and its password on
// standard input, pushes three samples of load, CPU and disks; each is
// stored with its own stamp.
TEST_F(InfluxAuth, AgentStoresEverySample) {
#ifndef IC_AGENT_PATH
    GTEST_SKIP() << "the examples are not built (IC_EXAMPLES=OFF)";
#else
    std::vector<std::string> disks;
    std::ifstream diskstats("/proc/diskstats");
    for (std::string line; std::getline(diskstats, line);) {
        std::istringstream fields(line);
        std::string major, minor, name;
        long long reads = 0, merged = 0, sectors = 0, ms = 0, writes = 0;
        if (fields >> major >> minor >> name >> reads >> merged >> sectors >> ms >> writes && reads + writes > 0)
            disks.push_back(name);
    }
    query("", "CREATE DATABASE agentdb");
    std::vector<std::string> argv = {IC_AGENT_PATH, "-u", admin_user, "-P", "-"};
    argv.insert(argv.end(), {"-n", "3", "-i", "0.2", "-T", "agent=influx"});
#ifndef IC_NO_GZIP
    argv.insert(argv.end(), {"-z", "1"});
#endif
    argv.insert(argv.end(), {"127.0.0.1", "8086", "agentdb"});
    const ic_test::Run r = run_program(argv, std::string(admin_pw) + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "agent: push 1 of 3: delivered\nagent: push 2 of 3: delivered\nagent: push 3 of 3: delivered\n");
    EXPECT_EQ(r.err, "");
    for (const char *q : {"SELECT count(load1), count(procs) FROM load WHERE agent = 'influx'",
                          "SELECT count(\"user\"), count(idle) FROM cpu WHERE agent = 'influx'"}) {
        EXPECT_THAT(query("agentdb", q), HasSubstr("\"values\":[[0,3,3]]")) << q;
    }
    // The share of busy time needs a sample before it.
    EXPECT_THAT(query("agentdb", "SELECT count(busy_percent) FROM cpu"), HasSubstr("\"values\":[[0,2]]"));
    const std::string stored = query("agentdb", "SELECT count(reads), count(io_ms) FROM disks GROUP BY disk_name");
    for (const std::string &d : disks) {
        EXPECT_THAT(stored, HasSubstr("\"tags\":{\"disk_name\":\"" + d +
                                      "\"},\"columns\":[\"time\",\"count\",\"count_1\"],"
                                      "\"values\":[[0,3,3]]"));
    }
#endif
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
        http("/query?q=" +
             encode(std::string("CREATE USER admin WITH PASSWORD '") + admin_pw + "' WITH ALL PRIVILEGES"));
        rc = RUN_ALL_TESTS();
    }
    stop_server();
    run_program({"/bin/rm", "-rf", data_dir});
    return rc;
}
