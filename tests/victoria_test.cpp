// End to end against a real VictoriaMetrics server (Debian's, 1.79.5) that
// this program starts inside a private network namespace (in-netns.sh), with
// its data under the build folder: one server at a time, without auth or with
// HTTP Basic auth, each stopped by its pid. Rows are read back through
// /api/v1/export. Exits 77 (skipped) with the reason when the server cannot
// be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "real_server.h"
#include "support.h"

using ic_test::run_program;
using testing::HasSubstr;

namespace {

const std::string data_dir = IC_BINARY_DIR "/victoria_tests.data";
const int vm_port = 8428;
const char *const vm_user = "vmuser";
const char *const vm_pw = "vm-pw";

pid_t server_pid = 0;
bool server_auth = false;
std::string server_dir;

bool start_server(bool auth) {
    server_dir = data_dir + (auth ? "/auth" : "/plain");
    std::vector<std::string> start = {IC_SOURCE_DIR "/scripts/start-victoria-metrics.sh", server_dir,
                                      std::to_string(vm_port)};
    if (auth) {
        start.push_back(vm_user);
        start.push_back(vm_pw);
    }
    server_pid = ic_test::start_by_script(start);
    server_auth = auth;
    return server_pid > 0;
}

void stop_server() { ic_test::stop_server(server_pid); }

// The server a test needs, in place of the other kind: in-netns.sh knows
// only the pid of the last one started, so two never run at once.
bool use_server(bool auth) {
    if (server_pid > 0 && server_auth == auth) return true;
    stop_server();
    return start_server(auth);
}

std::string curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10"};
    if (server_auth) argv.insert(argv.end(), {"-u", std::string(vm_user) + ":" + vm_pw});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv).out;
}

// A series' name and labels as one text, the labels sorted: the export
// gives them in no fixed order.
std::string key(const std::string &name, const std::map<std::string, std::string> &labels) {
    std::string k = name + "{";
    for (const auto &l : labels) k += (k.back() == '{' ? "" : ",") + l.first + "=" + l.second;
    return k + "}";
}

// The JSON string at text[at] (a '"'); at moves past it.
std::string json_string(const std::string &text, size_t &at) {
    std::string out;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
        out.push_back(text[at]);
    }
    ++at;
    return out;
}

std::string json_array(const std::string &line, const std::string &name) {
    const size_t at = line.find("\"" + name + "\":[");
    if (at == std::string::npos) return "";
    const size_t open = line.find('[', at);
    return line.substr(open, line.find(']', open) - open + 1);
}

struct Rows {
    std::string values;      // as the export writes them: "[7]", "[1,2,3]"
    std::string timestamps;  // in milliseconds: "[1700000000000]"
};

// The series that match `selector`, by key(), once the server has made
// every row written so far visible.
std::map<std::string, Rows> stored(const std::string &selector) {
    curl({"http://127.0.0.1:8428/internal/force_flush"});
    // Export's default end is the current whole second, which leaves out
    // rows of this second: an hour ahead takes in every one.
    const long long end =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600;
    std::istringstream out(curl({"http://127.0.0.1:8428/api/v1/export", "--data-urlencode", "match[]=" + selector, "-d",
                                 "start=0", "-d", "end=" + std::to_string(end)}));
    std::map<std::string, Rows> series;
    for (std::string line; std::getline(out, line);) {
        size_t at = line.find("\"metric\":{");
        if (at == std::string::npos) continue;
        at += 10;
        std::string name;
        std::map<std::string, std::string> labels;
        while (at < line.size() && line[at] == '"') {
            const std::string label = json_string(line, at);
            ++at;  // ':'
            const std::string value = json_string(line, at);
            if (label == "__name__") {
                name = value;
            } else {
                labels[label] = value;
            }
            if (line[at] == ',') ++at;
        }
        series[key(name, labels)] = Rows{json_array(line, "values"), json_array(line, "timestamps")};
    }
    return series;
}

