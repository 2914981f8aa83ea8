// HTTPS end to end: a real InfluxDB 1.x server with https-enabled, auth on
// and certificates made by scripts/make-test-certs.sh, restarted with
// another certificate (or as plain HTTP) where a case needs it; and TLS peers
// on loopback (tls_peer.h) for what a real server cannot show: the SNI, a
// stalled handshake, IPv6, the exact request and every reply. Runs in a
// private network namespace (in-netns.sh), where 127.0.0.1:8086 and the name
// localhost are its own; exits 77 (skipped) with the reason when the server
// cannot be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_proxy.h"
#include "fake_server.h"
#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "real_server.h"
#include "sequence_server.h"
#include "reply_framing.h"
#include "support.h"
#include "tls_peer.h"

using ic_test::run_program;
using ic_test::StderrCapture;
using ic_test::TlsPeer;
using testing::HasSubstr;
using testing::Not;

namespace {

using ic_test::admin_pw;
using ic_test::admin_user;

std::string work_dir;  // under the build directory; removed at the end
std::string certs;     // work_dir/certs
std::string curl;      // the curl program, for queries
pid_t server_pid = 0;
int report_fd = 2;  // the test's own stderr, also while a case captures fd 2
std::string serving = "none";  // the certificate the server has, "" for plain HTTP

std::string pem(const std::string &name) { return certs + "/" + name + ".pem"; }

void stop_server() {
    ic_test::stop_server(server_pid);
    serving = "none";
}

// Has the server (its data kept) serve certificate `cert` over HTTPS, or
// plain HTTP for "". False when it did not start.
bool serve(const std::string &cert) {
    if (serving == cert && server_pid > 0) return true;
    stop_server();
    server_pid = ic_test::start_influxd(work_dir + "/server", true, {}, cert.empty() ? "" : pem(cert),
                                        cert.empty() ? "" : certs + "/" + cert + ".key");
    if (server_pid <= 0) return false;
    serving = cert;
    return true;
}

// One InfluxQL statement as admin (none before the admin exists), with the
// server as it is: over HTTPS checked against the test CA, or plain HTTP.
std::string query(const std::string &db, const std::string &q, bool as_admin = true) {
    std::vector<std::string> args = {curl, "-s", "--max-time", "10"};
    if (!serving.empty()) args.insert(args.end(), {"--cacert", pem("ca")});
    if (as_admin) args.insert(args.end(), {"-u", std::string(admin_user) + ":" + admin_pw});
    args.insert(args.end(), {std::string(serving.empty() ? "http" : "https") + "://localhost:8086/query",
                             "--data-urlencode", "db=" + db, "--data-urlencode", "q=" + q});
    return run_program(args).out;
}

// What the server holds of measurement m in database lib, good certificate on.
std::string stored(const std::string &m) {
    if (!serve("server")) return "server down";
    return query("lib", "SELECT * FROM " + m);
}

// Ends the process, the server with it, if a push is not over in a minute:
// a hang is a failure, not a wait for ctest's timeout.
class Watchdog {
  public:
    Watchdog()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
                  dprintf(report_fd, "watchdog: a push hung; stopping\n");
                  stop_server();
                  _exit(1);
              }
          }) {}
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// One line of measurement m, pushed within a time limit; the stderr text.
std::string push_line(const char *m, int level = 0) {
    StderrCapture err;
    ic_debug(level);
    ic_measure(m);
    ic_long("n", 1);
    ic_measureend();
    {
        Watchdog watchdog;
        ic_push();
    }
    ic_debug(0);
    return err.text();
}

void settings(const char *host, int port, const char *user = admin_user, const char *pw = admin_pw) {
    ic_influx_database(host, port, "lib");
    ic_influx_userpw(user, pw);
    ic_timeout(10000);
}

class Https : public ic_test::IcTest {};

TEST_F(Https, LibraryStoresByAddressAndByName) {
    ASSERT_TRUE(serve("server"));
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ic::reset_state();
        StderrCapture err;
        ic_debug(1);
        settings(host, 8086);
        ic_https(pem("ca").c_str());
        ic_measure("https_stored");
        char h[32];
        snprintf(h, sizeof h, "%s", host);
        ic_string("host", h);
        ic_measureend();
        {
            Watchdog watchdog;
            ic_push();
        }
        const std::string text = err.text();
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_THAT(text, HasSubstr("ic_https(" + pem("ca") + ")\n"));
        EXPECT_THAT(text, HasSubstr("tls: handshake done, TLSv1.3\n"));
        EXPECT_THAT(text, Not(HasSubstr("warning")));
        EXPECT_THAT(text, Not(HasSubstr(admin_pw)));
        EXPECT_THAT(stored("https_stored"), HasSubstr(std::string("\"") + host + "\""));
    }
}

