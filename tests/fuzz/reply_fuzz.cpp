// A fake peer answers each request of a push with arbitrary reply bytes,
// handed to the library in arbitrary pieces, or closes or resets the
// connection at arbitrary points (fuzz_peer.h); a push may make several
// requests (ic_split, a 413 cut in two), and each may meet its own plan. A
// model of the library's reading, worked out here from the reply and its
// pieces, says what each exchange must come to: its status (the final one
// after interim 1xx replies, "HTTP/1.0 NNN" by its code), the lines on
// stderr (the received-bytes traces, the interim lines, the status report
// and the server's reason, with every secret masked, also in a chunked
// body's data and in the text's percent and JSON readings, and controls and
// bytes that are not UTF-8 escaped; and the warnings), the parts the push
// sends and what the batch keeps. A status line or header with a control
// byte it may not hold is no reply. The checks: no crash, the sockets closed, each part's request
// exactly its header and lines, stderr exactly those lines in order (other
// trace lines allowed at levels 1 and 2 only), ic_push_status() and the
// batch as the model says, and no secret on stderr.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_peer.h"
#include "fuzz_request.h"
#include "fuzz_support.h"
#include "ic.h"
#include "ic_internal.h"

using ic_fuzz::check;
using Plan = ic_fuzz::Peer::Plan;

namespace {

// The reply bytes never hold 0xff but where the input asks for the password
// (byte 0xff), so a password byte on stderr can only mean a leak, unless the
// server's own framing cut the password (see below).
const char password[] = "Fz\xffSecret";
const char token[] = "tOkEn-fz";
const size_t password_len = sizeof password - 1;

constexpr size_t status_part = 1023;   // what a status line is read from
constexpr size_t reply_room = 16383;   // the most of a reply the library reads
constexpr size_t reason_max = 1024;
constexpr int interim_max = 32;

// One line (or the block of a received-bytes trace) that the push must
// write. In a pattern, "%N" stands for a number and "%E" for "errno=N
// meaning=\"<strerror(N)>\"", where the kernel decides N.
struct Expect {
    std::string text;
    bool pattern = false;
    bool password_byte_ok = false;  // a reason that the server's framing (its length, its chunks) cut inside the password
};

// Matches e at err[at...]; its length, or npos.
size_t match(const std::string &err, size_t at, const Expect &x) {
    const std::string &e = x.text;
    size_t i = at;
    for (size_t k = 0; k < e.size(); ++k) {
        if (x.pattern && e[k] == '%' && k + 1 < e.size() && (e[k + 1] == 'N' || e[k + 1] == 'E')) {
            const bool with_meaning = e[k + 1] == 'E';
            ++k;
            if (with_meaning) {
                if (err.compare(i, 6, "errno=") != 0) return std::string::npos;
                i += 6;
            }
            const size_t digits = i;
            while (i < err.size() && err[i] >= '0' && err[i] <= '9') ++i;
            if (i == digits || i - digits > 9) return std::string::npos;
            if (with_meaning) {
                const std::string meaning = std::string(" meaning=\"") + strerror(atoi(err.c_str() + digits)) + "\"";
                if (err.compare(i, meaning.size(), meaning) != 0) return std::string::npos;
                i += meaning.size();
            }
            continue;
        }
        if (i >= err.size() || err[i] != e[k]) return std::string::npos;
        ++i;
    }
    return i - at;
}

size_t put_utf8(std::string &out, unsigned c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return 1;
    }
    if (c < 0x800) {
        out += {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
        return 2;
    }
    if (c < 0x10000) {
        out += {static_cast<char>(0xe0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
                static_cast<char>(0x80 | (c & 0x3f))};
        return 3;
    }
    out += {static_cast<char>(0xf0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3f)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3f)), static_cast<char>(0x80 | (c & 0x3f))};
    return 4;
}

