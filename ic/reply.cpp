// The reply read: the final status line (interim 1xx replies skipped) and
// its header, judged by its code and its framing, a refusal's reason from
// its header or JSON body (de-chunked first), each traced and printed
// through the masks and the escaping of redact.h, and the reply read to its
// end.
#include "reply.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connection.h"
#include "format.h"
#include "http_syntax.h"
#include "redact.h"
#include "state.h"
#include "tls.h"

namespace ic {
namespace {

// Beside the overloads below, which read them off what came into r.
using ic::header_end;
using ic::status_code;

constexpr size_t status_part = 1023;  // what a status line is read and traced from
constexpr int interim_max = 32;       // interim replies skipped before the reply counts as none

int status_code(const reply_text &r, bool any_minor) {
    bool ended;
    return status_code(r.bytes, line_length(r.bytes, r.line_window, ended), any_minor);
}

bool has_lf(const reply_text &r) { return memchr(r.bytes, '\n', r.got) != nullptr; }

// Reads more into r, at most up to `limit` bytes in all: false at the end
// of the stream or on an error (r.last_errno then says which), and from
// then on without reading again.
bool read_more(reply_text &r, size_t limit) {
    if (r.ended) return false;
    const ssize_t n = recv_some(r.bytes + r.got, limit - r.got);
    if (n <= 0) {
        r.last_errno = n < 0 ? errno : 0;
        r.ended = true;
        return false;
    }
    r.got += static_cast<size_t>(n);
    r.bytes[r.got] = '\0';
    return true;
}

size_t header_end(const reply_text &r) { return header_end(r.bytes, r.got); }

// Reads on to the blank line that ends the header, within the room, the
// stream and two seconds (at most half of what the push has left, so that
// a header that never ends does not run the push out of time: the status
// came).
void read_header(reply_text &r) {
    if (header_end(r) != 0) return;  // mostly here with the status line: no wait to bound
    const long long left = time_left();
    const step_limit wait(left < 0 ? 2000 : static_cast<long>(std::min<long long>(2000, left / 2)));
    while (header_end(r) == 0 && r.got < sizeof r.bytes - 1 && read_more(r, sizeof r.bytes - 1)) {
    }
}

// Skips the interim response at the start of r: reads to its blank line,
// then moves what follows to the start. False when the reply ended first.
bool skip_interim(reply_text &r) {
    size_t end;
    while ((end = header_end(r)) == 0) {
        if (r.got >= sizeof r.bytes - 1 || !read_more(r, sizeof r.bytes - 1)) return false;
    }
    memmove(r.bytes, r.bytes + end, r.got - end);
    r.got -= end;
    r.bytes[r.got] = '\0';
    return true;
}

// The marks of what the trace of r shows: the secrets in its bytes, and in
// the data of a chunked body whose header came, where the chunks' framing
// may split a secret (the framing between two marked bytes is marked too).
std::vector<char> trace_marks(const reply_text &r) {
    std::vector<char> marks(r.got, 0);
    mark_secrets(r.bytes, r.got, true, marks.data());
    const size_t end = header_end(r);
    if (end == 0 || !is_chunked(r.bytes, end)) return marks;
    chunk_data d = dechunk(r.bytes + end, r.got - end);
    std::vector<char> m(d.data.size(), 0);
    mark_secrets(d.data.data(), d.data.size(), !d.whole, m.data());
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] == 0) continue;
        const size_t from = i > 0 && m[i - 1] != 0 ? d.at[i - 1] + 1 : d.at[i];
        memset(marks.data() + end + from, 1, d.at[i] + 1 - from);
    }
    if (!d.data.empty()) explicit_bzero(d.data.data(), d.data.size());  // it may hold a secret whole
    return marks;
}

