// Connections kept between pushes (ic_keep_alive) against real servers that
// this program starts in its private network namespace (in-netns.sh): influxd
// plain and over HTTPS and VictoriaMetrics carry fifty pushes on one
// connection, counted by the namespace's TCP counters, and HAProxy in front
// of influxd is crossed at its idle limit, through a restart of influxd
// behind it and through restarts of its own. Every line is read back. Exits
// 77 (skipped) with the reason when a server cannot be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "real_server.h"
#include "support.h"

using ic_test::admin_pw;
using ic_test::admin_user;
using ic_test::run_program;
using ic_test::StderrCapture;
using testing::HasSubstr;

namespace {

// Under the build folder, so that a run that is killed leaves nothing in
// /tmp; each run starts by removing what a killed one left.
const std::string work_dir = IC_BINARY_DIR "/keepalive_servers_tests.data";
const std::string certs = work_dir + "/certs";
const int vm_port = 8428;
const int proxy_port = 8090;
const long long base_ms = 1700000000000;  // line v is stamped base_ms + v

pid_t influxd_pid = 0;
std::string serving = "none";  // influxd's certificate, "" for plain HTTP

void stop_influxd() {
    ic_test::stop_server(influxd_pid);
    serving = "none";
}

// influxd on its data (kept between starts) over HTTPS with certificate
// `cert`, or plain HTTP for "". False when it did not start.
bool serve(const std::string &cert) {
    if (serving == cert && influxd_pid > 0) return true;
    stop_influxd();
    influxd_pid = ic_test::start_influxd(work_dir + "/influxd", true, {}, cert.empty() ? "" : certs + "/" + cert + ".pem",
                                         cert.empty() ? "" : certs + "/" + cert + ".key");
    if (influxd_pid <= 0) return false;
    serving = cert;
    return true;
}

std::string curl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv).out;
}

// One InfluxQL statement as the admin (none before it exists) on database
// ka, times in ms, to influxd as it serves now.
std::string query(const std::string &q, bool as_admin = true) {
    std::vector<std::string> args;
    if (!serving.empty()) args.insert(args.end(), {"--cacert", certs + "/ca.pem"});
    if (as_admin) args.insert(args.end(), {"-u", std::string(admin_user) + ":" + admin_pw});
    args.insert(args.end(), {std::string(serving.empty() ? "http" : "https") + "://127.0.0.1:8086/query",
                             "--data-urlencode", "db=ka", "--data-urlencode", "epoch=ms", "--data-urlencode", "q=" + q});
    return curl(args);
}

// The JSON array after "name": in text, "" when there is none.
std::string json_array(const std::string &text, const std::string &name) {
    const size_t at = text.find("\"" + name + "\":[");
    if (at == std::string::npos) return "";
    const size_t open = text.find('[', at);
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        depth += text[i] == '[' ? 1 : text[i] == ']' ? -1 : 0;
        if (depth == 0) return text.substr(open, i - open + 1);
    }
    return "";
}

// What influxd holds of the lines tagged run=<run>: "[[stamp,v],...]".
// It keeps one point per series and time, so a line stored twice shows
// once here; the proxy's count of requests tells a second send.
std::string influx_rows(const std::string &run) {
    return json_array(query("SELECT v FROM ka WHERE run = '" + run + "'"), "values");
}

// The rows of lines from..to-1 as influx_rows gives them.
std::string rows(int from, int to) {
    std::string out = "[";
    for (int v = from; v < to; ++v)
        out += (v == from ? "[" : ",[") + std::to_string(base_ms + v) + "," + std::to_string(v) + "]";
    return out + "]";
}

// One line of value v, stamped base_ms + v, pushed: its stderr text.
std::string push_line(int v) {
    ic_timestamp(base_ms + v);
    ic_measure("ka");
    ic_long("v", v);
    ic_measureend();
    StderrCapture err;
    ic_push();
    return err.text();
}


class KeptServers : public ic_test::IcTest {};

