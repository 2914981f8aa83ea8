// The reply: the final status line (interim 1xx replies skipped) and its
// header, judged by its code and its framing, and a refusal's reason from
// its header or JSON body (de-chunked first), each traced and printed
// through the masks and the escaping of redact.h.
#include "reply.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connection.h"
#include "redact.h"
#include "state.h"
#include "tls.h"

namespace ic {
namespace {

constexpr size_t status_part = 1023;  // what a status line is read and traced from
constexpr int interim_max = 32;       // interim replies skipped before the reply counts as none

// The length of the status line at the start of b (n bytes): up to its
// first LF, or all of b when none came (`ended` says which), without a CR
// that ends it.
size_t line_length(const char *b, size_t n, bool &ended) {
    const void *lf = memchr(b, '\n', n);
    ended = lf != nullptr;
    size_t len = ended ? static_cast<size_t>(static_cast<const char *>(lf) - b) : n;
    if (len > 0 && b[len - 1] == '\r') --len;
    return len;
}

// Whether a status line of len bytes holds no control character (RFC 9112
// lets a tab stand in its reason phrase).
bool line_clean(const char *b, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// The status of a well-formed "HTTP/1.1 NNN" line of len bytes, or with
// `any_minor` of an "HTTP/1.0 NNN" one too; 0 for anything else.
int status_code(const char *line, size_t len, bool any_minor) {
    if (len < 12 || !line_clean(line, len)) return 0;
    if (strncmp(line, "HTTP/1.1 ", 9) != 0 && !(any_minor && strncmp(line, "HTTP/1.0 ", 9) == 0)) return 0;
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
    }
    if (len > 12 && line[12] != ' ') return 0;
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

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

// Where the header ends (the index of the body), or 0 while it has not.
size_t header_end(const char *b, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (b[i] != '\n') continue;
        if (b[i + 1] == '\n') return i + 2;
        if (b[i + 1] == '\r' && i + 2 < n && b[i + 2] == '\n') return i + 3;
    }
    return 0;
}

size_t header_end(const reply_text &r) { return header_end(r.bytes, r.got); }

// Whether the header lines (after the status line, to the blank line or as
// far as they came) hold no NUL and no CR but one before an LF (RFC 9110
// 5.5); a CR that ends what came is not judged yet.
bool header_clean(const char *b, size_t n) {
    const void *lf = memchr(b, '\n', n);
    if (lf == nullptr) return true;
    const size_t from = static_cast<size_t>(static_cast<const char *>(lf) - b) + 1;
    const size_t end = header_end(b, n);
    const size_t to = end != 0 ? end : n;
    for (size_t i = from; i < to; ++i) {
        if (b[i] == '\0' || (b[i] == '\r' && i + 1 < n && b[i + 1] != '\n')) return false;
    }
    return true;
}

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

bool same_name(const char *a, size_t a_len, const char *name) {
    return a_len == strlen(name) && strncasecmp(a, name, a_len) == 0;
}

// Calls `each` with the value (without surrounding blanks) of every header
// `name` in the header that ends at `end`, in order, until it returns false.
template <typename Each>
void each_header(const reply_text &r, size_t end, const char *name, Each each) {
    const void *lf = memchr(r.bytes, '\n', end);
    if (lf == nullptr) return;
    size_t line = static_cast<size_t>(static_cast<const char *>(lf) - r.bytes) + 1;  // past the status line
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
            if (!each(v, static_cast<size_t>(v_end - v))) return;
        }
        line += line_len + 1;
    }
}

// The value of the first header `name`, or false.
bool header_value(const reply_text &r, size_t end, const char *name, const char *&value, size_t &len) {
    bool found = false;
    each_header(r, end, name, [&](const char *v, size_t n) {
        value = v;
        len = n;
        found = true;
        return false;
    });
    return found;
}

// What the Content-Length headers say, each a number or a list of them
// (RFC 9110 8.6): none, one length, or lengths that differ or cannot be
// read, which leave the body's end in doubt.
enum class length_said { none, one, in_doubt };
length_said content_length(const reply_text &r, size_t end, unsigned long long &length) {
    length_said said = length_said::none;
    each_header(r, end, "Content-Length", [&](const char *v, size_t n) {
        const char *p = v;
        const char *v_end = v + n;
        for (;;) {
            while (p < v_end && (*p == ' ' || *p == '\t')) ++p;
            unsigned long long one = 0;
            const auto parsed = std::from_chars(p, v_end, one);
            if (parsed.ec != std::errc() || parsed.ptr == p || *p == '+' || *p == '-') {
                said = length_said::in_doubt;
                return false;
            }
            p = parsed.ptr;
            while (p < v_end && (*p == ' ' || *p == '\t')) ++p;
            if (said == length_said::one && one != length) {
                said = length_said::in_doubt;
                return false;
            }
            said = length_said::one;
            length = one;
            if (p == v_end) return true;
            if (*p++ != ',') {
                said = length_said::in_doubt;
                return false;
            }
        }
    });
    return said;
}

