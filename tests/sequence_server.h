// A peer on 127.0.0.1 in a thread of the test that takes one request per
// connection, as many connections as come, and answers each as the test's
// function says from the request's header: a reply, sent before the body is
// read (as influxd sends its 413 from the Content-Length), or after it; or
// a reset. It records every request. Every wait is bounded, so a broken
// client cannot hang a test.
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
};

struct Answer {
    enum When { after_body, before_body, reset } when = after_body;  // reset: once the body is in
    std::string reply;
    bool idle = false;  // after the reply, the connection is kept open until the client closes it
};

class SequenceServer {
  public:
    // `answer` is called with the number of the connection (0, 1, ...) and
    // the request's header, its body not yet read.
    explicit SequenceServer(std::function<Answer(int, const Request &)> answer) : answer_(std::move(answer)) {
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

    void serve(int fd, int number) {
        Request r;
        std::string extra;
        if (!read_header(fd, r, extra)) {
            close(fd);
            return;
        }
        r.body = extra;
        const Answer a = answer_(number, r);
        if (a.when != Answer::before_body) read_body(fd, r);
        if (a.when == Answer::reset) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            send(fd, a.reply.data(), a.reply.size(), MSG_NOSIGNAL);
            if (a.idle) {
                char buf[4096];
                while (wait_in(fd, wait_ms) && recv(fd, buf, sizeof buf, 0) > 0) {
                }
            }
            // As Go's server does: the reply out, then the body the client
            // still sends is read and dropped for a while before the close,
            // so that the close resets nothing the client has yet to read.
            shutdown(fd, SHUT_WR);
            char buf[65536];
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (std::chrono::steady_clock::now() < until && wait_in(fd, 50) && recv(fd, buf, sizeof buf, 0) > 0) {
            }
        }
        close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(r));
    }

    void run() {
        for (int number = 0; !stopping_ || wait_in(listen_fd_, 0); ++number) {
            if (!wait_in(listen_fd_, 20)) {
                --number;
                continue;
            }
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) break;
            serve(fd, number);
        }
    }

    std::function<Answer(int, const Request &)> answer_;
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