// Fifty pushes of a line each: with ic_keep_alive on one connection, which
// the server accepted, carries them all; off, each has its own (the
// control that shows the count is real). Every line is stored once.
TEST_F(KeptServers, FiftyPushesGoOverOneConnection) {
    enum Server { influxd, influxd_https, victoria };
    struct Case {
        const char *label;  // also the run= tag
        Server server;
        long keep;
        long long connections;
    };
    std::vector<Case> cases = {{"influxd_kept", influxd, 10000, 1}, {"influxd_not_kept", influxd, 0, 50}};
#ifndef IC_NO_HTTPS
    cases.insert(cases.end(), {{"https_kept", influxd_https, 10000, 1}, {"https_not_kept", influxd_https, 0, 50}});
#endif
    cases.insert(cases.end(), {{"victoria_kept", victoria, 10000, 1}, {"victoria_not_kept", victoria, 0, 50}});
    pid_t vm_pid = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        if (c.server == victoria) {
            if (vm_pid == 0) {
                vm_pid = ic_test::start_by_script(
                    {IC_SOURCE_DIR "/scripts/start-victoria-metrics.sh", work_dir + "/vm", std::to_string(vm_port)});
            }
            ASSERT_GT(vm_pid, 0);
            ic_influx_database("127.0.0.1", vm_port, "ka");
            ic_trim(1);  // untrimmed lines are answered and dropped there
        } else {
            ASSERT_TRUE(serve(c.server == influxd_https ? "server" : ""));
            ic_influx_database("127.0.0.1", 8086, "ka");
            ic_influx_userpw(admin_user, admin_pw);
            if (c.server == influxd_https) ic_https((certs + "/ca.pem").c_str());
        }
        ic_timeout(10000);
        ic_precision("ms");
        ic_tags((std::string("run=") + c.label).c_str());
        ic_keep_alive(c.keep);
        const long long before = ic_test::tcp_counter("PassiveOpens");
        for (int v = 0; v < 50; ++v) {
            ASSERT_EQ(push_line(v), "") << "push " << v;
            ASSERT_EQ(ic_push_status(), 204) << "push " << v;
        }
        ic_keep_alive(0);
        EXPECT_EQ(ic_test::tcp_counter("PassiveOpens") - before, c.connections);
        if (c.server != victoria) {
            EXPECT_EQ(influx_rows(c.label), rows(0, 50));
            continue;
        }
        // The server counts every line it stores, twice if sent twice.
        curl({"http://127.0.0.1:" + std::to_string(vm_port) + "/internal/force_flush"});
        const std::string series =
            curl({"http://127.0.0.1:" + std::to_string(vm_port) + "/api/v1/export", "--data-urlencode",
                  std::string("match[]=ka_v{run=\"") + c.label + "\"}", "-d", "start=0", "-d", "end=1800000000"});
        std::string values = "[", stamps = "[";
        for (int v = 0; v < 50; ++v) {
            values += (v == 0 ? "" : ",") + std::to_string(v);
            stamps += (v == 0 ? "" : ",") + std::to_string(base_ms + v);
        }
        EXPECT_EQ(json_array(series, "values"), values + "]");
        EXPECT_EQ(json_array(series, "timestamps"), stamps + "]");
    }
    ic_test::stop_server(vm_pid);
}

// HAProxy on proxy_port in front of influxd, started by the start script:
// its pid, or 0.
pid_t start_proxy(const std::string &name, const std::string &idle) {
    return ic_test::start_by_script(
        {IC_SOURCE_DIR "/scripts/start-haproxy.sh", work_dir + "/" + name, std::to_string(proxy_port), idle});
}

// The answer of the proxy started as `name` to one command on its socket
// (see start-haproxy.sh); "" when it cannot be had.
std::string proxy_command(const std::string &name, const std::string &command) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "ic-haproxy-%s", name.c_str());
    const std::string line = command + "\n";
    std::string text;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        for (int i = 0; i < 100 && poll(&p, 1, 5000) > 0; ++i) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return text;
}

// A column of the proxy's frontend in its statistics: conn_tot counts the
// connections it accepted, req_tot the requests; -1 when it cannot be read.
long proxy_stat(const std::string &name, const std::string &column) {
    auto fields = [](const std::string &line) {
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, ',');) out.push_back(f);
        return out;
    };
    std::istringstream lines(proxy_command(name, "show stat"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 2, "# ") == 0) names = fields(line.substr(2));
        if (line.compare(0, 15, "ic_in,FRONTEND,") != 0) continue;
        const std::vector<std::string> values = fields(line);
        for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
            if (names[i] == column) return atol(values[i].c_str());
        }
    }
    return -1;
}

class Proxy : public ic_test::IcTest {
  protected:
    void SetUp() override {
        IcTest::SetUp();
        ASSERT_TRUE(serve(""));
        ic_influx_database("127.0.0.1", proxy_port, "ka");
        ic_influx_userpw(admin_user, admin_pw);
        ic_timeout(10000);
        ic_precision("ms");
        ic_keep_alive(10000);
        ic_hold(1 << 20);
    }
    void TearDown() override {
        for (pid_t &pid : proxies) ic_test::stop_server(pid);
        IcTest::TearDown();
    }
    std::vector<pid_t> proxies;
};

// The proxy closes a connection idle for 500 ms, the client would keep it
// for 10 s: pushes in quick succession share one, and the first after a
// pause past the proxy's limit finds it closed and makes a new one without
// a word.
TEST_F(Proxy, IdleLimitMakesANewConnectionWithoutAWord) {
    proxies.push_back(start_proxy("idle", "500ms"));
    ASSERT_GT(proxies.back(), 0);
    ic_tags("run=idle");
    for (int v = 0; v < 9; ++v) {
        if (v % 3 == 0 && v != 0) std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_EQ(push_line(v), "") << "push " << v;
        EXPECT_EQ(ic_push_status(), 204) << "push " << v;
    }
    EXPECT_EQ(proxy_stat("idle", "conn_tot"), 3);
    EXPECT_EQ(proxy_stat("idle", "req_tot"), 9);
    EXPECT_EQ(influx_rows("idle"), rows(0, 9));
}

