// Through an HTTP proxy (ic_proxy), against a scripted proxy: the exact
// bytes of a plain request in absolute form and of CONNECT, the proxy's own
// answers to CONNECT and what ic_hold keeps for each, its credentials never
// shown, and the settings.
#include <cstring>
#include <string>
#include <vector>

#include "fake_proxy.h"
#include "support.h"

using ic_test::batch;
using ic_test::FakeProxy;
using ic_test::add_stamped_line;
using ic_test::IcTest;
using ic_test::StderrCapture;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

class Proxy : public IcTest {};

const char *const proxy_pw = "Pr0xy-Secret#1";


std::string push_captured_text(int level = 0) {
    StderrCapture err;
    ic_debug(level);
    ic_push();
    ic_debug(0);
    return err.text();
}

// Plain HTTP: the request goes to the proxy whole, the server named in the
// request line and in Host; the proxy's credentials go in a header of their
// own (and are masked in the trace), the server's as they would go anyway.
TEST_F(Proxy, PlainRequestNamesTheServerInAbsoluteForm) {
    struct Case {
        const char *label;
        const char *user;  // of the proxy; nullptr: none
        bool token;
        std::string header;
    };
    const std::string body = "m v=0i 1700000000000000000   \n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::vector<Case> cases = {
        {"no credentials", nullptr, false,
         "POST http://db.example:8086/write?db=tcp&u=u&p=pw HTTP/1.1\r\nHost: db.example:8086\r\n" + length},
        {"the proxy's credentials", "proxy-user", false,
         "POST http://db.example:8086/write?db=tcp&u=u&p=pw HTTP/1.1\r\nHost: db.example:8086\r\n"
         "Proxy-Authorization: Basic cHJveHktdXNlcjpQcjB4eS1TZWNyZXQjMQ==\r\n" + length},
        {"and a token", "proxy-user", true,
         "POST http://db.example:8086/write?db=tcp HTTP/1.1\r\nHost: db.example:8086\r\n"
         "Proxy-Authorization: Basic cHJveHktdXNlcjpQcjB4eS1TZWNyZXQjMQ==\r\nAuthorization: Token tok\r\n" + length},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        FakeProxy proxy({});
        ic_proxy("127.0.0.1", proxy.port(), c.user, proxy_pw);
        // A name this machine cannot look up: behind the proxy, it need not.
        ic_influx_database("db.example", 8086, "tcp");
        ic_influx_userpw("u", "pw");
        if (c.token) ic_token("tok");
        add_stamped_line(0);
        const std::string text = push_captured_text(1);
        EXPECT_EQ(ic_push_status(), 204);
        const std::vector<std::string> heads = proxy.heads();
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads[0], c.header + body);
        EXPECT_THAT(text, Not(HasSubstr(proxy_pw)));
        EXPECT_THAT(text, Not(HasSubstr("cHJveHktdXNlcjpQcjB4eS1TZWNyZXQjMQ")));
        if (c.user != nullptr) {
            EXPECT_THAT(text, HasSubstr("\r\nProxy-Authorization: Basic ********\r\n"));
        }
    }
}

// Each ic_proxy replaces the proxy's credentials: a proxy set with none
// after one with credentials gets none, and one set with others gets those.
TEST_F(Proxy, EachCallReplacesTheCredentials) {
    FakeProxy first({}), second({});
    ic_influx_database("127.0.0.1", 8086, "tcp");
    const struct {
        int port;
        const char *user, *password;
    } calls[] = {{first.port(), "proxy-user", proxy_pw}, {second.port(), nullptr, nullptr}, {second.port(), "other", "pw2"}};
    for (int i = 0; i < 3; ++i) {
        ic_proxy("127.0.0.1", calls[i].port, calls[i].user, calls[i].password);
        add_stamped_line(i);
        push_captured_text();
        EXPECT_EQ(ic_push_status(), 204) << i;
    }
    const std::string request_line = "POST http://127.0.0.1:8086/write?db=tcp&u=&p= HTTP/1.1\r\nHost: 127.0.0.1:8086\r\n";
    const std::vector<std::string> heads = first.heads(), later = second.heads();
    ASSERT_EQ(heads.size(), 1u);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_THAT(heads[0], StartsWith(request_line + "Proxy-Authorization: Basic cHJveHktdXNlcjpQcjB4eS1TZWNyZXQjMQ==\r\n"));
    EXPECT_THAT(later[0], StartsWith(request_line + "Content-Length: "));
    EXPECT_THAT(later[1], StartsWith(request_line + "Proxy-Authorization: Basic b3RoZXI6cHcy\r\n"));
}