TEST_F(Https, SelfSignedServerIsTrustedThroughItsOwnCertificate) {
    ASSERT_TRUE(serve("self-signed"));
    settings("localhost", 8086);
    ic_https(pem("self-signed").c_str());
    EXPECT_EQ(push_line("https_self_signed"), "");
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_THAT(stored("https_self_signed"), HasSubstr("\"series\""));
}

// Each refusal: the status, the one warning with OpenSSL's reason (at level
// 0 nothing else), and nothing stored; under ic_hold the batch is kept (a
// person mends the certificate or the CA: the request never went), and a
// push after the CA is mended delivers it.
TEST_F(Https, RefusedCertificatesFailThePushAndStoreNothing) {
    struct Case {
        const char *what, *served, *ca, *host, *reason;
    };
    // In the order of the certificates served, so the server restarts least.
    const Case cases[] = {
        {"wrong CA", "server", "other-ca", "127.0.0.1", "certificate verify failed (unable to get local issuer certificate)"},
        {"expired", "expired", "ca", "127.0.0.1", "certificate verify failed (certificate has expired)"},
        {"expired, by name", "expired", "ca", "localhost", "certificate verify failed (certificate has expired)"},
        {"another name", "other-name", "ca", "localhost", "certificate verify failed (hostname mismatch)"},
        {"another address", "other-name", "ca", "127.0.0.1", "certificate verify failed (IP address mismatch)"},
        {"self-signed, not given", "self-signed", "ca", "localhost", "certificate verify failed (self-signed certificate)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ic::reset_state();
        ASSERT_TRUE(serve(c.served));
        settings(c.host, 8086);
        ic_hold(1 << 20);
        ic_https(pem(c.ca).c_str());
        const std::string m = std::string("https_refused_") + std::to_string(&c - cases);
        const std::string text = push_line(m.c_str());
        EXPECT_GT(ic::output_char, 0);
        EXPECT_EQ(text, std::string("warning: \"push failed, TLS handshake: ") + c.reason +
                            ", batch kept.\" errno=0 meaning=\"Success\" server=" + c.host +
                            ":8086 kept=" + std::to_string(ic::output_char) + "\n");
        EXPECT_EQ(ic_push_status(), IC_PUSH_TLS_FAILED);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(stored(std::string("https_refused_") + std::to_string(&c - cases)), Not(HasSubstr("\"series\"")));
    }
    // The last case's line, held, goes once the certificate is trusted (the
    // server serves its own again).
    ic_https(pem("ca").c_str());
    EXPECT_EQ(push_line("https_mended"), "");
    EXPECT_EQ(ic_push_status(), 204);
    EXPECT_THAT(stored("https_refused_5"), HasSubstr("\"series\""));
    EXPECT_THAT(stored("https_mended"), HasSubstr("\"series\""));
}

TEST_F(Https, UnreadableCaFileIsAWarningAndTrustsNothing) {
    ASSERT_TRUE(serve("server"));
    // The system's store would trust the server: it is never used instead.
    setenv("SSL_CERT_FILE", pem("ca").c_str(), 1);
    const std::string dir = work_dir + "/a-directory";
    mkdir(dir.c_str(), 0700);
    struct Case {
        std::string file, reason;
    };
    const Case cases[] = {
        {work_dir + "/missing.pem", "No such file or directory"},
        {certs + "/server.key", "no certificate or crl found"},
        {dir, "no certificate or crl found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ic::reset_state();
        settings("127.0.0.1", 8086);
        {
            StderrCapture err;
            ic_https(c.file.c_str());
            EXPECT_EQ(err.text(), "warning: \"cannot read CA file.\" file=" + c.file + " reason=" + c.reason + "\n");
        }
        EXPECT_EQ(push_line("https_no_ca"), "warning: \"push failed, TLS handshake: certificate verify failed (unable to "
                                            "get local issuer certificate), the CA file was not read.\" errno=0 "
                                            "meaning=\"Success\" server=127.0.0.1:8086\n");
        EXPECT_EQ(ic_push_status(), IC_PUSH_TLS_FAILED);
    }
    unsetenv("SSL_CERT_FILE");
    EXPECT_THAT(stored("https_no_ca"), Not(HasSubstr("\"series\"")));
}

// NULL and "" trust the system's store, which OpenSSL reads from
// SSL_CERT_FILE when it is set: with the test CA there the push is
// delivered; without it the test CA is trusted by nothing.
TEST_F(Https, NoCaFileMeansTheSystemStore) {
    ASSERT_TRUE(serve("server"));
    for (const char *ca : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(ca == nullptr ? "NULL" : "\"\"");
        ic::reset_state();
        settings("localhost", 8086);
        setenv("SSL_CERT_FILE", pem("ca").c_str(), 1);
        {
            StderrCapture err;
            ic_debug(1);
            ic_https(ca);
            EXPECT_EQ(err.text(), ca == nullptr ? "ic_https((null))\n" : "ic_https()\n");
        }
        EXPECT_THAT(push_line("https_system"), Not(HasSubstr("warning")));
        EXPECT_EQ(ic_push_status(), 204);
        unsetenv("SSL_CERT_FILE");
        ic_https(ca);
        EXPECT_EQ(push_line("https_system"), "warning: \"push failed, TLS handshake: certificate verify failed "
                                             "(unable to get local issuer certificate).\" errno=0 "
                                             "meaning=\"Success\" server=localhost:8086\n");
        EXPECT_EQ(ic_push_status(), IC_PUSH_TLS_FAILED);
    }
}

// The wrong protocol on either side ends the push at once, with a status
// that says what happened and no password on stderr.
TEST_F(Https, PlainServerBehindHttpsFailsCleanly) {
    ASSERT_TRUE(serve(""));
    settings("127.0.0.1", 8086);
    ic_hold(1 << 20);
    ic_https(pem("ca").c_str());
    const std::string text = push_line("https_to_plain", 2);
    EXPECT_EQ(ic_push_status(), IC_PUSH_TLS_FAILED);
    EXPECT_THAT(text, HasSubstr("warning: \"push failed, TLS handshake: wrong version number; the server speaks plain "
                                "HTTP: check the port, or do not call ic_https, batch kept.\" errno=0 meaning=\"Success\" "
                                "server=127.0.0.1:8086 kept="));
    EXPECT_THAT(text, Not(HasSubstr(admin_pw)));
    EXPECT_GT(ic::output_char, 0);  // the request never went: kept for a mended setting
    struct ic_counters counted;
    ic_counters(&counted, sizeof counted);
    EXPECT_EQ(counted.connections, 1u) << "the connection was made, though its handshake failed";
    EXPECT_EQ(counted.requests, 0u);
    EXPECT_THAT(query("lib", "SELECT * FROM https_to_plain"), Not(HasSubstr("\"series\"")));
}

// The server's Go answers plain HTTP with an HTTP/1.0 400, which counts by
// its code; it says nothing of the lines (no hunt for a bad one), so ic_hold
// keeps them for the push after ic_https; the warning names ic_https.
TEST_F(Https, HttpsServerWithoutHttpsFailsCleanly) {
    ASSERT_TRUE(serve("server"));
    settings("127.0.0.1", 8086);
    ic_hold(1 << 20);
    const std::string text = push_line("https_unasked");
    EXPECT_EQ(ic_push_status(), 400);
    EXPECT_EQ(text, "code 0 -->HTTP/1.0 400 Bad Request<--\n"
                    "warning: \"the server takes HTTPS: call ic_https.\" server=127.0.0.1:8086\n"
                    "warning: \"push refused for now, batch kept.\" status=400 kept=" +
                        std::to_string(ic::output_char) + "\n");
    EXPECT_GT(ic::output_char, 0);
    EXPECT_THAT(stored("https_unasked"), Not(HasSubstr("\"series\"")));
    ic_https(pem("ca").c_str());
    EXPECT_EQ(push_line("https_asked"), "");
    EXPECT_THAT(stored("https_unasked"), HasSubstr("\"series\""));
}

// The tool has no HTTPS: against an HTTPS server it reports the refusal
// and exits as after any refusal.
TEST_F(Https, ToolAgainstHttpsServerFailsCleanly) {
    ASSERT_TRUE(serve("server"));
    const ic_test::Run r = run_program({IC_MAIN_PATH, "127.0.0.1", admin_user, admin_pw});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("code 0 -->HTTP/1.0 400 Bad Request<--\n"));
    EXPECT_THAT(r.err, HasSubstr("warning: \"the server takes HTTPS: call ic_https.\" server=127.0.0.1:8086\n"));
    EXPECT_THAT(r.err, Not(HasSubstr(admin_pw)));
}

std::string encoded(const std::string &text) {
    std::string out(text.size() * 3 + 1, '\0');
    out.resize(static_cast<size_t>(ic::percent_encode(&out[0], text.c_str()) - out.data()));
    return out;
}

// Long credentials reach the server whole over TLS. InfluxDB keeps bcrypt
// hashes, which read only the first 72 bytes of a password: it stores with
// the password, refuses it wrong in its 72nd character, and cannot tell
// what comes after; that the rest goes out too, a TLS peer sees.
TEST_F(Https, LongPasswordsReachTheServerWhole) {
    ASSERT_TRUE(serve("server"));
    std::string long_pw;
    for (int i = 0; long_pw.size() < 200; ++i) long_pw += "Ab9&# %+/="[i % 10];
    const std::string token = "Zm9vYmFyYmF6cXV4+/quux0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZab==";
    ASSERT_EQ(long_pw.size(), 200u);
    ASSERT_EQ(token.size(), 88u);
    struct Case {
        const char *user;
        std::string pw;
    };
    const Case cases[] = {{"long_pw_user", long_pw}, {"token_user", token}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        query("", std::string("CREATE USER ") + c.user + " WITH PASSWORD '" + c.pw + "'");
        query("", std::string("GRANT WRITE ON lib TO ") + c.user);
        std::string wrong = c.pw;
        wrong[71] = wrong[71] == 'x' ? 'y' : 'x';
        const std::string m = std::string("https_") + c.user;
        ic::reset_state();
        settings("localhost", 8086, c.user, wrong.c_str());
        ic_https(pem("ca").c_str());
        const std::string refused = push_line(m.c_str());
        EXPECT_EQ(ic_push_status(), 401);
        EXPECT_THAT(refused, HasSubstr("code 401 -->HTTP/1.1 401 Unauthorized<--\n"));
        ic_influx_userpw(c.user, c.pw.c_str());
        const std::string text = push_line(m.c_str(), 2);
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_THAT(text, Not(HasSubstr(c.pw.substr(0, 16))));
        EXPECT_THAT(stored(m), HasSubstr("\"series\""));

        TlsPeer::Options o;
        TlsPeer peer(pem("server"), certs + "/server.key", o);
        settings("localhost", peer.port(), c.user, c.pw.c_str());
        EXPECT_EQ(push_line(m.c_str()), "");
        EXPECT_THAT(peer.request(), HasSubstr(std::string("&u=") + c.user + "&p=" + encoded(c.pw) + " HTTP/1.1\r\n"));
    }
}

// --- against TLS peers on loopback --------------------------------------------

TlsPeer::Options peer_options(TlsPeer::Mode mode, std::string reply = ic_test::reply_204) {
    TlsPeer::Options o;
    o.mode = mode;
    o.reply = std::move(reply);
    return o;
}

TEST_F(Https, ServerNameIsSentForANameOnly) {
    TlsPeer peer(pem("server"), certs + "/server.key", peer_options(TlsPeer::answer));
    struct Case {
        const char *host, *sni;
    };
    for (const Case &c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
        SCOPED_TRACE(c.host);
        ic::reset_state();
        settings(c.host, peer.port());
        ic_https(pem("ca").c_str());
        EXPECT_EQ(push_line("sni"), "");
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_EQ(peer.server_name(), c.sni);
    }
}

// The port differs between two servers: ":<port>" becomes ":PORT".
std::string without_port(std::string text, int port) {
    const std::string p = ":" + std::to_string(port);
    for (size_t at; (at = text.find(p)) != std::string::npos;) text.replace(at, p.size(), ":PORT");
    return text;
}

// The request inside TLS is the plain one, byte for byte, and every reply
// is judged and reported as over plain TCP: the same status, the same
// stderr, trace lines and all, but for the two that TLS adds.
TEST_F(Https, RequestAndRepliesAreThoseOfPlainHttp) {
    const std::string replies[] = {
        ic_test::reply_204,
        "HTTP/1.1 400 Bad Request\r\nX-Influxdb-Error: unable to parse 'x': missing fields\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 32\r\n\r\n"
        "{\"error\":\"authorization failed\"}",
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.0 200 OK\r\n\r\n",
        "garbage",
    };
    const std::string pw = "p&w #%d";
    for (const std::string &reply : replies) {
        SCOPED_TRACE(reply);
        auto run = [&](bool tls, int port, std::string &text) {
            ic::reset_state();
            settings("127.0.0.1", port, "user", pw.c_str());
            ic_hold(1 << 20);
            ic_timestamp(1700000000000000000);  // not the clock's, which held lines get, different in each run
            if (tls) ic_https(pem("ca").c_str());
            ic_tags("host=h");
            text = without_port(push_line("cpu", 2), port);
            return std::make_pair(ic_push_status(), ic::output_char);
        };
        std::string plain_text, tls_text;
        ic_test::FakeServer plain(ic_test::answering({reply}));
        const auto plain_outcome = run(false, plain.port(), plain_text);
        TlsPeer peer(pem("server"), certs + "/server.key", peer_options(TlsPeer::answer, reply));
        const auto tls_outcome = run(true, peer.port(), tls_text);
        EXPECT_EQ(tls_outcome, plain_outcome);
        const std::string request = without_port(peer.request(), peer.port());
        EXPECT_EQ(request, without_port(plain.request(), plain.port()));
        EXPECT_THAT(request, HasSubstr("&p=p%26w%20%23%25d HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"));
        EXPECT_EQ(tls_text, plain_text.substr(0, plain_text.find("buffer size=")) +
                                "tls: handshake done, TLSv1.3\n" +
                                plain_text.substr(plain_text.find("buffer size=")));
        EXPECT_THAT(tls_text, Not(HasSubstr(pw)));
    }
}

// A body far larger than the socket takes at once goes out in many TLS
// records, each write waiting within the time limit.
TEST_F(Https, LargeBodyArrivesWhole) {
    TlsPeer peer(pem("server"), certs + "/server.key", peer_options(TlsPeer::answer));
    settings("127.0.0.1", peer.port());
    ic_https(pem("ca").c_str());
    while (ic::output_char < (8L << 20)) {
        ic_measure("big");
        ic_long("n", ic::output_char);
        ic_measureend();
    }
    const long size = ic::output_char;
    const std::string body(ic::output, static_cast<size_t>(size));
    EXPECT_EQ(push_line("big"), "");
    EXPECT_EQ(ic_push_status(), 204);
    const std::string request = peer.request();
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), body + "big n=1i   \n");
}

