// Names under ic_escape as real servers store them: Debian's influxd
// (1.6.7) and VictoriaMetrics (1.79.5), both started by this program inside
// a private network namespace (in-netns.sh) with their data under the build
// folder, read back through InfluxQL and /api/v1/export. Exits 77 (skipped)
// with the reason when a server cannot be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "json.h"
#include "process.h"
#include "real_server.h"

using ic_test::Json;
using ic_test::parse_json;
using ic_test::run_program;

namespace {

const std::string data_dir = IC_BINARY_DIR "/escape_servers_tests.data";
const int vm_port = 8428;
pid_t influxd_pid = 0;
pid_t vm_pid = 0;

// One stored series as a server gives it back: the measurement, the tags
// and the field names (VictoriaMetrics keeps a series per field, named
// <measurement>_<field>: the field is what follows the measurement's name).
struct Series {
    std::string measurement;
    std::map<std::string, std::string> tags;
    std::vector<std::string> fields;
};

// Every series of database db on influxd, by the value of its tag "case".
std::map<std::string, Series> stored_on_influxd(const std::string &db) {
    const std::string reply = ic_test::query(db, "SELECT * FROM /.*/ GROUP BY *", "ns");
    const size_t body = reply.find("\r\n\r\n");
    bool ok = false;
    const Json j = parse_json(body == std::string::npos ? "" : reply.substr(body + 4), &ok);
    EXPECT_TRUE(ok) << reply;
    std::map<std::string, Series> out;
    for (const Json &s : j["results"].items.empty() ? std::vector<Json>{} : j["results"].items[0]["series"].items) {
        Series series;
        series.measurement = s["name"].text;
        for (const auto &t : s["tags"].members) {
            if (!t.second.text.empty())
                series.tags[t.first] = t.second.text;  // GROUP BY * gives "" for a tag a series lacks
        }
        // A query of several measurements gives each the columns of all:
        // a series' own fields are those with a value.
        const std::vector<Json> &columns = s["columns"].items;
        for (size_t i = 0; i < columns.size(); ++i) {
            bool has_value = false;
            for (const Json &row : s["values"].items)
                has_value = has_value || (i < row.items.size() && row.items[i].kind != Json::null);
            if (columns[i].text != "time" && has_value) series.fields.push_back(columns[i].text);
        }
        out[series.tags["case"]] = series;
    }
    return out;
}

std::string vm_get(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv).out;
}

// Every series on VictoriaMetrics, by its label "case"; `measurement` gives
// each case's measurement as it should read, to find where the field begins
// in the series' name (a name that does not begin so is kept whole as the
// measurement).
std::map<std::string, Series> stored_on_vm(const std::map<std::string, std::string> &measurement) {
    vm_get({"http://127.0.0.1:8428/internal/force_flush"});
    const long long end =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600;
    std::istringstream lines(vm_get({"http://127.0.0.1:8428/api/v1/export", "--data-urlencode",
                                     "match[]={case=~\".+\"}", "-d", "start=0", "-d", "end=" + std::to_string(end)}));
    std::map<std::string, Series> out;
    for (std::string line; std::getline(lines, line);) {
        bool ok = false;
        const Json j = parse_json(line, &ok);
        EXPECT_TRUE(ok) << line;
        std::map<std::string, std::string> tags;
        std::string name;
        for (const auto &l : j["metric"].members) {
            if (l.first == "__name__") {
                name = l.second.text;
            } else if (l.first != "db") {
                tags[l.first] = l.second.text;
            }
        }
        Series &s = out[tags["case"]];
        s.tags = tags;
        const auto m = measurement.find(tags["case"]);
        const std::string prefix = m != measurement.end() ? m->second + "_" : "";
        if (!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0) {
            s.measurement = m->second;
            s.fields.push_back(name.substr(prefix.size()));
        } else {
            s.measurement = name;
        }
    }
    return out;
}

// The name as a server reads it back: line ends become spaces.
std::string as_read(std::string name) {
    for (char &c : name) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return name;
}

// One line of a test: its measurement, its tags after case=<id>, its
// fields, or a sub-line of `instance` when that is not empty; names as the
// caller gives them.
struct Line {
    std::string id;
    std::string measurement;
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<std::string> fields;
    std::string instance;
};

void write_lines(const std::vector<Line> &lines) {
    long long t = 1700000000000000000LL;
    for (const Line &l : lines) {
        ic_tags("");
        ic_tag("case", l.id.c_str());
        for (const auto &tag : l.tags) ic_tag(tag.first.c_str(), tag.second.c_str());
        ic_timestamp(t += 1000000);  // a millisecond apart: VictoriaMetrics keeps milliseconds
        ic_measure(l.measurement.c_str());
        if (!l.instance.empty()) ic_sub(l.instance.c_str());
        long long v = 0;
        for (const std::string &f : l.fields) ic_long(f.c_str(), ++v);
        if (!l.instance.empty()) ic_subend();
        ic_measureend();
    }
}

