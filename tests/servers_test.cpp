// Several servers against scripted peers: each server's wait, the next
// server taking a failed part (and the half of the time it may take), the
// rotation of IC_SERVERS_SPREAD, every line to every server under
// IC_SERVERS_EVERY with its own place, limit and counters, deferral only
// when every server waits, the status rules, and one server sending what it
// sent before, whatever ic_servers says.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sequence_server.h"
#include "stalling_server.h"
#include "support.h"

using ic_test::add_stamped_line;
using ic_test::Answer;
using ic_test::batch;
using ic_test::IcTest;
using ic_test::Request;
using ic_test::SequenceServer;
using ic_test::StallingPeer;
using ic_test::StderrCapture;
using testing::HasSubstr;
using testing::Not;

namespace {

class Servers : public IcTest {};

const std::string ok_204 = ic_test::reply_204_short;
const std::string busy_503 = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

// A peer whose answer the test switches: 204, 503, or (bad) 400 for good.
class Peer {
  public:
    enum Mode { ok, busy, bad };
    explicit Peer(Mode m = ok)
        : mode_(m), server_([this](int, const Request &) {
              const Mode m = mode_;
              return Answer{Answer::after_body,
                            m == ok     ? ok_204
                            : m == busy ? busy_503
                                        : std::string("HTTP/1.1 400 Bad Request\r\nX-Influxdb-Error: partial write: x\r\n"
                                                      "Content-Length: 0\r\n\r\n")};
          }, true) {}
    void set(Mode m) { mode_ = m; }
    int port() const { return server_.port(); }
    // Every body it took, in order (the peer stops taking connections).
    std::string bodies() {
        std::string all;
        for (const Request &r : server_.requests()) all += r.body;
        return all;
    }
    size_t requests() { return server_.requests().size(); }
    // The bodies of its requests from the k-th on, while it goes on.
    std::string bodies_from(size_t k) {
        std::string all;
        const std::vector<Request> got = server_.requests_so_far();
        for (size_t i = k; i < got.size(); ++i) all += got[i].body;
        return all;
    }
    size_t taken_so_far() { return server_.requests_so_far().size(); }

  private:
    std::atomic<Mode> mode_;
    SequenceServer server_;
};

std::string quiet_push() {
    StderrCapture err;
    ic_push();
    return err.text();
}

struct ic_counters whole() {
    struct ic_counters c {};
    ic_counters(&c, sizeof c);
    return c;
}

struct ic_counters of_server(int i) {
    struct ic_counters c {};
    ic_server_counters(i, &c, sizeof c);
    return c;
}

std::string where(int port) { return "127.0.0.1:" + std::to_string(port); }

// A refused first server: the same push goes on to the second (204, the
// batch done, the covered failure warned about with both named); the first
// then waits (1 s doubling without ic_backoff) and gets no connection, not
// even a refused one, until its wait is over; then it comes first again.
TEST_F(Servers, FailoverTakesThePartAtOnceAndTheFirstWaits) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        ic::reset_state();
        if (hold) ic_hold(1 << 20);
        Peer second, first;  // the first is set up later, on the dead one's port's place
        const int dead = ic_test::refused_port();
        ic_influx_database("127.0.0.1", dead, "db");
        ic_add_server("127.0.0.1", second.port());
        std::string lines = add_stamped_line(0);
        lines += add_stamped_line(1);
        const std::string text = quiet_push();
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_EQ(batch(), "");
        EXPECT_EQ(text, "warning: \"push failed, no connection, the next server takes the part.\" errno=111 "
                        "meaning=\"Connection refused\" server=" + where(dead) + " next=" + where(second.port()) + "\n");
        EXPECT_GT(ic::servers[0].not_before_ms, ic::clock_ms() + 500) << "a wait of 1 s began";
        // Within its wait the first gets no attempt at all.
        const struct ic_counters before = of_server(0);
        const std::string later = add_stamped_line(2);
        EXPECT_EQ(quiet_push(), "");
        EXPECT_EQ(of_server(0).connections, before.connections);
        EXPECT_EQ(of_server(0).pushes_deferred, before.pushes_deferred + 1) << "found in its wait";
        EXPECT_EQ(second.bodies(), lines + later);
        EXPECT_EQ(of_server(1).lines_delivered, 3u);
        EXPECT_EQ(of_server(0).pushes_failed, 1u);
        EXPECT_EQ(whole().lines_delivered, 3u);
        // Its wait over, the first server is tried first again.
        ic::pacing_wait_over();
        ic_influx_database("127.0.0.1", first.port(), "db");  // the list anew, a live first
        ic_add_server("127.0.0.1", ic_test::refused_port());
        const std::string last = add_stamped_line(3);
        EXPECT_EQ(quiet_push(), "");
        EXPECT_EQ(first.bodies(), last);
    }
}

