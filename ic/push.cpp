// The server settings and the push: the request, the reply, the outcome.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch.h"
#include "compress.h"
#include "connection.h"
#include "format.h"
#include "ic.h"
#include "state.h"
#include "tls.h"

namespace ic {
namespace {

// Copies at most max characters of src into dst (which holds max + 1).
void bounded_copy(char *dst, const char *src, size_t max) {
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Formats a fatal message about the host and ends the process.
[[noreturn]] void host_error(const char *format, const char *host) {
    char message[1280];
    snprintf(message, sizeof message, format, host);
    error(message);
}

// Makes room for `count` server addresses, zeroed, in place of the old ones.
sockaddr_storage *new_addresses(long count) {
    const size_t size = static_cast<size_t>(count) * sizeof *server_addrs;
    void *p = realloc(server_addrs, size);
    if (p == nullptr) error("failed to realloc() address list");
    memset(p, 0, size);
    server_addrs = static_cast<sockaddr_storage *>(p);
    server_addr_count = count;
    return server_addrs;
}

// Looks a name up, IPv4 and IPv6, and keeps every address, in the
// resolver's order.
void resolve(const char *host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY || (rc == 0 && list == nullptr)) {
        host_error("influx host=%s to ip address convertion failed (empty list), bailing out\n", host);
    }
    if (rc != 0) host_error("influx host=%s to ip address convertion failed gethostbyname(), bailing out\n", host);
    long count = 0;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) count += a->ai_addrlen <= sizeof(sockaddr_storage);
    if (count == 0) {
        freeaddrinfo(list);
        host_error("influx host=%s to ip address convertion failed (empty list), bailing out\n", host);
    }
    sockaddr_storage *addrs = new_addresses(count);
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen <= sizeof(sockaddr_storage)) memcpy(addrs++, a->ai_addr, a->ai_addrlen);
    }
    freeaddrinfo(list);
    address_text(server_addrs[0], influx_ip, sizeof influx_ip);
}

// The most the request header can take: every encoded character may take
// three bytes.
size_t header_room() {
    return 192 + 3 * (strlen(influx_database) + influx_username.len + influx_password.len) + strlen(influx_hostname);
}

// The request header, with the password percent-encoded, or with the mask
// as it is for the trace copy. buf holds header_room() bytes.
size_t format_header(char *buf, bool masked) {
    char *p = buf;
    p = put(p, "POST /write?db=", 15);
    p = percent_encode(p, influx_database);
    p = put(p, "&u=", 3);
    p = percent_encode(p, text_of(influx_username));
    p = put(p, "&p=", 3);
    p = masked ? put(p, password_mask, sizeof password_mask - 1) : percent_encode(p, text_of(influx_password));
    if (precision[0] != '\0') {
        p = put(p, "&precision=", 11);
        p = put(p, precision, strlen(precision));
    }
    // An IPv6 address stands in brackets, or its colons would read as the port's.
    const bool bracket = strchr(influx_hostname, ':') != nullptr && influx_hostname[0] != '[';
    // With ic_gzip the body is the batch's compressed form (gzip_batch() made
    // it before the header).
    const bool gzip = gzip_level != 0;
    int n = snprintf(p, header_room() - static_cast<size_t>(p - buf),
                     " HTTP/1.1\r\nHost: %s%s%s:%ld\r\n%sContent-Length: %ld\r\n\r\n", bracket ? "[" : "",
                     influx_hostname, bracket ? "]" : "", influx_port, gzip ? "Content-Encoding: gzip\r\n" : "",
                     gzip ? gzip_length : output_char);
    return static_cast<size_t>(p - buf) + static_cast<size_t>(n);
}

// A buffer for the request header: on the stack when it fits, which it does
// unless the credentials are long.
struct header_buffer {
    char small[2048];
    char *text;
    header_buffer() : text(small) {
        const size_t room = header_room();
        if (room > sizeof small) {
            text = static_cast<char *>(malloc(room));
            if (text == nullptr) error("failed to malloc() request header");
        }
    }
    ~header_buffer() {
        if (text != small) free(text);
    }
    header_buffer(const header_buffer &) = delete;
    header_buffer &operator=(const header_buffer &) = delete;
};

