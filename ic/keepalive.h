// The connection kept open between pushes (ic_keep_alive): whether the kept
// one may carry the next request, and what becomes of a connection once an
// exchange on it is over.
#ifndef IC_KEEPALIVE_H
#define IC_KEEPALIVE_H

namespace ic {

struct server;

// How old a connection may grow before a push makes a new one (5 minutes,
// so that a balancer in front of several servers can move the agent to
// another of them); a test may shorten it, reset_state() puts it back.
extern long long kept_life_ms;

// True while ic_keep_alive is on: a push reads each reply to its end, so
// that its connection can carry the next request.
bool keeping_alive();

// Before a request to server s: true when sockfd is now the connection s
// kept from an earlier exchange, and it may carry the request. False when none is kept, or when the kept one
// was closed here, without a word: older than its five minutes, idle
// longer than ic_keep_alive allows, or ended (closed, reset, or spoken
// unasked) by the server; the caller then makes a new one.
bool take_kept_connection(server &s);

// A new connection was made to s (sockfd): its age counts from now.
void connection_made(server &s);

// After an exchange with s on sockfd: kept by s for its next request when
// `reusable` (the reply was read to its end and leaves the connection
// open) and ic_keep_alive is on; else closed. sockfd is 0 after it.
void exchange_over(server &s, bool reusable);

// Test hook: keep-alive off, as in a new process (reset_state() closes the
// connection itself).
void keepalive_reset();

}  // namespace ic

#endif  // IC_KEEPALIVE_H
