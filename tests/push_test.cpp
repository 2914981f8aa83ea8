// The push against a scripted peer: exact request bytes, reply judgement,
// traces, failures, and the batch emptied in every case.
#include <signal.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "fake_server.h"
#include "support.h"

using ic_test::batch;
using ic_test::FakeServer;
using ic_test::answering;
using ic_test::IcTest;
using ic_test::reply_204;
using ic_test::Script;
using ic_test::StderrCapture;

namespace {

class Push : public IcTest {
  protected:
    void point_at(const FakeServer &server, const char *db = "tcp") {
        ic_influx_database("127.0.0.1", server.port(), db);
    }
    static void one_line(const char *host = "h1") {
        std::string tags = std::string("host=") + host;
        ic_tags(tags.c_str());
        ic_measure("tcp_reset");
        char v[] = "192.168.1.1";
        ic_string("ipsrc", v);
        ic_measureend();
    }
    // Lines of about 25 bytes until the batch holds at least `bytes`.
    static void fill(long bytes) {
        ic_tags("host=a");
        while (ic::output_char < bytes) {
            ic_measure("cpu");
            ic_long("v", ic::output_char);
            ic_measureend();
        }
    }
    void expect_emptied() {
        EXPECT_EQ(ic::output_char, 0);
        EXPECT_EQ(ic::output[0], '\0');
        EXPECT_EQ(ic::sockfd, 0);
    }
};

// A port with no listener: bound, then closed.
int refused_port() {
    int port = 0;
    close(ic_test::listen_loopback(0, port));
    return port;
}

TEST_F(Push, ExactRequestWithEncodedValues) {
    FakeServer server(answering({reply_204}));
    point_at(server, "my db");
    ic_influx_userpw("x&db=other", "p w&#%+/");
    one_line();
    const std::string body = batch();
    StderrCapture err;
    ic_push();
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(server.request(),
              "POST /write?db=my%20db&u=x%26db%3Dother&p=p%20w%26%23%25%2B%2F HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(body, "tcp_reset,host=h1 ipsrc=\"192.168.1.1\"   \n");
    expect_emptied();
}

TEST_F(Push, EmptyCredentialsStillSendTheirKeys) {
    FakeServer server(answering({reply_204}));
    point_at(server);
    one_line();
    ic_push();
    EXPECT_EQ(server.request().rfind("POST /write?db=tcp&u=&p= HTTP/1.1\r\n", 0), 0u);
}

TEST_F(Push, BodyOfSeveralMiBIsTheBatch) {
    FakeServer server(answering({reply_204}));
    point_at(server);
    ic_tags("host=a");
    for (long i = 0; ic::output_char < 3 * ic::growth_step; ++i) {
        ic_measure("cpu");
        ic_long("i", i);
        ic_measureend();
    }
    const std::string body = batch();
    ic_push();
    EXPECT_NE(server.request().find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"),
              std::string::npos);
    EXPECT_TRUE(server.body() == body) << "body of " << server.body().size() << " bytes differs";
    expect_emptied();
}

TEST_F(Push, RepliesAtLevelZero) {
    struct Case {
        const char *label;
        std::vector<std::string> pieces;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"204 with headers", {reply_204}, ""},
        {"400 with headers and body",
         {"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 33\r\n\r\n"
          "{\"error\":\"unbalanced quotes\"}\n"},
         "code 400 -->HTTP/1.1 400 Bad Request<--\n"},
        {"status line in three pieces", {"HTTP/1.1 2", "04 No Con", "tent\r\nDate: x\r\n\r\n"}, ""},
        {"200 is not success", {"HTTP/1.1 200 OK\r\n\r\n"}, "code 200 -->HTTP/1.1 200 OK<--\n"},
        {"HTTP/1.0 has no status here", {"HTTP/1.0 204 No Content\r\n\r\n"}, "code 0 -->HTTP/1.0 204 No Content<--\n"},
        {"four digits are not a status", {"HTTP/1.1 2040 X\r\n\r\n"}, "code 0 -->HTTP/1.1 2040 X<--\n"},
        {"close without a reply", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        FakeServer server(answering(c.pieces));
        point_at(server);
        one_line();
        StderrCapture err;
        ic_push();
        EXPECT_EQ(err.text(), c.report);
        EXPECT_TRUE(server.connected());
        expect_emptied();
    }
}

TEST_F(Push, LevelTwoTracesShowTheMaskNotThePassword) {
    FakeServer server(answering({reply_204}));
    point_at(server);
    ic_influx_userpw("admin", "Pw-Secret-123");
    one_line();
    const std::string body = batch();
    const std::string n = std::to_string(body.size());
    const std::string port = std::to_string(server.port());
    const std::string masked = "POST /write?db=tcp&u=admin&p=******** HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                               "\r\nContent-Length: " + n + "\r\n\r\n";
    ic_debug(2);
    StderrCapture err;
    ic_push();
    EXPECT_EQ(err.text(), "ic_push() size=" + n + "\n" +
                              "socket: trying to connect to \"127.0.0.1\":" + port + "\n" +
                              "buffer size=" + std::to_string(masked.size()) + "\nbuffer=<" + masked + ">\n" +
                              "output size=" + n + " output=\n<" + body + ">\n" +
                              "written=" + n + " bytes sent=0 total=" + n + "\n" +
                              "received bytes=" + std::to_string(strlen(reply_204)) + " data=<" + reply_204 + ">\n" +
                              "http-code=204 text=No Content [204=Success]\n"
                              "ic_push complete\n");
    EXPECT_NE(server.request().find("&p=Pw-Secret-123 HTTP/1.1"), std::string::npos);
}

TEST_F(Push, LevelOneAndThreeSkipTheDumpAndTheStatusTrace) {
    for (int level : {1, 3}) {
        SCOPED_TRACE(level);
        ic::reset_state();
        FakeServer server(answering({"HTTP/1.1 401 Unauthorized\r\n\r\n"}));
        point_at(server);
        ic_influx_userpw("admin", "Pw-Secret-123");
        one_line();
        ic_debug(level);
        StderrCapture err;
        ic_push();
        const std::string text = err.text();
        EXPECT_EQ(text.find("output size="), std::string::npos);
        EXPECT_EQ(text.find("http-code="), std::string::npos);
        EXPECT_NE(text.find("received bytes=29 data=<HTTP/1.1 401 Unauthorized\r\n\r\n>\n"
                            "code 401 -->HTTP/1.1 401 Unauthorized<--\nic_push complete\n"),
                  std::string::npos);
        EXPECT_EQ(text.find("Pw-Secret"), std::string::npos);
    }
}

TEST_F(Push, RefusedConnectionIsSilentAtLevelZeroAndTheNextPushSendsOnlyWhatCameAfter) {
    ic_influx_database("127.0.0.1", refused_port(), "tcp");
    one_line("lost");
    {
        StderrCapture err;
        ic_push();
        EXPECT_EQ(err.text(), "");
    }
    expect_emptied();
    FakeServer server(answering({reply_204}));
    point_at(server);
    one_line("kept");
    ic_push();
    EXPECT_EQ(server.body(), "tcp_reset,host=kept ipsrc=\"192.168.1.1\"   \n");
}

TEST_F(Push, RefusedConnectionTracesAtLevelOne) {
    const int port = refused_port();
    ic_influx_database("127.0.0.1", port, "tcp");
    one_line();
    ic_debug(1);
    StderrCapture err;
    ic_push();
    EXPECT_EQ(err.text(), "ic_push() size=41\nsocket: trying to connect to \"127.0.0.1\":" + std::to_string(port) +
                              "\n connect() call failed errno=111socket create failed\n");
    expect_emptied();
}

TEST_F(Push, EmptyBatchMakesNoConnectionEvenWithoutPort) {
    StderrCapture err;
    ic_push();  // no buffer at all
    ic_measure("m");
    ic_measureend();
    ic::output_char = 0;
    ic::output[0] = '\0';
    ic_push();  // an emptied buffer
    EXPECT_EQ(err.text(), "");
}

// Fault injection: whatever the peer does, the push warns as the case calls
// for, closes, empties the batch, and the next push works.
TEST_F(Push, PeerFaultsAreSurvived) {
    struct Case {
        const char *label;
        Script script;
        long body_bytes;
        std::string expected;  // a line that stderr must hold, or "" for silence
    };
    auto script = [](Script::Action action, size_t after = 0) {
        Script s;
        s.action = action;
        s.reset_after_bytes = after;
        return s;
    };
    Script slow = answering({reply_204});
    slow.receive_buffer = 4096;
    slow.read_delay_us = 100;
    const std::string long_reason(2000, 'x');
    const std::string body_warning = "warning: \"write body to sockfd failed.\" errno=";
    const long big = 32 * ic::growth_step;  // more than the socket buffers hold
    const std::vector<Case> cases = {
        {"reset before reading", script(Script::reset_at_once), big, body_warning},
        {"reset in the header", script(Script::reset_after, 10), big, body_warning},
        {"reset in the body", script(Script::reset_after, 100000), big, body_warning},
        {"close before reading", script(Script::close_at_once), big, body_warning},
        {"reset after the whole request", script(Script::reset_after, std::string::npos), 100000, ""},
        {"slow reader", slow, 6 * ic::growth_step, ""},
        {"reply of 1,023 bytes and more without a line end", answering({"HTTP/1.1 400 " + long_reason}), 1000,
         "code 400 -->HTTP/1.1 400 " + long_reason.substr(0, 1023 - 13) + "<--\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        {
            FakeServer server(c.script);
            point_at(server);
            ic_influx_userpw("u", "Pw-Secret-123");
            fill(c.body_bytes);
            StderrCapture err;
            ic_push();
            const std::string text = err.text();
            if (c.expected.empty()) {
                EXPECT_EQ(text, "");
            } else {
                EXPECT_NE(text.find(c.expected), std::string::npos) << text.substr(0, 300);
                EXPECT_EQ(text.find("Pw-Secret"), std::string::npos);
            }
            expect_emptied();
        }
        FakeServer next(answering({reply_204}));
        point_at(next);
        one_line();
        StderrCapture err;
        ic_push();
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(next.body(), "tcp_reset,host=h1 ipsrc=\"192.168.1.1\"   \n");
    }
}

// The socket calls swapped for ones that fail, interrupt or cut short.
int calls = 0;
ssize_t header_fails(int, const void *, size_t, int) {
    errno = EPIPE;
    return -1;
}
ssize_t fail_first_then_send(int fd, const void *data, size_t len, int flags) {
    return calls++ == 0 ? header_fails(fd, data, len, flags) : send(fd, data, len, flags);
}
ssize_t interrupted_and_short(int fd, const void *data, size_t len, int flags) {
    if (calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return send(fd, data, len < 7 ? len : 7, flags);
}
ssize_t recv_interrupted_one_byte(int fd, void *data, size_t len, int flags) {
    if (calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return recv(fd, data, len < 1 ? len : 1, flags);
}

TEST_F(Push, FailedHeaderWriteWarnsAndTheBodyIsStillSent) {
    one_line();
    const std::string body = batch();
    Script body_only;  // no header comes, so the peer stops after the body
    body_only.action = Script::reset_after;
    body_only.reset_after_bytes = body.size();
    FakeServer server(body_only);
    point_at(server);
    calls = 0;
    ic::send_call = fail_first_then_send;
    StderrCapture err;
    ic_push();
    EXPECT_EQ(err.text(), "warning: \"write post to sockfd failed.\" errno=32\n");
    expect_emptied();
    EXPECT_EQ(server.request(), body);
}

TEST_F(Push, InterruptedAndShortTransfersLoseNothing) {
    FakeServer server(answering({"HTTP/1.1 400 Bad Request\r\nX: y\r\n\r\n"}));
    point_at(server);
    ic_tags("host=a");
    for (int i = 0; i < 50; ++i) one_line();
    const std::string body = batch();
    calls = 0;
    ic::send_call = interrupted_and_short;
    ic::recv_call = recv_interrupted_one_byte;
    StderrCapture err;
    ic_push();
    // The status line came a byte at a time and was still judged whole.
    EXPECT_EQ(err.text(), "code 400 -->HTTP/1.1 400 Bad Request<--\n");
    EXPECT_EQ(server.body(), body);
    expect_emptied();
}

void on_alarm(int) {}

// Agents run on interval timers: a signal landing in the middle of a send or
// the reply read is retried, not reported, and the body arrives whole.
TEST_F(Push, SignalsDuringThePushAreRetried) {
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: blocked calls fail with EINTR
    struct sigaction old {};
    sigaction(SIGALRM, &action, &old);
    Script slow = answering({"HTTP/1.1 ", "204 No Content\r\n\r\n"});
    slow.receive_buffer = 4096;
    slow.read_delay_us = 200;
    FakeServer server(slow);
    point_at(server);
    fill(4 * ic::growth_step);
    const std::string body = batch();
    itimerval every_ms{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
    StderrCapture err;
    ic_push();
    const std::string text = err.text();
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(server.body() == body) << "received " << server.body().size() << " of " << body.size();
    expect_emptied();
}

using PushDeathTest = Push;

TEST_F(PushDeathTest, BatchWithoutPortIsFatal) {
    one_line();
    EXPECT_EXIT(ic_push(), testing::ExitedWithCode(1),
                testing::MatchesRegex("error: \"influx port is not set, bailing out\" errno=[0-9]+ meaning=\"[^\"]*\"\n"));
}

}  // namespace
