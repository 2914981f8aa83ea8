// Reads its input as a program of library calls, with their names, values,
// tag text and trace levels, and checks the batch after every call: NUL at
// output_char, output_char below output_size, exact field text, closed lines
// ending in three spaces and a line feed, pushes (to a loopback sink) that
// empty the batch and close their socket, and no password on stderr.
#include <fcntl.h>

#include <cmath>
#include <string>

#include "fuzz_support.h"
#include "ic.h"
#include "ic_internal.h"
#include "loopback_sink.h"

using ic_fuzz::check;

namespace {

// The descriptor that the last push sent on, to check that it was closed.
int last_send_fd = -1;
ssize_t recording_send(int fd, const void *data, size_t len, int flags) {
    last_send_fd = fd;
    return send(fd, data, len, flags);
}

std::string batch() { return ic::output ? std::string(ic::output, static_cast<size_t>(ic::output_char)) : ""; }

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void check_batch() {
    if (ic::output == nullptr) {
        check(ic::output_char == 0, "no buffer but characters");
        return;
    }
    check(ic::output_char >= 0 && ic::output_char < ic::output_size, "output_char inside the buffer");
    check(ic::output[ic::output_char] == '\0', "NUL at output_char");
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
    static ic_test::Sink sink;
    static ic_fuzz::StderrCapture capture;
    ic_fuzz::Input in(data, size);
    ic::reset_state();
    const std::string password = "P\xff" + in.text(20) + "\xffW";
    ic_influx_database("127.0.0.1", sink.port(), "fz");
    ic_influx_userpw("user", password.c_str());
    capture.begin();
    int pushes = 0;
    for (int op = 0; op < 400 && !in.empty(); ++op) {
        const uint8_t code = in.byte();
        switch (code % 12) {
        case 0:
            ic_debug(static_cast<int>(code >> 4) % 4);
            break;
        case 1:
            ic_tags(in.text(300).c_str());
            break;
        case 2:
            ic_measure(in.text(100).c_str());
            break;
        case 3:
            ic_sub(in.text(100).c_str());
            break;
        case 4:
            ic_subend();
            check(ends_with(batch(), "   \n"), "ic_subend ends the line");
            break;
        case 5:
            ic_measureend();  // after ic_subend and a push there is no line to end
            check(ic::output_char == 0 || ends_with(batch(), "   \n"), "ic_measureend ends the line");
            break;
        case 6: {
            const std::string name = in.text(40);
            const long long v = static_cast<long long>(in.u64());
            ic_long(name.c_str(), v);
            const std::string want = std::string(name.c_str()) + "=" + std::to_string(v) + "i,";
            check(ends_with(batch(), want), "integer field text");
            break;
        }
        case 7: {
            const std::string name = in.text(40);
            const uint64_t bits = in.u64();
            double v;
            memcpy(&v, &bits, sizeof v);
            const std::string before = batch();
            ic_double(name.c_str(), v);
            if (std::isfinite(v)) {
                char text[400];
                snprintf(text, sizeof text, "%.3f", v);
                check(ends_with(batch(), std::string(name.c_str()) + "=" + text + ","), "float field text");
            } else {
                check(batch() == before, "a refused float writes nothing");
            }
            break;
        }
        case 8: {
            const std::string name = in.text(40);
            std::string value = in.text(255);
            const size_t len = strlen(value.c_str());
            ic_string(name.c_str(), &value[0]);
            check(strlen(value.c_str()) == len, "cleaning keeps the length");
            for (size_t i = 0; i < len; ++i) {
                const unsigned char c = static_cast<unsigned char>(value[i]);
                check(c >= 32 && c != 127, "no control character is left in the caller's text");
            }
            const std::string want = std::string(name.c_str()) + "=\"" + escaped(value.c_str()) + "\",";
            check(ends_with(batch(), want), "string field text");
            break;
        }
        case 9:
            if (pushes++ < 3) {
                const bool sends = ic::output_char > 0;
                last_send_fd = -1;
                ic::send_call = recording_send;
                ic_push();
                check(ic::output_char == 0 && (ic::output == nullptr || ic::output[0] == '\0'), "push empties");
                check(ic::sockfd == 0, "push leaves no socket");
                check(!sends || (last_send_fd >= 0 && fcntl(last_send_fd, F_GETFD) == -1), "push closes its socket");
            }
            break;
        case 10:
            ic_influx_userpw(in.text(70).c_str(), password.c_str());
            break;
        default:
            ic_influx_database("127.0.0.1", sink.port(), in.text(300).c_str());
            break;
        }
        check_batch();
    }
    const std::string err = capture.end();
    check(err.find(password) == std::string::npos, "the password on stderr");
    check(err.find("\xff") == std::string::npos, "a password byte on stderr");
    return 0;
}
