// One part of a push sent to one server: its connection (kept, or new:
// through the proxy's tunnel, TLS ready), its request and its reply, and
// what the outcome means for the lines (delivered, refused for good, may
// heal, or a person can mend it).
#ifndef IC_EXCHANGE_H
#define IC_EXCHANGE_H

#include "reply.h"

namespace ic {

struct server;

// One part's outcome, and for one without a status, its errno and what
// the warning says; for a refusal, what its reason says.
struct part_result {
    int outcome = 0;
    int err = 0;
    const char *why = nullptr;            // nullptr: failure_text(outcome)
    const char *lookup_reason = nullptr;  // the host had no address: why its lookup failed
    refusal_reason reason;
    bool by_proxy = false;      // the proxy answered for itself (CONNECT refused): the lines were not judged
    bool plain_to_tls = false;  // a server that takes HTTPS answered the plain request: no verdict on the lines
    bool server_fault = false;  // a 413 for every size, or past the budget of the cuts after 413s
};

// The warning's text for an outcome without a status.
const char *failure_text(int outcome);

// Whether a later push (or another server) may succeed where this part did
// not: no connection, no whole exchange, too many requests, a server error
// that is not about the lines themselves (a type conflict answered 500
// never heals), a server that refuses every size.
bool may_heal(const part_result &r);

// Whether a person can mend what refused the part, so that ic_hold keeps it
// as it keeps what may heal: credentials (401, 403), a database or bucket
// not made yet (404), the server's certificate or the CA file (a refused
// handshake: the request never went), plain HTTP to a server that takes
// HTTPS. None of these said anything of the lines.
bool mendable(const part_result &r);

// Whether ic_hold keeps a part that stopped the push.
inline bool held_by_hold(const part_result &r) { return may_heal(r) || mendable(r); }

// Sends output[from, to) to s as one request: on the connection s kept
// when there is one that may carry it, else on a new one (counted, as its
// request is, in the whole's counters and in s's). A kept connection that
// the server had ended gets the part once more, at once, on a new one.
part_result send_part(server &s, long from, long to);

// Looks s's name up again when its last push could reach none of its
// addresses (or the proxy's, through ic_proxy), within half of the time
// left (5 s without a limit), so that the old addresses can still be tried
// if the resolver hangs.
void look_up_again_if_due(server &s);

// Test hook (from reset_state()).
void exchange_reset();

}  // namespace ic

#endif  // IC_EXCHANGE_H