size_t utf8_width(unsigned c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

bool hex4(const std::string &b, size_t p, size_t end, unsigned &v) {
    if (end < p + 4) return false;
    v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const char c = b[p + i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
}

// The "error" string of a JSON body in b[from, from + len), decoded: JSON
// escapes, \n \t \r \b \f as spaces, a lone surrogate as '?', at most
// `most` bytes and never part of a character; `ended` when its closing
// quote came. `marks` holds a mark for each byte of b; each byte of the
// result gets one in out_marks: marked when a byte it was decoded from was.
std::string json_error(const std::string &b, const std::vector<bool> &marks, size_t from, size_t len, size_t most,
                       bool &ended, std::vector<bool> &out_marks) {
    ended = false;
    out_marks.clear();
    const size_t end = from + len;
    size_t p = from;
    auto skip_blanks = [&] {
        while (p < end && (b[p] == ' ' || b[p] == '\t' || b[p] == '\r' || b[p] == '\n')) ++p;
    };
    for (;;) {
        const size_t key = b.substr(p, end - p).find("\"error\"");
        if (key == std::string::npos) return "";
        p += key + 7;
        skip_blanks();
        if (p < end && b[p] == ':') break;
    }
    ++p;
    skip_blanks();
    if (p >= end || b[p] != '"') return "";
    ++p;
    std::string out;
    auto marked_from = [&](size_t a) {
        bool any = false;
        for (size_t i = a; i < p; ++i) any = any || marks[i];
        return any;
    };
    while (p < end && b[p] != '"' && out.size() < most) {
        const size_t start = p;
        if (b[p] != '\\') {
            out.push_back(b[p++]);
            out_marks.push_back(marked_from(start));
            continue;
        }
        if (++p >= end) break;
        const char e = b[p++];
        unsigned c = static_cast<unsigned char>(e);
        if (e == 'u') {
            if (!hex4(b, p, end, c)) break;
            p += 4;
            unsigned low;
            if (c >= 0xd800 && c < 0xdc00 && end >= p + 6 && b[p] == '\\' && b[p + 1] == 'u' && hex4(b, p + 2, end, low) &&
                low >= 0xdc00 && low < 0xe000) {
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                p += 6;
            } else if (c >= 0xd800 && c < 0xe000) {
                c = '?';
            }
        } else if (e == 'n' || e == 't' || e == 'r' || e == 'b' || e == 'f') {
            c = ' ';
        }
        if (out.size() + utf8_width(c) > most) break;
        const size_t width = put_utf8(out, c);
        out_marks.insert(out_marks.end(), width, marked_from(start));
    }
    ended = p < end && b[p] == '"';
    return out;
}

// What one exchange comes to, and what it writes.
struct Outcome {
    int status = 0;  // an HTTP status or an IC_PUSH_ value
    int err = -1;    // the errno a "push failed" warning gives; -1: the kernel's
    bool replied = false;
    bool whole_request = false;
    bool partial_write = false;  // the reason says the good lines were stored
    bool about_data = false;     // the reason says the refusal is about the lines
    bool plain_to_tls = false;   // a server that takes HTTPS answered: nothing said of the lines
    bool server_fault = false;   // a 413 for every size: held as what may heal
    std::vector<Expect> lines;
};

// What a reason's words say of the lines, as InfluxDB 1.x, 2.x and 3.x word
// it, whatever the case.
void judge(const std::string &reason, Outcome &o) {
    std::string lower = reason;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto says = [&lower](const char *words) { return lower.find(words) != std::string::npos; };
    o.partial_write = says("partial write");
    o.about_data = o.partial_write || says("field type conflict") || says("points beyond retention policy") ||
                   says("unable to parse") || says("parsing failed");
}

// The library reading one reply, as its pieces reach it.
class ReplyReader {
  public:
    ReplyReader(const Plan &plan, const std::vector<size_t> &raw_at, int level,
                const std::vector<std::string> &secrets, int port)
        : reply_(plan.reply),
          ends_(ic_fuzz::Peer::piece_ends(plan)),
          reset_(plan.reset_at_end),
          raw_at_(raw_at),
          level_(level),
          secrets_(secrets),
          port_(port) {}

    void run(Outcome &o) {
        const int code = read_status(o);
        if (code != 0 && code != 204) report_reason(o);
        if (plain_http_to_tls(code)) {
            o.lines.push_back({"warning: \"the server takes HTTPS: call ic_https.\" server=127.0.0.1:" +
                               std::to_string(port_) + "\n"});
            o.plain_to_tls = true;
        }
        o.status = code != 0 ? code : IC_PUSH_NO_REPLY;
        o.err = last_errno_;
    }

  private:
    // A recv of at most len bytes: the rest of the piece, then at the end
    // a reset once (with reset_at_end), then the end.
    long recv(size_t len) {
        if (pos_ >= reply_.size()) {
            if (reset_ && !reset_seen_) {
                reset_seen_ = true;
                errno_ = ECONNRESET;
                return -1;
            }
            return 0;
        }
        size_t end = reply_.size();
        for (size_t e : ends_) {
            if (e > pos_) {
                end = e;
                break;
            }
        }
        const size_t n = len < end - pos_ ? len : end - pos_;
        buf_.append(reply_, pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }

    // Once the stream ended or failed, the library reads no more.
    bool read_more(size_t limit) {
        if (ended_) return false;
        const long n = recv(limit - buf_.size());
        if (n <= 0) {
            last_errno_ = n < 0 ? errno_ : 0;
            ended_ = true;
            return false;
        }
        return true;
    }

    size_t header_end() const { return header_end_in(buf_); }

    static size_t header_end_in(const std::string &b) {
        for (size_t i = 0; i + 1 < b.size(); ++i) {
            if (b[i] != '\n') continue;
            if (b[i + 1] == '\n') return i + 2;
            if (b[i + 1] == '\r' && i + 2 < b.size() && b[i + 2] == '\n') return i + 3;
        }
        return 0;
    }

    bool skip_interim() {
        size_t end;
        while ((end = header_end()) == 0) {
            if (buf_.size() >= reply_room || !read_more(reply_room)) return false;
        }
        buf_.erase(0, end);
        base_ += end;
        return true;
    }

    std::string shown(const std::string &text, ic_fuzz::Shown how, bool cut = false) const {
        return ic_fuzz::masked(text, secrets_, how, cut);
    }

    // The status line within the first `window` bytes: to its first LF (a
    // CR before that dropped), or all of them when no LF came.
    std::string status_line_text(bool &ended) const {
        const std::string w = buf_.substr(0, window_);
        const size_t lf = w.find('\n');
        ended = lf != std::string::npos;
        std::string line = w.substr(0, ended ? lf : w.size());
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    // "HTTP/1.1 NNN" (with any_minor "HTTP/1.0 NNN" too) alone or before a
    // blank, in a line with no control character but tabs; else 0.
    int status_of(bool any_minor) const {
        bool ended;
        const std::string line = status_line_text(ended);
        for (char c : line) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t') || u == 0x7f) return 0;
        }
        if (line.size() < 12) return 0;
        if (line.compare(0, 9, "HTTP/1.1 ") != 0 && !(any_minor && line.compare(0, 9, "HTTP/1.0 ") == 0)) return 0;
        for (size_t i = 9; i < 12; ++i) {
            if (!isdigit(static_cast<unsigned char>(line[i]))) return 0;
        }
        if (line.size() > 12 && line[12] != ' ') return 0;
        return atoi(line.substr(9, 3).c_str());
    }

    // The header lines, after the first LF, to the blank line or as far as
    // they came: no NUL, and no CR that another byte than LF follows.
    bool header_clean() const {
        const size_t lf = buf_.find('\n');
        if (lf == std::string::npos) return true;
        const size_t end = header_end() != 0 ? header_end() : buf_.size();
        for (size_t i = lf + 1; i < end; ++i) {
            if (buf_[i] == '\0') return false;
            if (buf_[i] == '\r' && i + 1 < buf_.size() && buf_[i + 1] != '\n') return false;
        }
        return true;
    }

    // The data of a chunked body as the library reads it for a reason: hex
    // digits, the rest of that line passed over, the data, CR LF or LF; the
    // index of each data byte in `b` from `from`.
    struct Chunks {
        std::string data;
        std::vector<size_t> at;
        bool whole = false;
        bool broken = false;
    };
    static Chunks chunks(const std::string &b, size_t from) {
        Chunks d;
        size_t i = from;
        for (;;) {
            const size_t digits_at = i;
            unsigned long long size = 0;
            while (i < b.size() && ic_fuzz::hex_value(b[i]) >= 0) {
                if (size > (SIZE_MAX >> 4)) {
                    d.broken = true;
                    return d;
                }
                size = size * 16 + static_cast<unsigned>(ic_fuzz::hex_value(b[i]));
                ++i;
            }
            if (i == digits_at) {
                d.broken = i < b.size();
                return d;
            }
            const size_t lf = b.find('\n', i);
            if (lf == std::string::npos) return d;
            i = lf + 1;
            if (size == 0) {
                d.whole = true;
                return d;
            }
            while (size > 0 && i < b.size()) {
                d.data.push_back(b[i]);
                d.at.push_back(i);
                ++i;
                --size;
            }
            if (size > 0) return d;
            if (i < b.size() && b[i] == '\r') ++i;
            if (i >= b.size()) return d;
            if (b[i] != '\n') {
                d.broken = true;
                return d;
            }
            ++i;
        }
    }

    bool chunked(size_t end) const {
        size_t v, len;
        if (!header_value(end, "Transfer-Encoding", v, len)) return false;
        return len == 7 && strncasecmp(buf_.data() + v, "chunked", 7) == 0;
    }

    // What the trace masks: the secrets in what came, and in the data of a
    // chunked body whose header came (with the framing between two masked
    // bytes).
    std::vector<bool> trace_marks() const {
        std::vector<bool> marks = ic_fuzz::secret_marks(buf_, secrets_, true);
        const size_t end = header_end();
        if (end == 0 || !chunked(end)) return marks;
        const Chunks d = chunks(buf_, end);
        const std::vector<bool> m = ic_fuzz::secret_marks(d.data, secrets_, !d.whole);
        for (size_t i = 0; i < m.size(); ++i) {
            if (!m[i]) continue;
            const size_t from = i > 0 && m[i - 1] ? d.at[i - 1] + 1 : d.at[i];
            for (size_t k = from; k <= d.at[i]; ++k) marks[k] = true;
        }
        return marks;
    }

    int read_status(Outcome &o) {
        for (int interim = 0;; ++interim) {
            while (buf_.size() < status_part && buf_.find('\n') == std::string::npos) {
                if (!read_more(status_part)) break;
            }
            if (buf_.empty()) return 0;
            window_ = buf_.size();
            if (level_ != 0) {
                o.lines.push_back({"received bytes=" + std::to_string(buf_.size()) + " data=<" +
                                   ic_fuzz::with_masks(buf_, trace_marks(), ic_fuzz::Shown::trace) + ">\n"});
            }
            int code = status_of(true);
            if (code >= 100 && code <= 199 && code != 101) {
                if (level_ != 0) o.lines.push_back({"interim reply skipped, status " + std::to_string(code) + "\n"});
                if (interim == interim_max || !skip_interim() || (buf_.empty() && !read_more(status_part))) return 0;
                continue;
            }
            // The header is read to its end; one that holds a NUL or a bare
            // CR makes the reply none.
            if (code != 0) {
                while (header_end() == 0 && buf_.size() < reply_room && read_more(reply_room)) {
                }
                if (!header_clean()) code = 0;
            }
            // The report keeps the strict reading: an "HTTP/1.0" line shows code 0.
            const int strict = code != 0 ? status_of(false) : 0;
            bool ended;
            const std::string line = shown(status_line_text(ended), ic_fuzz::Shown::line, !ended);
            if (level_ == 2) {
                o.lines.push_back({"http-code=" + std::to_string(strict) + " text=" + (line.size() > 13 ? line.substr(13) : "") +
                                   " [204=Success]\n"});
            }
            if (strict != 204) o.lines.push_back({"code " + std::to_string(strict) + " -->" + line + "<--\n"});
            return code;
        }
    }

    // The value of the first header `name` in the header ending at `end`.
    bool header_value(size_t end, const char *name, size_t &value, size_t &len) const {
        std::vector<std::pair<size_t, size_t>> all = header_values(end, name);
        if (all.empty()) return false;
        value = all[0].first;
        len = all[0].second;
        return true;
    }

    // Where each header `name` has its value (without blanks around it).
    std::vector<std::pair<size_t, size_t>> header_values(size_t end, const char *name) const {
        std::vector<std::pair<size_t, size_t>> found;
        const size_t first_lf = buf_.find('\n');
        if (first_lf == std::string::npos || first_lf >= end) return found;
        size_t line = first_lf + 1;  // past the status line
        while (line < end) {
            const size_t nl = buf_.find('\n', line);
            const size_t line_len = nl != std::string::npos && nl < end ? nl - line : end - line;
            const size_t colon = buf_.find(':', line);
            if (colon != std::string::npos && colon < line + line_len && colon - line == strlen(name) &&
                strncasecmp(buf_.data() + line, name, colon - line) == 0) {
                size_t v = colon + 1;
                size_t v_end = line + line_len;
                while (v < v_end && (buf_[v] == ' ' || buf_[v] == '\t')) ++v;
                while (v_end > v && (buf_[v_end - 1] == '\r' || buf_[v_end - 1] == ' ' || buf_[v_end - 1] == '\t')) --v_end;
                found.emplace_back(v, v_end - v);
            }
            line += line_len + 1;
        }
        return found;
    }

    // The body's length when every Content-Length (each a number or a
    // comma list of them) says the same one; -1 when none does, or they
    // differ, or one is no number.
    long long content_length(size_t end) const {
        bool any = false;
        unsigned long long length = 0;
        for (const auto &[v, len] : header_values(end, "Content-Length")) {
            const std::string value = buf_.substr(v, len);
            size_t at = 0;
            for (;;) {
                while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
                const size_t digits = at;
                while (at < value.size() && isdigit(static_cast<unsigned char>(value[at]))) ++at;
                if (at == digits) return -1;
                unsigned long long one = 0;
                const auto parsed = std::from_chars(value.data() + digits, value.data() + at, one);
                if (parsed.ec != std::errc() || (any && one != length)) return -1;
                any = true;
                length = one;
                while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
                if (at == value.size()) break;
                if (value[at++] != ',') return -1;
            }
        }
        if (!any) return -1;
        return length > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(length);
    }

    void report_reason(Outcome &o) {
        size_t body = 0;
        bool from_header = false, is_chunked = false;
        size_t value = 0, value_len = 0;
        long long want = -1;
        for (;;) {
            if (body == 0 && (body = header_end()) != 0) {
                if (header_value(body, "X-Influxdb-Error", value, value_len)) {
                    from_header = true;
                    break;
                }
                is_chunked = chunked(body);
                if (!is_chunked) want = content_length(body);
                if (!is_chunked && want < 0) break;
            }
            if (body != 0 && !is_chunked && static_cast<long long>(buf_.size() - body) >= want) break;
            if (body != 0 && is_chunked) {
                const Chunks d = chunks(buf_, body);
                if (d.whole || d.broken) break;
            }
            if (buf_.size() >= reply_room || !read_more(reply_room)) break;
        }
        if (body == 0) return;
        // The reply bytes the reason is read from, in the whole reply.
        std::vector<size_t> source;
        // The secrets as the body came marked (the end of a body that did not
        // come whole is a cut), the string decoded whole with those marks,
        // the secrets in it marked too (a string with no closing quote is
        // cut), the marked runs masked, then cut to its bound and escaped.
        std::string line;
        if (from_header) {
            judge(buf_.substr(value, value_len), o);
            line = shown(buf_.substr(value, value_len), ic_fuzz::Shown::as_is);
        } else {
            std::string raw;
            bool whole;
            if (is_chunked) {
                const Chunks d = chunks(buf_, body);
                raw = d.data;
                whole = d.whole;
                for (size_t at : d.at) source.push_back(base_ + at);
            } else {
                whole = want >= 0 && static_cast<long long>(buf_.size() - body) >= want;
                raw = buf_.substr(body, whole ? static_cast<size_t>(want) : std::string::npos);
                for (size_t i = 0; i < raw.size(); ++i) source.push_back(base_ + body + i);
            }
            bool ended;
            std::vector<bool> marks;
            const std::string text = json_error(raw, ic_fuzz::secret_marks(raw, secrets_, !whole), 0, raw.size(), raw.size(),
                                                ended, marks);
            judge(text, o);
            const std::vector<bool> in_text = ic_fuzz::secret_marks(text, secrets_, !ended);
            for (size_t i = 0; i < marks.size(); ++i) marks[i] = marks[i] || in_text[i];
            line = ic_fuzz::with_masks(text, marks, ic_fuzz::Shown::as_is);
        }
        if (line.empty()) return;
        if (line.size() > reason_max) {
            size_t cut = reason_max;
            for (int back = 0; !from_header && back < 3 && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80;
                 ++back) {
                --cut;
            }
            line.resize(cut);
        }
        // The server's own framing ended its body inside the password: the
        // part before is the server's text, which the library may show.
        bool ok = false;
        for (size_t s : raw_at_) {
            size_t in = 0;
            for (size_t at : source) in += at >= s && at < s + password_len;
            ok = ok || (in > 0 && in < password_len);
        }
        o.lines.push_back({"reason -->" + ic_fuzz::escaped(line, false) + "<--\n", false, ok});
    }

    bool plain_http_to_tls(int code) const {
        const auto *b = reinterpret_cast<const unsigned char *>(buf_.data());
        if (buf_.size() >= 3 && b[0] == 0x15 && b[1] == 0x03 && b[2] <= 0x04) return true;
        if (code != 400) return false;
        return buf_.find("HTTP request to an HTTPS server") != std::string::npos ||
               buf_.find("plain HTTP request was sent to HTTPS port") != std::string::npos;
    }

    const std::string &reply_;
    const std::vector<size_t> ends_;
    const bool reset_;
    const std::vector<size_t> &raw_at_;
    const int level_;
    const std::vector<std::string> &secrets_;
    const int port_;
    std::string buf_;   // the library's buffer: what it read and kept
    size_t base_ = 0;   // where buf_ starts in the reply
    size_t window_ = 0; // what the final status line was judged on
    bool ended_ = false;
    size_t pos_ = 0;    // reply bytes handed over
    bool reset_seen_ = false;
    int errno_ = 0;
    int last_errno_ = 0;
};

// One exchange: the request of header_size + body bytes meets the plan.
Outcome exchange(const Plan &plan, const std::vector<size_t> &raw_at, size_t header_size, size_t request_size, int level,
                 const std::vector<std::string> &secrets, int port) {
    Outcome o;
    using Peer = ic_fuzz::Peer;
    const Expect post{"warning: \"write post to sockfd failed.\" errno=%N\n", true};
    const Expect body{"warning: \"write body to sockfd failed.\" errno=%N\n", true};
    const size_t limit = plan.start == Peer::reset_after_some ? plan.read_limit : 0;
    if (plan.start == Peer::read_all) {
        o.replied = o.whole_request = true;
        ReplyReader(plan, raw_at, level, secrets, port).run(o);
    } else if (plan.start == Peer::close_at_once) {
        // The header still goes out; the body meets the reset it drew.
        o.lines = {body};
        o.status = IC_PUSH_SEND_FAILED;
    } else if (limit < header_size) {
        o.lines = {post, body};
        o.status = IC_PUSH_SEND_FAILED;
    } else if (limit < request_size) {
        o.lines = {body};
        o.status = IC_PUSH_SEND_FAILED;
    } else {
        o.whole_request = true;
        o.status = IC_PUSH_NO_REPLY;
        o.err = ECONNRESET;
    }
    return o;
}

bool may_heal(const Outcome &o) {
    const int outcome = o.status;
    return outcome == IC_PUSH_NO_CONNECTION || outcome == IC_PUSH_SEND_FAILED || outcome == IC_PUSH_NO_REPLY ||
           outcome == IC_PUSH_TIMED_OUT || outcome == 429 || (outcome >= 500 && outcome <= 599 && !o.about_data) ||
           o.server_fault;
}

// What a person can mend (credentials, a database not made yet, plain HTTP
// to a server that takes HTTPS): under ic_hold, held as what may heal.
bool mendable(const Outcome &o) { return o.status == 401 || o.status == 403 || o.status == 404 || o.plain_to_tls; }

size_t lines_in(const std::string &text, size_t a, size_t b) {
    size_t n = 0;
    for (size_t i = a; i < b; ++i) n += text[i] == '\n';
    return n;
}

// Requests allowed to find one bad line of a part of `lines` lines refused
// whole: 2 x log2, rounded up, and 8.
int hunt_allowance(size_t lines) {
    int bits = 0;
    while ((size_t{1} << bits) < lines) ++bits;
    return 2 * (bits == 0 ? 1 : bits) + 8;
}

// Line ends in text[a, b): the last one, the first one, or npos.
size_t last_nl(const std::string &text, size_t a, size_t b) {
    for (size_t i = b; i > a; --i) {
        if (text[i - 1] == '\n') return i - 1;
    }
    return std::string::npos;
}
size_t first_nl(const std::string &text, size_t a, size_t b) {
    const size_t at = text.find('\n', a);
    return at < b ? at : std::string::npos;
}

// The end of the next part from `from`: as much as fits in `limit`, cut at
// a line end; a first line longer than that goes alone.
size_t part_end(const std::string &text, size_t from, size_t limit) {
    const size_t end = text.size();
    if (end - from <= limit) return end;
    size_t nl = last_nl(text, from, from + limit);
    if (nl != std::string::npos) return nl + 1;
    nl = first_nl(text, from + limit, end);
    return nl != std::string::npos ? nl + 1 : end;
}

// The line end nearest the middle of a part of more than one line.
size_t middle_cut(const std::string &text, size_t from, size_t to) {
    const size_t middle = from + (to - from) / 2;
    const size_t before = last_nl(text, from, middle);
    const size_t after = first_nl(text, middle, to - 1);
    if (before == std::string::npos) return after + 1;
    if (after == std::string::npos) return before + 1;
    return middle - (before + 1) <= (after + 1) - middle ? before + 1 : after + 1;
}

// What the input asks for.
struct Scenario {
    std::vector<Plan> plans;                 // one per exchange; later ones answer 204
    std::vector<std::vector<size_t>> raw_at;  // where each reply holds the password
    int level = 0;
    size_t lines = 0;
    int credentials = 0;  // bit 0: ic_basic_auth, bit 1: ic_token
    int hold = 0;         // 0 off, 1 very large, 2: 64 bytes, 3: half the batch
    int split = 0;        // 0 off, else eighths of the batch
};

Scenario read_input(const uint8_t *data, size_t size) {
    ic_fuzz::Input in(data, size);
    Scenario sc;
    Plan first;
    const uint8_t mode = in.byte();
    first.start = static_cast<ic_fuzz::Peer::Start>(mode % 4);
    first.reset_at_end = (mode & 4) != 0;
    sc.level = (mode >> 3) % 3;
    sc.lines = 1 + in.byte() * 8u;
    first.read_limit = in.byte() * 97u;
    if (mode & 0x80) {
        const uint8_t setup = in.byte();
        sc.credentials = setup & 3;
        sc.hold = (setup >> 2) & 3;
        sc.split = (setup >> 4) & 7;
    }
    first.reply.clear();
    sc.plans.push_back(first);
    sc.raw_at.emplace_back();
    size_t start = 0;  // where the next piece starts
    size_t pieces = 0;
    while (!in.empty()) {
        const uint8_t b = in.byte();
        // Bit 7: the next exchange, whose plan byte follows.
        if ((b & 0x80) != 0 && sc.plans.size() < 8) {
            const uint8_t p = in.byte();
            Plan next;
            next.start = static_cast<ic_fuzz::Peer::Start>(p % 4);
            next.reset_at_end = (p & 4) != 0;
            next.read_limit = (p >> 3) * 97u;
            next.reply.clear();
            sc.plans.push_back(next);
            sc.raw_at.emplace_back();
            start = pieces = 0;
        }
        if (pieces == 16) continue;
        Plan &plan = sc.plans.back();
        std::string &reply = plan.reply;
        const size_t piece = 1 + b % 64 * 32;
        while (reply.size() - start < piece && !in.empty()) {
            const uint8_t c = in.byte();
            if (c == 0xff && reply.size() < 32768) {
                sc.raw_at.back().push_back(reply.size());
                reply += password;
            } else {
                reply.push_back(c == 0xff ? 'x' : static_cast<char>(c));
            }
        }
        const size_t got = reply.size() - start < piece ? reply.size() - start : piece;
        plan.pieces.push_back(got);
        start += got;
        ++pieces;
    }
    return sc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ic_fuzz::Peer peer;
    static ic_fuzz::StderrCapture capture;
    const Scenario sc = read_input(data, size);

    ic_fuzz::Settings set;
    set.port = peer.port();
    set.database = "fz";
    set.user = "user";
    set.password = password;
    set.basic = (sc.credentials & 1) != 0;
    if (sc.credentials & 2) set.token = token;
    const std::vector<std::string> secrets = set.secrets();

    ic::reset_state();
    ic_influx_database("127.0.0.1", peer.port(), "fz");
    ic_influx_userpw("user", password);
    ic_tags("host=fuzz");
    for (size_t i = 0; i < sc.lines; ++i) {
        ic_measure("m");
        ic_long("i", static_cast<long long>(i));
        ic_measureend();
    }
    ic_basic_auth(set.basic ? 1 : 0);
    ic_token(set.token.c_str());
    const std::string text(ic::output, static_cast<size_t>(ic::output_char));
    // Set after the lines, which so carry no clock stamps.
    const long hold = sc.hold == 0 ? 0 : sc.hold == 1 ? 1L << 40 : sc.hold == 2 ? 64 : static_cast<long>(text.size() / 2) + 1;
    const long split = sc.split == 0 ? 0 : static_cast<long>(text.size() * sc.split / 8) + 1;
    ic_hold(hold);
    ic_split(split);

    // The push as the model has it.
    std::vector<std::pair<size_t, size_t>> parts;
    std::vector<Outcome> outcomes;
    std::vector<Expect> lines;
    size_t done = 0, half_end = 0, refused = 0;
    int first_failure = 0, last = 0;
    const Outcome *stop = nullptr;
    // The hunt for the bad lines of a part refused whole (a 400 or 422 that
    // is no partial write): what is left of such parts ends at region_end, a
    // bad line is known to be before suspect_end.
    size_t region_end = 0, suspect_end = 0;
    int allowed = 0, hunt_used = 0, hunt_status = 0;
    // The cuts after 413s: their own budget, as the hunt's; the smallest
    // part the server took, which a single line must pass to be too large.
    size_t cut_end = 0, taken = 0;
    int cut_allowed = 0, cut_used = 0;
    auto passed = [&] {
        if (done >= suspect_end) suspect_end = 0;
        if (done >= region_end) region_end = 0;
    };
    auto give_up = [&] {
        lines.push_back({"warning: \"refused lines dropped, too many requests to find the bad ones.\" lines=" +
                         std::to_string(lines_in(text, done, region_end)) + " bytes=" + std::to_string(region_end - done) +
                         "\n"});
        done = region_end;
        passed();
    };
    while (done < text.size()) {
        size_t limit = split > 0 ? static_cast<size_t>(split) : SIZE_MAX;
        if (refused > 0 && refused / 2 < limit) limit = refused / 2;
        size_t end;
        if (half_end != 0) {
            end = half_end;
        } else if (suspect_end > done) {
            end = first_nl(text, done, suspect_end - 1) == std::string::npos ? suspect_end : middle_cut(text, done, suspect_end);
        } else {
            end = part_end(text, done, limit);
            if (region_end != 0 && end > region_end) end = part_end(text.substr(0, region_end), done, limit);
        }
        half_end = 0;
        if (region_end != 0 && (allowed <= 0 || hunt_used >= 64)) {
            if (first_failure == 0) first_failure = hunt_status;
            give_up();
            continue;
        }
        if (region_end != 0) {
            --allowed;
            ++hunt_used;
        }
        if (cut_end != 0) {
            --cut_allowed;
            ++cut_used;
        }
        const size_t k = outcomes.size();
        const Plan plan = k < sc.plans.size() ? sc.plans[k] : Plan();
        static const std::vector<size_t> none;
        const size_t header = set.header(end - done, false).size();
        outcomes.push_back(exchange(plan, k < sc.raw_at.size() ? sc.raw_at[k] : none, header, header + end - done, sc.level,
                                    secrets, peer.port()));
        parts.emplace_back(done, end);
        Outcome &o = outcomes.back();
        lines.insert(lines.end(), o.lines.begin(), o.lines.end());
        last = o.status;
        if (o.status >= 200 && o.status <= 299) {
            if (taken == 0 || end - done < taken) taken = end - done;
            done = end;
            passed();
            if (done >= cut_end) cut_end = 0;
            continue;
        }
        if (o.status == 413) {
            if (refused == 0 || end - done < refused) refused = end - done;
            const bool single = first_nl(text, done, end - 1) == std::string::npos;
            const bool too_large = (taken > 0 && end - done > taken) || (split > 0 && end - done > static_cast<size_t>(split));
            if ((cut_end != 0 && (cut_allowed <= 0 || cut_used >= 64)) || (single && !too_large)) {
                o.server_fault = true;
            } else if (!single) {
                if (cut_end == 0) cut_allowed = hunt_allowance(lines_in(text, done, end));
                if (end > cut_end) cut_end = end;
                half_end = middle_cut(text, done, end);
                continue;
            } else {
                const std::string line = text.substr(done, std::min<size_t>(32, end - done - 1));
                lines.push_back({"warning: \"line refused as too large, dropped.\" bytes=" + std::to_string(end - done) +
                                 " line=" + line + "\n"});
                if (end < cut_end) cut_allowed = hunt_allowance(lines_in(text, end, cut_end));
            }
        }
        const bool whole_part_refused = (o.status == 400 || o.status == 422) && !o.partial_write && !o.plain_to_tls;
        if (whole_part_refused && first_nl(text, done, end - 1) != std::string::npos) {
            if (region_end == 0) allowed = hunt_allowance(lines_in(text, done, end));
            hunt_status = o.status;
            if (end > region_end) region_end = end;
            suspect_end = end;
            continue;
        }
        if (whole_part_refused && region_end != 0) {
            const std::string line = text.substr(done, std::min<size_t>(32, end - done - 1));
            lines.push_back({"warning: \"line refused, dropped.\" status=" + std::to_string(o.status) + " line=" + line + "\n"});
            suspect_end = 0;
            allowed = hunt_allowance(lines_in(text, end, region_end));
        }
        if (first_failure == 0) first_failure = o.status;
        if (o.status < 0 || may_heal(o) || (hold > 0 && mendable(o))) {
            stop = &o;
            break;
        }
        done = end;
        passed();
        if (done >= cut_end) cut_end = 0;
    }
    const int status = first_failure != 0 ? first_failure : outcomes.size() == 1 ? last : 204;
    const bool keep = stop != nullptr && hold > 0 && (may_heal(*stop) || mendable(*stop));
    std::string kept = keep ? text.substr(done) : "";
    if (kept.size() > static_cast<size_t>(hold)) {
        size_t from = kept.size() - static_cast<size_t>(hold);
        if (kept[from - 1] != '\n') {
            const size_t nl = kept.find('\n', from);
            from = nl == std::string::npos ? kept.size() : nl + 1;
        }
        size_t n = 0;
        for (size_t i = 0; i < from; ++i) n += kept[i] == '\n';
        lines.push_back({"warning: \"held batch over its limit, oldest lines dropped.\" lines=" + std::to_string(n) +
                         " bytes=" + std::to_string(from) + "\n"});
        kept.erase(0, from);
    }
    if (stop != nullptr && stop->status < 0) {
        const char *why = stop->status == IC_PUSH_SEND_FAILED ? "push failed, request not sent whole"
                                                              : "push failed, no well-formed status line";
        const std::string err = stop->err < 0 ? "%E"
                                              : "errno=" + std::to_string(stop->err) + " meaning=\"" + strerror(stop->err) + "\"";
        lines.push_back({"warning: \"" + std::string(why) + (keep ? ", batch kept." : ".") + "\" " + err +
                             " server=127.0.0.1:" + std::to_string(peer.port()) +
                             (keep ? " kept=" + std::to_string(kept.size()) : "") + "\n",
                         true});
    } else if (stop != nullptr && stop->server_fault) {
        lines.push_back({"warning: \"server refuses every size: " + std::string(keep ? "batch kept" : "lines dropped") +
                         ".\" status=413 server=127.0.0.1:" + std::to_string(peer.port()) +
                         " kept=" + std::to_string(kept.size()) + "\n"});
    } else if (keep && (stop->status == 401 || stop->status == 403)) {
        lines.push_back({"warning: \"authorization failed: check the credentials, batch kept.\" status=" +
                         std::to_string(stop->status) + " server=127.0.0.1:" + std::to_string(peer.port()) +
                         " kept=" + std::to_string(kept.size()) + "\n"});
    } else if (keep && stop->status == 404) {
        lines.push_back({"warning: \"database not found: batch kept.\" status=404 server=127.0.0.1:" +
                         std::to_string(peer.port()) + " kept=" + std::to_string(kept.size()) + "\n"});
    } else if (keep) {
        lines.push_back({"warning: \"push refused for now, batch kept.\" status=" + std::to_string(stop->status) +
                         " kept=" + std::to_string(kept.size()) + "\n"});
    }

    size_t record = 0;
    for (const auto &p : parts) record += set.header(p.second - p.first, false).size() + p.second - p.first;
    const int fds = ic_fuzz::open_fds();
    peer.begin(sc.plans, record + 1);
    ic_debug(sc.level);
    capture.begin();
    ic_push();
    const std::string err = capture.end();
    peer.end();

    check(peer.exchanges() >= 1, "the push reached the peer");
    check(peer.exchanges() == parts.size() && peer.recorded_all(), "the parts of the push, one request each");
    for (size_t i = 0; i < parts.size(); ++i) {
        const ic_fuzz::Peer::Exchange &x = peer.exchange(i);
        const size_t n = parts[i].second - parts[i].first;
        const std::string request = set.header(n, false) + text.substr(parts[i].first, n);
        check(x.replied == outcomes[i].replied && x.whole_request == outcomes[i].whole_request,
              "how far each exchange went");
        const std::string got = peer.request(i);
        check(x.whole_request ? got == request : request.compare(0, got.size(), got) == 0,
              "each part's request is its header and its lines");
    }
    check(ic::sockfd == 0 && ic_fuzz::open_fds() == fds, "the sockets closed");
    check(ic_push_status() == status, "the outcome of the push");
    check(std::string(ic::output, static_cast<size_t>(ic::output_char)) == kept && ic::output[ic::output_char] == '\0',
          "what the batch keeps");

    // stderr in the library's line shapes: each expected line in order, and
    // between them, with traces on, only trace lines of other shapes.
    static const char *const shapes[] = {"received bytes=", "interim reply skipped", "http-code=", "code ", "reason -->",
                                         "warning: "};
    size_t next = 0;
    std::vector<std::pair<size_t, size_t>> byte_ok;  // spans where a password byte may stand
    for (size_t at = 0; at < err.size();) {
        if (next < lines.size()) {
            const size_t n = match(err, at, lines[next]);
            if (n != std::string::npos) {
                if (lines[next].password_byte_ok) byte_ok.emplace_back(at, at + n);
                at += n;
                ++next;
                continue;
            }
        }
        size_t eol = err.find('\n', at);
        eol = eol == std::string::npos ? err.size() : eol + 1;
        for (const char *shape : shapes) {
            if (err.compare(at, strlen(shape), shape) == 0) {
                dprintf(2, "unexpected line: %s\nexpected: %s\n", err.substr(at, eol - at).c_str(),
                        next < lines.size() ? lines[next].text.c_str() : "(nothing)");
                check(false, "a report, trace or warning other than the model's");
            }
        }
        check(sc.level != 0, "a line at level 0 that is no report or warning");
        at = eol;
    }
    if (next < lines.size()) dprintf(2, "missing: %s\n", lines[next].text.c_str());
    check(next == lines.size(), "every report, trace and warning the model expects");

    // The password's byte 0xff is shown as "\xff" where it is shown at all.
    for (size_t at = 0; (at = err.find("\\xff", at)) != std::string::npos; ++at) {
        bool ok = false;
        for (const auto &span : byte_ok) ok = ok || (span.first <= at && at < span.second);
        check(ok, "a password byte on stderr");
    }
    for (size_t i = 1; i < secrets.size(); ++i) {
        check(secrets[i].empty() || err.find(secrets[i]) == std::string::npos, "a secret on stderr");
    }
    return 0;
}