// Judges only a well-formed "HTTP/1.1 NNN" start; anything else gives 0.
int status_code(const char *reply) {
    if (strncmp(reply, "HTTP/1.1 ", 9) != 0) return 0;
    for (int i = 9; i < 12; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return 0;
    }
    const char after = reply[12];
    if (after != ' ' && after != '\r' && after != '\n' && after != '\0') return 0;
    return (reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0');
}

// The reply as read: the status line first, then, for a refusal, its header
// and body, for the server's reason. Bounded: a larger reply is judged on
// its start.
struct reply_text {
    char bytes[16384];
    size_t got = 0;
    int last_errno = 0;  // of the read that ended the reply, 0 at its end
};

constexpr size_t status_part = 1023;  // what the status line is read and traced from

// Reads until the status line is complete (it may come in several
// segments), traces it and reports any status but 204: the status, or 0
// when there is no well-formed status line.
int read_status(reply_text &r) {
    while (r.got < status_part) {
        const ssize_t n = recv_some(r.bytes + r.got, status_part - r.got);
        if (n <= 0) {
            r.last_errno = n < 0 ? errno : 0;
            break;
        }
        const bool line_ended = memchr(r.bytes + r.got, '\r', static_cast<size_t>(n)) != nullptr ||
                                memchr(r.bytes + r.got, '\n', static_cast<size_t>(n)) != nullptr;
        r.got += static_cast<size_t>(n);
        if (line_ended) break;
    }
    r.bytes[r.got] = '\0';
    if (r.got == 0) return 0;
    if (debug) say("received bytes=%d data=<%s>\n", static_cast<int>(r.got), r.bytes);
    const int code = status_code(r.bytes);
    // The status line ends at its first CR or LF, whichever the server used.
    const int line_len = static_cast<int>(strcspn(r.bytes, "\r\n"));
    const char *reason = line_len > 13 ? r.bytes + 13 : "";
    if (debug == 2) say("http-code=%d text=%.*s [204=Success]\n", code, line_len > 13 ? line_len - 13 : 0, reason);
    if (code != 204) say("code %d -->%.*s<--\n", code, line_len, r.bytes);
    return code;
}

bool same_name(const char *a, size_t a_len, const char *name) {
    return a_len == strlen(name) && strncasecmp(a, name, a_len) == 0;
}

// Where the header ends (the index of the body), or 0 while it has not.
size_t header_end(const reply_text &r) {
    for (size_t i = 0; i + 1 < r.got; ++i) {
        if (r.bytes[i] != '\n') continue;
        if (r.bytes[i + 1] == '\n') return i + 2;
        if (r.bytes[i + 1] == '\r' && i + 2 < r.got && r.bytes[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// The value of header `name` (without surrounding blanks), or false.
bool header_value(const reply_text &r, size_t end, const char *name, const char *&value, size_t &len) {
    size_t line = strcspn(r.bytes, "\n") + 1;  // past the status line
    while (line < end) {
        const char *text = r.bytes + line;
        const char *nl = static_cast<const char *>(memchr(text, '\n', end - line));
        const size_t line_len = nl ? static_cast<size_t>(nl - text) : end - line;
        const char *colon = static_cast<const char *>(memchr(text, ':', line_len));
        if (colon != nullptr && same_name(text, static_cast<size_t>(colon - text), name)) {
            const char *v = colon + 1;
            const char *v_end = text + line_len;
            while (v < v_end && (*v == ' ' || *v == '\t')) ++v;
            while (v_end > v && (v_end[-1] == '\r' || v_end[-1] == ' ' || v_end[-1] == '\t')) --v_end;
            value = v;
            len = static_cast<size_t>(v_end - v);
            return true;
        }
        line += line_len + 1;
    }
    return false;
}

// Reads the rest of a refusal: its header and, unless the header carries
// the reason (header_reason, header_len), as much of its Content-Length body as
// fits. It never waits for the server to close a kept-alive connection, and
// not longer than the push may take, or two seconds when there is no time
// limit.
void read_refusal(reply_text &r, size_t &body, size_t &body_len, const char *&header_reason, size_t &header_len) {
    narrow_deadline(2000);
    const size_t room = sizeof r.bytes - 1;
    body = 0;
    header_reason = nullptr;
    long long want = -1;  // the body's length, when known
    for (;;) {
        if (body == 0 && (body = header_end(r)) != 0) {
            if (header_value(r, body, "X-Influxdb-Error", header_reason, header_len)) break;  // the body is not needed
            const char *v;
            size_t len;
            if (header_value(r, body, "Content-Length", v, len)) {
                char *end = nullptr;
                want = strtoll(v, &end, 10);
                if (end == v) want = -1;  // not a number: as if there were none
            }
            if (want < 0) break;  // no length: only what came already
        }
        if (body != 0 && static_cast<long long>(r.got - body) >= want) break;
        if (r.got >= room) break;
        const ssize_t n = recv_some(r.bytes + r.got, room - r.got);
        if (n <= 0) break;
        r.got += static_cast<size_t>(n);
    }
    r.bytes[r.got] = '\0';
    body_len = body == 0 ? 0 : r.got - body;
    if (want >= 0 && static_cast<long long>(body_len) > want) body_len = static_cast<size_t>(want);
}

constexpr size_t reason_max = 1024;

// Appends the UTF-8 form of code point c.
size_t put_utf8(char *out, unsigned c) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xc0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xe0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out[2] = static_cast<char>(0x80 | (c & 0x3f));
        return 3;
    }
    out[0] = static_cast<char>(0xf0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (c & 0x3f));
    return 4;
}

bool hex4(const char *p, const char *end, unsigned &v) {
    if (end - p < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
}

// The "error" string of a JSON body, decoded into out (at most reason_max
// bytes); its length, or 0 when there is none.
size_t json_error(const char *body, size_t len, char *out) {
    const char *end = body + len;
    const char *p = body;
    auto skip_blanks = [&] {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    };
    for (;;) {
        p = static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), "\"error\"", 7));
        if (p == nullptr) return 0;
        p += 7;
        skip_blanks();
        if (p < end && *p == ':') break;
    }
    ++p;
    skip_blanks();
    if (p >= end || *p != '"') return 0;
    ++p;
    size_t n = 0;
    while (p < end && *p != '"' && n < reason_max) {
        if (*p != '\\') {
            out[n++] = *p++;
            continue;
        }
        if (++p >= end) break;
        const char e = *p++;
        unsigned c = static_cast<unsigned char>(e);
        if (e == 'u') {
            if (!hex4(p, end, c)) break;
            p += 4;
            unsigned low;
            if (c >= 0xd800 && c < 0xdc00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && hex4(p + 2, end, low) &&
                low >= 0xdc00 && low < 0xe000) {
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                p += 6;
            } else if (c >= 0xd800 && c < 0xe000) {
                c = '?';
            }
        } else if (e == 'n' || e == 't' || e == 'r' || e == 'b' || e == 'f') {
            c = ' ';
        }
        char utf8[4];
        const size_t width = put_utf8(utf8, c);
        if (n + width > reason_max) break;  // a character is never cut
        memcpy(out + n, utf8, width);
        n += width;
    }
    return n;
}

// After a refusal's "code" line: the server's reason on a line of its own,
// from the X-Influxdb-Error header, else the "error" string of a JSON body.
void report_reason(reply_text &r) {
    size_t body, body_len, header_len;
    const char *header_reason;
    read_refusal(r, body, body_len, header_reason, header_len);
    if (body == 0) return;
    char text[reason_max + 1];
    size_t n = 0;
    if (header_reason != nullptr) {
        n = header_len < reason_max ? header_len : reason_max;
        memcpy(text, header_reason, n);
    } else {
        n = json_error(r.bytes + body, body_len, text);
    }
    if (n == 0) return;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) text[i] = ' ';
    }
    say("reason -->%.*s<--\n", static_cast<int>(n), text);
}