// HTTPS: CONNECT, with the proxy's credentials, and what becomes of the
// batch for each answer of the proxy's own. Refusals (4xx) drop it as a 4xx
// does, with a warning that names the proxy; a 5xx, a reset, a stall, no
// well-formed answer and a tunnel whose first bytes are no TLS may heal and
// ic_hold keeps it.
TEST_F(Proxy, ConnectAnswersOfTheProxysOwn) {
    struct Case {
        const char *label;
        FakeProxy::Options proxy;
        int status;
        bool kept;
        std::string warning;
    };
    auto answering = [](const std::string &answer) {
        FakeProxy::Options o;
        o.connect_answer = answer;
        return o;
    };
    auto acting = [](FakeProxy::Options::Act act) {
        FakeProxy::Options o;
        o.act = act;
        return o;
    };
    const std::string refused = "warning: \"the proxy refused the tunnel to the server.\" status=";
    auto interims = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "HTTP/1.1 100 Continue\r\n\r\n";
        return text;
    };
    const std::vector<Case> cases = {
        {"407", answering("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n"),
         407, false, refused + "407 reply=\"HTTP/1.1 407 Proxy Authentication Required\" proxy=127.0.0.1:"},
        {"407 that echoes the password", answering(std::string("HTTP/1.1 407 wrong: ") + proxy_pw + "\r\n\r\n"), 407, false,
         refused + "407 reply=\"HTTP/1.1 407 wrong: ********\" proxy=127.0.0.1:"},
        {"403", answering("HTTP/1.1 403 Forbidden\r\n\r\n"), 403, false,
         refused + "403 reply=\"HTTP/1.1 403 Forbidden\" proxy=127.0.0.1:"},
        // Not a refusal of the lines: no hunt for a bad one among them.
        {"400", answering("HTTP/1.1 400 Bad Request\r\n\r\n"), 400, false,
         refused + "400 reply=\"HTTP/1.1 400 Bad Request\" proxy=127.0.0.1:"},
        {"502", answering("HTTP/1.1 502 Bad Gateway\r\n\r\n"), 502, true,
         refused + "502 reply=\"HTTP/1.1 502 Bad Gateway\" proxy=127.0.0.1:"},
        // Interim answers are skipped, a bounded number of them: here the
        // tunnel then ends before TLS has begun, which may heal.
        {"100 Continue, then 200",
         answering("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n"), IC_PUSH_NO_REPLY, true,
         "proxy: interim reply skipped, status 100\nproxy: HTTP/1.1 200 Connection established\n"},
        {"33 interim answers", answering(interims(33) + "HTTP/1.1 200 Connection established\r\n\r\n"),
         IC_PUSH_NO_REPLY, true, "warning: \"push failed, no well-formed status line, batch kept.\""},
        // Bytes that are no TLS after the 200 are the proxy's: they may heal.
        {"200, then bytes that are not TLS", answering("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
         IC_PUSH_NO_REPLY, true, "warning: \"push failed, TLS handshake: "},
        // An answer whose status line holds a control character is none.
        {"a control character in the answer", answering("HTTP/1.1 200 OK\x1b[2J\r\n\r\n"), IC_PUSH_NO_REPLY, true,
         "warning: \"push failed, no well-formed status line, batch kept.\""},
        // The proxy's words are shown escaped, in the trace and the warning.
        {"403 with C1 and bytes that are not UTF-8", answering("HTTP/1.1 403 A\xc2\x9b" "B\xff" "C\r\n\r\n"), 403, false,
         "proxy: HTTP/1.1 403 A\\xc2\\x9bB\\xffC\n" + refused + "403 reply=\"HTTP/1.1 403 A\\xc2\\x9bB\\xffC\" proxy=127.0.0.1:"},
        {"a reset", acting(FakeProxy::Options::reset), IC_PUSH_NO_REPLY, true,
         "warning: \"push failed, no well-formed status line, batch kept.\" errno="},
        {"a stall", acting(FakeProxy::Options::stall), IC_PUSH_TIMED_OUT, true,
         "warning: \"push failed, out of time, batch kept.\" errno=110"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        FakeProxy proxy(c.proxy);
        ic_influx_database("192.0.2.1", 8086, "tcp");
        ic_influx_userpw("u", "pw");
        ic_https(nullptr);
        ic_hold(1 << 20);
        ic_timeout(500);
        ic_proxy("127.0.0.1", proxy.port(), "proxy-user", proxy_pw);
        std::string line = add_stamped_line(0);
        line += add_stamped_line(1);
        const std::string text = push_captured_text(2);
        EXPECT_EQ(ic_push_status(), c.status);
        EXPECT_EQ(batch(), c.kept ? line : "");
        EXPECT_THAT(text, HasSubstr(c.warning));
        EXPECT_THAT(text, Not(HasSubstr(proxy_pw)));
        EXPECT_THAT(text, HasSubstr("connect=<CONNECT 192.0.2.1:8086 HTTP/1.1\r\nHost: 192.0.2.1:8086\r\n"
                                    "Proxy-Authorization: Basic ********\r\n\r\n>\n"));
        if (c.kept && c.status < 0) {
            EXPECT_THAT(text, HasSubstr("server=192.0.2.1:8086 proxy=127.0.0.1:" + std::to_string(proxy.port()) + " kept="));
        }
        const std::vector<std::string> heads = proxy.heads();
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads[0], "CONNECT 192.0.2.1:8086 HTTP/1.1\r\nHost: 192.0.2.1:8086\r\n"
                            "Proxy-Authorization: Basic cHJveHktdXNlcjpQcjB4eS1TZWNyZXQjMQ==\r\n\r\n");
        // The connection to the proxy was made, whatever its tunnel did.
        struct ic_counters counted;
        ic_counters(&counted, sizeof counted);
        EXPECT_EQ(counted.connections, 1u);
    }
}

