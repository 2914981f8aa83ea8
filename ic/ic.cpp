// ic: InfluxDB line-protocol batch and HTTP write push.
#include "ic.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ic_internal.h"

namespace ic {

// ===========================================================================
// Process-wide state
// ===========================================================================

int debug;
char influx_hostname[1025];
char influx_ip[17];
long influx_port;
char influx_database[257];
char influx_username[65];
char influx_password[65];
char *output;
long output_size;
long output_char;
char *influx_tags;
long influx_tags_len;
int subended;
int first_sub;
int fields_closed;
name_text saved_section;
name_text saved_sub;
int sockfd;
sockaddr_in serv_addr;

const char password_mask[] = "********";

ssize_t (*send_call)(int, const void *, size_t, int) = ::send;
ssize_t (*recv_call)(int, void *, size_t, int) = ::recv;

namespace {

constexpr size_t tags_max = 256;

// ===========================================================================
// Diagnostics: every trace, warning and refusal line goes through say().
// ===========================================================================

__attribute__((format(printf, 1, 2))) void say(const char *format, ...) {
    int saved = errno;  // callers read errno after tracing
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    errno = saved;
}

// Copies at most max characters of src into dst (which holds max + 1).
void bounded_copy(char *dst, const char *src, size_t max) {
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

__attribute__((noinline)) void grow_text(name_text &t, size_t n) {
    if (n < sizeof t.small) {  // the first use: the inline room is enough
        t.text = t.small;
        t.cap = sizeof t.small;
        return;
    }
    char *heap = t.text == t.small ? nullptr : t.text;
    char *p = static_cast<char *>(realloc(heap, n + 1));
    if (p == nullptr) error("failed to realloc() name buffer");
    t.text = p;
    t.cap = n + 1;
}

// "%.1f" for the traces, independent of the caller's locale.
struct trace_double {
    char text[330];
    explicit trace_double(double v) {
        if (std::isnan(v)) {
            snprintf(text, sizeof text, "%s", std::signbit(v) ? "-nan" : "nan");
        } else if (std::isinf(v)) {
            snprintf(text, sizeof text, "%s", v < 0 ? "-inf" : "inf");
        } else {
            auto r = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, 1);
            *r.ptr = '\0';
        }
    }
};

// ===========================================================================
// Number formatting
// ===========================================================================

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of decimal digits of v (1 for 0), from its bit length.
inline size_t decimal_digits(uint64_t v) {
    static constexpr uint64_t powers[20] = {1ULL,
                                            10ULL,
                                            100ULL,
                                            1000ULL,
                                            10000ULL,
                                            100000ULL,
                                            1000000ULL,
                                            10000000ULL,
                                            100000000ULL,
                                            1000000000ULL,
                                            10000000000ULL,
                                            100000000000ULL,
                                            1000000000000ULL,
                                            10000000000000ULL,
                                            100000000000000ULL,
                                            1000000000000000ULL,
                                            10000000000000000ULL,
                                            100000000000000000ULL,
                                            1000000000000000000ULL,
                                            10000000000000000000ULL};
    const uint64_t odd = v | 1;  // the same count, and 0 counts as 1
    const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(odd));
    const size_t guess = (bits * 1233) >> 12;  // about log10(2^bits)
    return guess + (odd >= powers[guess]);
}

// Writes v in decimal ending just before end; 32-bit steps while they do.
inline void write_digits(char *end, uint64_t v) {
    while (v > 0xffffffffULL) {
        const unsigned pair = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--end = digit_pairs[pair + 1];
        *--end = digit_pairs[pair];
    }
    uint32_t w = static_cast<uint32_t>(v);
    while (w >= 100) {
        const size_t pair = static_cast<size_t>(w % 100) * 2;
        w /= 100;
        memcpy(end -= 2, digit_pairs + pair, 2);
    }
    if (w >= 10) {
        memcpy(end - 2, digit_pairs + static_cast<size_t>(w) * 2, 2);
    } else {
        end[-1] = static_cast<char>('0' + w);
    }
}

// A signed integer ready to be written: its text is `length` characters.
struct decimal_long {
    uint64_t magnitude;
    bool negative;
    size_t length;
    explicit decimal_long(long long v)
        : magnitude(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)),
          negative(v < 0),
          length(negative + decimal_digits(magnitude)) {}
    void write(char *p) const {
        if (negative) *p = '-';
        write_digits(p + length, magnitude);
    }
};

