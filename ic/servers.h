// The servers a writer sends to: the list that ic_influx_database starts and
// ic_add_server grows, each server's own state in one struct, and the choice
// of the server that a push or a part goes to next.
#ifndef IC_SERVERS_H
#define IC_SERVERS_H

#include <netinet/in.h>

#include <cstddef>

#include "ic.h"
#include "state.h"

namespace ic {

constexpr int servers_most = 16;

// One server. Shared by all of them: the database, the credentials, the
// endpoint, TLS's CA, the proxy and the delivery options; each its own: the
// fields below.
struct server {
    // Where it is: its port, every address a push tries, and the host as
    // given (for Host, SNI, the certificate's check and every message) with
    // the first address as text (IPv6 needs up to 45 characters); further
    // down, ic_unix_socket's path (the first server only: reached over HTTP
    // on that socket, its host only naming it; "" for TCP).
    long influx_port;
    sockaddr_storage *addrs;
    long addr_count;
    int host_is_name;     // looked up: a push may look it up again
    int resolve_pending;  // no address connected: its next attempt looks the name up first
    int lookup_failure;   // the resolver's code when its name was last looked up in vain
    // The connection kept between exchanges (ic_keep_alive), 0 for none,
    // with its TLS session (the TLS layer's), when it was made and when its
    // last exchange ended.
    int kept_fd;
    void *kept_tls;
    long long made_at_ms;
    long long last_used_ms;
    // The TLS session it gave last, offered to it again (the TLS layer's);
    // further down, the "host:port" it was made with.
    void *resumable;
    // What its 413s taught: the smallest part it refused, the smallest it
    // took (0: none yet).
    long refused_size;
    long taken_size;
    // Its wait: no connection before not_before_ms (the monotonic clock; 0:
    // none), after failed_in_a_row failures that may heal in a row.
    long failed_in_a_row;
    long long not_before_ms;
    // Under IC_SERVERS_EVERY, the batch's first `done` bytes (`done_lines`
    // lines) are done with for it: taken, refused for good, or lost to it.
    long done;
    long done_lines;
    // Its own counters (ic_server_counters).
    struct ic_counters counted;
    char influx_ip[47];
    char unix_path[108];
    char influx_hostname[1025];
    char resumable_for[1050];
};

extern server servers[servers_most];
extern int server_count;  // 0 before ic_influx_database
extern int servers_how;   // IC_SERVERS_FAILOVER, _SPREAD or _EVERY

// Where the resolver puts a server's addresses.
inline address_slot slot_of(server &s) { return {s.addrs, s.addr_count, s.influx_ip, sizeof s.influx_ip}; }

// "host:port" as the Host header names the server (an IPv6 address in
// brackets).
struct host_port {
    char text[sizeof server::influx_hostname + 24];
    explicit host_port(const server &s);
    const char *c_str() const { return text; }
};

// More than one server: the rules of several apply (their waits, the
// warnings of a covered failure, the counters' lines per server).
inline bool several_servers() { return server_count > 1; }

// Makes servers[i] a new server at host:port (its addresses taken by the
// caller), closing nothing: the caller closes its kept connection first.
// A session it gave stays, for the same host and port only.
void set_server(int i, const char *host, long port);

// Whether s is in its wait at `now_ms`.
inline bool waiting(const server &s, long long now_ms) { return s.not_before_ms > now_ms; }

// The server a push begins at: in list order the first that is not
// waiting (IC_SERVERS_FAILOVER), or from the push's own place in the
// rotation on (IC_SERVERS_SPREAD); nullptr when every one waits.
server *first_server(long long now_ms);
// The one after `from` in the same order that is not waiting and was not
// tried in this push yet (tried[i]); nullptr when none is left.
server *next_server(const server &from, const bool *tried, long long now_ms);
// How many servers after `from` could still take a part in this push.
int servers_left(const server &from, const bool *tried, long long now_ms);

// The index of s in the list.
inline int index_of(const server &s) { return static_cast<int>(&s - servers); }

// A push that sends: the rotation of IC_SERVERS_SPREAD moves on by one.
void next_push_in_rotation();

// Test hook (from reset_state()): no server, as in a new process; the
// caller has closed the kept connections and freed the sessions.
void servers_reset();

}  // namespace ic

#endif  // IC_SERVERS_H