// What the CONNECT request's buffer still holds when the proxy's answer is
// read: the buffer is the library's until the tunnel is open, and the
// replaced socket calls see where it is.
const char *connect_sent = nullptr;
size_t connect_length = 0;
std::string connect_left;

ssize_t noting_send(int fd, const void *data, size_t len, int flags) {
    if (connect_sent == nullptr && len >= 8 && memcmp(data, "CONNECT ", 8) == 0) {
        connect_sent = static_cast<const char *>(data);
        connect_length = len;
    }
    return send(fd, data, len, flags);
}

ssize_t looking_recv(int fd, void *data, size_t len, int flags) {
    if (connect_sent != nullptr && connect_left.empty()) connect_left.assign(connect_sent, connect_length);
    return recv(fd, data, len, flags);
}

// The CONNECT request, which holds the proxy's credentials, is wiped as
// soon as it is sent, before the proxy's answer is read.
TEST_F(Proxy, ConnectRequestIsWipedOnceSent) {
    FakeProxy::Options o;
    o.connect_answer = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
    FakeProxy proxy(o);
    ic_influx_database("192.0.2.1", 8086, "tcp");
    ic_https(nullptr);
    ic_proxy("127.0.0.1", proxy.port(), "proxy-user", proxy_pw);
    connect_sent = nullptr;
    connect_left.clear();
    ic::send_call = noting_send;
    ic::recv_call = looking_recv;
    add_stamped_line(0);
    push_captured_text();
    EXPECT_EQ(ic_push_status(), 407);
    ASSERT_NE(connect_sent, nullptr);
    EXPECT_EQ(connect_left, std::string(connect_length, '\0'));
    EXPECT_THAT(proxy.heads().at(0), HasSubstr("Proxy-Authorization: Basic cHJveHktdXNlcjpQcjB4eS1TZWNyZXQjMQ==\r\n"));
}