// A double as "%.3f" gives it: value * 1000 rounded half-to-even from the
// exact binary value, as glibc does, by integer arithmetic on the mantissa.
// Magnitudes of 2^63 and above (rare) are left to std::to_chars, exact too.
struct decimal_fixed3 {
    uint64_t integer = 0;
    unsigned thousandths = 0;
    bool negative = false;
    bool fits = true;  // false: use std::to_chars
    size_t length = 0;
    explicit decimal_fixed3(double value) {
        uint64_t bits;
        memcpy(&bits, &value, sizeof bits);
        negative = (bits >> 63) != 0;
        const int exponent_field = static_cast<int>((bits >> 52) & 0x7ff);
        const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
        const uint64_t mantissa = exponent_field == 0 ? fraction : (fraction | (uint64_t{1} << 52));
        const int exponent = (exponent_field == 0 ? 1 : exponent_field) - 1075;
        if (exponent >= 0) {
            if (exponent > 10) {  // 2^63 and above, or not finite
                fits = false;
                return;
            }
            integer = mantissa << exponent;  // below 2^63
        } else {
            const int shift = -exponent;
            uint64_t scaled = 0;  // below 0.5 when shift >= 64: rounds to 0
            if (shift < 64) {
                const uint64_t product = mantissa * 1000;  // below 2^63
                scaled = product >> shift;
                const uint64_t rest = product & ((uint64_t{1} << shift) - 1);
                const uint64_t half = uint64_t{1} << (shift - 1);
                if (rest > half || (rest == half && (scaled & 1))) ++scaled;
            }
            integer = scaled / 1000;
            thousandths = static_cast<unsigned>(scaled % 1000);
        }
        length = negative + decimal_digits(integer) + 4;
    }
    void write(char *p) const {
        char *end = p + length;
        end[-1] = static_cast<char>('0' + thousandths % 10);
        memcpy(end - 3, digit_pairs + static_cast<size_t>(thousandths / 10) * 2, 2);
        end[-4] = '.';
        write_digits(end - 4, integer);
        if (negative) *p = '-';
    }
};

constexpr size_t largest_fixed3 = 330;  // -DBL_MAX: 309 digits, sign, point, 3 decimals

}  // namespace

size_t format_long(char *buf, long long value) {
    const decimal_long d(value);
    d.write(buf);
    return d.length;
}

size_t format_fixed3(char *buf, double value) {
    const decimal_fixed3 d(value);
    if (!d.fits) {
        auto r = std::to_chars(buf, buf + largest_fixed3, value, std::chars_format::fixed, 3);
        return static_cast<size_t>(r.ptr - buf);
    }
    d.write(buf);
    return d.length;
}

char *percent_encode(char *out, const char *text) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        unsigned c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        }
    }
    return out;
}

// ===========================================================================
// Fatal exit and the batch buffer
// ===========================================================================

void error(const char *message) {
    const int saved = errno;
    fprintf(stderr, "error: \"%s\" errno=%d meaning=\"%s\"\n", message, saved, strerror(saved));
    if (sockfd != 0) {
        close(sockfd);
        sockfd = 0;
    }
    sleep(2);
    exit(1);
}

namespace {

__attribute__((noinline)) void grow(long reserve) {
    const long needed = output_char + reserve + 1;
    const long steps = (needed - output_size + growth_step - 1) / growth_step;
    const long size = output_size + steps * growth_step;
    char *p = static_cast<char *>(realloc(output, static_cast<size_t>(size)));
    if (p == nullptr) error("failed to realloc() output buffer");
    if (output == nullptr) p[0] = '\0';
    output = p;
    output_size = size;
}

// The fast path of ic_check, inlined into every append.
__attribute__((always_inline)) inline void reserve_room(long reserve) {
    if (__builtin_expect(output_char + reserve + 1 > output_size, 0)) grow(reserve);
}

}  // namespace

