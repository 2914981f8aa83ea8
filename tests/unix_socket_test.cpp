// The server over a Unix socket (ic_unix_socket) against a peer of the
// test's own on a socket in a temporary folder: the request as over TCP to
// the byte, no lookup, kept connections, the time limit, a socket that is
// not there (held, then delivered), the proxy not used, ic_https refused,
// and back to TCP.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_proxy.h"
#include "sequence_server.h"
#include "support.h"

using ic_test::add_stamped_line;
using ic_test::batch;
using ic_test::IcTest;
using ic_test::StderrCapture;
using testing::HasSubstr;

namespace {

class UnixSocket : public IcTest {};

// A peer on a Unix socket: it answers each request with `reply` and keeps
// the connection for the next (or closes it when `close_after`); with
// `silent` it reads and never answers. It records the requests and how
// many connections came. Every wait is bounded.
class UnixPeer {
  public:
    explicit UnixPeer(const std::string &path, std::string reply = ic_test::reply_204_short, bool close_after = false,
                      bool silent = false)
        : path_(path), reply_(std::move(reply)), close_after_(close_after), silent_(silent) {
        unlink(path.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) abort();
        thread_ = std::thread([this] { run(); });
    }
    ~UnixPeer() {
        stop();
        close(fd_);
        unlink(path_.c_str());
    }
    UnixPeer(const UnixPeer &) = delete;
    UnixPeer &operator=(const UnixPeer &) = delete;
    // The requests, once the peer has stopped.
    const std::vector<std::string> &requests() {
        stop();
        return requests_;
    }
    int connections() {
        stop();
        return connections_;
    }

  private:
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    static bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    void serve(int fd) {
        std::string in;
        char buf[65536];
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                if (!readable(fd, 3000)) return;
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<size_t>(n));
            }
            const size_t cl = in.find("Content-Length: ");
            const size_t want = end + 4 + (cl < end ? std::strtoull(in.c_str() + cl + 16, nullptr, 10) : 0);
            while (in.size() < want) {
                if (!readable(fd, 3000)) return;
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<size_t>(n));
            }
            requests_.push_back(in.substr(0, want));
            in.erase(0, want);
            if (silent_) {
                readable(fd, 3000);  // until the client gives up
                return;
            }
            send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            if (close_after_) return;
        }
    }
    void run() {
        while (!stopping_) {
            if (!readable(fd_, 20)) continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) break;
            ++connections_;
            serve(c);
            close(c);
        }
    }
    std::string path_, reply_;
    bool close_after_, silent_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::vector<std::string> requests_;
    int connections_ = 0;
    std::thread thread_;
};

std::string socket_path(const char *name) {
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/ic-unix-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    return dir + "/" + name;
}

std::string quiet_push() {
    StderrCapture err;
    ic_push();
    return err.text();
}

// The request over the socket is the one over TCP, to the byte, and the
// host is not looked up (a name that does not exist is no fatal error).
TEST_F(UnixSocket, SameRequestAsOverTcpAndNoLookup) {
    std::string over_tcp;
    {
        ic_test::SequenceServer tcp([](int, const ic_test::Request &) {
            return ic_test::Answer{ic_test::Answer::after_body, ic_test::reply_204_short};
        });
        ic_influx_database("127.0.0.1", tcp.port(), "db");
        ic_influx_userpw("u", "p");
        add_stamped_line(0);
        EXPECT_EQ(quiet_push(), "");
        over_tcp = tcp.requests().at(0).header + tcp.requests().at(0).body;
        const std::string port = std::to_string(tcp.port());
        over_tcp.replace(over_tcp.find("127.0.0.1:" + port), 10 + port.size(), "no-such-host.invalid:8086");
    }
    ic::reset_state();
    UnixPeer peer(socket_path("same"));
    ic_unix_socket(socket_path("same").c_str());  // before the server: its name is never looked up
    ic_influx_database("no-such-host.invalid", 8086, "db");
    ic_influx_userpw("u", "p");
    add_stamped_line(0);
    EXPECT_EQ(quiet_push(), "");
    EXPECT_EQ(ic_push_status(), 204);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], over_tcp);
}