// Sends the request and judges the reply: the status, or an IC_PUSH_ value.
int exchange() {
    // The body: the batch, or with ic_gzip its compressed form, which
    // ic_push made before connecting.
    const char *body = gzip_level != 0 ? gzip_buffer : output;
    const long total = gzip_level != 0 ? gzip_length : output_char;
    header_buffer header;
    const size_t header_len = format_header(header.text, false);
    if (debug) {
        header_buffer masked;
        const size_t masked_len = format_header(masked.text, true);
        say("buffer size=%ld\nbuffer=<%s>\n", static_cast<long>(masked_len), masked.text);
    }
    bool whole = true;
    int send_errno = 0;  // of the send that failed: the failure's cause
    if (!send_all(header.text, header_len)) {
        if (timed_out()) return IC_PUSH_TIMED_OUT;
        send_errno = errno;
        say("warning: \"write post to sockfd failed.\" errno=%d\n", errno);
        whole = false;
    }
    long sent = 0;
    if (debug == 2) say("output size=%ld output=\n<%s>\n", output_char, output);
    if (debug == 2 && body != output) say("gzip level=%d size=%ld compressed=%ld\n", gzip_level, output_char, total);
    while (sent < total) {
        const ssize_t n = send_some(body + sent, static_cast<size_t>(total - sent));
        if (debug) say("written=%ld bytes sent=%ld total=%ld\n", static_cast<long>(n), sent, total);
        if (n <= 0) {
            if (timed_out()) return IC_PUSH_TIMED_OUT;
            send_errno = errno;
            say("warning: \"write body to sockfd failed.\" errno=%d\n", errno);
            whole = false;
            break;
        }
        sent += n;
    }
    reply_text reply;
    const int code = read_status(reply);
    if (timed_out()) return IC_PUSH_TIMED_OUT;
    if (code == 0) {
        errno = whole ? reply.last_errno : send_errno;
        return whole ? IC_PUSH_NO_REPLY : IC_PUSH_SEND_FAILED;
    }
    if (code != 204) report_reason(reply);
    return code;
}

