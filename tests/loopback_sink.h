// A sink on 127.0.0.1 for benchmarks and fuzzing: a thread that accepts one
// connection at a time, discards each request and answers 204.
#ifndef IC_TEST_LOOPBACK_SINK_H
#define IC_TEST_LOOPBACK_SINK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace ic_test {

// Reads each request's header and Content-Length bytes
// of body, discards them, answers 204 and closes. With a max_body, a
// request whose Content-Length is over it is answered 413 from its header,
// as influxd answers, and what the client still sends is read and dropped.
class Sink {
  public:
    explicit Sink(int port = 0, size_t max_body = 0) : max_body_(max_body) {
        fd_ = listen_loopback(port, port_);
        if (fd_ < 0) {
            perror("sink");
            exit(1);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    void serve(int c) {
        std::vector<char> buf(1 << 20);
        std::string head;
        size_t body_left = 0;
        bool in_body = false;
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            size_t got = static_cast<size_t>(n);
            if (!in_body) {
                head.append(buf.data(), got);
                size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                size_t cl = head.find("Content-Length: ");
                size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
                size_t already = head.size() - (end + 4);
                if (max_body_ != 0 && length > max_body_) {
                    refuse(c, buf);
                    break;
                }
                body_left = length > already ? length - already : 0;
                in_body = true;
            } else {
                body_left -= std::min(body_left, got);
            }
            if (body_left == 0) {
                static const char reply[] = "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n\r\n";
                send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
                break;
            }
        }
        close(c);
    }
    static void refuse(int c, std::vector<char> &buf) {
        static const char reply[] =
            "HTTP/1.1 413 Request Entity Too Large\r\nX-Influxdb-Error: Request Entity Too Large\r\n"
            "Connection: close\r\nContent-Length: 37\r\n\r\n{\"error\":\"Request Entity Too Large\"}\n";
        send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
        for (int i = 0; i < 100000; ++i) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0 || recv(c, buf.data(), buf.size(), 0) <= 0) break;
        }
    }
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c >= 0) serve(c);
        }
    }
    size_t max_body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ic_test

#endif  // IC_TEST_LOOPBACK_SINK_H
