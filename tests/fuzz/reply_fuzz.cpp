// A fake peer answers each push with arbitrary reply bytes, handed to the
// library in arbitrary pieces, or closes or resets the connection at
// arbitrary points (fuzz_peer.h). Checks: no crash, the socket closed, the
// batch emptied, no password on stderr, every status report judged exactly,
// and ic_push_status() agreeing with it. stderr is read in the shapes of the
// library's own lines, so reply text that a trace echoes is never taken for
// a report; warning lines and the reason line after a report are allowed.
#include <string>

#include "fuzz_peer.h"
#include "fuzz_support.h"
#include "ic.h"
#include "ic_internal.h"

using ic_fuzz::check;

namespace {

// 0xff never reaches the peer's reply, so finding the password (or that
// byte) on stderr can only mean a leak: the library echoes the reply in its
// traces, and libFuzzer learns the password text from the checks below.
const char password[] = "Fz\xffSecret";  // \xff ends at the S

bool starts_with(const std::string &s, size_t at, const char *head) { return s.compare(at, strlen(head), head) == 0; }

// The status line as the library shows it: up to the first CR or LF, or the
// NUL that ends a %s.
std::string status_line(const std::string &bytes) {
    return bytes.substr(0, bytes.find_first_of(std::string("\r\n\0", 3)));
}

// The status that a well-formed "HTTP/1.1 NNN" start gives; 0 for any other.
int expected_status(const std::string &reply) {
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) return 0;
    for (size_t i = 9; i < 12; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return 0;
    }
    const char after = reply.size() > 12 ? reply[12] : '\0';
    if (after != ' ' && after != '\r' && after != '\n' && after != '\0') return 0;
    return std::stoi(reply.substr(9, 3));
}

// What one push wrote on stderr, in the library's line shapes.
struct Reading {
    int reports = 0;  // lines "code N -->status line<--"
    int code = -1;
    std::string text;
    bool dumped = false;  // a "received bytes=N data=<...>" trace
    std::string received;
};

