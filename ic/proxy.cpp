// The HTTP proxy: CONNECT to the server, with the proxy's own credentials,
// and its answer judged before TLS goes through the tunnel.
#include "proxy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "connection.h"
#include "ic.h"
#include "reply.h"
#include "request.h"
#include "servers.h"
#include "state.h"

namespace ic {
namespace {

// "CONNECT host:port HTTP/1.1", its Host header and the proxy's
// credentials (or the mask in their place), into out (`room` bytes).
size_t format_connect(const server &s, char *out, size_t room, bool masked) {
    const host_port to(s);
    int n = snprintf(out, room, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n", to.c_str(), to.c_str());
    char *p = put_proxy_credentials(out + n, masked);
    *p++ = '\r';
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

}  // namespace

bool proxy_on() { return proxy_port != 0; }

bool proxy_for(const server &s) { return proxy_port != 0 && s.unix_path[0] == '\0'; }

const char *proxy_text() {
    static char text[sizeof proxy_hostname + 24];
    const bool bracket = strchr(proxy_hostname, ':') != nullptr && proxy_hostname[0] != '[';
    snprintf(text, sizeof text, "%s%s%s:%ld", bracket ? "[" : "", proxy_hostname, bracket ? "]" : "", proxy_port);
    return text;
}

int open_tunnel(const server &s, int &err) {
    const size_t room = 2 * sizeof s.influx_hostname + 128 + proxy_credentials_room();
    std::string request(room, '\0');
    const size_t len = format_connect(s, request.data(), room, false);
    if (debug) {
        std::string masked(room, '\0');
        masked.resize(format_connect(s, masked.data(), room, true));
        say("connect size=%ld\nconnect=<%s>\n", static_cast<long>(masked.size()), masked.c_str());
    }
    const bool sent = send_all(request.data(), len);
    explicit_bzero(request.data(), room);  // it holds the proxy's credentials
    if (!sent) {
        err = errno;
        return timed_out() ? IC_PUSH_TIMED_OUT : IC_PUSH_SEND_FAILED;
    }
    std::string line;
    const int code = read_tunnel_reply(line, err);
    if (timed_out()) return IC_PUSH_TIMED_OUT;
    if (code == 0) return IC_PUSH_NO_REPLY;
    if (debug) say("proxy: %s\n", line.c_str());
    if (code >= 200 && code <= 299) return 0;
    say("warning: \"the proxy refused the tunnel to the server.\" status=%d reply=\"%s\" proxy=%s\n", code, line.c_str(),
        proxy_text());
    return code;
}

}  // namespace ic
