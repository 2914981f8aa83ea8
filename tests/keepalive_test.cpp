// Connections kept between pushes (ic_keep_alive) against scripted peers:
// what is kept, what is sent again (once, never more), that nothing is lost
// or delivered twice where the server answered, the connection's age and
// idle limits, and the descriptors a kept connection holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reply_framing.h"
#include "sequence_server.h"
#include "support.h"

using ic_test::Answer;
using ic_test::add_stamped_line;
using ic_test::IcTest;
using ic_test::open_descriptors;
using ic_test::Request;
using ic_test::SequenceServer;
using ic_test::StderrCapture;

namespace {

class KeepAlive : public IcTest {};

const std::string ok_204 = ic_test::reply_204_short;


// What the peer saw: the connections, every request it recorded, and the
// bodies of those it answered, in order.
struct Seen {
    int connections = 0;
    size_t recorded = 0;
    std::string answered;
};

Seen seen(SequenceServer &server, const std::set<int> &unanswered = {}) {
    Seen s;
    std::set<int> connections;
    const std::vector<Request> &requests = server.requests();
    for (size_t i = 0; i < requests.size(); ++i) {
        connections.insert(requests[i].connection);
        if (unanswered.count(static_cast<int>(i)) == 0) s.answered += requests[i].body;
    }
    s.connections = static_cast<int>(connections.size());
    s.recorded = requests.size();
    return s;
}

// The connections this process holds to 127.0.0.1:port (the peer's own
// ends, in this process too, are not counted).
int connections_to(int port) {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port) {
            ++n;
        }
    }
    return n;
}

