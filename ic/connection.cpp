// The connection to the server: connect (to every address in turn, as RFC
// 8305 says, waiting out signals), send and receive within the push's time
// limit, and the replaceable socket calls.
#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "servers.h"
#include "state.h"
#include "tls.h"

namespace ic {

ssize_t (*send_call)(int, const void *, size_t, int) = ::send;
ssize_t (*recv_call)(int, void *, size_t, int) = ::recv;

namespace {

long long deadline_ms;  // CLOCK_MONOTONIC milliseconds; 0: no limit
bool expired;
constexpr long longest_limit = 315360000000L;  // ten years of milliseconds

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Without a limit every call blocks as the socket does; with one, each
// waits here first. True when fd is ready (or in error, which the call that
// follows reports); false with errno set when it is not.
bool wait_ready(int fd, short events) {
    if (deadline_ms == 0) return true;
    for (;;) {
        const long long left = deadline_ms - now_ms();
        if (left <= 0) {
            expired = true;
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Waits until fd is ready for `events`: within the time limit when one is
// set, else for as long as it takes. False (errno set) when it is not.
bool wait_for(int fd, short events) {
    if (deadline_ms != 0) return wait_ready(fd, events);
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool would_block(int err) { return deadline_ms != 0 && (err == EAGAIN || err == EWOULDBLOCK); }

int transfer_flags() { return deadline_ms != 0 ? MSG_DONTWAIT : 0; }

}  // namespace

long long clock_ms() { return now_ms(); }

void start_deadline(long ms) {
    expired = false;
    if (ms > longest_limit) ms = longest_limit;  // "no real limit": kept far from overflow
    deadline_ms = ms > 0 ? now_ms() + ms : 0;
}

long long time_left() {
    if (deadline_ms == 0) return -1;
    const long long left = deadline_ms - now_ms();
    return left > 0 ? left : 0;
}

step_limit::step_limit(long ms) : saved_(deadline_ms), saved_expired_(expired) {
    const long long at = now_ms() + ms;
    if (deadline_ms == 0 || at < deadline_ms) deadline_ms = at;
}

step_limit::~step_limit() {
    // Out of the step's own time is not out of the push's.
    deadline_ms = saved_;
    expired = saved_expired_ || (saved_ != 0 && now_ms() >= saved_);
}

bool timed_out() { return expired; }

bool wait_socket(short events) { return wait_for(sockfd, events); }

bool parse_address(const char *host, sockaddr_storage &out) {
    memset(&out, 0, sizeof out);
    char text[64];
    const size_t n = strlen(host);
    const bool bracketed = n >= 2 && host[0] == '[' && host[n - 1] == ']';
    if (bracketed ? n - 2 >= sizeof text : n >= sizeof text) return false;
    memcpy(text, bracketed ? host + 1 : host, bracketed ? n - 2 : n);
    text[bracketed ? n - 2 : n] = '\0';
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(out);
    if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return true;
    }
    // inet_aton also takes what follows a blank, which no address holds.
    auto &v4 = reinterpret_cast<sockaddr_in &>(out);
    if (!bracketed && strpbrk(text, " \t") == nullptr && inet_aton(text, &v4.sin_addr) != 0) {
        v4.sin_family = AF_INET;
        return true;
    }
    return false;
}

void address_text(const sockaddr_storage &a, char *out, size_t size) {
    const void *raw = a.ss_family == AF_INET6 ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr)
                                              : static_cast<const void *>(&reinterpret_cast<const sockaddr_in &>(a).sin_addr);
    if (inet_ntop(a.ss_family, raw, out, static_cast<socklen_t>(size)) == nullptr) out[0] = '\0';
}

ssize_t send_some(const char *data, size_t len) {
    if (tls_active()) return tls_send(data, len);  // it waits as below, on the socket under TLS
    for (;;) {
        if (!wait_ready(sockfd, POLLOUT)) return -1;
        const ssize_t n = send_call(sockfd, data, len, MSG_NOSIGNAL | transfer_flags());
        if (n < 0 && (errno == EINTR || would_block(errno))) continue;
        return n;
    }
}

bool send_all(const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = send_some(data, len);
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t recv_some(char *buf, size_t len) {
    if (tls_active()) return tls_recv(buf, len);
    for (;;) {
        if (!wait_ready(sockfd, POLLIN)) return -1;
        const ssize_t n = recv_call(sockfd, buf, len, transfer_flags());
        if (n < 0 && (errno == EINTR || would_block(errno))) continue;
        return n;
    }
}

void close_connection() {
    tls_close();  // first, while sockfd is still the connection's
    if (sockfd != 0) close(sockfd);
    sockfd = 0;
}

void park_connection(server &s) {
    s.kept_fd = sockfd;
    s.kept_tls = tls_park();
    sockfd = 0;
}

bool unpark_connection(server &s) {
    if (s.kept_fd == 0) return false;
    sockfd = s.kept_fd;
    tls_unpark(s.kept_tls);
    s.kept_fd = 0;
    s.kept_tls = nullptr;
    return true;
}

void close_kept_connections(bool quietly) {
    for (server &s : servers) {
        if (!unpark_connection(s)) continue;
        if (quietly) tls_close_quietly();
        close_connection();
    }
}

namespace {

constexpr long long stagger_ms = 250;  // RFC 8305's "Connection Attempt Delay"

// A socket whose descriptor is never 0, which sockfd keeps for "no
// connection" (with standard input closed, socket() may hand out 0), and
// which a program the caller starts never inherits.
int new_socket(int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == 0) {
        const int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
        const int err = errno;
        close(0);
        fd = moved;
        errno = err;
    }
    return fd;
}

// Where a connection goes: a host's addresses and the port.
struct destination {
    const address_slot &slot;
    long port;
};

// The address of the i-th address with the port, and its length.
socklen_t with_port(const destination &to, long i, sockaddr_storage &address) {
    address = to.slot.list[i];
    const uint16_t port = htons(static_cast<uint16_t>(to.port));
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(address).sin6_port = port;
        return sizeof(sockaddr_in6);
    }
    reinterpret_cast<sockaddr_in &>(address).sin_port = port;
    return sizeof(sockaddr_in);
}

void trace_attempt(const destination &to, long i, const sockaddr_storage &address) {
    // The slot keeps the first address's text (influx_ip for a server).
    char text[sizeof server::influx_ip];
    if (i == 0) {
        snprintf(text, sizeof text, "%s", to.slot.ip);
    } else {
        address_text(address, text, sizeof text);
    }
    say("socket: trying to connect to \"%s\":%ld\n", text, to.port);
}

// The attempts in flight: their sockets, for poll, and which address each is.
struct attempts {
    std::vector<pollfd> fds;
    std::vector<long> index;
    explicit attempts(long count) {
        fds.reserve(static_cast<size_t>(count));
        index.reserve(static_cast<size_t>(count));
    }
    int live() const { return static_cast<int>(fds.size()); }
    void add(int fd, long i) {
        fds.push_back(pollfd{fd, POLLOUT, 0});
        index.push_back(i);
    }
    // Takes attempt k out (its socket stays open), keeping the others.
    int take(int k) {
        const int fd = fds[static_cast<size_t>(k)].fd;
        fds[static_cast<size_t>(k)] = fds.back();
        index[static_cast<size_t>(k)] = index.back();
        fds.pop_back();
        index.pop_back();
        return fd;
    }
    void close_all() {
        while (!fds.empty()) close(take(live() - 1));
    }
};

// Without a time limit every call blocks as the socket does; with one the
// calls wait in poll() and go through MSG_DONTWAIT, so either mode serves.
void set_blocking_for_push(int fd) {
    if (deadline_ms == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

// The connection is made: it becomes sockfd.
int connected(const destination &to, int fd, long i) {
    set_blocking_for_push(fd);
    sockfd = fd;
    with_port(to, i, serv_addr);
    return 1;
}

// Every address gets its attempt in turn, the next when the last has not
// connected within stagger_ms or has failed; the earlier ones go on, and the
// first to connect wins, so that one address that drops its SYNs does not
// take the whole push. Signals only wake the wait.
int connect_to(const destination &to) {
    const long count = to.slot.count;
    attempts in_flight(count);
    int err = EDESTADDRREQ;  // no address at all
    long next = 0;
    long long last_start = 0;
    // An attempt that failed: said at level 1 and up, and the next starts now.
    auto failed = [&](int fd, int e) {
        err = e;
        if (debug) say(" connect() call failed errno=%d", err);
        close(fd);
        last_start = 0;
    };
    for (;;) {
        const long long now = now_ms();
        if (next < count && (in_flight.live() == 0 || now - last_start >= stagger_ms)) {
            const long i = next++;
            last_start = now;
            sockaddr_storage address;
            const socklen_t len = with_port(to, i, address);
            if (debug) trace_attempt(to, i, address);
            const int fd = new_socket(address.ss_family);
            if (fd < 0) {
                // A machine without IPv6 cannot try such an address; the others may do.
                if (errno != EAFNOSUPPORT) error("socket() call failed");
                err = errno;
                if (debug) say(" socket() call failed errno=%d", err);
                last_start = 0;
                continue;
            }
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), len) == 0) {
                in_flight.close_all();
                return connected(to, fd, i);
            }
            if (errno == EINPROGRESS || errno == EINTR) {
                in_flight.add(fd, i);
                continue;
            }
            failed(fd, errno);
            continue;
        }
        if (in_flight.live() == 0) break;  // every address failed
        long long wait = next < count ? last_start + stagger_ms - now : -1;
        if (deadline_ms != 0) {
            const long long left = deadline_ms - now;
            if (left <= 0) {
                expired = true;
                err = ETIMEDOUT;
                break;
            }
            if (wait < 0 || left < wait) wait = left;
        }
        const int r = poll(in_flight.fds.data(), static_cast<nfds_t>(in_flight.live()), wait < 0 ? -1 : static_cast<int>(wait));
        if (r < 0 && errno != EINTR) {
            err = errno;
            break;
        }
        for (int k = in_flight.live() - 1; r > 0 && k >= 0; --k) {
            if (in_flight.fds[static_cast<size_t>(k)].revents == 0) continue;
            const long i = in_flight.index[static_cast<size_t>(k)];
            const int fd = in_flight.take(k);
            int so_error = 0;
            socklen_t so_len = sizeof so_error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) < 0) so_error = errno;
            // A reset means the connection was made and then ended by the
            // server, as a blocking connect would have returned it: the
            // request's send says so.
            if (so_error == 0 || so_error == ECONNRESET) {
                in_flight.close_all();
                return connected(to, fd, i);
            }
            failed(fd, so_error);
        }
    }
    in_flight.close_all();
    errno = err;
    return 0;
}

