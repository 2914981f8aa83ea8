// The connection to the server: connect, send and receive, through socket
// calls that tests can replace.
#ifndef IC_CONNECTION_H
#define IC_CONNECTION_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace ic {

// The socket calls of a push, replaceable by tests to inject failures, short
// transfers and interruptions; reset_state() puts the system's calls back.
extern ssize_t (*send_call)(int fd, const void *data, size_t len, int flags);
extern ssize_t (*recv_call)(int fd, void *data, size_t len, int flags);

// Opens the connection to influx_ip:influx_port into sockfd: 1 connected,
// 0 not (sockfd then 0). A socket that cannot be created is fatal.
int create_socket();

// Sends all of data; false (errno set) if the connection failed first.
bool send_all(int fd, const char *data, size_t len);

}  // namespace ic

#endif  // IC_CONNECTION_H
