// Reads its input as a program of library calls, with their names, values,
// tag text, trace levels, timestamps, time units and settings, and checks
// after every call: the batch (NUL at output_char, output_char below
// output_size, the exact text each call appends, a float's as std::to_chars
// writes it, each close exactly "text less its last comma, the stamp, the
// line ending", closed lines left as they were), and what the call wrote on
// stderr, exactly: its trace line, the warning for a field with no open
// line, for a stamp far from the clock and for a refused unit. Stamps are
// the one given (in nanoseconds for "us") or, under ic_hold, the clock's at
// the close; the ending is "   \n", or "\n" under ic_trim. Under ic_escape
// every name is written escaped (a model of line protocol's escapes), an
// empty one refused with its warning; ic_tag appends to the tag text within
// its bound. With a sink set by ic_log, what the calls write reaches the
// sink, whole lines only, and stderr gets nothing; the sink calls the
// library on every line and nothing may come of it. A push (to a
// loopback peer that answers 204) must send exactly the complete lines, in
// the parts ic_split asks for, each with the request header the settings
// give, leave a line still open as the batch, close its sockets, and with
// nothing complete send nothing and keep ic_push_status(). No password on
// stderr. The first byte may start the program from a batch that fills its
// buffer to just below a growth step, so that the writes reach the very end
// of the buffer.
#include <fcntl.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz_peer.h"
#include "fuzz_request.h"
#include "fuzz_support.h"
#include "ic.h"
#include "ic_internal.h"

using ic_fuzz::check;

namespace {

bool ends_with(const std::string &tail) {
    const size_t n = tail.size();
    const size_t have = static_cast<size_t>(ic::output_char);
    return ic::output != nullptr && have >= n && memcmp(ic::output + have - n, tail.data(), n) == 0;
}

// The end of the batch, enough to see that a call wrote nothing.
std::string last_bytes() {
    const size_t have = ic::output ? static_cast<size_t>(ic::output_char) : 0;
    const size_t n = have < 512 ? have : 512;
    return std::string(ic::output ? ic::output + have - n : "", n);
}

std::string batch() { return ic::output ? std::string(ic::output, static_cast<size_t>(ic::output_char)) : ""; }

void check_batch() {
    if (ic::output == nullptr) {
        check(ic::output_char == 0, "no buffer but characters");
        return;
    }
    check(ic::output_char >= 0 && ic::output_char < ic::output_size, "output_char inside the buffer");
    check(ic::output[ic::output_char] == '\0', "NUL at output_char");
}

// A batch of one closed line that leaves `slack` bytes free before the
// buffer's first growth step (and its NUL). Written straight into the
// buffer: through the calls it would cost a megabyte of scanning per input.
void fill_to_step(size_t slack) {
    ic::ic_check(ic::growth_step - 1);
    const long len = ic::output_size - 1 - static_cast<long>(slack);
    char *out = ic::output;
    memcpy(out, "f s=\"", 5);
    memset(out + 5, 'a', static_cast<size_t>(len - 10));
    memcpy(out + len - 5, "\"   \n", 5);
    out[len] = '\0';
    ic::output_char = len;
}

std::string escaped(const std::string &cleaned) {
    std::string out;
    for (char c : cleaned) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The text a C call sees of s.
std::string c_text(const std::string &s) { return s.c_str(); }

long long per_second(const std::string &unit) {
    return unit == "s" ? 1 : unit == "ms" ? 1000 : unit == "us" ? 1000000 : 1000000000;
}

// The clock in `unit` (nanoseconds when none was set).
long long clock_in(const std::string &unit) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long per = per_second(unit);
    return static_cast<long long>(now.tv_sec) * per + now.tv_nsec / (1000000000 / per);
}

// Whether stamp t in `unit` is more than 20 years from the clock, as read
// at `clock` (in the same unit).
bool far_from(long long t, long long clock, const std::string &unit) {
    const double per = static_cast<double>(per_second(unit));
    return std::fabs(static_cast<double>(t) / per - static_cast<double>(clock) / per) > 20 * 365.25 * 86400;
}

// Where the last line of the batch starts: after its last line feed.
long line_start() {
    const void *nl = ic::output_char > 0 ? memrchr(ic::output, '\n', static_cast<size_t>(ic::output_char)) : nullptr;
    return nl ? static_cast<const char *>(nl) - ic::output + 1 : 0;
}

// The parts a push sends of `complete` bytes of text: as full as `limit`
// lets them be, cut at line ends; a longer first line goes alone.
std::vector<std::pair<long, long>> parts_of(const std::string &text, long complete, long limit) {
    std::vector<std::pair<long, long>> parts;
    for (long from = 0; from < complete;) {
        long end = complete;
        if (complete - from > limit) {
            const size_t nl = text.rfind('\n', static_cast<size_t>(from + limit - 1));
            if (nl != std::string::npos && static_cast<long>(nl) >= from) {
                end = static_cast<long>(nl) + 1;
            } else {
                const size_t next = text.find('\n', static_cast<size_t>(from + limit));
                end = next == std::string::npos || static_cast<long>(next) >= complete ? complete
                                                                                         : static_cast<long>(next) + 1;
            }
        }
        parts.emplace_back(from, end);
        from = end;
    }
    return parts;
}

std::string trace_double(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char text[340];
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 1);
    return std::string(text, r.ptr);
}

