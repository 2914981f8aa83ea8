// End to end against a real InfluxDB 1.x server that this program starts with
// a private configuration, inside a private network namespace (in-netns.sh).
// Exits 77 (skipped) with the reason when the server cannot be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "real_server.h"
#include "support.h"

using ic_test::admin_pw;
using ic_test::admin_user;
using ic_test::query;
using ic_test::run_program;
using testing::HasSubstr;

namespace {

pid_t server_pid = 0;
// Under the build folder, so that a run that is killed leaves nothing in
// /tmp; each run starts by removing what a killed one left.
const std::string data_dir = IC_BINARY_DIR "/influx_tests.data";

// Starts the server on the data folder (kept between starts); false if it
// does not answer.
bool start_server(const std::string &max_body = "") {
    // max-body-size, when not influxd's own default
    std::vector<std::string> env;
    if (!max_body.empty()) env.push_back("IC_INFLUXD_MAX_BODY=" + max_body);
    server_pid = ic_test::start_influxd(data_dir + "/server", true, env);
    return server_pid > 0;
}

void stop_server() { ic_test::stop_server(server_pid); }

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

// ic_float's texts, in either form and of every size, are stored as the
// doubles they were made from (the reply's own text read back with strtod,
// bit for bit), as float fields, a whole number too; ic_bool's as booleans.
TEST_F(Influx, FloatsAndBoolsAreStoredExactly) {
    query("", "CREATE DATABASE floats");
    ic_influx_database("127.0.0.1", 8086, "floats");
    ic_influx_userpw(admin_user, admin_pw);
    const std::vector<double> values = {4e-4, 1e300, -1.7976931348623157e308, 5e-324, 0.1, -0.0,
                                        123456789012345680.0, 1152921504606846976.0, 1.0 / 3, 5};
    ic_measure("floats");
    std::string fields;
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        ic_float(name.c_str(), values[i]);
        fields += name + ", ";
    }
    ic_bool("yes", 7);
    ic_bool("no", 0);
    ic_measureend();
    EXPECT_EQ(ic_test::push_captured(), "");
    ASSERT_EQ(ic_push_status(), 204);
    const std::string stored = query("floats", "SELECT " + fields + "yes, no FROM floats", "ns");
    const size_t at = stored.find("\"values\":[[");
    ASSERT_NE(at, std::string::npos) << stored;
    std::vector<std::string> row;
    std::string cell;
    for (size_t i = at + 11; i < stored.size() && stored[i] != ']'; ++i) {
        if (stored[i] == ',') {
            row.push_back(cell);
            cell.clear();
        } else {
            cell += stored[i];
        }
    }
    row.push_back(cell);
    ASSERT_EQ(row.size(), values.size() + 3) << stored;  // the time first
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(row[i + 1]);
        const double back = strtod(row[i + 1].c_str(), nullptr);
        EXPECT_EQ(memcmp(&back, &values[i], sizeof back), 0);
    }
    EXPECT_EQ(row[values.size() + 1], "true");
    EXPECT_EQ(row[values.size() + 2], "false");
    const std::string types = query("floats", "SHOW FIELD KEYS FROM floats");
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_THAT(types, HasSubstr("[\"f" + std::to_string(i) + "\",\"float\"]"));
    }
    EXPECT_THAT(types, HasSubstr("[\"yes\",\"boolean\"]"));
    EXPECT_THAT(types, HasSubstr("[\"no\",\"boolean\"]"));
}

