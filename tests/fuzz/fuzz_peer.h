// The server end of a push for the fuzz targets: a listening socket on
// 127.0.0.1 whose accepted end is driven from inside the library's own socket
// calls (ic::send_call and ic::recv_call), on the fuzzer's one thread. It
// accepts at the first send, reads exactly what the library has sent so far
// and acts at fixed points of the exchange, so an input sees the same socket
// outcomes on every run, whatever the scheduling: its verdict and the
// coverage that libFuzzer learns from are the same each time. The loops that
// wait on the kernel carry no coverage instrumentation, because how often
// they turn does depend on timing, and they wait through signals (libFuzzer's
// timer sends SIGALRM), which would otherwise end a wait early.
#ifndef IC_FUZZ_PEER_H
#define IC_FUZZ_PEER_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ic_internal.h"
#include "loopback.h"

#define IC_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

namespace ic_fuzz {

// poll() for one descriptor, for at most ms milliseconds in all.
IC_FUZZ_NO_COVERAGE inline int wait_for(int fd, short events, int ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long end = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + ms;
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, ms);
        if (r >= 0 || errno != EINTR) return r;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = end - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        if (left <= 0) return 0;
        ms = static_cast<int>(left);
    }
}

class Peer {
  public:
    enum Start : unsigned char { read_all, reset_at_once, close_at_once, reset_after_some };
    struct Plan {
        Start start = read_all;
        size_t read_limit = 0;      // reset_after_some: request bytes read before the reset
        bool reset_at_end = false;  // read_all: reset instead of close after the reply
        std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
        std::vector<size_t> pieces;  // each recv of the library gets at most one piece; empty: one piece
    };

    Peer() {
        listen_fd_ = ic_test::listen_loopback(0, port_);
        if (listen_fd_ < 0) {
            perror("fuzz peer");
            abort();
        }
    }
    int port() const { return port_; }

    // Before a push: takes the plan and routes the library's socket calls here.
    void begin(const Plan &plan) {
        plan_ = plan;
        piece_ends_.clear();
        size_t end = 0;
        for (size_t piece : plan_.pieces) piece_ends_.push_back(end += piece);
        if (piece_ends_.empty() || end < plan_.reply.size()) piece_ends_.push_back(plan_.reply.size());
        fd_ = client_fd_ = -1;
        contacted_ = replied_ = request_known_ = false;
        sent_ = consumed_ = request_size_ = delivered_ = 0;
        current_ = this;
        ic::send_call = on_send;
        ic::recv_call = on_recv;
    }