// A first server that drops every SYN may take half of the time left
// while another server could take the part: the push still delivers to
// the second within its time limit. One that reads and never answers
// likewise.
TEST_F(Servers, AServerThatDoesNotAnswerTakesAtMostHalfTheTime) {
    for (StallingPeer::Mode mode : {StallingPeer::never_accept, StallingPeer::never_answer}) {
        SCOPED_TRACE(mode == StallingPeer::never_accept ? "drops SYNs" : "never answers");
        ic::reset_state();
        StallingPeer stall(mode);
        Peer second;
        ic_influx_database("127.0.0.1", stall.port(), "db");
        ic_add_server("127.0.0.1", second.port());
        ic_timeout(3000);
        const std::string lines = add_stamped_line(0);
        const std::string text = quiet_push();
        EXPECT_TRUE(stall.returned_in_time());
        EXPECT_EQ(ic_push_status(), 204) << text;
        EXPECT_THAT(text, HasSubstr("warning: \"push failed, out of time, the next server takes the part.\" errno=110"));
        EXPECT_EQ(second.bodies(), lines);
    }
}

// Deferred only when every server waits; a server whose wait is over gets
// the lines again. Without ic_hold a push while all wait loses its lines,
// with a warning.
TEST_F(Servers, DeferredOnlyWhenEveryServerWaits) {
    for (bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        ic::reset_state();
        if (hold) ic_hold(1 << 20);
        Peer a(Peer::busy), b(Peer::busy);
        ic_influx_database("127.0.0.1", a.port(), "db");
        ic_add_server("127.0.0.1", b.port());
        const std::string lines = add_stamped_line(0);
        const std::string text = quiet_push();  // a: 503, covered by b: 503, none left
        EXPECT_EQ(ic_push_status(), 503);
        EXPECT_THAT(text, HasSubstr("warning: \"push refused for now, the next server takes the part.\" status=503 "
                                    "server=" + where(a.port()) + " next=" + where(b.port()) + "\n"));
        EXPECT_EQ(batch(), hold ? lines : "");
        const std::string more = add_stamped_line(1);
        const std::string deferred = quiet_push();
        EXPECT_EQ(ic_push_status(), IC_PUSH_DEFERRED);
        EXPECT_EQ(deferred, hold ? "" : "warning: \"every server waits, lines dropped.\" lines=1 bytes=" +
                                            std::to_string(more.size()) + "\n");
        EXPECT_EQ(batch(), hold ? lines + more : "");
        // One wait over: that server is sent to, the other still waits.
        ic::servers[1].not_before_ms = 0;
        b.set(Peer::ok);
        const std::string last = add_stamped_line(2);
        EXPECT_EQ(quiet_push(), "");
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_EQ(b.bodies(), lines + (hold ? lines + more : "") + last);
        EXPECT_EQ(a.requests(), 1u);
        EXPECT_EQ(of_server(0).pushes_deferred, 2u);
        EXPECT_EQ(of_server(1).pushes_deferred, 1u);
    }
}

// IC_SERVERS_SPREAD: each push begins at the next server, from wherever the
// process's first draw put it: 30 pushes to 3 servers give each 10.
TEST_F(Servers, SpreadBeginsEachPushAtTheNextServer) {
    for (uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        ic::reset_state();
        ic::pacing_seed(seed);
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<Peer>());
        ic_influx_database("127.0.0.1", peers[0]->port(), "db");
        ic_add_server("127.0.0.1", peers[1]->port());
        ic_add_server("127.0.0.1", peers[2]->port());
        ic_servers(IC_SERVERS_SPREAD);
        for (int push = 0; push < 30; ++push) {
            add_stamped_line(push);
            ASSERT_EQ(quiet_push(), "");
        }
        for (auto &p : peers) EXPECT_EQ(p->requests(), 10u);
    }
}

