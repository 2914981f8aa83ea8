// The delivery calls against scripted and stalling peers: the outcome of a
// push and what it leaves for the next one, the time limit, the held
// batch's limit, precision, timestamps and the server's reason.
#include <dirent.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_server.h"
#include "sequence_server.h"
#include "stalling_server.h"
#include "support.h"

using ic_test::answering;
using ic_test::batch;
using ic_test::FakeServer;
using ic_test::IcTest;
using ic_test::reply_204;
using ic_test::Script;
using ic_test::StallingPeer;
using ic_test::StderrCapture;
using ic_test::open_descriptors;
using ic_test::push_captured;

namespace {

class Delivery : public IcTest {};



// Writes one line and returns its text.
std::string add_line(const char *name, long long value) {
    const long before = ic::output_char;
    ic_measure(name);
    ic_long("v", value);
    ic_measureend();
    return std::string(ic::output + before, static_cast<size_t>(ic::output_char - before));
}

// Lines of about 25 bytes until the batch holds at least `bytes`.
void fill(long bytes) {
    while (ic::output_char < bytes) add_line("cpu", ic::output_char);
}

// A reply with its Content-Length.
std::string reply(const std::string &status_line, const std::string &headers, const std::string &body) {
    return status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

ssize_t every_send_fails(int, const void *, size_t, int) {
    errno = EPIPE;
    return -1;
}

// What the first push of a case meets.
struct Peer {
    enum Kind { scripted, stalling, refused } kind = refused;
    Script script;
    StallingPeer::Mode mode = StallingPeer::never_answer;
    long body_bytes = 0;  // 0: one line
    long timeout = 0;     // 0: the table's
    ssize_t (*send)(int, const void *, size_t, int) = nullptr;
};

Peer scripted(Script script, ssize_t (*send)(int, const void *, size_t, int) = nullptr) {
    Peer p;
    p.kind = Peer::scripted;
    p.script = std::move(script);
    p.send = send;
    return p;
}
Peer replying(const std::string &text) { return scripted(answering({text})); }
Peer stalling(StallingPeer::Mode mode, long body_bytes = 0) {
    Peer p;
    p.kind = Peer::stalling;
    p.mode = mode;
    p.body_bytes = body_bytes;
    p.timeout = 200;
    return p;
}
Script acting(Script::Action action, size_t after = 0) {
    Script s;
    s.action = action;
    s.reset_after_bytes = after;
    return s;
}

// Every outcome, with and without ic_hold and a time limit: the status, the
// stderr text, whether the batch was kept, and the exact body of the next
// push, which must send the kept lines first and then the new one, once
// each.
TEST_F(Delivery, OutcomeDecidesWhatTheNextPushSends) {
    struct Case {
        const char *label;
        Peer peer;
        int status;
        bool kept;                 // with ic_hold
        std::string report;        // what stderr says before the outcome's own warning
        std::string failure = "";  // that warning's text, for a push that delivered nothing
        int err = 0;
        std::string kept_warning = "";  // for a refusal kept: the warning, when not "push refused for now"
    };
    const std::string server_error = reply("HTTP/1.1 500 Internal Server Error",
                                           "X-Influxdb-Error: engine: cache maximum memory size exceeded\r\n", "");
    const std::string failed_writes =
        "warning: \"write post to sockfd failed.\" errno=32\nwarning: \"write body to sockfd failed.\" errno=32\n";
    const std::vector<Case> cases = {
        {"204", replying(reply_204), 204, false, ""},
        {"200", replying(reply("HTTP/1.1 200 OK", "", "")), 200, false, "code 200 -->HTTP/1.1 200 OK<--\n"},
        {"301", replying(reply("HTTP/1.1 301 Moved Permanently", "Location: /\r\n", "")), 301, false,
         "code 301 -->HTTP/1.1 301 Moved Permanently<--\n"},
        {"400",
         replying(reply("HTTP/1.1 400 Bad Request", "", "{\"error\":\"unable to parse 'x': missing fields\"}\n")), 400,
         false, "code 400 -->HTTP/1.1 400 Bad Request<--\nreason -->unable to parse 'x': missing fields<--\n"},
        // What a person can mend (credentials, a database made late, plain
        // HTTP to a server that takes HTTPS): kept, with what to check.
        {"401", replying(reply("HTTP/1.1 401 Unauthorized", "", "{\"error\":\"authorization failed\"}\n")), 401, true,
         "code 401 -->HTTP/1.1 401 Unauthorized<--\nreason -->authorization failed<--\n", "", 0,
         "authorization failed: check the credentials, batch kept."},
        {"403", replying(reply("HTTP/1.1 403 Forbidden", "", "")), 403, true, "code 403 -->HTTP/1.1 403 Forbidden<--\n",
         "", 0, "authorization failed: check the credentials, batch kept."},
        {"404", replying(reply("HTTP/1.1 404 Not Found", "", "{\"error\":\"database not found: \\\"tcp\\\"\"}\n")), 404,
         true, "code 404 -->HTTP/1.1 404 Not Found<--\nreason -->database not found: \"tcp\"<--\n", "", 0,
         "database not found: batch kept."},
        {"400 of a server that takes HTTPS",
         replying("HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"), 400, true,
         "code 0 -->HTTP/1.0 400 Bad Request<--\nwarning: \"the server takes HTTPS: call ic_https.\" "
         "server=127.0.0.1:{port}\n"},
        {"429", replying(reply("HTTP/1.1 429 Too Many Requests", "", "")), 429, true,
         "code 429 -->HTTP/1.1 429 Too Many Requests<--\n"},
        {"499", replying("HTTP/1.1 499 Client Closed Request\r\n\r\n"), 499, false,
         "code 499 -->HTTP/1.1 499 Client Closed Request<--\n"},
        {"500 with a reason", replying(server_error), 500, true,
         "code 500 -->HTTP/1.1 500 Internal Server Error<--\nreason -->engine: cache maximum memory size "
         "exceeded<--\n"},
        {"503", replying(reply("HTTP/1.1 503 Service Unavailable", "", "")), 503, true,
         "code 503 -->HTTP/1.1 503 Service Unavailable<--\n"},
        {"599", replying("HTTP/1.1 599 X\r\n\r\n"), 599, true, "code 599 -->HTTP/1.1 599 X<--\n"},
        {"600", replying("HTTP/1.1 600 X\r\n\r\n"), 600, false, "code 600 -->HTTP/1.1 600 X<--\n"},
        {"nobody listens", Peer{}, IC_PUSH_NO_CONNECTION, true, "", "no connection", ECONNREFUSED},
        {"no send goes through", scripted(acting(Script::close_at_once), every_send_fails), IC_PUSH_SEND_FAILED, true,
         failed_writes, "request not sent whole", EPIPE},
        {"closed after the request, no reply", scripted(answering({})), IC_PUSH_NO_REPLY, true, "",
         "no well-formed status line", 0},
        {"reset after the request", scripted(acting(Script::reset_after, std::string::npos)), IC_PUSH_NO_REPLY, true,
         "", "no well-formed status line", ECONNRESET},
        // An HTTP/1.0 status line keeps its report line but counts by its code.
        {"HTTP/1.0 204", replying("HTTP/1.0 204 No Content\r\n\r\n"), 204, false,
         "code 0 -->HTTP/1.0 204 No Content<--\n"},
        {"HTTP/1.0 400", replying(reply("HTTP/1.0 400 Bad Request", "", "{\"error\":\"bad line\"}")), 400, false,
         "code 0 -->HTTP/1.0 400 Bad Request<--\nreason -->bad line<--\n"},
        {"HTTP/1.0 503", replying("HTTP/1.0 503 Service Unavailable\r\n\r\n"), 503, true,
         "code 0 -->HTTP/1.0 503 Service Unavailable<--\n"},
        // Interim replies are skipped, in whatever pieces they come.
        {"100 then 204", replying(std::string("HTTP/1.1 100 Continue\r\n\r\n") + reply_204), 204, false, ""},
        {"100 and 102 in pieces, then 204",
         scripted(answering({"HTTP/1.1 100 Continue\r\n", "\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r", "\n",
                             reply_204})),
         204, false, ""},
        {"100 then 503", replying("HTTP/1.1 100 Continue\r\n\r\n" + reply("HTTP/1.1 503 Service Unavailable", "", "")),
         503, true, "code 503 -->HTTP/1.1 503 Service Unavailable<--\n"},
        {"only 100, then the end", replying("HTTP/1.1 100 Continue\r\n\r\n"), IC_PUSH_NO_REPLY, true, "",
         "no well-formed status line", 0},
        {"101 is no interim reply", replying("HTTP/1.1 101 Switching Protocols\r\n\r\n"), 101, false,
         "code 101 -->HTTP/1.1 101 Switching Protocols<--\n"},
        {"status line cut short", replying("HTTP/1.1 20"), IC_PUSH_NO_REPLY, true, "code 0 -->HTTP/1.1 20<--\n",
         "no well-formed status line", 0},
        {"never accepts", stalling(StallingPeer::never_accept), IC_PUSH_TIMED_OUT, true, "", "out of time", ETIMEDOUT},
        {"accepts, never reads", stalling(StallingPeer::never_read, 8 * ic::growth_step), IC_PUSH_TIMED_OUT, true, "",
         "out of time", ETIMEDOUT},
        {"reads, never answers", stalling(StallingPeer::never_answer), IC_PUSH_TIMED_OUT, true, "", "out of time",
         ETIMEDOUT},
    };
    for (const Case &c : cases) {
        for (long hold : {0L, 1L << 30}) {
            for (long limit : {0L, 60000L}) {
                if (c.peer.timeout != 0 && limit != 0) continue;  // the case has its own
                SCOPED_TRACE(std::string(c.label) + (hold ? ", held" : "") + (limit ? ", time limit" : ""));
                ic::reset_state();
                ic_hold(hold);
                ic_timeout(c.peer.timeout != 0 ? c.peer.timeout : limit);
                ic_tags("host=a");
                if (c.peer.body_bytes != 0) {
                    fill(c.peer.body_bytes);
                } else {
                    add_line("first", 1);
                }
                const std::string first = batch();
                std::unique_ptr<FakeServer> fake;
                std::unique_ptr<StallingPeer> stall;
                int port = 0;
                if (c.peer.kind == Peer::scripted) {
                    fake = std::make_unique<FakeServer>(c.peer.script);
                    port = fake->port();
                } else if (c.peer.kind == Peer::stalling) {
                    stall = std::make_unique<StallingPeer>(c.peer.mode);
                    port = stall->port();
                } else {
                    port = ic_test::refused_port();
                }
                ic_influx_database("127.0.0.1", port, "tcp");
                if (c.peer.send != nullptr) ic::send_call = c.peer.send;
                bool in_time = true;
                const std::string text = push_captured([&] {
                    if (fake) fake->connected();
                    if (stall) in_time = stall->returned_in_time();
                });
                ic::send_call = ::send;
                EXPECT_TRUE(in_time) << "the push did not end by itself";
                EXPECT_EQ(ic_push_status(), c.status);
                const bool kept = hold != 0 && c.kept;
                const std::string size = std::to_string(first.size());
                std::string expected = c.report;
                if (expected.find("{port}") != std::string::npos) {
                    expected.replace(expected.find("{port}"), 6, std::to_string(port));
                }
                if (c.status < 0) {
                    expected += "warning: \"push failed, " + c.failure + (kept ? ", batch kept." : ".") +
                                "\" errno=" + std::to_string(c.err) + " meaning=\"" + strerror(c.err) +
                                "\" server=127.0.0.1:" + std::to_string(port) + (kept ? " kept=" + size : "") + "\n";
                } else if (kept && !c.kept_warning.empty()) {
                    expected += "warning: \"" + c.kept_warning + "\" status=" + std::to_string(c.status) +
                                " server=127.0.0.1:" + std::to_string(port) + " kept=" + size + "\n";
                } else if (kept) {
                    expected += "warning: \"push refused for now, batch kept.\" status=" + std::to_string(c.status) +
                                " kept=" + size + "\n";
                }
                EXPECT_EQ(text, expected);
                EXPECT_TRUE(batch() == (kept ? first : "")) << "the batch holds " << batch().size() << " bytes";

                FakeServer next(answering({reply_204}));
                ic_influx_database("127.0.0.1", next.port(), "tcp");
                const std::string second = add_line("second", 2);
                EXPECT_EQ(push_captured([&] { next.connected(); }), "");
                EXPECT_EQ(ic_push_status(), 204);
                const std::string want = (kept ? first : "") + second;
                EXPECT_TRUE(next.body() == want) << "sent " << next.body().size() << " bytes of " << want.size();
                EXPECT_EQ(ic::output_char, 0);
            }
        }
    }
}

// The 400 of a server that takes HTTPS, to a push of several lines, says
// nothing of them: one request, no hunt for a bad line among them; ic_hold
// keeps them for the push after ic_https, and without it they are refused.
TEST_F(Delivery, PlainHttpToAnHttpsServerIsNoHunt) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        ic::reset_state();
        if (hold) ic_hold(1 << 20);
        std::string lines;
        for (int i = 0; i < 8; ++i) lines += ic_test::add_stamped_line(i);
        ic_test::SequenceServer server([](int, const ic_test::Request &) {
            return ic_test::Answer{ic_test::Answer::after_body,
                                   "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"};
        });
        ic_influx_database("127.0.0.1", server.port(), "tcp");
        const std::string text = push_captured([&] { server.requests(); });
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_THAT(text, testing::Not(testing::HasSubstr("line refused")));
        EXPECT_EQ(ic_push_status(), 400);
        EXPECT_TRUE(batch() == (hold ? lines : ""));
        struct ic_counters c;
        ic_counters(&c, sizeof c);
        EXPECT_EQ(c.lines_refused, hold ? 0u : 8u);
    }
}

