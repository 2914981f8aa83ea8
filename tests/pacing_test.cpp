// Pacing after an outage and refusals judged by their reason, against
// scripted peers: Retry-After, the backoff's bounds, the drain budget, a
// type conflict answered 500, and the hunt for the bad line of a part that
// a server refused whole.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sequence_server.h"
#include "support.h"

using ic_test::Answer;
using ic_test::batch;
using ic_test::add_stamped_line;
using ic_test::IcTest;
using ic_test::Request;
using ic_test::SequenceServer;
using ic_test::StderrCapture;
using testing::HasSubstr;

namespace {

class Pacing : public IcTest {};

const std::string ok_204 = ic_test::reply_204_short;

std::string reply(const std::string &status_line, const std::string &headers, const std::string &body = "") {
    return status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}


std::string bodies(const std::vector<Request> &requests) {
    std::string all;
    for (const Request &r : requests) all += r.body;
    return all;
}

// An HTTP date `seconds` from now, as a server writes it.
std::string date_in(int seconds) {
    const time_t t = time(nullptr) + seconds;
    tm g{};
    gmtime_r(&t, &g);
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday, months[g.tm_mon],
             g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return text;
}

// A 429 or 503 with Retry-After holds every push until the wait is over:
// they send nothing, say nothing and report IC_PUSH_DEFERRED; the first
// push after it sends everything, in order. The wait is read right after
// the refusal, between two readings of the clock that bracket the refusal's
// push, so its bounds hold however slow the machine: as many seconds as the
// header says, or until the date it names (a date in whole seconds, up to
// one second nearer than wait_s). A value that cannot be read, or none,
// asks for no wait, and without ic_hold nothing waits.
TEST_F(Pacing, RetryAfterHoldsEveryPushUntilItIsOver) {
    struct Case {
        const char *label;
        std::string refusal;
        int wait_s;  // 0: no wait
        bool hold = true;
        bool date = false;  // the header names the date wait_s from now
    };
    const std::vector<Case> cases = {
        {"429, seconds", reply("HTTP/1.1 429 Too Many Requests", "Retry-After: 2\r\n"), 2},
        {"503, seconds", reply("HTTP/1.1 503 Service Unavailable", "Retry-After: 2\r\n"), 2},
        {"503, an HTTP date", "", 3, true, true},  // the date is written when the case runs
        {"429, a date of the other forms", reply("HTTP/1.1 429 Too Many Requests", "Retry-After: Sunday, 06-Nov-94 08:49:37 GMT\r\n"), 0},
        {"503, garbage", reply("HTTP/1.1 503 Service Unavailable", "Retry-After: soon\r\n"), 0},
        {"429, none", reply("HTTP/1.1 429 Too Many Requests", ""), 0},
        {"429, seconds, not held", reply("HTTP/1.1 429 Too Many Requests", "Retry-After: 2\r\n"), 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        const long long before = ic::clock_ms();
        const std::string refusal =
            c.date ? reply("HTTP/1.1 503 Service Unavailable", "Retry-After: " + date_in(c.wait_s) + "\r\n") : c.refusal;
        SequenceServer server([&](int n, const Request &) { return Answer{Answer::after_body, n == 0 ? refusal : ok_204}; });
        ic_influx_database("127.0.0.1", server.port(), "db");
        if (c.hold) ic_hold(1 << 20);
        std::string lines = add_stamped_line(0);
        {
            StderrCapture err;
            ic_push();
        }
        long long left = 0;
        const bool waiting = ic::push_deferred(left);
        const long long elapsed = ic::clock_ms() - before;
        EXPECT_EQ(waiting, c.wait_s != 0);
        if (!c.hold) lines.clear();  // dropped with the refusal
        if (c.wait_s != 0) {
            const long long asked = c.wait_s * 1000LL;
            EXPECT_LE(left, asked);
            EXPECT_GE(left, asked - (c.date ? 1000 : 0) - elapsed - 1);
            for (int i = 1; i <= 3; ++i) {
                lines += add_stamped_line(i);
                StderrCapture err;
                ic_push();
                EXPECT_EQ(err.text(), "");
                EXPECT_EQ(ic_push_status(), IC_PUSH_DEFERRED);
            }
            EXPECT_EQ(batch(), lines);
            ic::pacing_wait_over();
        }
        lines += add_stamped_line(9);
        {
            StderrCapture err;
            ic_push();
            EXPECT_EQ(err.text(), "");
        }
        EXPECT_EQ(ic_push_status(), 204);
        const std::vector<Request> &requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].body, lines);
    }
}

