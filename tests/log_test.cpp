// ic_log: a sink gets the lines stderr would get, whole and with their
// kinds, at every trace level, across pushes and the fatal exit; calls made
// from inside the sink do nothing.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_server.h"
#include "sequence_server.h"
#include "support.h"

using ic_test::batch;
using ic_test::IcTest;
using ic_test::StderrCapture;

namespace {

struct Logged {
    int kind;
    std::string line;
    bool operator==(const Logged &o) const { return kind == o.kind && line == o.line; }
};

void PrintTo(const Logged &l, std::ostream *os) { *os << "{" << l.kind << ", \"" << l.line << "\"}"; }

void collect(int kind, const char *line, void *arg) {
    static_cast<std::vector<Logged> *>(arg)->push_back({kind, line});
}

// stderr's text as the sink should get it: its lines without their line
// feeds; a last line left unfinished comes as it is.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl - from));
    if (from < text.size()) lines.push_back(text.substr(from) + "<unfinished>");
    return lines;
}

std::vector<std::string> texts(const std::vector<Logged> &logged) {
    std::vector<std::string> out;
    for (const Logged &l : logged) out.push_back(l.line);
    return out;
}

// The kind a line of a push has: a warning by its first word, or a trace.
int kind_by_first_word(const std::string &line) {
    for (const char *word : {"warning: ", "code ", "reason "}) {
        if (line.compare(0, strlen(word), word) == 0) return IC_LOG_WARNING;
    }
    return IC_LOG_TRACE;
}

class Log : public IcTest {};

// --- the lines a sink gets, from the writers themselves -----------------