// Out of time in the handshake is out of time, which ic_hold keeps; a
// server that ends the connection without a reply is no reply, as over TCP.
TEST_F(Https, StalledOrSilentServersAreHeld) {
    struct Case {
        TlsPeer::Mode mode;
        long timeout;
        int status;
        const char *warning;
    };
    const Case cases[] = {
        {TlsPeer::stall, 300, IC_PUSH_TIMED_OUT,
         "warning: \"push failed, out of time, batch kept.\" errno=110 meaning=\"Connection timed out\" server=127.0.0.1:"},
        {TlsPeer::close_unanswered, 10000, IC_PUSH_NO_REPLY,
         "warning: \"push failed, no well-formed status line, batch kept.\" errno=0 meaning=\"Success\" server=127.0.0.1:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        ic::reset_state();
        TlsPeer peer(pem("server"), certs + "/server.key", peer_options(c.mode));
        settings("127.0.0.1", peer.port());
        ic_timeout(c.timeout);
        ic_hold(1 << 20);
        ic_timestamp(1700000000000000000);
        ic_https(pem("ca").c_str());
        EXPECT_EQ(push_line("held"), c.warning + std::to_string(peer.port()) + " kept=33\n");
        EXPECT_EQ(ic_push_status(), c.status);
        EXPECT_EQ(ic_test::batch(), "held n=1i 1700000000000000000   \n");
    }
}

// A server that closes or resets in the middle of the handshake (a balancer
// with no backend, a server restarting) has refused nothing: the push
// found no reply, ic_hold keeps the batch, and a good server then gets it
// once.
TEST_F(Https, HandshakeCutByTheServerIsHeld) {
    for (ic_test::Script::Action cut : {ic_test::Script::close_after_first_read, ic_test::Script::reset_at_once}) {
        SCOPED_TRACE(cut);
        ic::reset_state();
        ic_test::Script script;
        script.action = cut;
        ic_test::FakeServer cutting(script);
        settings("127.0.0.1", cutting.port());
        ic_hold(1 << 20);
        ic_timestamp(1700000000000000000);
        ic_https(pem("ca").c_str());
        const std::string text = push_line("cut");
        cutting.connected();
        EXPECT_EQ(ic_push_status(), IC_PUSH_NO_REPLY);
        EXPECT_THAT(text, testing::StartsWith("warning: \"push failed, TLS handshake: "));
        EXPECT_THAT(text, HasSubstr(", batch kept.\" errno="));
        const std::string kept = ic_test::batch();
        EXPECT_EQ(kept, "cut n=1i 1700000000000000000   \n");
        TlsPeer peer(pem("server"), certs + "/server.key", peer_options(TlsPeer::answer));
        ic_influx_database("127.0.0.1", peer.port(), "lib");
        EXPECT_EQ(push_line("after"), "");
        EXPECT_EQ(ic_push_status(), 204);
        const std::string request = peer.request();
        EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), kept + "after n=1i 1700000000000000000   \n");
    }
}

