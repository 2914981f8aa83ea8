// Through a real HTTP proxy (ic_proxy): Debian's tinyproxy, started by
// scripts/start-tinyproxy.sh, in front of a real InfluxDB 1.x server
// (scripts/start-influxd.sh), over plain HTTP and over HTTPS with the
// certificates of scripts/make-test-certs.sh; one proxy open, one with Basic
// auth. In front of recording peers of the test's own, the same proxy shows
// the bytes that reach a server through it. The README's agent that takes
// its proxy from the environment runs through them as the README shows it. tinyproxy's log names each
// request or CONNECT it takes, which tells what went through it. Runs in a
// private network namespace (in-netns.sh), which stops any server or proxy
// left running; exits 77 (skipped) with the reason when one cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "real_server.h"
#include "sequence_server.h"
#include "support.h"
#include "tls_peer.h"

using ic_test::admin_pw;
using ic_test::admin_user;
using ic_test::run_program;
using ic_test::StderrCapture;
using testing::HasSubstr;
using testing::Not;

namespace {

const int open_port = 3128;        // the proxy without credentials
const int auth_port = 3129;        // the proxy with BasicAuth proxy_user proxy_pw
const int peer_proxy_port = 3130;  // one per test in front of a recording peer
const char *const proxy_user = "proxy-user";
const char *const proxy_pw = "proxy-pw";

std::string work_dir;  // under the build directory; removed at the end
std::string certs;     // work_dir/certs
std::string curl;      // the curl program, for queries
pid_t server_pid = 0;
pid_t open_pid = 0;
pid_t auth_pid = 0;
bool serving_https = false;

std::string pem(const std::string &name) { return certs + "/" + name + ".pem"; }
std::string proxy_dir(int port) { return work_dir + "/tinyproxy-" + std::to_string(port); }

// Has influxd (its data kept, its access log on) speak HTTPS or plain HTTP;
// false when it did not start.
bool serve(bool https) {
    if (server_pid > 0 && serving_https == https) return true;
    ic_test::stop_server(server_pid);
    server_pid = ic_test::start_influxd(work_dir + "/server", false, {"IC_INFLUXD_HTTP_LOG=true"},
                                        https ? pem("server") : "", https ? certs + "/server.key" : "");
    serving_https = https;
    return server_pid > 0;
}

// tinyproxy on 127.0.0.1:port, with Basic auth when user is not null,
// CONNECT allowed to connect_ports; its pid, or 0.
pid_t start_proxy(int port, const char *user, const std::string &connect_ports = "8086") {
    std::vector<std::string> script = {IC_SOURCE_DIR "/scripts/start-tinyproxy.sh", proxy_dir(port),
                                       std::to_string(port)};
    if (user != nullptr) script.insert(script.end(), {user, proxy_pw});
    return ic_test::start_by_script(script, {"IC_TINYPROXY_CONNECT_PORTS=" + connect_ports});
}

// What the proxy on `port` took so far: the request line of each request or
// CONNECT, from its log.
std::vector<std::string> proxy_requests(int port) {
    std::vector<std::string> lines;
    std::ifstream log(proxy_dir(port) + "/tinyproxy.log");
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find("]: Request (file descriptor ");
        if (at != std::string::npos) lines.push_back(line.substr(line.find("): ", at) + 3));
    }
    return lines;
}

// The writes influxd took since its start, by its access log; waited for
// (bounded) until there are at least `expected`, as a line may come just
// after its reply.
int server_writes(int expected = 0) {
    int n = 0;
    for (int round = 0; round < 100; ++round) {
        std::ifstream log(work_dir + "/server/influxd.log");
        n = 0;
        for (std::string line; std::getline(log, line);) {
            n += line.rfind("[httpd] ", 0) == 0 && line.find("\"POST /write?") != std::string::npos;
        }
        if (n >= expected) break;
        const timespec pause{0, 20000000};
        nanosleep(&pause, nullptr);
    }
    return n;
}

// One InfluxQL statement, straight to the server as it is (its HTTPS
// checked against the test CA), times in ms.
std::string query(const std::string &q, const std::string &db = "lib") {
    std::vector<std::string> args = {curl, "-s", "--max-time", "10"};
    if (serving_https) args.insert(args.end(), {"--cacert", pem("ca")});
    args.insert(args.end(),
                {std::string(serving_https ? "https" : "http") + "://localhost:8086/query", "--data-urlencode",
                 "db=" + db, "--data-urlencode", "epoch=ms", "--data-urlencode", "q=" + q});
    return run_program(args).out;
}

const long long first_stamp = 1700000000000LL;  // ms