// Reads the rest of a refusal: its header and, unless the header carries
// the reason (`header_reason`, `header_len`), as much of its body as fits:
// by its Content-Length, or chunked to its last chunk (`whole` when all of
// it came). It never waits for the server to close a kept-alive
// connection, and not longer than the push may take, or two seconds in any
// case: that bound is this refusal's alone, never the next part's.
struct refusal_text {
    size_t body = 0;  // where the body starts in r, 0 when the header never ended
    const char *header_reason = nullptr;
    size_t header_len = 0;
    bool chunked = false;
    bool whole = false;
};
refusal_text read_refusal(reply_text &r) {
    const step_limit two_seconds(2000);
    const size_t room = sizeof r.bytes - 1;
    refusal_text t;
    long long want = -1;  // the body's length, when known
    for (;;) {
        if (t.body == 0 && (t.body = header_end(r)) != 0) {
            if (header_value(r.bytes, t.body, "X-Influxdb-Error", t.header_reason, t.header_len)) break;  // the body is not needed
            unsigned long long length;
            t.chunked = is_chunked(r.bytes, t.body);
            if (!t.chunked && content_length(r.bytes, t.body, length) == length_said::one) {
                want = length > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(length);
            }
            if (!t.chunked && want < 0) break;  // no length: only what came already
        }
        if (t.body != 0 && !t.chunked && static_cast<long long>(r.got - t.body) >= want) break;
        if (t.body != 0 && t.chunked) {
            const chunk_data d = dechunk(r.bytes + t.body, r.got - t.body);
            if (d.whole || d.broken) break;
        }
        if (r.got >= room || !read_more(r, room)) break;
    }
    r.bytes[r.got] = '\0';
    t.whole = t.body != 0 && !t.chunked && want >= 0 && static_cast<long long>(r.got - t.body) >= want;
    return t;
}

constexpr size_t reason_max = 1024;

// The "error" string of a JSON body, decoded into out (at most `most`
// bytes, a character never cut); its length, or 0 when there is none.
// `ended` says whether its closing quote came. Each byte out gets the mark
// of the body's bytes it came from (marks_in, marks_out): a character is
// marked when any byte of its escape was.
size_t json_error(const char *body, size_t len, const char *marks_in, char *out, char *marks_out, size_t most,
                  bool &ended) {
    ended = false;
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
    while (p < end && *p != '"' && n < most) {
        const char *from = p;
        char utf8[4];
        size_t width = 1;
        if (*p != '\\') {
            utf8[0] = *p++;
        } else {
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
            width = put_utf8(utf8, c);
            if (n + width > most) break;  // a character is never cut
        }
        memcpy(out + n, utf8, width);
        const bool marked = memchr(marks_in + (from - body), 1, static_cast<size_t>(p - from)) != nullptr;
        memset(marks_out + n, marked ? 1 : 0, width);
        n += width;
    }
    ended = p < end && *p == '"';
    return n;
}

// What a refusal's reason says of the lines, in the words of InfluxDB 1.x,
// 2.x and 3.x: that the good ones were stored, or that the refusal is about
// the data (a bad line, a type conflict, a stamp out of retention), which
// no later push can heal.
void judge_reason(const char *text, size_t len, refusal_reason &why) {
    auto says = [text, len](const char *words) {
        const size_t n = strlen(words);
        for (size_t i = 0; i + n <= len; ++i) {
            if (strncasecmp(text + i, words, n) == 0) return true;
        }
        return false;
    };
    why.partial_write = says("partial write");
    why.about_data = why.partial_write || says("field type conflict") || says("points beyond retention policy") ||
                     says("unable to parse") || says("parsing failed");
}

// The wait a Retry-After header asks for, in milliseconds (a date already
// past asks for none), or -1 when there is none or it cannot be read.
long long retry_after(const reply_text &r, size_t end) {
    const char *v;
    size_t len;
    if (!header_value(r.bytes, end, "Retry-After", v, len)) return -1;
    const long long seconds = digits_value(v, len);
    if (seconds >= 0) return seconds * 1000;
    const long long at = http_date(v, len);
    if (at < 0) return -1;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long left_ms = at * 1000 - (static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    return left_ms > 0 ? left_ms : 0;
}

// The status line at the start of b (within the `window` bytes it was
// judged on) as it may be printed.
std::string shown_line(const char *b, size_t window) {
    bool ended;
    const size_t len = line_length(b, window, ended);
    return shown_text(b, len, shown_as::line, !ended);
}

}  // namespace

std::string status_line(const reply_text &r) { return shown_line(r.bytes, r.line_window); }