// A server on this machine over its Unix socket (ic_unix_socket): one
// address, no lookup. Without a time limit the connect blocks, as over TCP;
// with one, a socket whose queue is full is asked again until it runs out.
int connect_unix(const server &s) {
    if (debug) say("socket: trying to connect to \"%s\"\n", s.unix_path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, s.unix_path, sizeof address.sun_path);
    const int fd = new_socket(AF_UNIX);
    if (fd < 0) error("socket() call failed");
    if (deadline_ms == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int err = 0;
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) break;
        err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EINPROGRESS) break;
        const long long left = deadline_ms - now_ms();
        if (left <= 0) {
            expired = true;
            err = ETIMEDOUT;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        (void)poll(&p, 1, left < 10 ? static_cast<int>(left) : 10);  // a full queue is not signalled: asked again
        if (err == EINPROGRESS) {
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            if (err == 0) break;
        }
        err = 0;
    }
    if (err != 0) {
        if (debug) say(" connect() call failed errno=%d", err);
        close(fd);
        errno = err;
        return 0;
    }
    set_blocking_for_push(fd);
    sockfd = fd;
    memcpy(&serv_addr, &address, sizeof address);
    return 1;
}

}  // namespace

int create_socket(server &s) {
    if (s.unix_path[0] != '\0') return connect_unix(s);
    return connect_to(destination{slot_of(s), s.influx_port});
}


int create_proxy_socket() { return connect_to(destination{proxy_slot(), proxy_port}); }

void reuse_connection() { set_blocking_for_push(sockfd); }

void connection_reset() {
    send_call = ::send;
    recv_call = ::recv;
    deadline_ms = 0;
    expired = false;
}

}  // namespace ic
