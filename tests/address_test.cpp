// Server addresses: IPv6 literals with and without brackets, a name with
// both an IPv6 and an IPv4 address, every address tried in order, and the
// address forms that are fatal. Runs in a private network and mount
// namespace of its own, where loopback carries ::1 and 127.0.0.1 and the
// test's own hosts file stands over /etc/hosts; exits 77 (skipped) where
// those cannot be had.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support.h"

using ic_test::IcTest;
using ic_test::StderrCapture;
using testing::HasSubstr;

namespace {

const char *const hosts_file =
    "127.0.0.1 localhost\n"
    "::1 localhost ip6-localhost\n"
    "::1 both.ic.test\n"
    "127.0.0.1 both.ic.test\n"
    "::1 six.ic.test\n";

// A listener on ::1 or 127.0.0.1; port 0 picks one. -1 if it cannot listen.
int listen_on(int family, int port, int &bound) {
    const int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(a);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        int only = 1;  // the same port on 127.0.0.1 stays free
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        len = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(a);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof v4;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    bound = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(a).sin6_port
                                          : reinterpret_cast<sockaddr_in &>(a).sin_port);
    return fd;
}

// Accepts one push on fd, answers 204 and returns the request's header.
class OnePush {
  public:
    explicit OnePush(int fd) : fd_(fd), thread_([this] { serve(); }) {}
    ~OnePush() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    OnePush(const OnePush &) = delete;
    OnePush &operator=(const OnePush &) = delete;
    std::string header() {
        thread_.join();
        return header_;
    }

  private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        for (int i = 0; i < 100 && got.find("\r\n\r\n") == std::string::npos; ++i) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 5000) <= 0) break;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        header_ = got.substr(0, got.find("\r\n\r\n"));
        const char reply[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        close(c);
    }
    int fd_;
    std::string header_;
    std::thread thread_;
};

void one_line() {
    ic_tags("host=a");
    ic_measure("m");
    ic_long("f", 1);
    ic_measureend();
}

class Addresses : public IcTest {};

TEST_F(Addresses, Ipv6LiteralsWithAndWithoutBrackets) {
    for (const char *host : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
        SCOPED_TRACE(host);
        ic::reset_state();
        int port = 0;
        const int fd = listen_on(AF_INET6, 0, port);
        ASSERT_GE(fd, 0);
        OnePush server(fd);
        ic_influx_database(host, port, "db");
        EXPECT_EQ(ic::server_addr_count, 1);
        EXPECT_STREQ(ic::influx_ip, "::1");
        one_line();
        ic_push();
        EXPECT_EQ(ic_push_status(), 204);
        const std::string want_host = host[0] == '[' ? host : std::string("[") + host + "]";
        EXPECT_THAT(server.header(), HasSubstr("\r\nHost: " + want_host + ":" + std::to_string(port) + "\r\n"));
    }
}

TEST_F(Addresses, NameWithBothFamiliesKeepsEveryAddress) {
    StderrCapture err;
    ic_debug(1);
    ic_influx_database("both.ic.test", 8086, "db");
    ASSERT_EQ(ic::server_addr_count, 2);
    EXPECT_NE(ic::server_addrs[0].ss_family, ic::server_addrs[1].ss_family);
    EXPECT_THAT(err.text(), HasSubstr("ic_influx_by_hostname hostname=both.ic.test converted to ip address " +
                                      std::string(ic::influx_ip) + "))\n"));
    ic::reset_state();
    ic_influx_database("six.ic.test", 8086, "db");
    ASSERT_EQ(ic::server_addr_count, 1);
    EXPECT_EQ(ic::server_addrs[0].ss_family, AF_INET6);
}