// Kept connections, the counters and the time limit are as over TCP.
TEST_F(UnixSocket, KeptConnectionCountersAndTimeLimit) {
    {
        UnixPeer peer(socket_path("kept"));
        ic_influx_database("localhost", 8086, "db");
        ic_unix_socket(socket_path("kept").c_str());
        ic_keep_alive(10000);
        for (int i = 0; i < 3; ++i) {
            add_stamped_line(i);
            EXPECT_EQ(quiet_push(), "");
        }
        ic_keep_alive(0);
        EXPECT_EQ(peer.connections(), 1);
        EXPECT_EQ(peer.requests().size(), 3u);
        struct ic_counters c;
        ic_counters(&c, sizeof c);
        EXPECT_EQ(c.lines_delivered, 3u);
        EXPECT_EQ(c.connections, 1u);
    }
    ic::reset_state();
    UnixPeer silent(socket_path("silent"), "", false, true);
    ic_influx_database("localhost", 8086, "db");
    ic_unix_socket(socket_path("silent").c_str());
    ic_timeout(300);
    ic_hold(1 << 20);
    add_stamped_line(0);
    const std::string text = quiet_push();
    EXPECT_EQ(ic_push_status(), IC_PUSH_TIMED_OUT);
    EXPECT_THAT(text, HasSubstr("push failed, out of time, batch kept.\" errno=110"));
    EXPECT_THAT(text, HasSubstr(" socket=" + socket_path("silent") + " kept="));
}

// A socket that is not there fails the push as no connection, with errno
// and the path; ic_hold keeps the batch, and once the server's socket is
// there the next push delivers it.
TEST_F(UnixSocket, MissingSocketIsNoConnectionAndHeld) {
    const std::string path = socket_path("later");
    unlink(path.c_str());
    ic_influx_database("localhost", 8086, "db");
    ic_unix_socket(path.c_str());
    ic_hold(1 << 20);
    const std::string first = add_stamped_line(0);
    const std::string text = quiet_push();
    EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
    EXPECT_EQ(text, "warning: \"push failed, no connection, batch kept.\" errno=2 meaning=\"No such file or directory\" "
                    "server=localhost:8086 socket=" + path + " kept=" + std::to_string(first.size()) + "\n");
    EXPECT_EQ(batch(), first);
    UnixPeer peer(path);
    const std::string second = add_stamped_line(1);
    EXPECT_EQ(quiet_push(), "");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(peer.requests()[0].find(first + second), std::string::npos);
}

// The socket's server is reached directly, never through ic_proxy; NULL
// goes back to TCP (and to the proxy).
TEST_F(UnixSocket, NoProxyForTheSocketAndBackToTcp) {
    ic_test::FakeProxy proxy({});
    UnixPeer peer(socket_path("direct"));
    ic_proxy("127.0.0.1", proxy.port(), nullptr, nullptr);
    ic_influx_database("192.0.2.1", 8086, "db");
    ic_unix_socket(socket_path("direct").c_str());
    add_stamped_line(0);
    EXPECT_EQ(quiet_push(), "");
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].rfind("POST /write?db=db", 0), 0u) << "origin form, as without a proxy";
    ic_unix_socket(nullptr);
    add_stamped_line(1);
    quiet_push();
    const std::vector<std::string> heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("POST http://192.0.2.1:8086/write?db=db", 0), 0u);
}

// influxd serves plain HTTP on its socket: ic_https with a socket is
// refused with a warning, in either order, and changes nothing.
TEST_F(UnixSocket, HttpsIsRefusedWithASocket) {
    const std::string path = socket_path("https");
    ic_influx_database("localhost", 8086, "db");
    ic_unix_socket(path.c_str());
    {
        StderrCapture err;
        ic_https(nullptr);
        EXPECT_EQ(err.text(), "warning: \"ic_https over a Unix socket refused: a server's socket speaks plain HTTP.\" "
                              "path=" + path + "\n");
    }
    EXPECT_FALSE(ic::tls_wanted());
    ic_unix_socket(nullptr);
    ic_https(nullptr);
    {
        StderrCapture err;
        ic_unix_socket(path.c_str());
        EXPECT_EQ(err.text(), "warning: \"ic_unix_socket with ic_https refused: a server's socket speaks plain HTTP.\" "
                              "path=" + path + "\n");
    }
    EXPECT_STREQ(ic::servers[0].unix_path, "");
}

}  // namespace