// Lines `m v=<i>i <first_stamp + i>` for i in [from, to), and a push of them.
std::string push_stamped(const char *m, int from, int to) {
    ic_precision("ms");
    for (int i = from; i < to; ++i) {
        ic_timestamp(first_stamp + i);
        ic_measure(m);
        ic_long("v", i);
        ic_measureend();
    }
    StderrCapture err;
    ic_push();
    return err.text();
}

// What influxd answers to SELECT v FROM m when it holds each of those lines
// of [0, n) once.
std::string stored_once(int n) {
    std::string values;
    for (int i = 0; i < n; ++i) {
        values += (i == 0 ? "[" : ",[") + std::to_string(first_stamp + i) + "," + std::to_string(i) + "]";
    }
    return "\"columns\":[\"time\",\"v\"],\"values\":[" + values + "]}";
}

// The server (localhost:8086, over HTTPS when asked) through the proxy on
// proxy_port, with its credentials when user is not null.
void through_proxy(int proxy_port, bool https, const char *user = nullptr, const char *password = nullptr,
                   int server_port = 8086) {
    ic_proxy("127.0.0.1", proxy_port, user, password);
    ic_influx_database("localhost", server_port, "lib");
    ic_influx_userpw(admin_user, admin_pw);
    ic_timeout(10000);
    if (https) ic_https(pem("ca").c_str());
}

class ProxyServers : public ic_test::IcTest {};

// Five pushes of 20 stamped lines each, with and without keep-alive: each
// line stored, every push through the proxy and one request to the server
// (a stamped line sent twice would only overwrite itself). A plain request
// takes a connection of its own there (tinyproxy ends each after its reply),
// so a kept one is found ended and a new one made; a tunnel stays open for
// the next push.
TEST_F(ProxyServers, EveryLineStoredOnceThroughTheProxy) {
    struct Case {
        const char *m;
        bool https;
        long keep_alive_ms;
        const char *request;  // the start of each request line the proxy takes
        size_t requests;
    };
    const int pushes = 5, lines = 20;
    for (const Case &c : {Case{"plain", false, 0, "POST http://localhost:8086/write?db=lib&", 5},
                          Case{"plain_kept", false, 10000, "POST http://localhost:8086/write?db=lib&", 5},
                          Case{"https", true, 0, "CONNECT localhost:8086 HTTP/1.1", 5},
                          Case{"https_kept", true, 10000, "CONNECT localhost:8086 HTTP/1.1", 1}}) {
        SCOPED_TRACE(c.m);
        ic::reset_state();
        ASSERT_TRUE(serve(c.https));
        const size_t before = proxy_requests(open_port).size();
        const int writes = server_writes();
        through_proxy(open_port, c.https);
        ic_keep_alive(c.keep_alive_ms);
        for (int p = 0; p < pushes; ++p) {
            EXPECT_EQ(push_stamped(c.m, p * lines, (p + 1) * lines), "");
            EXPECT_EQ(ic_push_status(), 204);
        }
        ic_keep_alive(0);
        EXPECT_THAT(query(std::string("SELECT v FROM ") + c.m), HasSubstr(stored_once(pushes * lines)));
        EXPECT_EQ(server_writes(writes + pushes), writes + pushes);
        std::vector<std::string> taken = proxy_requests(open_port);
        taken.erase(taken.begin(), taken.begin() + static_cast<long>(before));
        EXPECT_EQ(taken.size(), c.requests);
        for (const std::string &line : taken) EXPECT_EQ(line.rfind(c.request, 0), 0u) << line;
    }
}

// The status line tinyproxy answers to wrong credentials, as curl gets it:
// 1.11.1 (Debian 12) answers 401, later ones 407 (tinyproxy issue #532).
std::string wrong_credentials_answer() {
    const std::string reply =
        run_program({curl, "-s", "-i", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(auth_port), "-U",
                     std::string(proxy_user) + ":wrong-pw", "http://localhost:8086/ping"})
            .out;
    return reply.substr(0, reply.find("\r\n"));
}

