// A peer on 127.0.0.1 in a thread of the test that takes as many
// connections as come, one at a time, and answers each request as the
// test's function says from the request's header: a reply, sent before the
// body is read (as influxd sends its 413 from the Content-Length), or after
// it; or a reset. After a reply it closes the connection, or keeps it open
// for the next request (for a while, or until the client closes it), or
// resets it when the next request comes. It records every request and the
// connection it came on. Every wait is bounded, so a broken client cannot
// hang a test.
#ifndef IC_TEST_SEQUENCE_SERVER_H
#define IC_TEST_SEQUENCE_SERVER_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace ic_test {

struct Request {
    std::string header;  // up to and with the blank line
    std::string body;    // as much of it as was read
    size_t content_length = 0;
    int connection = 0;  // the number of the connection it came on (0, 1, ...)
    std::chrono::steady_clock::time_point at{};  // when its header was in
};

struct Answer {
    enum When { after_body, before_body, reset } when = after_body;  // reset: once the body is in
    std::string reply;
    // After the reply: close, or wait on the connection for the next request
    // (until the client closes it, or for idle_close_ms when that is not 0),
    // or wait and reset it as soon as the next request begins.
    enum Then { close, keep, reset_at_next } then = close;
    int idle_close_ms = 0;
    std::string later = "";  // sent 50 ms after the reply, unasked
};

class SequenceServer {
  public:
    // `answer` is called with the number of the request (0, 1, ...) and the
    // request's header, its body not yet read; with `sees_body`, once the
    // body is in (an answer before the body is then none).
    explicit SequenceServer(std::function<Answer(int, const Request &)> answer, bool sees_body = false)
        : answer_(std::move(answer)), sees_body_(sees_body) {
        listen_fd_ = listen_loopback(0, port_);
        if (listen_fd_ < 0) throw std::runtime_error("sequence server cannot listen: " + std::string(strerror(errno)));
        thread_ = std::thread([this] { run(); });
    }
    SequenceServer(const SequenceServer &) = delete;
    SequenceServer &operator=(const SequenceServer &) = delete;
    ~SequenceServer() {
        stop();
        close(listen_fd_);
    }

    int port() const { return port_; }

    // The requests so far, while it goes on taking connections.
    std::vector<Request> requests_so_far() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Stops taking connections; the requests so far.
    const std::vector<Request> &requests() {
        stop();
        return requests_;
    }

  private:
    static constexpr int wait_ms = 10000;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    static bool wait_in(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    // Reads until the header is in; false when it never came whole.
    static bool read_header(int fd, Request &r, std::string &extra) {
        char buf[65536];
        while (r.header.find("\r\n\r\n") == std::string::npos) {
            if (!wait_in(fd, wait_ms)) return false;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            r.header.append(buf, static_cast<size_t>(n));
        }
        const size_t end = r.header.find("\r\n\r\n") + 4;
        extra = r.header.substr(end);
        r.header.resize(end);
        const size_t cl = r.header.find("Content-Length: ");
        if (cl != std::string::npos) r.content_length = std::strtoull(r.header.c_str() + cl + 16, nullptr, 10);
        return true;
    }

    static void read_body(int fd, Request &r) {
        char buf[65536];
        while (r.body.size() < r.content_length) {
            if (!wait_in(fd, wait_ms)) return;
            const ssize_t n = recv(fd, buf, std::min(sizeof buf, r.content_length - r.body.size()), 0);
            if (n <= 0) return;
            r.body.append(buf, static_cast<size_t>(n));
        }
    }

    static void reset(int fd) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }

    void record(Request &r) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(r));
    }

    // Serves the requests of one connection until it is closed; a
    // connection that brought none counts as one, as when each had one.
    void serve(int fd, int connection, int &number) {
        Answer::Then then = Answer::close;
        int idle_ms = wait_ms;
        bool served = false;
        for (;;) {
            if (served && !wait_in(fd, idle_ms)) break;  // idle: closed as a server's idle timer does
            Request r;
            r.connection = connection;
            std::string extra;
            if (!read_header(fd, r, extra)) break;
            r.at = std::chrono::steady_clock::now();
            r.body = extra;
            if (then == Answer::reset_at_next) {  // recorded, never answered
                record(r);
                reset(fd);
                return;
            }
            if (sees_body_) read_body(fd, r);
            const Answer a = answer_(number++, r);
            served = true;
            if (a.when != Answer::before_body && !sees_body_) read_body(fd, r);
            if (a.when == Answer::reset) {
                record(r);
                reset(fd);
                return;
            }
            send(fd, a.reply.data(), a.reply.size(), MSG_NOSIGNAL);
            record(r);
            if (!a.later.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                send(fd, a.later.data(), a.later.size(), MSG_NOSIGNAL);
            }
            then = a.then;
            idle_ms = a.idle_close_ms != 0 ? a.idle_close_ms : wait_ms;
            if (then == Answer::close) break;
        }
        if (!served) ++number;
        // As Go's server does: the reply out, then the body the client
        // still sends is read and dropped for a while before the close, so
        // that the close resets nothing the client has yet to read.
        shutdown(fd, SHUT_WR);
        char buf[65536];
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < until && wait_in(fd, 50) && recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
    }

    void run() {
        int number = 0;
        for (int connection = 0; !stopping_ || wait_in(listen_fd_, 0);) {
            if (!wait_in(listen_fd_, 20)) continue;
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) break;
            serve(fd, connection++, number);
        }
    }

    std::function<Answer(int, const Request &)> answer_;
    bool sees_body_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

inline const char *const reply_413 =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: application/json\r\n"
    "X-Influxdb-Error: Request Entity Too Large\r\nConnection: close\r\nContent-Length: 37\r\n\r\n"
    "{\"error\":\"Request Entity Too Large\"}\n";

inline const char *const reply_204_short = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

}  // namespace ic_test

#endif  // IC_TEST_SEQUENCE_SERVER_H