bool is_chunked(const reply_text &r, size_t end) {
    const char *v;
    size_t len;
    return header_value(r, end, "Transfer-Encoding", v, len) && same_name(v, len, "chunked");
}

int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The data of a chunked body in t[0, n), as far as its framing can be read:
// a size in hex (the rest of its line passed over), the data, then CR LF or
// LF. `at` holds where each byte of data stands in t; `whole` that the last
// chunk (size 0) came, `broken` that bytes came where the framing cannot be
// read (more would not mend it).
struct chunk_data {
    std::string data;
    std::vector<size_t> at;
    bool whole = false;
    bool broken = false;
};
chunk_data dechunk(const char *t, size_t n) {
    chunk_data d;
    for (size_t i = 0;;) {
        size_t size = 0, digits = 0;
        for (; i < n && hex_digit(t[i]) >= 0; ++i, ++digits) {
            if (size > (SIZE_MAX >> 4)) {
                d.broken = true;
                return d;
            }
            size = size * 16 + static_cast<size_t>(hex_digit(t[i]));
        }
        d.broken = digits == 0 && i < n;
        const void *lf = i < n ? memchr(t + i, '\n', n - i) : nullptr;
        if (digits == 0 || lf == nullptr) return d;
        i = static_cast<size_t>(static_cast<const char *>(lf) - t) + 1;
        if (size == 0) {
            d.whole = true;
            return d;
        }
        const size_t take = std::min(size, n - i);
        d.data.append(t + i, take);
        for (size_t k = 0; k < take; ++k) d.at.push_back(i + k);
        i += take;
        if (take < size) return d;
        if (i < n && t[i] == '\r') ++i;
        if (i >= n) return d;
        if (t[i] != '\n') {
            d.broken = true;
            return d;
        }
        ++i;
    }
}

