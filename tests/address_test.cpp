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

#include <chrono>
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
    "::1 six.ic.test\n"
    "127.0.0.1 _influx.ic.test -dash.ic.test .dot.ic.test \xc3\xafnflux.ic.test\n";

// Replaces the hosts file that stands over /etc/hosts in this namespace
// (the machine's own is never touched); the resolver reads it at each lookup.
void set_hosts(const std::string &extra) {
    const std::string text = hosts_file + extra;
    FILE *f = fopen("/etc/hosts", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fclose(f);
}

// A listener on an IPv4 address of loopback other than 127.0.0.1.
int listen_at(const char *address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listener on ::1 or 127.0.0.1; port 0 picks one. -1 if it cannot listen.
int listen_on(int family, int port, int &bound) {
    const int fd = socket(family, SOCK_STREAM, 0);
    int reuse = 1;  // a port taken again after a test's connection closed
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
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
        if (thread_.joinable()) thread_.join();
        return header_;
    }
    std::string body() {
        if (thread_.joinable()) thread_.join();
        return body_;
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
        const size_t cl = header_.find("Content-Length: ");
        const size_t want = got.find("\r\n\r\n") + 4 + (cl == std::string::npos ? 0 : std::strtoul(header_.c_str() + cl + 16, nullptr, 10));
        for (int i = 0; i < 1000 && got.size() < want; ++i) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 5000) <= 0) break;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        body_ = got.substr(got.find("\r\n\r\n") + 4);
        const char reply[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        close(c);
    }
    int fd_;
    std::string header_;
    std::string body_;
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
        EXPECT_EQ(ic::servers[0].addr_count, 1);
        EXPECT_STREQ(ic::servers[0].influx_ip, "::1");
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
    ASSERT_EQ(ic::servers[0].addr_count, 2);
    EXPECT_NE(ic::servers[0].addrs[0].ss_family, ic::servers[0].addrs[1].ss_family);
    EXPECT_THAT(err.text(), HasSubstr("ic_influx_by_hostname hostname=both.ic.test converted to ip address " +
                                      std::string(ic::servers[0].influx_ip) + "))\n"));
    ic::reset_state();
    ic_influx_database("six.ic.test", 8086, "db");
    ASSERT_EQ(ic::servers[0].addr_count, 1);
    EXPECT_EQ(ic::servers[0].addrs[0].ss_family, AF_INET6);
}

// The first address refuses (nothing listens there), the second accepts:
// one push tries both, in order, and delivers.
TEST_F(Addresses, FirstAddressRefusesSecondAccepts) {
    ic_influx_database("both.ic.test", 8086, "db");
    ASSERT_EQ(ic::servers[0].addr_count, 2);
    const int first = ic::servers[0].addrs[0].ss_family, second = ic::servers[0].addrs[1].ss_family;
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

// Any host that is no address is a name, whatever it starts with.
TEST_F(Addresses, HostOfAnyFirstCharacterIsLookedUp) {
    for (const char *host : {"_influx.ic.test", "-dash.ic.test", ".dot.ic.test"}) {
        SCOPED_TRACE(host);
        ic::reset_state();
        int port = 0;
        const int fd = listen_on(AF_INET, 0, port);
        ASSERT_GE(fd, 0);
        OnePush server(fd);
        ic_influx_database(host, port, "db");
        EXPECT_STREQ(ic::servers[0].influx_ip, "127.0.0.1");
        one_line();
        ic_push();
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_THAT(server.header(), HasSubstr("\r\nHost: " + std::string(host) + ":" + std::to_string(port) + "\r\n"));
    }
}

// After a push that could connect to no address, the next one looks the
// name up again: a server that moved is found, and the held batch goes
// there once. The same holds for a proxy's name, the server behind it
// named by its address.
TEST_F(Addresses, NameThatMovedIsLookedUpAgain) {
    for (bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "the proxy's name" : "the server's name");
        ic::reset_state();
        int port = 0;
        close(listen_on(AF_INET, 0, port));
        set_hosts("127.0.0.2 moving.ic.test\n");
        if (proxy) {
            ic_proxy("moving.ic.test", port, nullptr, nullptr);
            ic_influx_database("127.0.0.1", 8086, "db");
        } else {
            ic_influx_database("moving.ic.test", port, "db");
        }
        ic_hold(1 << 20);
        ic_timestamp(1700000000000000000);
        one_line();
        const std::string first = ic_test::batch();
        {
            StderrCapture err;
            ic_push();
        }
        EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
        set_hosts("127.0.0.3 moving.ic.test\n");
        const int fd = listen_at("127.0.0.3", port);
        ASSERT_GE(fd, 0);
        OnePush server(fd);
        one_line();
        StderrCapture err;
        ic_debug(1);
        ic_push();
        ic_debug(0);
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_THAT(err.text(), HasSubstr("ic_push: host=moving.ic.test looked up again, first address 127.0.0.3\n"));
        EXPECT_EQ(server.body(), first + first);
        if (proxy) {
            EXPECT_THAT(server.header(), testing::StartsWith("POST http://127.0.0.1:8086/write?db=db"));
        }
        set_hosts("");
    }
}