// The shortest text that reads back as v, as std::to_chars writes it.
std::string shortest(double v) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

bool no_line_feed(unsigned char c) { return c == '\n'; }
bool control(unsigned char c) { return c < 32 || c == 127; }
bool not_in_path(unsigned char c) { return control(c) || c == ' ' || c == '?' || c == '#'; }

enum Fields { open_line, after_subend, no_line };

// A name as ic_escape writes it: comma and space (in a key also the equals
// sign) after a backslash, line ends as an escaped space, and a backslash
// twice before a comma, equals sign, space, line end or backslash (in any
// name) or at the end.
std::string escaped_name(const std::string &name, bool key) {
    auto special = [key](char c) { return c == ',' || c == ' ' || c == '\n' || c == '\r' || (key && c == '='); };
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (special(c)) {
            out += '\\';
            out += c == '\n' || c == '\r' ? ' ' : c;
        } else if (c == '\\') {
            const bool twice = i + 1 == name.size() || name[i + 1] == '\\' || name[i + 1] == '=' || special(name[i + 1]);
            out += twice ? "\\\\" : "\\";
        } else {
            out += c;
        }
    }
    return out;
}

// The sink of ic_log: the lines it got, each with its line feed again, and
// whether a line's kind broke the rule; on every line it calls the library,
// which must do nothing.
struct Sink {
    std::string text;
    size_t taken = 0;
    bool kind_wrong = false;
    int depth = 0;
    bool recursed = false;
    static void line(int kind, const char *line, void *arg) {
        Sink &s = *static_cast<Sink *>(arg);
        if (++s.depth > 1) s.recursed = true;
        s.text += line;
        s.text += '\n';
        const std::string l = line;
        const bool warning_word = l.rfind("warning: ", 0) == 0 || l.rfind("code ", 0) == 0 || l.rfind("reason ", 0) == 0;
        // No fatal error here: only traces and warnings, each warning a
        // line of its own.
        if ((kind == IC_LOG_WARNING && !warning_word) || (kind != IC_LOG_TRACE && kind != IC_LOG_WARNING)) {
            s.kind_wrong = true;
        }
        char value[] = "sink";
        ic_debug(0);
        ic_escape(1);
        ic_tags("sink=1");
        ic_tag("sink", "1");
        ic_measure("sink");
        ic_string("sink", value);
        ic_measureend();
        ic_log(nullptr, nullptr);
        ic_push();
        --s.depth;
    }
    std::string take() {
        std::string out = text.substr(taken);
        taken = text.size();
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ic_fuzz::Peer peer;
    static ic_fuzz::StderrCapture capture;
    static Sink sink;
    ic_fuzz::Input in(data, size);
    ic::reset_state();  // stderr again: no sink
    sink = Sink{};
    bool sunk = false;  // a sink is set
    bool escape = false;
    const uint8_t setup = in.byte();
    const std::string password = c_text("P\xff" + in.text(20) + "\xffW");
    ic_fuzz::Settings set;
    set.port = peer.port();
    set.database = "fz";
    set.user = "user";
    set.password = password;
    ic_influx_database("127.0.0.1", peer.port(), "fz");
    ic_influx_userpw("user", password.c_str());
    if (setup & 1) fill_to_step(setup >> 1);
    // The closed lines written by the calls, from `base` on (the fill line
    // before it is checked by its end alone): no later call may change them.
    long base = ic::output_char;
    std::string closed_text;
    std::string tags;     // as the library keeps them
    std::string section;  // the last ic_measure's name, for ic_sub
    bool first_sub = false;
    long long t = 0;             // of ic_timestamp
    bool stamp_due = true;       // the next stamp written is checked against the clock
    bool hold = false, trim = false;
    long split = 0;
    bool bucket_warned = false;
    int level = 0;
    int status = 0;  // what ic_push_status() must say
    int pushes = 0;
    Fields fields = no_line;
    bool subended = false;  // ic_measureend now appends nothing
    const int fds = ic_fuzz::open_fds();
    capture.begin();
    // What the calls wrote since the last look: on stderr, or (whole lines)
    // to the sink.
    auto taken = [&] {
        const std::string err = capture.take();
        check(!sunk || err.empty(), "with a sink, nothing on stderr");
        return err + sink.take();
    };
    for (int op = 0; op < 400 && !in.empty(); ++op) {
        const uint8_t code = in.byte();
        // Codes 7 and 11 modulo 12 are shared by several calls, so that the
        // committed inputs kept the meaning they had before the later calls
        // came in.
        const int shared = code % 12 == 11 || code % 12 == 7 ? code / 12 % 3 : 0;
        const int variant = code / 36;
        std::string want;  // what the call must write on stderr
        bool stderr_checked = true;
        auto trace = [&](const std::string &line) {
            if (level != 0) want += line;
        };
        const long before = ic::output_char;
        const std::string tail = last_bytes();
        auto wrote_nothing = [&] { return ic::output_char == before && last_bytes() == tail; };
        auto count = [] { return " count=" + std::to_string(ic::output_char) + "\n"; };
        // A field call with no open line writes nothing but its warning.
        auto dropped = [&](const std::string &name) {
            if (fields == open_line) return false;
            want = std::string("warning: \"") +
                   (fields == after_subend ? "field after ic_subend dropped." : "field with no open line dropped.") +
                   "\" name=" + name + "\n";
            return true;
        };
        // Under ic_escape an empty name is refused, the call naming itself.
        auto refused = [&](const std::string &name, const char *call) {
            if (!escape || !name.empty()) return false;
            want = std::string("warning: \"empty name refused.\" call=") + call + "\n";
            return true;
        };
        auto key = [&](const std::string &name) { return escape ? escaped_name(name, true) : name; };
        // A close that ends its line: what was there less one trailing
        // comma, the stamp, then the ending; the first stamp given after
        // ic_precision (or of the process) is checked against the clock.
        auto close = [&](void (*call)(), const char *name) {
            const std::string unit = set.unit;
            const long long lo = clock_in(unit);
            call();
            const long long hi = clock_in(unit);
            std::string expect = tail;
            long len = before;
            if (!expect.empty() && expect.back() == ',') {
                expect.pop_back();
                --len;
            }
            const std::string ending = trim ? "\n" : "   \n";
            bool far_lo = false, far_hi = false;
            // Both readings widened by 10 ms: the library reads the clock
            // in between, and in floating point.
            const long long margin = per_second(unit) >= 100 ? per_second(unit) / 100 : 1;
            if (t != 0) {
                const std::string stamp = " " + std::to_string(t) + (unit == "us" ? "000" : "");
                expect += stamp + ending;
                check(ic::output_char == len + static_cast<long>(stamp.size() + ending.size()) && ends_with(expect),
                      "a close ends the line, with the timestamp set now");
                if (stamp_due) {
                    stamp_due = false;
                    far_lo = far_from(t, lo - margin, unit);
                    far_hi = far_from(t, hi + margin, unit);
                }
            } else if (hold) {
                // The clock's stamp, read between the two readings here.
                const std::string wrote(ic::output + len, static_cast<size_t>(ic::output_char - len));
                check(wrote.size() > 1 + ending.size() && wrote[0] == ' ' &&
                          wrote.compare(wrote.size() - ending.size(), ending.size(), ending) == 0 &&
                          ends_with(expect + wrote),
                      "a close under ic_hold ends the line with a stamp");
                std::string digits = wrote.substr(1, wrote.size() - 1 - ending.size());
                if (unit == "us") {
                    check(digits.size() > 3 && digits.compare(digits.size() - 3, 3, "000") == 0,
                          "a clock stamp in microseconds goes as nanoseconds");
                    digits.resize(digits.size() - 3);
                }
                check(digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 19 + 1,
                      "a clock stamp is a number");
                const long long v = std::stoll(digits);
                check(lo <= v && v <= hi, "a clock stamp is the clock's at the close, in the unit set");
            } else {
                expect += ending;
                check(ic::output_char == len + static_cast<long>(ending.size()) && ends_with(expect),
                      "a close ends the line");
            }
            const std::string warning = "warning: \"timestamp is far from now in its unit; is ic_precision right?\" t=" +
                                        std::to_string(t) + " unit=" + (unit.empty() ? "ns" : unit) + "\n";
            if (far_lo && far_hi) want += warning;
            trace(std::string(name) + "()\n");
            if (far_lo != far_hi) {
                // The clock crossed the limit during the call: either is right.
                const std::string got = taken();
                check(got == want || got == warning + want, "the far-stamp warning at a close");
                stderr_checked = false;
            }
            closed_text.assign(ic::output + base, static_cast<size_t>(ic::output_char - base));
        };
        // Code 251 (a fuzzed unit for ic_precision before) is the calls of
        // the library's embedding: ic_escape, ic_tag, ic_log and the texts.
        switch (code == 251 ? 16 : code % 12 == 11 ? 11 + shared : code % 12 == 7 && shared != 0 ? 13 + shared : code % 12) {
        case 0:
            level = static_cast<int>(code >> 4) % 4;
            ic_debug(level);
            break;
        case 1: {
            const std::string given = c_text(in.text(300, no_line_feed));
            trace("ic_tags(" + given + ")\n");
            ic_tags(given.c_str());
            tags = given.substr(0, 256);
            check(wrote_nothing(), "ic_tags writes nothing");
            break;
        }
        case 2: {
            const std::string name = c_text(in.text(100, no_line_feed));
            ic_measure(name.c_str());
            if (refused(name, "ic_measure")) {
                check(wrote_nothing(), "a refused name writes nothing");
                break;
            }
            const std::string written = escape ? escaped_name(name, false) : name;
            const std::string text = written + (tags.empty() ? "" : "," + tags) + " ";
            check(ic::output_char == before + static_cast<long>(text.size()) && ends_with(tail + text),
                  "ic_measure writes the name and the tags");
            trace("ic_measure(\"" + name + "\")" + count());
            section = name;
            first_sub = true;
            fields = open_line;
            subended = false;
            break;
        }
        case 3: {
            const std::string name = c_text(in.text(100, no_line_feed));
            // The first ic_sub after ic_measure takes back what follows the
            // last line feed.
            const long keep = first_sub ? line_start() : before;
            ic_sub(name.c_str());
            if (escape && (name.empty() || section.empty())) {
                want = "warning: \"empty name refused.\" call=ic_sub\n";
                check(wrote_nothing(), "a refused name writes nothing");
                break;
            }
            std::string stem = section;
            if (!stem.empty() && stem.back() == 's') stem.pop_back();
            const std::string text = (escape ? escaped_name(section, false) : section) + (tags.empty() ? "" : "," + tags) +
                                     "," + key(stem + "_name") + "=" + key(name) + " ";
            const long tail_from = before - static_cast<long>(tail.size());
            check(ic::output_char == keep + static_cast<long>(text.size()) &&
                      memcmp(ic::output + keep, text.data(), text.size()) == 0 &&
                      (keep <= tail_from || memcmp(ic::output + tail_from, tail.data(), static_cast<size_t>(keep - tail_from)) == 0),
                  "ic_sub writes the sub-line's start");
            trace("ic_sub(\"" + name + "\")" + count());
            first_sub = false;
            fields = open_line;
            subended = false;
            break;
        }
        case 4:
            close(ic_subend, "ic_subend");
            fields = after_subend;
            subended = true;
            break;
        case 5:
            if (subended) {
                ic_measureend();
                check(wrote_nothing(), "ic_measureend after ic_subend appends nothing");
                trace("ic_measureend()\n");
            } else {
                close(ic_measureend, "ic_measureend");
            }
            // After ic_subend the fields keep that warning.
            if (fields != after_subend) fields = no_line;
            subended = false;
            break;
        case 6: {
            const std::string name = c_text(in.text(40, no_line_feed));
            const long long v = static_cast<long long>(in.u64());
            ic_long(name.c_str(), v);
            if (dropped(name) || refused(name, "ic_long")) {
                check(wrote_nothing(), "a field with no open line or no name writes nothing");
            } else {
                check(ends_with(tail + key(name) + "=" + std::to_string(v) + "i,"), "integer field text");
                trace("ic_long(\"" + name + "\"," + std::to_string(v) + ")" + count());
            }
            break;
        }
        case 7: {
            const std::string name = c_text(in.text(40, no_line_feed));
            const uint64_t bits = in.u64();
            double v;
            memcpy(&v, &bits, sizeof v);
            ic_double(name.c_str(), v);
            if (dropped(name) || refused(name, "ic_double")) {
                check(wrote_nothing(), "a field with no open line or no name writes nothing");
            } else if (!std::isfinite(v)) {
                check(wrote_nothing(), "a float that is no number writes nothing");
                trace("ic_double(" + name + "," + trace_double(v) + ") - nan error\n");
            } else {
                char text[400];
                snprintf(text, sizeof text, "%.3f", v);
                check(ends_with(tail + key(name) + "=" + text + ","), "float field text");
                trace("ic_double(\"" + name + "\"," + trace_double(v) + ")" + count());
            }
            break;
        }
        case 14: {
            const std::string name = c_text(in.text(40, no_line_feed));
            const uint64_t bits = in.u64();
            double v;
            memcpy(&v, &bits, sizeof v);
            ic_float(name.c_str(), v);
            if (dropped(name) || refused(name, "ic_float")) {
                check(wrote_nothing(), "a field with no open line or no name writes nothing");
            } else if (!std::isfinite(v)) {
                check(wrote_nothing(), "a float that is no number writes nothing");
                trace("ic_float(" + name + "," + trace_double(v) + ") - nan error\n");
            } else {
                const std::string text = shortest(v);
                check(ends_with(tail + key(name) + "=" + text + ","), "shortest float field text");
                trace("ic_float(\"" + name + "\"," + text + ")" + count());
            }
            break;
        }
        case 15: {
            const std::string name = c_text(in.text(40, no_line_feed));
            uint32_t bits = 0;
            for (int i = 0; i < 4; ++i) bits = bits << 8 | in.byte();
            const auto v = static_cast<int>(bits);
            ic_bool(name.c_str(), v);
            if (dropped(name) || refused(name, "ic_bool")) {
                check(wrote_nothing(), "a field with no open line or no name writes nothing");
            } else {
                check(ends_with(tail + key(name) + (v != 0 ? "=true," : "=false,")), "bool field text");
                trace("ic_bool(\"" + name + "\"," + std::to_string(v) + ")" + count());
            }
            break;
        }
        case 8: {
            const std::string name = c_text(in.text(40, no_line_feed));
            std::string value = in.text(255);
            const std::string given = value;
            const size_t len = strlen(value.c_str());
            ic_string(name.c_str(), &value[0]);
            if (dropped(name) || refused(name, "ic_string")) {
                check(wrote_nothing() && value == given, "a field with no open line or no name writes and cleans nothing");
                break;
            }
            check(strlen(value.c_str()) == len, "cleaning keeps the length");
            for (size_t i = 0; i < len; ++i) {
                const unsigned char c = static_cast<unsigned char>(value[i]);
                check(c >= 32 && c != 127, "no control character is left in the caller's text");
            }
            check(ends_with(tail + key(name) + "=\"" + escaped(value.c_str()) + "\","), "string field text");
            trace("ic_string(\"" + name + "\",\"" + value.c_str() + "\")" + count());
            break;
        }
        case 9: {
            if (pushes >= 3) break;
            const std::string text = batch();
            const long complete = fields == open_line ? line_start() : ic::output_char;
            const auto parts = parts_of(text, complete, split > 0 ? split : LONG_MAX);
            if (parts.size() > 64) break;  // a connection each: slow, and no more to learn
            ++pushes;
            const size_t header_room = set.header(0, false).size() + 24;
            peer.begin({}, static_cast<size_t>(complete) + (parts.size() + 1) * header_room);
            ic_push();
            peer.end();
            check(peer.exchanges() == parts.size(), "a push sends one request per part, none without a complete line");
            check(peer.recorded_all(), "the peer kept every request");
            std::string markers;  // the traces of the push, in order
            for (size_t i = 0; i < parts.size() && i < peer.exchanges(); ++i) {
                const std::string part = text.substr(static_cast<size_t>(parts[i].first),
                                                     static_cast<size_t>(parts[i].second - parts[i].first));
                check(peer.exchange(i).whole_request && peer.request(i) == set.header(part.size(), false) + part,
                      "each part is its header and its lines");
            }
            check(ic::sockfd == 0 && ic_fuzz::open_fds() == fds, "a push leaves no socket");
            check(batch() == text.substr(static_cast<size_t>(complete)), "a push keeps exactly the open line");
            check_batch();
            if (complete > 0) {
                status = 204;
                base = 0;
                closed_text.clear();
            }
            check(ic_push_status() == status, "ic_push_status() after a push, or as it was with nothing to send");
            const bool warn = complete > 0 && !set.bucket.empty() && set.token.empty() && !set.basic && !bucket_warned;
            if (warn) bucket_warned = true;
            const std::string bucket_warning =
                "warning: \"ic_bucket sends no u= or p=: give the credentials by ic_token or ic_basic_auth.\"\n";
            if (level == 0 || complete == 0) {
                if (warn) want = bucket_warning;
                break;
            }
            // With traces, the lines of each part in order; the dump of the
            // body (level 2) may hold any line, so only these are sought.
            const std::string got = taken();
            stderr_checked = false;
            std::vector<std::string> seq = {"ic_push() size=" + std::to_string(complete) + "\n"};
            if (warn) seq.push_back(bucket_warning);
            const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
            for (const auto &p : parts) {
                const size_t n = static_cast<size_t>(p.second - p.first);
                const std::string header = set.header(n, true);
                seq.push_back("buffer size=" + std::to_string(header.size()) + "\nbuffer=<" + header + ">\n");
                if (level == 2) {
                    seq.push_back("output size=" + std::to_string(n) + " output=\n<" +
                                  text.substr(static_cast<size_t>(p.first), n) + ">\n");
                }
                // A fuzzed token may occur in the reply, which is then masked.
                seq.push_back("received bytes=" + std::to_string(reply.size()) + " data=<" +
                              ic_fuzz::masked(reply, set.secrets(), ic_fuzz::Shown::trace, true) + ">\n");
                const std::string line =
                    ic_fuzz::masked(reply.substr(0, reply.find('\r')), set.secrets(), ic_fuzz::Shown::line);
                if (level == 2) seq.push_back("http-code=204 text=" + (line.size() > 13 ? line.substr(13) : "") + " [204=Success]\n");
                seq.push_back("ic_push complete\n");
            }
            check(got.compare(0, seq[0].size(), seq[0]) == 0, "a push's first trace");
            size_t at = 0;
            for (const std::string &s : seq) {
                at = got.find(s, at);
                check(at != std::string::npos, "the traces of each part of a push, in order");
                at += s.size();
            }
            check(got.find("warning: ") == std::string::npos || warn || level == 2, "no warning from a delivered push");
            break;
        }
        case 10: {
            const std::string user = c_text(in.text(70, no_line_feed));
            trace("ic_influx_userpw(username=" + user + ",pssword=********))\n");
            ic_influx_userpw(user.c_str(), password.c_str());
            set.user = user;
            check(wrote_nothing(), "ic_influx_userpw writes nothing");
            break;
        }
        case 11: {
            const int setting = variant;  // 0: the database; 1..6: the settings calls
            if (setting == 0) {
                const std::string db = c_text(in.text(300, no_line_feed));
                trace("ic_influx(ipaddr=127.0.0.1,port=" + std::to_string(peer.port()) + ",database=" + db + "))\n");
                ic_influx_database("127.0.0.1", peer.port(), db.c_str());
                set.database = db;
            } else if (setting == 1) {
                const int on = static_cast<int8_t>(in.byte());
                trace("ic_trim(" + std::to_string(on) + ")\n");
                ic_trim(on);
                trim = on != 0;
            } else if (setting == 2) {
                const long v = static_cast<int8_t>(in.byte()) * 4096L;
                trace("ic_hold(" + std::to_string(v) + ")\n");
                ic_hold(v);
                hold = v > 0;
            } else if (setting == 3) {
                const long v = static_cast<int8_t>(in.byte()) * 8L;
                trace("ic_split(" + std::to_string(v) + ")\n");
                ic_split(v);
                split = v > 0 ? v : 0;
            } else if (setting == 4) {
                const int on = static_cast<int8_t>(in.byte());
                trace("ic_basic_auth(" + std::to_string(on) + ")\n");
                ic_basic_auth(on);
                set.basic = on != 0;
            } else if (setting == 5) {
                const std::string token = c_text(in.text(100, control));
                trace(std::string("ic_token(") + (token.empty() ? "" : "********") + ")\n");
                ic_token(token.c_str());
                set.token = token;
            } else {
                const uint8_t which = in.byte();
                if (which % 3 == 0) {
                    static const long limits[] = {0, -1, 60000, LONG_MAX};
                    const long v = limits[which / 3 % 4];
                    trace("ic_timeout(" + std::to_string(v) + ")\n");
                    ic_timeout(v);
                } else if (which % 3 == 1) {
                    const std::string org = c_text(in.text(20, control));
                    const std::string bucket = c_text(in.text(20, control));
                    trace("ic_bucket(" + org + "," + bucket + ")\n");
                    ic_bucket(org.c_str(), bucket.c_str());
                    set.org = org;
                    set.bucket = bucket;
                } else {
                    const std::string rest = c_text(in.text(30, not_in_path));
                    const std::string path = rest.empty() ? "" : "/" + rest;
                    trace("ic_write_path(" + path + ")\n");
                    ic_write_path(path.c_str());
                    set.path = path;
                }
            }
            check(wrote_nothing(), "a settings call writes nothing");
            break;
        }
        case 16: {
            const uint8_t which = in.byte();
            if (which % 4 == 0) {
                const int on = static_cast<int8_t>(in.byte());
                trace("ic_escape(" + std::to_string(on) + ")\n");
                ic_escape(on);
                escape = on != 0;
            } else if (which % 4 == 1) {
                const std::string k = c_text(in.text(40, no_line_feed));
                const std::string v = c_text(in.text(40, no_line_feed));
                trace("ic_tag(" + k + "," + v + ")\n");
                ic_tag(k.c_str(), v.c_str());
                const std::string add = (tags.empty() ? "" : ",") + key(k) + "=" + key(v);
                if (k.empty() || v.empty()) {
                    want += "warning: \"empty tag key or value refused.\" call=ic_tag key=" + k + " value=" + v + "\n";
                } else if (tags.size() + add.size() > 256) {
                    want += "warning: \"tag text would pass 256 characters, tag not added.\" key=" + k + "\n";
                } else {
                    tags += add;
                }
            } else if (which % 4 == 2) {
                // What the calls wrote so far went where it was meant to.
                check(taken() == want, "what a call writes, before the sink changes");
                sunk = !sunk;
                ic_log(sunk ? Sink::line : nullptr, &sink);
            } else {
                const int status = static_cast<int16_t>(in.u64());
                const char *text = ic_status_text(status);
                check(text != nullptr && text[0] != '\0', "an outcome's text is never empty");
                check((status / 100 == 2) == (strcmp(text, "delivered") == 0), "2xx and only 2xx is delivered");
                const std::string version = std::to_string(IC_VERSION_MAJOR) + "." + std::to_string(IC_VERSION_MINOR) + "." +
                                            std::to_string(IC_VERSION_PATCH);
                check(version == ic_version(), "the version of the header");
            }
            check(wrote_nothing(), "these calls write no line");
            break;
        }
        case 12: {
            // The ends of the range and 0 (off) as often as any fuzzed
            // value; short values give short stamps.
            static const long long fixed[] = {0, LLONG_MIN, LLONG_MAX};
            t = variant < 3 ? fixed[variant] : variant == 3 ? static_cast<int8_t>(in.byte()) : static_cast<long long>(in.u64());
            trace("ic_timestamp(" + std::to_string(t) + ")\n");
            ic_timestamp(t);
            check(wrote_nothing(), "ic_timestamp writes nothing");
            break;
        }
        default: {
            // The four units by name, else a fuzzed text (which is refused
            // unless it spells one of them).
            static const char *const units[] = {"s", "ms", "us", "ns"};
            const std::string given = c_text(variant < 4 ? units[variant] : in.text(4, no_line_feed));
            trace("ic_precision(" + given + ")\n");
            ic_precision(given.c_str());
            check(wrote_nothing(), "ic_precision writes nothing");
            bool known = false;
            for (const char *u : units) known = known || given == u;
            if (known) {
                set.unit = given;
                stamp_due = true;
            } else {
                want += "warning: \"unknown precision ignored.\" unit=" + given + "\n";
            }
            break;
        }
        }
        if (stderr_checked) check(taken() == want, "what a call writes on stderr, or to the sink");
        check(!sink.kind_wrong && !sink.recursed, "the kind of each line, and no call from the sink ran");
        check_batch();
        check(base == 0 || memcmp(ic::output + base - 5, "\"   \n", 5) == 0, "the fill line keeps its end");
        check(closed_text.empty() || (ic::output_char >= base + static_cast<long>(closed_text.size()) &&
                                      memcmp(ic::output + base, closed_text.data(), closed_text.size()) == 0),
              "closed lines keep their text and timestamps");
    }
    const std::string err = capture.end() + sink.text;
    check(err.find(password) == std::string::npos, "the password on stderr");
    check(err.find('\xff') == std::string::npos, "a password byte on stderr");
    return 0;
}
