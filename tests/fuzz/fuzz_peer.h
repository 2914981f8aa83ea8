// The server end of a push for the fuzz targets: a listening socket on
// 127.0.0.1 whose accepted end is driven from inside the library's own socket
// calls (ic::send_call and ic::recv_call), on the fuzzer's one thread. It
// accepts at the first send, reads exactly what the library has sent so far
// and acts at fixed points of the exchange, so an input sees the same socket
// outcomes on every run, whatever the scheduling: its verdict and the
// coverage that libFuzzer learns from are the same each time. The loops that
// wait on the kernel carry no coverage instrumentation, because how often
// they turn does depend on timing, and they wait through signals (libFuzzer's
// timer sends SIGALRM), which would otherwise end a wait early. For the same
// reason the bytes read are recorded into a buffer sized before the push,
// with no container call inside those loops.
//
// A push may send several requests (ic_split, a 413), each on a connection
// of its own: a send after the library has read from the last connection
// starts the next exchange, which follows the next plan given.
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

    // What one exchange came to.
    struct Exchange {
        bool replied = false;        // the reply bytes went out
        bool whole_request = false;  // this end read the whole request
        size_t record_at = 0;        // where its bytes start in the record
        size_t read = 0;             // request bytes this end read
    };

    // Where each piece of a plan's reply ends; the last one ends the reply.
    static std::vector<size_t> piece_ends(const Plan &plan) {
        std::vector<size_t> ends;
        size_t end = 0;
        for (size_t piece : plan.pieces) ends.push_back(end += piece);
        if (ends.empty() || end < plan.reply.size()) ends.push_back(plan.reply.size());
        return ends;
    }

    Peer() {
        listen_fd_ = ic_test::listen_loopback(0, port_);
        if (listen_fd_ < 0) {
            perror("fuzz peer");
            abort();
        }
    }
    int port() const { return port_; }

    // Before a push: exchange i follows plans[i], those after the last
    // answer 204; `record` bytes are kept of all requests together. Routes
    // the library's socket calls here.
    void begin(const std::vector<Plan> &plans, size_t record) {
        plans_ = plans;
        exchanges_.clear();
        in_exchange_ = false;
        record_.assign(record, '\0');
        record_at_ = record_.data();
        record_room_ = record;
        recorded_ = 0;
        fd_ = client_fd_ = -1;
        current_ = this;
        ic::send_call = on_send;
        ic::recv_call = on_recv;
    }

    // After the push: closes this end and any connection never used.
    void end() {
        finish();
        for (int i = 0; i < 8; ++i) {
            if (wait_for(listen_fd_, POLLIN, 0) <= 0) break;
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) close(fd);
        }
        current_ = nullptr;
    }

    size_t exchanges() const { return exchanges_.size(); }
    const Exchange &exchange(size_t i) const { return exchanges_[i]; }
    // The request bytes of exchange i as read, or as far as the record held them.
    std::string request(size_t i) const {
        const Exchange &x = exchanges_[i];
        const size_t at = x.record_at < recorded_ ? x.record_at : recorded_;
        const size_t n = x.read < recorded_ - at ? x.read : recorded_ - at;
        return std::string(record_.data() + at, n);
    }
    bool recorded_all() const { return recorded_ < record_room_; }

  private:
    // Ends the exchange in progress, if any, keeping what it came to.
    void finish() {
        close_fd();
        if (!in_exchange_) return;
        in_exchange_ = false;
        Exchange &x = exchanges_.back();
        x.replied = replied_;
        x.whole_request = request_known_ && consumed_ >= request_size_;
        x.read = consumed_;
    }

    void start_exchange() {
        finish();
        const size_t k = exchanges_.size();
        plan_ = k < plans_.size() ? plans_[k] : Plan();
        piece_ends_ = piece_ends(plan_);
        exchanges_.push_back(Exchange());
        exchanges_.back().record_at = recorded_;
        in_exchange_ = true;
        fd_ = client_fd_ = -1;
        replied_ = request_known_ = recv_seen_ = false;
        sent_ = consumed_ = request_size_ = delivered_ = 0;
    }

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
        const size_t room = record_room_ - recorded_;
        const size_t keep_all = got < room ? got : room;
        memcpy(record_at_ + recorded_, buf, keep_all);
        recorded_ += keep_all;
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
        // The library sends again after reading a reply: a new connection.
        if (!p.in_exchange_ || p.recv_seen_) {
            p.start_exchange();
            p.first_contact(fd);
        }
        if (p.fd_ >= 0) return p.pump(fd, static_cast<const char *>(data), len, flags);
        const ssize_t n = ::send(fd, data, len, flags);
        // This end closed without reading: the data draws a reset, and the
        // next send is to see it.
        if (n > 0 && !p.replied_) p.wait_client(POLLERR);
        return n;
    }

    IC_FUZZ_NO_COVERAGE static ssize_t on_recv(int fd, void *data, size_t len, int flags) {
        Peer &p = *current_;
        p.recv_seen_ = true;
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
    std::vector<Plan> plans_;
    std::vector<Exchange> exchanges_;
    std::vector<char> record_;
    char *record_at_ = nullptr;  // record_'s bytes, reached without a container call
    size_t record_room_ = 0;
    size_t recorded_ = 0;
    bool in_exchange_ = false;
    bool recv_seen_ = false;  // the library has read from this exchange's connection
    // The exchange in progress.
    Plan plan_;
    std::vector<size_t> piece_ends_;
    int fd_ = -1;         // this end, while open
    int client_fd_ = -1;  // the library's end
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