void ic_check(long reserve) { reserve_room(reserve); }

void remove_ending_comma_if_any() {
    if (output_char > 0 && output[output_char - 1] == ',') output[--output_char] = '\0';
}

namespace {

// Copies n bytes; names and values are mostly short, and for those a few
// overlapping fixed-size moves beat a call into memcpy. Reads stay within
// [text, text + n).
__attribute__((always_inline)) inline char *put(char *p, const char *text, size_t n) {
    if (n >= 8) {
        if (n > 16) {
            memcpy(p, text, n);
        } else {
            uint64_t head, tail;
            memcpy(&head, text, 8);
            memcpy(&tail, text + (n - 8), 8);
            memcpy(p, &head, 8);
            memcpy(p + (n - 8), &tail, 8);
        }
    } else if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, text, 4);
        memcpy(&tail, text + (n - 4), 4);
        memcpy(p, &head, 4);
        memcpy(p + (n - 4), &tail, 4);
    } else if (n > 0) {
        p[0] = text[0];
        p[n / 2] = text[n / 2];
        p[n - 1] = text[n - 1];
    }
    return p + n;
}

// Appends at output_char after reserving room. It keeps the buffer and the
// write position in locals: every char store could alias the globals, so
// going through them would reload them after each byte.
struct appender {
    char *base;
    char *p;
    explicit appender(long reserve) {
        reserve_room(reserve);
        base = output;
        p = base + output_char;
    }
    void text(const char *s, size_t n) { p = put(p, s, n); }
    void ch(char c) { *p++ = c; }
    void done() {
        *p = '\0';
        output_char = p - base;
    }
};

__attribute__((always_inline)) inline void set_text(name_text &t, const char *src, size_t n) {
    if (__builtin_expect(n + 1 > t.cap, 0)) grow_text(t, n);
    char *text = t.text;
    put(text, src, n)[0] = '\0';
    t.len = n;
}

// ic_check(4), drops the last comma and, if `end` says so, appends "   \n".
void close_line(bool end) {
    reserve_room(4);
    remove_ending_comma_if_any();
    char *out = output;
    long pos = output_char;
    if (end) {
        memcpy(out + pos, "   \n", 4);
        pos += 4;
    }
    out[pos] = '\0';
    output_char = pos;
}
// ===========================================================================
// Socket I/O
// ===========================================================================