// Whatever a Retry-After asks for, a wait is at most 10 minutes; each of
// the three forms of an HTTP date is read, and a value that is none of them
// asks for nothing.
TEST_F(Pacing, RetryAfterIsCappedAtTenMinutes) {
    struct Case {
        const char *value;
        bool waits;
    };
    const Case cases[] = {
        {"86400", true},
        {"Sun, 06 Nov 2044 08:49:37 GMT", true},
        {"Sunday, 06-Nov-44 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 2044", true},
        {"Sun, 06 Nov 2044 08:49:37 UTC", false},
        {"Sun, 06 Nox 2044 08:49:37 GMT", false},
        {"Sun, 6 Nov 2044 08:49:37 GMT", false},
        {"Sun Nov  6 08:49:37 2044 extra", false},
        {"-5", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ic::reset_state();
        SequenceServer server([&](int, const Request &) {
            return Answer{Answer::after_body,
                          reply("HTTP/1.1 503 Service Unavailable", std::string("Retry-After: ") + c.value + "\r\n")};
        });
        ic_influx_database("127.0.0.1", server.port(), "db");
        ic_hold(1 << 20);
        add_stamped_line(0);
        {
            StderrCapture err;
            ic_push();
        }
        long long left = 0;
        ASSERT_EQ(ic::push_deferred(left), c.waits);
        if (c.waits) {
            EXPECT_GT(left, 590000);
            EXPECT_LE(left, 600000);
        }
    }
}

// Under ic_backoff a 503 with Retry-After waits the longer of the two: the
// backoff's draw (the one a plain 503 gets from the same seed) or what the
// header asks for; a shorter Retry-After never cuts the draw short. Each
// wait is read between two readings of the clock that bracket its push.
TEST_F(Pacing, TheLongerOfRetryAfterAndTheBackoffWins) {
    struct Bracket {
        long long low, high;  // the wait set by the push lies in [low, high]
    };
    auto wait_after = [](long backoff_ms, const std::string &headers) {
        ic::reset_state();
        SequenceServer server([&](int, const Request &) {
            return Answer{Answer::after_body, reply("HTTP/1.1 503 Service Unavailable", headers)};
        });
        ic_influx_database("127.0.0.1", server.port(), "db");
        ic_hold(1 << 20);
        ic_backoff(backoff_ms, backoff_ms);
        ic::pacing_seed(5);
        add_stamped_line(0);
        const long long before = ic::clock_ms();
        {
            StderrCapture err;
            ic_push();
        }
        long long left = 0;
        ic::push_deferred(left);
        return Bracket{left, left + ic::clock_ms() - before};
    };
    struct Case {
        const char *label;
        long backoff_ms;
        int retry_after_s;
    };
    const Case cases[] = {
        {"a draw of up to 10 minutes, Retry-After: 1", 600000, 1},
        {"a draw of up to 100 ms, Retry-After: 2", 100, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Bracket draw = wait_after(c.backoff_ms, "");
        const Bracket both = wait_after(c.backoff_ms, "Retry-After: " + std::to_string(c.retry_after_s) + "\r\n");
        const long long asked = c.retry_after_s * 1000LL;
        // The seed's draw is well away from the header's wait, on its side.
        ASSERT_TRUE(c.backoff_ms > asked ? draw.low > 2 * asked : draw.high < asked / 2) << draw.low;
        EXPECT_LE(std::max(draw.low, asked), both.high);
        EXPECT_GE(std::max(draw.high, asked), both.low);
    }
}

// The backoff's draws lie between 0 and first_ms * 2^(k-1), at most
// max_ms, and spread over that whole range (full jitter); a push that did
// not fail sets k back to 0.
TEST_F(Pacing, BackoffDrawsStayWithinTheirBound) {
    for (bool delivered_between : {false, true}) {
        for (int k = 1; k <= 8; ++k) {
            SCOPED_TRACE(std::to_string(k) + (delivered_between ? ", after a delivery" : ""));
            const long long bound = std::min(100LL << ((delivered_between ? 1 : k) - 1), 1000LL);
            long long most = 0, least = bound;
            for (int draw = 0; draw < 200; ++draw) {
                ic::pacing_reset();
                ic_hold(1 << 20);
                ic_backoff(100, 1000);
                ic::pacing_seed(42 + static_cast<uint64_t>(k * 1000 + draw));
                for (int i = 0; i < k - 1; ++i) ic::after_push(true, -1);
                if (delivered_between) ic::after_push(false, -1);
                ic::pacing_wait_over();  // the earlier draws are waited out
                ic::after_push(true, -1);
                long long left = 0;
                ic::push_deferred(left);
                EXPECT_LE(left, bound);
                most = std::max(most, left);
                least = std::min(least, left);
            }
            EXPECT_GT(most, bound * 9 / 10);
            EXPECT_LT(least, bound / 10 + 1);
        }
    }
}

// Settings at the edge of their range: the bound doubles up to one day and
// no further (signed arithmetic that overflowed would make it 0, or worse),
// and a wait is never near an overflow of the clock.
TEST_F(Pacing, BackoffSettingsAreBoundedToADay) {
    const long long day = 24LL * 60 * 60 * 1000;
    struct Case {
        const char *label;
        long first, max;
        int failures;
    };
    const Case cases[] = {
        {"1 ms doubling to LONG_MAX, 70 failures in a row", 1, LONG_MAX, 70},
        {"LONG_MAX at once", LONG_MAX, LONG_MAX, 1},
        {"a day and a bit", day + 1, day + 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::pacing_reset();
        ic_hold(1 << 20);
        ic_backoff(c.first, c.max);
        long long most = 0;
        for (int draw = 0; draw < 50; ++draw) {
            ic::pacing_seed(7 + static_cast<uint64_t>(draw));
            ic::pacing_wait_over();
            for (int i = 0; i < c.failures; ++i) ic::after_push(true, -1);
            long long left = 0;
            ic::push_deferred(left);
            EXPECT_LE(left, day);
            most = std::max(most, left);
            ic::after_push(false, -1);  // the count of failures back to 0
        }
        EXPECT_GT(most, day / 2) << "the bound is a day, not less";
    }
}

// Children forked after the parent drew do not share its generator: each
// draws afresh (seeded anew in its own process), so agents forked together
// do not come back together.
TEST_F(Pacing, ForkedChildrenDrawTheirOwnWaits) {
    ic::pacing_seed(99);
    (void)ic::pacing_draw();  // the parent has drawn
    std::vector<uint64_t> draws;
    for (int child = 0; child < 3; ++child) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const uint64_t d = ic::pacing_draw();
            _exit(write(fds[1], &d, sizeof d) == sizeof d ? 0 : 1);
        }
        close(fds[1]);
        uint64_t d = 0;
        EXPECT_EQ(read(fds[0], &d, sizeof d), static_cast<ssize_t>(sizeof d));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        draws.push_back(d);
    }
    draws.push_back(ic::pacing_draw());  // what each child would have drawn with the parent's generator
    for (size_t i = 0; i < draws.size(); ++i) {
        for (size_t j = i + 1; j < draws.size(); ++j) EXPECT_NE(draws[i], draws[j]) << i << " and " << j;
    }
}

// 20 pushes 50 ms apart against a server that refuses with 503: the gaps
// between the requests that went grow as the bound does and never pass
// max_ms; a delivery sets the bound back.
TEST_F(Pacing, BackoffSpacesTheRequestsOfAFailingAgent) {
    std::atomic<bool> accepting{false};
    std::atomic<int> delivered_at{-1};  // the request that was taken
    SequenceServer server([&](int n, const Request &) {
        if (accepting) delivered_at = n;
        return Answer{Answer::after_body, accepting ? ok_204 : reply("HTTP/1.1 503 Service Unavailable", "")};
    });
    ic_influx_database("127.0.0.1", server.port(), "db");
    ic_hold(1 << 20);
    ic_backoff(100, 1000);
    ic::pacing_seed(7);
    int deferred = 0, line = 0;
    auto push_every_50ms = [&](int count) {
        for (int i = 0; i < count; ++i) {
            add_stamped_line(line++);
            StderrCapture err;
            ic_push();
            deferred += ic_push_status() == IC_PUSH_DEFERRED;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    push_every_50ms(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the last draw waited out
    accepting = true;
    push_every_50ms(1);
    EXPECT_EQ(ic_push_status(), 204);
    accepting = false;
    push_every_50ms(5);
    const std::vector<Request> requests = server.requests();
    EXPECT_GT(deferred, 0);
    ASSERT_GE(delivered_at, 0);
    // After the k-th failed request in a row the next goes after the draw,
    // at most its bound, and at most a push's period more.
    int k = 0;
    for (size_t i = 0; i + 1 < requests.size(); ++i) {
        if (static_cast<int>(i) == delivered_at) {
            k = 0;
            continue;
        }
        ++k;
        if (static_cast<int>(i + 1) == delivered_at) continue;  // the test's own wait came between
        const long long bound = std::min(100LL << std::min(k - 1, 10), 1000LL);
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(requests[i + 1].at - requests[i].at).count();
        EXPECT_LE(gap, bound + 50 + 40) << "after request " << i << ", failure " << k;
    }
}

// Agents restarted together: the first push after ic_spool loaded lines
// waits for a time drawn up to ic_backoff's first_ms, whichever of the two
// calls came first; one after a load of an empty file does not.
TEST_F(Pacing, TheFirstPushAfterASpoolLoadWaits) {
    char dir[] = "/tmp/ic-pacing-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/spool";
    const int dead = ic_test::refused_port();
    for (bool backoff_first : {true, false}) {
        for (bool lines_in_file : {true, false}) {
            SCOPED_TRACE(std::string(backoff_first ? "ic_backoff first" : "ic_spool first") +
                         (lines_in_file ? "" : ", an empty file"));
            ic::reset_state();
            ic_influx_database("127.0.0.1", dead, "db");
            ic_spool(path.c_str(), 1 << 20);
            if (lines_in_file) add_stamped_line(0);
            {
                StderrCapture err;
                ic_push();  // held: nobody listens
            }
            ic::reset_state();  // as a new process
            ic_influx_database("127.0.0.1", dead, "db");
            ic::pacing_seed(3);
            if (backoff_first) ic_backoff(500, 5000);
            ic_spool(path.c_str(), 1 << 20);
            if (!backoff_first) ic_backoff(500, 5000);
            add_stamped_line(1);
            StderrCapture err;
            ic_push();
            EXPECT_EQ(ic_push_status(), lines_in_file ? IC_PUSH_DEFERRED : IC_PUSH_NO_CONNECTION);
            if (lines_in_file) {
                long long left = 0;
                EXPECT_TRUE(ic::push_deferred(left));
                EXPECT_LE(left, 500);
            }
            ic_spool(nullptr, 0);
            unlink(path.c_str());
        }
    }
    rmdir(dir);
}

// ic_drain: a held batch of 10 MB goes 1 MB a push at most, oldest first,
// every line once; without ic_hold the call is refused.
TEST_F(Pacing, DrainSendsTheBacklogABudgetAtATime) {
    {
        StderrCapture err;
        ic_drain(1000000);
        EXPECT_EQ(err.text(), "warning: \"ic_drain needs ic_hold or ic_spool, ignored.\" max_bytes=1000000\n");
    }
    EXPECT_EQ(ic::drain_budget(), 0);
    SequenceServer server([](int, const Request &) { return Answer{Answer::after_body, ok_204}; });
    ic_influx_database("127.0.0.1", server.port(), "db");
    ic_hold(20 << 20);
    ic_drain(1000000);
    std::string lines;
    for (int i = 0; ic::output_char < 10000000; ++i) lines += add_stamped_line(i);
    int pushes = 0;
    for (; ic::output_char > 0 && pushes < 20; ++pushes) {
        ic_push();
        ASSERT_EQ(ic_push_status(), 204);
    }
    EXPECT_EQ(pushes, 11);  // the budget's line ends leave the last bytes to an eleventh
    const std::vector<Request> &requests = server.requests();
    ASSERT_EQ(requests.size(), 11u);
    for (const Request &r : requests) {
        EXPECT_LE(r.body.size(), 1000000u);
        EXPECT_GT(r.body.size(), 999900u * (&r != &requests.back()));
        EXPECT_EQ(r.body.back(), '\n');
    }
    EXPECT_EQ(bodies(requests), lines);
}

// The budget is exact to the byte: lines of 30 bytes, a push sends two under
// a budget of 60 (or 61), one under 59, and a first line longer than the
// budget alone; the rest stays held.
TEST_F(Pacing, DrainBudgetIsExactToTheByte) {
    const struct {
        long budget;
        size_t sent;
    } cases[] = {{60, 60}, {61, 60}, {59, 30}, {10, 30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.budget);
        ic::reset_state();
        SequenceServer server([](int, const Request &) { return Answer{Answer::after_body, ok_204}; });
        ic_influx_database("127.0.0.1", server.port(), "db");
        ic_hold(1 << 20);
        ic_drain(c.budget);
        std::string lines;
        for (int i = 0; i < 4; ++i) lines += add_stamped_line(i);
        ASSERT_EQ(lines.size(), 120u);
        ic_push();
        EXPECT_EQ(ic_push_status(), 204);
        const std::vector<Request> &requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body, lines.substr(0, c.sent));
        EXPECT_EQ(batch(), lines.substr(c.sent));
    }
}

// A 5xx that says the refusal is about the lines is refused for good, like
// a 400; a plain 503 may heal, and is held.
TEST_F(Pacing, ServerErrorsAreJudgedByTheirReason) {
    struct Case {
        const char *label;
        std::string answer;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"500 field type conflict",
         reply("HTTP/1.1 500 Internal Server Error", "",
               "{\"error\":\"failure writing points to database: field type conflict: input field \\\"v\\\" is type float\"}"),
         false},
        {"500 points beyond retention policy",
         reply("HTTP/1.1 500 Internal Server Error", "X-Influxdb-Error: points beyond retention policy dropped=1\r\n"), false},
        {"500 partial write", reply("HTTP/1.1 500 Internal Server Error", "", "{\"error\":\"partial write: unable to parse 'x'\"}"),
         false},
        {"503 plain", reply("HTTP/1.1 503 Service Unavailable", ""), true},
        {"500 engine", reply("HTTP/1.1 500 Internal Server Error", "", "{\"error\":\"timeout\"}"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        SequenceServer server([&](int, const Request &) { return Answer{Answer::after_body, c.answer}; });
        ic_influx_database("127.0.0.1", server.port(), "db");
        ic_hold(1 << 20);
        ic_split(30);
        std::string lines = add_stamped_line(0);
        lines += add_stamped_line(1);
        std::string text;
        {
            StderrCapture err;
            ic_push();
            text = err.text();
        }
        EXPECT_EQ(batch(), c.kept ? lines : "");
        // Refused for good, the next part still goes.
        EXPECT_EQ(server.requests().size(), c.kept ? 1u : 2u);
        EXPECT_EQ(text.find("batch kept") != std::string::npos, c.kept) << text;
    }
}

// One bad line among 1,000, on a server that refuses a whole request for
// it (as InfluxDB 2.x does): the halves go until it stands alone, the 999
// others are delivered once each, and it is dropped with a warning after
// its code and reason lines, within the bound on requests. Past the bound
// what is left of the part is dropped with one warning.
TEST_F(Pacing, TheBadLineOfAPartRefusedWholeIsFoundAndDropped) {
    const std::string refusal =
        reply("HTTP/1.1 400 Bad Request", "X-Influxdb-Error: unable to parse 'm v=x': invalid number\r\n");
    struct Case {
        const char *label;
        std::vector<int> bad;  // the lines the server refuses
        int dropped_by_bound;   // lines dropped when the bound runs out
    };
    const std::vector<Case> cases = {
        {"one bad line", {500}, 0},
        {"the first and the last", {0, 999}, 0},
        {"more bad lines than the bound finds", {10, 100, 200, 300, 400, 500, 600, 700, 800, 900}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        std::vector<std::string> bad_lines;
        std::string good;
        for (int i = 0; i < 1000; ++i) {
            const std::string line = add_stamped_line(i);
            if (std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end()) {
                bad_lines.push_back(line);
            } else {
                good += line;
            }
        }
        SequenceServer server(
            [&](int, const Request &r) {
                for (const std::string &line : bad_lines) {
                    if (r.body.find(line) != std::string::npos) return Answer{Answer::after_body, refusal};
                }
                return Answer{Answer::after_body, ok_204};
            },
            true);
        ic_influx_database("127.0.0.1", server.port(), "db");
        std::string text;
        {
            StderrCapture err;
            ic_push();
            text = err.text();
        }
        EXPECT_EQ(ic_push_status(), 400);
        const std::vector<Request> &requests = server.requests();
        std::string delivered;
        for (const Request &r : requests) {
            bool refused = false;
            for (const std::string &line : bad_lines) refused = refused || r.body.find(line) != std::string::npos;
            if (!refused) delivered += r.body;
        }
        size_t warned = 0;
        for (size_t at = 0; (at = text.find("warning: \"line refused, dropped.\" status=400 line=m v=", at)) != std::string::npos; ++at)
            ++warned;
        if (c.dropped_by_bound == 0) {
            EXPECT_EQ(delivered, good);
            EXPECT_EQ(warned, bad_lines.size());
            for (const std::string &line : bad_lines) {
                EXPECT_THAT(text, HasSubstr("reason -->unable to parse 'm v=x': invalid number<--\nwarning: \"line refused, "
                                            "dropped.\" status=400 line=" + line.substr(0, std::min<size_t>(line.find('\n'), 32)) + "\n"));
            }
            // 2 x log2(1000) + 8 a bad line, and the first request.
            EXPECT_LE(requests.size(), 1 + bad_lines.size() * 28);
        } else {
            EXPECT_LE(requests.size(), 1u + 64u);
            EXPECT_THAT(text, HasSubstr("warning: \"refused lines dropped, too many requests to find the bad ones.\" lines="));
            EXPECT_LT(warned, bad_lines.size());
            // Every line the server took came once, in order.
            EXPECT_EQ(good.find(delivered.substr(0, 64)), 0u);
        }
        EXPECT_EQ(batch(), "");
    }
}

}  // namespace
