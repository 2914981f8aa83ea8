// The servers: the list and each server's state, and the order in which a
// push tries them (in list order, or in a rotation that begins at a random
// place in each process, so that a fleet started together spreads).
#include "servers.h"

#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "random.h"

namespace ic {

server servers[servers_most];
int server_count;
int servers_how = IC_SERVERS_FAILOVER;

namespace {

// IC_SERVERS_SPREAD: where push k begins, (start + k) mod n; start drawn
// once, at the first push that needs it.
unsigned long rotation;
bool rotation_drawn;
pid_t drawn_in;  // a child made by fork draws its own start

}  // namespace

host_port::host_port(const server &s) {
    // An IPv6 address stands in brackets, or its colons would read as the port's.
    const bool bracket = strchr(s.influx_hostname, ':') != nullptr && s.influx_hostname[0] != '[';
    snprintf(text, sizeof text, "%s%s%s:%ld", bracket ? "[" : "", s.influx_hostname, bracket ? "]" : "", s.influx_port);
}

void set_server(int i, const char *host, long port) {
    server &s = servers[i];
    // The session survives for the same server only (the TLS layer checks
    // its host and port before it offers it); the rest starts anew.
    void *resumable = s.resumable;
    char resumable_for[sizeof s.resumable_for];
    memcpy(resumable_for, s.resumable_for, sizeof resumable_for);
    sockaddr_storage *addrs = s.addrs;  // the block is reused for the new addresses
    char unix_path[sizeof s.unix_path];
    memcpy(unix_path, s.unix_path, sizeof unix_path);  // ic_unix_socket's, whenever it was called
    s = server{};
    memcpy(s.unix_path, unix_path, sizeof unix_path);
    s.resumable = resumable;
    memcpy(s.resumable_for, resumable_for, sizeof resumable_for);
    s.addrs = addrs;
    const size_t n = strnlen(host, sizeof s.influx_hostname - 1);
    memcpy(s.influx_hostname, host, n);
    s.influx_hostname[n] = '\0';
    s.influx_port = port;
    s.lookup_failure = EAI_AGAIN;  // what a name not looked up yet says, should a push find no address
}

server *first_server(long long now_ms) {
    if (server_count == 0) return nullptr;
    int from = 0;
    if (servers_how == IC_SERVERS_SPREAD) {
        if (!rotation_drawn || drawn_in != getpid()) {
            rotation = static_cast<unsigned long>(random_draw() >> 32);
            rotation_drawn = true;
            drawn_in = getpid();
        }
        from = static_cast<int>(rotation % static_cast<unsigned long>(server_count));
    }
    for (int k = 0; k < server_count; ++k) {
        server &s = servers[(from + k) % server_count];
        if (!waiting(s, now_ms)) return &s;
    }
    return nullptr;
}

server *next_server(const server &from, const bool *tried, long long now_ms) {
    // In the order the push began in: list order, wrapping round under
    // IC_SERVERS_SPREAD, where any server may have been first.
    const int at = index_of(from);
    const bool wrap = servers_how == IC_SERVERS_SPREAD;
    for (int k = 1; k < server_count; ++k) {
        const int i = at + k;
        if (i >= server_count && !wrap) break;
        server &s = servers[i % server_count];
        if (!tried[i % server_count] && !waiting(s, now_ms)) return &s;
    }
    return nullptr;
}

int servers_left(const server &from, const bool *tried, long long now_ms) {
    int n = 0;
    const int at = index_of(from);
    const bool wrap = servers_how == IC_SERVERS_SPREAD;
    for (int k = 1; k < server_count; ++k) {
        const int i = at + k;
        if (i >= server_count && !wrap) break;
        n += !tried[i % server_count] && !waiting(servers[i % server_count], now_ms);
    }
    return n;
}

void next_push_in_rotation() {
    if (rotation_drawn) ++rotation;
}

void servers_reset() {
    for (server &s : servers) {
        free(s.addrs);
        s = server{};
    }
    server_count = 0;
    servers_how = IC_SERVERS_FAILOVER;
    rotation = 0;
    rotation_drawn = false;
    drawn_in = 0;
}

}  // namespace ic
