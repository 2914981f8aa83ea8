// A name server on 127.0.0.1:53 in a thread of the test, for a namespace
// whose /etc/resolv.conf names it: it answers every query "no such name"
// (NXDOMAIN), as a resolver that is up answers for a name that does not
// exist. Without it nothing listens there, and the resolver's answer is a
// temporary failure instead. Every wait is bounded.
#ifndef IC_TEST_DNS_STUB_H
#define IC_TEST_DNS_STUB_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace ic_test {

class NoSuchNameServer {
  public:
    NoSuchNameServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~NoSuchNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    NoSuchNameServer(const NoSuchNameServer &) = delete;
    NoSuchNameServer &operator=(const NoSuchNameServer &) = delete;
    bool listening() const { return fd_ >= 0; }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            unsigned char q[512];
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n < 12) continue;
            // The answer: the query's id and its question, flagged as a
            // response (QR, RA) with RCODE 3, and no records.
            size_t end = 12;
            while (end < static_cast<size_t>(n) && q[end] != 0) end += q[end] + 1u;
            end += 5;  // the root label, QTYPE, QCLASS
            if (end > static_cast<size_t>(n)) continue;
            q[2] = static_cast<unsigned char>(0x80 | (q[2] & 0x79));
            q[3] = 0x83;
            memset(q + 6, 0, 6);
            sendto(fd_, q, end, 0, reinterpret_cast<sockaddr *>(&from), from_len);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ic_test

#endif  // IC_TEST_DNS_STUB_H