// Basic auth on the proxy: the right credentials pass; none get its 407,
// wrong ones its 407 or, from tinyproxy 1.11.1, its 401. The library warns
// about a 407, and about any refused CONNECT, as the proxy's, and handles
// either as a 4xx: the batch dropped under ic_hold too, nothing stored. A
// plain 401 reads as the server's: ic_hold keeps the batch for mended
// credentials, with a warning that says to check them.
TEST_F(ProxyServers, ProxyCredentialsPassOrAreRefused) {
    const std::string answer_407 = "HTTP/1.0 407 Proxy Authentication Required";
    const std::string answer_wrong = wrong_credentials_answer();
    ASSERT_THAT(answer_wrong, testing::AnyOf(answer_407, "HTTP/1.0 401 Unauthorized"));
    struct Case {
        const char *m;
        bool https;
        const char *user;
        const char *password;
        std::string answer;  // "": delivered
    };
    const std::vector<Case> cases = {{"auth_plain", false, proxy_user, proxy_pw, ""},
                                     {"auth_plain_wrong", false, proxy_user, "wrong-pw", answer_wrong},
                                     {"auth_plain_none", false, nullptr, nullptr, answer_407},
                                     {"auth_https", true, proxy_user, proxy_pw, ""},
                                     {"auth_https_wrong", true, proxy_user, "wrong-pw", answer_wrong},
                                     {"auth_https_none", true, nullptr, nullptr, answer_407}};
    const std::string proxy = " proxy=127.0.0.1:" + std::to_string(auth_port) + "\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.m);
        ic::reset_state();
        ASSERT_TRUE(serve(c.https));
        through_proxy(auth_port, c.https, c.user, c.password);
        ic_hold(1 << 20);
        const std::string text = push_stamped(c.m, 0, 3);
        const bool server_401 = !c.https && c.answer.find(" 401 ") != std::string::npos;
        if (server_401) {
            EXPECT_GT(ic::output_char, 0) << "kept for mended credentials";
        } else {
            EXPECT_EQ(ic::output_char, 0) << "the batch is done with";
        }
        if (c.answer.empty()) {
            EXPECT_EQ(ic_push_status(), 204);
            EXPECT_EQ(text, "");
            EXPECT_THAT(query(std::string("SELECT v FROM ") + c.m), HasSubstr(stored_once(3)));
            continue;
        }
        const std::string status = c.answer.substr(9, 3);
        const std::string refused = "status=" + status + " reply=\"" + c.answer + "\"" + proxy;
        EXPECT_EQ(ic_push_status(), atoi(status.c_str()));
        if (c.https) {
            EXPECT_EQ(text, "warning: \"the proxy refused the tunnel to the server.\" " + refused);
        } else {
            // A plain 401 could be the server's: only a 407 is the proxy's.
            EXPECT_EQ(text, "code 0 -->" + c.answer + "<--\n" +
                                (status == "407" ? "warning: \"the proxy refused the request.\" " + refused : "") +
                                (server_401 ? "warning: \"authorization failed: check the credentials, batch kept.\" "
                                              "status=401 server=localhost:8086 kept=" +
                                                  std::to_string(ic::output_char) + "\n"
                                            : ""));
        }
        EXPECT_THAT(query(std::string("SELECT v FROM ") + c.m), Not(HasSubstr("\"values\"")));
    }
}

