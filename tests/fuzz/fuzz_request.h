// The request header a push must send, worked out from the settings the
// fuzz target made, as ic.h and the README describe it: the endpoint, the
// percent-encoded query, the credentials and the length. The targets compare
// it with the bytes their peer read, and its masked form with the trace.
#ifndef IC_FUZZ_REQUEST_H
#define IC_FUZZ_REQUEST_H

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ic_fuzz {

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
inline std::string percent_encoded(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

inline std::string base64(const std::string &text) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        const size_t n = text.size() - i < 3 ? text.size() - i : 3;
        unsigned g = 0;
        for (size_t k = 0; k < 3; ++k) g = g << 8 | (k < n ? static_cast<unsigned char>(text[i + k]) : 0u);
        out.push_back(digits[(g >> 18) & 63]);
        out.push_back(digits[(g >> 12) & 63]);
        out.push_back(n > 1 ? digits[(g >> 6) & 63] : '=');
        out.push_back(n > 2 ? digits[g & 63] : '=');
    }
    return out;
}

// The bytes of server text that the library masks, found in the text as it
// is: every byte that an occurrence of a secret covers (occurrences may
// overlap), and with `cut` (the text ends where the library stopped reading
// or cut it) those of the longest first part of a secret that ends the
// text. A secret of one or two characters counts only whole, and only where
// no letter, digit, '_' or byte over 0x7f stands next to it.
inline std::vector<bool> plain_marks(const std::string &text, const std::vector<std::string> &secrets, bool cut) {
    auto wordy = [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c > 0x7f;
    };
    std::vector<bool> mark(text.size());
    for (const std::string &secret : secrets) {
        const size_t m = secret.size();
        if (m == 0) continue;
        for (size_t at = 0; at + m <= text.size(); ++at) {
            if (text.compare(at, m, secret) != 0) continue;
            const bool apart = (at == 0 || !wordy(static_cast<unsigned char>(text[at - 1]))) &&
                               (at + m == text.size() || !wordy(static_cast<unsigned char>(text[at + m])));
            if (m >= 3 || apart) std::fill(mark.begin() + static_cast<long>(at), mark.begin() + static_cast<long>(at + m), true);
        }
        if (!cut || m < 3) continue;
        for (size_t k = std::min(m - 1, text.size()); k > 0; --k) {
            if (text.compare(text.size() - k, k, secret, 0, k) == 0) {
                std::fill(mark.end() - static_cast<long>(k), mark.end(), true);
                break;
            }
        }
    }
    return mark;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decoded reading of server text: its bytes, each with the span of the
// text it came from, and the length of an escape at the text's end that a
// cut left unfinished (not read).
struct Reading {
    std::string text;
    std::vector<std::pair<size_t, size_t>> span;
    size_t unfinished = 0;
    void put(char c, size_t from, size_t to) {
        text.push_back(c);
        span.emplace_back(from, to);
    }
};

// %XX (hex in either case) as its byte, '+' as a space or as itself; with a
// cut, "%" or "%X" at the very end is unfinished.
inline Reading percent_reading(const std::string &t, bool plus_as_space, bool cut) {
    Reading r;
    size_t i = 0;
    while (i < t.size()) {
        const size_t left = t.size() - i;
        if (t[i] == '%' && left >= 3 && hex_value(t[i + 1]) >= 0 && hex_value(t[i + 2]) >= 0) {
            r.put(static_cast<char>(16 * hex_value(t[i + 1]) + hex_value(t[i + 2])), i, i + 3);
            i += 3;
        } else if (t[i] == '%' && cut && (left == 1 || (left == 2 && hex_value(t[i + 1]) >= 0))) {
            r.unfinished = left;
            break;
        } else {
            r.put(t[i] == '+' && plus_as_space ? ' ' : t[i], i, i + 1);
            ++i;
        }
    }
    return r;
}

// Whether t from `at` on is all of it a first part of "\uXXXX" (or nothing).
inline bool first_part_of_u(const std::string &t, size_t at) {
    const std::string rest = t.substr(at);
    if (rest.size() >= 6) return false;
    for (size_t k = 0; k < rest.size(); ++k) {
        const bool ok = k == 0 ? rest[k] == '\\' : k == 1 ? rest[k] == 'u' : hex_value(rest[k]) >= 0;
        if (!ok) return false;
    }
    return true;
}

// JSON's escapes as what they stand for (a surrogate pair as one character
// in UTF-8, a lone surrogate as '?'); an escape that cannot be read is its
// bytes; with a cut, an escape the end cut short (a surrogate pair's second
// half too) is unfinished.
inline Reading json_reading(const std::string &t, bool cut) {
    Reading r;
    auto hex4 = [&t](size_t at, unsigned &v) {
        if (at + 4 > t.size()) return false;
        v = 0;
        for (size_t k = at; k < at + 4; ++k) {
            if (hex_value(t[k]) < 0) return false;
            v = v * 16 + static_cast<unsigned>(hex_value(t[k]));
        }
        return true;
    };
    size_t i = 0;
    while (i < t.size()) {
        if (t[i] != '\\') {
            r.put(t[i], i, i + 1);
            ++i;
            continue;
        }
        if (i + 1 == t.size()) {
            if (cut) {
                r.unfinished = 1;
                break;
            }
            r.put(t[i], i, i + 1);
            ++i;
            continue;
        }
        const char e = t[i + 1];
        const std::string simple = "\"\\/bfnrt";
        const std::string meant = "\"\\/\b\f\n\r\t";
        if (simple.find(e) != std::string::npos) {
            r.put(meant[simple.find(e)], i, i + 2);
            i += 2;
            continue;
        }
        unsigned c;
        if (e != 'u' || !hex4(i + 2, c)) {
            if (e == 'u' && cut && first_part_of_u(t, i)) {
                r.unfinished = t.size() - i;
                break;
            }
            r.put(t[i], i, i + 1);
            ++i;
            continue;
        }
        size_t end = i + 6;
        if (c >= 0xd800 && c <= 0xdbff) {
            unsigned low;
            if (t.compare(end, 2, "\\u") == 0 && hex4(end + 2, low) && low >= 0xdc00 && low <= 0xdfff) {
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                end += 6;
            } else if (cut && first_part_of_u(t, end)) {
                r.unfinished = t.size() - i;
                break;
            } else {
                c = '?';
            }
        } else if (c >= 0xdc00 && c <= 0xdfff) {
            c = '?';
        }
        std::string utf8;
        if (c < 0x80) {
            utf8 = std::string(1, static_cast<char>(c));
        } else if (c < 0x800) {
            utf8 = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
        } else if (c < 0x10000) {
            utf8 = {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
                    static_cast<char>(0x80 | (c & 0x3f))};
        } else {
            utf8 = {static_cast<char>(0xf0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3f)),
                    static_cast<char>(0x80 | ((c >> 6) & 0x3f)), static_cast<char>(0x80 | (c & 0x3f))};
        }
        for (char b : utf8) r.put(b, i, end);
        i = end;
    }
    return r;
}