TEST_F(Delivery, StatusIsOfTheLastPushThatHadSomethingToSend) {
    EXPECT_EQ(ic_push_status(), 0);
    {
        FakeServer server(answering({reply_204}));
        ic_influx_database("127.0.0.1", server.port(), "tcp");
        add_line("m", 1);
        EXPECT_EQ(push_captured([&] { server.connected(); }), "");
    }
    EXPECT_EQ(ic_push_status(), 204);
    ic_influx_database("127.0.0.1", ic_test::refused_port(), "tcp");
    EXPECT_EQ(push_captured(), "");  // nothing to send: no connection, no change
    EXPECT_EQ(ic_push_status(), 204);
    add_line("m", 2);
    push_captured();
    EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
    EXPECT_EQ(push_captured(), "");
    EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
}

// Traces or not, a push that delivered nothing says so in one line.
TEST_F(Delivery, FailureWarningAtEveryLevel) {
    for (int level : {0, 1, 2, 3}) {
        for (long hold : {0L, 1024L}) {
            SCOPED_TRACE(std::to_string(level) + (hold ? ", held" : ""));
            ic::reset_state();
            ic_hold(hold);
            const int port = ic_test::refused_port();
            ic_influx_database("127.0.0.1", port, "tcp");
            const std::string size = std::to_string(add_line("m", 1).size());
            ic_debug(level);
            const std::string text = push_captured();
            const std::string server = " meaning=\"Connection refused\" server=127.0.0.1:" + std::to_string(port);
            const std::string warning =
                hold ? "warning: \"push failed, no connection, batch kept.\" errno=111" + server + " kept=" + size + "\n"
                     : "warning: \"push failed, no connection.\" errno=111" + server + "\n";
            const size_t at = text.find(warning);
            EXPECT_NE(at, std::string::npos) << text;
            EXPECT_EQ(text.find("warning: ", at + 1), std::string::npos) << text;
            EXPECT_EQ(text.find("warning: "), at) << text;
        }
    }
}