std::map<std::string, std::string> values_of(const std::map<std::string, Rows> &series) {
    std::map<std::string, std::string> values;
    for (const auto &s : series) values[s.first] = s.second.values;
    return values;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every shape of line the library writes, under the tag case=<label>: a
// plain line with a field of each type, and sub-lines.
void write_shapes(const std::string &label) {
    ic_tags(("case=" + label).c_str());
    ic_measure("load");
    ic_long("l", 7);
    ic_double("d", 2.5);
    char text[] = "up";
    ic_string("s", text);
    ic_measureend();
    ic_measure("disks");
    ic_sub("sda");
    ic_long("reads", 3);
    ic_double("busy", 0.5);
    ic_subend();
    ic_sub("sdb");
    ic_long("reads", 4);
    ic_subend();
    ic_measureend();
}

// What write_shapes stores: a string field as 0. `db` is the label the
// server adds from db= ("" for none).
std::map<std::string, std::string> shapes_stored(const std::string &label, const std::string &db) {
    std::map<std::string, std::string> tags = {{"case", label}};
    if (!db.empty()) tags["db"] = db;
    auto disk = [&tags](const char *name) {
        auto t = tags;
        t["disk_name"] = name;
        return t;
    };
    return {{key("load_l", tags), "[7]"},
            {key("load_d", tags), "[2.5]"},
            {key("load_s", tags), "[0]"},
            {key("disks_reads", disk("sda")), "[3]"},
            {key("disks_busy", disk("sda")), "[0.5]"},
            {key("disks_reads", disk("sdb")), "[4]"}};
}

// Every series has one row, with this stamp or, for 0, one between `from`
// and `to` (in ms; a server that stamps may count whole seconds).
void expect_stamps(const std::map<std::string, Rows> &series, long long stamp_ms, long long from, long long to) {
    for (const auto &s : series) {
        SCOPED_TRACE(s.first);
        if (stamp_ms != 0) {
            EXPECT_EQ(s.second.timestamps, "[" + std::to_string(stamp_ms) + "]");
            continue;
        }
        const long long t = atoll(s.second.timestamps.c_str() + 1);
        EXPECT_EQ(s.second.timestamps, "[" + std::to_string(t) + "]");
        EXPECT_GE(t, from / 1000 * 1000);
        EXPECT_LE(t, to);
    }
}

// write_shapes(label) pushed, with the answer `status`: on 204 every shape
// is stored, with `db` as its db label; else the push says `refusal` and
// nothing is stored. A 400 refuses every part down to each single line,
// since the server does not say which line it refused. Returns the series
// stored, for more checks.
std::map<std::string, Rows> expect_shapes_pushed(const std::string &label, int status, const std::string &db,
                                                 const std::string &refusal) {
    write_shapes(label);
    const std::string lines = ic_test::batch();
    std::string text;
    {
        ic_test::StderrCapture err;
        ic_push();
        text = err.text();
    }
    EXPECT_EQ(ic_push_status(), status);
    const auto series = stored("{case=\"" + label + "\"}");
    if (status == 204) {
        EXPECT_EQ(text, "");
        EXPECT_EQ(values_of(series), shapes_stored(label, db));
    } else if (status == 400) {
        EXPECT_THAT(text, testing::StartsWith(refusal));
        size_t dropped = 0;
        for (size_t at = 0; (at = text.find("warning: \"line refused, dropped.\" status=400 line=", at)) != std::string::npos; ++at)
            ++dropped;
        EXPECT_EQ(dropped, static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')));
        EXPECT_THAT(series, testing::IsEmpty());
    } else {
        EXPECT_EQ(text, refusal);
        EXPECT_THAT(series, testing::IsEmpty());
    }
    return series;
}

class Victoria : public ic_test::IcTest {
  protected:
    void SetUp() override {
        IcTest::SetUp();
        ASSERT_TRUE(use_server(false));
    }
};

class VictoriaAuth : public ic_test::IcTest {
  protected:
    void SetUp() override {
        IcTest::SetUp();
        ASSERT_TRUE(use_server(true));
    }
};

// With ic_trim every shape is stored: plain and compressed, stamped by the
// caller, by the library's clock (ic_hold) and by the server.
TEST_F(Victoria, TrimmedLinesOfEveryShapeAreStored) {
    struct Case {
        const char *label;
        int gzip;
        long long stamp_s;  // 0: none given
        long hold;
    };
    std::vector<Case> cases = {{"plain", 0, 0, 0}, {"plain_stamped", 0, 1700000000, 0}, {"plain_held", 0, 0, 1 << 20}};
#ifndef IC_NO_GZIP
    cases.insert(cases.end(), {{"gzip", 1, 0, 0}, {"gzip_stamped", 1, 1700000001, 0}, {"gzip_held", 1, 0, 1 << 20}});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        ic_influx_database("127.0.0.1", vm_port, "vm");
        ic_trim(1);
        if (c.gzip != 0) ic_gzip(c.gzip);  // fatal in a build without gzip
        ic_hold(c.hold);
        if (c.stamp_s != 0) {
            ic_precision("s");
            ic_timestamp(c.stamp_s);
        }
        const long long before = now_ms();
        write_shapes(c.label);
        ic_test::StderrCapture err;
        ic_push();
        EXPECT_EQ(err.text(), "");
        const long long after = now_ms();
        EXPECT_EQ(ic_push_status(), 204);
        const auto series = stored(std::string("{case=\"") + c.label + "\"}");
        EXPECT_EQ(values_of(series), shapes_stored(c.label, "vm"));
        expect_stamps(series, c.stamp_s * 1000, before, after);
    }
}

// Without ic_trim every line ends in blanks, which this server reads as an
// empty timestamp: each line is answered 204 and dropped, seen only in its
// log. The advice to use ic_trim with VictoriaMetrics rests on this: once
// the server here stores such lines, this test fails and the advice is to
// be revisited.
TEST_F(Victoria, UntrimmedLinesAreAnsweredButNotStored) {
    ic_influx_database("127.0.0.1", vm_port, "vm");
    write_shapes("untrimmed");
    ic_precision("s");
    ic_timestamp(1700000000);
    ic_measure("load");
    ic_long("l", 8);
    ic_measureend();
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    // Lines pushed after those, trimmed, show that the rows are read back
    // when they are there.
    ic_timestamp(0);
    ic_trim(1);
    write_shapes("trimmed_after");
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(values_of(stored("{case=\"trimmed_after\"}")), shapes_stored("trimmed_after", "vm"));
    EXPECT_THAT(stored("{case=\"untrimmed\"}"), testing::IsEmpty());
    std::ifstream log(server_dir + "/victoria-metrics.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_THAT(text.str(),
                HasSubstr("cannot unmarshal InfluxDB line \"load,case=untrimmed l=7i,d=2.500,s=\\\"up\\\"   \": "
                          "cannot parse timestamp \"\""));
    EXPECT_THAT(text.str(),
                HasSubstr("cannot unmarshal InfluxDB line \"disks,case=untrimmed,disk_name=sdb reads=4i   \""));
    EXPECT_THAT(text.str(), HasSubstr("cannot unmarshal InfluxDB line \"load,case=untrimmed l=8i 1700000000   \": "
                                      "cannot parse timestamp \"1700000000   \""));
}

// ic_float's texts are all taken (204, a row each), but this server keeps
// numbers in a decimal form of its own, as measured on 1.79.5 (influxd
// stores the same texts exactly): values of up to 12 significant digits,
// and some whole numbers, come back as they were (read back with strtod,
// bit for bit); others lose digits (1/3 keeps 12), the sign of -0, or all
// (a value below about 1e-307 is 0). It keeps numbers only: booleans are
// stored as 1 and 0. Once the server keeps more, this test fails and shows
// what changed.
TEST_F(Victoria, FloatsAndBoolsAreStoredAsThisServerKeepsNumbers) {
    struct Case {
        double value;
        std::string stored;  // as the export writes it
        bool exact;
    };
    const std::vector<Case> cases = {
        {4e-4, "0.0004", true},
        {1e300, "1" + std::string(300, '0'), true},
        {0.1, "0.1", true},
        {123.456, "123.456", true},
        {5, "5", true},
        {1e-300, "0." + std::string(299, '0') + "1", true},
        {123456789012345680.0, "123456789012345680", true},
        {9007199254740992.0, "9007199254740992", true},
        {-0.0, "0", false},
        {5e-324, "0", false},
        {2.2250738585072014e-308, "0", false},
        {1.0 / 3, "0.333333333333", false},
        {0.30000000000000004, "0.3", false},
        {1152921504606846976.0, "1152921504606846848", false},
        {-1.7976931348623157e308, "-1797693134862315" + std::string(293, '0'), false},
    };
    ic_influx_database("127.0.0.1", vm_port, "vm");
    ic_trim(1);
    ic_tags("case=floats");
    ic_measure("m");
    for (size_t i = 0; i < cases.size(); ++i) ic_float(("f" + std::to_string(i)).c_str(), cases[i].value);
    ic_bool("yes", 7);
    ic_bool("no", 0);
    ic_measureend();
    EXPECT_EQ(ic_test::push_captured(), "");
    ASSERT_EQ(ic_push_status(), 204);
    const std::map<std::string, std::string> values = values_of(stored("{case=\"floats\"}"));
    const std::map<std::string, std::string> labels = {{"case", "floats"}, {"db", "vm"}};
    auto value_of = [&](const std::string &field) {
        const auto found = values.find(key("m_" + field, labels));
        return found == values.end() || found->second.size() < 2 ? std::string("(none)")
                                                                 : found->second.substr(1, found->second.size() - 2);
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const std::string text = value_of("f" + std::to_string(i));
        SCOPED_TRACE(c.stored.substr(0, 40));
        EXPECT_EQ(text, c.stored);
        const double back = strtod(text.c_str(), nullptr);
        EXPECT_EQ(memcmp(&back, &c.value, sizeof back) == 0, c.exact);
    }
    EXPECT_EQ(value_of("yes"), "1");
    EXPECT_EQ(value_of("no"), "0");
}

// /api/v2/write through ic_bucket (the server adds no db label there, and
// ignores org and bucket), and write paths of the cluster's shape: the
// single server serves /influx/write too, but not the cluster's own
// /insert/<tenant>/influx/write, which shows that the path given is the one
// sent.
TEST_F(Victoria, OtherWritePathsStoreTheLines) {
    struct Case {
        const char *label;
        const char *org;
        const char *bucket;
        const char *path;
        int status;
        const char *db_label;
    };
    for (const Case &c :
         {Case{"bucket", nullptr, "b1", nullptr, 204, ""}, Case{"bucket_org", "o1", "b1", nullptr, 204, ""},
          Case{"influx_path", nullptr, nullptr, "/influx/write", 204, "vm"},
          Case{"influx_v2_path", "o1", "b1", "/influx/api/v2/write", 204, ""},
          Case{"cluster_path", nullptr, nullptr, "/insert/0/influx/write", 400, ""}}) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        ic_influx_database("127.0.0.1", vm_port, "vm");
        ic_trim(1);
        if (c.bucket != nullptr) ic_bucket(c.org, c.bucket);
        if (c.path != nullptr) ic_write_path(c.path);
        // A stamp the server would take for seconds (by its digits) if the
        // request did not say ms: stored in January 1970 only with
        // precision=ms.
        ic_precision("ms");
        ic_timestamp(1700000000);
        const auto series =
            expect_shapes_pushed(c.label, c.status, c.db_label, "code 400 -->HTTP/1.1 400 Bad Request<--\n");
        if (c.status == 204) expect_stamps(series, 1700000000, 0, 0);
    }
}