// A plain 407 (the proxy wants credentials, or other ones) is refused for
// good, with a warning that says it was the proxy; a reason that echoes the
// proxy's password is masked.
TEST_F(Proxy, PlainRequestRefusedByTheProxy) {
    FakeProxy::Options o;
    const std::string reason = std::string("{\"error\":\"bad credentials proxy-user:") + proxy_pw + "\"}";
    o.answer = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: " + std::to_string(reason.size()) +
               "\r\n\r\n" + reason;
    FakeProxy proxy(o);
    ic_influx_database("127.0.0.1", 8086, "tcp");
    ic_hold(1 << 20);
    ic_proxy("127.0.0.1", proxy.port(), "proxy-user", proxy_pw);
    add_stamped_line(0);
    const std::string text = push_captured_text();
    EXPECT_EQ(ic_push_status(), 407);
    EXPECT_EQ(batch(), "");
    EXPECT_EQ(text, "code 407 -->HTTP/1.1 407 Proxy Authentication Required<--\n"
                    "reason -->bad credentials proxy-user:********<--\n"
                    "warning: \"the proxy refused the request.\" status=407 reply=\"HTTP/1.1 407 Proxy Authentication "
                    "Required\" proxy=127.0.0.1:" + std::to_string(proxy.port()) + "\n");
}

// A proxy that cannot be reached is a failed connection, held, and named;
// ic_keep_alive keeps the connection to the proxy; ic_proxy(NULL) goes back
// to the server itself, and every ic_proxy closes a kept connection.
TEST_F(Proxy, UnreachableKeptAndTurnedOff) {
    const int dead = ic_test::refused_port();
    ic_influx_database("127.0.0.1", 8086, "tcp");
    ic_hold(1 << 20);
    ic_proxy("127.0.0.1", dead, nullptr, nullptr);
    const std::string first = add_stamped_line(0);
    EXPECT_THAT(push_captured_text(), StartsWith("warning: \"push failed, no connection, batch kept.\" errno=111 "
                                                 "meaning=\"Connection refused\" server=127.0.0.1:8086 proxy=127.0.0.1:" +
                                                 std::to_string(dead) + " kept="));
    EXPECT_EQ(ic_push_status(), IC_PUSH_NO_CONNECTION);
    FakeProxy proxy({});
    ic_proxy("127.0.0.1", proxy.port(), nullptr, nullptr);
    ic_keep_alive(10000);
    const std::string second = add_stamped_line(1);
    EXPECT_EQ(push_captured_text(), "");
    const std::string third = add_stamped_line(2);
    EXPECT_EQ(push_captured_text(), "");
    EXPECT_NE(ic::servers[0].kept_fd, 0);
    ic_proxy(nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(ic::servers[0].kept_fd, 0);
    EXPECT_EQ(ic::proxy_port, 0);
    const std::vector<std::string> heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);  // one connection carried both pushes
    EXPECT_THAT(heads[0], HasSubstr(first + second));
    EXPECT_THAT(heads[0], HasSubstr(third));
}

using ProxyDeathTest = Proxy;

TEST_F(ProxyDeathTest, HostsAndPortsThatCannotBeAProxyAreFatal) {
    EXPECT_EXIT(ic_proxy("127.0.0.1", 0, nullptr, nullptr), testing::ExitedWithCode(1),
                StartsWith("error: \"proxy port=0 is out of range 1..65535, bailing out\""));
    EXPECT_EXIT(ic_proxy("127.0.0.1", 65536, nullptr, nullptr), testing::ExitedWithCode(1),
                StartsWith("error: \"proxy port=65536 is out of range 1..65535, bailing out\""));
    EXPECT_EXIT(ic_proxy("256.1.1.1", 3128, nullptr, nullptr), testing::ExitedWithCode(1),
                StartsWith("error: \"proxy host=256.1.1.1 is not a valid IPv4 or IPv6 address, bailing out\n\""));
    EXPECT_EXIT(ic_proxy("proxy\r\nX: y", 3128, nullptr, nullptr), testing::ExitedWithCode(1),
                StartsWith("error: \"proxy host=proxy"));
}

}  // namespace