// The first address refuses (nothing listens there), the second accepts:
// one push tries both, in order, and delivers.
TEST_F(Addresses, FirstAddressRefusesSecondAccepts) {
    ic_influx_database("both.ic.test", 8086, "db");
    ASSERT_EQ(ic::server_addr_count, 2);
    const int first = ic::server_addrs[0].ss_family, second = ic::server_addrs[1].ss_family;
    for (long limit : {0L, 2000L}) {
        SCOPED_TRACE(limit);
        int port = 0;
        const int fd = listen_on(second, 0, port);
        ASSERT_GE(fd, 0);
        OnePush server(fd);
        ic_influx_database("both.ic.test", port, "db");
        ic_timeout(limit);
        one_line();
        StderrCapture err;
        ic_debug(1);
        ic_push();
        ic_debug(0);
        const std::string text = err.text();
        EXPECT_EQ(ic_push_status(), 204);
        const std::string v6 = "\"::1\":" + std::to_string(port), v4 = "\"127.0.0.1\":" + std::to_string(port);
        const std::string tried = std::string("socket: trying to connect to ") + (first == AF_INET6 ? v6 : v4) +
                                  "\n connect() call failed errno=111socket: trying to connect to " +
                                  (second == AF_INET6 ? v6 : v4) + "\n";
        EXPECT_THAT(text, HasSubstr(tried));
        EXPECT_THAT(server.header(), HasSubstr("\r\nHost: both.ic.test:" + std::to_string(port) + "\r\n"));
    }
}

TEST_F(Addresses, NoAddressConnectsIsOneFailedPush) {
    int port = 0;
    close(listen_on(AF_INET, 0, port));  // free on both families, most likely
    ic_influx_database("both.ic.test", port, "db");
    one_line();
    StderrCapture err;
    ic_push();
    EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
    EXPECT_EQ(err.text(), "warning: \"push failed, no connection.\" errno=111 meaning=\"Connection refused\" "
                          "server=both.ic.test:" + std::to_string(port) + "\n");
}

class AddressesDeathTest : public IcTest {};

std::string regex_quoted(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::string("[](){}.*+?^$|\\").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

TEST_F(AddressesDeathTest, AddressFormsThatAreNoAddressAreFatal) {
    for (const char *host : {"127.0.0.1xxx", "1.2.3.4.5", "256.1.1.1", "3com.example", "127.0.0.1 x", "::1::2",
                             "[::1", "[127.0.0.1]", ":", "[]", "1::2::3"}) {
        SCOPED_TRACE(host);
        EXPECT_EXIT(ic_influx_database(host, 8086, "db"), testing::ExitedWithCode(1),
                    "error: \"influx host=" + regex_quoted(host) +
                        " is not a valid IPv4 or IPv6 address, bailing out\n\" errno=");
    }
}

// A private network and mount namespace: loopback up, our hosts file over
// /etc/hosts. Done before GoogleTest starts any thread.
bool private_namespace(std::string &why) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        why = "cannot create a private network and mount namespace (needs root)";
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = "cannot make the mounts private";
        return false;
    }
    char path[] = "/tmp/ic-hosts-XXXXXX";
    const int fd = mkstemp(path);
    const bool written = fd >= 0 && write(fd, hosts_file, strlen(hosts_file)) == static_cast<ssize_t>(strlen(hosts_file));
    if (fd >= 0) close(fd);
    const bool mounted = written && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);  // the bind mount keeps the file for as long as it stands
    if (!mounted) {
        why = "cannot put a hosts file over /etc/hosts";
        return false;
    }
    if (system("ip link set lo up") != 0) {
        why = "cannot bring loopback up";
        return false;
    }
    int port = 0;
    const int fd6 = listen_on(AF_INET6, 0, port);
    if (fd6 < 0) {
        why = "no IPv6 on loopback";
        return false;
    }
    close(fd6);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string why;
    if (!private_namespace(why)) {
        printf("SKIPPED: %s\n", why.c_str());
        return 77;
    }
    testing::InitGoogleTest(&argc, argv);
    // Death tests fork: "threadsafe" re-runs the test binary, which would make
    // a namespace of its own each time; "fast" forks this one.
    GTEST_FLAG_SET(death_test_style, "fast");
    return RUN_ALL_TESTS();
}