// TLS 1.2 or later: a server that offers less is refused.
TEST_F(Https, ProtocolVersions) {
    struct Case {
        int max_version, status;
        const char *text;
    };
    const Case cases[] = {
        {TLS1_2_VERSION, 204, "tls: handshake done, TLSv1.2\n"},
        {TLS1_3_VERSION, 204, "tls: handshake done, TLSv1.3\n"},
        {TLS1_1_VERSION, IC_PUSH_TLS_FAILED,
         "warning: \"push failed, TLS handshake: tlsv1 alert protocol version.\" errno=0 meaning=\"Success\" server=127.0.0.1:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max_version);
        ic::reset_state();
        TlsPeer::Options o = peer_options(TlsPeer::answer);
        o.max_version = c.max_version;
        TlsPeer peer(pem("server"), certs + "/server.key", o);
        settings("127.0.0.1", peer.port());
        ic_https(pem("ca").c_str());
        EXPECT_THAT(push_line("versions", 1), HasSubstr(c.text));
        EXPECT_EQ(ic_push_status(), c.status);
    }
}

// Only subjectAltName names a host: a certificate whose Common Name alone
// is the host is refused, with what to do about it; the same name in the
// subjectAltName is taken.
TEST_F(Https, CommonNameAloneNamesNoHost) {
    struct Case {
        const char *cert;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"server", 204, ""},
        {"cn-only", IC_PUSH_TLS_FAILED,
         "warning: \"push failed, TLS handshake: certificate verify failed (hostname mismatch); the certificate names "
         "no host in subjectAltName: reissue it with one.\" errno=0 meaning=\"Success\" server=localhost:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cert);
        ic::reset_state();
        TlsPeer peer(pem(c.cert), certs + "/" + c.cert + ".key", peer_options(TlsPeer::answer));
        settings("localhost", peer.port());
        ic_https(pem("ca").c_str());
        const std::string text = push_line("cn_only");
        EXPECT_EQ(ic_push_status(), c.status);
        if (c.text.empty()) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_THAT(text, testing::StartsWith(c.text));
        }
    }
}

