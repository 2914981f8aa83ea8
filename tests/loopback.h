// Sockets on 127.0.0.1 for the test peers, the fuzzers and the benchmarks.
#ifndef IC_TEST_LOOPBACK_H
#define IC_TEST_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ic_test {

inline sockaddr_in loopback_address(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// A listening socket on 127.0.0.1:port (0: an ephemeral one), its port in
// bound_port; -1 if it cannot listen. A receive_buffer other than 0 sets
// SO_RCVBUF first, which accepted sockets inherit.
inline int listen_loopback(int port, int &bound_port, int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receive_buffer != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr = loopback_address(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    bound_port = ntohs(addr.sin_port);
    return fd;
}

// A port of 127.0.0.1 on which nothing listens, and on which nothing else
// can: a socket bound there for the whole process (without SO_REUSEADDR,
// never listening, not inherited), so that every connection to it is
// refused. A listener closed to free its port would not do: tests run side
// by side, and another one's server could be given the port in between.
inline int refused_port() {
    static const int port = [] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback_address(0);
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            abort();
        }
        return static_cast<int>(ntohs(addr.sin_port));  // fd stays open: the port stays ours
    }();
    return port;
}

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A counter of the network namespace's TCP ("PassiveOpens": the connections
// its listeners accepted), from /proc/net/snmp; -1 when it cannot be read.
inline long long tcp_counter(const std::string &name) {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.compare(0, 4, "Tcp:") != 0) continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value) {
            if (key == name) return atoll(value.c_str());
        }
    }
    return -1;
}

}  // namespace ic_test

#endif  // IC_TEST_LOOPBACK_H