Reading read_stderr(const std::string &err, const std::string &sent) {
    Reading r;
    size_t at = 0;
    while (at < err.size()) {
        size_t eol = err.find('\n', at);
        if (eol == std::string::npos) eol = err.size();
        if (starts_with(err, at, "received bytes=")) {
            // The reply as received, newlines and all, through %s: the count
            // says how long it is, a NUL among the bytes ends it sooner.
            char *end = nullptr;
            const long n = strtol(err.c_str() + at + 15, &end, 10);
            check(strncmp(end, " data=<", 7) == 0, "a received-bytes trace of an unknown shape");
            check(n > 0 && static_cast<size_t>(n) <= sent.size(), "bytes received that the peer never sent");
            r.dumped = true;
            r.received = sent.substr(0, static_cast<size_t>(n));
            const std::string shown = r.received.substr(0, r.received.find('\0')) + ">\n";
            const size_t from = static_cast<size_t>(end - err.c_str()) + 7;
            check(err.compare(from, shown.size(), shown) == 0, "the received-bytes trace shows the bytes received");
            at = from + shown.size();
            continue;
        }
        if (starts_with(err, at, "code ")) {
            const std::string line = err.substr(at, eol - at);
            char *end = nullptr;
            const long code = strtol(line.c_str() + 5, &end, 10);
            const size_t open = static_cast<size_t>(end - line.c_str());
            const bool shaped = end != line.c_str() + 5 && line.compare(open, 4, " -->") == 0 &&
                                line.size() >= open + 7 && line.compare(line.size() - 3, 3, "<--") == 0;
            check(shaped, "a status report of an unknown shape");
            ++r.reports;
            r.code = static_cast<int>(code);
            r.text = line.substr(open + 4, line.size() - open - 7);
            // The line after a report may give the server's reason, in text
            // of the reply made one line: it is no report of its own.
            eol = eol < err.size() ? err.find('\n', eol + 1) : eol;
            if (eol == std::string::npos) eol = err.size();
        }
        at = eol + 1;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ic_fuzz::Peer peer;
    static ic_fuzz::StderrCapture capture;
    static const std::string encoded = [] {
        char buf[3 * sizeof password];
        return std::string(buf, ic::percent_encode(buf, password));
    }();
    ic_fuzz::Input in(data, size);
    ic_fuzz::Peer::Plan plan;
    const uint8_t mode = in.byte();
    plan.start = static_cast<ic_fuzz::Peer::Start>(mode % 4);
    plan.reset_at_end = (mode & 4) != 0;
    const int level = (mode >> 3) % 3;
    const size_t body_lines = 1 + in.byte() * 8u;
    plan.read_limit = in.byte() * 97u;
    std::string &reply = plan.reply;
    reply.clear();
    while (!in.empty() && plan.pieces.size() < 16) {
        const size_t piece = 1 + in.byte() % 64 * 32;
        const size_t start = reply.size();
        while (reply.size() - start < piece && !in.empty()) {
            const uint8_t c = in.byte();
            reply.push_back(c == 0xff ? 'x' : static_cast<char>(c));
        }
        plan.pieces.push_back(reply.size() - start);
    }

    ic::reset_state();
    ic_influx_database("127.0.0.1", peer.port(), "fz");
    ic_influx_userpw("user", password);
    ic_tags("host=fuzz");
    for (size_t i = 0; i < body_lines; ++i) {
        ic_measure("m");
        ic_long("i", static_cast<long long>(i));
        ic_measureend();
    }
    const int fds = ic_fuzz::open_fds();
    peer.begin(plan);
    ic_debug(level);
    capture.begin();
    ic_push();
    const std::string err = capture.end();
    const int status = ic_push_status();
    const bool replied = peer.replied();
    const bool contacted = peer.contacted();
    const bool whole_request = peer.whole_request();
    peer.end();
    check(contacted, "the push reached the peer");
    check(ic::output_char == 0 && ic::output[0] == '\0', "the batch emptied");
    check(ic::sockfd == 0 && ic_fuzz::open_fds() == fds, "the socket closed");
    check(err.find(password) == std::string::npos && err.find('\xff') == std::string::npos, "the password on stderr");
    check(reply.find(encoded) != std::string::npos || err.find(encoded) == std::string::npos,
          "the encoded password on stderr");

    const Reading r = read_stderr(err, replied ? reply : std::string());
    check(r.reports <= 1, "more than one status report for one push");
    if (r.reports == 1) {
        check(r.code != 204, "a 204 reported as a failure");
        check(replied && reply.compare(0, r.text.size(), r.text) == 0, "a status report of bytes never sent");
        check(r.text.find('\r') == std::string::npos, "a status report holding a CR");
        check(r.code == expected_status(r.text), "a status taken from anything but the status line");
        if (r.dumped) check(r.text == status_line(r.received), "a status report other than the line received");
    }
    if (!replied || reply.empty()) {
        check(r.reports == 0, "a status report without a reply");
        check(status == (whole_request ? IC_PUSH_NO_REPLY : IC_PUSH_SEND_FAILED),
              "the outcome of a push without a reply");
        return 0;
    }
    // The peer sent the whole reply before the library read any of it, so the
    // library sees the whole status line: up to its end, the peer's close,
    // or the room the library keeps for it.
    const size_t room = 1023;
    const std::string line = status_line(reply);
    const int want = expected_status(line);
    if (r.reports == 1) {
        check(r.text == line || (r.text.size() >= room && line.compare(0, r.text.size(), r.text) == 0),
              "a status line shown cut short");
    }
    check(r.reports == (want != 204 ? 1 : 0), "a reply judged as it reads");
    check(status == (want == 0 ? IC_PUSH_NO_REPLY : want), "the outcome of a push with a reply");
    return 0;
}