// A TLS 1.2 server that starts a renegotiation in the middle of a push is
// refused: the push gets no reply, and the peer never answers.
TEST_F(Https, RenegotiationIsRefused) {
    TlsPeer::Options o = peer_options(TlsPeer::renegotiate);
    o.max_version = TLS1_2_VERSION;
    TlsPeer peer(pem("server"), certs + "/server.key", o);
    settings("127.0.0.1", peer.port());
    ic_https(pem("ca").c_str());
    ic_timeout(5000);
    const std::string text = push_line("renegotiated");
    EXPECT_EQ(ic_push_status(), IC_PUSH_NO_REPLY) << text;
}

// With ic_keep_alive, pushes share one TLS connection: one handshake for
// many pushes, every line delivered.
TEST_F(Https, KeptConnectionCarriesManyPushes) {
    TlsPeer::Options o = peer_options(TlsPeer::answer, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    o.keep_open = true;
    TlsPeer peer(pem("server"), certs + "/server.key", o);
    settings("localhost", peer.port());
    ic_https(pem("ca").c_str());
    ic_keep_alive(10000);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(push_line("kept"), "");
        EXPECT_EQ(ic_push_status(), 204);
    }
    ic_keep_alive(0);
    EXPECT_EQ(peer.handshakes(), 1);
    size_t requests = 0;
    for (size_t at = 0; (at = peer.request().find("POST /write", at)) != std::string::npos; ++at) ++requests;
    EXPECT_EQ(requests, 20u);
}

