// A fake peer answers each push with arbitrary reply bytes in arbitrary
// pieces, and closes or resets at arbitrary points. Checks: no crash, the
// socket closed, the batch emptied, and any "code N" report judged only from
// a well-formed "HTTP/1.1 NNN" status line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "ic.h"
#include "ic_internal.h"
#include "loopback.h"

using ic_fuzz::check;

namespace {

struct Peer {
    enum Start { read_all, reset_at_once, close_at_once, reset_after_some };
    Start start = read_all;
    size_t read_limit = 0;
    std::vector<std::string> pieces;
    bool reset_at_end = false;
};

int listener(int &port) {
    const int fd = ic_test::listen_loopback(0, port);
    if (fd < 0) abort();
    return fd;
}

void reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

void serve(int listen_fd, const Peer &peer, size_t request_size) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    if (peer.start == Peer::reset_at_once) return reset(fd);
    if (peer.start == Peer::close_at_once) {
        close(fd);
        return;
    }
    const size_t limit = peer.start == Peer::reset_after_some ? std::min(peer.read_limit, request_size) : request_size;
    char buf[65536];
    for (size_t got = 0; got < limit;) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - got), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (peer.start == Peer::reset_after_some) return reset(fd);
    for (const std::string &piece : peer.pieces) {
        if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
        usleep(200);  // let the client see the pieces apart
    }
    if (peer.reset_at_end) return reset(fd);
    close(fd);
}

// The status the reply should be judged by, from its first 13 bytes.
int expected_status(const std::string &reply) {
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) return 0;
    for (size_t i = 9; i < 12; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return 0;
    }
    const char after = reply.size() > 12 ? reply[12] : '\0';
    if (after != ' ' && after != '\r' && after != '\n' && after != '\0') return 0;
    return std::stoi(reply.substr(9, 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int port = 0;
    static int listen_fd = listener(port);
    static ic_fuzz::StderrCapture capture;
    ic_fuzz::Input in(data, size);
    Peer peer;
    const uint8_t mode = in.byte();
    peer.start = static_cast<Peer::Start>(mode % 4);
    peer.reset_at_end = (mode & 4) != 0;
    const int level = (mode >> 3) % 3;
    const size_t body_lines = 1 + in.byte() * 8u;
    peer.read_limit = in.byte() * 97u;
    std::string reply;
    while (!in.empty() && peer.pieces.size() < 16) {
        const size_t piece = 1 + in.byte() % 64 * 32;
        std::string bytes;
        while (bytes.size() < piece && !in.empty()) bytes.push_back(static_cast<char>(in.byte()));
        reply += bytes;
        peer.pieces.push_back(bytes);
    }

    ic::reset_state();
    ic_influx_database("127.0.0.1", port, "fz");
    ic_influx_userpw("user", "Fz-Secret-pw");
    ic_tags("host=fuzz");
    for (size_t i = 0; i < body_lines; ++i) {
        ic_measure("m");
        ic_long("i", static_cast<long long>(i));
        ic_measureend();
    }
    const size_t body = static_cast<size_t>(ic::output_char);
    // The request's own size: a header of a known shape, then the body.
    const size_t request = 88 + std::to_string(port).size() + std::to_string(body).size() + body;
    const int fds = ic_fuzz::open_fds();
    std::thread server(serve, listen_fd, std::cref(peer), request);
    ic_debug(level);
    capture.begin();
    ic_push();
    const std::string err = capture.end();
    server.join();
    check(ic::output_char == 0 && ic::output[0] == '\0', "the batch emptied");
    check(ic::sockfd == 0 && ic_fuzz::open_fds() == fds, "the socket closed");
    check(err.find("Fz-Secret-pw") == std::string::npos, "the password on stderr");

    const size_t at = err.find("code ");
    const bool reported = at != std::string::npos && (at == 0 || err[at - 1] == '\n');
    const int want = expected_status(reply);
    if (reported) {
        const int got = atoi(err.c_str() + at + 5);
        check(got != 204, "a 204 reported as a failure");
        check(got == want || got == 0, "a status taken from anything but the status line");
    }
    const bool clean = peer.start == Peer::read_all && !peer.reset_at_end;
    if (clean && !reply.empty()) check(reported == (want != 204), "a reply judged as it reads");
    return 0;
}
