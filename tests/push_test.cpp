// The push against a scripted peer: exact request bytes, reply judgement,
// traces, failures and signals, and in every case the batch emptied and the
// socket closed.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "stderr_text.h"
#include "support.h"

using ic_test::batch;
using ic_test::FakeServer;
using ic_test::answering;
using ic_test::IcTest;
using ic_test::reply_204;
using ic_test::Script;
using ic_test::StderrCapture;
using ic_test::without_warnings;
using testing::HasSubstr;
using testing::StartsWith;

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
    static std::string push_and_capture(const std::function<void()> &peer_done) {
        return ic_test::push_captured(peer_done);
    }
    static std::string push_and_capture(FakeServer &peer) {
        return push_and_capture([&peer] { peer.connected(); });
    }
    static std::string push_and_capture() {
        return push_and_capture([] {});
    }
};

TEST_F(Push, ExactRequest) {
    struct Case {
        const char *label;
        const char *db;
        const char *user;  // nullptr: ic_influx_userpw is not called
        const char *password;
        std::string request_line;
    };
    const std::vector<Case> cases = {
        {"encoded values", "my db", "x&db=other", "p w&#%+/",
         "POST /write?db=my%20db&u=x%26db%3Dother&p=p%20w%26%23%25%2B%2F HTTP/1.1\r\n"},
        {"no credentials still send their keys", "tcp", nullptr, nullptr, "POST /write?db=tcp&u=&p= HTTP/1.1\r\n"},
        {"empty credentials", "tcp", "", "", "POST /write?db=tcp&u=&p= HTTP/1.1\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        FakeServer server(answering({reply_204}));
        point_at(server, c.db);
        if (c.user != nullptr) ic_influx_userpw(c.user, c.password);
        one_line();
        const std::string body = batch();
        EXPECT_EQ(push_and_capture(server), "");
        EXPECT_EQ(server.request(), c.request_line + "Host: 127.0.0.1:" + std::to_string(server.port()) +
                                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(body, "tcp_reset,host=h1 ipsrc=\"192.168.1.1\"   \n");
        expect_emptied();
    }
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

// A refusal is reported by its "code" line first; a reply without a status
// line is reported only in a warning.
TEST_F(Push, RepliesAtLevelZero) {
    struct Case {
        const char *label;
        std::vector<std::string> pieces;
        std::string report;  // how stderr starts; "" for a delivered batch: silence
        bool status_line = true;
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
        // The status line ends at its first CR or LF, whichever the server uses.
        {"lines ended by LF alone", {"HTTP/1.1 400 Bad Request\nX-Influxdb-Version: 1.6\n\n{\"error\":\"x\"}\n"},
         "code 400 -->HTTP/1.1 400 Bad Request<--\n"},
        {"no reason phrase, LF", {"HTTP/1.1 400\nX-Influxdb-Version: 1.6\n\n"}, "code 400 -->HTTP/1.1 400<--\n"},
        {"no reason phrase, CR LF", {"HTTP/1.1 400\r\nX-Influxdb-Version: 1.6\r\n\r\n"}, "code 400 -->HTTP/1.1 400<--\n"},
        {"204 ended by LF alone", {"HTTP/1.1 204 No Content\nX-Influxdb-Version: 1.6\n\n"}, ""},
        // The header is read to its end before the reply counts.
        {"a NUL in a header that comes after the status line",
         {"HTTP/1.1 204 No Content\r\n", std::string("X-A: a\0b\r\n\r\n", 12)}, "code 0 -->HTTP/1.1 204 No Content<--\n"},
        {"close without a reply", {}, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        FakeServer server(answering(c.pieces));
        point_at(server);
        one_line();
        const std::string text = push_and_capture(server);
        if (!c.status_line) {
            EXPECT_EQ(without_warnings(text), "");
        } else if (c.report.empty()) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_THAT(text, StartsWith(c.report));
        }
        EXPECT_TRUE(server.connected());
        expect_emptied();
    }
}

// Level 2 adds the body dump and the status trace; other levels but 0 trace
// the rest alike.
TEST_F(Push, TracesByLevelShowTheMaskNotThePassword) {
    struct Case {
        int level;
        std::string reply;
        std::string status_trace;  // at level 2
        std::string report;
    };
    const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\n\r\n";
    const std::vector<Case> cases = {
        {2, reply_204, "http-code=204 text=No Content [204=Success]\n", ""},
        {1, unauthorized, "", "code 401 -->HTTP/1.1 401 Unauthorized<--\n"},
        {3, unauthorized, "", "code 401 -->HTTP/1.1 401 Unauthorized<--\n"},
        {2, unauthorized, "http-code=401 text=Unauthorized [204=Success]\n", "code 401 -->HTTP/1.1 401 Unauthorized<--\n"},
        {2, "HTTP/1.1 400 Bad Request\nX-Influxdb-Version: 1.6\n\n", "http-code=400 text=Bad Request [204=Success]\n",
         "code 400 -->HTTP/1.1 400 Bad Request<--\n"},
        {2, "HTTP/1.1 400\nX-Influxdb-Version: 1.6\n\n", "http-code=400 text= [204=Success]\n",
         "code 400 -->HTTP/1.1 400<--\n"},
        {2, "HTTP/1.1 400\r\n\r\n", "http-code=400 text= [204=Success]\n", "code 400 -->HTTP/1.1 400<--\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + ": " + c.reply);
        ic::reset_state();
        FakeServer server(answering({c.reply}));
        point_at(server);
        ic_influx_userpw("admin", "Pw-Secret-123");
        one_line();
        const std::string body = batch();
        const std::string n = std::to_string(body.size());
        const std::string port = std::to_string(server.port());
        const std::string masked = "POST /write?db=tcp&u=admin&p=******** HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                   "\r\nContent-Length: " + n + "\r\n\r\n";
        ic_debug(c.level);
        const std::string text = push_and_capture(server);
        EXPECT_EQ(text.find("Pw-Secret"), std::string::npos);
        EXPECT_EQ(text,
                  "ic_push() size=" + n + "\n" + "socket: trying to connect to \"127.0.0.1\":" + port + "\n" +
                      "buffer size=" + std::to_string(masked.size()) + "\nbuffer=<" + masked + ">\n" +
                      (c.level == 2 ? "output size=" + n + " output=\n<" + body + ">\n" : "") + "written=" + n +
                      " bytes sent=0 total=" + n + "\n" + "received bytes=" + std::to_string(c.reply.size()) +
                      " data=<" + ic_test::traced(c.reply) + ">\n" + (c.level == 2 ? c.status_trace : "") + c.report +
                      "ic_push complete\n");
        EXPECT_NE(server.request().find("&p=Pw-Secret-123 HTTP/1.1"), std::string::npos);
    }
}

TEST_F(Push, RefusedConnectionEmptiesTheBatchAndTheNextPushSendsOnlyWhatCameAfter) {
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        ic::reset_state();
        const int port = ic_test::refused_port();
        ic_influx_database("127.0.0.1", port, "tcp");
        one_line("lost");
        const std::string size = std::to_string(batch().size());
        ic_debug(level);
        EXPECT_EQ(without_warnings(push_and_capture()),
                  level == 0 ? ""
                             : "ic_push() size=" + size + "\nsocket: trying to connect to \"127.0.0.1\":" +
                                   std::to_string(port) + "\n connect() call failed errno=111socket create failed\n");
        expect_emptied();
        ic_debug(0);
        FakeServer server(answering({reply_204}));
        point_at(server);
        one_line("kept");
        EXPECT_EQ(push_and_capture(server), "");
        EXPECT_EQ(server.body(), "tcp_reset,host=kept ipsrc=\"192.168.1.1\"   \n");
    }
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
        std::string expected;  // a line that stderr must hold, or "" for none but warnings
        bool delivered = false;  // a 204 came: stderr is silent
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
        {"slow reader", slow, 6 * ic::growth_step, "", true},
        {"reply of 1,023 bytes and more without a line end", answering({"HTTP/1.1 404 " + long_reason}), 1000,
         "code 404 -->HTTP/1.1 404 " + long_reason.substr(0, 1023 - 13) + "<--\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        {
            FakeServer server(c.script);
            point_at(server);
            ic_influx_userpw("u", "Pw-Secret-123");
            fill(c.body_bytes);
            const std::string text = push_and_capture(server);
            if (c.delivered) {
                EXPECT_EQ(text, "");
            } else if (c.expected.empty()) {
                EXPECT_EQ(without_warnings(text), "");
            } else {
                EXPECT_NE(text.find(c.expected), std::string::npos) << text.substr(0, 300);
                EXPECT_EQ(text.find("Pw-Secret"), std::string::npos);
            }
            expect_emptied();
        }
        FakeServer next(answering({reply_204}));
        point_at(next);
        one_line();
        EXPECT_EQ(push_and_capture(next), "");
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
    const std::string text = push_and_capture(server);
    // No reply comes either, which may be said in a warning of its own.
    EXPECT_THAT(text, StartsWith("warning: \"write post to sockfd failed.\" errno=32\n"));
    EXPECT_EQ(without_warnings(text), "");
    expect_emptied();
    EXPECT_EQ(server.request(), body);
}

TEST_F(Push, InterruptedAndShortTransfersLoseNothing) {
    FakeServer server(answering({"HTTP/1.1 404 Not Found\r\nX: y\r\n\r\n"}));
    point_at(server);
    ic_tags("host=a");
    for (int i = 0; i < 50; ++i) one_line();
    const std::string body = batch();
    calls = 0;
    ic::send_call = interrupted_and_short;
    ic::recv_call = recv_interrupted_one_byte;
    // The status line came a byte at a time and was still judged whole.
    EXPECT_EQ(push_and_capture(server), "code 404 -->HTTP/1.1 404 Not Found<--\n");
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
    const std::string text = push_and_capture(server);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(server.body() == body) << "received " << server.body().size() << " of " << body.size();
    expect_emptied();
}

volatile sig_atomic_t signals_seen = 0;
void count_signal(int) { signals_seen = signals_seen + 1; }

// Whether a socket of this network namespace is connecting to 127.0.0.1:port
// (state SYN_SENT in /proc/net/tcp), read anew from `tcp`, which stays open
// all along: a descriptor opened for each look would race with the push's
// count of open descriptors.
bool connecting_to(int tcp, int port) {
    char remote[16];
    snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::string table;
    char buf[65536];
    lseek(tcp, 0, SEEK_SET);
    for (ssize_t n; (n = read(tcp, buf, sizeof buf)) > 0;) table.append(buf, static_cast<size_t>(n));
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer == remote && state == "02") return true;
    }
    return false;
}

// Reads from fd until `bytes` have come, the peer closes, or 10 s pass
// without data.
std::string receive(int fd, size_t bytes) {
    std::string got;
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (got.size() < bytes && poll(&p, 1, 10000) == 1) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// A signal that interrupts the connect itself: the connection goes on in the
// background and the push waits for it. The listener's accept queue is kept
// full, so the connect stays pending (its SYN is dropped and sent again)
// until the peer has seen the signal land and makes room.
TEST_F(Push, SignalDuringTheConnectIsWaitedOut) {
    int port = 0;
    const int listener = ic_test::listen_loopback(0, port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 0), 0);  // room for one connection, not accepted
    const int queued = ic_test::connect_loopback(port);
    ASSERT_GE(queued, 0);
    pollfd in_queue{listener, POLLIN, 0};
    ASSERT_EQ(poll(&in_queue, 1, 10000), 1);
    ic_influx_database("127.0.0.1", port, "tcp");
    one_line();
    const std::string body = batch();
    const std::string expected = "POST /write?db=tcp&u=&p= HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    struct sigaction action {};
    action.sa_handler = count_signal;  // no SA_RESTART: connect fails with EINTR
    struct sigaction old {};
    sigaction(SIGALRM, &action, &old);
    signals_seen = 0;
    const pthread_t pusher = pthread_self();
    const int tcp = open("/proc/net/tcp", O_RDONLY);
    ASSERT_GE(tcp, 0);
    bool was_connecting = false;
    bool listener_open = true;
    std::string request;
    std::thread peer([&] {
        auto next = [listener] {
            pollfd p{listener, POLLIN, 0};
            return poll(&p, 1, 10000) == 1 ? accept(listener, nullptr, nullptr) : -1;
        };
        for (int i = 0; i < 1000 && !(was_connecting = connecting_to(tcp, port)); ++i) usleep(10000);
        pthread_kill(pusher, SIGALRM);
        for (int i = 0; i < 1000 && signals_seen == 0; ++i) usleep(10000);
        close(next());  // the queued connection: room for the push's
        const int fd = next();
        if (fd < 0) {
            close(listener);  // resets a connection still queued, so the push cannot wait for ever
            listener_open = false;
            return;
        }
        request = receive(fd, expected.size());
        send(fd, reply_204, strlen(reply_204), MSG_NOSIGNAL);
        close(fd);
    });
    const std::string text = push_and_capture([&peer] { peer.join(); });
    sigaction(SIGALRM, &old, nullptr);
    close(tcp);
    close(queued);
    if (listener_open) close(listener);
    EXPECT_TRUE(was_connecting) << "the connect was never seen pending";
    EXPECT_EQ(signals_seen, 1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(request, expected);
    expect_emptied();
}

// The push's socket and its descriptor flags, as each send sees them.
int socket_seen = -1;
int socket_flags_seen = -1;
ssize_t send_noting_flags(int fd, const void *data, size_t len, int flags) {
    socket_seen = fd;
    socket_flags_seen = fcntl(fd, F_GETFD);
    return ::send(fd, data, len, flags);
}

// With standard input closed, socket() hands out descriptor 0, which
// sockfd keeps for "no connection": the push moves its socket off it,
// delivers, closes it, and leaves 0 closed as it found it. Either way the
// socket is close-on-exec: a program the caller starts while a push is
// under way never holds the connection to the server.
// The reply reader alone, on one end of a socket pair whose other end
// holds a whole reply: the status, what a refusal's reason says of the
// lines (in the words of InfluxDB, in any case, from the header or a JSON
// body), and the wait a Retry-After asks for.
TEST_F(Push, RefusalsSayWhatTheyAreAbout) {
    struct Case {
        const char *label;
        std::string reply;
        int status;
        bool about_data = false;
        bool partial_write = false;
        long long retry_after_ms = -1;
    };
    auto error_500 = [](const std::string &header, const std::string &body = "") {
        return "HTTP/1.1 500 Internal Server Error\r\n" + header + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    auto unavailable = [](const std::string &retry_after) {
        return "HTTP/1.1 503 Service Unavailable\r\nRetry-After: " + retry_after + "\r\nContent-Length: 0\r\n\r\n";
    };
    const std::vector<Case> cases = {
        {"unable to parse, header", error_500("X-Influxdb-Error: unable to parse 'm v=x': invalid number\r\n"), 500, true},
        {"unable to parse, JSON", error_500("", "{\"error\":\"Unable To Parse 'm v=x'\"}"), 500, true},
        {"parsing failed", error_500("X-Influxdb-Error: line 1: parsing failed\r\n"), 500, true},
        {"field type conflict", error_500("X-Influxdb-Error: field type conflict: input field \"v\"\r\n"), 500, true},
        {"points beyond retention policy", error_500("X-Influxdb-Error: points beyond retention policy dropped=1\r\n"), 500,
         true},
        {"partial write", error_500("", "{\"error\":\"partial write: dropped=1\"}"), 500, true, true},
        {"an engine's own trouble", error_500("", "{\"error\":\"timeout\"}"), 500},
        {"Retry-After in seconds", unavailable("2"), 503, false, false, 2000},
        {"Retry-After of a day", unavailable("86400"), 503, false, false, 86400000},
        {"Retry-After of none", unavailable("0"), 503, false, false, 0},
        {"Retry-After of a past date", unavailable("Sun, 06 Nov 1994 08:49:37 GMT"), 503, false, false, 0},
        {"Retry-After that is no number", unavailable("2s"), 503},
        {"no Retry-After", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", 503},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ASSERT_EQ(write(ends[1], c.reply.data(), c.reply.size()), static_cast<ssize_t>(c.reply.size()));
        shutdown(ends[1], SHUT_WR);
        ic::sockfd = ends[0];
        ic::reply_text r;
        ic::refusal_reason why;
        {
            StderrCapture err;
            EXPECT_EQ(ic::read_status(r), c.status);
            why = ic::report_reason(r);
        }
        ic::sockfd = 0;
        close(ends[0]);
        close(ends[1]);
        EXPECT_EQ(why.about_data, c.about_data);
        EXPECT_EQ(why.partial_write, c.partial_write);
        EXPECT_EQ(why.retry_after_ms, c.retry_after_ms);
    }
}

// A 5xx whose reason says the lines cannot be parsed is refused for good:
// ic_hold keeps nothing of it, and the next push sends only its own lines.
TEST_F(Push, ServerErrorAboutTheLinesIsNotHeld) {
    for (const char *reason : {"unable to parse 'm v=x': invalid number", "engine timeout"}) {
        SCOPED_TRACE(reason);
        ic::reset_state();
        const bool about_lines = std::string(reason).find("unable") == 0;
        FakeServer refusing(answering({"HTTP/1.1 500 Internal Server Error\r\nX-Influxdb-Error: " + std::string(reason) +
                                       "\r\nContent-Length: 0\r\n\r\n"}));
        point_at(refusing);
        ic_hold(1 << 20);
        one_line("first");
        const std::string first = batch();
        const std::string text = push_and_capture(refusing);
        EXPECT_EQ(ic_push_status(), 500);
        EXPECT_EQ(batch(), about_lines ? "" : first);
        EXPECT_EQ(text.find("batch kept") != std::string::npos, !about_lines) << text;
        FakeServer next(answering({reply_204}));
        point_at(next);
        one_line("second");
        const std::string second = batch().substr(about_lines ? 0 : first.size());
        EXPECT_EQ(push_and_capture(next), "");
        EXPECT_EQ(next.body(), (about_lines ? "" : first) + second);
    }
}

TEST_F(Push, ClosedStandardInputIsNoConnection) {
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    for (bool stdin_closed : {false, true}) {
        for (const char *host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(std::string(host) + (stdin_closed ? ", standard input closed" : ""));
            FakeServer server(answering({reply_204}));
            ic_influx_database(host, server.port(), "tcp");
            one_line();
            socket_seen = socket_flags_seen = -1;
            ic::send_call = send_noting_flags;
            // No capture of stderr here: its file would take descriptor 0.
            const int before = ic_test::open_descriptors();
            if (stdin_closed) close(0);
            ic_push();
            const bool zero_closed = fcntl(0, F_GETFD) < 0;
            dup2(saved, 0);
            server.connected();  // the peer's end is closed: only the push's could be left
            EXPECT_EQ(ic_test::open_descriptors(), before) << "the push left a descriptor open";
            EXPECT_EQ(ic_push_status(), 204);
            EXPECT_EQ(zero_closed, stdin_closed) << "descriptor 0 was left open";
            EXPECT_GT(socket_seen, 0);
            EXPECT_EQ(socket_flags_seen, FD_CLOEXEC);
            EXPECT_THAT(server.request(), StartsWith("POST /write?db=tcp"));
        }
    }
    close(saved);
}

using PushDeathTest = Push;

TEST_F(PushDeathTest, BatchWithoutPortIsFatal) {
    one_line();
    const auto not_set = testing::MatchesRegex("error: \"influx port is not set, bailing out\" errno=[0-9]+ meaning=\"[^\"]*\"\n");
    EXPECT_EXIT(ic_push(), testing::ExitedWithCode(1), not_set);
    ic_influx_database("127.0.0.1", 0, "tcp");  // 0 is "not set" too
    EXPECT_EXIT(ic_push(), testing::ExitedWithCode(1), not_set);
}

rlimit descriptor_limit;
void restore_descriptor_limit() { setrlimit(RLIMIT_NOFILE, &descriptor_limit); }

// With no descriptor left to the process, socket() fails. The limit comes
// back at exit, before the sanitizers' exit checks, which need descriptors.
TEST_F(PushDeathTest, NoSocketIsFatal) {
    ic_influx_database("127.0.0.1", 9, "tcp");
    one_line();
    EXPECT_EXIT(
        {
            getrlimit(RLIMIT_NOFILE, &descriptor_limit);
            rlimit none = descriptor_limit;
            none.rlim_cur = 0;
            atexit(restore_descriptor_limit);
            setrlimit(RLIMIT_NOFILE, &none);
            ic_push();
        },
        testing::ExitedWithCode(1),
        testing::MatchesRegex("error: \"socket\\(\\) call failed\" errno=24 meaning=\"[^\"]*\"\n"));
}

}  // namespace