// What reaches a server through the proxy with Basic auth, recorded by a
// peer of the test's own: never Proxy-Authorization. Inside the tunnel it is
// the library's request as it goes without a proxy, byte for byte. A plain
// request is the proxy's own rewrite (origin form, its Via), and tinyproxy
// 1.11 drops Proxy-Authorization from it; another proxy might pass it on.
TEST_F(ProxyServers, ServerNeverSeesProxyAuthorization) {
    const std::string body = "m v=0i 1700000000000   \n";
    {
        SCOPED_TRACE("https");
        ic_test::TlsPeer::Options o;
        o.reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        ic_test::TlsPeer peer(pem("server"), certs + "/server.key", o);
        pid_t pid = start_proxy(peer_proxy_port, proxy_user, std::to_string(peer.port()));
        ASSERT_GT(pid, 0);
        const size_t before = proxy_requests(peer_proxy_port).size();  // its start script's probe
        through_proxy(peer_proxy_port, true, proxy_user, proxy_pw, peer.port());
        EXPECT_EQ(push_stamped("m", 0, 1), "");
        EXPECT_EQ(ic_push_status(), 204);
        const std::string host = "localhost:" + std::to_string(peer.port());
        EXPECT_EQ(peer.request(), "POST /write?db=lib&u=admin&p=admin-pw&precision=ms HTTP/1.1\r\nHost: " + host +
                                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(proxy_requests(peer_proxy_port).size(), before + 1);
        EXPECT_EQ(proxy_requests(peer_proxy_port).back(), "CONNECT " + host + " HTTP/1.1");
        ic_test::stop_server(pid);
    }
    {
        SCOPED_TRACE("plain");
        ic::reset_state();
        ic_test::SequenceServer peer([](int, const ic_test::Request &) {
            return ic_test::Answer{ic_test::Answer::after_body, ic_test::reply_204_short};
        });
        pid_t pid = start_proxy(peer_proxy_port, proxy_user);
        ASSERT_GT(pid, 0);
        through_proxy(peer_proxy_port, false, proxy_user, proxy_pw, peer.port());
        EXPECT_EQ(push_stamped("m", 0, 1), "");
        EXPECT_EQ(ic_push_status(), 204);
        const std::vector<ic_test::Request> &seen = peer.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_THAT(seen[0].header, Not(HasSubstr("Proxy-Authorization")));
        EXPECT_THAT(seen[0].header, HasSubstr("\r\nVia: 1.1 "));
        EXPECT_EQ(seen[0].header.rfind("POST /write?db=lib&u=admin&p=admin-pw&precision=ms HTTP/1.1\r\n", 0), 0u)
            << seen[0].header;
        EXPECT_EQ(seen[0].body, body);
        ic_test::stop_server(pid);
    }
}

// The README's agent, built from README.md as it stands, takes https_proxy
// and no_proxy from its environment: through the proxy with the URL's
// credentials, refused with wrong ones, straight to a server that no_proxy
// names, and HTTPS_PROXY in capitals too; each run that delivered stored its
// line.
TEST_F(ProxyServers, ReadmeAgentTakesItsProxyFromTheEnvironment) {
    ASSERT_TRUE(serve(true));
    struct Case {
        std::vector<std::string> env;
        int status;
        size_t open_connects, auth_connects;  // the tunnels asked of each proxy
    };
    const std::string with_auth = "https_proxy=http://proxy-user:proxy-pw@127.0.0.1:" + std::to_string(auth_port);
    const std::vector<Case> cases = {
        {{}, 0, 0, 0},
        {{with_auth}, 0, 0, 1},
        {{"https_proxy=http://proxy-user:wrong-pw@127.0.0.1:" + std::to_string(auth_port)}, 1, 0, 1},
        {{with_auth, "no_proxy=other.example, localhost"}, 0, 0, 0},
        {{"HTTPS_PROXY=http://127.0.0.1:" + std::to_string(open_port) + "/"}, 0, 1, 0},
    };
    const auto connects = [](int port) {
        size_t n = 0;
        for (const std::string &line : proxy_requests(port)) n += line.rfind("CONNECT ", 0) == 0;
        return n;
    };
    int delivered = 0;
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &e : c.env) label += e + " ";
        SCOPED_TRACE(label);
        const size_t open_before = connects(open_port), auth_before = connects(auth_port);
        std::vector<std::string> argv = {"/usr/bin/env", "-i"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.insert(argv.end(), {IC_README_AGENT, "localhost", pem("ca")});
        const ic_test::Run r = run_program(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        delivered += r.status == 0;
        EXPECT_EQ(connects(open_port) - open_before, c.open_connects);
        EXPECT_EQ(connects(auth_port) - auth_before, c.auth_connects);
    }
    EXPECT_THAT(query("SELECT count(one) FROM load", "metrics"),
                HasSubstr("\"values\":[[0," + std::to_string(delivered) + "]]"));
    EXPECT_EQ(delivered, 4);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    signal(SIGPIPE, SIG_IGN);  // the TLS peer writes with write()
    char dir[] = IC_BINARY_DIR "/proxy-servers-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    work_dir = dir;
    certs = work_dir + "/certs";
    int rc = 1;
    const ic_test::Run found = run_program({"/bin/sh", "-c", "command -v curl"});
    curl = found.out.substr(0, found.out.find('\n'));
    const ic_test::Run made = run_program({IC_SOURCE_DIR "/scripts/make-test-certs.sh", certs});
    if (made.status != 0 || curl.empty()) {
        printf("cannot make the test certificates (openssl) or find curl: %s\n", made.err.c_str());
    } else if (!serve(false)) {
        printf("SKIPPED: the InfluxDB server could not be started (see the lines above)\n");
        rc = 77;
    } else if ((open_pid = start_proxy(open_port, nullptr)) == 0 ||
               (auth_pid = start_proxy(auth_port, proxy_user)) == 0) {
        printf("SKIPPED: tinyproxy could not be started (see the lines above)\n");
        rc = 77;
    } else {
        query("CREATE DATABASE lib", "");
        query("CREATE DATABASE metrics", "");
        rc = RUN_ALL_TESTS();
    }
    ic_test::stop_server(open_pid);
    ic_test::stop_server(auth_pid);
    ic_test::stop_server(server_pid);
    run_program({"/bin/rm", "-rf", dir});
    return rc;
}