// Each case writes diagnostics as the library's layers do; the sink gets
// these lines and kinds.
TEST_F(Log, LinesAndKindsOfEachWriter) {
    struct Case {
        const char *label;
        std::function<void()> write;
        std::vector<Logged> lines;
    };
    const std::string long_text(3000, 'x');  // past the writer's buffer on the stack
    const Case cases[] = {
        {"a warning", [] { ic::say("warning: \"w.\" n=%d\n", 1); }, {{IC_LOG_WARNING, "warning: \"w.\" n=1"}}},
        {"a trace",
         [] { ic::say("ic_measure(\"%s\") count=%d\n", "m", 2); },
         {{IC_LOG_TRACE, "ic_measure(\"m\") count=2"}}},
        {"a refusal's status line and reason are warnings",
         [] {
             ic::say("code %d -->%s<--\n", 400, "HTTP/1.1 400 Bad Request");
             ic::say("reason -->%s<--\n", "partial write");
         },
         {{IC_LOG_WARNING, "code 400 -->HTTP/1.1 400 Bad Request<--"}, {IC_LOG_WARNING, "reason -->partial write<--"}}},
        {"a failed connect continued by the next trace is one line",
         [] {
             ic::say(" connect() call failed errno=%d", 111);
             ic::say("socket: trying to connect to \"%s\":%d\n", "::1", 1);
         },
         {{IC_LOG_TRACE, " connect() call failed errno=111socket: trying to connect to \"::1\":1"}}},
        {"a failed connect continued by a warning is a warning",
         [] {
             ic::say(" connect() call failed errno=%d", 111);
             ic::say("warning: \"push failed, no connection.\"\n");
         },
         {{IC_LOG_WARNING, " connect() call failed errno=111warning: \"push failed, no connection.\""}}},
        {"one trace of several lines is several lines, each a trace",
         [] { ic::say("buffer size=%d\nbuffer=<%s>\n", 9, "POST /\r\nHost: a\r\n\r\n"); },
         {{IC_LOG_TRACE, "buffer size=9"},
          {IC_LOG_TRACE, "buffer=<POST /\r"},
          {IC_LOG_TRACE, "Host: a\r"},
          {IC_LOG_TRACE, "\r"},
          {IC_LOG_TRACE, ">"}}},
        {"the dump of a body is traces, whatever its lines say",
         [] {
             ic::say("output size=%d output=\n<", 22);
             ic::say_bytes("warning: v=1i\nerror v=2i\n", 25);
             ic::say(">\n");
         },
         {{IC_LOG_TRACE, "output size=22 output="},
          {IC_LOG_TRACE, "<warning: v=1i"},
          {IC_LOG_TRACE, "error v=2i"},
          {IC_LOG_TRACE, ">"}}},
        {"an empty line", [] { ic::say("\n"); }, {{IC_LOG_TRACE, ""}}},
        {"a line longer than the buffer on the stack",
         [&long_text] { ic::say("warning: \"%s\"\n", long_text.c_str()); },
         {{IC_LOG_WARNING, "warning: \"" + long_text + "\""}}},
        {"an unfinished line waits", [] { ic::say("ic_push() size=%d", 3); }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        std::vector<Logged> got;
        StderrCapture err;
        ic_log(collect, &got);
        c.write();
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(err.text(), "");
    }
}

// A sink replaced (or taken away) while a line is unfinished gets it first:
// no piece of a line goes to another sink, or to stderr.
TEST_F(Log, UnfinishedLineGoesToTheSinkThatHasItsStart) {
    std::vector<Logged> first, second;
    StderrCapture err;
    ic_log(collect, &first);
    ic::say(" connect() call failed errno=%d", 111);
    ic_log(collect, &second);
    ic::say("warning: \"w.\"\n");
    ic::say("ic_push() size=%d", 7);
    ic_log(nullptr, nullptr);
    ic::say("ic_push complete\n");
    EXPECT_EQ(first, (std::vector<Logged>{{IC_LOG_TRACE, " connect() call failed errno=111"}}));
    EXPECT_EQ(second, (std::vector<Logged>{{IC_LOG_WARNING, "warning: \"w.\""}, {IC_LOG_TRACE, "ic_push() size=7"}}));
    EXPECT_EQ(err.text(), "ic_push complete\n");
}

// The sink may touch errno; the library's callers read it after tracing,
// and after ic_log, which hands an unfinished line to the sink it replaces.
TEST_F(Log, ErrnoIsKeptAcrossTheSink) {
    ic_log([](int, const char *, void *) { errno = EPIPE; }, nullptr);
    errno = EINTR;
    ic::say("warning: \"w.\"\n");
    EXPECT_EQ(errno, EINTR);
    ic::say_bytes("a\n", 2);
    EXPECT_EQ(errno, EINTR);
    ic::say("unfinished");
    ic_log(nullptr, nullptr);
    EXPECT_EQ(errno, EINTR);
}

// --- the same lines as stderr, across pushes of every outcome ------------

// Every push outcome at one trace level: delivered, refused with a reason,
// and no connection (nothing listens on port 1), with traces of the calls
// and a field with no line; into `sink` when it is given.
void pushes_of_every_outcome(int level, int port, std::vector<Logged> *sink) {
    ic::reset_state();
    if (sink != nullptr) ic_log(collect, sink);
    ic_debug(level);
    ic_influx_userpw("user", "secret-pw");
    ic_tags("host=a");
    ic_long("early", 1);
    for (int push = 0; push < 3; ++push) {
        ic_measure("disks");
        ic_sub("sda");
        ic_long("reads", push);
        ic_subend();
        ic_measureend();
        ic_measure("m");
        ic_float("v", 0.5);
        ic_measureend();
        ic_influx_database("127.0.0.1", push < 2 ? port : 1, "db");
        ic_push();
    }
}

// Even requests are delivered, odd ones refused with a reason that holds
// the password (masked in what is printed).
ic_test::Answer delivered_then_refused(int n, const ic_test::Request &) {
    ic_test::Answer a;
    const std::string body = "{\"error\":\"partial write: unable to parse 'x': bad, secret-pw\"}";
    a.reply = n % 2 == 0 ? std::string(ic_test::reply_204)
                         : "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    return a;
}

TEST_F(Log, SinkGetsTheLinesOfStderrAtEveryLevel) {
    ic_test::SequenceServer server(delivered_then_refused);  // one port for both runs: the traces name it
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        std::string on_stderr;
        {
            StderrCapture err;
            pushes_of_every_outcome(level, server.port(), nullptr);
            on_stderr = err.text();
        }
        std::vector<Logged> got;
        StderrCapture err;
        pushes_of_every_outcome(level, server.port(), &got);
        EXPECT_EQ(err.text(), "") << "with a sink, stderr gets nothing";
        EXPECT_EQ(texts(got), lines_of(on_stderr));
        for (const Logged &l : got) EXPECT_EQ(l.kind, kind_by_first_word(l.line)) << l.line;
        // What the runs hold, so that the comparison covers it.
        EXPECT_NE(on_stderr.find("reason -->"), std::string::npos);
        EXPECT_NE(on_stderr.find("warning: \"push failed, no connection.\""), std::string::npos);
        EXPECT_EQ(on_stderr.find("secret-pw"), std::string::npos);
        EXPECT_EQ(on_stderr.find(" connect() call failed errno=111socket create failed\n") != std::string::npos,
                  level != 0);
        EXPECT_EQ(on_stderr.find("output size=") != std::string::npos, level == 2);
    }
}

