// The connection to the server: connect, send and receive within the push's
// time limit, through socket calls that tests can replace.
#ifndef IC_CONNECTION_H
#define IC_CONNECTION_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace ic {

struct server;

// The socket calls of a push, replaceable by tests to inject failures, short
// transfers and interruptions; reset_state() puts the system's calls back.
extern ssize_t (*send_call)(int fd, const void *data, size_t len, int flags);
extern ssize_t (*recv_call)(int fd, void *data, size_t len, int flags);

// The monotonic clock in milliseconds.
long long clock_ms();

// Starts the time limit of one push: `ms` from now (at most ten years), or
// none for 0.
void start_deadline(long ms);
// Milliseconds left of it (0 when it ran out), -1 when there is none.
long long time_left();
// True once a wait of this push ran out of time (errno was ETIMEDOUT).
bool timed_out();

// For as long as it lives, a limit of at most `ms` from now for one step of
// a push (reading a refusal's reason), never beyond the push's own; the
// push's limit comes back after it, and running out of the step's time is
// not running out of the push's.
class step_limit {
  public:
    explicit step_limit(long ms);
    ~step_limit();
    step_limit(const step_limit &) = delete;
    step_limit &operator=(const step_limit &) = delete;

  private:
    long long saved_;
    bool saved_expired_;
};

// Opens the connection to server s into sockfd (never descriptor 0), trying
// its addresses as RFC 8305 says: the next when the last has not
// connected within 250 ms or failed, the first to connect winning, within
// the time limit when one is set: 1 connected, 0 not (sockfd then 0, errno
// says why). A socket that cannot be created is fatal, but for an address
// family the machine lacks.
int create_socket(server &s);
// The same to the proxy of ic_proxy.
int create_proxy_socket();

// One send of at most len bytes on sockfd, retried on EINTR and, within the
// time limit, until the socket can take data: the count sent, or -1 (errno
// set, ETIMEDOUT when the time ran out).
ssize_t send_some(const char *data, size_t len);
// Sends all of data; false (errno set) if the connection failed first.
bool send_all(const char *data, size_t len);
// One receive into buf, likewise: the count, 0 at the end of the stream, or -1.
ssize_t recv_some(char *buf, size_t len);

// Closes sockfd, if open, and sets it to 0.
void close_connection();

// The connection of sockfd, its exchange over, kept by server s between
// exchanges (sockfd 0 then); and taken back into sockfd, false when s keeps
// none.
void park_connection(server &s);
bool unpark_connection(server &s);
// Closes the connection that every server keeps; `quietly` without a byte
// sent (a child made by fork shares them with its parent).
void close_kept_connections(bool quietly);

// Makes the open sockfd, kept from an earlier push, fit this push's calls:
// blocking again when the push has no time limit.
void reuse_connection();

// Test hook: the system's socket calls back, no time limit.
void connection_reset();

// An address given as text: IPv4 in the forms inet_aton takes ("127.0.0.1",
// also "127.1"), or IPv6 with or without brackets. False when it is neither.
bool parse_address(const char *host, sockaddr_storage &out);
// The text of an address into out (size bytes), "" when it cannot be had.
void address_text(const sockaddr_storage &a, char *out, size_t size);

// For the TLS layer (tls.cpp): waits until sockfd is ready for `events`
// (POLLIN or POLLOUT) within the push's time limit, or for as long as it
// takes when there is none; false (errno set, ETIMEDOUT when the time ran
// out) when it is not.
bool wait_socket(short events);

}  // namespace ic

#endif  // IC_CONNECTION_H
