// One part to one server: a kept connection or a new one (through the
// proxy, TLS ready), the request and its reply, and how the outcome is read.
#include "exchange.h"

#include <netdb.h>

#include <cerrno>

#include "compress.h"
#include "connection.h"
#include "counters.h"
#include "ic.h"
#include "keepalive.h"
#include "proxy.h"
#include "request.h"
#include "resolve.h"
#include "servers.h"
#include "state.h"
#include "tls.h"

namespace ic {
namespace {

// The resolver's answer when the proxy's name was last looked up in vain
// (a server's is its own).
int proxy_lookup_failure = EAI_AGAIN;

// How one request and its reply went.
struct exchange_result {
    int outcome = 0;        // the status, or an IC_PUSH_ value
    int err = 0;            // for an outcome without a status
    bool reusable = false;  // the reply was read to its end and leaves the connection open
    bool lost = false;      // on a kept connection: the server had ended it before a status line began
    bool plain_to_tls = false;
    refusal_reason reason;
};

// Sends the request and judges the reply. On a kept connection (`kept`) a
// failure before the first byte of a status line is `lost`, with nothing
// said: the part goes again on a new connection.
exchange_result exchange(server &s, const char *body, long length, const char *text, long text_length, bool kept) {
    exchange_result x;
    bool whole;
    int send_errno;
    send_failures held;
    ++counted.requests;
    ++s.counted.requests;
    if (send_request(s, body, length, text, text_length, whole, send_errno, kept ? &held : nullptr) != 0) {
        x.outcome = IC_PUSH_TIMED_OUT;
        return x;
    }
    reply_text reply;
    const int code = read_status(reply);
    if (timed_out()) {
        x.outcome = IC_PUSH_TIMED_OUT;
        return x;
    }
    if (kept && reply.got == 0) {
        x.lost = true;
        return x;
    }
    warn_send_failures(held);
    if (code != 0 && code != 204) x.reason = report_reason(reply);
    if (code == 407 && proxy_for(s)) {
        say("warning: \"the proxy refused the request.\" status=407 reply=\"%s\" proxy=%s\n", status_line(reply).c_str(),
            proxy_text());
    }
    if (!tls_wanted() && plain_http_to_tls(reply, code)) {
        say("warning: \"the server takes HTTPS: call ic_https.\" server=%s\n", host_port(s).c_str());
        x.plain_to_tls = true;
    }
    if (code == 0) {
        x.err = whole ? reply.last_errno : send_errno;
        x.outcome = whole ? IC_PUSH_NO_REPLY : IC_PUSH_SEND_FAILED;
        return x;
    }
    x.outcome = code;
    x.reusable = whole && keeping_alive() && read_to_reply_end(reply, code);
    return x;
}

// A new connection for a part to s (to the proxy, with ic_proxy), TLS ready
// when asked for (through the proxy's tunnel): 0, or the outcome of a part
// that could not have one.
int new_connection(server &s, part_result &r) {
    const bool proxied = proxy_for(s);
    if ((proxied ? create_proxy_socket() : create_socket(s)) != 1) {
        r.err = errno;
        if (debug) say("socket create failed\n");
        // The name may have moved: the next push looks it up again.
        (proxied ? proxy_resolve_pending : s.resolve_pending) = 1;
        if ((proxied ? proxy_addr_count : s.addr_count) == 0 && s.unix_path[0] == '\0') {
            // Its lookup has failed so far (the resolver could not answer
            // at the call, nor at this push): no address was tried.
            r.why = proxied ? "push failed, the proxy has no address yet" : "push failed, the host has no address yet";
            r.lookup_reason = lookup_error_text(proxied ? proxy_lookup_failure : s.lookup_failure);
        }
        return timed_out() ? IC_PUSH_TIMED_OUT : IC_PUSH_NO_CONNECTION;
    }
    // Every connection made counts, whatever its tunnel or handshake does.
    ++counted.connections;
    ++s.counted.connections;
    if (tls_wanted() && proxied) {
        const int tunnel = open_tunnel(s, r.err);
        if (tunnel != 0) {
            r.by_proxy = tunnel > 0;
            close_connection();
            return tunnel;
        }
    }
    if (tls_wanted()) {
        const tls_result tls = tls_connect(s);
        if (tls != tls_ready) {
            // A refused certificate or protocol does not heal by itself; a
            // handshake the server cut (a restart, a balancer without a
            // backend) may, and one out of time may too.
            r.err = errno;
            if (tls == tls_cut && !timed_out()) r.why = tls_failure();
            close_connection();
            return timed_out() ? IC_PUSH_TIMED_OUT : tls == tls_cut ? IC_PUSH_NO_REPLY : IC_PUSH_TLS_FAILED;
        }
    }
    connection_made(s);
    return 0;
}

// Looks a name up again, within half of the time left (5 s without a
// limit): 0, or the resolver's code.
int look_up_again(const char *host, const address_slot &slot) {
    const long long left = time_left();
    const long wait = left < 0 ? 5000 : static_cast<long>(left / 2);
    const int rc = lookup(host, wait, slot);
    if (rc != 0 && slot.count == 0) {
        // None to try: the push's warning says so, with the reason.
    } else if (rc != 0) {
        say("warning: \"lookup failed, the old addresses stay.\" host=%s reason=\"%s\"\n", host, lookup_error_text(rc));
    } else if (debug) {
        say("ic_push: host=%s looked up again, first address %s\n", host, slot.ip);
    }
    return rc;
}

}  // namespace

const char *failure_text(int outcome) {
    switch (outcome) {
    case IC_PUSH_NO_CONNECTION: return "push failed, no connection";
    case IC_PUSH_SEND_FAILED: return "push failed, request not sent whole";
    case IC_PUSH_NO_REPLY: return "push failed, no well-formed status line";
    case IC_PUSH_TLS_FAILED: return tls_failure();  // with OpenSSL's reason
    default: return "push failed, out of time";
    }
}

bool may_heal(const part_result &r) {
    const int o = r.outcome;
    return o == IC_PUSH_NO_CONNECTION || o == IC_PUSH_SEND_FAILED || o == IC_PUSH_NO_REPLY || o == IC_PUSH_TIMED_OUT ||
           o == 429 || (o >= 500 && o <= 599 && !r.reason.about_data) || r.server_fault;
}

bool mendable(const part_result &r) {
    const int o = r.outcome;
    return !r.by_proxy && (o == 401 || o == 403 || o == 404 || o == IC_PUSH_TLS_FAILED || r.plain_to_tls);
}

part_result send_part(server &s, long from, long to) {
    part_result r;
    const char *text = output + from;
    const long text_length = to - from;
    const char *body = text;
    long length = text_length;
    if (gzip_level != 0) {
        length = gzip_part(text, text_length);
        body = gzip_buffer;
    }
    for (;;) {
        const bool kept = take_kept_connection(s);
        if (!kept && (r.outcome = new_connection(s, r)) != 0) return r;
        const exchange_result x = exchange(s, body, length, text, text_length, kept);
        if (x.lost) {
            close_connection();
            continue;  // nothing is kept now: the next round makes a new one
        }
        exchange_over(s, x.reusable);
        r.outcome = x.outcome;
        r.err = x.err;
        r.reason = x.reason;
        r.plain_to_tls = x.plain_to_tls;
        if (debug) say("ic_push complete\n");
        return r;
    }
}

void look_up_again_if_due(server &s) {
    if (s.unix_path[0] != '\0') return;  // reached by its path, never looked up
    // Through a proxy, the proxy looks the servers up.
    if (proxy_on()) {
        if (proxy_resolve_pending != 0 && proxy_is_name != 0) {
            const int rc = look_up_again(proxy_hostname, proxy_slot());
            if (rc != 0) proxy_lookup_failure = rc;
        }
        proxy_resolve_pending = 0;
        return;
    }
    if (s.resolve_pending != 0 && s.host_is_name != 0) {
        const int rc = look_up_again(s.influx_hostname, slot_of(s));
        if (rc != 0) s.lookup_failure = rc;
    }
    s.resolve_pending = 0;
}

void exchange_reset() { proxy_lookup_failure = EAI_AGAIN; }

}  // namespace ic
