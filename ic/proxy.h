// Through an HTTP proxy (ic_proxy): the tunnel that CONNECT opens to the
// server for HTTPS. A plain request goes to the proxy as it is, with the
// server named in its request line (request.cpp).
#ifndef IC_PROXY_H
#define IC_PROXY_H

namespace ic {

struct server;

// True while ic_proxy is on: every connection goes to the proxy.
bool proxy_on();
// Whether a connection to s goes through the proxy: one over a Unix socket
// never does.
bool proxy_for(const server &s);

// "host:port" of the proxy, as warnings name it.
const char *proxy_text();

// On the new connection to the proxy (sockfd), asks for a tunnel to server
// s: 0 when it is open, else the part's outcome: the proxy's status
// (after a warning that says the proxy refused, with its status line),
// IC_PUSH_SEND_FAILED, IC_PUSH_NO_REPLY or IC_PUSH_TIMED_OUT, with `err`.
int open_tunnel(const server &s, int &err);

}  // namespace ic

#endif  // IC_PROXY_H