// Failures in a row: every push sends what was kept, then what came since,
// in one request; the lines keep the times they were written with, and a
// line closed with no time set gets the clock's, in the unit in force.
TEST_F(Delivery, KeptLinesGoFirstOnceEachWithTheirOwnTimes) {
    ic_hold(1 << 20);
    ic_precision("s");
    ic_influx_database("127.0.0.1", ic_test::refused_port(), "tcp");
    ic_timestamp(1700000001);
    const std::string a = add_line("a", 1);
    push_captured();
    EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
    ic_timestamp(1700000002);
    const std::string b = add_line("b", 2);
    {
        FakeServer busy(answering({reply("HTTP/1.1 503 Service Unavailable", "", "")}));
        ic_influx_database("127.0.0.1", busy.port(), "tcp");
        push_captured([&] { busy.connected(); });
        EXPECT_EQ(busy.body(), a + b);
    }
    EXPECT_EQ(ic_push_status(), 503);
    ic_timestamp(0);
    const long long before = time(nullptr);
    const std::string c = add_line("c", 3);
    const long long after = time(nullptr);
    FakeServer server(answering({reply_204}));
    ic_influx_database("127.0.0.1", server.port(), "tcp");
    EXPECT_EQ(push_captured([&] { server.connected(); }), "");
    EXPECT_EQ(server.body(), "a v=1i 1700000001   \nb v=2i 1700000002   \n" + c);
    ASSERT_EQ(c.compare(0, 7, "c v=3i "), 0) << c;
    const long long stamped = atoll(c.c_str() + 7);
    EXPECT_TRUE(stamped >= before && stamped <= after) << c;
    EXPECT_EQ(c.size(), 7 + std::to_string(stamped).size() + 4) << c;
    EXPECT_EQ(batch(), "");
}