// ic_https closes a plain connection kept from an earlier push: the next
// push makes a new connection for its handshake, and nothing of it (the
// credentials least of all) goes in plain text on the old one. The plain
// peer never answers the handshake, which runs out of time.
TEST_F(Https, CallClosesAKeptPlainConnection) {
    ic_test::SequenceServer server([](int, const ic_test::Request &) {
        return ic_test::Answer{ic_test::Answer::after_body, ic_test::reply_204_short, ic_test::Answer::keep};
    });
    settings("127.0.0.1", server.port());
    ic_keep_alive(10000);
    EXPECT_EQ(push_line("plain"), "");
    ASSERT_EQ(ic_push_status(), 204);
    ic_https(pem("ca").c_str());
    ic_timeout(500);
    EXPECT_THAT(push_line("plain"), HasSubstr("warning: \"push failed, out of time.\""));
    EXPECT_EQ(ic_push_status(), IC_PUSH_TIMED_OUT);
    ic_keep_alive(0);
    const std::vector<ic_test::Request> &requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << "a request after ic_https went in plain text";
    EXPECT_EQ(requests[0].connection, 0);
}

// The framing table of the keep-alive tests, over TLS: the same outcome
// push by push. Bytes past a reply that TLS read with it count as bytes
// past the reply: the connection goes at once.
TEST_F(Https, FramingIsJudgedAsOverPlainTcp) {
    for (const ic_test::FramingCase &c : ic_test::framing_cases()) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        TlsPeer::Options o = peer_options(TlsPeer::answer);
        o.replies = c.replies;
        o.keep_open = true;
        TlsPeer peer(pem("server"), certs + "/server.key", o);
        settings("127.0.0.1", peer.port());
        ic_https(pem("ca").c_str());
        ic_keep_alive(10000);
        for (size_t i = 0; i < 3; ++i) {
            const std::string text = push_line("framing");
            if (i == 0) {
                EXPECT_THAT(text, testing::StartsWith(c.report));
                if (c.report.empty()) {
                    EXPECT_EQ(text, "");
                }
                if (c.tls_closes_at_once) {
                    EXPECT_EQ(ic::servers[0].kept_fd, 0) << "kept with bytes in TLS's buffer";
                }
            }
            EXPECT_EQ(ic_push_status(), c.statuses[i]) << "push " << i;
        }
        ic_keep_alive(0);
        EXPECT_EQ(peer.handshakes(), c.connections);
    }
}