// Sends all of data; false (errno set) if the connection failed first.
bool send_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = send_call(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A connect interrupted by a signal goes on in the background: wait for it.
int connect_blocking(int fd, const sockaddr *addr, socklen_t len) {
    if (connect(fd, addr, len) == 0) return 0;
    if (errno != EINTR) return -1;
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return -1;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// The request header, with the password percent-encoded, or with the mask
// as it is for the trace copy.
size_t format_header(char *buf, size_t size, bool masked) {
    char *p = buf;
    p = put(p, "POST /write?db=", 15);
    p = percent_encode(p, influx_database);
    p = put(p, "&u=", 3);
    p = percent_encode(p, influx_username);
    p = put(p, "&p=", 3);
    p = masked ? put(p, password_mask, sizeof password_mask - 1) : percent_encode(p, influx_password);
    int n = snprintf(p, size - static_cast<size_t>(p - buf), " HTTP/1.1\r\nHost: %s:%ld\r\nContent-Length: %ld\r\n\r\n",
                     influx_hostname, influx_port, output_char);
    return static_cast<size_t>(p - buf) + static_cast<size_t>(n);
}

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

void read_reply() {
    char reply[1024];
    memset(reply, 0, sizeof reply);
    size_t got = 0;
    // Until the status line is complete: it may come in several segments.
    while (got < sizeof reply - 1) {
        ssize_t n = recv_call(sockfd, reply + got, sizeof reply - 1 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const bool line_ended = memchr(reply + got, '\r', static_cast<size_t>(n)) != nullptr ||
                                memchr(reply + got, '\n', static_cast<size_t>(n)) != nullptr;
        got += static_cast<size_t>(n);
        if (line_ended) break;
    }
    if (got == 0) return;
    reply[got] = '\0';
    if (debug) say("received bytes=%d data=<%s>\n", static_cast<int>(got), reply);
    const int code = status_code(reply);
    // The status line ends at its first CR or LF, whichever the server used.
    const size_t line_len = strcspn(reply, "\r\n");
    reply[line_len] = '\0';
    const char *reason = line_len > 13 ? reply + 13 : "";
    if (debug == 2) say("http-code=%d text=%s [204=Success]\n", code, reason);
    if (code != 204) say("code %d -->%s<--\n", code, reply);
}

void empty_batch() {
    if (output != nullptr) output[0] = '\0';
    output_char = 0;
}

}  // namespace

int create_socket() {
    if (debug) say("socket: trying to connect to \"%s\":%ld\n", influx_ip, influx_port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) error("socket() call failed");
    sockfd = fd;
    memset(&serv_addr, 0, sizeof serv_addr);
    serv_addr.sin_family = AF_INET;
    serv_addr.sin_addr.s_addr = inet_addr(influx_ip);
    serv_addr.sin_port = htons(static_cast<uint16_t>(influx_port));
    if (connect_blocking(sockfd, reinterpret_cast<sockaddr *>(&serv_addr), sizeof serv_addr) != 0) {
        if (debug) say(" connect() call failed errno=%d", errno);
        close(sockfd);
        sockfd = 0;
        return 0;
    }
    return 1;
}

void reset_state() {
    if (sockfd != 0) close(sockfd);
    free(output);
    free(influx_tags);
    if (saved_section.text != saved_section.small) free(saved_section.text);
    if (saved_sub.text != saved_sub.small) free(saved_sub.text);
    debug = 0;
    influx_hostname[0] = influx_ip[0] = influx_database[0] = '\0';
    influx_username[0] = influx_password[0] = '\0';
    influx_port = 0;
    output = nullptr;
    output_size = output_char = 0;
    influx_tags = nullptr;
    influx_tags_len = 0;
    subended = first_sub = fields_closed = 0;
    saved_section = name_text{};
    saved_sub = name_text{};
    sockfd = 0;
    memset(&serv_addr, 0, sizeof serv_addr);
    send_call = ::send;
    recv_call = ::recv;
}

namespace {

// 1 for the bytes a string value needs care with (control characters, '"'
// and '\\') and for its terminating NUL; 0 for all others.
constexpr struct string_classes {
    unsigned char of[256];
    constexpr string_classes() : of() {
        for (int c = 0; c < 32; ++c) of[c] = 1;
        of[127] = of[static_cast<unsigned char>('"')] = of[static_cast<unsigned char>('\\')] = 1;
    }
} string_class_table;
constexpr const unsigned char *string_class = string_class_table.of;

// Any byte of x below 0x20, equal to 0x7f, '"' or '\\' (exact as a yes/no:
// the classic word-at-a-time zero-byte test).
inline bool word_needs_care(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    const uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return (below_space | has_zero(x ^ (ones * 0x7f)) | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0;
}

// True if some byte of the len bytes at v is a control character, '"' or '\\'.
inline bool text_needs_care(const char *v, size_t len) {
    uint64_t x;
    if (len >= 8) {
        size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            memcpy(&x, v + i, 8);
            if (word_needs_care(x)) return true;
        }
        if (i == len) return false;
        memcpy(&x, v + len - 8, 8);  // the tail, overlapping bytes already seen
        return word_needs_care(x);
    }
    if (len >= 4) {
        uint32_t head, tail;
        memcpy(&head, v, 4);
        memcpy(&tail, v + len - 4, 4);
        return word_needs_care(head | (static_cast<uint64_t>(tail) << 32));
    }
    for (size_t i = 0; i < len; ++i) {
        if (string_class[static_cast<unsigned char>(v[i])] != 0) return true;  // no NUL among the len
    }
    return false;
}

__attribute__((always_inline)) inline void append_measure(const char *name) {
    const size_t n = strlen(name);
    const long tags = influx_tags_len;
    const char *tags_text = influx_tags;
    appender out(static_cast<long>(n) + tags + 3);
    out.text(name, n);
    if (tags != 0) {
        out.ch(',');
        out.text(tags_text, static_cast<size_t>(tags));
    }
    out.ch(' ');
    out.done();
    set_text(saved_section, name, n);
    first_sub = 1;
    subended = 0;
    fields_closed = 0;
}

__attribute__((noinline, cold)) void traced_measure(const char *name) {
    append_measure(name);
    say("ic_measure(\"%s\") count=%ld\n", name, output_char);
}

__attribute__((always_inline)) inline void append_long(const char *name, long long value) {
    const size_t n = strlen(name);
    const decimal_long number(value);
    const long written = static_cast<long>(n + number.length + 3);
    const long reserve = static_cast<long>(n) + 20;
    appender out(reserve > written ? reserve : written);
    out.text(name, n);
    out.ch('=');
    number.write(out.p);
    out.p += number.length;
    out.ch('i');
    out.ch(',');
    out.done();
}

__attribute__((noinline, cold)) void traced_long(const char *name, long long value) {
    append_long(name, value);
    say("ic_long(\"%s\",%lld) count=%ld\n", name, value, output_char);
}

__attribute__((always_inline)) inline void append_string(const char *name, char *value) {
    const size_t n = strlen(name);
    size_t len = 0;
    bool careful = false;
    // Short values (the common case) in one pass that finds the end and any
    // byte that needs care; longer ones word by word.
    for (;; ++len) {
        const unsigned char c = static_cast<unsigned char>(value[len]);
        if (__builtin_expect(string_class[c] != 0, 0)) {
            careful = c != 0;
            if (careful) len += strlen(value + len);
            break;
        }
        if (len == 16) {
            len += strlen(value + len);
            careful = text_needs_care(value + 16, len - 16);
            break;
        }
    }
    size_t escapes = 0;
    if (careful) {
        for (size_t i = 0; i < len; ++i) {
            const unsigned char c = static_cast<unsigned char>(value[i]);
            if (c < 32 || c == 127) {
                value[i] = ' ';  // only the replaced characters are written
            } else if (c == '"' || c == '\\') {
                ++escapes;
            }
        }
    }
    appender out(static_cast<long>(n + len + escapes + 4));
    out.text(name, n);
    out.ch('=');
    out.ch('"');
    if (escapes == 0) {
        out.text(value, len);
    } else {
        for (size_t i = 0; i < len; ++i) {
            if (value[i] == '"' || value[i] == '\\') out.ch('\\');
            out.ch(value[i]);
        }
    }
    out.ch('"');
    out.ch(',');
    out.done();
}

__attribute__((noinline, cold)) void traced_string(const char *name, char *value) {
    append_string(name, value);
    say("ic_string(\"%s\",\"%s\") count=%ld\n", name, value, output_char);
}

// False when the value is refused (not a number or infinite).
__attribute__((always_inline)) inline bool append_double(const char *name, double value) {
    const size_t n = strlen(name);
    const long reserve = static_cast<long>(n) + 20;
    reserve_room(reserve);  // made before the value is looked at, refused or not
    if (!std::isfinite(value)) return false;
    const decimal_fixed3 number(value);
    if (number.fits) {
        const long written = static_cast<long>(n + number.length + 2);
        appender out(written > reserve ? written : 0);
        out.text(name, n);
        out.ch('=');
        number.write(out.p);
        out.p += number.length;
        out.ch(',');
        out.done();
    } else {
        char text[largest_fixed3];
        const size_t length = format_fixed3(text, value);
        appender out(static_cast<long>(n + length + 2));
        out.text(name, n);
        out.ch('=');
        out.text(text, length);
        out.ch(',');
        out.done();
    }
    return true;
}

// A field after ic_subend has no open line: written, it would run into the
// next line and the server would refuse the whole batch.
__attribute__((noinline, cold)) bool field_dropped(const char *name) {
    if (fields_closed == 0) return false;
    say("warning: \"field after ic_subend dropped.\" name=%s\n", name);
    return true;
}

__attribute__((noinline, cold)) void traced_double(const char *name, double value) {
    if (append_double(name, value)) {
        say("ic_double(\"%s\",%s) count=%ld\n", name, trace_double(value).text, output_char);
    } else {
        say("ic_double(%s,%s) - nan error\n", name, trace_double(value).text);
    }
}

}  // namespace

}  // namespace ic

// ===========================================================================
// Public calls
// ===========================================================================

using namespace ic;

extern "C" {

void ic_debug(int level) { debug = level; }

void ic_influx_database(const char *host, long port, const char *database) {
    if (port < 0 || port > 65535) {
        char message[96];
        snprintf(message, sizeof message, "influx port=%ld is out of range 0..65535, bailing out", port);
        error(message);
    }
    // A control character would end the Host header line early and let the
    // rest of the text become headers of its own.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p) {
        if (*p < 32 || *p == 127) {
            char message[1280];
            snprintf(message, sizeof message, "influx host=%s holds a control character, bailing out\n", host);
            error(message);
        }
    }
    influx_port = port;
    bounded_copy(influx_database, database, sizeof influx_database - 1);
    const char first = host[0];
    if (first >= '0' && first <= '9') {
        if (debug) say("ic_influx(ipaddr=%s,port=%ld,database=%s))\n", host, port, database);
        bounded_copy(influx_hostname, host, sizeof influx_hostname - 1);
        bounded_copy(influx_ip, host, sizeof influx_ip - 1);
        return;
    }
    if (debug) say("ic_influx_by_hostname(host=%s,port=%ld,database=%s))\n", host, port, database);
    bounded_copy(influx_hostname, host, sizeof influx_hostname - 1);
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
        bounded_copy(influx_ip, host, sizeof influx_ip - 1);
        return;
    }
    hostent *entry = gethostbyname(host);
    char message[1280];
    if (entry == nullptr) {
        snprintf(message, sizeof message,
                 "influx host=%s to ip address convertion failed gethostbyname(), bailing out\n", host);
        error(message);
    }
    if (entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        snprintf(message, sizeof message, "influx host=%s to ip address convertion failed (empty list), bailing out\n",
                 host);
        error(message);
    }
    in_addr address;
    memcpy(&address, entry->h_addr_list[0], sizeof address);
    bounded_copy(influx_ip, inet_ntoa(address), sizeof influx_ip - 1);
    if (debug) say("ic_influx_by_hostname hostname=%s converted to ip address %s))\n", host, influx_ip);
}