// The kept batch over its limit loses its oldest whole lines, the newest
// kept; the limit is on what is kept, not on what is sent.
TEST_F(Delivery, HeldBatchOverItsLimitDropsTheOldestWholeLines) {
    // Stamped, so that the lines' sizes are known: 21, 22 and 23 bytes.
    const std::vector<std::string> lines = {"m v=1i 1700000000   \n", "m v=22i 1700000000   \n",
                                            "m v=333i 1700000000   \n"};
    struct Case {
        long limit;
        size_t first_kept;  // index into lines; 3: none kept
        long dropped_lines;
        long dropped_bytes;
    };
    const std::vector<Case> cases = {
        {1 << 20, 0, 0, 0}, {66, 0, 0, 0},  {65, 1, 1, 21}, {45, 1, 1, 21},
        {44, 2, 2, 43},     {23, 2, 2, 43}, {22, 3, 3, 66}, {1, 3, 3, 66},
    };
    for (const Case &c : cases) {
        for (bool refused : {true, false}) {
            SCOPED_TRACE(std::to_string(c.limit) + (refused ? ", no connection" : ", 503"));
            ic::reset_state();
            ic_hold(c.limit);
            ic_precision("s");
            ic_timestamp(1700000000);
            for (long long v : {1, 22, 333}) add_line("m", v);
            std::string kept;
            for (size_t i = c.first_kept; i < lines.size(); ++i) kept += lines[i];
            std::string expected;
            std::string text;
            std::string expected_server;
            if (refused) {
                const int port = ic_test::refused_port();
                ic_influx_database("127.0.0.1", port, "tcp");
                text = push_captured();
                expected_server = " meaning=\"Connection refused\" server=127.0.0.1:" + std::to_string(port);
            } else {
                FakeServer busy(answering({reply("HTTP/1.1 503 Service Unavailable", "", "")}));
                ic_influx_database("127.0.0.1", busy.port(), "tcp");
                text = push_captured([&] { busy.connected(); });
                EXPECT_EQ(busy.body(), lines[0] + lines[1] + lines[2]);
                expected = "code 503 -->HTTP/1.1 503 Service Unavailable<--\n";
            }
            if (c.dropped_lines != 0) {
                expected += "warning: \"held batch over its limit, oldest lines dropped.\" lines=" +
                            std::to_string(c.dropped_lines) + " bytes=" + std::to_string(c.dropped_bytes) + "\n";
            }
            const std::string size = std::to_string(kept.size());
            expected += refused ? "warning: \"push failed, no connection, batch kept.\" errno=111" + expected_server +
                                      " kept=" + size + "\n"
                                : "warning: \"push refused for now, batch kept.\" status=503 kept=" + size + "\n";
            EXPECT_EQ(text, expected);
            EXPECT_EQ(batch(), kept);

            FakeServer next(answering({reply_204}));
            ic_influx_database("127.0.0.1", next.port(), "tcp");
            const std::string fourth = add_line("n", 4);
            EXPECT_EQ(push_captured([&] { next.connected(); }), "");
            EXPECT_EQ(next.body(), kept + fourth);
        }
    }
}

