// Trace lines by level, settings, and the fatal exit.
#include <cerrno>
#include <climits>
#include <cmath>
#include <string>

#include "support.h"

using ic_test::batch;
using ic_test::IcTest;
using ic_test::StderrCapture;
using testing::Eq;
using testing::MatchesRegex;

namespace {

// Drives the library's public calls and compares the exact text they leave on stderr, in the batch
// and in the ic:: settings. The non-fatal tests capture stderr in the process itself and read the
// settings back after the calls. The fatal ones go through EXPECT_EXIT, which runs the call in a
// child process and checks its exit code and stderr, so the parent's state stays as it was.
class Diagnostics : public IcTest {};

void write_some_lines() {
    ic_tags("host=a");
    ic_measure("disks");
    ic_sub("sda");
    ic_long("reads", 3);
    ic_double("busy", 0.25);
    // An infinite value is traced as an error without a count, and the batch goes from busy
    // straight to state.
    ic_double("bad", -INFINITY);
    // The tab comes out as a space in both the trace and the batch.
    char v[] = "ok\t";
    ic_string("state", v);
    ic_subend();
    ic_measureend();
}

// Each count is the batch length so far, including the separator after the last item.
// "disks,host=a" is 12 characters plus one, 13; "disk_name=sda" and its separator make 27;
// "reads=3i," adds 9 for 36; "busy=0.250," adds 11 for 47; state with its quoted value and comma
// adds 12 for 59. The trace rounds busy to 0.2 while the batch keeps 0.250.
const char *const batch_traces =
    "ic_tags(host=a)\n"
    "ic_measure(\"disks\") count=13\n"
    "ic_sub(\"sda\") count=27\n"
    "ic_long(\"reads\",3) count=36\n"
    "ic_double(\"busy\",0.2) count=47\n"
    "ic_double(bad,-inf) - nan error\n"
    "ic_string(\"state\",\"ok \") count=59\n"
    "ic_subend()\n"
    "ic_measureend()\n";

TEST_F(Diagnostics, TraceLinesByLevel) {
    // Every nonzero level, -1 included, gives the same lines, and the batch is the same at all
    // levels.
    for (int level : {0, 1, 2, 3, -1}) {
        SCOPED_TRACE(level);
        // The expected counts start from an empty batch, so each pass has to begin with fresh
        // state.
        ic::reset_state();
        ic_debug(level);
        StderrCapture err;
        write_some_lines();
        EXPECT_EQ(err.text(), level == 0 ? "" : batch_traces);
        EXPECT_EQ(batch(), "disks,host=a,disk_name=sda reads=3i,busy=0.250,state=\"ok \"   \n");
    }
}

// A numeric address gives one trace line, a host name two: the name, then the address it resolved
// to. The mask is eight stars for a nine-character password, so it does not give the length away
// either.
TEST_F(Diagnostics, SettingsTracesNeverShowThePassword) {
    ic_debug(1);
    StderrCapture err;
    ic_influx_database("127.0.0.1", 8086, "tcp");
    ic_influx_database("localhost", 8086, "tcp");
    ic_influx_userpw("admin", "Secret-PW");
    EXPECT_EQ(err.text(),
              "ic_influx(ipaddr=127.0.0.1,port=8086,database=tcp))\n"
              "ic_influx_by_hostname(host=localhost,port=8086,database=tcp))\n"
              "ic_influx_by_hostname hostname=localhost converted to ip address 127.0.0.1))\n"
              "ic_influx_userpw(username=admin,pssword=********))\n");
    ic_debug(0);
    StderrCapture quiet;
    ic_influx_database("localhost", 8086, "tcp");
    ic_influx_userpw("admin", "Secret-PW");
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(Diagnostics, SettingsAreBoundedCopies) {
    const std::string db(300, 'd');
    const std::string user(200, 'u');
    const std::string pw(200, 'p');
    ic_influx_database("localhost", 8086, db.c_str());
    ic_influx_userpw(user.c_str(), pw.c_str());
    EXPECT_STREQ(ic::servers[0].influx_ip, "127.0.0.1");
    EXPECT_STREQ(ic::servers[0].influx_hostname, "localhost");
    EXPECT_EQ(std::string(ic::influx_database), db.substr(0, 256));
    EXPECT_EQ(std::string(ic::text_of(ic::influx_username)), user);  // credentials are never cut
    EXPECT_EQ(std::string(ic::text_of(ic::influx_password)), pw);
    EXPECT_EQ(ic::servers[0].influx_port, 8086);
}

TEST_F(Diagnostics, PortEdgesAreAccepted) {
    ic_influx_database("127.0.0.1", 65535, "tcp");
    EXPECT_EQ(ic::servers[0].influx_port, 65535);
    ic_influx_database("127.0.0.1", 0, "tcp");  // 0 is "not set"
    EXPECT_EQ(ic::servers[0].influx_port, 0);
}

// error() sleeps 2 s before it exits, so these few run in child processes.
using DiagnosticsDeathTest = Diagnostics;

// errno is set inside the statement so that it is 0 in the child right before the call. Eq
// compares the child's whole stderr, so any extra output fails the test.
TEST_F(DiagnosticsDeathTest, ErrorLineWithErrnoZero) {
    EXPECT_EXIT(
        {
            errno = 0;
            ic::error("boom");
        },
        testing::ExitedWithCode(1), Eq("error: \"boom\" errno=0 meaning=\"Success\"\n"));
}

// With a 64-bit long the request is about 2^61 bytes, more than an address space can hold, so
// realloc() fails with ENOMEM, 12 on Linux.
TEST_F(DiagnosticsDeathTest, FailedAllocationIsFatal) {
    // The sanitizer's allocator may print a warning of its own first.
    EXPECT_EXIT(ic::ic_check(LONG_MAX / 4), testing::ExitedWithCode(1),
                testing::EndsWith("error: \"failed to realloc() output buffer\" errno=12 meaning=\"Cannot allocate memory\"\n"));
}

// A host that is no address is a name, whatever it starts with: looked up,
// and fatal with the resolver's reason when it does not resolve.
TEST_F(DiagnosticsDeathTest, UnknownHostNameIsFatalBeforeAnyTrace) {
    for (const char *host : {"no-such-host.invalid", "_no-such-host.invalid", ".x.invalid", "-x.invalid", ""}) {
        SCOPED_TRACE(host);
        EXPECT_EXIT(ic_influx_database(host, 8086, "tcp"), testing::ExitedWithCode(1),
                    MatchesRegex("error: \"influx host=" + std::string(host) +
                                 " to ip address convertion failed gethostbyname\\(\\), bailing out\n\" errno=[0-9]+ "
                                 "meaning=\"[^\"]*\"\nnote: \"the resolver says: [^\"]+\"\n"));
    }
}

// A URL or a port where the host should be: the note says what to do.
TEST_F(DiagnosticsDeathTest, HostNotesSayWhatToDo) {
    struct Case {
        const char *host;
        const char *note;
    };
    const Case cases[] = {
        {"127.0.0.1:8086", "give the port as its own argument"},
        {"[::1]:8086", "give the port as its own argument"},
        {"1::2::3", "an address is IPv4 \\(127.0.0.1\\) or IPv6, bare or in brackets \\(::1, \\[::1\\]\\)"},
        {"no-such-host.invalid:8086", "give the port as its own argument"},
        {"http://no-such-host.invalid", "give the host without a scheme"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EXIT(ic_influx_database(c.host, 8086, "tcp"), testing::ExitedWithCode(1),
                    MatchesRegex("error: \"influx host=[^\n]*, bailing out\n\" errno=[0-9]+ meaning=\"[^\"]*\"\nnote: \"" +
                                 std::string(c.note) + "\"\n"));
    }
}

// A host that is neither an address nor a host name (letters, digits, '-',
// '.', '_') would change the request line, Host or CONNECT it goes into: it
// is fatal before anything, also when a proxy would look it up.
TEST_F(DiagnosticsDeathTest, HostThatIsNoHostNameIsFatal) {
    const struct {
        const char *host;
        bool proxy;
    } cases[] = {{"a b", false}, {"a b", true}, {"user@evil.example", true}, {"x:80/x?#", true},
                 {"h\xc3\xa9.example", true}, {"x%41/y", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.proxy ? ", through a proxy" : ""));
        EXPECT_EXIT(
            {
                if (c.proxy) ic_proxy("127.0.0.1", 3128, nullptr, nullptr);
                ic_influx_database(c.host, 8086, "tcp");
            },
            testing::ExitedWithCode(1),
            testing::StartsWith(std::string("error: \"influx host=") + c.host + " is not a host name, bailing out\n\""));
    }
}

// DEL counts as a control character too, as it does in string values.
TEST_F(DiagnosticsDeathTest, ControlCharacterInHostIsFatal) {
    // 0x1f is the last control character below the space, and 0x7f is DEL. The message repeats the
    // host raw, line end included.
    for (const char *host : {"127.0.0.1\r\nX-Injected: 1", "127.0.0.1\x7f", "local\x1fhost"}) {
        SCOPED_TRACE(host);
        EXPECT_EXIT(ic_influx_database(host, 8086, "tcp"), testing::ExitedWithCode(1),
                    MatchesRegex(std::string("error: \"influx host=") + host +
                                 " holds a control character, bailing out\n\" errno=[0-9]+ meaning=\"[^\"]*\"\n"
                                 "note: \"a host holds no control character \\(a line end read with it\\?\\)\"\n"));
    }
}

TEST_F(DiagnosticsDeathTest, PortOutOfRangeIsFatal) {
    struct Case {
        const char *host;
        long port;
    };
    // The port must be checked before it is narrowed: in 16 bits 65536 would become 0, which means
    // "not set", and 70000 would become 4464. The last case shows that the check covers host names
    // as well as addresses.
    for (const Case &c : {Case{"127.0.0.1", 70000}, Case{"127.0.0.1", 65536}, Case{"127.0.0.1", -1},
                          Case{"127.0.0.1", LONG_MIN}, Case{"localhost", 70000}}) {
        SCOPED_TRACE(c.port);
        EXPECT_EXIT(ic_influx_database(c.host, c.port, "tcp"), testing::ExitedWithCode(1),
                    testing::StartsWith("error: \"influx port=" + std::to_string(c.port) +
                                        " is out of range 0..65535, bailing out\" errno="));
    }
}

}  // namespace