// Two samples of one series in one batch, each with its own time: both are
// stored, in seconds as the request says.
// A bad line among good ones against the stored schema: influxd stores the
// good ones and says "partial write", and the push is done with one request,
// nothing sent twice. The counters' line then stores the counters at its
// call.
TEST_F(Influx, PartialWriteIsOneRequestAndTheCountersLineStoresTheCounters) {
    query("", "CREATE DATABASE counters");
    ic_influx_database("127.0.0.1", 8086, "counters");
    ic_influx_userpw(admin_user, admin_pw);
    ic_tags("agent=a1");
    ic_precision("s");
    const long long now = time(nullptr);
    char text[] = "x";
    ic_measure("bad");
    ic_string("v", text);
    ic_measureend();
    ic_push();
    ASSERT_EQ(ic_push_status(), 204);
    for (int i = 0; i < 5; ++i) {
        ic_timestamp(now - 100 + i);  // one point each: unstamped, they would be one
        ic_measure("m");
        ic_long("v", i);
        ic_measureend();
    }
    ic_measure("bad");  // a type conflict with the stored field
    ic_long("v", 1);
    ic_measureend();
    const std::string said = ic_test::push_captured();
    ASSERT_EQ(ic_push_status(), 400);
    EXPECT_THAT(said, HasSubstr("reason -->partial write: field type conflict"));
    EXPECT_THAT(query("counters", "SELECT count(v) FROM m"), HasSubstr(",5]"));
    struct ic_counters c;
    ic_counters(&c, sizeof c);
    EXPECT_EQ(c.requests, 2u);  // one for each push
    EXPECT_EQ(c.lines_delivered, 1u);
    EXPECT_EQ(c.lines_refused, 6u);  // the part, though influxd stored its good lines
    EXPECT_EQ(c.pushes_failed, 1u);
    ic_counters_line("ic_writer");
    ic_push();
    ASSERT_EQ(ic_push_status(), 204);
    const std::string stored =
        query("counters", "SELECT lines_delivered, lines_refused, lines_held, pushes, pushes_failed, requests, "
                          "connections, last_status, last_delivery_ns FROM ic_writer WHERE agent = 'a1'");
    const std::string expected = std::to_string(c.lines_delivered) + "," + std::to_string(c.lines_refused) + "," +
                                 std::to_string(c.lines_held) + "," + std::to_string(c.pushes) + "," +
                                 std::to_string(c.pushes_failed) + "," + std::to_string(c.requests) + "," +
                                 std::to_string(c.connections) + "," + std::to_string(c.last_status) + "," +
                                 std::to_string(c.last_delivery_ns) + "]";
    EXPECT_THAT(stored, HasSubstr(expected));
}

// Two samples of one field with different types in one request: influxd
// 1.6.7 refuses the whole request, with no partial write. The halves go
// until the bad line stands alone: every good line is stored.
TEST_F(Influx, ConflictWithinABatchLosesNoGoodLine) {
    query("", "CREATE DATABASE conflict");
    ic_influx_database("127.0.0.1", 8086, "conflict");
    ic_influx_userpw(admin_user, admin_pw);
    ic_precision("s");
    const long long now = time(nullptr);
    char text[] = "x";
    for (int i = 0; i < 20; ++i) {
        ic_timestamp(now - 100 + i);
        ic_measure(i == 7 ? "bad" : "m");
        if (i == 7) {
            ic_string("v", text);
        } else {
            ic_long("v", i);
        }
        ic_measureend();
        if (i == 12) {
            ic_measure("bad");
            ic_long("v", 1);
            ic_measureend();
        }
    }
    const std::string said = ic_test::push_captured();
    EXPECT_EQ(ic_push_status(), 400);
    EXPECT_THAT(said, HasSubstr("reason -->field type conflict<--"));
    EXPECT_THAT(query("conflict", "SELECT count(v) FROM m"), HasSubstr(",19]"));
    struct ic_counters c;
    ic_counters(&c, sizeof c);
    // A half answered with a partial write counts as refused whole: influxd
    // does not say which of its lines it stored.
    EXPECT_EQ(c.lines_delivered + c.lines_refused, 21u);
    EXPECT_GE(c.lines_delivered, 10u);
}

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
    EXPECT_THAT(query("stamps", "SELECT f FROM m5", "s"), HasSubstr("\"values\":[[1700000000,1],[1700000001,2]]"));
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
    EXPECT_THAT(query("held", "SELECT v FROM h", "ms"),
                HasSubstr("\"values\":[[1700000000000,1],[1700000000001,2],[1700000000002,3]]}"));
}