// Each server keeps its own connection: spread over two with ic_keep_alive,
// ten pushes make one connection to each, which carries its five requests.
TEST_F(Servers, EachServerKeepsItsOwnConnection) {
    auto keeping = [](int, const Request &) { return Answer{Answer::after_body, ok_204, Answer::keep}; };
    SequenceServer a(keeping, true), b(keeping, true);
    ic_influx_database("127.0.0.1", a.port(), "db");
    ic_add_server("127.0.0.1", b.port());
    ic_servers(IC_SERVERS_SPREAD);
    ic_keep_alive(10000);
    for (int push = 0; push < 10; ++push) {
        add_stamped_line(push);
        ASSERT_EQ(quiet_push(), "");
        const int kept = (ic::servers[0].kept_fd != 0) + (ic::servers[1].kept_fd != 0);
        EXPECT_EQ(kept, push == 0 ? 1 : 2) << "push " << push;
        EXPECT_EQ(ic::sockfd, 0) << "kept by its server between pushes";
    }
    ic_keep_alive(0);
    EXPECT_EQ(ic::servers[0].kept_fd, 0);
    EXPECT_EQ(ic::servers[1].kept_fd, 0);
    for (SequenceServer *server : {&a, &b}) {
        const std::vector<Request> &got = server->requests();
        ASSERT_EQ(got.size(), 5u);
        for (const Request &r : got) EXPECT_EQ(r.connection, 0);
    }
    EXPECT_EQ(of_server(0).connections, 1u);
    EXPECT_EQ(of_server(1).connections, 1u);
    EXPECT_EQ(whole().connections, 2u);
}

// IC_SERVERS_EVERY: every line to every server. While the second fails,
// the first takes each push's lines at once and the second's wait lets it
// be; once it answers again it gets what it lacked, in order; both end
// with every line exactly once, and the batch keeps a line only until both
// are done with it.
TEST_F(Servers, EveryLineToEveryServerAtItsOwnPace) {
    ic_hold(1 << 20);
    Peer first, second(Peer::busy);
    ic_influx_database("127.0.0.1", first.port(), "db");
    ic_add_server("127.0.0.1", second.port());
    ic_servers(IC_SERVERS_EVERY);
    std::string lines, refused_first;
    for (int push = 0; push < 6; ++push) {
        const std::string line = add_stamped_line(push);
        lines += line;
        const std::string text = quiet_push();
        if (push == 0) {
            refused_first = line;
            EXPECT_EQ(ic_push_status(), 503) << "the status of the first server that did not take all";
            EXPECT_THAT(text, HasSubstr("warning: \"push refused for now, batch kept.\" status=503 kept=" +
                                        std::to_string(line.size()) + " server=" + where(second.port()) + "\n"));
        } else {
            EXPECT_EQ(text, "") << "the second waits: no attempt, nothing said";
        }
        EXPECT_EQ(batch(), lines) << "kept for the second";
    }
    EXPECT_EQ(of_server(0).lines_delivered, 6u);
    EXPECT_EQ(of_server(0).lines_held, 0u);
    EXPECT_EQ(of_server(1).lines_held, 6u);
    EXPECT_EQ(whole().lines_held, 6u);
    EXPECT_EQ(whole().lines_delivered, 0u) << "a line is delivered once every server took it";
    second.set(Peer::ok);
    ic::pacing_wait_over();
    const std::string last = add_stamped_line(6);
    EXPECT_EQ(quiet_push(), "");
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(batch(), "");
    EXPECT_EQ(first.bodies(), lines + last);
    EXPECT_EQ(second.bodies(), refused_first + lines + last);  // the one refused, then all it lacked
    EXPECT_EQ(whole().lines_delivered, 7u);
    EXPECT_EQ(of_server(1).lines_delivered, 7u);
    EXPECT_EQ(of_server(1).pushes_deferred, 5u);
}

// Under IC_SERVERS_EVERY the held batch keeps ic_hold's limit: the oldest
// lines a down server lacked are dropped for it alone (the one that took
// them keeps them delivered), and in the whole's counters, where a line
// any server lost is dropped. Each server's counters and the whole's keep
// their rule after every push; without ic_hold a down server loses its
// lines at once.
TEST_F(Servers, EveryKeepsTheLimitAndTheCountersRule) {
    for (bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        ic::reset_state();
        if (hold) ic_hold(100);  // three lines of 30 bytes
        Peer first, second(Peer::busy);
        ic_influx_database("127.0.0.1", first.port(), "db");
        ic_add_server("127.0.0.1", second.port());
        ic_servers(IC_SERVERS_EVERY);
        unsigned long long closed = 0;
        for (int push = 0; push < 5; ++push) {
            add_stamped_line(push);
            add_stamped_line(100 + push);
            closed += 2;
            quiet_push();
            ic::pacing_wait_over();  // the second is tried, and fails, every push
            const struct ic_counters w = whole(), a = of_server(0), b = of_server(1);
            EXPECT_EQ(w.lines_delivered + w.lines_refused + w.lines_dropped + w.lines_held, closed) << "push " << push;
            EXPECT_EQ(a.lines_delivered + a.lines_refused + a.lines_dropped + a.lines_held, closed) << "push " << push;
            EXPECT_EQ(b.lines_delivered + b.lines_refused + b.lines_dropped + b.lines_held, closed) << "push " << push;
            EXPECT_EQ(a.lines_delivered, closed);
            const unsigned long long kept = hold ? std::min(closed, 3ull) : 0;
            EXPECT_EQ(b.lines_held, kept);
            EXPECT_EQ(b.lines_dropped, closed - kept);
            EXPECT_EQ(w.lines_dropped, closed - kept);
        }
        EXPECT_EQ(first.requests(), 5u);
    }
}