int read_status(reply_text &r) {
    for (int interim = 0;; ++interim) {
        while (r.got < status_part && !has_lf(r)) {
            if (!read_more(r, status_part)) break;
        }
        r.bytes[r.got] = '\0';
        if (r.got == 0) return 0;
        r.line_window = r.got;
        if (debug) {
            const std::vector<char> marks = trace_marks(r);
            say("received bytes=%d data=<%s>\n", static_cast<int>(r.got),
                with_masks(r.bytes, r.got, marks.data(), shown_as::trace).c_str());
        }
        int code = status_code(r, true);
        if (code >= 100 && code <= 199 && code != 101) {
            if (debug) say("interim reply skipped, status %d\n", code);
            // Only interim replies and then the end: no final status line.
            if (interim == interim_max || !skip_interim(r) || (r.got == 0 && !read_more(r, status_part))) return 0;
            continue;
        }
        // A header that holds what no header may is no reply either.
        if (code != 0) {
            read_header(r);
            if (!header_clean(r.bytes, r.got)) code = 0;
        }
        // The report keeps the strict reading: an "HTTP/1.0" line shows code 0.
        const int shown = code != 0 ? status_code(r, false) : 0;
        if (debug == 2 || shown != 204) {
            const std::string line = status_line(r);
            if (debug == 2) say("http-code=%d text=%s [204=Success]\n", shown, line.size() > 13 ? line.c_str() + 13 : "");
            if (shown != 204) say("code %d -->%s<--\n", shown, line.c_str());
        }
        return code;
    }
}

refusal_reason report_reason(reply_text &r) {
    refusal_reason why;
    const refusal_text t = read_refusal(r);
    if (t.body == 0) return why;
    why.retry_after_ms = retry_after(r, t.body);
    // Masked before decoding (an escape could take in a secret's first byte
    // and leave the rest to be shown) and after it (escapes can spell one),
    // decoded whole, and only then cut to its bound and escaped: a secret
    // that the bound cuts is masked all the same.
    // The masks are marks on the bytes until the text is printed, so that a
    // mask made before decoding cannot break a longer secret after it.
    std::string shown;
    if (t.header_reason != nullptr) {
        judge_reason(t.header_reason, t.header_len, why);
        shown = shown_text(t.header_reason, t.header_len, shown_as::as_is);
    } else {
        // A chunked body is read as its data: the chunks' framing could
        // otherwise split a secret, and would be printed inside the reason.
        chunk_data d;
        const char *raw = r.bytes + t.body;
        size_t body_len = r.got - t.body;
        bool whole = t.whole;
        if (t.chunked) {
            d = dechunk(raw, body_len);
            raw = d.data.data();
            body_len = d.data.size();
            whole = d.whole;
        } else if (whole) {
            unsigned long long length = 0;
            content_length(r.bytes, t.body, length);
            body_len = static_cast<size_t>(length);
        }
        std::vector<char> raw_marks(body_len, 0);
        mark_secrets(raw, body_len, !whole, raw_marks.data());
        std::vector<char> text(body_len), marks(body_len);  // the decoded text is never longer
        bool ended;
        const size_t n = json_error(raw, body_len, raw_marks.data(), text.data(), marks.data(), text.size(), ended);
        mark_secrets(text.data(), n, !ended, marks.data());
        judge_reason(text.data(), n, why);
        shown = with_masks(text.data(), n, marks.data(), shown_as::as_is);
        if (n != 0) explicit_bzero(text.data(), n);  // it holds the secrets as they came
        if (!d.data.empty()) explicit_bzero(d.data.data(), d.data.size());
    }
    if (shown.empty()) return why;
    if (shown.size() > reason_max) {
        size_t cut = reason_max;
        // Within the JSON's decoded text a character is never cut.
        if (t.header_reason == nullptr) {
            for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80; ++back) --cut;
        }
        shown.resize(cut);
    }
    say("reason -->%s<--\n", escaped(shown.data(), shown.size(), false).c_str());
    return why;
}

