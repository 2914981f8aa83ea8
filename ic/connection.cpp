// The connection to the server: connect (waiting out a signal), send and
// receive within the push's time limit, and the replaceable socket calls.
#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "state.h"
#include "tls.h"

namespace ic {

ssize_t (*send_call)(int, const void *, size_t, int) = ::send;
ssize_t (*recv_call)(int, void *, size_t, int) = ::recv;

namespace {

long long deadline_ms;  // CLOCK_MONOTONIC milliseconds; 0: no limit
bool expired;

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

// A connect interrupted by a signal goes on in the background: wait for it.
// Within a time limit the connect does not block at all, and the wait is
// bounded.
int connect_within(int fd, const sockaddr *addr, socklen_t len) {
    const int flags = fcntl(fd, F_GETFL);
    if (deadline_ms != 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (connect(fd, addr, len) == 0) {
        fcntl(fd, F_SETFL, flags);
        return 0;
    }
    if (errno != EINTR && errno != EINPROGRESS) return -1;
    if (!wait_for(fd, POLLOUT)) return -1;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    fcntl(fd, F_SETFL, flags);  // later calls wait in wait_ready, not in a blocking socket
    return 0;
}

bool would_block(int err) { return deadline_ms != 0 && (err == EAGAIN || err == EWOULDBLOCK); }

int transfer_flags() { return deadline_ms != 0 ? MSG_DONTWAIT : 0; }

}  // namespace

void start_deadline(long ms) {
    expired = false;
    deadline_ms = ms > 0 ? now_ms() + ms : 0;
}

void narrow_deadline(long ms) {
    const long long at = now_ms() + ms;
    if (deadline_ms == 0 || at < deadline_ms) deadline_ms = at;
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

int create_socket() {
    int err = EDESTADDRREQ;  // no address at all
    for (long i = 0; i < server_addr_count; ++i) {
        sockaddr_storage address = server_addrs[i];
        const uint16_t port = htons(static_cast<uint16_t>(influx_port));
        socklen_t len;
        if (address.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6 &>(address).sin6_port = port;
            len = sizeof(sockaddr_in6);
        } else {
            reinterpret_cast<sockaddr_in &>(address).sin_port = port;
            len = sizeof(sockaddr_in);
        }
        if (debug) {
            // influx_ip is the first address's text (or the host as given,
            // when it was recorded unparsed).
            char text[sizeof influx_ip];
            if (i == 0) {
                snprintf(text, sizeof text, "%s", influx_ip);
            } else {
                address_text(address, text, sizeof text);
            }
            say("socket: trying to connect to \"%s\":%ld\n", text, influx_port);
        }
        const int fd = socket(address.ss_family, SOCK_STREAM, 0);
        if (fd < 0) {
            // A machine without IPv6 cannot try such an address; the others may do.
            if (errno != EAFNOSUPPORT) error("socket() call failed");
            err = errno;
            if (debug) say(" socket() call failed errno=%d", err);
            continue;
        }
        sockfd = fd;
        serv_addr = address;
        if (connect_within(sockfd, reinterpret_cast<sockaddr *>(&address), len) == 0) return 1;
        err = errno;
        if (debug) say(" connect() call failed errno=%d", err);
        close_connection();
        if (timed_out()) break;
    }
    errno = err;
    return 0;
}

}  // namespace ic