// Drops the oldest whole lines of a kept batch until it fits hold_max: one
// move of the kept tail.
void drop_oldest() {
    if (output_char <= hold_max) return;
    const char *from = output + (output_char - hold_max);
    if (from[-1] != '\n') {
        const void *nl = memchr(from, '\n', static_cast<size_t>(output + output_char - from));
        from = nl ? static_cast<const char *>(nl) + 1 : output + output_char;
    }
    const long dropped = from - output;
    long lines = 0;
    for (const char *p = output; (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(from - p)))) != nullptr;
         ++p) {
        ++lines;
    }
    memmove(output, from, static_cast<size_t>(output_char - dropped) + 1);  // with the NUL
    output_char -= dropped;
    say("warning: \"held batch over its limit, oldest lines dropped.\" lines=%ld bytes=%ld\n", lines, dropped);
}

// Whether a later push may succeed where this one did not.
bool may_heal(int outcome) {
    return outcome == IC_PUSH_NO_CONNECTION || outcome == IC_PUSH_SEND_FAILED || outcome == IC_PUSH_NO_REPLY ||
           outcome == IC_PUSH_TIMED_OUT || outcome == 429 || (outcome >= 500 && outcome <= 599);
}

const char *failure_text(int outcome) {
    switch (outcome) {
    case IC_PUSH_NO_CONNECTION: return "push failed, no connection";
    case IC_PUSH_SEND_FAILED: return "push failed, request not sent whole";
    case IC_PUSH_NO_REPLY: return "push failed, no well-formed status line";
    case IC_PUSH_TLS_FAILED: return tls_failure();  // with OpenSSL's reason
    default: return "push failed, out of time";
    }
}

// Says what a push that delivered nothing did with the batch; keeps the
// batch (less its oldest lines, beyond the limit) or empties it.
void settle(int outcome, int err) {
    const bool keep = hold_max > 0 && may_heal(outcome);
    if (keep) drop_oldest();
    if (outcome < 0) {
        if (keep) {
            say("warning: \"%s, batch kept.\" errno=%d kept=%ld\n", failure_text(outcome), err, output_char);
        } else {
            say("warning: \"%s.\" errno=%d\n", failure_text(outcome), err);
        }
    } else if (keep) {
        say("warning: \"push refused for now, batch kept.\" status=%d kept=%ld\n", outcome, output_char);
    }
    if (!keep) empty_batch();
}

}  // namespace
}  // namespace ic

using namespace ic;

