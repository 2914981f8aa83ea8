// HTTPS: TLS over the push's own TCP connection, with the server's
// certificate checked against the CA of ic_https and the host of
// ic_influx_database. Built from tls.cpp with OpenSSL, or from tls_off.cpp
// without it (-DIC_HTTPS=OFF), where no push ever asks for TLS.
#ifndef IC_TLS_H
#define IC_TLS_H

#include <sys/types.h>

#include <cstddef>

namespace ic {

struct server;

// True once ic_https was called: every push from then on goes over TLS.
bool tls_wanted();

// Whether a new connection offers the last session of its server (on; the
// benchmarks turn it off to weigh what it saves).
extern bool offer_sessions;

// The handshake with server `to` on the newly connected sockfd, within the
// push's time limit, and the check of its certificate: tls_ready when the
// connection is ready for the request. Otherwise timed_out() tells an
// expired time limit; else tls_cut is a handshake the server ended (it
// closed or reset the connection), which may heal, and tls_refused one it
// refused or whose certificate failed, which does not; tls_failure() gives
// the reason, and errno says why when a socket call failed, else it is 0.
enum tls_result { tls_ready, tls_refused, tls_cut };
tls_result tls_connect(server &to);

// True while the push's connection is under TLS; send_some() and
// recv_some() then go through these two, which wait within the time limit
// like the plain calls do and return as they do (errno set on -1).
bool tls_active();
ssize_t tls_send(const char *data, size_t len);
ssize_t tls_recv(char *buf, size_t len);

// Ends TLS on the connection (a close_notify if it can go at once, never
// waiting for the server's), before sockfd is closed. Nothing when none.
void tls_close();
// The same without the close_notify: no byte goes (in a child made by
// fork it would go into the parent's stream).
void tls_close_quietly();

// The TLS of sockfd set aside while its connection is kept (a handle for
// tls_unpark, nullptr when there is none), and taken back up, the
// connection's socket in sockfd again.
void *tls_park();
void tls_unpark(void *parked);

// On a connection kept between pushes whose socket has something to read:
// reads it, without waiting. True when it was TLS's own (session tickets),
// so that the connection may carry the next request; false when the server
// closed it, alerted, or sent data that nobody asked for.
bool tls_idle_intact();

// The warning text for IC_PUSH_TLS_FAILED: "push failed, TLS handshake:
// <reason>", the reason from the last failed handshake.
const char *tls_failure();

// Test hook (from reset_state()): no TLS, no CA, no session, as in a new
// process.
void tls_reset();

}  // namespace ic

#endif  // IC_TLS_H