namespace {

constexpr size_t kept_body_max = 65536;  // a longer body is not worth reading to keep a connection

// The bytes of a reply from where `at` stands in what was read into r, then
// from the connection.
struct reply_stream {
    reply_text &r;
    size_t at;
    char more[4096];
    size_t len = 0, pos = 0;
    // more is read only once recv_some has filled it (pos < len).
    // cppcheck-suppress uninitMemberVar
    reply_stream(reply_text &reply, size_t from) : r(reply), at(from) {}
    // The next byte, or -1 when the connection ended or failed first.
    int next() {
        if (at < r.got) return static_cast<unsigned char>(r.bytes[at++]);
        if (pos == len) {
            const ssize_t n = recv_some(more, sizeof more);
            if (n <= 0) return -1;
            len = static_cast<size_t>(n);
            pos = 0;
        }
        return static_cast<unsigned char>(more[pos++]);
    }
    bool skip(size_t n) {
        for (; n > 0; --n) {
            if (next() < 0) return false;
        }
        return true;
    }
    // A line up to its LF, without its CR LF, of at most `most` bytes.
    bool line(std::string &out, size_t most) {
        out.clear();
        for (int c; (c = next()) != '\n';) {
            if (c < 0 || out.size() == most) return false;
            out.push_back(static_cast<char>(c));
        }
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
    }
    // Bytes already here past what was taken, in this reader's buffers or
    // in TLS's: the server said more than the reply.
    bool left_over() const { return at < r.got || pos < len || tls_holds_bytes(); }
};

// A chunked body to its last chunk and the blank line after its trailers,
// its framing as RFC 9112 has it: each chunk's data ends in CR LF.
bool read_chunked(reply_stream &in) {
    size_t total = 0;
    std::string line;
    for (;;) {
        size_t size;
        if (!in.line(line, 1024) || !chunk_size_line(line, kept_body_max, size)) return false;
        if (size == 0) break;
        total += size;
        if (total > kept_body_max || !in.skip(size) || in.next() != '\r' || in.next() != '\n') return false;
    }
    for (int trailers = 0; trailers < 64; ++trailers) {
        if (!in.line(line, 1024)) return false;
        if (line.empty()) return true;
    }
    return false;
}

}  // namespace

bool read_to_reply_end(reply_text &r, int code) {
    if (strncmp(r.bytes, "HTTP/1.1 ", 9) != 0 || code < 200) return false;
    const step_limit two_seconds(2000);
    size_t end;
    while ((end = header_end(r)) == 0) {
        if (r.got >= sizeof r.bytes - 1 || !read_more(r, sizeof r.bytes - 1)) return false;
    }
    if (header_has_token(r.bytes, end, "Connection", "close")) return false;
    reply_stream in(r, end);
    const char *v;
    size_t len;
    unsigned long long length = 0;
    const length_said said = content_length(r.bytes, end, length);
    if (said == length_said::in_doubt) return false;  // where the body ends is in doubt: the reply is judged, no more
    if (code == 204 || code == 304) {
        // No body, whatever the header says.
    } else if (header_value(r.bytes, end, "Transfer-Encoding", v, len)) {
        // Chunked alone; with a Content-Length too the framing is in doubt.
        if (said != length_said::none || !same_name(v, len, "chunked") || !read_chunked(in)) return false;
    } else if (said == length_said::one) {
        if (length > kept_body_max || !in.skip(static_cast<size_t>(length))) return false;
    } else {
        return false;  // a body that ends with the connection
    }
    return !in.left_over() && !timed_out();
}

int read_tunnel_reply(std::string &line, int &err) {
    reply_text r;
    err = 0;
    for (int interim = 0;; ++interim) {
        // A byte at a time: the server's first bytes through the tunnel may
        // follow the header at once, and are TLS's to read. The answer is short.
        while (header_end(r) == 0) {
            if (r.got == sizeof r.bytes - 1) return 0;
            const ssize_t n = recv_some(r.bytes + r.got, 1);
            if (n <= 0) {
                err = n < 0 ? errno : 0;
                return 0;
            }
            r.got += static_cast<size_t>(n);
            r.bytes[r.got] = '\0';
        }
        r.line_window = r.got;
        line = status_line(r);
        const int code = header_clean(r.bytes, r.got) ? status_code(r, true) : 0;
        // "100 Continue" and the like may come before the answer itself.
        if (code < 100 || code > 199 || code == 101) return code;
        if (interim == interim_max) return 0;
        if (debug) say("proxy: interim reply skipped, status %d\n", code);
        r.got = 0;
        r.bytes[0] = '\0';
    }
}

bool plain_http_to_tls(const reply_text &r, int code) {
    const auto *b = reinterpret_cast<const unsigned char *>(r.bytes);
    if (r.got >= 3 && b[0] == 0x15 && b[1] == 0x03 && b[2] <= 0x04) return true;  // a TLS alert record
    if (code != 400) return false;
    return memmem(r.bytes, r.got, "HTTP request to an HTTPS server", 31) != nullptr ||
           memmem(r.bytes, r.got, "plain HTTP request was sent to HTTPS port", 41) != nullptr;
}

}  // namespace ic