// A folder of the test's own for spool files, removed at the end.
class SpoolDir {
  public:
    SpoolDir() {
        char tmpl[] = "/tmp/ic-servers-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~SpoolDir() { std::filesystem::remove_all(dir_); }
    std::string file(const char *name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Under IC_SERVERS_EVERY the spool keeps each server's place: after a
// restart (a new process: reset_state), each server gets exactly what it
// had not taken. A server the file has no place for (one added since, or
// any, in a file written without places) gets every line the file holds;
// the place of a server no longer in the list holds nothing back; under
// another way the batch has one place, the file's mark.
TEST_F(Servers, SpoolKeepsEachServersPlace) {
    const SpoolDir dir;
    const std::string path = dir.file("spool"), with_places = dir.file("with_places"), without = dir.file("without");
    // The same three servers throughout, so that each keeps its host:port,
    // which names its place.
    Peer first, second(Peer::busy), third;
    std::string lines;
    {
        // The first takes everything, the second refuses all of it.
        ic_influx_database("127.0.0.1", first.port(), "db");
        ic_add_server("127.0.0.1", second.port());
        ic_servers(IC_SERVERS_EVERY);
        ic_spool(path.c_str(), 1 << 20);
        for (int push = 0; push < 3; ++push) {
            lines += add_stamped_line(push);
            quiet_push();
            ic::pacing_wait_over();
        }
        ic_spool(nullptr, 0);
        EXPECT_EQ(first.bodies_from(0), lines);
        std::filesystem::copy_file(path, with_places);
        // The same held lines, written by one server that never answered:
        // a file with no place in it.
        ic::reset_state();
        std::filesystem::remove(path);
        ic_influx_database("127.0.0.1", ic_test::refused_port(), "db");
        ic_spool(path.c_str(), 1 << 20);
        for (int i = 0; i < 3; ++i) add_stamped_line(i);
        quiet_push();
        ic_spool(nullptr, 0);
        std::filesystem::copy_file(path, without);
    }
    second.set(Peer::ok);
    struct Case {
        const char *label;
        const std::string *file;
        bool first_listed;  // else the third, new to the file, in its place
        int how;
        bool first_gets_backlog, second_gets_backlog;
    };
    const Case cases[] = {
        {"both again: the first had all, the second gets all it lacked", &with_places, true, IC_SERVERS_EVERY, false,
         true},
        {"the first gone, a third added: every line to the third", &with_places, false, IC_SERVERS_EVERY, true, true},
        {"a file without places: every line to every server", &without, true, IC_SERVERS_EVERY, true, true},
        {"failover: one place, the file's mark", &with_places, true, IC_SERVERS_FAILOVER, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();  // as a new process
        std::filesystem::copy_file(*c.file, path, std::filesystem::copy_options::overwrite_existing);
        Peer &one = c.first_listed ? first : third;
        const size_t one_before = one.taken_so_far(), second_before = second.taken_so_far();
        ic_influx_database("127.0.0.1", one.port(), "db");
        ic_add_server("127.0.0.1", second.port());
        ic_servers(c.how);
        ic_spool(path.c_str(), 1 << 20);
        EXPECT_TRUE(batch() == lines);
        const std::string last = add_stamped_line(9);
        EXPECT_EQ(quiet_push(), "");
        EXPECT_EQ(batch(), "");
        EXPECT_TRUE(one.bodies_from(one_before) == (c.first_gets_backlog ? lines : "") + last);
        EXPECT_TRUE(second.bodies_from(second_before) ==
                    (c.second_gets_backlog ? lines + last : c.how == IC_SERVERS_EVERY ? last : ""));
        ic_spool(nullptr, 0);
    }
}

// With one server, whatever ic_servers says, a push sends what it sends
// without it and says the same, to the byte, at level 2.
TEST_F(Servers, OneServerIsOneServerWhateverTheWay) {
    std::string reference_request, reference_text;
    for (int how : {IC_SERVERS_FAILOVER, IC_SERVERS_SPREAD, IC_SERVERS_EVERY}) {
        SCOPED_TRACE(how);
        ic::reset_state();
        SequenceServer server([](int, const Request &) { return Answer{Answer::after_body, busy_503}; }, true);
        ic_influx_database("127.0.0.1", 8086, "db");
        ic_servers(how);
        ic_influx_database("127.0.0.1", server.port(), "db");  // the same port in every run's text
        ic_hold(1 << 20);
        ic_split(40);
        ic_backoff(60000, 60000);
        ic::pacing_seed(3);
        add_stamped_line(0);
        add_stamped_line(1);
        std::string text;
        {
            StderrCapture err;
            ic_debug(2);
            ic_push();
            ic_push();  // within the backoff's wait
            ic_debug(0);
            text = err.text();
        }
        EXPECT_EQ(ic_push_status(), IC_PUSH_DEFERRED);
        std::string request;
        for (const Request &r : server.requests()) request += r.header + r.body;
        const std::string port = std::to_string(server.port());
        for (std::string *t : {&text, &request}) {
            for (size_t at; (at = t->find(port)) != std::string::npos;) t->replace(at, port.size(), "PORT");
        }
        // The wait drawn: the same seed, the same wait; its ms left differ.
        const size_t deferred = text.find(" deferred, ");
        if (deferred != std::string::npos) text.erase(deferred, text.find('\n', deferred) - deferred);
        if (how == IC_SERVERS_FAILOVER) {
            reference_request = request;
            reference_text = text;
            EXPECT_THAT(text, HasSubstr("push refused for now, batch kept."));
        } else {
            EXPECT_EQ(request, reference_request);
            EXPECT_EQ(text, reference_text);
        }
    }
}

// What the calls refuse: a 17th server, a server before the first, a way
// that does not exist, an index past the list (zeros).
TEST_F(Servers, CallsRefuseWhatCannotBe) {
    {
        StderrCapture err;
        ic_add_server("127.0.0.1", 8086);
        EXPECT_EQ(err.text(), "warning: \"ic_add_server before ic_influx_database, ignored.\" host=127.0.0.1\n");
    }
    EXPECT_EQ(ic::server_count, 0);
    ic_influx_database("127.0.0.1", 8086, "db");
    for (int i = 1; i < 16; ++i) ic_add_server("127.0.0.1", 9000 + i);
    EXPECT_EQ(ic::server_count, 16);
    {
        StderrCapture err;
        ic_add_server("127.0.0.1", 9999);
        ic_servers(3);
        struct ic_counters c;
        memset(&c, 0xff, sizeof c);
        ic_server_counters(16, &c, sizeof c);
        EXPECT_EQ(c.requests, 0u);
        EXPECT_EQ(c.last_status, 0);
        EXPECT_EQ(err.text(), "warning: \"ic_add_server: at most 16 servers, ignored.\" host=127.0.0.1 port=9999\n"
                              "warning: \"ic_servers: no such way, ignored.\" how=3\n"
                              "warning: \"ic_server_counters: no server of that index, zeros.\" index=16 servers=16\n");
    }
    EXPECT_EQ(ic::server_count, 16);
    EXPECT_EQ(ic::servers_how, IC_SERVERS_FAILOVER);
    ic_influx_database("127.0.0.1", 8086, "db");
    EXPECT_EQ(ic::server_count, 1) << "the list anew";
}

// With more than one server the counters' line comes once for the whole
// and once for each server, tagged with it.
TEST_F(Servers, CountersLineForEachServer) {
    Peer a, b;
    ic_influx_database("127.0.0.1", a.port(), "db");
    ic_add_server("127.0.0.1", b.port());
    ic_tags("host=x");
    add_stamped_line(0);
    quiet_push();
    ic_timestamp(0);
    ic_counters_line("writer");
    const std::string text = batch();
    EXPECT_EQ(text.rfind("writer,host=x lines_delivered=1i,", 0), 0u) << text;
    EXPECT_THAT(text, HasSubstr("\nwriter,host=x,server=" + where(a.port()) + " lines_delivered=1i,"));
    EXPECT_THAT(text, HasSubstr("\nwriter,host=x,server=" + where(b.port()) + " lines_delivered=0i,"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

}  // namespace
