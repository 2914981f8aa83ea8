// HTTP/1.1's syntax in a reply's bytes: the status line, the header's end
// and fields, Content-Length, the chunked framing and dates.
#include "http_syntax.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format.h"

namespace ic {

namespace {

// Whether a status line of len bytes holds no control character (RFC 9112
// lets a tab stand in its reason phrase).
bool line_clean(const char *b, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// RFC 9110's tchar: what a token is made of.
bool token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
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

}  // namespace

size_t line_length(const char *b, size_t n, bool &ended) {
    const void *lf = memchr(b, '\n', n);
    ended = lf != nullptr;
    size_t len = ended ? static_cast<size_t>(static_cast<const char *>(lf) - b) : n;
    if (len > 0 && b[len - 1] == '\r') --len;
    return len;
}

int status_code(const char *line, size_t len, bool any_minor) {
    if (len < 12 || !line_clean(line, len)) return 0;
    if (strncmp(line, "HTTP/1.1 ", 9) != 0 && !(any_minor && strncmp(line, "HTTP/1.0 ", 9) == 0)) return 0;
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
    }
    if (len > 12 && line[12] != ' ') return 0;
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

size_t header_end(const char *b, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (b[i] != '\n') continue;
        if (b[i + 1] == '\n') return i + 2;
        if (b[i + 1] == '\r' && i + 2 < n && b[i + 2] == '\n') return i + 3;
    }
    return 0;
}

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

bool header_value(const char *header, size_t end, const char *name, const char *&value, size_t &len) {
    bool found = false;
    each_header(header, end, name, [&](const char *v, size_t n) {
        value = v;
        len = n;
        found = true;
        return false;
    });
    return found;
}

length_said content_length(const char *header, size_t end, unsigned long long &length) {
    length_said said = length_said::none;
    each_header(header, end, "Content-Length", [&](const char *v, size_t n) {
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

bool is_chunked(const char *header, size_t end) {
    const char *v;
    size_t len;
    return header_value(header, end, "Transfer-Encoding", v, len) && same_name(v, len, "chunked");
}

chunk_data dechunk(const char *t, size_t n) {
    chunk_data d;
    for (size_t i = 0;;) {
        size_t size = 0, digits = 0;
        for (; i < n && hex_value(t[i]) >= 0; ++i, ++digits) {
            if (size > (SIZE_MAX >> 4)) {
                d.broken = true;
                return d;
            }
            size = size * 16 + static_cast<size_t>(hex_value(t[i]));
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

long long digits_value(const char *p, size_t n) {
    if (n == 0 || n > 10) return -1;
    long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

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

bool header_has_token(const char *header, size_t end, const char *name, const char *token) {
    bool has = false;
    each_header(header, end, name, [&](const char *v, size_t n) {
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

bool chunk_size_line(const std::string &line, size_t most, size_t &size) {
    const size_t n = line.size();
    size_t i = 0;
    size = 0;
    for (; i < n && hex_value(line[i]) >= 0; ++i) {
        size = size * 16 + static_cast<size_t>(hex_value(line[i]));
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

}  // namespace ic
