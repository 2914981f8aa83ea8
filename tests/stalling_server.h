// Peers on 127.0.0.1 that hold a push up: one that never accepts, one that
// accepts and never reads, one that reads and never answers, and one that
// answers and then keeps the connection open and idle. Each holds on until
// the test says the push has returned, or 10 s pass; then it lets go,
// closing its side, which frees a push that would otherwise wait for ever,
// and records that it had to. So a push that does not end by itself fails
// its test instead of hanging it.
#ifndef IC_TEST_STALLING_SERVER_H
#define IC_TEST_STALLING_SERVER_H

#include <fcntl.h>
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

class StallingPeer {
  public:
    enum Mode {
        never_accept,      // the accept queue is full: the client's SYNs are dropped
        never_read,        // accepted, nothing read: the socket buffers fill
        never_answer,      // everything read, nothing sent
        answer_then_idle,  // the request read, the pieces sent 30 ms apart, the connection kept open
    };

    explicit StallingPeer(Mode mode, std::vector<std::string> pieces = {}) : mode_(mode), pieces_(std::move(pieces)) {
        // A small receive buffer, so that a few MiB are more than both ends hold.
        listen_fd_ = listen_loopback(0, port_, mode == never_read ? 4096 : 0);
        if (listen_fd_ < 0 || pipe(done_) != 0)
            throw std::runtime_error("stalling peer: " + std::string(strerror(errno)));
        if (mode == never_accept) fill_accept_queue();
        thread_ = std::thread([this] { run(); });
    }
    StallingPeer(const StallingPeer &) = delete;
    StallingPeer &operator=(const StallingPeer &) = delete;
    ~StallingPeer() {
        returned_in_time();
        for (int fd : queued_) close(fd);
        if (listen_fd_ >= 0) close(listen_fd_);
        close(done_[0]);
        close(done_[1]);
    }

    int port() const { return port_; }

    // Tells the peer the push is over and waits for it to close its side:
    // false when it had to let go first.
    bool returned_in_time() {
        if (thread_.joinable()) {
            (void)!write(done_[1], "x", 1);
            thread_.join();
        }
        return !gave_up_;
    }
    // What the peer read, once it is done.
    const std::string &request() {
        returned_in_time();
        return request_;
    }

  private:
    static constexpr int hold_ms = 10000;

    // listen(fd, 0) leaves room for one connection; it and one more, whose
    // SYN is dropped already, are never accepted.
    void fill_accept_queue() {
        if (listen(listen_fd_, 0) != 0) throw std::runtime_error("stalling peer: listen");
        for (int i = 0; i < 2; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in addr = loopback_address(port_);
            connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            queued_.push_back(fd);
        }
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, hold_ms) != 1) throw std::runtime_error("stalling peer: the accept queue did not fill");
    }

    int left_ms() const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    // Waits for fd (when not -1) or for the word that the push is over:
    // 1 fd readable, 0 over, -1 the hold ran out.
    int wait(int fd) {
        for (;;) {
            pollfd p[2] = {{done_[0], POLLIN, 0}, {fd, POLLIN, 0}};
            const int r = poll(p, fd < 0 ? 1 : 2, left_ms());
            if (r == 0) return -1;
            if (r < 0) continue;
            if (p[0].revents != 0) return 0;
            return 1;
        }
    }

    // Reads what comes into request_: until the header and Content-Length
    // bytes of body are in when `whole`, else until the client closes. False
    // when the push is over or the hold ran out first.
    bool read_request(int fd, bool whole) {
        char buf[65536];
        size_t wanted = std::string::npos;
        while (request_.size() < wanted) {
            const int w = wait(fd);
            if (w <= 0) {
                gave_up_ = w < 0;
                return false;
            }
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
            request_.append(buf, static_cast<size_t>(n));
            const size_t end = request_.find("\r\n\r\n");
            const size_t cl = request_.find("Content-Length: ");
            if (whole && end != std::string::npos && cl != std::string::npos && cl < end)
                wanted = end + 4 + std::strtoull(request_.c_str() + cl + 16, nullptr, 10);
        }
        return true;
    }

    void run() {
        until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
        int fd = -1;
        if (mode_ != never_accept) {
            const int w = wait(listen_fd_);
            if (w == 1) fd = accept(listen_fd_, nullptr, nullptr);
            gave_up_ = w < 0;
        }
        if (fd >= 0 && mode_ == answer_then_idle && read_request(fd, true)) {
            for (size_t i = 0; i < pieces_.size(); ++i) {
                if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                send(fd, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
            }
        }
        if (fd >= 0 && mode_ != never_read) read_request(fd, false);  // then only the client's close comes
        if (!gave_up_ && wait(-1) < 0) gave_up_ = true;
        if (fd >= 0) close(fd);
        if (gave_up_ && mode_ == never_accept) {
            // Resets the queued connections; the push's next SYN is refused.
            close(listen_fd_);
            listen_fd_ = -1;
        }
    }

    Mode mode_;
    std::vector<std::string> pieces_;
    int listen_fd_ = -1;
    int port_ = 0;
    int done_[2] = {-1, -1};
    std::vector<int> queued_;
    std::chrono::steady_clock::time_point until_;
    bool gave_up_ = false;
    std::string request_;
    std::thread thread_;
};

}  // namespace ic_test

#endif  // IC_TEST_STALLING_SERVER_H