    // After the push: closes this end and any connection never used.
    void end() {
        close_fd();
        for (int i = 0; i < 8; ++i) {
            if (wait_for(listen_fd_, POLLIN, 0) <= 0) break;
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) close(fd);
        }
        current_ = nullptr;
    }

    bool contacted() const { return contacted_; }
    int client_fd() const { return client_fd_; }
    bool replied() const { return replied_; }  // the reply bytes went out
    bool whole_request() const { return request_known_ && consumed_ >= request_size_; }

  private:
    // The reply is small enough to go out whole with the library not reading.
    IC_FUZZ_NO_COVERAGE void deliver() {
        const char *reply = plan_.reply.data();
        const size_t size = plan_.reply.size();
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(fd_, reply + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done != size) {
            dprintf(2, "fuzz peer: the reply did not fit the socket buffers\n");
            abort();
        }
        replied_ = true;
        if (plan_.reset_at_end) {
            reset();
        } else {
            close_fd();
        }
    }

    IC_FUZZ_NO_COVERAGE void close_fd() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Resets, then waits until the library's end has seen it.
    IC_FUZZ_NO_COVERAGE void reset() {
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close_fd();
        wait_client(POLLERR | POLLHUP);
    }

    IC_FUZZ_NO_COVERAGE void wait_client(short events) const { wait_for(client_fd_, events, 5000); }

    IC_FUZZ_NO_COVERAGE void first_contact(int fd) {
        contacted_ = true;
        client_fd_ = fd;
        if (wait_for(listen_fd_, POLLIN, 5000) > 0) {
            do {
                fd_ = accept(listen_fd_, nullptr, nullptr);
            } while (fd_ < 0 && errno == EINTR);
        }
        if (fd_ < 0) return;
        timeval limit{5, 0};  // bounds every blocking read of this end
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (plan_.start == reset_at_once || (plan_.start == reset_after_some && plan_.read_limit == 0)) {
            reset();
        } else if (plan_.start == close_at_once) {
            close_fd();
            wait_client(POLLRDHUP);
        }
    }

    // Reads from this end; the first bytes are kept to find the request's size.
    IC_FUZZ_NO_COVERAGE bool read_some(size_t most, int flags) {
        char buf[65536];
        ssize_t n;
        do {
            n = ::recv(fd_, buf, most < sizeof buf ? most : sizeof buf, flags);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        const size_t got = static_cast<size_t>(n);
        if (consumed_ < sizeof head_) {
            const size_t keep = got < sizeof head_ - consumed_ ? got : sizeof head_ - consumed_;
            memcpy(head_ + consumed_, buf, keep);
        }
        consumed_ += got;
        if (!request_known_) {
            const size_t seen = consumed_ < sizeof head_ ? consumed_ : sizeof head_;
            const void *end = memmem(head_, seen, "\r\n\r\n", 4);
            if (end != nullptr) {
                const size_t header = static_cast<size_t>(static_cast<const char *>(end) - head_) + 4;
                const char *field = static_cast<const char *>(memmem(head_, header, "\r\nContent-Length: ", 18));
                request_size_ = header + (field != nullptr ? strtoul(field + 18, nullptr, 10) : 0);
                request_known_ = true;
            }
        }
        return true;
    }

    IC_FUZZ_NO_COVERAGE void read_to(size_t target) {
        while (fd_ >= 0 && consumed_ < target) {
            if (!read_some(target - consumed_, 0)) break;
        }
    }

    // Where this end stops reading and acts.
    IC_FUZZ_NO_COVERAGE size_t stop_at() const {
        size_t stop = request_known_ ? request_size_ : static_cast<size_t>(-1);
        if (plan_.start == reset_after_some && plan_.read_limit < stop) stop = plan_.read_limit;
        return stop;
    }

    IC_FUZZ_NO_COVERAGE void act_if_due() {
        if (fd_ < 0 || consumed_ < stop_at()) return;
        if (plan_.start == read_all) {
            deliver();
        } else {
            reset();
        }
    }

    // Sends what the library asks, up to the point where this end acts,
    // reading alongside so that no socket buffer size matters.
    IC_FUZZ_NO_COVERAGE ssize_t pump(int fd, const char *data, size_t len, int flags) {
        const size_t room = stop_at() - sent_;
        const size_t want = len < room ? len : room;
        size_t done = 0;
        while (done < want) {
            const ssize_t n = ::send(fd, data + done, want - done, flags | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                sent_ += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!read_some(sent_ - consumed_, 0)) break;
            } else {
                if (done == 0) return n;
                break;
            }
        }
        read_to(sent_);
        const int saved = errno;
        act_if_due();
        errno = saved;
        return static_cast<ssize_t>(done);
    }

    IC_FUZZ_NO_COVERAGE static ssize_t on_send(int fd, const void *data, size_t len, int flags) {
        Peer &p = *current_;
        if (!p.contacted_) p.first_contact(fd);
        if (p.fd_ >= 0) return p.pump(fd, static_cast<const char *>(data), len, flags);
        const ssize_t n = ::send(fd, data, len, flags);
        // This end closed without reading: the data draws a reset, and the
        // next send is to see it.
        if (n > 0 && !p.replied_) p.wait_client(POLLERR);
        return n;
    }

    IC_FUZZ_NO_COVERAGE static ssize_t on_recv(int fd, void *data, size_t len, int flags) {
        Peer &p = *current_;
        if (p.fd_ >= 0) {
            // The library has stopped sending: the request is over.
            if (p.plan_.start == read_all) {
                p.deliver();
            } else {
                p.reset();
            }
        }
        if (wait_for(fd, POLLIN, 5000) == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (!p.replied_ || p.delivered_ >= p.plan_.reply.size()) return ::recv(fd, data, len, flags);
        size_t end = p.plan_.reply.size();
        for (size_t e : p.piece_ends_) {
            if (e > p.delivered_) {
                end = e;
                break;
            }
        }
        // The piece went out before the library read anything: waiting for
        // all of it cannot block for long, and the library gets the same
        // pieces however the kernel passed them on.
        const size_t want = len < end - p.delivered_ ? len : end - p.delivered_;
        size_t got = 0;
        ssize_t n = 0;
        while (got < want) {
            n = ::recv(fd, static_cast<char *>(data) + got, want - got, (flags & ~MSG_DONTWAIT) | MSG_WAITALL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        p.delivered_ += got;
        return got > 0 ? static_cast<ssize_t>(got) : n;
    }

    static inline Peer *current_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    Plan plan_;
    std::vector<size_t> piece_ends_;
    int fd_ = -1;         // this end, while open
    int client_fd_ = -1;  // the library's end
    bool contacted_ = false;
    bool replied_ = false;
    bool request_known_ = false;
    size_t sent_ = 0;      // request bytes the library has sent
    size_t consumed_ = 0;  // of those, read by this end
    size_t request_size_ = 0;
    size_t delivered_ = 0;  // reply bytes handed to the library
    char head_[4096] = {};
};

}  // namespace ic_fuzz

#endif  // IC_FUZZ_PEER_H
