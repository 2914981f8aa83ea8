// An HTTP proxy on 127.0.0.1 in a thread of the test: it records what each
// connection sends it first (a request in absolute form, or CONNECT) and
// answers as the test says: a plain request with a canned reply (request
// after request on one connection, until the client closes it); CONNECT
// with a reply (the first one with a reply of its own, when given) and,
// after a 2xx (past any 1xx), a tunnel to 127.0.0.1:tunnel_port that it
// relays both ways until either side closes; or a reset, or silence. Every
// wait is bounded, so a broken client cannot hang a test.
#ifndef IC_TEST_FAKE_PROXY_H
#define IC_TEST_FAKE_PROXY_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace ic_test {

class FakeProxy {
  public:
    struct Options {
        enum Act { reply, reset, stall } act = reply;
        std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";  // to a plain request
        std::string connect_answer = "HTTP/1.1 200 Connection established\r\n\r\n";   // to CONNECT
        std::string first_connect_answer = "";  // to the first CONNECT instead, when not empty
        int tunnel_port = 0;  // where a tunnel goes
    };

    explicit FakeProxy(Options options) : options_(std::move(options)) {
        listen_fd_ = listen_loopback(0, port_);
        if (listen_fd_ < 0) throw std::runtime_error("fake proxy cannot listen: " + std::string(strerror(errno)));
        thread_ = std::thread([this] { run(); });
    }
    FakeProxy(const FakeProxy &) = delete;
    FakeProxy &operator=(const FakeProxy &) = delete;
    ~FakeProxy() {
        stop();
        close(listen_fd_);
    }

    int port() const { return port_; }
    // What came on each connection before the proxy answered (for CONNECT,
    // its header; for plain requests, all of them with their bodies).
    std::vector<std::string> heads() {
        stop();
        return heads_;
    }

  private:
    static constexpr int wait_ms = 10000;

    static bool wait_in(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Reads one request: its header and, by its Content-Length, its body.
    static bool read_request(int fd, std::string &got) {
        char buf[65536];
        size_t end;
        while ((end = got.find("\r\n\r\n")) == std::string::npos) {
            if (!wait_in(fd, wait_ms)) return false;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
        }
        const size_t cl = got.find("Content-Length: ");
        const size_t want = end + 4 + (cl != std::string::npos && cl < end ? std::strtoull(got.c_str() + cl + 16, nullptr, 10) : 0);
        while (got.size() < want) {
            if (!wait_in(fd, wait_ms)) return false;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Whether an answer to CONNECT opens the tunnel: its final status (past
    // any 1xx) is a 2xx.
    static bool opens_tunnel(const std::string &answer) {
        size_t at = 0;
        while (answer.compare(at, 10, "HTTP/1.1 1") == 0) {
            const size_t end = answer.find("\r\n\r\n", at);
            if (end == std::string::npos) return false;
            at = end + 4;
        }
        return answer.compare(at, 10, "HTTP/1.1 2") == 0 || answer.compare(at, 10, "HTTP/1.0 2") == 0;
    }

    // Bytes both ways between the client and the server until either closes.
    void relay(int client, int server) {
        char buf[65536];
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!stopping_ && poll(p, 2, wait_ms) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0) continue;
                const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
    }

    void serve(int fd) {
        std::string got;
        if (options_.act == Options::stall) {  // reads, never answers, until the client goes
            for (int i = 0; i < wait_ms / 100 && !stopping_; ++i) {
                if (!wait_in(fd, 100)) continue;
                char buf[4096];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            record(got);
            return;
        }
        if (!read_request(fd, got)) {
            record(got);
            return;
        }
        if (options_.act == Options::reset) {
            record(got);
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            return;
        }
        if (got.rfind("CONNECT ", 0) == 0) {
            const bool first = connects_++ == 0;
            const std::string &answer =
                first && !options_.first_connect_answer.empty() ? options_.first_connect_answer : options_.connect_answer;
            record(got);
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (!opens_tunnel(answer) || options_.tunnel_port == 0) return;
            const int server = connect_loopback(options_.tunnel_port);
            if (server < 0) return;
            relay(fd, server);
            close(server);
            return;
        }
        // Plain requests, one after the other, while the client keeps the connection.
        for (;;) {
            send(fd, options_.answer.data(), options_.answer.size(), MSG_NOSIGNAL);
            std::string next;
            if (!read_request(fd, next)) break;
            got += next;
        }
        record(got);
    }

    void record(const std::string &got) {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(got);
    }

    void run() {
        while (!stopping_ || wait_in(listen_fd_, 0)) {
            if (!wait_in(listen_fd_, 20)) continue;
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) break;
            serve(fd);
            close(fd);
        }
    }

    Options options_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> heads_;
    int connects_ = 0;  // CONNECTs answered, on the proxy's thread
    std::thread thread_;
};

}  // namespace ic_test

#endif  // IC_TEST_FAKE_PROXY_H
