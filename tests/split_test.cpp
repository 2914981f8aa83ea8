// A push in parts: the 413 split down to single lines, ic_split, the size
// remembered after a 413, parts refused for good or failing, the time limit
// over all parts, and what the batch keeps; a push with a line still open.
#include <string>
#include <vector>

#include "sequence_server.h"
#include "stalling_server.h"
#include "stderr_text.h"
#include "support.h"

using ic_test::Answer;
using ic_test::batch;
using ic_test::IcTest;
using ic_test::push_captured;
using ic_test::reply_204_short;
using ic_test::reply_413;
using ic_test::Request;
using ic_test::SequenceServer;
using testing::HasSubstr;

namespace {

class Split : public IcTest {};

// Lines of sizes that differ, so that every cut shows: "m v=<i>i   \n" and
// every seventh with a long string.
std::string add_lines(int count, int first = 0) {
    const long before = ic::output_char;
    for (int i = first; i < first + count; ++i) {
        ic_measure("m");
        ic_long("v", i);
        if (i % 7 == 3) {
            std::string s(static_cast<size_t>(20 + i % 40), 's');
            ic_string("s", &s[0]);
        }
        ic_measureend();
    }
    return std::string(ic::output + before, static_cast<size_t>(ic::output_char - before));
}

// influxd's way: a body over `limit` is refused from its Content-Length.
std::function<Answer(int, const Request &)> refusing_over(size_t limit) {
    return [limit](int, const Request &r) {
        return r.content_length > limit ? Answer{Answer::before_body, reply_413} : Answer{Answer::after_body, reply_204_short};
    };
}

// The bodies of the requests the server took, in order, and those of the
// requests it refused.
struct Seen {
    std::string taken;
    std::vector<std::string> taken_parts;
    int refused = 0;
    size_t largest_taken = 0;
};

Seen seen(SequenceServer &server, size_t limit) {
    Seen s;
    for (const Request &r : server.requests()) {
        if (r.content_length > limit) {
            ++s.refused;
            continue;
        }
        s.taken += r.body;
        s.taken_parts.push_back(r.body);
        if (r.body.size() > s.largest_taken) s.largest_taken = r.body.size();
    }
    return s;
}

// Whatever the limit, every line arrives once, in order, in requests within
// it; a batch that fits goes in one request, as without a split.
TEST_F(Split, On413EveryLineArrivesOnceInOrderWithinTheLimit) {
    for (size_t limit : {size_t{1} << 20, size_t{6000}, size_t{700}, size_t{120}}) {  // 120: above the longest line
        for (bool hold : {false, true}) {
            SCOPED_TRACE(std::to_string(limit) + (hold ? ", held" : ""));
            ic::reset_state();
            if (hold) ic_hold(1 << 20);
            ic_timestamp(1700000000000000000);  // under ic_hold the clock's stamps would differ in each run
            const std::string lines = add_lines(300);
            SequenceServer server(refusing_over(limit));
            ic_influx_database("127.0.0.1", server.port(), "db");
            const std::string text = push_captured([&] { server.requests(); });
            const Seen s = seen(server, limit);
            EXPECT_TRUE(s.taken == lines) << "took " << s.taken.size() << " bytes of " << lines.size();
            EXPECT_LE(s.largest_taken, limit);
            EXPECT_EQ(ic_push_status(), 204);
            EXPECT_EQ(batch(), "");
            if (lines.size() <= limit) {
                EXPECT_EQ(s.taken_parts.size(), 1u);
            }
            // Each refusal is reported as any refusal is, and nothing else is said.
            std::string refusals;
            for (int i = 0; i < s.refused; ++i) {
                refusals += "code 413 -->HTTP/1.1 413 Request Entity Too Large<--\nreason -->Request Entity Too Large<--\n";
            }
            EXPECT_EQ(text, refusals);
        }
    }
}

// The exact parts for a batch and a server's limit, worked out by hand:
// each 413 cuts at the line end nearest the middle (the one before it on a
// tie), and once a part was refused the next parts hold at most half the
// smallest size refused.
TEST_F(Split, PartsAfterA413AreExactlyThese) {
    struct Case {
        const char *label;
        std::vector<int> lines;  // their lengths
        size_t limit;
        std::vector<size_t> sent;  // the Content-Length of each request, in order
    };
    const std::vector<Case> cases = {
        // 300: cut at 150; 150: the middle 75 is 15 from 60 and from 90, so 60;
        // then parts of at most 75, so of two lines each.
        {"ten lines of 30", std::vector<int>(10, 30), 100, {300, 150, 60, 60, 60, 60, 60}},
        // 220: the middle 110 is 30 after 80 and 70 before 180: cut at 80;
        // then parts of at most 110.
        {"a long line among short ones", {20, 20, 20, 20, 100, 20, 20}, 150, {220, 80, 100, 40}},
        // 260: the middle 130 is 90 after 40, 110 before 240: cut at 40; the
        // long line then goes alone (longer than the parts may be), is
        // refused and dropped.
        {"a line over the limit", {20, 20, 200, 20}, 100, {260, 40, 200, 20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        for (int n : c.lines) {
            std::string value(static_cast<size_t>(n - 10), 'x');  // m s="..."   \n: 10 bytes and the value
            ic_measure("m");
            ic_string("s", &value[0]);
            ic_measureend();
        }
        SequenceServer server(refusing_over(c.limit));
        ic_influx_database("127.0.0.1", server.port(), "db");
        push_captured([&] { server.requests(); });
        std::vector<size_t> sent;
        for (const Request &r : server.requests()) sent.push_back(r.content_length);
        EXPECT_EQ(sent, c.sent);
    }
}

// A single line over the limit is dropped alone, with a warning giving its
// length and its first 32 bytes; the lines around it are delivered, and the
// push's outcome is that 413.
TEST_F(Split, LineStillRefusedAloneIsDroppedWithAWarning) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        ic::reset_state();
        if (hold) ic_hold(1 << 20);
        ic_timestamp(1700000000000000000);
        const std::string before = add_lines(40);
        ic_measure("long");
        std::string value(3000, 'x');
        ic_string("s", &value[0]);
        ic_measureend();
        const std::string long_line = batch().substr(before.size());
        const std::string after = add_lines(40, 40);
        SequenceServer server(refusing_over(1000));
        ic_influx_database("127.0.0.1", server.port(), "db");
        const std::string text = push_captured([&] { server.requests(); });
        EXPECT_TRUE(seen(server, 1000).taken == before + after);
        EXPECT_EQ(ic_push_status(), 413);
        EXPECT_EQ(batch(), "");
        EXPECT_THAT(ic_test::without_warnings(text), testing::Not(HasSubstr("warning")));
        const std::string warning = "warning: \"line refused as too large, dropped.\" bytes=" +
                                    std::to_string(long_line.size()) + " line=" + long_line.substr(0, 32) + "\n";
        EXPECT_THAT(text, HasSubstr(warning));
        EXPECT_EQ(text.find("warning: "), text.find(warning)) << "one warning only";
        EXPECT_EQ(text.rfind("warning: "), text.find(warning));
    }
}

// A server that answers 413 to every size: the halving stops at a single
// line no longer than a part the server took (or at its budget of requests,
// 64 in a push), and that is the server's fault, not the line's: one
// warning, the batch kept under ic_hold (dropped without, as any failure
// is), and the server's wait started. 20,000 lines once cost 20,014 requests.
TEST_F(Split, ServerThatRefusesEverySizeCostsFewRequests) {
    struct Case {
        const char *label;
        bool taken_before;  // a short part was taken by an earlier push
        bool hold;
        size_t most_requests;
    };
    const Case cases[] = {
        {"nothing taken before, held", false, true, 16},
        {"nothing taken before, not held", false, false, 16},
        {"a short part taken before, held", true, true, 1 + 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        if (c.hold) {
            ic_hold(1L << 30);
            ic_backoff(60000, 60000);
            ic::pacing_seed(5);
        }
        ic_timestamp(1700000000000000000);
        SequenceServer server([&](int n, const Request &) {
            return c.taken_before && n == 0 ? Answer{Answer::after_body, reply_204_short}
                                            : Answer{Answer::before_body, reply_413};
        });
        ic_influx_database("127.0.0.1", server.port(), "db");
        if (c.taken_before) {
            ic_measure("m");
            ic_measureend();  // "m    1700000000000000000   \n": shorter than every line below
            ic_test::StderrCapture quiet;
            ic_push();
            ASSERT_EQ(ic_push_status(), 204);
        }
        const std::string lines = add_lines(20000);
        const std::string text = push_captured([&] { server.requests(); });
        const size_t requests = server.requests().size() - (c.taken_before ? 1 : 0);
        EXPECT_LE(requests, c.most_requests);
        EXPECT_EQ(ic_push_status(), 413);
        const std::string said = std::string("warning: \"server refuses every size: ") +
                                 (c.hold ? "batch kept" : "lines dropped") + ".\" status=413 server=127.0.0.1:" +
                                 std::to_string(server.port());
        EXPECT_THAT(text, HasSubstr(said));
        EXPECT_EQ(text.find("warning: \"server refuses"), text.rfind("warning: \"server refuses")) << "one warning";
        struct ic_counters counted;
        ic_counters(&counted, sizeof counted);
        if (!c.taken_before) {
            EXPECT_EQ(counted.lines_refused, 0u) << "no line was judged";
        }
        if (c.hold) {
            // Lines longer than the part taken were refused alone as too
            // large until the budget ran out; the rest is kept, and the
            // next push waits.
            EXPECT_EQ(counted.lines_held + counted.lines_refused, 20000u);
            EXPECT_GT(counted.lines_held, 20000u - 64);
            EXPECT_TRUE(lines.compare(lines.size() - batch().size(), std::string::npos, batch()) == 0);
            push_captured();
            EXPECT_EQ(ic_push_status(), IC_PUSH_DEFERRED);
        } else {
            EXPECT_EQ(batch(), "");
            EXPECT_EQ(counted.lines_dropped, 20000u);
        }
    }
}

// The greedy cut of ic_split, worked out here from the lines alone.
std::vector<std::string> greedy_parts(const std::vector<std::string> &lines, size_t limit) {
    std::vector<std::string> parts;
    std::string part;
    for (const std::string &line : lines) {
        if (!part.empty() && part.size() + line.size() > limit) {
            parts.push_back(part);
            part.clear();
        }
        part += line;
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

TEST_F(Split, SplitSendsPartsAsFullAsTheyCanBe) {
    const std::vector<long> limits = {0, -5, 1 << 20, 100, 37, 36, 1};
    for (long limit : limits) {
        SCOPED_TRACE(limit);
        ic::reset_state();
        ic_split(limit);
        std::vector<std::string> lines;
        for (int i = 0; i < 60; ++i) lines.push_back(add_lines(1, i));
        SequenceServer server(refusing_over(size_t{1} << 30));
        ic_influx_database("127.0.0.1", server.port(), "db");
        EXPECT_EQ(push_captured([&] { server.requests(); }), "");
        std::vector<std::string> bodies;
        for (const Request &r : server.requests()) bodies.push_back(r.body);
        std::string all;
        for (const std::string &l : lines) all += l;
        const std::vector<std::string> want =
            limit <= 0 ? std::vector<std::string>{all} : greedy_parts(lines, static_cast<size_t>(limit));
        EXPECT_EQ(bodies, want);
        EXPECT_EQ(ic_push_status(), 204);
    }
}

// After a 413 the rest of the push and every later push send parts of at
// most half the refused size from the start: no upload is refused twice
// for the same reason. ic_influx_database forgets it.
TEST_F(Split, RefusedSizeIsRememberedUntilTheServerIsSetAgain) {
    const size_t limit = 5000;
    const std::string first = add_lines(400);
    long refused_at;
    {
        SequenceServer server(refusing_over(limit));
        ic_influx_database("127.0.0.1", server.port(), "db");
        push_captured([&] { server.requests(); });
        const std::vector<Request> &requests = server.requests();
        ASSERT_GT(requests.size(), 2u);
        EXPECT_EQ(requests[0].content_length, first.size());
        refused_at = ic::servers[0].refused_size;
        EXPECT_GT(refused_at, static_cast<long>(limit));
        EXPECT_LE(refused_at, 2 * static_cast<long>(limit)) << "halved until a half was taken";
    }
    const std::string second = add_lines(400, 400);
    SequenceServer again(refusing_over(limit));
    ic::servers[0].influx_port = again.port();  // the same server, moved: not set again
    EXPECT_EQ(push_captured([&] { again.requests(); }), "");
    const Seen s = seen(again, limit);
    EXPECT_EQ(s.refused, 0);
    EXPECT_TRUE(s.taken == second);
    EXPECT_LE(s.largest_taken, static_cast<size_t>(refused_at / 2));
    EXPECT_GT(s.largest_taken, static_cast<size_t>(refused_at / 2) - 100) << "parts as full as they may be";

    const std::string third = add_lines(400, 800);
    SequenceServer reset_server(refusing_over(limit));
    ic_influx_database("127.0.0.1", reset_server.port(), "db");
    EXPECT_EQ(ic::servers[0].refused_size, 0);
    push_captured([&] { reset_server.requests(); });
    EXPECT_EQ(reset_server.requests()[0].content_length, third.size()) << "the whole batch is tried first again";
}

// Parts after one refused for good still go; at a part that fails in a way
// that may heal the push stops, and with ic_hold exactly that part and the
// rest are kept, the parts delivered before it gone.
TEST_F(Split, WhatBecomesOfThePartsAfterAFailure) {
    struct Case {
        const char *label;
        Answer failing;  // what the second part gets; the others get 204
        int status;
        bool stops;  // the push stops there: the third and fourth parts are not sent
        bool kept;   // with ic_hold, the second part and the rest stay
    };
    // influxd's answer to a bad line among good ones, which it stored.
    const std::string bad =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 51\r\n\r\n{\"error\":\"partial write: unable to parse 'm v=1i'\"}";
    const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    const std::vector<Case> cases = {
        {"refused for good", Answer{Answer::after_body, bad}, 400, false, false},
        {"reset", Answer{Answer::reset, ""}, IC_PUSH_NO_REPLY, true, true},
        {"busy", Answer{Answer::after_body, busy}, 503, true, true},
    };
    for (const Case &c : cases) {
        for (bool hold : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (hold ? ", held" : ""));
            ic::reset_state();
            if (hold) ic_hold(1 << 20);
            ic_timestamp(1700000000000000000);
            ic_split(200);
            std::vector<std::string> lines;
            for (int i = 0; i < 40; ++i) lines.push_back(add_lines(1, i));
            const std::vector<std::string> parts = greedy_parts(lines, 200);
            ASSERT_GE(parts.size(), 4u);
            SequenceServer server([&](int n, const Request &) { return n == 1 ? c.failing : Answer{Answer::after_body, reply_204_short}; });
            ic_influx_database("127.0.0.1", server.port(), "db");
            const std::string text = push_captured([&] { server.requests(); });
            const std::vector<Request> &requests = server.requests();
            ASSERT_EQ(requests.size(), c.stops ? 2u : parts.size());
            for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].body.size() <= 200, true);
            EXPECT_EQ(ic_push_status(), c.status);
            std::string rest;
            for (size_t i = 1; i < parts.size(); ++i) rest += parts[i];
            const bool kept = hold && c.kept;
            EXPECT_TRUE(batch() == (kept ? rest : "")) << batch().size() << " bytes left";
            if (kept) {
                EXPECT_THAT(text, HasSubstr(" kept=" + std::to_string(rest.size()) + "\n"));
            }

            // The next push sends what was kept, from where it stopped.
            SequenceServer next(refusing_over(size_t{1} << 20));
            ic::servers[0].influx_port = next.port();
            push_captured([&] { next.requests(); });
            std::string sent;
            for (const Request &r : next.requests()) sent += r.body;
            EXPECT_TRUE(sent == (kept ? rest : ""));
        }
    }
}

// The 2 s bound on reading a refusal's reason is that refusal's alone: with
// no time limit, a reason that never comes whole holds the push 2 s, and the
// next part then goes with no bound at all.
TEST_F(Split, RefusalsBoundIsNotTheNextPartsBound) {
    ic_split(100);
    const std::string lines = add_lines(20);
    // A body shorter than its Content-Length, and the connection kept open.
    const Answer stalled{Answer::after_body, "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{\"error\":\"x", Answer::keep};
    SequenceServer server([&](int n, const Request &) { return n == 0 ? stalled : Answer{Answer::after_body, reply_204_short}; });
    ic_influx_database("127.0.0.1", server.port(), "db");
    const std::string text = push_captured([&] { server.requests(); });
    EXPECT_EQ(text, "code 404 -->HTTP/1.1 404 Not Found<--\nreason -->x<--\n");
    EXPECT_FALSE(ic::timed_out());
    EXPECT_EQ(ic_push_status(), 404);
    EXPECT_GT(server.requests().size(), 2u) << "the parts after the refusal went";
}

// The time limit is one for the whole push, over all its parts: the push
// stops where it ran out, and keeps exactly what was not delivered.
TEST_F(Split, OneTimeLimitForAllParts) {
    ic_hold(1 << 20);
    ic_timestamp(1700000000000000000);
    ic_timeout(1000);
    ic_split(100);
    const std::string lines = add_lines(40);
    SequenceServer server([](int, const Request &) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Answer{Answer::after_body, reply_204_short};
    });
    ic_influx_database("127.0.0.1", server.port(), "db");
    const std::string text = push_captured([&] { server.requests(); });
    EXPECT_EQ(ic_push_status(), IC_PUSH_TIMED_OUT);
    EXPECT_THAT(text, HasSubstr("warning: \"push failed, out of time, batch kept.\" errno=110"));
    std::string delivered;
    const std::vector<Request> &requests = server.requests();
    for (size_t i = 0; i + 1 < requests.size(); ++i) delivered += requests[i].body;  // the last went out of time
    EXPECT_GT(requests.size(), 1u);
    EXPECT_LT(requests.size(), 10u);
    EXPECT_TRUE(delivered + batch() == lines) << "delivered " << delivered.size() << ", kept " << batch().size();
}

// A push with a line still open sends the complete lines only: the open
// line stays and goes on, and is sent whole once closed. With no complete
// line nothing is sent and the status stays.
TEST_F(Split, PushWithALineOpenSendsTheCompleteLinesOnly) {
    struct Case {
        const char *label;
        void (*open)();   // opens a line and writes into it
        void (*close)();  // goes on with it and closes it
        std::string line;
    };
    const std::vector<Case> cases = {
        {"measurement",
         [] {
             ic_measure("open");
             ic_long("v", 2);
         },
         [] {
             ic_double("w", 0.5);
             ic_measureend();
         },
         "open,host=b v=2i,w=0.500   \n"},
        {"just opened", [] { ic_measure("open"); },
         [] {
             ic_long("v", 2);
             ic_measureend();
         },
         "open,host=b v=2i   \n"},
        {"sub-line",
         [] {
             ic_measure("disks");
             ic_sub("sda");
             ic_long("r", 1);
         },
         [] {
             ic_subend();
             ic_sub("sdb");
             ic_long("r", 2);
             ic_subend();
             ic_measureend();
         },
         "disks,host=b,disk_name=sda r=1i   \ndisks,host=b,disk_name=sdb r=2i   \n"},
        {"measurement before its first sub", [] { ic_measure("disks"); },
         [] {
             ic_sub("sda");
             ic_long("r", 1);
             ic_subend();
             ic_measureend();
         },
         "disks,host=b,disk_name=sda r=1i   \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        ic_tags("host=b");
        const std::string complete = add_lines(3);
        c.open();
        const std::string open_text = batch().substr(complete.size());
        {
            SequenceServer server(refusing_over(size_t{1} << 20));
            ic_influx_database("127.0.0.1", server.port(), "db");
            EXPECT_EQ(push_captured([&] { server.requests(); }), "");
            ASSERT_EQ(server.requests().size(), 1u);
            EXPECT_EQ(server.requests()[0].body, complete);
            EXPECT_EQ(batch(), open_text);
        }
        // Only the open line: nothing to send, and the status stays.
        {
            SequenceServer server(refusing_over(size_t{1} << 20));
            ic::servers[0].influx_port = server.port();
            ic::push_status = 777;
            EXPECT_EQ(push_captured([&] { server.requests(); }), "");
            EXPECT_EQ(server.requests().size(), 0u);
            EXPECT_EQ(ic_push_status(), 777);
            EXPECT_EQ(batch(), open_text);
        }
        c.close();
        SequenceServer server(refusing_over(size_t{1} << 20));
        ic::servers[0].influx_port = server.port();
        EXPECT_EQ(push_captured([&] { server.requests(); }), "");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].body, c.line);
    }
}

}  // namespace