// influxd restarted behind the proxy, on the same data: between pushes the
// proxy connects to it again unseen; while it is down the proxy answers 503,
// which ic_hold keeps, and the next push once it is back delivers the kept
// line with its own. Every line stored once, one request each push.
TEST_F(Proxy, BackendRestartLosesNothing) {
    proxies.push_back(start_proxy("backend", "10s"));
    ASSERT_GT(proxies.back(), 0);
    ic_tags("run=backend");
    EXPECT_EQ(push_line(0), "");
    stop_influxd();
    ASSERT_TRUE(serve(""));
    EXPECT_EQ(push_line(1), "");
    EXPECT_EQ(ic_push_status(), 204);
    stop_influxd();
    EXPECT_EQ(push_line(2), "code 503 -->HTTP/1.1 503 Service Unavailable<--\n"
                            "warning: \"push refused for now, batch kept.\" status=503 kept=37\n");
    EXPECT_EQ(ic_push_status(), 503);
    ASSERT_TRUE(serve(""));
    EXPECT_EQ(push_line(3), "");
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(proxy_stat("backend", "req_tot"), 4);
    EXPECT_EQ(influx_rows("backend"), rows(0, 4));
}

// The client end of the connection to the proxy that the library keeps.
int kept_local_port() {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (ic::servers[0].kept_fd == 0 || getsockname(ic::servers[0].kept_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
}

// Whether the proxy's end of the connection from client_port holds bytes it
// has not read (/proc/net/tcp: rx_queue) while it is still established (a
// FIN that came counts in rx_queue too, and moves it to CLOSE_WAIT).
bool request_waits_at_proxy(int client_port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the header
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        if (!(f >> slot >> local >> remote >> state >> queues)) continue;
        if (strtol(local.c_str() + local.find(':') + 1, nullptr, 16) != proxy_port ||
            strtol(remote.c_str() + remote.find(':') + 1, nullptr, 16) != client_port)
            continue;
        return state == "01" && strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16) > 0;
    }
    return false;
}

// The proxy restarted: stopped and started again between pushes, the kept
// connection is found closed and a new one made. Then as in a reload, a new
// proxy takes the port, which the old one releases while it keeps its
// connections; the old one dies with a request on the kept connection
// unread (held still by SIGSTOP, then killed), and the push goes once more
// on a new connection, to the new proxy. No warning, every line stored
// once.
TEST_F(Proxy, ProxyRestartLosesNothing) {
    proxies.push_back(start_proxy("first", "10s"));
    ASSERT_GT(proxies.back(), 0);
    ic_tags("run=proxy");
    EXPECT_EQ(push_line(0), "");
    ic_test::stop_server(proxies.back());
    proxies.push_back(start_proxy("again", "10s"));
    ASSERT_GT(proxies.back(), 0);
    EXPECT_EQ(push_line(1), "");
    EXPECT_EQ(ic_push_status(), 204);
    const pid_t old = proxies.back();
    proxy_command("again", "disable frontend ic_in");
    proxies.push_back(start_proxy("new", "10s"));
    ASSERT_GT(proxies.back(), 0);
    const int client_port = kept_local_port();
    ASSERT_GT(client_port, 0);
    kill(old, SIGSTOP);
    bool waited = false;  // the request reached the old proxy, unread
    std::thread killer([old, client_port, &waited] {
        for (int i = 0; i < 1000 && !waited; ++i) {
            waited = request_waits_at_proxy(client_port);
            if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(old, SIGKILL);
    });
    const std::string text = push_line(2);
    killer.join();
    for (pid_t &pid : proxies) {
        if (pid == old) ic_test::stop_server(pid);  // gone already: only forgotten
    }
    EXPECT_TRUE(waited);
    EXPECT_EQ(text, "");
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(push_line(3), "");
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_EQ(proxy_stat("new", "req_tot"), 2) << "the push sent again and the next";
    EXPECT_EQ(influx_rows("proxy"), rows(0, 4));
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    run_program({"/bin/rm", "-rf", work_dir});
    run_program({"/bin/mkdir", "-p", work_dir});
    int rc = 1;
    const ic_test::Run made = run_program({IC_SOURCE_DIR "/scripts/make-test-certs.sh", certs});
    if (made.status != 0) {
        printf("cannot make the test certificates (openssl): %s\n", made.err.c_str());
    } else if (!serve("")) {
        printf("SKIPPED: the InfluxDB server could not be started (see the lines above)\n");
        rc = 77;
    } else {
        // The first admin can be created without credentials.
        query(std::string("CREATE USER ") + admin_user + " WITH PASSWORD '" + admin_pw + "' WITH ALL PRIVILEGES", false);
        query("CREATE DATABASE ka");
        rc = RUN_ALL_TESTS();
    }
    stop_influxd();
    run_program({"/bin/rm", "-rf", work_dir});
    return rc;
}