// Bytes of a record that come unasked after a reply, too few to read
// whole: the look before the next push reads them into TLS, which holds
// them, and the connection is not used again.
TEST_F(Https, RecordBegunWhileIdleEndsTheKeptConnection) {
    TlsPeer::Options o = peer_options(TlsPeer::answer, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    o.keep_open = true;
    o.raw_after_first = std::string("\x17\x03\x03", 3);  // the first bytes of an application data record
    TlsPeer peer(pem("server"), certs + "/server.key", o);
    settings("127.0.0.1", peer.port());
    ic_https(pem("ca").c_str());
    ic_keep_alive(10000);
    EXPECT_EQ(push_line("idle"), "");
    EXPECT_EQ(push_line("idle"), "");
    EXPECT_EQ(ic_push_status(), 204);
    ic_keep_alive(0);
    EXPECT_EQ(peer.handshakes(), 2);
    EXPECT_EQ(peer.requests(), 2) << "a request went on the connection that held them";
}

// A new connection to the server of the last one offers the session it
// gave: with keep-alive off every push after the first is resumed, also
// after a connection that the server ended without a TLS close (as an idle
// timer does); another host or another CA starts afresh.
TEST_F(Https, SessionsAreResumedOnlyWhereTheyWereMade) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (bool close_notify : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (close_notify ? "" : ", ended without a TLS close"));
            ic::reset_state();
            TlsPeer::Options o = peer_options(TlsPeer::answer, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            o.max_version = version;
            o.close_notify = close_notify;
            TlsPeer peer(pem("server"), certs + "/server.key", o);
            settings("localhost", peer.port());
            ic_https(pem("ca").c_str());
            // Kept connections, which the server ends each time: the next
            // push finds it closed and makes a new one.
            ic_keep_alive(close_notify ? 0 : 10000);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(push_line("resumed"), "");
            EXPECT_EQ(peer.handshakes(), 3);
            EXPECT_EQ(peer.resumed(), 2);
            ic_influx_database("127.0.0.1", peer.port(), "lib");
            EXPECT_EQ(push_line("resumed"), "");
            EXPECT_EQ(peer.resumed(), 2) << "a session of localhost offered to 127.0.0.1";
            EXPECT_EQ(push_line("resumed"), "");
            EXPECT_EQ(peer.resumed(), 3);
            ic_https(pem("ca").c_str());
            EXPECT_EQ(push_line("resumed"), "");
            EXPECT_EQ(peer.resumed(), 3) << "a session checked under the old CA offered";
            EXPECT_EQ(ic_push_status(), 204);
        }
    }
}

