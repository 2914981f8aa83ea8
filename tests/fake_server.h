// A scripted HTTP peer on 127.0.0.1 in a thread of the test: it records the
// request bytes and answers, closes or resets as the case says. Every wait
// is bounded, so a broken client cannot hang a test.
#ifndef IC_TEST_FAKE_SERVER_H
#define IC_TEST_FAKE_SERVER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace ic_test {

struct Script {
    enum Action {
        answer,         // read the whole request, then send the pieces and close
        close_at_once,  // accept and close without reading
        reset_at_once,  // accept and reset without reading
        reset_after,    // read reset_after_bytes, then reset
        close_after_first_read,  // read what came first (a TLS hello, say), then close
    };
    Action action = answer;
    std::vector<std::string> pieces;  // sent one by one, 30 ms apart
    size_t reset_after_bytes = 0;
    int receive_buffer = 0;  // SO_RCVBUF of the listener when not 0 (a slow reader)
    int read_delay_us = 0;   // pause between reads when not 0
};

// A peer that reads the whole request, then sends these pieces.
inline Script answering(std::vector<std::string> pieces) {
    Script s;
    s.pieces = std::move(pieces);
    return s;
}

inline const char *const reply_204 =
    "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nRequest-Id: 1\r\n"
    "X-Influxdb-Version: 1.6.7\r\nDate: Tue, 22 Dec 2026 02:00:00 GMT\r\n\r\n";

// Reply text as the received-bytes trace shows it: CR and LF as \r and \n
// (the other bytes of the replies these tests trace need no escape).
inline std::string traced(const std::string &reply) {
    std::string out;
    for (char c : reply) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

class FakeServer {
  public:
    explicit FakeServer(Script script, int port = 0) : script_(std::move(script)) {
        listen_fd_ = listen_loopback(port, port_, script_.receive_buffer);
        if (listen_fd_ < 0) throw std::runtime_error("fake server cannot listen: " + std::string(strerror(errno)));
        thread_ = std::thread([this] { run(); });
    }
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;
    ~FakeServer() {
        join();
        close(listen_fd_);
    }

    int port() const { return port_; }
    bool connected() {
        join();
        return connected_;
    }
    // The bytes received, once the exchange is over.
    const std::string &request() {
        join();
        return request_;
    }
    std::string body() {
        const std::string &r = request();
        size_t end = r.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : r.substr(end + 4);
    }

  private:
    static constexpr int wait_ms = 10000;

    void join() {
        if (thread_.joinable()) thread_.join();
    }

    static void reset(int fd) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }

    // Reads until the header and Content-Length bytes of body are in, the
    // limit is reached, the peer closes, or the wait runs out.
    void read_request(int fd, size_t limit) {
        char buf[65536];
        size_t wanted = std::string::npos;
        while (request_.size() < limit && request_.size() < wanted) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0) return;
            size_t room = std::min(sizeof buf, limit - request_.size());
            ssize_t n = recv(fd, buf, room, 0);
            if (n <= 0) return;
            request_.append(buf, static_cast<size_t>(n));
            if (wanted == std::string::npos) {
                size_t end = request_.find("\r\n\r\n");
                size_t cl = request_.find("Content-Length: ");
                if (end != std::string::npos && cl != std::string::npos && cl < end)
                    wanted = end + 4 + std::strtoull(request_.c_str() + cl + 16, nullptr, 10);
            }
            if (script_.read_delay_us != 0) std::this_thread::sleep_for(std::chrono::microseconds(script_.read_delay_us));
        }
    }

    void run() {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        if (fd == 0) {  // a test that closed standard input counts on 0 staying free
            const int moved = fcntl(0, F_DUPFD_CLOEXEC, 3);
            close(0);
            fd = moved;
        }
        connected_ = true;
        switch (script_.action) {
        case Script::close_at_once:
            close(fd);
            return;
        case Script::reset_at_once:
            reset(fd);
            return;
        case Script::reset_after:
            read_request(fd, script_.reset_after_bytes);
            reset(fd);
            return;
        case Script::close_after_first_read: {
            char buf[65536];
            pollfd in{fd, POLLIN, 0};
            if (poll(&in, 1, wait_ms) > 0 && recv(fd, buf, sizeof buf, 0) > 0) connected_ = true;
            close(fd);
            return;
        }
        case Script::answer:
            read_request(fd, std::string::npos);
            for (size_t i = 0; i < script_.pieces.size(); ++i) {
                if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                send(fd, script_.pieces[i].data(), script_.pieces[i].size(), MSG_NOSIGNAL);
            }
            close(fd);
            return;
        }
    }

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    bool connected_ = false;
    std::string request_;
    std::thread thread_;
};

}  // namespace ic_test

#endif  // IC_TEST_FAKE_SERVER_H
