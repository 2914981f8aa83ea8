// The delivery loop of ic_push: the complete lines of the batch sent in one
// part or several (ic_split, and cut in two at a 413), each part's
// connection, request and reply, and what the batch (and the spool) keep.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "batch.h"
#include "compress.h"
#include "counters.h"
#include "connection.h"
#include "ic.h"
#include "keepalive.h"
#include "pacing.h"
#include "proxy.h"
#include "reply.h"
#include "request.h"
#include "resolve.h"
#include "spool.h"
#include "state.h"
#include "tls.h"

namespace ic {
namespace {


const char *failure_text(int outcome) {
    switch (outcome) {
    case IC_PUSH_NO_CONNECTION: return "push failed, no connection";
    case IC_PUSH_SEND_FAILED: return "push failed, request not sent whole";
    case IC_PUSH_NO_REPLY: return "push failed, no well-formed status line";
    case IC_PUSH_TLS_FAILED: return tls_failure();  // with OpenSSL's reason
    default: return "push failed, out of time";
    }
}

// "host:port" as the Host header names the server.
const char *server_text() {
    static char text[sizeof influx_hostname + 24];
    format_host_port(text, sizeof text);
    return text;
}

// One part's outcome, and for one without a status, its errno and what
// the warning says; for a refusal, what its reason says.
struct part_result {
    int outcome = 0;
    int err = 0;
    const char *why = nullptr;  // nullptr: failure_text(outcome)
    refusal_reason reason;
    bool by_proxy = false;  // the proxy answered for itself (CONNECT refused): the lines were not judged
};

// Whether a later push may succeed where this part did not: no connection,
// no whole exchange, too many requests, or a server error that is not about
// the lines themselves (a type conflict answered 500 never heals).
bool may_heal(const part_result &r) {
    const int o = r.outcome;
    return o == IC_PUSH_NO_CONNECTION || o == IC_PUSH_SEND_FAILED || o == IC_PUSH_NO_REPLY || o == IC_PUSH_TIMED_OUT ||
           o == 429 || (o >= 500 && o <= 599 && !r.reason.about_data);
}

// How one request and its reply went.
struct exchange_result {
    int outcome = 0;        // the status, or an IC_PUSH_ value
    int err = 0;            // for an outcome without a status
    bool reusable = false;  // the reply was read to its end and leaves the connection open
    bool lost = false;      // on a kept connection: the server had ended it before a status line began
    refusal_reason reason;
};

// Sends the request and judges the reply. On a kept connection (`kept`) a
// failure before the first byte of a status line is `lost`, with nothing
// said: the part goes again on a new connection.
exchange_result exchange(const char *body, long length, const char *text, long text_length, bool kept) {
    exchange_result x;
    bool whole;
    int send_errno;
    send_failures held;
    ++counted.requests;
    if (send_request(body, length, text, text_length, whole, send_errno, kept ? &held : nullptr) != 0) {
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
    if (code == 407 && proxy_on()) {
        say("warning: \"the proxy refused the request.\" status=407 reply=\"%s\" proxy=%s\n", status_line(reply).c_str(),
            proxy_text());
    }
    if (!tls_wanted() && plain_http_to_tls(reply, code)) {
        say("warning: \"the server takes HTTPS: call ic_https.\" server=%s\n", server_text());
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

// A new connection for a part (to the proxy, with ic_proxy), TLS ready
// when asked for (through the proxy's tunnel): 0, or the outcome of a part
// that could not have one.
int new_connection(part_result &r) {
    if ((proxy_on() ? create_proxy_socket() : create_socket()) != 1) {
        r.err = errno;
        if (debug) say("socket create failed\n");
        // The name may have moved: the next push looks it up again.
        (proxy_on() ? proxy_resolve_pending : resolve_pending) = 1;
        return timed_out() ? IC_PUSH_TIMED_OUT : IC_PUSH_NO_CONNECTION;
    }
    if (tls_wanted() && proxy_on()) {
        const int tunnel = open_tunnel(r.err);
        if (tunnel != 0) {
            r.by_proxy = tunnel > 0;
            close_connection();
            return tunnel;
        }
    }
    if (tls_wanted()) {
        const tls_result tls = tls_connect();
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
    connection_made();
    ++counted.connections;
    return 0;
}

// Sends output[from, to) as one request: on the kept connection when there
// is one that may carry it, else on a new one. A kept connection that the
// server had ended gets the part once more, at once, on a new connection.
part_result send_part(long from, long to) {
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
        const bool kept = take_kept_connection();
        if (!kept && (r.outcome = new_connection(r)) != 0) return r;
        const exchange_result x = exchange(body, length, text, text_length, kept);
        if (x.lost) {
            close_connection();
            continue;  // nothing is kept now: the next round makes a new one
        }
        exchange_over(x.reusable);
        r.outcome = x.outcome;
        r.err = x.err;
        r.reason = x.reason;
        if (debug) say("ic_push complete\n");
        return r;
    }
}

bool one_line(long from, long to) { return memchr(output + from, '\n', static_cast<size_t>(to - from - 1)) == nullptr; }

// The end of the next part from `from`: as much as fits in `limit` bytes,
// cut at a line end; a first line longer than that goes alone.
long part_end(long from, long end, long limit) {
    if (end - from <= limit) return end;
    const void *nl = memrchr(output + from, '\n', static_cast<size_t>(limit));
    if (nl != nullptr) return static_cast<const char *>(nl) - output + 1;
    nl = memchr(output + from + limit, '\n', static_cast<size_t>(end - from - limit));
    return nl != nullptr ? static_cast<const char *>(nl) - output + 1 : end;
}

// The line end nearest the middle of a part of more than one line.
long middle_cut(long from, long to) {
    const long middle = from + (to - from) / 2;
    const void *before = memrchr(output + from, '\n', static_cast<size_t>(middle - from));
    const void *after = memchr(output + middle, '\n', static_cast<size_t>(to - 1 - middle));
    const long cut_before = before != nullptr ? static_cast<const char *>(before) - output + 1 : -1;
    const long cut_after = after != nullptr ? static_cast<const char *>(after) - output + 1 : -1;
    if (cut_before < 0) return cut_after;
    if (cut_after < 0) return cut_before;
    return middle - cut_before <= cut_after - middle ? cut_before : cut_after;
}

// The most line text a part may hold: ic_split's, and at most half the
// smallest part a server refused as too large, the size its halves had.
// Just below that size a part would mostly be refused again, each time
// after an upload that a server such as influxd lets run for half a second.
long part_limit() {
    long limit = split_max > 0 ? split_max : LONG_MAX;
    if (refused_size > 0 && refused_size / 2 < limit) limit = refused_size / 2;
    return limit;
}

// The first line of output[from, to) as a warning shows it: at most 32 bytes.
int shown_length(long from) { return static_cast<int>(std::min<size_t>(strcspn(output + from, "\n"), 32)); }

__attribute__((noinline, cold)) void warn_dropped_line(long from, long to) {
    say("warning: \"line refused as too large, dropped.\" bytes=%ld line=%.*s\n", to - from, shown_length(from),
        output + from);
}

// The hunt for the lines that made a server refuse a whole part (a 400 or
// 422 that is no partial write): the refused part is cut in halves, as after
// a 413, and each half that is taken narrows where the bad line is, until
// it stands alone and is refused once more, and the rest is delivered. Its
// requests are bounded: 2 x log2(lines) + 8 to find each bad line, and 64
// in one push.
struct line_hunt {
    static constexpr int most_in_a_push = 64;
    long region_end = 0;   // [done, region_end) is what is left of parts refused whole; 0: no hunt
    long suspect_end = 0;  // a bad line is in [done, suspect_end); 0: none known
    int allowed = 0;       // requests left to find the next bad line
    int used_in_push = 0;
    int status = 0;        // what the server refused the part with
    bool on() const { return region_end != 0; }
    static int allowance(long lines) { return 2 * (64 - __builtin_clzl(static_cast<unsigned long>(lines - 1) | 1)) + 8; }
    // The end of the next part from `done`, while a bad line is known to be
    // in what follows: that range alone, or its first half.
    long next_end(long done) const {
        return one_line(done, suspect_end) ? suspect_end : middle_cut(done, suspect_end);
    }
    bool narrowing(long done) const { return suspect_end > done; }
    // A part [from, to) of more than one line refused whole: the bad line
    // is in it.
    void refused(long from, long to, int code) {
        if (!on()) allowed = allowance(lines_between(from, to));
        status = code;
        if (to > region_end) region_end = to;
        suspect_end = to;
    }
    void sent() {
        if (!on()) return;
        --allowed;
        ++used_in_push;
    }
    // A bad line found, up to `done`: the next in what is left gets an
    // allowance of its own.
    void line_found(long done) {
        suspect_end = 0;
        allowed = allowance(lines_between(done, region_end));
    }
    // The batch is done up to `done`.
    void passed(long done) {
        if (done >= suspect_end) suspect_end = 0;
        if (done >= region_end) region_end = 0;
    }
    bool out_of_requests() const { return allowed <= 0 || used_in_push >= most_in_a_push; }
};

__attribute__((noinline, cold)) void warn_refused_line(int status, long from) {
    say("warning: \"line refused, dropped.\" status=%d line=%.*s\n", status, shown_length(from), output + from);
}

__attribute__((noinline, cold)) void warn_hunt_given_up(long from, long to) {
    say("warning: \"refused lines dropped, too many requests to find the bad ones.\" lines=%ld bytes=%ld\n",
        lines_between(from, to), to - from);
}

// What the parts of one push came to.
struct delivery {
    long done = 0;          // bytes at the batch's start delivered or refused for good
    part_result stop;       // the part that stopped the push (outcome 0: none did)
    int first_failure = 0;  // the outcome of the first part not delivered
    int parts = 0;
    int last = 0;           // the outcome of the last part
};

// Sends output[0, complete) in parts, until all of it is delivered or
// refused for good, or a part fails in a way that stops the push.
delivery deliver(long complete) {
    delivery d;
    long half_end = 0;  // after a 413 or a part refused whole: the end of its first half, sent next
    line_hunt hunt;
    while (d.done < complete) {
        const long end = half_end != 0               ? half_end
                         : hunt.narrowing(d.done) ? hunt.next_end(d.done)
                                                  : part_end(d.done, hunt.on() ? hunt.region_end : complete, part_limit());
        half_end = 0;
        if (hunt.on() && hunt.out_of_requests()) {
            warn_hunt_given_up(d.done, hunt.region_end);
            if (d.first_failure == 0) d.first_failure = hunt.status;
            count_refused(d.done, hunt.region_end);
            d.done = hunt.region_end;
            hunt.passed(d.done);
            continue;
        }
        hunt.sent();
        const part_result r = send_part(d.done, end);
        ++d.parts;
        d.last = r.outcome;
        if (r.outcome >= 200 && r.outcome <= 299) {
            count_delivered(d.done, end);
            d.done = end;
            hunt.passed(d.done);
            continue;
        }
        if (r.outcome == 413 && !r.by_proxy) {
            if (refused_size == 0 || end - d.done < refused_size) refused_size = end - d.done;
            if (!one_line(d.done, end)) {
                half_end = middle_cut(d.done, end);
                continue;
            }
            warn_dropped_line(d.done, end);
        }
        // A part refused whole for some line in it: InfluxDB 2.x and others
        // refuse a request for its first bad line, where 1.x stores the good
        // ones and says "partial write".
        const bool whole_part_refused = (r.outcome == 400 || r.outcome == 422) && !r.reason.partial_write && !r.by_proxy;
        if (whole_part_refused && !one_line(d.done, end)) {
            hunt.refused(d.done, end, r.outcome);
            continue;  // its first half goes next, while the hunt has requests left
        }
        if (whole_part_refused && hunt.on()) {
            warn_refused_line(r.outcome, d.done);
            hunt.line_found(end);
        }
        if (d.first_failure == 0) d.first_failure = r.outcome;
        if (r.outcome < 0 || may_heal(r)) {
            d.stop = r;
            break;
        }
        count_refused(d.done, end);
        d.done = end;  // refused for good: dropped, and the next part still goes
        hunt.passed(d.done);
    }
    return d;
}

// Removes from the batch what the push is done with, keeping (with ic_hold,
// after a failure that may heal) the part that stopped it and the rest, and
// what ic_drain left unsent, and says what became of it.
void settle(const delivery &d, long complete, long sent_end) {
    const int outcome = d.stop.outcome;
    const bool keep = outcome != 0 && hold_max > 0 && may_heal(d.stop);
    if (!keep) count_dropped(d.done, sent_end);  // what a failure left undelivered, not held
    drop_front(keep ? d.done : sent_end);
    long kept = complete - (keep ? d.done : sent_end);
    if (kept > 0) kept -= drop_oldest_lines(hold_max, kept);
    if (spool_on()) spool_after_push(complete, kept);
    const bool retry_status = outcome == 429 || outcome == 503;
    after_push(keep, keep && retry_status ? d.stop.reason.retry_after_ms : -1);
    if (outcome < 0) {
        const int err = outcome == IC_PUSH_TIMED_OUT ? ETIMEDOUT : d.stop.err;
        const char *why = d.stop.why != nullptr ? d.stop.why : failure_text(outcome);
        // Through a proxy, the failure may be the proxy's: both are named.
        const std::string through = proxy_on() ? std::string(" proxy=") + proxy_text() : std::string();
        if (keep) {
            say("warning: \"%s, batch kept.\" errno=%d meaning=\"%s\" server=%s%s kept=%ld\n", why, err, strerror(err),
                server_text(), through.c_str(), kept);
        } else {
            say("warning: \"%s.\" errno=%d meaning=\"%s\" server=%s%s\n", why, err, strerror(err), server_text(),
                through.c_str());
        }
    } else if (keep) {
        say("warning: \"push refused for now, batch kept.\" status=%d kept=%ld\n", outcome, kept);
    }
}

// A push within a wait: nothing is sent, nothing said; the batch stays
// held, within its limit. Nothing is written to the spool file either: it
// gets these lines at the next push that sends.
void defer(long complete) {
    const long dropped = drop_oldest_lines(hold_max, complete);
    if (dropped != 0 && spool_on()) spool_after_push(complete, complete - dropped);
    push_status = IC_PUSH_DEFERRED;
    ++counted.pushes_deferred;
}

// A name (the server's or the proxy's) is looked up again, within half of
// the time left (5 s without a limit), so that the old addresses can still
// be tried if the resolver hangs.
void look_up_again(const char *host, const address_slot &slot) {
    const long long left = time_left();
    const long wait = left < 0 ? 5000 : static_cast<long>(left / 2);
    const int rc = lookup(host, wait, slot);
    if (rc != 0) {
        say("warning: \"lookup failed, the old addresses stay.\" host=%s reason=\"%s\"\n", host, lookup_error_text(rc));
    } else if (debug) {
        say("ic_push: host=%s looked up again, first address %s\n", host, slot.ip);
    }
}

}  // namespace

void reset_state() {
    tls_reset();  // first: it may still speak on sockfd
    keepalive_reset();
    pacing_reset();
    counters_reset();
    spool_reset();
    resolve_reset();
    release_gzip();
    connection_reset();
    reset_client_state();
}

}  // namespace ic

using namespace ic;

extern "C" {

void ic_push(void) {
    if (ic::ignored_call()) return;  // from inside the log sink
    const long complete = complete_length();
    if (complete == 0) return;
    if (influx_port == 0) error("influx port is not set, bailing out");
    ++counted.pushes;
    long long wait_ms;
    if (push_deferred(wait_ms)) {
        if (debug) say("ic_push() size=%ld deferred, %lld ms left\n", complete, wait_ms);
        defer(complete);
        return;
    }
    if (debug) say("ic_push() size=%ld\n", complete);
    start_deadline(push_timeout);  // for the whole push: spool, lookup, every part and its compression
    if (spool_on()) spool_before_push(complete);
    // Through a proxy, the proxy looks the server up.
    if (proxy_on()) {
        if (proxy_resolve_pending != 0 && proxy_is_name != 0) look_up_again(proxy_hostname, proxy_slot());
        proxy_resolve_pending = 0;
    } else {
        if (resolve_pending != 0 && host_is_name != 0) look_up_again(influx_hostname, server_slot());
        resolve_pending = 0;
    }
    if (bucket_name.len != 0 && userpw_given != 0 && token.len == 0 && basic_auth == 0 && bucket_warned == 0) {
        bucket_warned = 1;
        say("warning: \"ic_bucket sends no u= or p=: give the credentials by ic_token or ic_basic_auth.\"\n");
    }
    // ic_drain: the oldest lines first, at most its budget (a longer first
    // line alone); the rest stays held and goes first next time.
    const long budget = drain_budget();
    const long sent_end = budget > 0 ? part_end(0, complete, budget) : complete;
    const delivery d = deliver(sent_end);
    push_status = d.first_failure != 0 ? d.first_failure : d.parts == 1 ? d.last : 204;
    if (push_status < 200 || push_status > 299) ++counted.pushes_failed;
    settle(d, complete, sent_end);
}

int ic_push_status(void) { return push_status; }

}  // extern "C"