// HTTPS through a proxy's tunnel: CONNECT first, then TLS to the server,
// checked against the server's name; the proxy's credentials go to the
// proxy alone. The tunnel is kept with its connection; interim answers
// before the proxy's 200 are skipped. A proxy that says more than its
// answer before the tunnel fails the handshake, which may heal (the bytes
// were the proxy's, not the server's): ic_hold keeps the batch, and the
// next push, through a tunnel that works, sends it.
TEST_F(Https, ThroughAProxysTunnel) {
    struct Case {
        const char *label;
        std::string first_answer;  // to the first CONNECT; those after get 200
        int status;                // of the first push
    };
    const std::vector<Case> cases = {
        {"200", "HTTP/1.1 200 Connection established\r\n\r\n", 204},
        {"200 with headers", "HTTP/1.0 200 OK\r\nProxy-Agent: test\r\nVia: 1.1 p\r\n\r\n", 204},
        {"100 Continue, then 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n", 204},
        {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", IC_PUSH_NO_REPLY},
    };
    for (const Case &c : cases) {
        for (bool hold : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (hold ? ", held" : ""));
            ic::reset_state();
            TlsPeer::Options o = peer_options(TlsPeer::answer, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            o.keep_open = true;
            TlsPeer peer(pem("server"), certs + "/server.key", o);
            ic_test::FakeProxy::Options p;
            p.first_connect_answer = c.first_answer;
            p.tunnel_port = peer.port();
            ic_test::FakeProxy proxy(p);
            ic_proxy("127.0.0.1", proxy.port(), "proxy-user", "proxy-pw");
            settings("localhost", peer.port());
            ic_https(pem("ca").c_str());
            if (hold) ic_hold(1 << 20);
            ic_keep_alive(10000);
            ic_timestamp(1700000000000000000);
            const std::string line = "tunnel n=1i 1700000000000000000   \n";
            const std::string first = push_line("tunnel");
            EXPECT_EQ(ic_push_status(), c.status) << first;
            if (c.status == 204) {
                EXPECT_EQ(first, "");
            } else {
                EXPECT_THAT(first, testing::StartsWith("warning: \"push failed, TLS handshake: "));
                EXPECT_THAT(first, HasSubstr(hold ? ", batch kept.\" errno=" : ".\" errno="));
                EXPECT_EQ(ic_test::batch(), hold ? line : "");
            }
            EXPECT_EQ(push_line("tunnel"), "");
            EXPECT_EQ(ic_push_status(), 204);
            EXPECT_EQ(peer.server_name(), "localhost");
            EXPECT_EQ(peer.handshakes(), 1);
            const std::string seen = peer.request();
            EXPECT_THAT(seen, HasSubstr("POST /write?db=lib&u=admin&p="));
            EXPECT_THAT(seen, Not(HasSubstr("Proxy-Authorization")));
            // What the server got: both pushes' lines, or the second's alone
            // when the first failed and nothing held it.
            size_t lines = 0;
            for (size_t at = 0; (at = seen.find(line, at)) != std::string::npos; at += line.size()) ++lines;
            EXPECT_EQ(lines, c.status == 204 || hold ? 2u : 1u);
            ic_keep_alive(0);
            const std::vector<std::string> heads = proxy.heads();
            ASSERT_EQ(heads.size(), c.status == 204 ? 1u : 2u) << "one tunnel for both pushes, once one works";
            for (const std::string &head : heads) {
                EXPECT_EQ(head, "CONNECT localhost:" + std::to_string(peer.port()) + " HTTP/1.1\r\nHost: localhost:" +
                                    std::to_string(peer.port()) +
                                    "\r\nProxy-Authorization: Basic cHJveHktdXNlcjpwcm94eS1wdw==\r\n\r\n");
            }
        }
    }
}

TEST_F(Https, Ipv6HostBracketedOrBare) {
    TlsPeer::Options o = peer_options(TlsPeer::answer);
    o.ipv6 = true;
    TlsPeer peer(pem("server"), certs + "/server.key", o);
    for (const char *host : {"[::1]", "::1"}) {
        SCOPED_TRACE(host);
        ic::reset_state();
        settings(host, peer.port());
        ic_https(pem("ca").c_str());
        EXPECT_EQ(push_line("v6"), "");
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_EQ(peer.server_name(), "");
        EXPECT_THAT(peer.request(), HasSubstr("\r\nHost: [::1]:" + std::to_string(peer.port()) + "\r\n"));
    }
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    signal(SIGPIPE, SIG_IGN);  // the TLS peers write with write()
    report_fd = dup(2);
    char dir[] = IC_TEST_TMP "/https-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    work_dir = dir;
    certs = work_dir + "/certs";
    int rc = 1;
    const ic_test::Run found = run_program({"/bin/sh", "-c", "command -v curl"});
    curl = found.out.substr(0, found.out.find('\n'));
    const ic_test::Run made = run_program({IC_SOURCE_DIR "/scripts/make-test-certs.sh", certs});
    if (made.status != 0 || curl.empty()) {
        printf("cannot make the test certificates (openssl) or find curl: %s\n", made.err.c_str());
    } else if (!serve("server")) {
        printf("SKIPPED: the InfluxDB server could not be started (see the lines above)\n");
        rc = 77;
    } else {
        // The first admin can be created without credentials.
        query("", std::string("CREATE USER admin WITH PASSWORD '") + admin_pw + "' WITH ALL PRIVILEGES", false);
        query("", "CREATE DATABASE lib");
        rc = RUN_ALL_TESTS();
    }
    stop_server();
    run_program({"/bin/rm", "-rf", dir});
    return rc;
}
