// The kept connection: its age, its idle check before it carries another
// request, and ic_keep_alive.
#include "keepalive.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "connection.h"
#include "ic.h"
#include "state.h"
#include "tls.h"

namespace ic {
namespace {

long idle_limit_ms;          // ic_keep_alive; 0: every exchange closes its connection
long long made_at_ms;        // when the open connection was made
long long last_used_ms;      // when its last exchange ended
// A connection is made anew at least this often, so that a balancer in
// front of several servers can move the agent to another of them.
constexpr long long longest_life_ms = 5 * 60 * 1000;

// Whether the server has closed or reset the idle connection, or sent
// something nobody asked for, looked at without waiting.
bool ended_by_server() {
    pollfd p{sockfd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;  // nothing came
    if ((p.revents & POLLIN) == 0) return true;  // an error or a hang-up alone
    if (tls_active()) return !tls_idle_intact();
    char byte;
    const ssize_t n = recv(sockfd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

}  // namespace

bool keeping_alive() { return idle_limit_ms > 0; }

bool take_kept_connection() {
    if (sockfd == 0) return false;
    const long long now = clock_ms();
    if (idle_limit_ms <= 0 || now - last_used_ms > idle_limit_ms || now - made_at_ms >= longest_life_ms ||
        ended_by_server()) {
        close_connection();
        return false;
    }
    reuse_connection();
    return true;
}

void connection_made() { made_at_ms = clock_ms(); }

void exchange_over(bool reusable) {
    if (!reusable || idle_limit_ms <= 0) {
        close_connection();
        return;
    }
    last_used_ms = clock_ms();
}

void keepalive_reset() { idle_limit_ms = 0; }

}  // namespace ic

using namespace ic;

extern "C" void ic_keep_alive(long idle_ms) {
    if (debug) say("ic_keep_alive(%ld)\n", idle_ms);
    idle_limit_ms = idle_ms > 0 ? idle_ms : 0;
    // Closed without a byte sent: a child made by fork that calls this
    // first leaves the parent's connection (and its TLS) as it was.
    if (idle_limit_ms == 0 && sockfd != 0) {
        tls_close_quietly();
        close_connection();
    }
}
