// The request header a push must send, worked out from the settings the
// fuzz target made, as ic.h and the README describe it: the endpoint, the
// percent-encoded query, the credentials and the length. The targets compare
// it with the bytes their peer read, and its masked form with the trace.
#ifndef IC_FUZZ_REQUEST_H
#define IC_FUZZ_REQUEST_H

#include <algorithm>
#include <string>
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

// The bytes of server text that the library masks: every byte that an
// occurrence of a secret covers (occurrences may overlap), and with `cut`
// (the text ends where the library stopped reading or cut it) those of the
// longest first part of a secret that ends the text. A secret of one or two
// characters counts only whole, and only where no letter, digit, '_' or byte
// over 0x7f stands next to it.
inline std::vector<bool> secret_marks(const std::string &text, const std::vector<std::string> &secrets, bool cut) {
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

// The text as printed: each run of marked bytes as one "********", and with
// `controls`, control characters as spaces.
inline std::string with_masks(const std::string &text, const std::vector<bool> &mark, bool controls) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!mark[i]) {
            const unsigned char u = static_cast<unsigned char>(text[i]);
            out.push_back(controls && (u < 32 || u == 127) ? ' ' : text[i]);
        } else if (i == 0 || !mark[i - 1]) {
            out += "********";
        }
    }
    return out;
}

// Server text as the library prints it.
inline std::string masked(const std::string &text, const std::vector<std::string> &secrets, bool controls, bool cut = false) {
    return with_masks(text, secret_marks(text, secrets, cut), controls);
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