// A resolver that cannot answer yet at the call (nothing listens on the
// name server's port: DNS not up at boot) is a warning, not the end of the
// agent: the first push looks the name up again and delivers once it can.
TEST_F(Addresses, ResolverNotUpAtTheCallIsLookedUpAtTheFirstPush) {
    int port = 0;
    const int fd = listen_on(AF_INET, 0, port);
    ASSERT_GE(fd, 0);
    OnePush server(fd);
    {
        StderrCapture err;
        ic_influx_database("late.ic.test", port, "db");
        EXPECT_EQ(err.text(), "warning: \"lookup failed for now, the first push looks it up again.\" host=late.ic.test "
                              "reason=\"Temporary failure in name resolution\"\n");
    }
    set_hosts("127.0.0.1 late.ic.test\n");
    one_line();
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(server.body(), "m,host=a f=1i   \n");
    set_hosts("");
}

// A lookup at push time that fails or hangs is a warning: the old addresses
// are tried, within the time left. The resolver here asks a server that
// never answers.
TEST_F(Addresses, LookupThatHangsAtPushTimeKeepsTheOldAddresses) {
    const int dns = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(dns, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        close(dns);
        GTEST_SKIP() << "no silent name server on 127.0.0.1:53";
    }
    int port = 0;
    close(listen_on(AF_INET, 0, port));
    set_hosts("127.0.0.1 gone.ic.test\n");
    ic_influx_database("gone.ic.test", port, "db");
    ic_hold(1 << 20);
    one_line();
    ic_push();  // nothing listens yet
    ASSERT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
    set_hosts("");  // the name now goes to the silent server
    const int fd = listen_on(AF_INET, port, port);
    ASSERT_GE(fd, 0);
    OnePush server(fd);
    ic_timeout(3000);
    StderrCapture err;
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(err.text(), "warning: \"lookup failed, the old addresses stay.\" host=gone.ic.test "
                          "reason=\"Temporary failure in name resolution\"\n");
    EXPECT_FALSE(server.header().empty());
    close(dns);
}

// The first address drops every SYN (its listener's queue is full), the
// second answers: each push tries the second 250 ms later and delivers,
// with a time limit and without one (a watchdog ends a push that hangs).
// The push cannot end sooner than those 250 ms; its limit, 1.5 s, leaves
// the exchange on the second 1.25 s and runs out before a second attempt
// that waited 2.5 s would begin.
TEST_F(Addresses, DeadFirstAddressDoesNotStarveTheNext) {
    ic_influx_database("both.ic.test", 8086, "db");
    ASSERT_EQ(ic::servers[0].addr_count, 2);
    const int first = ic::servers[0].addrs[0].ss_family, second = ic::servers[0].addrs[1].ss_family;
    int port = 0;
    const int dead = listen_on(first, 0, port);
    ASSERT_GE(dead, 0);
    ASSERT_EQ(listen(dead, 0), 0);
    int queued[2];
    for (int &q : queued) {
        q = socket(first, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        getsockname(dead, reinterpret_cast<sockaddr *>(&a), &len);
        (void)!connect(q, reinterpret_cast<sockaddr *>(&a), len);
    }
    usleep(100000);  // the first fills the queue; the second's SYN and all later ones are dropped
    for (long limit : {1500L, 0L}) {
        SCOPED_TRACE(limit);
        const int fd = listen_on(second, port, port);
        ASSERT_GE(fd, 0);
        OnePush server(fd);
        ic_influx_database("both.ic.test", port, "db");
        ic_timeout(limit);
        one_line();
        alarm(20);  // a push stuck on the dead address would hold the test about 130 s
        StderrCapture err;
        ic_debug(1);
        const auto start = std::chrono::steady_clock::now();
        ic_push();
        const long long took_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        ic_debug(0);
        alarm(0);
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_FALSE(server.header().empty());
        EXPECT_GE(took_ms, 249);  // the library's clock counts whole milliseconds
        const std::string text = err.text();
        const size_t tried_first = text.find("socket: trying to connect to \"" + std::string(first == AF_INET6 ? "::1" : "127.0.0.1"));
        const size_t tried_second =
            text.find(std::string("socket: trying to connect to \"") + (second == AF_INET6 ? "::1" : "127.0.0.1"));
        EXPECT_NE(tried_second, std::string::npos);
        EXPECT_LT(tried_first, tried_second);
    }
    for (int q : queued) close(q);
    close(dead);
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
    // Names the hosts file lacks go to a name server on loopback, which a
    // test may make silent.
    char resolv[] = "/tmp/ic-resolv-XXXXXX";
    const int rfd = mkstemp(resolv);
    const char resolv_text[] = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
    const bool resolv_written = rfd >= 0 && write(rfd, resolv_text, sizeof resolv_text - 1) == static_cast<ssize_t>(sizeof resolv_text - 1);
    if (rfd >= 0) close(rfd);
    if (resolv_written) (void)mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
    unlink(resolv);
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
