// The kept connection: its age, its idle check before it carries another
// request, and ic_keep_alive.
#include "keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "connection.h"
#include "ic.h"
#include "servers.h"
#include "state.h"
#include "tls.h"

namespace ic {
namespace {

constexpr long long five_minutes_ms = 5LL * 60 * 1000;
long idle_limit_ms;          // ic_keep_alive; 0: every exchange closes its connection

// Whether the server has closed or reset the idle connection, or sent
// something nobody asked for, looked at without waiting: in the socket, or
// already read by TLS, where the socket no longer shows it.
bool ended_by_server() {
    if (tls_active() && tls_holds_bytes()) return !tls_idle_intact();
    pollfd p{sockfd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;  // nothing came
    if ((p.revents & POLLIN) == 0) return true;  // an error or a hang-up alone
    if (tls_active()) return !tls_idle_intact();
    char byte;
    const ssize_t n = recv(sockfd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

}  // namespace

long long kept_life_ms = five_minutes_ms;

bool keeping_alive() { return idle_limit_ms > 0; }

bool take_kept_connection(server &s) {
    if (!unpark_connection(s)) return false;
    const long long now = clock_ms();
    if (idle_limit_ms <= 0 || now - s.last_used_ms > idle_limit_ms || now - s.made_at_ms >= kept_life_ms ||
        ended_by_server()) {
        close_connection();
        return false;
    }
    reuse_connection();
    return true;
}

void connection_made(server &s) {
    if (idle_limit_ms <= 0) return;  // it will not be kept
    s.made_at_ms = clock_ms();
    // On a connection that carries request after request, Nagle would hold
    // the body behind the header until the server's delayed ACK, some 40
    // ms a push; a new connection's first exchange never meets it.
    const int one = 1;
    setsockopt(sockfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void exchange_over(server &s, bool reusable) {
    if (!reusable || idle_limit_ms <= 0) {
        close_connection();
        return;
    }
    s.last_used_ms = clock_ms();
    park_connection(s);
}

void keepalive_reset() {
    idle_limit_ms = 0;
    kept_life_ms = five_minutes_ms;
}

}  // namespace ic

using namespace ic;

extern "C" void ic_keep_alive(long idle_ms) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_keep_alive(%ld)\n", idle_ms);
    idle_limit_ms = idle_ms > 0 ? idle_ms : 0;
    // Closed without a byte sent: a child made by fork that calls this
    // first leaves the parent's connections (and their TLS) as they were.
    if (idle_limit_ms == 0) close_kept_connections(true);
}
