// The request of one part: the header formatted for the endpoint and the
// credentials in force, its trace copy with the secrets masked, and the
// sending of header and body.
#include "request.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compress.h"
#include "connection.h"
#include "format.h"
#include "ic.h"
#include "proxy.h"
#include "servers.h"
#include "state.h"
#include "tls.h"

namespace ic {
namespace {

bool bucket_on() { return bucket_name.len != 0; }

// The credentials go in a header (ic_token, or ic_basic_auth), or as u= and
// p= in the query.
bool auth_header() { return token.len != 0 || basic_auth != 0; }

char *put_text(char *p, const char *text) { return put(p, text, strlen(text)); }

char *put_line_end(char *p) {
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends the base64 of n bytes, as the running `group` of up to three.
struct base64_writer {
    char *out;
    unsigned group = 0;
    int count = 0;
    void byte(unsigned char c) {
        group = group << 8 | c;
        if (++count == 3) flush();
    }
    void bytes(const char *text, size_t n) {
        for (size_t i = 0; i < n; ++i) byte(static_cast<unsigned char>(text[i]));
    }
    void flush() {
        if (count == 0) return;
        const unsigned g = group << (8 * (3 - count));
        const char chars[4] = {base64_digits[(g >> 18) & 63], base64_digits[(g >> 12) & 63],
                               count > 1 ? base64_digits[(g >> 6) & 63] : '=', count > 2 ? base64_digits[g & 63] : '='};
        memcpy(out, chars, 4);
        out += 4;
        group = 0;
        count = 0;
    }
};

// The most the request header can take: every encoded character may take
// three bytes, and the base64 of the credentials four for every three.
size_t header_room(const server &s) {
    return 256 + 3 * (strlen(influx_database) + influx_username.len + influx_password.len + bucket_org.len + bucket_name.len) +
           2 * strlen(s.influx_hostname) + basic_credential_room(influx_username, influx_password) + token.len + write_path.len +
           proxy_credentials_room();
}

// Plain HTTP through a proxy: the request line names the server whole
// (absolute form), as a proxy needs to know where to send it.
bool absolute_form(const server &s) { return proxy_for(s) && !tls_wanted(); }

// The request header, with the secrets as they go, or as the mask for the
// trace copy. buf holds header_room(s) bytes.
size_t format_header(const server &s, char *buf, bool masked, long content_length) {
    const host_port server_name(s);
    const size_t name_len = strlen(server_name.c_str());
    char *p = buf;
    p = put(p, "POST ", 5);
    if (absolute_form(s)) {
        p = put(p, "http://", 7);
        p = put(p, server_name.c_str(), name_len);
    }
    if (write_path.len != 0) {
        p = put(p, write_path.text, write_path.len);
    } else {
        p = put_text(p, bucket_on() ? "/api/v2/write" : "/write");
    }
    const char *unit = request_precision();
    if (bucket_on()) {
        *p++ = '?';
        if (bucket_org.len != 0) {
            p = put(p, "org=", 4);
            p = percent_encode(p, bucket_org.text);
            *p++ = '&';
        }
        p = put(p, "bucket=", 7);
        p = percent_encode(p, bucket_name.text);
    } else {
        p = put(p, "?db=", 4);
        p = percent_encode(p, influx_database);
        if (!auth_header()) {
            p = put(p, "&u=", 3);
            p = percent_encode(p, text_of(influx_username));
            p = put(p, "&p=", 3);
            p = masked ? put(p, password_mask, sizeof password_mask - 1) : percent_encode(p, text_of(influx_password));
        }
    }
    if (unit[0] != '\0') {
        p = put(p, "&precision=", 11);
        p = put_text(p, unit);
    }
    p = put(p, " HTTP/1.1\r\nHost: ", 17);
    p = put_line_end(put(p, server_name.c_str(), name_len));
    if (absolute_form(s)) p = put_proxy_credentials(p, masked);
    if (token.len != 0) {
        p = put(p, "Authorization: Token ", 21);
        p = masked ? put(p, password_mask, sizeof password_mask - 1) : put(p, token.text, token.len);
        p = put_line_end(p);
    } else if (basic_auth != 0) {
        p = put(p, "Authorization: Basic ", 21);
        p = masked ? put(p, password_mask, sizeof password_mask - 1) : p + basic_credential(influx_username, influx_password, p);
        p = put_line_end(p);
    }
    // With ic_gzip the body is the part's compressed form.
    if (gzip_level != 0) p = put_text(p, "Content-Encoding: gzip\r\n");
    p += snprintf(p, header_room(s) - static_cast<size_t>(p - buf), "Content-Length: %ld\r\n\r\n", content_length);
    return static_cast<size_t>(p - buf);
}

// A buffer for the request header: on the stack when it fits, which it does
// unless the credentials are long. The header holds them, so it is wiped
// when it goes: on the stack its `used` bytes, on the heap the whole block.
struct header_buffer {
    const server &to;
    char small[2048];
    char *text;
    size_t room;
    size_t used = 0;
    explicit header_buffer(const server &s) : to(s), text(small), room(header_room(s)) {
        if (room > sizeof small) {
            text = static_cast<char *>(malloc(room));
            if (text == nullptr) error("failed to malloc() request header");
        }
    }
    ~header_buffer() {
        if (text != small) {
            wipe_and_free(text, room);
        } else {
            explicit_bzero(small, used);
        }
    }
    // The header into the buffer (see format_header); its length.
    size_t format(bool masked, long content_length) {
        used = format_header(to, text, masked, content_length);
        return used;
    }
    header_buffer(const header_buffer &) = delete;
    header_buffer &operator=(const header_buffer &) = delete;
};

}  // namespace

const char *request_precision() {
    if (precision[0] == '\0') return "";
    const bool seconds_or_ms = strcmp(precision, "s") == 0 || strcmp(precision, "ms") == 0;
    if (seconds_or_ms) return precision;
    return bucket_on() ? "ns" : "n";  // "us" stamps are written in nanoseconds
}

size_t proxy_credentials_room() {
    return proxy_auth != 0 ? 32 + basic_credential_room(proxy_username, proxy_password) : 0;
}

char *put_proxy_credentials(char *p, bool masked) {
    if (proxy_auth == 0) return p;
    p = put(p, "Proxy-Authorization: Basic ", 27);
    p = masked ? put(p, password_mask, sizeof password_mask - 1) : p + basic_credential(proxy_username, proxy_password, p);
    return put_line_end(p);
}

size_t basic_credential_room(const name_text &user, const name_text &password) {
    return 4 * ((user.len + password.len + 1 + 2) / 3) + 1;
}

size_t basic_credential(const name_text &user, const name_text &password, char *out) {
    base64_writer w{out};
    w.bytes(text_of(user), user.len);
    w.byte(':');
    w.bytes(text_of(password), password.len);
    w.flush();
    return static_cast<size_t>(w.out - out);
}

void warn_send_failures(const send_failures &f) {
    if (f.header) say("warning: \"write post to sockfd failed.\" errno=%d\n", f.header_errno);
    if (f.body) say("warning: \"write body to sockfd failed.\" errno=%d\n", f.body_errno);
}

int send_request(const server &s, const char *body, long length, const char *text, long text_length, bool &whole,
                 int &send_errno, send_failures *held) {
    send_failures failed;
    header_buffer header(s);
    const size_t header_len = header.format(false, length);
    if (debug) {
        header_buffer masked(s);
        const size_t masked_len = masked.format(true, length);
        masked.text[masked_len] = '\0';
        say("buffer size=%ld\nbuffer=<%s>\n", static_cast<long>(masked_len), masked.text);
    }
    whole = true;
    send_errno = 0;  // of the send that failed: the failure's cause
    if (!send_all(header.text, header_len)) {
        if (timed_out()) return IC_PUSH_TIMED_OUT;
        send_errno = errno;
        failed.header = true;
        failed.header_errno = errno;
        if (held == nullptr) warn_send_failures(failed);
        whole = false;
    }
    if (debug == 2) {
        say("output size=%ld output=\n<", text_length);
        say_bytes(text, static_cast<size_t>(text_length));
        say(">\n");
    }
    if (debug == 2 && body != text) say("gzip level=%d size=%ld compressed=%ld\n", gzip_level, text_length, length);
    long sent = 0;
    while (sent < length) {
        const ssize_t n = send_some(body + sent, static_cast<size_t>(length - sent));
        if (debug) say("written=%ld bytes sent=%ld total=%ld\n", static_cast<long>(n), sent, length);
        if (n <= 0) {
            if (timed_out()) return IC_PUSH_TIMED_OUT;
            send_errno = errno;
            failed.body = true;
            failed.body_errno = errno;
            if (held == nullptr) warn_send_failures(send_failures{false, true, 0, failed.body_errno});
            whole = false;
            break;
        }
        sent += n;
    }
    if (held != nullptr) *held = failed;
    return 0;
}

}  // namespace ic