extern "C" {

void ic_influx_database(const char *host, long port, const char *database) {
    if (port < 0 || port > 65535) {
        char message[96];
        snprintf(message, sizeof message, "influx port=%ld is out of range 0..65535, bailing out", port);
        error(message);
    }
    // A control character would end the Host header line early and let the
    // rest of the text become headers of its own.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p) {
        if (*p < 32 || *p == 127) host_error("influx host=%s holds a control character, bailing out\n", host);
    }
    influx_port = port;
    bounded_copy(influx_database, database, sizeof influx_database - 1);
    const char first = host[0];
    if ((first >= '0' && first <= '9') || first == '[' || first == ':') {
        if (debug) say("ic_influx(ipaddr=%s,port=%ld,database=%s))\n", host, port, database);
        sockaddr_storage address;
        if (!parse_address(host, address)) {
            host_error("influx host=%s is not a valid IPv4 or IPv6 address, bailing out\n", host);
        }
        bounded_copy(influx_hostname, host, sizeof influx_hostname - 1);
        new_addresses(1)[0] = address;
        address_text(address, influx_ip, sizeof influx_ip);
        return;
    }
    if (debug) say("ic_influx_by_hostname(host=%s,port=%ld,database=%s))\n", host, port, database);
    bounded_copy(influx_hostname, host, sizeof influx_hostname - 1);
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
        // Recorded as given, with no lookup: its connect fails, as it always has.
        bounded_copy(influx_ip, host, 16);
        auto &v4 = reinterpret_cast<sockaddr_in &>(new_addresses(1)[0]);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = inet_addr(influx_ip);
        return;
    }
    resolve(host);
    if (debug) say("ic_influx_by_hostname hostname=%s converted to ip address %s))\n", host, influx_ip);
}

void ic_influx_userpw(const char *user, const char *password) {
    if (debug) say("ic_influx_userpw(username=%s,pssword=%s))\n", user, password_mask);
    set_text(influx_username, user);
    set_text(influx_password, password);
}

void ic_timeout(long milliseconds) {
    if (debug) say("ic_timeout(%ld)\n", milliseconds);
    push_timeout = milliseconds > 0 ? milliseconds : 0;
}

void ic_hold(long max_bytes) {
    if (debug) say("ic_hold(%ld)\n", max_bytes);
    hold_max = max_bytes > 0 ? max_bytes : 0;
}

void ic_precision(const char *unit) {
    if (debug) say("ic_precision(%s)\n", unit ? unit : "(null)");
    // The caller's name for the unit, and the server's.
    static const char *const units[][2] = {{"s", "s"}, {"ms", "ms"}, {"us", "u"}, {"ns", "n"}};
    for (const auto &u : units) {
        if (unit != nullptr && strcmp(unit, u[0]) == 0) {
            snprintf(precision, sizeof precision, "%s", u[1]);
            return;
        }
    }
    say("warning: \"unknown precision ignored.\" unit=%s\n", unit ? unit : "(null)");
}

void ic_push(void) {
    if (output_char == 0) return;
    if (influx_port == 0) error("influx port is not set, bailing out");
    if (debug) say("ic_push() size=%ld\n", output_char);
    // Compressed afresh at every push (a held batch has grown since), and
    // before connecting: the server is not kept waiting, and the time limit
    // counts the exchange alone.
    if (gzip_level != 0) gzip_batch();
    start_deadline(push_timeout);
    int outcome;
    if (create_socket() != 1) {
        const int err = errno;
        if (debug) say("socket create failed\n");
        outcome = timed_out() ? IC_PUSH_TIMED_OUT : IC_PUSH_NO_CONNECTION;
        errno = err;
    } else if (tls_wanted() && !tls_connect()) {
        // Refused certificates and broken handshakes are not retried by
        // ic_hold; a handshake out of time is (the server was slow).
        const int err = errno;
        outcome = timed_out() ? IC_PUSH_TIMED_OUT : IC_PUSH_TLS_FAILED;
        close_connection();
        errno = err;
    } else {
        outcome = exchange();
        const int err = errno;
        close_connection();
        if (debug) say("ic_push complete\n");
        errno = err;
    }
    push_status = outcome;
    settle(outcome, outcome == IC_PUSH_TIMED_OUT ? ETIMEDOUT : errno);
}

int ic_push_status(void) { return push_status; }

}  // extern "C"