// -httpAuth.username/-httpAuth.password take HTTP Basic only: the right
// credentials are stored, also on /api/v2/write; a wrong password, and
// credentials as u= and p=, get 401.
TEST_F(VictoriaAuth, BasicAuthIsNeededAndEnough) {
    struct Case {
        const char *label;
        int basic;
        const char *password;
        const char *bucket;
        int status;
    };
    for (const Case &c : {Case{"basic", 1, vm_pw, nullptr, 204}, Case{"basic_bucket", 1, vm_pw, "b1", 204},
                          Case{"basic_wrong", 1, "wrong-pw", nullptr, 401}, Case{"query", 0, vm_pw, nullptr, 401}}) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        ic_influx_database("127.0.0.1", vm_port, "vm");
        ic_influx_userpw(vm_user, c.password);
        ic_basic_auth(c.basic);
        if (c.bucket != nullptr) ic_bucket(nullptr, c.bucket);
        ic_trim(1);
        expect_shapes_pushed(c.label, c.status, c.bucket != nullptr ? "" : "vm",
                             "code 401 -->HTTP/1.1 401 Unauthorized<--\n");
    }
}

// The example agent, with every delivery option on, pushes three samples of
// load, CPU and disks to the server with Basic auth; every series has the
// three stamps, and every disk that had done I/O before the run has its
// sub-lines.
TEST_F(VictoriaAuth, AgentStoresEverySample) {
#ifndef IC_AGENT_PATH
    GTEST_SKIP() << "the examples are not built (IC_EXAMPLES=OFF)";
#else
    const std::vector<std::string> disks = ic_test::disks_with_io();
    const std::string password_file = data_dir + "/agent-password";
    std::ofstream(password_file) << vm_pw << "\n";
    ic_test::expect_agent_delivers_three(
        IC_AGENT_PATH, {"-r", "-B", "-u", vm_user, "-P", password_file, "-s", data_dir + "/agent.spool"}, "agent=vm",
        vm_port, "agentdb");
    const auto series = stored("{agent=\"vm\"}");
    std::map<std::string, std::string> labels = {{"agent", "vm"}, {"db", "agentdb"}};
    std::vector<std::string> expected;
    for (const char *f : {"load1", "load5", "load15", "running", "procs"})
        expected.push_back(key(std::string("load_") + f, labels));
    for (const char *f : {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "busy_percent"})
        expected.push_back(key(std::string("cpu_") + f, labels));
    for (const std::string &d : disks) {
        auto l = labels;
        l["disk_name"] = d;
        for (const char *f :
             {"reads", "read_sectors", "read_ms", "writes", "write_sectors", "write_ms", "in_flight", "io_ms"})
            expected.push_back(key(std::string("disks_") + f, l));
    }
    std::vector<std::string> got;
    for (const auto &s : series) got.push_back(s.first);
    EXPECT_THAT(got, testing::IsSupersetOf(expected));
    const std::string stamps =
        series.count(key("load_load1", labels)) ? series.at(key("load_load1", labels)).timestamps : "";
    EXPECT_EQ(std::count(stamps.begin(), stamps.end(), ','), 2) << stamps;
    for (const auto &s : series) {
        SCOPED_TRACE(s.first);
        // The CPU's busy share needs a sample before it.
        if (s.first == key("cpu_busy_percent", labels)) {
            EXPECT_EQ(s.second.timestamps, "[" + stamps.substr(stamps.find(',') + 1));
        } else {
            EXPECT_EQ(s.second.timestamps, stamps);
        }
    }
#endif
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    run_program({"/bin/rm", "-rf", data_dir});
    run_program({"/bin/mkdir", "-p", data_dir});
    int rc = 77;
    if (!start_server(false)) {
        printf("SKIPPED: the VictoriaMetrics server could not be started (see the lines above)\n");
    } else {
        rc = RUN_ALL_TESTS();
    }
    stop_server();
    run_program({"/bin/rm", "-rf", data_dir});
    return rc;
}