// What the library masks: the secrets found in the text as it is and in its
// three readings (percent-decoded with '+' as a space, percent-decoded with
// '+' as itself, JSON-unescaped), a reading's find marking the bytes it was
// read from; at a cut, an unfinished escape whose byte before is marked.
inline std::vector<bool> secret_marks(const std::string &text, const std::vector<std::string> &secrets, bool cut) {
    std::vector<bool> mark = plain_marks(text, secrets, cut);
    const Reading readings[] = {percent_reading(text, true, cut), percent_reading(text, false, cut), json_reading(text, cut)};
    for (const Reading &r : readings) {
        const std::vector<bool> m = plain_marks(r.text, secrets, cut);
        for (size_t i = 0; i < m.size(); ++i) {
            if (!m[i]) continue;
            for (size_t k = r.span[i].first; k < r.span[i].second; ++k) mark[k] = true;
        }
    }
    for (const Reading &r : readings) {
        const size_t u = r.unfinished;
        if (u == 0 || u >= text.size() || !mark[text.size() - u - 1]) continue;
        for (size_t k = text.size() - u; k < text.size(); ++k) mark[k] = true;
    }
    return mark;
}

// The text with every byte that may not be shown as it is written \xNN
// (lower-case hex): C0 controls, DEL, the C1 controls U+0080..U+009F (both
// of their bytes) and each byte that does not begin a well-formed UTF-8
// character (shortest form, no surrogate, at most U+10FFFF); with `trace`,
// CR and LF as \r and \n.
inline std::string escaped(const std::string &text, bool trace) {
    std::string out;
    auto hex = [&out](unsigned char c) {
        const char digits[] = "0123456789abcdef";
        out += {'\\', 'x', digits[c >> 4], digits[c & 15]};
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (trace && c == '\r') {
            out += "\\r";
            ++i;
            continue;
        }
        if (trace && c == '\n') {
            out += "\\n";
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) {
                hex(c);
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        // The character that starts here, if it is one.
        size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        unsigned cp = n == 4 ? c & 0x07 : n == 3 ? c & 0x0f : c & 0x1f;
        bool ok = n != 0 && c < 0xf8 && i + n <= text.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            ok = (b & 0xc0) == 0x80;
            cp = cp << 6 | (b & 0x3f);
        }
        static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= least[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        if (!ok) {
            hex(c);
            ++i;
        } else if (cp <= 0x9f) {
            for (size_t k = 0; k < n; ++k) hex(static_cast<unsigned char>(text[i + k]));
            i += n;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

enum class Shown { as_is, line, trace };

// The text as printed: each run of marked bytes as one "********", the rest
// escaped as `how` says.
inline std::string with_masks(const std::string &text, const std::vector<bool> &mark, Shown how) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!mark[i]) {
            out.push_back(text[i]);
        } else if (i == 0 || !mark[i - 1]) {
            out += "********";
        }
    }
    return how == Shown::as_is ? out : escaped(out, how == Shown::trace);
}

// Server text as the library prints it.
inline std::string masked(const std::string &text, const std::vector<std::string> &secrets, Shown how, bool cut = false) {
    return with_masks(text, secret_marks(text, secrets, cut), how);
}

// The settings that shape the request, as the target last made them.
struct Settings {
    int port = 0;
    std::string database;  // as given: the library keeps at most 256 bytes
    std::string user;
    std::string password;
    std::string unit;  // as ic_precision last took it: "", "s", "ms", "us", "ns"
    bool basic = false;
    std::string token;
    std::string org, bucket;
    std::string path;

    std::string basic_credential() const { return base64(user + ":" + password); }

    // What is never printed: the password as it is and percent-encoded, the
    // token, the Basic credential.
    std::vector<std::string> secrets() const {
        std::vector<std::string> s = {password};
        if (percent_encoded(password) != password) s.push_back(percent_encoded(password));
        s.push_back(token);
        if (basic) s.push_back(basic_credential());
        return s;
    }

    std::string header(size_t content_length, bool masked) const {
        const bool v2 = !bucket.empty();
        std::string h = "POST " + (!path.empty() ? path : v2 ? "/api/v2/write" : "/write");
        if (v2) {
            h += "?";
            if (!org.empty()) h += "org=" + percent_encoded(org) + "&";
            h += "bucket=" + percent_encoded(bucket);
        } else {
            h += "?db=" + percent_encoded(database.substr(0, 256));
            if (token.empty() && !basic) {
                h += "&u=" + percent_encoded(user) + "&p=" + (masked ? "********" : percent_encoded(password));
            }
        }
        // Microseconds are written as nanoseconds, and named so.
        if (!unit.empty()) {
            const bool nano = unit == "us" || unit == "ns";
            h += "&precision=" + (nano ? std::string(v2 ? "ns" : "n") : unit);
        }
        h += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (!token.empty()) {
            h += "Authorization: Token " + (masked ? std::string("********") : token) + "\r\n";
        } else if (basic) {
            h += "Authorization: Basic " + (masked ? std::string("********") : basic_credential()) + "\r\n";
        }
        return h + "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
    }
};

}  // namespace ic_fuzz

#endif  // IC_FUZZ_REQUEST_H
