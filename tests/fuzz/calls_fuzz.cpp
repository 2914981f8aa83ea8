// Reads its input as a program of library calls, with their names, values,
// tag text, trace levels, timestamps and time units, and checks the batch
// after every call: NUL at output_char, output_char below output_size, exact
// field text, each close exactly "text less its last comma, the timestamp set
// at that moment, three spaces and a line feed", closed lines left as they
// were, fields after ic_subend dropped, ic_timestamp and ic_precision writing
// nothing, pushes (to a loopback peer that answers 204) that empty the batch
// and close their socket, and no password on stderr. The first byte may start
// the program from a batch that fills its buffer to just below a growth step,
// so that the writes reach the very end of the buffer.
#include <fcntl.h>

#include <climits>
#include <cmath>
#include <string>

#include "fuzz_peer.h"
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

// A close that ends its line: what was there less one trailing comma, then
// the timestamp (" <t>", or nothing), then the line ending.
void check_closed(long before, const std::string &tail, const std::string &stamp, const char *what) {
    std::string expect = tail;
    long len = before;
    if (!expect.empty() && expect.back() == ',') {
        expect.pop_back();
        --len;
    }
    expect += stamp + "   \n";
    check(ic::output_char == len + static_cast<long>(stamp.size()) + 4 && ends_with(expect), what);
}

