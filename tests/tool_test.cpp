// The command-line sender, run as a process against a fake server on
// 127.0.0.1:8086. Runs inside a private network namespace (in-netns.sh), so
// the fixed port clashes with nothing, and a mount namespace of its own,
// where /etc/resolv.conf names a name server on loopback that a test starts
// (dns_stub.h) or leaves silent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dns_stub.h"
#include "fake_server.h"
#include "process.h"
#include "stderr_text.h"

using ic_test::answering;
using ic_test::FakeServer;
using ic_test::reply_204;
using ic_test::run_program;
using ic_test::without_warnings;
using testing::HasSubstr;

namespace {

const std::string tool = IC_MAIN_PATH;

std::string body_for(const std::string &host) { return "tcp_reset,host=" + host + " ipsrc=\"192.168.1.1\"   \n"; }

TEST(Tool, UsageForTooFewOperands) {
    for (int operands = 0; operands < 3; ++operands) {
        SCOPED_TRACE(operands);
        std::vector<std::string> argv = {tool};
        for (int i = 0; i < operands; ++i) argv.push_back("127.0.0.1");
        auto r = run_program(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Usage: ./main <host> <user> <passwd>");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Tool, SendsOneTcpResetLineAndIgnoresExtraOperands) {
    FakeServer server(answering({reply_204}), 8086);
    auto r = run_program({tool, "127.0.0.1", "admin", "pw", "extra", "more"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Host: 127.0.0.1\nAccount: admin\n");
    const std::string body = body_for("127.0.0.1");
    // The tool's own count: the host and 39 bytes.
    EXPECT_THAT(server.request(), HasSubstr("\r\nContent-Length: 48\r\n\r\n"));
    const std::string header = "POST /write?db=tcp&u=admin&p=pw HTTP/1.1\r\nHost: 127.0.0.1:8086\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_EQ(server.request(), header + body);
    const std::string masked = "POST /write?db=tcp&u=admin&p=******** HTTP/1.1\r\nHost: 127.0.0.1:8086\r\n"
                               "Content-Length: 48\r\n\r\n";
    EXPECT_EQ(r.err, "ic_tags(host=127.0.0.1)\n"
                     "ic_measure(\"tcp_reset\") count=25\n"
                     "ic_string(\"ipsrc\",\"192.168.1.1\") count=45\n"
                     "ic_measureend()\n"
                     "ic_push() size=48\n"
                     "socket: trying to connect to \"127.0.0.1\":8086\n"
                     "buffer size=" + std::to_string(masked.size()) + "\nbuffer=<" + masked + ">\n"
                     "output size=48 output=\n<" + body + ">\n"
                     "written=48 bytes sent=0 total=48\n"
                     "received bytes=" + std::to_string(strlen(reply_204)) + " data=<" + ic_test::traced(reply_204) + ">\n"
                     "http-code=204 text=No Content [204=Success]\n"
                     "ic_push complete\n");
}

TEST(Tool, HostNameIsResolvedAndNamedInTheHostHeader) {
    FakeServer server(answering({reply_204}), 8086);
    auto r = run_program({tool, "localhost", "u", "p"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(server.request(), HasSubstr("\r\nHost: localhost:8086\r\n"));
    EXPECT_EQ(server.body(), body_for("localhost"));
    EXPECT_THAT(r.err, HasSubstr("socket: trying to connect to \"127.0.0.1\":8086\n"));
}

// Nothing is cut: an API token given as the password is 88 characters or
// more, and a cut one is never the one the server knows.
TEST(Tool, LongOperandsAreUsedWhole) {
    const std::string user(100, 'u');
    const std::string token = std::string(86, 'T') + "==";  // the shape of an 88-character token
    {
        FakeServer server(answering({reply_204}), 8086);
        auto r = run_program({tool, "127.0.0.1", user, token});
        EXPECT_EQ(r.out, "Host: 127.0.0.1\nAccount: " + user + "\n");
        EXPECT_EQ(server.request().rfind("POST /write?db=tcp&u=" + user + "&p=" + std::string(86, 'T') + "%3D%3D" +
                                             " HTTP/1.1\r\n",
                                         0),
                  0u);
    }
    // A host of 100 characters (a name that does not exist, so fatal):
    // whole in the echo and in the fatal line.
    const ic_test::NoSuchNameServer dns;
    ASSERT_TRUE(dns.listening());
    const std::string host = "_" + std::string(99, 'h');
    auto r = run_program({tool, host, "u", "p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Host: " + host + "\nAccount: u\n");
    EXPECT_THAT(r.err, testing::StartsWith("error: \"influx host=" + host + " to ip address convertion failed"));
}

TEST(Tool, DashReadsThePasswordFromStandardInput) {
    struct Case {
        std::string input;
        std::string sent;
    };
    for (const Case &c : {Case{"from stdin\n", "from%20stdin"}, Case{"no-newline", "no-newline"},
                          Case{"crlf\r\n", "crlf"}, Case{"cr\rinside\n", "cr%0Dinside"},
                          Case{std::string(200, 'q') + "\n", std::string(200, 'q')}, Case{"", ""}}) {
        SCOPED_TRACE(c.input);
        FakeServer server(answering({reply_204}), 8086);
        auto r = run_program({tool, "127.0.0.1", "u", "-"}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(server.request(), HasSubstr("&u=u&p=" + c.sent + " HTTP/1.1\r\n"));
    }
}

TEST(Tool, RefusedPushStillExitsZero) {
    auto r = run_program({tool, "127.0.0.1", "u", "p"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(without_warnings(r.err), HasSubstr("socket: trying to connect to \"127.0.0.1\":8086\n"
                                                   " connect() call failed errno=111socket create failed\n"));
    EXPECT_THAT(r.err, testing::Not(HasSubstr("ic_push complete")));
}

TEST(Tool, RejectedWriteIsReportedAndExitsZero) {
    FakeServer server(answering({"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}), 8086);
    auto r = run_program({tool, "127.0.0.1", "u", "secret-pw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("code 401 -->HTTP/1.1 401 Unauthorized<--\n"));
    EXPECT_THAT(r.err, testing::Not(HasSubstr("secret-pw")));
}

// Under memcheck the whole run has no error, and what is left at exit is
// the library's two lifetime buffers (the batch and the tag text), no more.
TEST(Tool, RunIsCleanUnderMemcheck) {
#ifdef IC_SANITIZED
    GTEST_SKIP() << "memcheck cannot run a sanitizer build";
#endif
    if (run_program({"/bin/sh", "-c", "command -v valgrind"}).status != 0) GTEST_SKIP() << "valgrind is not installed";
    FakeServer server(answering({reply_204}), 8086);
    auto r = run_program({"/usr/bin/valgrind", "--leak-check=full", "--show-leak-kinds=all", "--error-exitcode=99",
                          tool, "127.0.0.1", "u", "p"},
                         "", 120);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ERROR SUMMARY: 0 errors"));
    EXPECT_THAT(r.err, HasSubstr("definitely lost: 0 bytes in 0 blocks"));
    EXPECT_THAT(r.err, HasSubstr("possibly lost: 0 bytes in 0 blocks"));
    EXPECT_EQ(server.body(), body_for("127.0.0.1"));
}

TEST(Tool, UnknownHostNameEndsWithStatusOne) {
    const ic_test::NoSuchNameServer dns;
    ASSERT_TRUE(dns.listening());
    auto r = run_program({tool, "no-such-host.invalid", "u", "p"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Host: no-such-host.invalid\nAccount: u\n");
    EXPECT_THAT(r.err, testing::MatchesRegex("error: \"influx host=no-such-host.invalid to ip address convertion "
                                             "failed gethostbyname\\(\\), bailing out\n\" errno=[0-9]+ "
                                             "meaning=\"[^\"]*\"\nnote: \"the resolver says: Name or service not known\"\n"));
}

// No name server answers (DNS not up yet at boot): a warning, the push
// looks the name up again and, still without an answer, fails as a push
// that had no address to try, saying so with the resolver's reason (not
// an errno of a connection never tried); the tool still ends with status 0.
TEST(Tool, ResolverNotUpYetIsNoFatalError) {
    auto r = run_program({tool, "not-up-yet.example", "u", "p"});
    EXPECT_EQ(r.status, 0);
    const std::string reason = " reason=\"Temporary failure in name resolution\"";
    EXPECT_THAT(r.err, testing::StartsWith("warning: \"lookup failed for now, the first push looks it up again.\""
                                           " host=not-up-yet.example" + reason + "\n"));
    EXPECT_THAT(r.err, HasSubstr("warning: \"push failed, the host has no address yet.\"" + reason +
                                 " server=not-up-yet.example:8086\n"));
    EXPECT_THAT(r.err, testing::Not(HasSubstr("errno=89")));
    EXPECT_THAT(r.err, testing::Not(HasSubstr("old addresses")));
}

}  // namespace

// The mount namespace and its resolv.conf, made before GoogleTest starts
// any thread; the tool's runs inherit them.
int main(int argc, char **argv) {
    char resolv[] = "/tmp/ic-resolv-XXXXXX";
    const int fd = mkstemp(resolv);
    const char text[] = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const bool written = fd >= 0 && write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    if (fd >= 0) close(fd);
    const bool mounted = written && unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(resolv);
    if (!mounted) {
        printf("SKIPPED: cannot put a resolv.conf of the test's own over /etc/resolv.conf (needs root)\n");
        return 77;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