// Each line pushed, escaped, to influxd (database esc) and to
// VictoriaMetrics (its 1.79.5 needs the lines without trailing blanks);
// the push statuses.
std::pair<int, int> push_to_both(const std::vector<Line> &lines) {
    ic::reset_state();
    ic_escape(1);
    ic_trim(1);
    ic_influx_userpw(ic_test::admin_user, ic_test::admin_pw);
    write_lines(lines);
    ic_influx_database("127.0.0.1", 8086, "esc");
    ic_push();
    const int influx = ic_push_status();
    write_lines(lines);
    ic_influx_userpw("", "");
    ic_influx_database("127.0.0.1", vm_port, "esc");
    ic_push();
    return {influx, ic_push_status()};
}

// What a line reads as on a server, from the names given: the instance of
// a sub-line is the tag <stem>_name.
Series expected(const Line &l) {
    Series s;
    s.measurement = as_read(l.measurement);
    s.tags["case"] = l.id;
    for (const auto &t : l.tags) s.tags[as_read(t.first)] = as_read(t.second);
    if (!l.instance.empty()) {
        std::string stem = l.measurement;
        if (!stem.empty() && stem.back() == 's') stem.pop_back();
        s.tags[as_read(stem + "_name")] = as_read(l.instance);
    }
    for (const std::string &f : l.fields) s.fields.push_back(as_read(f));
    return s;
}

std::map<std::string, std::string> measurements_of(const std::vector<Line> &lines) {
    std::map<std::string, std::string> m;
    for (const Line &l : lines) m[l.id] = as_read(l.measurement);
    return m;
}

// A series as one text: "measurement,tag=value,... field field".
std::string shown(const Series &s) {
    std::string out = s.measurement;
    for (const auto &t : s.tags) out += "," + t.first + "=" + t.second;
    std::vector<std::string> fields = s.fields;
    std::sort(fields.begin(), fields.end());
    for (const auto &f : fields) out += " " + f;
    return out;
}

std::string shown(const std::map<std::string, Series> &stored, const std::string &id) {
    const auto s = stored.find(id);
    return s == stored.end() ? "(none)" : shown(s->second);
}

class EscapeServers : public ::testing::Test {};

// Names from the system as each server stores them: read back as given,
// or (the last rows) what the server stores instead, as measured on these
// versions.
TEST_F(EscapeServers, TableOfNames) {
    struct Case {
        Line line;
        const char *influx;  // what influxd stores when it is not the line as given (nullptr)
        const char *vm;      // the same for VictoriaMetrics
    };
    const Case cases[] = {
        {{"t01", "cpu load", {}, {"v"}, ""}, nullptr, nullptr},
        {{"t02", "a,b", {}, {"v"}, ""}, nullptr, nullptr},
        {{"t03", "a=b", {}, {"v"}, ""}, nullptr, nullptr},
        {{"t04", "net", {{"Wi-Fi 2", "up, down=1"}}, {"rx bytes"}, ""}, nullptr, nullptr},
        {{"t05", "df", {{"mount", "/mnt/my disk"}}, {"used %,=x"}, ""}, nullptr, nullptr},
        {{"t06", "procs", {{"name", "kworker/0:1-events,x"}}, {"v"}, ""}, nullptr, nullptr},
        {{"t07", "net ifaces", {}, {"v"}, "Wi-Fi 2"}, nullptr, nullptr},
        {{"t08", "lf", {{"k", "a\nb\rc"}}, {"v"}, ""}, nullptr, nullptr},
        {{"t09", "paths", {{"dir", "C:\\Windows\\System32"}}, {"v"}, ""}, nullptr, nullptr},
        {{"t10", "quotes\"", {{"say", "\"hi\""}}, {"a\"b"}, ""}, nullptr, nullptr},
        {{"t11", "utf8 \xc3\xa9t\xc3\xa9", {{"\xe2\x82\xac", "\xe2\x82\xac 1"}}, {"\xc3\xa9"}, ""}, nullptr, nullptr},
        {{"t12", "tab\there", {{"k\tk", "v\tv"}}, {"f\tf"}, ""}, nullptr, nullptr},
        // influxd 1.x reads no two backslashes as one, and takes a
        // backslash before a separator as its escape whatever precedes it.
        {{"t13", "backslash before comma", {{"k", "x\\,y"}}, {"v"}, ""},
         "backslash before comma,case=t13,k=x\\\\,y v",
         nullptr},
        {{"t14", "two backslashes", {{"k", "\\\\srv\\share"}}, {"v"}, ""},
         "two backslashes,case=t14,k=\\\\\\srv\\share v",
         nullptr},
        {{"t15", "trailing backslash", {{"k", "C:\\"}}, {"v"}, ""}, "(none)", nullptr},
        // VictoriaMetrics 1.79.5 takes a '"' in a field name for the start
        // of a string: the fields after it are lost.
        {{"t16", "quote in a field", {}, {"f\"", "g"}, ""}, nullptr, "quote in a field,case=t16 f\""},
        // A line that starts with '#' is a comment to both.
        {{"t17", "#comment", {}, {"v"}, ""}, "(none)", "(none)"},
    };
    std::vector<Line> lines;
    for (const Case &c : cases) lines.push_back(c.line);
    const auto statuses = push_to_both(lines);
    EXPECT_EQ(statuses.first, 400) << "influxd refuses the line of t15 (partial write), and stores the others";
    EXPECT_EQ(statuses.second, 204);
    const auto influx = stored_on_influxd("esc");
    const auto vm = stored_on_vm(measurements_of(lines));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.id);
        const std::string given = shown(expected(c.line));
        EXPECT_EQ(shown(influx, c.line.id), c.influx != nullptr ? c.influx : given) << "influxd";
        EXPECT_EQ(shown(vm, c.line.id), c.vm != nullptr ? c.vm : given) << "VictoriaMetrics";
    }
}