// A batch of 60 MiB held while the server is away is stored whole once it
// is back, every point once: by the server's default body limit
// (25,000,000 bytes), by a limit of 1,000,000, and compressed. Each push
// cuts the batch in two at each 413 until the parts fit.
TEST_F(Influx, SixtyMiBHeldThroughAnOutageIsStoredWhole) {
    struct Case {
        const char *label;
        const char *max_body;
        int gzip;
    };
    const Case cases[] = {{"default limit", "", 0}, {"1000000", "1000000", 0}, {"1000000, gzip", "1000000", 1}};
    query("", "CREATE DATABASE big");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        ic_influx_database("127.0.0.1", 8086, "big");
        ic_influx_userpw(admin_user, admin_pw);
        ic_timeout(120000);
        ic_hold(128 << 20);
        if (c.gzip != 0) ic_gzip(c.gzip);
        const std::string run = std::to_string(&c - cases);
        const std::string tags = "run=" + run;
        ic_tags(tags.c_str());
        stop_server();
        const long long base = 1766390400000000000LL;  // the lines' own times, one apart
        const std::string pad(60, 'p');
        long long n = 0;
        while (ic::output_char < 60L << 20) {
            ic_timestamp(base + n);
            ic_measure("big");
            ic_long("v", n);
            std::string s = pad;
            ic_string("s", &s[0]);
            ic_measureend();
            ++n;
        }
        {
            ic_test::StderrCapture err;
            ic_push();
            EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
        }
        ASSERT_TRUE(start_server(c.max_body));
        ic_test::StderrCapture err;
        ic_push();
        const std::string text = err.text();
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_EQ(ic::output_char, 0);
        // Nothing said but the 413s that cut the batch (influxd answers from
        // the Content-Length and closes: the body's send fails first).
        std::string rest = text;
        for (const std::string refusal :
             {"code 413 -->HTTP/1.1 413 Request Entity Too Large<--\n", "reason -->Request Entity Too Large<--\n",
              "warning: \"write body to sockfd failed.\" errno=32\n"}) {
            for (size_t at; (at = rest.find(refusal)) != std::string::npos;) rest.erase(at, refusal.size());
        }
        EXPECT_EQ(rest, "");
        EXPECT_EQ(text.empty(), c.max_body[0] == '\0' && c.gzip != 0) << "a 413 exactly where the batch is too large";
        const std::string where = " FROM big WHERE run = '" + run + "'";
        EXPECT_THAT(query("big", "SELECT count(v), sum(v), min(v), max(v)" + where),
                    HasSubstr("\"values\":[[\"1970-01-01T00:00:00Z\"," + std::to_string(n) + "," +
                              std::to_string(n * (n - 1) / 2) + ",0," + std::to_string(n - 1) + "]]"));
        for (long long i : {0LL, n / 3, n - 1}) {
            EXPECT_THAT(query("big", "SELECT v, s" + where + " AND time = " + std::to_string(base + i), "ns"),
                        HasSubstr("[" + std::to_string(base + i) + "," + std::to_string(i) + ",\"" + pad + "\"]"));
        }
    }
    stop_server();
    ASSERT_TRUE(start_server());
}

// Unstamped lines held through an outage keep the time of their close: the
// samples of one series are all stored, not folded into one point.
TEST_F(Influx, HeldUnstampedSamplesAreAllStored) {
    query("", "CREATE DATABASE unstamped");
    ic_influx_database("127.0.0.1", 8086, "unstamped");
    ic_influx_userpw(admin_user, admin_pw);
    ic_timeout(5000);
    ic_hold(1 << 20);
    ic_tags("host=a");
    stop_server();
    for (long long v = 0; v < 4; ++v) {
        ic_measure("held");
        ic_long("v", v);
        ic_measureend();
        ic_test::StderrCapture err;
        ic_push();
        EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
        usleep(2000);
    }
    ASSERT_TRUE(start_server());
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_THAT(query("unstamped", "SELECT count(v), sum(v) FROM held"), HasSubstr(",4,6]]"));
}

// A push with a line open stores the complete lines; the open one, closed
// later, is stored whole. Fields with no line to go on are dropped, and the
// lines around them are stored.
TEST_F(Influx, OpenLinesAndStrayFieldsLeaveEveryLineWhole) {
    query("", "CREATE DATABASE whole");
    ic_influx_database("127.0.0.1", 8086, "whole");
    ic_influx_userpw(admin_user, admin_pw);
    ic_tags("host=b");
    {
        ic_test::StderrCapture err;
        ic_long("stray", 1);  // before any line
        ic_measure("whole");
        ic_long("v", 1);
        ic_measureend();
        ic_long("stray", 2);  // after ic_measureend
        ic_measure("open");
        ic_long("v", 2);
        ic_push();
        EXPECT_EQ(ic_push_status(), 204);
        ic_double("w", 0.5);
        ic_measureend();
        ic_push();
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_EQ(err.text(), "warning: \"field with no open line dropped.\" name=stray\n"
                              "warning: \"field with no open line dropped.\" name=stray\n");
    }
    EXPECT_THAT(query("whole", "SELECT v FROM whole"), HasSubstr(",1]]"));
    EXPECT_THAT(query("whole", "SELECT v, w FROM open"), HasSubstr(",2,0.5]]"));
    EXPECT_THAT(query("whole", "SHOW FIELD KEYS"), testing::Not(HasSubstr("stray")));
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
    return ic_test::run_tests_on_influxd(data_dir, [] { return start_server(); }, stop_server, {"tcp"});
}
