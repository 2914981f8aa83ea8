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

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "real_server.h"
#include "support.h"

using ic_test::admin_pw;
using ic_test::admin_user;
using ic_test::run_program;
using testing::HasSubstr;

namespace {

const std::string data_dir = IC_BINARY_DIR "/influx_auth_tests.data";
const std::string server_dir = data_dir + "/server";
pid_t server_pid = 0;

std::string query(const std::string &db, const std::string &q) { return ic_test::query(db, q, "ms"); }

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
    const std::vector<std::string> disks = ic_test::disks_with_io();
    query("", "CREATE DATABASE agentdb");
    ic_test::expect_agent_delivers_three(IC_AGENT_PATH, {"-u", admin_user, "-P", "-"}, "agent=influx", 8086, "agentdb",
                                         std::string(admin_pw) + "\n");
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
    return ic_test::run_tests_on_influxd(
        data_dir,
        [] { return (server_pid = ic_test::start_influxd(server_dir, true, {"IC_INFLUXD_HTTP_LOG=true"})) > 0; },
        [] { ic_test::stop_server(server_pid); });
}