// The marks of what the trace of r shows: the secrets in its bytes, and in
// the data of a chunked body whose header came, where the chunks' framing
// may split a secret (the framing between two marked bytes is marked too).
std::vector<char> trace_marks(const reply_text &r) {
    std::vector<char> marks(r.got, 0);
    mark_secrets(r.bytes, r.got, true, marks.data());
    const size_t end = header_end(r);
    if (end == 0 || !is_chunked(r, end)) return marks;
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
            if (header_value(r, t.body, "X-Influxdb-Error", t.header_reason, t.header_len)) break;  // the body is not needed
            unsigned long long length;
            t.chunked = is_chunked(r, t.body);
            if (!t.chunked && content_length(r, t.body, length) == length_said::one) {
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

// The digits of n characters at p as a number (at most 10 of them), or -1.
long long digits_value(const char *p, size_t n) {
    if (n == 0 || n > 10) return -1;
    long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// Reads a fixed-width field of an HTTP date: `n` digits (or, with
// `blank_first`, a blank in place of the first), the month's name, or a
// given character; false when the text at p is not that.
struct date_reader {
    const char *p, *end;
    bool digits(int n, int &v, bool blank_first = false) {
        if (end - p < n) return false;
        v = 0;
        for (int i = 0; i < n; ++i, ++p) {
            if (i == 0 && blank_first && *p == ' ') continue;
            if (*p < '0' || *p > '9') return false;
            v = v * 10 + (*p - '0');
        }
        return true;
    }
    bool month(int &m) {
        static const char names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
        if (end - p < 3) return false;
        for (m = 0; m < 12; ++m) {
            if (memcmp(p, names + static_cast<ptrdiff_t>(3) * m, 3) == 0) {
                p += 3;
                ++m;
                return true;
            }
        }
        return false;
    }
    bool is(char c) { return p < end && *p++ == c; }
    bool word(const char *w) {
        const size_t n = strlen(w);
        if (static_cast<size_t>(end - p) < n || memcmp(p, w, n) != 0) return false;
        p += n;
        return true;
    }
    bool time_of_day(int &h, int &mi, int &s) {
        return digits(2, h) && is(':') && digits(2, mi) && is(':') && digits(2, s);
    }
};

// An HTTP date in any of its three forms (RFC 9110: "Sun, 06 Nov 1994
// 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37
// 1994") as seconds since the epoch, or -1. Read here, not by strptime,
// whose names follow the caller's locale.
long long http_date(const char *text, size_t n) {
    const char *comma = static_cast<const char *>(memchr(text, ',', n));
    date_reader in{comma != nullptr ? comma + 1 : text, text + n};
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    bool ok;
    if (comma == text + 3) {  // IMF-fixdate
        ok = in.is(' ') && in.digits(2, day) && in.is(' ') && in.month(month) && in.is(' ') && in.digits(4, year) &&
             in.is(' ') && in.time_of_day(hour, minute, second) && in.word(" GMT");
    } else if (comma != nullptr) {  // RFC 850, a two-digit year
        ok = in.is(' ') && in.digits(2, day) && in.is('-') && in.month(month) && in.is('-') && in.digits(2, year) &&
             in.is(' ') && in.time_of_day(hour, minute, second) && in.word(" GMT");
        year += year < 70 ? 2000 : 1900;
    } else {  // asctime: the day's name, then the month's
        in.p += in.end - in.p >= 4 ? 4 : 0;
        ok = n >= 4 && text[3] == ' ' && in.month(month) && in.is(' ') && in.digits(2, day, true) && in.is(' ') &&
             in.time_of_day(hour, minute, second) && in.is(' ') && in.digits(4, year);
    }
    if (!ok || in.p != in.end || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) return -1;
    // Days from the civil date (Howard Hinnant's algorithm): no time zone
    // of the machine's comes into it.
    const int y = year - (month <= 2);
    const int era = y / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    return days * 86400 + static_cast<long long>(hour) * 3600 + static_cast<long long>(minute) * 60 + second;
}

// The wait a Retry-After header asks for, in milliseconds (a date already
// past asks for none), or -1 when there is none or it cannot be read.
long long retry_after(const reply_text &r, size_t end) {
    const char *v;
    size_t len;
    if (!header_value(r, end, "Retry-After", v, len)) return -1;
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
            content_length(r, t.body, length);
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

// Whether some `name` header holds `token` in its comma-separated list.
bool header_has_token(const reply_text &r, size_t end, const char *name, const char *token) {
    bool has = false;
    each_header(r, end, name, [&](const char *v, size_t n) {
        const char *p = v;
        const char *v_end = v + n;
        while (p < v_end && !has) {
            while (p < v_end && (*p == ' ' || *p == '\t' || *p == ',')) ++p;
            const char *t = p;
            while (p < v_end && *p != ',' && *p != ' ' && *p != '\t') ++p;
            has = p > t && same_name(t, static_cast<size_t>(p - t), token);
            while (p < v_end && *p != ',') ++p;
        }
        return !has;
    });
    return has;
}

// RFC 9110's tchar: what a token is made of.
bool token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Whether a chunk-size line (without its line end) is as RFC 9112 7.1.1
// has it: hex digits, then extensions, each `BWS ";" BWS name [BWS "=" BWS
// value]`, a name a token and a value a token or a quoted string. Its size
// goes to `size`; false too for a size over `most`.
bool chunk_size_line(const std::string &line, size_t most, size_t &size) {
    const size_t n = line.size();
    size_t i = 0;
    size = 0;
    for (; i < n && hex_digit(line[i]) >= 0; ++i) {
        size = size * 16 + static_cast<size_t>(hex_digit(line[i]));
        if (size > most) return false;
    }
    if (i == 0) return false;
    auto blanks = [&line, n](size_t at) {
        while (at < n && (line[at] == ' ' || line[at] == '\t')) ++at;
        return at;
    };
    auto token_end = [&line, n](size_t at) {
        while (at < n && token_char(static_cast<unsigned char>(line[at]))) ++at;
        return at;
    };
    while (i < n) {
        size_t at = blanks(i);
        if (at == n || line[at] != ';') return false;
        at = blanks(at + 1);
        i = token_end(at);
        if (i == at) return false;  // no name
        at = blanks(i);
        if (at == n || line[at] != '=') continue;
        at = blanks(at + 1);
        if (at < n && line[at] == '"') {
            for (++at;; ++at) {
                if (at == n) return false;
                const auto c = static_cast<unsigned char>(line[at]);
                if (c == '"') break;
                if (c == '\\') {
                    if (++at == n) return false;
                    const auto q = static_cast<unsigned char>(line[at]);
                    if (q < 0x20 && q != '\t') return false;
                    if (q == 0x7f) return false;
                } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
                    return false;
                }
            }
            i = at + 1;
        } else {
            i = token_end(at);
            if (i == at) return false;  // no value
        }
    }
    return true;
}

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
    if (header_has_token(r, end, "Connection", "close")) return false;
    reply_stream in(r, end);
    const char *v;
    size_t len;
    unsigned long long length = 0;
    const length_said said = content_length(r, end, length);
    if (said == length_said::in_doubt) return false;  // where the body ends is in doubt: the reply is judged, no more
    if (code == 204 || code == 304) {
        // No body, whatever the header says.
    } else if (header_value(r, end, "Transfer-Encoding", v, len)) {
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
