// The connection to the server: connect (waiting out a signal), send all
// of a buffer, and the replaceable socket calls.
#include "connection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "state.h"

namespace ic {

ssize_t (*send_call)(int, const void *, size_t, int) = ::send;
ssize_t (*recv_call)(int, void *, size_t, int) = ::recv;

// Sends all of data; false (errno set) if the connection failed first.
bool send_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = send_call(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}


namespace {

// A connect interrupted by a signal goes on in the background: wait for it.
int connect_blocking(int fd, const sockaddr *addr, socklen_t len) {
    if (connect(fd, addr, len) == 0) return 0;
    if (errno != EINTR) return -1;
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return -1;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}


}  // namespace

int create_socket() {
    if (debug) say("socket: trying to connect to \"%s\":%ld\n", influx_ip, influx_port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) error("socket() call failed");
    sockfd = fd;
    memset(&serv_addr, 0, sizeof serv_addr);
    serv_addr.sin_family = AF_INET;
    serv_addr.sin_addr.s_addr = inet_addr(influx_ip);
    serv_addr.sin_port = htons(static_cast<uint16_t>(influx_port));
    if (connect_blocking(sockfd, reinterpret_cast<sockaddr *>(&serv_addr), sizeof serv_addr) != 0) {
        if (debug) say(" connect() call failed errno=%d", errno);
        close(sockfd);
        sockfd = 0;
        return 0;
    }
    return 1;
}

}  // namespace ic