// Random names (a fixed seed) of every character that line protocol treats
// apart, and others: each line reads back with exactly the names given.
// On influxd a backslash stands only before a character that is none of
// those (see the table for the rest); on VictoriaMetrics anywhere. A field
// name holds no '"' (see the table).
TEST_F(EscapeServers, RandomNamesReadBackAsGiven) {
    static const char *const specials[] = {",", "=", " ", "\\", "\"", "\n", "\r", "\t", "#", "\xc3\xa9", "/"};
    static const char *const plain[] = {"a", "Z", "0", "_", "-", "."};
    std::mt19937 random(20270105);
    auto name = [&](bool backslash_anywhere, bool quote) {
        std::string s;
        const size_t n = 1 + random() % 12;
        while (s.size() < n) {
            std::string c = random() % 2 ? specials[random() % (sizeof specials / sizeof *specials)]
                                         : plain[random() % (sizeof plain / sizeof *plain)];
            if (c == "\"" && !quote) c = "q";
            if (c == "\\" && !backslash_anywhere) c += plain[random() % (sizeof plain / sizeof *plain)];
            s += c;
        }
        return s;
    };
    for (const bool anywhere : {false, true}) {
        SCOPED_TRACE(anywhere ? "backslashes anywhere: VictoriaMetrics" : "backslashes before plain characters: both");
        std::vector<Line> lines;
        for (int i = 0; i < 150; ++i) {
            const std::string id = std::string(anywhere ? "a" : "b") + std::to_string(i);
            lines.push_back({id,
                             "m" + std::to_string(i) + name(anywhere, true),
                             {{"k1" + name(anywhere, true), name(anywhere, true)},
                              {"k2" + name(anywhere, true), name(anywhere, true)}},
                             {"f" + name(anywhere, false), "g" + name(anywhere, false)},
                             i % 5 == 0 ? name(anywhere, true) : ""});
        }
        const auto statuses = push_to_both(lines);
        EXPECT_EQ(statuses.second, 204);
        const auto vm = stored_on_vm(measurements_of(lines));
        const auto influx = stored_on_influxd("esc");
        if (!anywhere) {
            EXPECT_EQ(statuses.first, 204);
        }
        for (const Line &l : lines) {
            SCOPED_TRACE(l.id);
            const std::string given = shown(expected(l));
            EXPECT_EQ(shown(vm, l.id), given) << "VictoriaMetrics";
            if (!anywhere) {
                EXPECT_EQ(shown(influx, l.id), given) << "influxd";
            }
            if (HasFailure()) return;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    run_program({"/bin/rm", "-rf", data_dir});
    run_program({"/bin/mkdir", "-p", data_dir});
    vm_pid = ic_test::start_by_script(
        {IC_SOURCE_DIR "/scripts/start-victoria-metrics.sh", data_dir + "/vm", std::to_string(vm_port)});
    if (vm_pid == 0) {
        printf("SKIPPED: the VictoriaMetrics server could not be started (see the lines above)\n");
        run_program({"/bin/rm", "-rf", data_dir});
        return 77;
    }
    const int rc = ic_test::run_tests_on_influxd(
        data_dir + "/influxd",
        [] {
            influxd_pid = ic_test::start_influxd(data_dir + "/influxd", true);
            return influxd_pid > 0;
        },
        [] { ic_test::stop_server(influxd_pid); }, {"esc"});
    // VictoriaMetrics keeps what it has not flushed until it stops: SIGINT,
    // as its own stop does, then the usual bound.
    if (vm_pid > 0) kill(vm_pid, SIGINT);
    ic_test::stop_server(vm_pid);
    run_program({"/bin/rm", "-rf", data_dir});
    return rc;
}
