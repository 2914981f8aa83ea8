// Names under ic_escape and tags of ic_tag: the text written, what a line
// protocol reader reads back from it, the refusals; and the library's fixed
// texts (ic_status_text, ic_version).
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support.h"

using ic_test::batch;
using ic_test::IcTest;
using ic_test::StderrCapture;

namespace {

class Escape : public IcTest {};

// --- the text written -----------------------------------------------------

struct Written {
    const char *label;
    std::function<void()> calls;
    std::string text;
};

void one_line(const char *measurement, const char *field) {
    ic_measure(measurement);
    ic_long(field, 1);
    ic_measureend();
}

TEST_F(Escape, TextWritten) {
    std::string spaces;  // 100 spaces, escaped
    for (int i = 0; i < 100; ++i) spaces += "\\ ";
    const Written cases[] = {
        {"a measurement escapes comma and space", [] { one_line("cpu load,x", "v"); }, "cpu\\ load\\,x v=1i   \n"},
        {"a measurement keeps its equals sign", [] { one_line("a=b", "v"); }, "a=b v=1i   \n"},
        {"a field name escapes comma, equals and space", [] { one_line("m", "a,b=c d"); }, "m a\\,b\\=c\\ d=1i   \n"},
        {"line feed and carriage return become escaped spaces", [] { one_line("a\nb", "c\rd"); },
         "a\\ b c\\ d=1i   \n"},
        {"a backslash before an ordinary character stays one", [] { one_line("C:\\Windows", "a\\b"); },
         "C:\\Windows a\\b=1i   \n"},
        {"a backslash before a comma is doubled", [] { one_line("a\\,b", "v"); }, "a\\\\\\,b v=1i   \n"},
        {"a backslash before an equals sign is doubled, in a measurement too", [] { one_line("a\\=b", "c\\=d"); },
         "a\\\\=b c\\\\\\=d=1i   \n"},
        {"a backslash before a backslash is doubled", [] { one_line("\\\\srv", "v"); }, "\\\\\\srv v=1i   \n"},
        {"a trailing backslash is doubled", [] { one_line("C:\\", "v\\"); }, "C:\\\\ v\\\\=1i   \n"},
        {"a backslash before a line feed is doubled", [] { one_line("a\\\nb", "v"); }, "a\\\\\\ b v=1i   \n"},
        {"quotes, tabs, '#' and non-ASCII as given", [] { one_line("#\"\t\xc3\xa9", "\"q\""); },
         "#\"\t\xc3\xa9 \"q\"=1i   \n"},
        {"every field call escapes its name",
         [] {
             char value[] = "x y";
             ic_measure("m");
             ic_double("d d", 0.5);
             ic_float("f f", 0.25);
             ic_bool("b b", 1);
             ic_string("s s", value);
             ic_measureend();
         },
         "m d\\ d=0.500,f\\ f=0.25,b\\ b=true,s\\ s=\"x y\"   \n"},
        {"a name past the inline buffers", [] { one_line(std::string(100, ' ').c_str(), "v"); }, spaces + " v=1i   \n"},
        {"ic_sub: measurement, stem key and instance",
         [] {
             ic_tags("host=a");
             ic_measure("net ifaces");
             ic_sub("Wi-Fi 2");
             ic_long("rx bytes", 1);
             ic_subend();
             ic_measureend();
         },
         "net\\ ifaces,host=a,net\\ iface_name=Wi-Fi\\ 2 rx\\ bytes=1i   \n"},
        {"ic_sub: an equals sign in the stem is escaped as a key's",
         [] {
             ic_measure("a=bs");
             ic_sub("x=y");
             ic_long("v", 1);
             ic_subend();
             ic_measureend();
         },
         "a=bs,a\\=b_name=x\\=y v=1i   \n"},
        {"ic_sub: a trailing backslash of the stem is no longer trailing",
         [] {
             ic_measure("c:\\s");
             ic_sub("d");
             ic_subend();
             ic_measureend();
         },
         "c:\\s,c:\\_name=d    \n"},
        {"ic_sub escapes a measurement written before escaping was on",
         [] {
             ic_measure("x");
             ic_escape(0);
             ic_measure("c d");
             ic_escape(1);
             ic_sub("s");
             ic_subend();
             ic_measureend();
         },
         "c\\ d,c\\ d_name=s    \n"},
        {"ic_sub after a clean measurement",
         [] {
             ic_measure("disks");
             ic_sub("sda");
             ic_long("v", 1);
             ic_subend();
             ic_sub("my disk");
             ic_long("v", 2);
             ic_subend();
             ic_measureend();
         },
         "disks,disk_name=sda v=1i   \ndisks,disk_name=my\\ disk v=2i   \n"},
    };
    for (const Written &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        ic_escape(1);
        StderrCapture err;
        c.calls();
        EXPECT_EQ(batch(), c.text);
        EXPECT_EQ(err.text(), "");
    }
    // ic_counters_line writes its measurement as ic_measure does.
    ic::reset_state();
    ic_escape(1);
    ic_counters_line("writer stats");
    EXPECT_EQ(batch().compare(0, 30, "writer\\ stats lines_delivered="), 0) << batch();
}

// Off (the default, or turned off again) every name is written as given, to
// the byte, as before the setting existed.
TEST_F(Escape, OffWritesNamesAsGiven) {
    for (int on_then_off : {0, 1}) {
        SCOPED_TRACE(on_then_off);
        ic::reset_state();
        if (on_then_off) {
            ic_escape(1);
            ic_escape(0);
        }
        StderrCapture err;
        ic_tag("a b", "c,d");
        ic_measure("a b,c\\");
        ic_sub("x y");
        ic_long("f=g h", 1);
        ic_subend();
        ic_measureend();
        ic_long("", 2);  // no line: dropped as ever
        ic_measure("");
        ic_long("", 3);
        ic_measureend();
        EXPECT_EQ(batch(), "a b,c\\,a b=c,d,a b,c\\_name=x y f=g h=1i   \n,a b=c,d =3i   \n");
        EXPECT_EQ(err.text(), "warning: \"field after ic_subend dropped.\" name=\n");
    }
}

// Any value but 0 turns escaping on.
TEST_F(Escape, AnyValueButZeroIsOn) {
    for (int on : {1, 2, -1, INT_MIN}) {
        ic::reset_state();
        ic_escape(on);
        one_line("a b", "v");
        EXPECT_EQ(batch(), "a\\ b v=1i   \n") << on;
    }
}

// An empty name is refused, naming the call; nothing is written and the
// line goes on as it was.
TEST_F(Escape, EmptyNamesAreRefused) {
    struct Case {
        const char *label;
        std::function<void()> calls;
        const char *text;
        const char *warnings;
    };
    const Case cases[] = {
        {"ic_measure", [] { ic_measure(""); }, "", "warning: \"empty name refused.\" call=ic_measure\n"},
        {"fields",
         [] {
             char value[] = "x";
             ic_measure("m");
             ic_long("", 1);
             ic_double("", 1);
             ic_float("", 1);
             ic_bool("", 1);
             ic_string("", value);
             ic_long("v", 1);
             ic_measureend();
         },
         "m v=1i   \n",
         "warning: \"empty name refused.\" call=ic_long\n"
         "warning: \"empty name refused.\" call=ic_double\n"
         "warning: \"empty name refused.\" call=ic_float\n"
         "warning: \"empty name refused.\" call=ic_bool\n"
         "warning: \"empty name refused.\" call=ic_string\n"},
        {"ic_sub with an empty instance",
         [] {
             ic_measure("disks");
             ic_sub("sda");
             ic_sub("");
             ic_long("v", 1);
             ic_subend();
             ic_measureend();
         },
         "disks,disk_name=sda v=1i   \n", "warning: \"empty name refused.\" call=ic_sub\n"},
        {"ic_sub with no measurement name", [] { ic_sub("sda"); }, "",
         "warning: \"empty name refused.\" call=ic_sub\n"},
        {"a refused measurement leaves the open one as it was",
         [] {
             ic_measure("a b");
             ic_measure("");
             ic_sub("x");
             ic_subend();
             ic_measureend();
         },
         "a\\ b,a\\ b_name=x    \n", "warning: \"empty name refused.\" call=ic_measure\n"},
        {"a field with no line: that warning", [] { ic_long("", 1); }, "",
         "warning: \"field with no open line dropped.\" name=\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        ic_escape(1);
        StderrCapture err;
        c.calls();
        EXPECT_EQ(batch(), c.text);
        EXPECT_EQ(err.text(), c.warnings);
    }
}

// Traces show the call as it was made: the caller's names.
TEST_F(Escape, TracesShowTheNamesGiven) {
    ic_debug(1);
    StderrCapture err;
    ic_escape(1);
    ic_tag("k k", "v");
    ic_measure("m m");
    ic_sub("s s");
    ic_long("f f", 1);
    ic_subend();
    ic_measureend();
    EXPECT_EQ(err.text(),
              "ic_escape(1)\n"
              "ic_tag(k k,v)\n"
              "ic_measure(\"m m\") count=12\n"
              "ic_sub(\"s s\") count=27\n"
              "ic_long(\"f f\",1) count=35\n"
              "ic_subend()\n"
              "ic_measureend()\n");
    EXPECT_EQ(batch(), "m\\ m,k\\ k=v,m\\ m_name=s\\ s f\\ f=1i   \n");
}

// A traced ic_measure under ic_escape writes its name escaped, and its
// sub-lines after it do too, traced or not.
TEST_F(Escape, SubAfterATracedMeasurement) {
    ic_escape(1);
    ic_measure("x");
    StderrCapture err;
    ic_debug(1);
    ic_measure("c d");
    ic_debug(0);
    ic_sub("s");
    ic_subend();
    ic_measureend();
    EXPECT_EQ(batch(), "c\\ d,c\\ d_name=s    \n");
}

// --- ic_tag ---------------------------------------------------------------

TEST_F(Escape, TagAppendsToTheTagText) {
    struct Case {
        const char *label;
        std::function<void()> calls;
        const char *tags;
        const char *warnings;
    };
    const std::string k250(250, 'k');
    const Case cases[] = {
        {"one tag", [] { ic_tag("host", "a"); }, "host=a", ""},
        {"in the order given, after ic_tags' text",
         [] {
             ic_tags("dc=eu");
             ic_tag("host", "a");
             ic_tag("rack", "7");
         },
         "dc=eu,host=a,rack=7", ""},
        {"ic_tags replaces what ic_tag appended",
         [] {
             ic_tag("host", "a");
             ic_tags("dc=eu");
         },
         "dc=eu", ""},
        {"after an empty ic_tags, no comma first",
         [] {
             ic_tags("");
             ic_tag("host", "a");
         },
         "host=a", ""},
        {"off: as given", [] { ic_tag("a b", "c,d=e"); }, "a b=c,d=e", ""},
        {"on: escaped as keys",
         [] {
             ic_escape(1);
             ic_tag("Wi-Fi 2", "up, down=1\\");
         },
         "Wi-Fi\\ 2=up\\,\\ down\\=1\\\\", ""},
        {"exactly 256 characters",
         [&k250] {
             ic_tag(k250.c_str(), "v");
             ic_tag("a", "b");
         },
         nullptr, ""},  // k250=v,a=b: 256
        {"past 256: not added, with a warning",
         [&k250] {
             ic_tag(k250.c_str(), "v");
             ic_tag("a", "bc");
         },
         nullptr, "warning: \"tag text would pass 256 characters, tag not added.\" key=a\n"},
        {"past 256 once escaped",
         [&k250] {
             ic_escape(1);
             ic_tag(k250.c_str(), "v");
             ic_tag("a", " ");
         },
         nullptr, "warning: \"tag text would pass 256 characters, tag not added.\" key=a\n"},
        {"an empty key, an empty value, NULL: refused",
         [] {
             ic_tag("host", "a");
             ic_tag("", "v");
             ic_tag("k", "");
             ic_tag(nullptr, "v");
             ic_tag("k", nullptr);
         },
         "host=a",
         "warning: \"empty tag key or value refused.\" call=ic_tag key= value=v\n"
         "warning: \"empty tag key or value refused.\" call=ic_tag key=k value=\n"
         "warning: \"empty tag key or value refused.\" call=ic_tag key=(null) value=v\n"
         "warning: \"empty tag key or value refused.\" call=ic_tag key=k value=(null)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        StderrCapture err;
        c.calls();
        const std::string want = c.tags != nullptr ? c.tags : k250 + "=v" + (c.warnings[0] == '\0' ? ",a=b" : "");
        EXPECT_EQ(std::string(ic::influx_tags != nullptr ? ic::influx_tags : ""), want);
        EXPECT_EQ(ic::influx_tags_len, static_cast<long>(want.size()));
        EXPECT_EQ(err.text(), c.warnings);
    }
    // The lines carry the tags.
    ic::reset_state();
    ic_tag("host", "a");
    one_line("m", "v");
    EXPECT_EQ(batch(), "m,host=a v=1i   \n");
}

// --- what a reader of line protocol reads back ----------------------------

// Reads one name at `at` as VictoriaMetrics reads line protocol: a
// backslash before a comma, equals sign, space or backslash stands for that
// character (in any name), before anything else for itself; the name ends
// at the first separator that no such backslash takes in.
std::string read_name(const std::string &line, size_t &at, const std::string &separators) {
    std::string out;
    while (at < line.size()) {
        const char c = line[at];
        if (c == '\\' && at + 1 < line.size() && std::string(",= \\").find(line[at + 1]) != std::string::npos) {
            out += line[at + 1];
            at += 2;
        } else if (separators.find(c) != std::string::npos) {
            break;
        } else {
            out += c;
            ++at;
        }
    }
    return out;
}

struct ReadLine {
    std::string measurement;
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<std::string> fields;
    bool whole = false;  // nothing left over, as a well-formed line
};

// "measurement,k=v,... f=1i,...   \n", its field values all integers.
ReadLine read_line(const std::string &line) {
    ReadLine r;
    size_t at = 0;
    r.measurement = read_name(line, at, ", ");
    while (at < line.size() && line[at] == ',') {
        ++at;
        std::string key = read_name(line, at, ",= ");
        if (at >= line.size() || line[at] != '=') return r;
        ++at;
        r.tags.emplace_back(key, read_name(line, at, ",= "));
    }
    if (at >= line.size() || line[at] != ' ') return r;
    for (++at; at < line.size() && line[at] != ' ';) {
        r.fields.push_back(read_name(line, at, ",= "));
        if (at >= line.size() || line[at] != '=') return r;
        while (at < line.size() && line[at] != ',' && line[at] != ' ') ++at;
        if (at < line.size() && line[at] == ',') ++at;
    }
    r.whole = line.compare(at, std::string::npos, "   \n") == 0;
    return r;
}

// The name as a reader gets it back: line ends become spaces.
std::string as_read(std::string name) {
    for (char &c : name) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return name;
}

// Random names from an alphabet of every character line protocol treats
// apart (and some that it does not), each passed from a buffer at every
// offset from a 16-byte boundary, so that the test for names that need no
// escape meets its ends at every place; the bytes around the name are
// specials, which it must not look at. Every other line takes its field
// name from a heap block of exactly its size, for memcheck to see the test
// stay within the name's aligned blocks. Every line reads back with exactly
// the names given.
TEST_F(Escape, EveryLineReadsBackWithTheNamesGiven) {
    static const char *const alphabet[] = {"a", "Z",  "0",  "_",  "-",  ".",  "/", ",",       "=",
                                           " ", "\\", "\"", "\n", "\r", "\t", "#", "\xc3\xa9"};
    std::mt19937 random(20261222);  // fixed: the same names every run
    auto name = [&](size_t most) {
        std::string s;
        const size_t n = 1 + random() % most;
        while (s.size() < n) s += alphabet[random() % (sizeof alphabet / sizeof alphabet[0])];
        return s;
    };
    alignas(16) char buffers[6][128];
    auto placed = [&](int slot, const std::string &s, size_t offset) {
        char *b = buffers[slot];
        memset(b, ',', sizeof buffers[slot]);
        memcpy(b + offset, s.c_str(), s.size() + 1);
        return b + offset;
    };
    ic_escape(1);
    for (int i = 0; i < 2000; ++i) {
        const size_t offset = static_cast<size_t>(i) % 16;
        const std::string m = name(40), k1 = name(20), v1 = name(20), k2 = "k" + name(20), v2 = name(20), f = name(40),
                          g = name(3);
        SCOPED_TRACE("line " + std::to_string(i));
        ic_tags("");
        ic_tag(placed(0, k1, offset), placed(1, v1, 15 - offset));
        ic_tag(placed(2, k2, offset), placed(3, v2, offset));
        const long start = ic::output_char;
        ic_measure(placed(4, m, offset));
        char *heap = strdup(f.c_str());
        ic_long(i % 2 == 0 ? heap : placed(5, f, 15 - offset), i);
        free(heap);
        ic_long(placed(5, g, offset), i);
        ic_measureend();
        const ReadLine r = read_line(std::string(ic::output + start, static_cast<size_t>(ic::output_char - start)));
        EXPECT_TRUE(r.whole);
        EXPECT_EQ(r.measurement, as_read(m));
        ASSERT_EQ(r.tags.size(), 2U);
        EXPECT_EQ(r.tags[0], std::make_pair(as_read(k1), as_read(v1)));
        EXPECT_EQ(r.tags[1], std::make_pair(as_read(k2), as_read(v2)));
        EXPECT_EQ(r.fields, (std::vector<std::string>{as_read(f), as_read(g)}));
        if (HasFailure()) break;
    }
}

// The same for sub-lines: the stem of the measurement with "_name" is a tag
// key, the instance its value.
TEST_F(Escape, SubLinesReadBackWithTheNamesGiven) {
    static const char *const alphabet[] = {"s", "b", ",", "=", " ", "\\", "\n"};
    std::mt19937 random(7);
    auto name = [&](size_t most) {
        std::string s;
        const size_t n = 1 + random() % most;
        while (s.size() < n) s += alphabet[random() % (sizeof alphabet / sizeof alphabet[0])];
        return s;
    };
    ic_escape(1);
    ic_tags("host=a");
    for (int i = 0; i < 500; ++i) {
        const std::string m = name(12), instance = name(12);
        SCOPED_TRACE("line " + std::to_string(i));
        const long start = ic::output_char;
        ic_measure(m.c_str());
        ic_sub(instance.c_str());
        ic_long("v", i);
        ic_subend();
        ic_measureend();
        const ReadLine r = read_line(std::string(ic::output + start, static_cast<size_t>(ic::output_char - start)));
        const std::string stem = m.back() == 's' ? m.substr(0, m.size() - 1) : m;
        EXPECT_TRUE(r.whole);
        EXPECT_EQ(r.measurement, as_read(m));
        ASSERT_EQ(r.tags.size(), 2U);
        EXPECT_EQ(r.tags[1], std::make_pair(as_read(stem + "_name"), as_read(instance)));
        if (HasFailure()) break;
    }
}

// --- the library's fixed texts ------------------------------------------

TEST(Texts, StatusText) {
    const std::map<int, const char *> cases = {
        {200, "delivered"},
        {204, "delivered"},
        {299, "delivered"},
        {IC_PUSH_NO_CONNECTION, "no connection"},
        {IC_PUSH_SEND_FAILED, "send failed"},
        {IC_PUSH_NO_REPLY, "no reply"},
        {IC_PUSH_TIMED_OUT, "timed out"},
        {IC_PUSH_TLS_FAILED, "TLS failed"},
        {IC_PUSH_DEFERRED, "deferred"},
        {100, "Continue"},
        {301, "Moved Permanently"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {426, "Upgrade Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
        {0, "unknown"},
        {-7, "unknown"},
        {199, "unknown"},
        {300 - 1, "delivered"},
        {306, "unknown"},
        {418, "unknown"},
        {451, "unknown"},
        {600, "unknown"},
        {INT_MIN, "unknown"},
        {INT_MAX, "unknown"},
    };
    for (const auto &c : cases) EXPECT_STREQ(ic_status_text(c.first), c.second) << c.first;
    for (int status = -1000; status <= 1000; ++status) {
        const char *text = ic_status_text(status);
        ASSERT_NE(text, nullptr) << status;
        EXPECT_NE(text[0], '\0') << status;
    }
}

// The version the library runs with is the header's, which is the
// project's (CMake reads it from the header).
TEST(Texts, Version) {
    EXPECT_STREQ(ic_version(), IC_PROJECT_VERSION);
    EXPECT_EQ(IC_VERSION, IC_VERSION_MAJOR * 10000 + IC_VERSION_MINOR * 100 + IC_VERSION_PATCH);
    EXPECT_EQ(std::to_string(IC_VERSION_MAJOR) + "." + std::to_string(IC_VERSION_MINOR) + "." +
                  std::to_string(IC_VERSION_PATCH),
              IC_PROJECT_VERSION);
    EXPECT_GE(IC_VERSION, 10100);
}

}  // namespace