// Three pushes of one line each, `gap_ms` apart, against a peer that gives
// every request the same answer: how many connections carried them, how
// many requests it recorded (a re-sent one counts twice), the status and
// the stderr of every push; every line is answered once.
TEST_F(KeepAlive, WhatTheServerSaysDecidesWhatIsKept) {
    struct Case {
        const char *label;
        Answer answer;
        int gap_ms;
        int connections;
        size_t recorded;
        int status = 204;
        std::string report = "";  // of each push
    };
    Answer keep{Answer::after_body, ok_204, Answer::keep};
    Answer idle_close = keep;
    idle_close.idle_close_ms = 100;
    Answer late_bytes = keep;
    late_bytes.later = ok_204;
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "4;ext=1\r\n{\"a\"\r\n1\r\n}\r\n0\r\nTrailer: x\r\n\r\n";
    const std::string body_64k(65536, 'b');
    const std::string ok_200 = "code 200 -->HTTP/1.1 200 OK<--\n";
    const std::vector<Case> cases = {
        {"kept", keep, 0, 1, 3},
        {"closed by the server when idle", idle_close, 300, 3, 3},
        {"closed right after its reply, no Connection: close", {Answer::after_body, ok_204, Answer::close}, 100, 3, 3},
        {"Connection: close", {Answer::after_body, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", Answer::keep},
         0, 3, 3},
        {"Connection: keep-alive, Close", {Answer::after_body, "HTTP/1.1 204 No Content\r\nConnection: keep-alive, Close\r\n\r\n",
                                          Answer::keep},
         0, 3, 3},
        {"HTTP/1.0", {Answer::after_body, "HTTP/1.0 204 No Content\r\nConnection: keep-alive\r\n\r\n", Answer::keep}, 0, 3,
         3, 204, "code 0 -->HTTP/1.0 204 No Content<--\n"},
        {"a chunked body", {Answer::after_body, chunked, Answer::keep}, 0, 1, 3, 200, ok_200},
        {"a body of 64 KiB", {Answer::after_body, "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + body_64k, Answer::keep},
         0, 1, 3, 200, ok_200},
        {"a body of 64 KiB + 1",
         {Answer::after_body, "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + body_64k + "b", Answer::keep}, 0, 3, 3,
         200, ok_200},
        {"a body cut short", {Answer::after_body, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\"", Answer::close}, 0,
         3, 3, 200, ok_200},
        {"a body that ends with the connection", {Answer::after_body, "HTTP/1.1 200 OK\r\n\r\n{}", Answer::keep}, 0, 3, 3,
         200, ok_200},
        {"more than the reply", {Answer::after_body, ok_204 + "HTTP/1.1 204 No Content\r\n\r\n", Answer::keep}, 0, 3, 3},
        // Bytes that come unasked while the connection is idle would pass
        // for the next push's reply.
        {"bytes unasked while idle", late_bytes, 200, 3, 3},
        {"a refusal read whole", {Answer::after_body, "HTTP/1.1 400 Bad Request\r\nContent-Length: 13\r\n\r\n{\"error\":\"x\"}",
                                  Answer::keep},
         0, 1, 3, 400, "code 400 -->HTTP/1.1 400 Bad Request<--\nreason -->x<--\n"},
        // The kept connection is reset when it carries the next push: that
        // push goes once more on a new one, and the caller hears nothing.
        {"reset when the next request comes", {Answer::after_body, ok_204, Answer::reset_at_next}, 0, 3, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        SequenceServer server([&](int, const Request &) { return c.answer; });
        ic_influx_database("127.0.0.1", server.port(), "db");
        ic_keep_alive(10000);
        std::string lines;
        for (int i = 0; i < 3; ++i) {
            if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
            lines += add_stamped_line(i);
            StderrCapture err;
            ic_push();
            EXPECT_EQ(err.text(), c.report) << "push " << i;
            EXPECT_EQ(ic_push_status(), c.status) << "push " << i;
        }
        ic_keep_alive(0);
        EXPECT_EQ(ic::servers[0].kept_fd, 0);
        // The two requests a reset met were never answered.
        const Seen s = seen(server, c.recorded == 5 ? std::set<int>{1, 3} : std::set<int>{});
        EXPECT_EQ(s.connections, c.connections);
        EXPECT_EQ(s.recorded, c.recorded);
        EXPECT_EQ(s.answered, lines);
    }
}

// What makes bytes a reply, and a reply one that leaves its connection fit
// for the next request (the table that the HTTPS tests play over TLS): the
// status of each push, the connections that carried them, what the first
// push said; every line reached the peer once.
TEST_F(KeepAlive, FramingDecidesWhatIsAReplyAndWhatIsKept) {
    for (const ic_test::FramingCase &c : ic_test::framing_cases()) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        SequenceServer server([&](int n, const Request &) {
            return Answer{Answer::after_body, c.replies[std::min<size_t>(static_cast<size_t>(n), c.replies.size() - 1)],
                          Answer::keep};
        });
        ic_influx_database("127.0.0.1", server.port(), "db");
        ic_keep_alive(10000);
        std::string lines;
        for (int i = 0; i < 3; ++i) {
            lines += add_stamped_line(i);
            StderrCapture err;
            ic_push();
            const std::string text = err.text();
            if (i == 0) {
                EXPECT_THAT(text, testing::StartsWith(c.report));
                if (c.report.empty()) {
                    EXPECT_EQ(text, "");
                }
            }
            EXPECT_EQ(ic_push_status(), c.statuses[static_cast<size_t>(i)]) << "push " << i;
        }
        ic_keep_alive(0);
        const Seen s = seen(server);
        EXPECT_EQ(s.connections, c.connections);
        EXPECT_EQ(s.recorded, 3u);
        EXPECT_EQ(s.answered, lines);
    }
}

// A part sent again on a new connection goes once: when the new connection
// fails too, that is the push's outcome, and ic_hold keeps the part.
TEST_F(KeepAlive, APartIsSentAgainOnceNeverMore) {
    SequenceServer server([](int n, const Request &) {
        return n == 0 ? Answer{Answer::after_body, ok_204, Answer::reset_at_next} : Answer{Answer::reset, ""};
    });
    ic_influx_database("127.0.0.1", server.port(), "db");
    ic_keep_alive(10000);
    ic_hold(1 << 20);
    const std::string first = add_stamped_line(0);
    ic_push();
    ASSERT_EQ(ic_push_status(), 204);
    const std::string second = add_stamped_line(1);
    StderrCapture err;
    ic_push();
    EXPECT_EQ(ic_push_status(), IC_PUSH_NO_REPLY);
    EXPECT_THAT(err.text(), testing::StartsWith("warning: \"push failed, no well-formed status line, batch kept.\""));
    EXPECT_EQ(ic_test::batch(), second);
    ic_keep_alive(0);
    const std::vector<Request> &requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, first);
    EXPECT_EQ(requests[1].connection, 0);  // the kept connection, reset at its header
    EXPECT_EQ(requests[2].connection, 1);  // once more on a new one, reset too
    EXPECT_EQ(requests[2].body, second);
}

// The parts of one push go one after the other on the kept connection.
TEST_F(KeepAlive, PartsOfAPushShareTheConnection) {
    SequenceServer server([](int, const Request &) { return Answer{Answer::after_body, ok_204, Answer::keep}; });
    ic_influx_database("127.0.0.1", server.port(), "db");
    ic_keep_alive(10000);
    ic_split(100);
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += add_stamped_line(i);
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    ic_keep_alive(0);
    const Seen s = seen(server);
    EXPECT_EQ(s.connections, 1);
    EXPECT_GT(s.recorded, 5u);
    EXPECT_EQ(s.answered, lines);
}

// The client's own limits: a connection idle longer than ic_keep_alive
// says, or older than its life, is closed and a new one made. Five pushes
// 300 ms apart span 1.2 s: a limit of 1 s is longer than each gap and
// shorter than the span, so the idle limit, counted from the last use,
// never ends the connection, and the age, counted from its making, ends it
// once (a 700 ms margin on each gap against a slow machine).
TEST_F(KeepAlive, IdleAndAgeLimitsMakeANewConnection) {
    struct Case {
        const char *label;
        long idle_ms;
        long long life_ms;
        int connections;
    };
    const Case cases[] = {
        {"idle too long", 100, 60000, 5},
        {"idle limit past the span, each gap within it", 1000, 60000, 1},
        {"life within the span", 60000, 1000, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        SequenceServer server([](int, const Request &) { return Answer{Answer::after_body, ok_204, Answer::keep}; });
        ic_influx_database("127.0.0.1", server.port(), "db");
        ic_keep_alive(c.idle_ms);
        ic::kept_life_ms = c.life_ms;
        std::string lines;
        for (int i = 0; i < 5; ++i) {
            if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            lines += add_stamped_line(i);
            ic_push();
            EXPECT_EQ(ic_push_status(), 204);
        }
        ic_keep_alive(0);
        const Seen s = seen(server);
        EXPECT_EQ(s.connections, c.connections);
        EXPECT_EQ(s.answered, lines);
    }
}

// A push that fails, and the settings that change the server, close the
// kept connection; ic_keep_alive(0) closes it too.
TEST_F(KeepAlive, FailuresAndSettingsCloseIt) {
    SequenceServer server([](int n, const Request &) {
        return n == 1 ? Answer{Answer::after_body, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n", Answer::keep}
                      : Answer{Answer::after_body, ok_204, Answer::keep};
    });
    const int port = server.port();
    ic_influx_database("127.0.0.1", port, "db");
    ic_keep_alive(10000);
    ic_timeout(300);
    ic_hold(1 << 20);
    add_stamped_line(0);
    ic_push();
    EXPECT_EQ(connections_to(port), 1);
    // A header that never ends: out of time, and the connection goes.
    add_stamped_line(1);
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(connections_to(port), 0);
    add_stamped_line(2);
    ic_push();
    EXPECT_EQ(connections_to(port), 1);
    ic_influx_database("127.0.0.1", port, "db");
    EXPECT_EQ(connections_to(port), 0);
    add_stamped_line(3);
    ic_push();
    EXPECT_EQ(connections_to(port), 1);
    ic_keep_alive(0);
    EXPECT_EQ(ic::servers[0].kept_fd, 0);
    EXPECT_EQ(connections_to(port), 0);
    EXPECT_EQ(seen(server).connections, 3);
}

// A thousand pushes with keep-alive on and off leave no descriptor behind,
// and the kept one is close-on-exec between pushes too.
TEST_F(KeepAlive, NoDescriptorLeaks) {
    SequenceServer server([](int, const Request &) { return Answer{Answer::after_body, ok_204, Answer::keep}; });
    const int base = open_descriptors();
    const int port = server.port();
    for (long idle : {10000L, 0L}) {
        SCOPED_TRACE(idle);
        ic_influx_database("127.0.0.1", port, "db");
        ic_keep_alive(idle);
        for (int i = 0; i < 1000; ++i) {
            add_stamped_line(i);
            ic_push();
            ASSERT_EQ(ic_push_status(), 204);
            ASSERT_EQ(connections_to(port), idle > 0 ? 1 : 0) << "push " << i;
        }
        if (idle > 0) {
            EXPECT_EQ(fcntl(ic::servers[0].kept_fd, F_GETFD), FD_CLOEXEC);
        }
        ic_keep_alive(0);
        EXPECT_EQ(connections_to(port), 0);
    }
    EXPECT_EQ(seen(server).connections, 1 + 1000);
    EXPECT_EQ(open_descriptors(), base);  // the peer's ends closed too, now that it stopped
}

}  // namespace