TEST_F(Delivery, PrecisionFollowsThePasswordInTheRequestLine) {
    struct Case {
        std::vector<const char *> calls;
        std::string query;  // after the password
        std::string warnings;
    };
    auto refused = [](const char *unit) {
        return "warning: \"unknown precision ignored.\" unit=" + std::string(unit) + "\n";
    };
    const std::vector<Case> cases = {
        {{}, "", ""},
        {{"s"}, "&precision=s", ""},
        {{"ms"}, "&precision=ms", ""},
        {{"us"}, "&precision=n", ""},  // its stamps are written in nanoseconds
        {{"ns"}, "&precision=n", ""},
        {{"s", "ns"}, "&precision=n", ""},
        {{"h"}, "", refused("h")},
        {{""}, "", refused("")},
        {{"S"}, "", refused("S")},
        {{"u"}, "", refused("u")},
        {{nullptr}, "", refused("(null)")},
        {{"ms", "h"}, "&precision=ms", refused("h")},
        {{"us", nullptr}, "&precision=n", refused("(null)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query + " " + c.warnings);
        ic::reset_state();
        FakeServer server(answering({reply_204}));
        ic_influx_database("127.0.0.1", server.port(), "tcp");
        ic_influx_userpw("user", "pw");
        {
            StderrCapture err;
            for (const char *unit : c.calls) ic_precision(unit);
            EXPECT_EQ(err.text(), c.warnings);
        }
        const std::string body = add_line("m", 1);
        EXPECT_EQ(push_captured([&] { server.connected(); }), "");
        EXPECT_EQ(server.request(), "POST /write?db=tcp&u=user&p=pw" + c.query +
                                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // The trace copy of the request line masks the password and keeps the unit.
    ic::reset_state();
    FakeServer server(answering({reply_204}));
    ic_influx_database("127.0.0.1", server.port(), "tcp");
    ic_influx_userpw("user", "pw");
    ic_precision("ms");
    add_line("m", 1);
    ic_debug(1);
    EXPECT_THAT(push_captured([&] { server.connected(); }),
                testing::HasSubstr("buffer=<POST /write?db=tcp&u=user&p=********&precision=ms HTTP/1.1\r\n"));
}

TEST_F(Delivery, TimestampEndsEveryLineClosedAfterIt) {
    struct Case {
        const char *label;
        std::function<void()> calls;
        std::string batch;
        const char *first_stamp;  // the first written, checked against the clock: far from it in ns
    };
    auto line = [] {
        ic_measure("m");
        ic_long("f", 1);
        ic_measureend();
    };
    std::string many;
    for (int i = 0; i < 60000; ++i) many += "m,t=a f=" + std::to_string(i) + "i 1700000000000   \n";
    const std::vector<Case> cases = {
        {"after the fields",
         [] {
             ic_timestamp(1700000000);
             ic_measure("m");
             ic_long("f", 1);
             ic_double("g", 2.5);
             ic_measureend();
         },
         "m,t=a f=1i,g=2.500 1700000000   \n", "1700000000"},
        {"each sub-line at its ic_subend",
         [] {
             ic_timestamp(5);
             ic_measure("disks");
             ic_sub("sda");
             ic_long("reads", 3);
             ic_subend();
             ic_sub("sdb");
             ic_long("reads", 4);
             ic_subend();
             ic_measureend();
         },
         "disks,t=a,disk_name=sda reads=3i 5   \ndisks,t=a,disk_name=sdb reads=4i 5   \n", "5"},
        {"0 turns it off",
         [&] {
             ic_timestamp(7);
             line();
             ic_timestamp(0);
             line();
         },
         "m,t=a f=1i 7   \nm,t=a f=1i   \n", "7"},
        {"negative and extreme values as such",
         [&] {
             ic_timestamp(-1500);
             line();
             ic_timestamp(LLONG_MIN);
             line();
             ic_timestamp(LLONG_MAX);
             line();
         },
         "m,t=a f=1i -1500   \nm,t=a f=1i -9223372036854775808   \nm,t=a f=1i 9223372036854775807   \n", "-1500"},
        {"the time set when the line is closed",
         [] {
             ic_timestamp(8);
             ic_measure("m");
             ic_long("f", 1);
             ic_timestamp(9);
             ic_measureend();
         },
         "m,t=a f=1i 9   \n", "9"},
        {"lines across the buffer's growth",
         [] {
             ic_timestamp(1700000000000);
             for (int i = 0; i < 60000; ++i) {
                 ic_measure("m");
                 ic_long("f", i);
                 ic_measureend();
             }
         },
         many, "1700000000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        ic_tags("t=a");
        StderrCapture err;
        c.calls();
        EXPECT_EQ(err.text(), "warning: \"timestamp is far from now in its unit; is ic_precision right?\" t=" +
                                  std::string(c.first_stamp) + " unit=ns\n");
        EXPECT_TRUE(batch() == c.batch) << batch().substr(0, 300);
    }
}

// "us" goes as nanoseconds: the stamp gains three zeros and the request
// says precision=n, which InfluxDB 1.x, 2.x and 3.x read alike.
TEST_F(Delivery, MicrosecondsGoAsNanoseconds) {
    ic_precision("us");
    ic_timestamp(1766390400123456);
    const std::string line = add_line("m", 1);
    EXPECT_EQ(line, "m v=1i 1766390400123456000   \n");
    ic_timestamp(-5);  // as given, whatever its sign
    EXPECT_EQ(add_line("m", 2), "m v=2i -5000   \n");
    FakeServer server(answering({reply_204}));
    ic_influx_database("127.0.0.1", server.port(), "tcp");
    push_captured([&] { server.connected(); });
    EXPECT_THAT(server.request(), testing::StartsWith("POST /write?db=tcp&u=&p=&precision=n HTTP/1.1\r\n"));
}

// The first stamp after each accepted ic_precision (and the first of the
// process) is checked against the clock in its unit; a later one is not.
TEST_F(Delivery, StampFarFromNowWarnsOnceAfterEachUnit) {
    const long long now_s = time(nullptr);
    const std::string far = "warning: \"timestamp is far from now in its unit; is ic_precision right?\" ";
    struct Step {
        const char *unit;  // nullptr: ic_precision not called before this stamp
        long long t;
        std::string warning;
    };
    const std::string s = std::to_string(now_s);
    const std::vector<std::vector<Step>> cases = {
        // Seconds without ic_precision are read as nanoseconds: 1970.
        {{nullptr, now_s, far + "t=" + s + " unit=ns\n"}, {nullptr, now_s + 1, ""}},
        {{"s", now_s, ""}, {nullptr, 5, ""}},  // checked once: the next is not
        {{"ms", now_s, far + "t=" + s + " unit=ms\n"}, {"s", now_s, ""}, {"ms", now_s * 1000, ""}},
        {{"us", now_s * 1000, far + "t=" + s + "000 unit=us\n"}, {"us", now_s * 1000000, ""}},
        {{"ns", now_s * 1000000000, ""}, {"s", now_s * 1000000000, far + "t=" + s + "000000000 unit=s\n"}},
        // 20 years either way, within and beyond.
        {{"s", now_s - 19 * 31557600LL, ""}},
        {{"s", now_s + 21 * 31557600LL, far + "t=" + std::to_string(now_s + 21 * 31557600LL) + " unit=s\n"}},
        {{"s", now_s - 21 * 31557600LL, far + "t=" + std::to_string(now_s - 21 * 31557600LL) + " unit=s\n"}},
    };
    for (const auto &steps : cases) {
        SCOPED_TRACE(std::string(steps[0].unit ? steps[0].unit : "(none)") + " " + std::to_string(steps[0].t));
        ic::reset_state();
        for (const Step &step : steps) {
            if (step.unit != nullptr) ic_precision(step.unit);
            ic_timestamp(step.t);
            StderrCapture err;
            add_line("m", 1);
            EXPECT_EQ(err.text(), step.warning);
        }
    }
}

// Under ic_hold a line closed with no ic_timestamp set ends in the clock's
// time at its close, in the unit in force; without ic_hold nothing changes.
TEST_F(Delivery, HeldLinesGetTheClocksStampInTheirUnit) {
    struct Case {
        const char *unit;  // nullptr: never called, nanoseconds
        long long per_second;
        bool zeros;  // "us": written in nanoseconds
    };
    for (const Case &c : {Case{nullptr, 1000000000, false}, Case{"s", 1, false}, Case{"ms", 1000, false},
                          Case{"us", 1000000, true}, Case{"ns", 1000000000, false}}) {
        SCOPED_TRACE(c.unit ? c.unit : "(never called)");
        ic::reset_state();
        ic_hold(1 << 20);
        if (c.unit != nullptr) ic_precision(c.unit);
        timespec before{}, after{};
        clock_gettime(CLOCK_REALTIME, &before);
        const std::string line = add_line("m", 1);
        clock_gettime(CLOCK_REALTIME, &after);
        ASSERT_EQ(line.compare(0, 7, "m v=1i "), 0) << line;
        std::string digits = line.substr(7, line.size() - 7 - 4);
        EXPECT_EQ(line.substr(line.size() - 4), "   \n");
        if (c.zeros) {
            ASSERT_EQ(digits.substr(digits.size() - 3), "000") << line;
            digits.resize(digits.size() - 3);
        }
        auto in_unit = [&](const timespec &t) {
            return static_cast<long long>(t.tv_sec) * c.per_second + t.tv_nsec / (1000000000 / c.per_second);
        };
        const long long stamp = std::stoll(digits);
        EXPECT_GE(stamp, in_unit(before));
        EXPECT_LE(stamp, in_unit(after));
        // A stamp given wins, and without ic_hold there is none.
        ic_timestamp(42);
        EXPECT_EQ(add_line("m", 2), "m v=2i 42" + std::string(c.zeros ? "000" : "") + "   \n");
        ic_timestamp(0);
        ic_hold(0);
        EXPECT_EQ(add_line("m", 3), "m v=3i   \n");
    }
}

// What the server says is printed safe: the password (as sent, and as it
// stands percent-encoded in the request line), the token and the Basic
// credential are masked in the status line, the reason and the traces, and
// the server's control characters (ESC, BEL, BS, C1's CSI...) are escaped
// there (in a status line they make it no reply: see the keep-alive table).
TEST_F(Delivery, ServerTextIsMaskedAndMadeSafe) {
    const char *const password = "s3cret-PASS&1";  // encoded: s3cret-PASS%261
    const char *const token = "tok-9f8e7d";
    struct Case {
        const char *label;
        std::string reply;
        std::string report;  // the code and reason lines
    };
    const std::vector<Case> cases = {
        {"password in the status line", "HTTP/1.1 400 Bad s3cret-PASS&1\r\nContent-Length: 0\r\n\r\n",
         "code 400 -->HTTP/1.1 400 Bad ********<--\n"},
        {"encoded password in the status line", "HTTP/1.1 401 p=s3cret-PASS%261 refused\r\nContent-Length: 0\r\n\r\n",
         "code 401 -->HTTP/1.1 401 p=******** refused<--\n"},
        {"terminal control in the reason",
         "HTTP/1.1 400 Bad\r\nX-Influxdb-Error: A\x1b[2JB\x07" "C\x08" "D\x7f" "E\xc2\x9b" "F\r\nContent-Length: 0\r\n\r\n",
         "code 400 -->HTTP/1.1 400 Bad<--\nreason -->A\\x1b[2JB\\x07C\\x08D\\x7fE\\xc2\\x9bF<--\n"},
        {"password in the reason header",
         reply("HTTP/1.1 401 Unauthorized", "X-Influxdb-Error: bad password s3cret-PASS&1 for u\r\n", ""),
         "code 401 -->HTTP/1.1 401 Unauthorized<--\nreason -->bad password ******** for u<--\n"},
        {"encoded password and token in a JSON reason",
         reply("HTTP/1.1 400 Bad Request", "", "{\"error\":\"query p=s3cret-PASS%261 t=tok-9f8e7d\"}"),
         "code 400 -->HTTP/1.1 400 Bad Request<--\nreason -->query p=******** t=********<--\n"},
        {"password cut by the reason's bound",
         reply("HTTP/1.1 400 Bad Request", "", "{\"error\":\"" + std::string(1020, 'x') + "s3cret-PASS&1\"}"),
         "code 400 -->HTTP/1.1 400 Bad Request<--\nreason -->" + std::string(1020, 'x') + "****<--\n"},
        // Where the library stops reading or cuts the text, the first bytes
        // of a secret at its end are masked too.
        {"password cut by the status line's window",
         "HTTP/1.1 400 " + std::string(1005, 'a') + "s3cret-PASS&1\r\nContent-Length: 0\r\n\r\n",
         "code 400 -->HTTP/1.1 400 " + std::string(1005, 'a') + "********<--\n"},
        {"password cut by the body's length",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 16\r\n\r\n{\"error\":\"s3cret-PASS&1\"}",
         "code 400 -->HTTP/1.1 400 Bad Request<--\nreason -->********<--\n"},
        // (Passwords side by side would make one mask.)
        {"passwords before one cut by the reason's bound",
         reply("HTTP/1.1 400 Bad Request", "",
               "{\"error\":\"s3cret-PASS&1 s3cret-PASS&1 s3cret-PASS&1 s3cret-PASS&1 s3cret-PASS&1 "
               "s3cret-PASS&1 " + std::string(967, 'a') + "s3cret-PASS&1\"}"),
         "code 400 -->HTTP/1.1 400 Bad Request<--\nreason -->******** ******** ******** ******** ******** ******** " +
             std::string(967, 'a') + "***<--\n"},
        {"Basic credential echoed",
         reply("HTTP/1.1 401 Unauthorized", "X-Influxdb-Error: got Basic dTpzM2NyZXQtUEFTUyYx\r\n", ""),
         "code 401 -->HTTP/1.1 401 Unauthorized<--\nreason -->got Basic ********<--\n"},
    };
    for (const Case &c : cases) {
        for (int level : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.label) + " at level " + std::to_string(level));
            ic::reset_state();
            FakeServer server(answering({c.reply}));
            ic_influx_database("127.0.0.1", server.port(), "tcp");
            ic_influx_userpw("u", password);
            if (std::string(c.label).find("token") != std::string::npos) ic_token(token);
            if (std::string(c.label).find("Basic") != std::string::npos) ic_basic_auth(1);
            add_line("m", 1);
            ic_debug(level);
            const std::string text = push_captured([&] { server.connected(); });
            ic_debug(0);
            EXPECT_THAT(text, testing::HasSubstr(c.report));
            for (const char *secret : {password, "s3cret-PASS%261", token, "dTpzM2NyZXQtUEFTUyYx"}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << secret << " shown in:\n" << text;
            }
            if (level == 0) {
                EXPECT_EQ(text, c.report);
            }
            // Not in the received-bytes trace either: the trace of a request
            // (its CR LF) is the library's own.
            for (char control : {'\x1b', '\x07', '\x08', '\x7f', '\x9b'}) EXPECT_EQ(text.find(control), std::string::npos);
        }
    }
}

// A header that cannot go out in time is out of time, not "not sent whole".
TEST_F(Delivery, HeaderOutOfTimeIsOutOfTime) {
    StallingPeer peer(StallingPeer::never_read);
    ic_influx_database("127.0.0.1", peer.port(), "tcp");
    const std::string huge(8 << 20, 'p');  // more than both sockets' buffers hold
    ic_influx_userpw("u", huge.c_str());
    ic_timeout(300);
    add_line("m", 1);
    bool in_time = false;
    const std::string text = push_captured([&] { in_time = peer.returned_in_time(); });
    EXPECT_TRUE(in_time);
    EXPECT_EQ(ic_push_status(), IC_PUSH_TIMED_OUT);
    EXPECT_EQ(text, "warning: \"push failed, out of time.\" errno=110 meaning=\"Connection timed out\" server=127.0.0.1:" +
                        std::to_string(peer.port()) + "\n");
}

// Limits at their ends: a limit meant as "none" does not overflow, and
// negative values count as 0.
TEST_F(Delivery, NumbersAtTheirLimits) {
    for (long limit : {LONG_MAX, LONG_MAX - 1, 315360000001L, -1L, LONG_MIN}) {
        SCOPED_TRACE(limit);
        ic::reset_state();
        ic_timeout(limit);
        ic_hold(limit);
        ic_split(limit);
        EXPECT_EQ(ic::push_timeout, limit > 0 ? limit : 0);
        EXPECT_EQ(ic::hold_max, limit > 0 ? limit : 0);
        FakeServer server(answering({reply_204}));
        ic_influx_database("127.0.0.1", server.port(), "tcp");
        ic_timestamp(1700000000000000000);
        add_line("m", 1);
        EXPECT_EQ(push_captured([&] { server.connected(); }), "");
        EXPECT_EQ(ic_push_status(), 204);
    }
}

// The reason after the code line: from the header, else from a JSON body,
// decoded, cut and escaped; nothing when there is neither. The peer sends
// the reply in the pieces given and keeps the connection open: the push
// must end on the reply's own length, never waiting for the close.
TEST_F(Delivery, ReasonLineFromHeaderOrJsonBody) {
    struct Case {
        const char *label;
        std::string reply;
        std::vector<size_t> cuts;  // where the reply is split into sends
        std::string reason;        // "": no reason line
    };
    auto bad_request = [](const std::string &headers, const std::string &body) {
        return reply("HTTP/1.1 400 Bad Request", headers, body);
    };
    auto json = [&](const std::string &error) {
        return bad_request("Content-Type: application/json\r\n", "{\"error\":\"" + error + "\"}\n");
    };
    const std::string long_text(2000, 'x');
    const std::vector<Case> cases = {
        {"header",
         bad_request("X-Influxdb-Error: unable to parse 'x': missing fields\r\n", ""),
         {},
         "unable to parse 'x': missing fields"},
        {"header name in any case, value trimmed",
         bad_request("x-INFLUXDB-error: \t partial write \t\r\n", ""),
         {},
         "partial write"},
        {"header before the body",
         bad_request("X-Influxdb-Error: from the header\r\n", "{\"error\":\"from the body\"}"),
         {},
         "from the header"},
        {"JSON body", json("unable to parse 'x': missing fields"), {}, "unable to parse 'x': missing fields"},
        {"JSON body with blanks and other keys",
         bad_request("", "{\"code\":\"invalid\",\"message\":\"m\",\n  \"error\" : \"shard limit\"}"),
         {},
         "shard limit"},
        {"JSON escapes",
         json(R"(a \"q\" b\\c \/ d\ne\tf \u00e9 \u20ac \ud83d\ude00 \u0041)"),
         {},
         "a \"q\" b\\c / d e f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 A"},
        {"JSON without an error string", bad_request("", "{\"message\":\"x\",\"error\":42}"), {}, ""},
        {"HTML page",
         bad_request("Content-Type: text/html\r\n", "<html><body><h1>400 Bad Request</h1></body></html>"),
         {},
         ""},
        {"no header and no body", bad_request("", ""), {}, ""},
        {"long header cut", bad_request("X-Influxdb-Error: " + long_text + "\r\n", ""), {}, long_text.substr(0, 1024)},
        {"long JSON error cut", json(long_text), {}, long_text.substr(0, 1024)},
        {"control characters in the header",
         bad_request("X-Influxdb-Error: a\x01"
                     "b\x7f"
                     "c\td\r\n",
                     ""),
         {},
         "a\\x01b\\x7fc\\x09d"},
        {"control characters in JSON",
         json("a\x01"
              "b\x1f"
              "c\\u0007d"),
         {},
         "a\\x01b\\x1fc\\x07d"},
        // In the status line, in the header, inside the blank line, at the
        // body's start and in the body.
        {"JSON reply in pieces",
         json("unable to parse 'cpu v=': missing field value"),
         {5, 30, 79, 80, 90},
         "unable to parse 'cpu v=': missing field value"},
        {"header reply in pieces",
         bad_request("X-Influxdb-Error: partial write: field type conflict\r\n", ""),
         {20, 45},
         "partial write: field type conflict"},
        // The body never comes whole: the reason is read for 2 s at most,
        // with no time limit too, and then it is what came.
        {"body shorter than its length",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 500\r\n\r\n{\"error\":\"cut short", {}, "cut short"},
        // A Content-Length that holds no number counts as none: what came is
        // the body (the digits after it are the body's, not the length's).
        {"Content-Length with no number", "HTTP/1.1 400 Bad Request\r\nContent-Length:\r\n\r\n3{\"error\":\"x\"}", {}, "x"},
        // Lines that end in LF alone, the status line too.
        {"LF alone", "HTTP/1.1 400 Bad Request\nContent-Length: 16\n\n{\"error\":\"lf\"}", {}, "lf"},
        // An escape that makes the 1,024th byte is kept; one after it is not.
        {"escape at byte 1024", json(std::string(1023, 'x') + "\\\""), {}, std::string(1023, 'x') + "\""},
        {"escape at byte 1025", json(std::string(1024, 'x') + "\\\""), {}, std::string(1024, 'x')},
        {"two-byte character across byte 1024", json(std::string(1023, 'x') + "\\u00e9"), {}, std::string(1023, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        std::vector<std::string> pieces;
        size_t from = 0;
        for (size_t cut : c.cuts) {
            pieces.push_back(c.reply.substr(from, cut - from));
            from = cut;
        }
        pieces.push_back(c.reply.substr(from));
        StallingPeer peer(StallingPeer::answer_then_idle, pieces);
        ic_influx_database("127.0.0.1", peer.port(), "tcp");
        add_line("m", 1);
        bool in_time = false;
        const std::string text = push_captured([&] { in_time = peer.returned_in_time(); });
        EXPECT_TRUE(in_time) << "the push waited for the server to close";
        EXPECT_FALSE(ic::timed_out()) << "the push waited for more than the reply";
        EXPECT_EQ(text, "code 400 -->HTTP/1.1 400 Bad Request<--\n" +
                            (c.reason.empty() ? std::string() : "reason -->" + c.reason + "<--\n"));
        EXPECT_EQ(ic_push_status(), 400);
        EXPECT_EQ(batch(), "");
    }
}

}  // namespace