void ic_influx_userpw(const char *user, const char *password) {
    if (debug) say("ic_influx_userpw(username=%s,pssword=%s))\n", user, password_mask);
    bounded_copy(influx_username, user, sizeof influx_username - 1);
    bounded_copy(influx_password, password, sizeof influx_password - 1);
}

void ic_tags(const char *tags) {
    if (debug) say("ic_tags(%s)\n", tags);
    if (influx_tags == nullptr) {
        influx_tags = static_cast<char *>(malloc(tags_max + 1));
        if (influx_tags == nullptr) error("failed to malloc() tags buffer");
    }
    const size_t n = strnlen(tags, tags_max);
    memcpy(influx_tags, tags, n);
    influx_tags[n] = '\0';
    influx_tags_len = static_cast<long>(n);
}

void ic_measure(const char *name) {
    // The traced path lives apart so that the usual one keeps few values alive.
    if (__builtin_expect(debug != 0, 0)) {
        traced_measure(name);
        return;
    }
    append_measure(name);
}

void ic_sub(const char *name) {
    const size_t n = strlen(name);
    const long tags = influx_tags_len;
    const long section = static_cast<long>(saved_section.len);
    long stem = section;
    if (stem > 0 && saved_section.text[stem - 1] == 's') --stem;
    // The table's reserve counts the previous stem; a longer new one must
    // still fit, so the reserve is at least what is written.
    const long reserve = section + tags + static_cast<long>(saved_sub.len) + static_cast<long>(n) + 9;
    const long written = section + tags + stem + static_cast<long>(n) + 9;
    reserve_room(reserve > written ? reserve : written);
    if (first_sub == 1) {
        // Take back the opening text that ic_measure wrote.
        const void *newline = output_char > 0 ? memrchr(output, '\n', static_cast<size_t>(output_char)) : nullptr;
        output_char = newline ? static_cast<const char *>(newline) - output + 1 : 0;
        output[output_char] = '\0';
    }
    first_sub = 0;
    fields_closed = 0;
    const char *section_text = saved_section.text ? saved_section.text : "";
    set_text(saved_sub, section_text, static_cast<size_t>(stem));
    appender out(0);  // room was reserved above
    out.text(section_text, static_cast<size_t>(section));
    if (tags != 0) {
        out.ch(',');
        out.text(influx_tags, static_cast<size_t>(tags));
    }
    out.ch(',');
    out.text(saved_sub.text, static_cast<size_t>(stem));
    out.text("_name=", 6);
    out.text(name, n);
    out.ch(' ');
    out.done();
    subended = 0;
    if (debug) say("ic_sub(\"%s\") count=%ld\n", name, output_char);
}

