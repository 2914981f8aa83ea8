// The writer's own counters (ic_counters, ic_counters_line): their exact
// values after push scripts on scripted servers, the rule that every line is
// once delivered, refused, dropped or held after every push of a random
// script (the spool on and off), the size rule, and the counters' line.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sequence_server.h"
#include "support.h"

using ic_test::Answer;
using ic_test::IcTest;
using ic_test::Request;
using ic_test::SequenceServer;
using ic_test::StderrCapture;

namespace {

class Counters : public IcTest {};

const std::string ok_204 = ic_test::reply_204_short;
// influxd's answer to bad lines among good ones: refused for good, no hunt.
const std::string bad_400 =
    "HTTP/1.1 400 Bad Request\r\nX-Influxdb-Error: partial write: unable to parse 'x'\r\nContent-Length: 0\r\n\r\n";
const std::string busy_503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

// A line of 30 bytes: "m v=<i>i <19-digit stamp>   \n" with i of 1 digit.
void add_line(int i) {
    ic_timestamp(1700000000000000000LL + i);
    ic_measure("m");
    ic_long("v", i % 10);
    ic_measureend();
}

struct ic_counters counters() {
    struct ic_counters c;
    memset(&c, 0, sizeof c);
    ic_counters(&c, sizeof c);
    return c;
}

std::string quiet_push() {
    StderrCapture err;
    ic_push();
    return err.text();
}

// Each script pushes lines of 30 bytes to a server that answers each
// request as it says; the counters after it are exact.
TEST_F(Counters, AfterEachScript) {
    struct Expected {
        unsigned long long delivered, refused, dropped, held, pushes, failed, requests, connections;
        unsigned long long deferred = 0;
    };
    struct Case {
        const char *label;
        std::function<Answer(int, const Request &)> answer;
        std::function<void()> script;
        Expected e;
    };
    auto always = [](const std::string &reply) {
        return [reply](int, const Request &) { return Answer{Answer::after_body, reply}; };
    };
    const std::vector<Case> cases = {
        {"delivered", always(ok_204), [] { for (int i = 0; i < 3; ++i) add_line(i); quiet_push(); },
         {3, 0, 0, 0, 1, 0, 1, 1}},
        {"refused", always(bad_400), [] { add_line(0); quiet_push(); }, {0, 1, 0, 0, 1, 1, 1, 1}},
        {"split in three, the second refused", [](int n, const Request &) {
             return Answer{Answer::after_body, n == 1 ? bad_400 : ok_204}; },
         [] { ic_split(60); for (int i = 0; i < 6; ++i) add_line(i); quiet_push(); }, {4, 2, 0, 0, 1, 1, 3, 3}},
        // The one refused alone is no longer than lines the server took:
        // the server's fault, so not refused for good; dropped without ic_hold.
        {"a 413 cut to single lines, one still refused",
         [](int, const Request &r) {
             return Answer{r.content_length > 30 ? Answer::before_body : Answer::after_body,
                           r.content_length > 30 || r.body.find("v=3i") != std::string::npos
                               ? std::string("HTTP/1.1 413 Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
                               : ok_204};
         },
         [] { for (int i = 0; i < 4; ++i) add_line(i); quiet_push(); }, {3, 0, 1, 0, 1, 1, 6, 6}},
        // Each request counts, several on one kept connection.
        {"split in three on a kept connection", [](int, const Request &) { return Answer{Answer::after_body, ok_204, Answer::keep}; },
         [] { ic_keep_alive(10000); ic_split(60); for (int i = 0; i < 6; ++i) add_line(i); quiet_push(); ic_keep_alive(0); },
         {6, 0, 0, 0, 1, 0, 3, 1}},
        // Every line refused, one by one, until the hunt for them runs out
        // of requests: the rest refused with it.
        {"a part refused whole, every line bad", always("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
         [] { for (int i = 0; i < 40; ++i) add_line(i); quiet_push(); }, {0, 40, 0, 0, 1, 1, 65, 65}},
        {"held, then delivered", [](int n, const Request &) { return Answer{Answer::after_body, n == 0 ? busy_503 : ok_204}; },
         [] { ic_hold(1 << 20); add_line(0); quiet_push(); add_line(1); quiet_push(); }, {2, 0, 0, 0, 2, 1, 2, 2}},
        // A push within the server's wait sends nothing and fails nothing.
        {"held, then deferred", always("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 60\r\nContent-Length: 0\r\n\r\n"),
         [] { ic_hold(1 << 20); add_line(0); quiet_push(); add_line(1); quiet_push(); }, {0, 0, 0, 2, 2, 1, 1, 1, 1}},
        // What the budget left is held, not dropped.
        {"drained, the rest held", always(ok_204),
         [] { ic_hold(1 << 20); ic_drain(60); for (int i = 0; i < 4; ++i) add_line(i); quiet_push(); }, {2, 0, 0, 2, 1, 0, 1, 1}},
        {"held over its limit", always(busy_503),
         [] { ic_hold(70); for (int i = 0; i < 4; ++i) add_line(i); quiet_push(); }, {0, 0, 2, 2, 1, 1, 1, 1}},
        {"failed, not held", always(busy_503), [] { for (int i = 0; i < 2; ++i) add_line(i); quiet_push(); },
         {0, 0, 2, 0, 1, 1, 1, 1}},
        {"built since, not pushed", always(ok_204), [] { add_line(0); quiet_push(); add_line(1); add_line(2); },
         {1, 0, 0, 2, 1, 0, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        SequenceServer server(c.answer, true);
        ic_influx_database("127.0.0.1", server.port(), "db");
        c.script();
        server.requests();
        const struct ic_counters got = counters();
        EXPECT_EQ(got.lines_delivered, c.e.delivered);
        EXPECT_EQ(got.bytes_delivered, 30 * c.e.delivered);
        EXPECT_EQ(got.lines_refused, c.e.refused);
        EXPECT_EQ(got.bytes_refused, 30 * c.e.refused);
        EXPECT_EQ(got.lines_dropped, c.e.dropped);
        EXPECT_EQ(got.lines_held, c.e.held);
        EXPECT_EQ(got.bytes_held, 30 * c.e.held);
        EXPECT_EQ(got.pushes, c.e.pushes);
        EXPECT_EQ(got.pushes_failed, c.e.failed);
        EXPECT_EQ(got.pushes_deferred, c.e.deferred);
        EXPECT_EQ(got.requests, c.e.requests);
        EXPECT_EQ(got.connections, c.e.connections);
        EXPECT_EQ(got.last_status, ic_push_status());
        EXPECT_EQ(got.last_delivery_ns != 0, c.e.delivered != 0);
    }
}

// Lines loaded from a spool file count, as loaded and held, and so do the
// spooled ones (those in the file, not the whole batch); after their
// delivery, as delivered.
TEST_F(Counters, SpoolLoadAndFile) {
    char dir[] = "/tmp/ic-counters-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/spool";
    const int dead = ic_test::refused_port();
    ic_influx_database("127.0.0.1", dead, "db");
    ic_spool(path.c_str(), 1 << 20);
    for (int i = 0; i < 3; ++i) add_line(i);
    quiet_push();
    EXPECT_EQ(counters().lines_spooled, 3u);
    EXPECT_EQ(counters().bytes_spooled, 90u);
    ic::reset_state();  // as a new process
    SequenceServer server([](int, const Request &) { return Answer{Answer::after_body, ok_204}; });
    ic_influx_database("127.0.0.1", server.port(), "db");
    ic_spool(path.c_str(), 1 << 20);
    struct ic_counters c = counters();
    EXPECT_EQ(c.lines_loaded, 3u);
    EXPECT_EQ(c.lines_held, 3u);
    EXPECT_EQ(c.lines_spooled, 3u);
    // A line built since is held, and in the file only once a push wrote it.
    add_line(3);
    c = counters();
    EXPECT_EQ(c.lines_held, 4u);
    EXPECT_EQ(c.lines_spooled, 3u);
    EXPECT_EQ(c.bytes_spooled, 90u);
    quiet_push();
    c = counters();
    EXPECT_EQ(c.lines_delivered, 4u);
    EXPECT_EQ(c.lines_held, 0u);
    EXPECT_EQ(c.lines_spooled, 0u);
    ic_spool(nullptr, 0);
    unlink(path.c_str());
    rmdir(dir);
}

// After every push of a random script (fixed seed) against a server that
// answers at random, every line is once delivered, refused, dropped or held.
TEST_F(Counters, EveryLineIsCountedOnce) {
    char dir[] = "/tmp/ic-counters-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (bool spooled : {false, true}) {
        SCOPED_TRACE(spooled ? "spooled" : "in memory");
        ic::reset_state();
        std::mt19937 random(spooled ? 11 : 7);
        std::mt19937 server_random(spooled ? 12 : 8);  // the server's thread has its own
        const std::vector<std::string> replies = {ok_204, ok_204, bad_400, busy_503,
                                                  "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
                                                  "HTTP/1.1 413 Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"};
        SequenceServer server([&](int, const Request &) {
            return Answer{Answer::after_body, replies[server_random() % replies.size()]};
        });
        ic_influx_database("127.0.0.1", server.port(), "db");
        const std::string path = std::string(dir) + "/spool";
        if (spooled) {
            ic_spool(path.c_str(), 400);
        } else {
            ic_hold(400);
        }
        ic_split(90);
        unsigned long long closed = 0;
        for (int push = 0; push < 60; ++push) {
            const int lines = static_cast<int>(random() % 8);
            for (int i = 0; i < lines; ++i) add_line(push * 10 + i);
            closed += static_cast<unsigned long long>(lines);
            if (random() % 5 == 0) {
                ic_measure("open");  // a line still open is no line
                ic_long("x", 1);
            }
            if (!spooled && random() % 7 == 0) ic_hold(random() % 2 == 0 ? 0 : 400);
            quiet_push();
            if (ic::fields_closed == ic::fields_open) {
                ic_measureend();
                ++closed;
            }
            const struct ic_counters c = counters();
            ASSERT_EQ(c.lines_delivered + c.lines_refused + c.lines_dropped + c.lines_held, closed + c.lines_loaded)
                << "after push " << push;
            // Held is what the batch holds, counted here: a line miscounted
            // where the push cut the batch cannot hide in it.
            const std::string held = ic_test::batch().substr(0, static_cast<size_t>(ic::complete_length()));
            ASSERT_EQ(c.lines_held, static_cast<unsigned long long>(std::count(held.begin(), held.end(), '\n')))
                << "after push " << push;
            if (spooled) {
                const std::string in_file = held.substr(0, static_cast<size_t>(ic::spool_file_bytes()));
                ASSERT_EQ(c.lines_spooled, static_cast<unsigned long long>(std::count(in_file.begin(), in_file.end(), '\n')))
                    << "after push " << push;
            }
        }
        server.requests();
        ic_spool(nullptr, 0);
        unlink(path.c_str());
    }
    rmdir(dir);
}

// A caller built against a smaller struct gets its fields, and not a byte
// more is written.
TEST_F(Counters, WritesAtMostTheSizeGiven) {
    add_line(0);
    unsigned char room[sizeof(struct ic_counters) + 8];
    memset(room, 0xee, sizeof room);
    ic_counters(reinterpret_cast<struct ic_counters *>(room), 2 * sizeof(unsigned long long));
    unsigned long long first[2];
    memcpy(first, room, sizeof first);
    EXPECT_EQ(first[0], 0u);  // lines_delivered
    EXPECT_EQ(first[1], 0u);
    for (size_t i = sizeof first; i < sizeof room; ++i) ASSERT_EQ(room[i], 0xee) << i;
    memset(room, 0xee, sizeof room);
    ic_counters(reinterpret_cast<struct ic_counters *>(room), sizeof(struct ic_counters));
    for (size_t i = sizeof(struct ic_counters); i < sizeof room; ++i) ASSERT_EQ(room[i], 0xee) << i;
}

// The counters' line: every counter an integer field, the tags and the
// stamp of any line; refused while a line is open.
TEST_F(Counters, TheirLine) {
    ic_tags("host=a");
    ic_precision("s");
    ic_timestamp(1700000000);
    ic_counters_line("writer");
    EXPECT_EQ(ic_test::batch(),
              "writer,host=a lines_delivered=0i,bytes_delivered=0i,lines_refused=0i,bytes_refused=0i,lines_dropped=0i,"
              "bytes_dropped=0i,lines_held=0i,bytes_held=0i,lines_spooled=0i,bytes_spooled=0i,lines_loaded=0i,pushes=0i,"
              "pushes_failed=0i,pushes_deferred=0i,requests=0i,connections=0i,last_status=0i,last_delivery_ns=0i 1700000000   \n");
    // The line it wrote counts as held at the next call.
    ic_counters_line("writer");
    EXPECT_NE(ic_test::batch().find("lines_held=1i,bytes_held="), std::string::npos);
    ic_measure("open");
    StderrCapture err;
    const long before = ic::output_char;
    ic_counters_line("writer");
    EXPECT_EQ(err.text(), "warning: \"ic_counters_line with a line open, ignored.\" measurement=writer\n");
    EXPECT_EQ(ic::output_char, before);
}

}  // namespace