// --- the fatal exit -------------------------------------------------------

// A child process that runs `body` with its stdout and stderr on pipes
// (a fatal error pauses 2 s before it exits: children run side by side).
struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
};

Child start_child(const std::function<void()> &body) {
    Child c;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return c;
    fflush(stdout);
    fflush(stderr);
    c.pid = fork();
    if (c.pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        body();
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    c.out = out[0];
    c.err = err[0];
    return c;
}

struct Ended {
    int status = -1;
    std::string out, err;
};

// What the child wrote, once it has ended (or its pipes were closed).
Ended wait_child(const Child &c) {
    Ended e;
    if (c.pid < 0) return e;
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    for (int open = 2; open > 0 && poll(fds, 2, 30000) > 0;) {
        for (pollfd &p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                --open;
            } else {
                (p.fd == c.out ? e.out : e.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (const pollfd &p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int status = 0;
    waitpid(c.pid, &status, 0);
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return e;
}

// The sink of a child: each line as "<kind> <line>" on stdout, at once.
void print_line(int kind, const char *line, void *) {
    const std::string text = std::to_string(kind) + " " + line + "\n";
    (void)!write(1, text.data(), text.size());
}

// The fatal error and its note reach the sink (the error's message holds a
// line feed: two lines, both of the error), after a line left unfinished
// before them, and the process still ends with status 1.
TEST_F(Log, FatalLinesGoToTheSinkAndTheProcessEnds) {
    auto fatal = [](int level, bool sink) {
        return [level, sink] {
            if (sink) ic_log(print_line, nullptr);
            ic_debug(level);
            ic::say(" connect() call failed errno=%d", 111);
            ic_influx_database("1::2::3", 8086, "db");
        };
    };
    std::vector<Child> children;
    for (int level : {0, 1, 2}) {
        children.push_back(start_child(fatal(level, false)));
        children.push_back(start_child(fatal(level, true)));
    }
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        const Ended plain = wait_child(children[static_cast<size_t>(2 * level)]);
        const Ended sunk = wait_child(children[static_cast<size_t>(2 * level + 1)]);
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(sunk.status, 1);
        EXPECT_EQ(sunk.err, "");
        const std::vector<std::string> lines = lines_of(plain.err);
        ASSERT_EQ(lines.size(), level == 0 ? 3U : 4U) << plain.err;
        std::string want;
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool trace = level != 0 && i == 0;  // ic_influx(ipaddr=...)
            const int kind = trace ? IC_LOG_TRACE : i + 1 == lines.size() ? IC_LOG_NOTE : IC_LOG_ERROR;
            want += std::to_string(kind) + " " + lines[i] + "\n";
        }
        EXPECT_EQ(sunk.out, want);
        // The line left unfinished is continued by the trace or the error.
        const std::string start = level == 0 ? " connect() call failed errno=111error: \"influx host"
                                             : " connect() call failed errno=111ic_influx(";
        EXPECT_EQ(plain.err.rfind(start, 0), 0U) << plain.err;
    }
}

// --- calls from inside the sink ------------------------------------------

// The sink calls every call of the library on each line it gets: each does
// nothing (the batch, the settings and the lines logged stay as they were,
// nothing reaches stderr, nothing recurses), and the calls that only read
// answer. At level 0 the lines are warnings, with a line open.
TEST_F(Log, CallsFromInsideTheSinkDoNothing) {
    struct Seen {
        int lines = 0;
        int depth = 0;
        int deepest = 0;
        bool reads_answer = true;
        bool batch_kept = true;
    };
    auto sink = [](int, const char *, void *arg) {
        Seen &s = *static_cast<Seen *>(arg);
        ++s.lines;
        s.deepest = std::max(s.deepest, ++s.depth);
        const std::string before = batch();
        char value[] = "v";
        ic_debug(0);
        ic_log(nullptr, nullptr);
        ic_escape(1);
        ic_tags("x=y");
        ic_tag("k", "v");
        ic_timestamp(5);
        ic_precision("s");
        ic_trim(1);
        ic_measure("from_sink");
        ic_sub("s");
        ic_long("l", 1);
        ic_double("d", 1);
        ic_float("f", 1);
        ic_bool("b", 1);
        ic_string("s", value);
        ic_subend();
        ic_measureend();
        ic_counters_line("c");
        ic_influx_database("127.0.0.1", 9, "other");
        ic_influx_userpw("u", "p");
        ic_proxy("127.0.0.1", 3128, nullptr, nullptr);
        ic_timeout(1);
        ic_keep_alive(1000);
        ic_hold(1000);
        ic_split(10);
        ic_backoff(1, 2);
        ic_drain(10);
        ic_basic_auth(1);
        ic_token("t");
        ic_bucket("o", "b");
        ic_write_path("/x");
        ic_gzip(7);
        ic_spool("/nonexistent/dir/spool", 10);
        ic_push();
        struct ic_counters c;
        ic_counters(&c, sizeof c);
        s.reads_answer = s.reads_answer && strcmp(ic_status_text(ic_push_status()), "unknown") == 0 &&
                         strcmp(ic_version(), "") != 0 && c.pushes == 0;
        s.batch_kept = s.batch_kept && batch() == before;
        --s.depth;
    };
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        ic::reset_state();
        Seen seen;
        const long long kept_life = ic::kept_life_ms;
        StderrCapture err;
        ic_log(sink, &seen);
        ic_debug(level);
        ic_tags("host=a");
        ic_measure("m");
        ic_long("v", 1);
        ic_precision("bad");  // a warning at every level
        ic_measureend();
        EXPECT_EQ(seen.lines, level == 0 ? 1 : 6);
        EXPECT_EQ(seen.deepest, 1);
        EXPECT_TRUE(seen.reads_answer);
        EXPECT_TRUE(seen.batch_kept);
        EXPECT_EQ(batch(), "m,host=a v=1i   \n");
        // The settings the sink tried to change are as they were.
        EXPECT_EQ(ic::debug, level);
        EXPECT_EQ(ic::escape, 0);
        EXPECT_EQ(std::string(ic::influx_tags), "host=a");
        EXPECT_EQ(ic::timestamp_len, 0);
        EXPECT_STREQ(ic::precision, "");
        EXPECT_EQ(ic::trim, 0);
        EXPECT_EQ(ic::hold_max, 0);
        EXPECT_EQ(ic::split_max, 0);
        EXPECT_EQ(ic::push_timeout, 0);
        EXPECT_EQ(ic::servers[0].influx_port, 0);
        EXPECT_EQ(ic::basic_auth, 0);
        EXPECT_STREQ(ic::text_of(ic::token), "");
        EXPECT_STREQ(ic::text_of(ic::write_path), "");
        EXPECT_STREQ(ic::proxy_hostname, "");
        EXPECT_EQ(ic::gzip_level, 0);
        EXPECT_EQ(ic::kept_life_ms, kept_life);
        EXPECT_FALSE(ic::keeping_alive());
        ic_precision("bad");
        EXPECT_EQ(seen.lines, level == 0 ? 2 : 8) << "the sink is still the one set";
        EXPECT_EQ(err.text(), "");
    }
}

}  // namespace