std::string escaped(const std::string &cleaned) {
    std::string out;
    for (char c : cleaned) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ic_fuzz::Peer peer;
    static ic_fuzz::StderrCapture capture;
    static const ic_fuzz::Peer::Plan answer_204;
    ic_fuzz::Input in(data, size);
    ic::reset_state();
    const uint8_t setup = in.byte();
    const std::string password = "P\xff" + in.text(20) + "\xffW";
    ic_influx_database("127.0.0.1", peer.port(), "fz");
    ic_influx_userpw("user", password.c_str());
    if (setup & 1) fill_to_step(setup >> 1);
    // The closed lines written by the calls, from `base` on (the fill line
    // before it is checked by its end alone): no later call may change them.
    long base = ic::output_char;
    std::string closed_text;
    std::string stamp;  // what a close writes before "   \n"
    std::string unit;   // the server's name of the time unit ic_precision last took
    capture.begin();
    int pushes = 0;
    bool closed = false;        // from ic_subend to ic_sub or ic_measure: fields write nothing
    bool after_subend = false;  // ic_measureend now appends nothing
    for (int op = 0; op < 400 && !in.empty(); ++op) {
        const uint8_t code = in.byte();
        // Code 11 modulo 12 is shared by three calls, so that the committed
        // inputs kept the meaning they had before ic_timestamp and
        // ic_precision came in.
        const int shared = code % 12 == 11 ? code / 12 % 3 : 0;
        const int variant = code / 36;
        switch (code % 12 == 11 ? 11 + shared : code % 12) {
        case 0:
            ic_debug(static_cast<int>(code >> 4) % 4);
            break;
        case 1:
            ic_tags(in.text(300).c_str());
            break;
        case 2:
            ic_measure(in.text(100).c_str());
            closed = after_subend = false;
            break;
        case 3:
            ic_sub(in.text(100).c_str());
            closed = after_subend = false;
            break;
        case 4: {
            const long before = ic::output_char;
            const std::string tail = last_bytes();
            ic_subend();
            check_closed(before, tail, stamp, "ic_subend ends the line, with the timestamp set now");
            closed_text.assign(ic::output + base, static_cast<size_t>(ic::output_char - base));
            closed = after_subend = true;
            break;
        }
        case 5: {
            const long before = ic::output_char;
            const std::string tail = last_bytes();
            ic_measureend();
            if (after_subend) {
                check(ic::output_char == before && last_bytes() == tail,
                      "ic_measureend after ic_subend appends nothing");
            } else {
                check_closed(before, tail, stamp, "ic_measureend ends the line, with the timestamp set now");
                closed_text.assign(ic::output + base, static_cast<size_t>(ic::output_char - base));
            }
            after_subend = false;
            break;
        }
        case 6: {
            const std::string name = in.text(40);
            const long long v = static_cast<long long>(in.u64());
            const long before = ic::output_char;
            const std::string tail = last_bytes();
            ic_long(name.c_str(), v);
            if (closed) {
                check(ic::output_char == before && last_bytes() == tail, "a field after ic_subend writes nothing");
            } else {
                check(ends_with(std::string(name.c_str()) + "=" + std::to_string(v) + "i,"), "integer field text");
            }
            break;
        }
        case 7: {
            const std::string name = in.text(40);
            const uint64_t bits = in.u64();
            double v;
            memcpy(&v, &bits, sizeof v);
            const long before = ic::output_char;
            const std::string tail = last_bytes();
            ic_double(name.c_str(), v);
            if (closed || !std::isfinite(v)) {
                check(ic::output_char == before && last_bytes() == tail, "a refused or dropped float writes nothing");
            } else {
                char text[400];
                snprintf(text, sizeof text, "%.3f", v);
                check(ends_with(std::string(name.c_str()) + "=" + text + ","), "float field text");
            }
            break;
        }
        case 8: {
            const std::string name = in.text(40);
            std::string value = in.text(255);
            const size_t len = strlen(value.c_str());
            const long before = ic::output_char;
            const std::string tail = last_bytes();
            ic_string(name.c_str(), &value[0]);
            if (closed) {
                check(ic::output_char == before && last_bytes() == tail, "a field after ic_subend writes nothing");
                break;
            }
            check(strlen(value.c_str()) == len, "cleaning keeps the length");
            for (size_t i = 0; i < len; ++i) {
                const unsigned char c = static_cast<unsigned char>(value[i]);
                check(c >= 32 && c != 127, "no control character is left in the caller's text");
            }
            check(ends_with(std::string(name.c_str()) + "=\"" + escaped(value.c_str()) + "\","), "string field text");
            break;
        }
        case 9:
            if (pushes++ < 3) {
                const bool sends = ic::output_char > 0;
                peer.begin(answer_204);
                ic_push();
                const bool contacted = peer.contacted();
                const int fd = peer.client_fd();
                peer.end();
                check(ic::output_char == 0 && (ic::output == nullptr || ic::output[0] == '\0'), "push empties");
                check(ic::sockfd == 0, "push leaves no socket");
                check(contacted == sends, "a push connects exactly when there is a batch");
                check(!sends || fcntl(fd, F_GETFD) == -1, "push closes its socket");
                base = 0;
                closed_text.clear();
            }
            break;
        case 10:
            ic_influx_userpw(in.text(70).c_str(), password.c_str());
            break;
        case 11:
            ic_influx_database("127.0.0.1", peer.port(), in.text(300).c_str());
            break;
        case 12: {
            // The ends of the range and 0 (off) as often as any fuzzed
            // value; short values give short stamps.
            static const long long fixed[] = {0, LLONG_MIN, LLONG_MAX};
            const long long t = variant < 3    ? fixed[variant]
                                : variant == 3 ? static_cast<int8_t>(in.byte())
                                               : static_cast<long long>(in.u64());
            const long before = ic::output_char;
            const std::string tail = last_bytes();
            ic_timestamp(t);
            check(ic::output_char == before && last_bytes() == tail, "ic_timestamp writes nothing");
            stamp = t == 0 ? "" : " " + std::to_string(t);
            break;
        }
        default: {
            // The four units by name, else a fuzzed text (which is refused
            // unless it spells one of them).
            static const char *const units[][2] = {{"s", "s"}, {"ms", "ms"}, {"us", "u"}, {"ns", "n"}};
            const std::string given = variant < 4 ? units[variant][0] : in.text(4);
            const long before = ic::output_char;
            const std::string tail = last_bytes();
            ic_precision(given.c_str());
            check(ic::output_char == before && last_bytes() == tail, "ic_precision writes nothing");
            for (const auto &u : units) {
                if (strcmp(given.c_str(), u[0]) == 0) unit = u[1];
            }
            check(unit == ic::precision, "ic_precision takes the four units and changes nothing for others");
            break;
        }
        }
        check_batch();
        check(base == 0 || memcmp(ic::output + base - 5, "\"   \n", 5) == 0, "the fill line keeps its end");
        check(closed_text.empty() || (ic::output_char >= base + static_cast<long>(closed_text.size()) &&
                                      memcmp(ic::output + base, closed_text.data(), closed_text.size()) == 0),
              "closed lines keep their text and timestamps");
    }
    const std::string err = capture.end();
    check(err.find(password) == std::string::npos, "the password on stderr");
    check(err.find('\xff') == std::string::npos, "a password byte on stderr");
    return 0;
}