void ic_subend(void) {
    close_line(true);
    subended = 1;
    fields_closed = 1;
    if (debug) say("ic_subend()\n");
}

void ic_measureend(void) {
    close_line(subended == 0);
    subended = 0;
    if (debug) say("ic_measureend()\n");
}

void ic_long(const char *name, long long value) {
    // The traced path lives apart so that the usual one keeps few values alive.
    if (__builtin_expect(debug != 0 || fields_closed != 0, 0)) {
        if (!field_dropped(name)) traced_long(name, value);
        return;
    }
    append_long(name, value);
}

void ic_double(const char *name, double value) {
    if (__builtin_expect(debug != 0 || fields_closed != 0, 0)) {
        if (!field_dropped(name)) traced_double(name, value);
        return;
    }
    append_double(name, value);
}


void ic_string(const char *name, char *value) {
    // The traced path lives apart so that the usual one keeps few values alive.
    if (__builtin_expect(debug != 0 || fields_closed != 0, 0)) {
        if (!field_dropped(name)) traced_string(name, value);
        return;
    }
    append_string(name, value);
}

void ic_push(void) {
    if (output_char == 0) return;
    if (influx_port == 0) error("influx port is not set, bailing out");
    if (debug) say("ic_push() size=%ld\n", output_char);
    if (create_socket() != 1) {
        if (debug) say("socket create failed\n");
        empty_batch();
        return;
    }
    // Encoded database, user and password can take three bytes per character.
    char header[2560];
    const size_t header_len = format_header(header, sizeof header, false);
    if (debug) {
        char masked[2560];
        const size_t masked_len = format_header(masked, sizeof masked, true);
        say("buffer size=%ld\nbuffer=<%s>\n", static_cast<long>(masked_len), masked);
    }
    if (!send_all(sockfd, header, header_len)) say("warning: \"write post to sockfd failed.\" errno=%d\n", errno);

    const long total = output_char;
    long sent = 0;
    if (debug == 2) say("output size=%ld output=\n<%s>\n", total, output);
    while (sent < total) {
        ssize_t n = send_call(sockfd, output + sent, static_cast<size_t>(total - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (debug) say("written=%ld bytes sent=%ld total=%ld\n", static_cast<long>(n), sent, total);
        if (n <= 0) {
            say("warning: \"write body to sockfd failed.\" errno=%d\n", errno);
            break;
        }
        sent += n;
    }
    read_reply();
    close(sockfd);
    sockfd = 0;
    if (debug) say("ic_push complete\n");
    empty_batch();
}

}  // extern "C"
