// HTTPS through OpenSSL: the client context that ic_https makes (its CA,
// TLS 1.2 at least, the server's certificate always checked), and for each
// push one TLS session over the push's own socket.
#include "tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connection.h"
#include "ic.h"
#include "servers.h"
#include "state.h"

namespace ic {
namespace {

SSL_CTX *context;           // from ic_https on
bool ca_unreadable;         // the CA file of ic_https was not read: nothing is trusted
SSL *session;               // while the push's connection is under TLS (parked with it when kept)
// Each server keeps the last session it gave (a TLS 1.2 session or ticket,
// a TLS 1.3 ticket), offered to it again so that it can skip the
// certificate and the full handshake; only to the host and port it came
// from, and only under the context (the CA) that checked it. Each TLS
// connection knows its server (SSL app data) for the callback that keeps it.
bool session_broken;        // a fatal error, or sockfd already gone: no close_notify
char failure[768];          // "push failed, TLS handshake: <reason>"
bool leaf_without_san;      // the server's certificate names no host in subjectAltName
char first_bytes[5];        // what the server sent first, to tell a plain-HTTP peer
size_t first_len;
BIO_METHOD *socket_method;  // made on first need, kept for the process, as OpenSSL keeps its own

// Records on their way out, gathered after the handshake so that one send()
// carries many: a record holds 16 KiB at most, and a send() per record costs
// the kernel more than encrypting it does.
constexpr size_t gather_cap = size_t{256} * 1024;
char *gathered;         // gather_cap bytes, allocated on first use
size_t gathered_len;    // bytes waiting in it
size_t gathered_sent;   // of them, sent already
bool gathering;         // from the end of the handshake to tls_close

// Sends what waits, as far as the socket takes it now: 1 when all went, 0
// when the socket is full, -1 on an error (errno set).
int send_gathered() {
    while (gathered_sent < gathered_len) {
        const ssize_t n = send(sockfd, gathered + gathered_sent, gathered_len - gathered_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            gathered_sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    gathered_len = gathered_sent = 0;
    return 1;
}

// The BIO under each session: send and recv on sockfd. OpenSSL's socket BIO
// writes with write(), which raises SIGPIPE when the server has reset the
// connection; this one sends with MSG_NOSIGNAL, as the plain push does. It
// never blocks: its callers wait, within the push's time limit.
int socket_write(BIO *b, const char *data, int len) {
    BIO_clear_retry_flags(b);
    const size_t n = static_cast<size_t>(len);
    if (gathering) {
        if (gathered_len + n > gather_cap) {
            if (send_gathered() < 0) return -1;
            // What is still waiting moves up front, to make room after it.
            memmove(gathered, gathered + gathered_sent, gathered_len - gathered_sent);
            gathered_len -= gathered_sent;
            gathered_sent = 0;
        }
        if (gathered_len + n <= gather_cap) {
            memcpy(gathered + gathered_len, data, n);
            gathered_len += n;
            return len;
        }
        if (gathered_len != 0) {  // the socket is full: OpenSSL comes back with the same bytes
            BIO_set_retry_write(b);
            return -1;
        }
        // More than the whole buffer (never a single record): straight out.
    }
    for (;;) {
        const ssize_t sent = send(sockfd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
        return -1;
    }
}

int socket_read(BIO *b, char *buf, int len) {
    BIO_clear_retry_flags(b);
    for (;;) {
        const ssize_t n = recv(sockfd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n > 0) {
            while (first_len < sizeof first_bytes && first_len < static_cast<size_t>(n)) {
                first_bytes[first_len] = buf[first_len];
                ++first_len;
            }
            return static_cast<int>(n);
        }
        if (n == 0) {
            // OpenSSL asks BIO_eof() to tell the end of the stream from a failure.
            BIO_set_flags(b, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
        return -1;
    }
}

long socket_ctrl(BIO *b, int cmd, long /*num*/, void * /*ptr*/) {
    if (cmd == BIO_CTRL_FLUSH) {
        BIO_clear_retry_flags(b);
        const int r = send_gathered();
        if (r == 0) BIO_set_retry_write(b);
        return r;
    }
    if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    return 0;
}

int socket_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO *new_socket_bio() {
    if (socket_method == nullptr) {
        socket_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "ic socket");
        if (socket_method == nullptr || BIO_meth_set_write(socket_method, socket_write) != 1 ||
            BIO_meth_set_read(socket_method, socket_read) != 1 || BIO_meth_set_ctrl(socket_method, socket_ctrl) != 1 ||
            BIO_meth_set_create(socket_method, socket_create) != 1) {
            error("failed to make the TLS socket layer");
        }
    }
    BIO *b = BIO_new(socket_method);
    if (b == nullptr) error("failed to malloc() the TLS socket layer");
    return b;
}

// OpenSSL's reason for the first error in its queue, "" when there is none.
const char *queued_reason(char *buf, size_t size) {
    const unsigned long e = ERR_peek_error();
    buf[0] = '\0';
    if (e == 0) return buf;
    // A failed system call (a CA file that does not open) has errno as its reason.
    if (ERR_SYSTEM_ERROR(e)) {
        snprintf(buf, size, "%s", strerror(static_cast<int>(ERR_GET_REASON(e))));
        return buf;
    }
    const char *r = ERR_reason_error_string(e);
    if (r != nullptr) {
        snprintf(buf, size, "%s", r);
    } else {
        ERR_error_string_n(e, buf, size);
    }
    return buf;
}

// Says why the handshake ended: OpenSSL's reason and, for a refused
// certificate, the result of the check.
void note_failure(int ssl_error, int err) {
    char reason[256];
    queued_reason(reason, sizeof reason);
    if (reason[0] == '\0') {
        if (ssl_error == SSL_ERROR_SYSCALL && err != 0) {
            snprintf(reason, sizeof reason, "%s", strerror(err));
        } else if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) {
            snprintf(reason, sizeof reason, "the server closed the connection");
        } else {
            snprintf(reason, sizeof reason, "failed (OpenSSL error %d)", ssl_error);
        }
    }
    const long verify = SSL_get_verify_result(session);
    char check[320] = "";
    if (verify != X509_V_OK) snprintf(check, sizeof check, " (%s)", X509_verify_cert_error_string(verify));
    // What the user can do about the two refusals a first setup meets most.
    const char *hint = "";
    if ((verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) && leaf_without_san) {
        hint = "; the certificate names no host in subjectAltName: reissue it with one";
    } else if (first_len == sizeof first_bytes && memcmp(first_bytes, "HTTP/", sizeof first_bytes) == 0) {
        hint = "; the server speaks plain HTTP: check the port, or do not call ic_https";
    }
    snprintf(failure, sizeof failure, "push failed, TLS handshake: %s%s%s%s", reason, check,
             ca_unreadable ? ", the CA file was not read" : "", hint);
    ERR_clear_error();
}

// Notes whether the server's own certificate (depth 0) names any host in
// subjectAltName: only those names are matched, never the Common Name.
int note_leaf(int preverify_ok, X509_STORE_CTX *store) {
    if (X509_STORE_CTX_get_error_depth(store) == 0) {
        auto *names = static_cast<GENERAL_NAMES *>(
            X509_get_ext_d2i(X509_STORE_CTX_get_current_cert(store), NID_subject_alt_name, nullptr, nullptr));
        leaf_without_san = names == nullptr || sk_GENERAL_NAME_num(names) == 0;
        GENERAL_NAMES_free(names);
    }
    return preverify_ok;
}

// Sets what the server's certificate must name: the host of
// ic_influx_database, as an address when it is one (parsed as the settings
// parsed it; no SNI then: it carries names only), else as a DNS name, also
// sent as SNI.
bool set_peer_name(SSL *s, const char *host) {
    sockaddr_storage a;
    if (parse_address(host, a)) {
        if (a.ss_family == AF_INET6) {
            const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
            return X509_VERIFY_PARAM_set1_ip(SSL_get0_param(s), v6.sin6_addr.s6_addr, 16) == 1;
        }
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        return X509_VERIFY_PARAM_set1_ip(SSL_get0_param(s), reinterpret_cast<const unsigned char *>(&v4.sin_addr), 4) == 1;
    }
    // As RFC 6125 and current clients have it: a certificate names its hosts
    // in subjectAltName, and a Common Name alone names none.
    SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return SSL_set_tlsext_host_name(s, host) == 1 && SSL_set1_host(s, host) == 1;
}

// After a call that did not go through: waits when OpenSSL wants the
// socket (true: call again). Otherwise, or when the wait fails, false with
// errno set; a fatal error also marks the session broken.
bool wait_or_fail(int ssl_error, int err) {
    if (ssl_error == SSL_ERROR_WANT_READ) return wait_socket(POLLIN);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return wait_socket(POLLOUT);
    session_broken = true;
    ERR_clear_error();
    errno = ssl_error == SSL_ERROR_SYSCALL && err != 0 ? err : EPROTO;
    return false;
}

// Sends all that waits, within the time limit: false (errno set) if it
// cannot.
bool flush_gathered() {
    for (;;) {
        const int r = send_gathered();
        if (r == 1) return true;
        if (r < 0) {
            session_broken = true;
            return false;
        }
        if (!wait_socket(POLLOUT)) return false;
    }
}

// OpenSSL hands over each new session of the connection (with TLS 1.3 a
// ticket may come after the handshake, with the reply): the newest is kept.
int keep_session(SSL *ssl, SSL_SESSION *s) {
    auto *to = static_cast<server *>(SSL_get_app_data(ssl));
    if (to == nullptr) return 0;  // not ours to keep
    SSL_SESSION_free(static_cast<SSL_SESSION *>(to->resumable));
    to->resumable = s;
    snprintf(to->resumable_for, sizeof to->resumable_for, "%s", host_port(*to).c_str());
    return 1;  // ours now
}

void forget_session(server &to) {
    SSL_SESSION_free(static_cast<SSL_SESSION *>(to.resumable));
    to.resumable = nullptr;
    to.resumable_for[0] = '\0';
}

// Offers the server's kept session when it is for this host and port and
// still good.
void offer_session(SSL *s, server &to) {
    auto *kept = static_cast<SSL_SESSION *>(to.resumable);
    if (kept == nullptr || !offer_sessions) return;
    if (strcmp(to.resumable_for, host_port(to).c_str()) != 0 || SSL_SESSION_is_resumable(kept) != 1) {
        forget_session(to);
        return;
    }
    (void)SSL_set_session(s, kept);
}

// Whether the server's first bytes began a TLS record (a content type of
// TLS 1.2 and 1.3, then a major version of 3), as far as they came.
bool tls_record_first() {
    const auto *b = reinterpret_cast<const unsigned char *>(first_bytes);
    if (first_len >= 1 && (b[0] < 0x14 || b[0] > 0x17)) return false;
    return first_len < 2 || b[1] == 0x03;
}

}  // namespace

bool offer_sessions = true;

bool tls_wanted() { return context != nullptr; }

bool tls_active() { return session != nullptr; }

tls_result tls_connect(server &to) {
    ERR_clear_error();
    failure[0] = '\0';
    session_broken = false;
    leaf_without_san = false;
    first_len = 0;
    // TLS writes whole records, and the first of the request follows the
    // handshake's last at once: Nagle would hold it until the server's
    // delayed ACK, some 40 ms.
    const int one = 1;
    setsockopt(sockfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    session = SSL_new(context);
    if (session == nullptr) error("failed to malloc() a TLS session");
    BIO *bio = new_socket_bio();
    SSL_set_bio(session, bio, bio);
    SSL_set_app_data(session, &to);
    offer_session(session, to);
    if (!set_peer_name(session, to.influx_hostname)) {
        snprintf(failure, sizeof failure, "push failed, TLS handshake: cannot check a certificate for host %.255s",
                 to.influx_hostname);
        session_broken = true;
        ERR_clear_error();
        errno = 0;
        return tls_refused;
    }
    for (;;) {
        const int r = SSL_connect(session);
        if (r == 1) break;
        const int err = errno;
        const int e = SSL_get_error(session, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (wait_socket(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) continue;
            session_broken = true;
            if (timed_out()) return tls_refused;  // the caller says so: out of time, not refused
            const int wait_err = errno;
            note_failure(SSL_ERROR_SYSCALL, wait_err);
            errno = wait_err;
            return tls_cut;
        }
        session_broken = true;
        // The end of the stream or a reset in the middle of the handshake is
        // the server going away, not a refusal: nothing was judged. Through
        // a proxy, bytes that are no TLS record came from the proxy (its own
        // answer after its 200), not from a server that refused.
        const bool cut =
            e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && (err == 0 || err == ECONNRESET || err == EPIPE)) ||
            (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
            (proxy_port != 0 && !tls_record_first());
        note_failure(e, err);
        errno = e == SSL_ERROR_SYSCALL ? err : 0;
        return cut ? tls_cut : tls_refused;
    }
    if (debug) say("tls: handshake done, %s%s\n", SSL_get_version(session), SSL_session_reused(session) == 1 ? ", resumed" : "");
    if (gathered == nullptr) {
        gathered = static_cast<char *>(malloc(gather_cap));
        if (gathered == nullptr) error("failed to malloc() the TLS send buffer");
    }
    gathering = true;
    return tls_ready;
}

ssize_t tls_send(const char *data, size_t len) {
    const int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    for (;;) {
        const int r = SSL_write(session, data, n);
        // All of it is encrypted; what is gathered goes now, as the reply
        // may be read next.
        if (r > 0) return flush_gathered() ? r : -1;
        const int err = errno;
        const int e = SSL_get_error(session, r);
        if (e == SSL_ERROR_ZERO_RETURN) {  // the server said it is done
            errno = EPIPE;
            return -1;
        }
        if (!wait_or_fail(e, err)) return -1;
    }
}

ssize_t tls_recv(char *buf, size_t len) {
    const int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    if (!flush_gathered()) return -1;  // anything SSL_write left, or a reply of OpenSSL's own
    for (;;) {
        const int r = SSL_read(session, buf, n);
        if (r > 0) return r;
        const int err = errno;
        const int e = SSL_get_error(session, r);
        // The end of the stream, with or without the server's close_notify:
        // the reply is judged on what came, as over plain TCP.
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if ((e == SSL_ERROR_SYSCALL && err == 0 && ERR_peek_error() == 0) ||
            (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
            session_broken = true;
            ERR_clear_error();
            return 0;
        }
        if (!wait_or_fail(e, err)) return -1;
    }
}

bool tls_holds_bytes() { return session != nullptr && (SSL_pending(session) > 0 || SSL_has_pending(session) == 1); }

bool tls_idle_intact() {
    char byte;
    const int r = SSL_read(session, &byte, 1);
    const bool intact = r <= 0 && SSL_get_error(session, r) == SSL_ERROR_WANT_READ && !tls_holds_bytes();
    if (!intact) session_broken = true;  // closed, alerted or spoken unasked: no close_notify goes
    ERR_clear_error();
    return intact;
}

void tls_close_quietly() {
    session_broken = true;
    tls_close();
}

void *tls_park() {
    SSL *parked = session;
    session = nullptr;
    gathering = false;  // all of it was sent: the exchange is over
    gathered_len = gathered_sent = 0;
    return parked;
}

void tls_unpark(void *parked) {
    if (parked == nullptr) return;
    session = static_cast<SSL *>(parked);
    session_broken = false;  // a connection is kept only when its exchange ended cleanly
    gathering = true;
}

void tls_close() {
    if (session == nullptr) return;
    // One try at close_notify, which the non-blocking socket takes now or
    // never; the server's own is not waited for.
    if (!session_broken && SSL_is_init_finished(session) == 1) {
        (void)SSL_shutdown(session);
        (void)send_gathered();
    }
    // A connection that ended without a TLS close (a server's or a
    // balancer's idle close, a reset) leaves its session good: OpenSSL would
    // otherwise spoil it at the free. One that a TLS error ended was spoiled
    // by OpenSSL when the alert went or came.
    if (SSL_is_init_finished(session) == 1) SSL_set_shutdown(session, SSL_get_shutdown(session) | SSL_SENT_SHUTDOWN);
    SSL_free(session);  // and its BIO; sockfd stays open for its owner to close
    session = nullptr;
    gathering = false;
    gathered_len = gathered_sent = 0;
    ERR_clear_error();
}

const char *tls_failure() { return failure[0] != '\0' ? failure : "push failed, TLS handshake"; }

void tls_reset() {
    session_broken = true;  // sockfd may be closed already: no I/O on it
    tls_close();
    for (server &s : servers) forget_session(s);
    SSL_CTX_free(context);
    context = nullptr;
    free(gathered);
    gathered = nullptr;
    ca_unreadable = false;
    failure[0] = '\0';
    offer_sessions = true;
}

}  // namespace ic

using namespace ic;

extern "C" void ic_https(const char *ca_file) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_https(%s)\n", ca_file != nullptr ? ca_file : "(null)");
    if (servers[0].unix_path[0] != '\0') {
        say("warning: \"ic_https over a Unix socket refused: a server's socket speaks plain HTTP.\" path=%s\n",
            servers[0].unix_path);
        return;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) error("failed to malloc() the TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, note_leaf);
    // Nothing here needs a renegotiation, and a server that starts one in
    // the middle of a push is refused.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Servers and balancers often end an idle connection without a TLS
    // close. OpenSSL would take that for an attack and spoil the session,
    // which the next connection is to resume; a reply cut short is told by
    // its own framing (Content-Length, chunked), as over plain TCP.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // AES-128 first, as Go and the browsers order the TLS 1.3 suites
    // (OpenSSL's own order puts AES-256 first): 10 AES rounds a block, not 14.
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    ERR_clear_error();
    ca_unreadable = false;
    char reason[256];
    if (ca_file != nullptr && ca_file[0] != '\0') {
        if (SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
            say("warning: \"cannot read CA file.\" file=%s reason=%s\n", ca_file, queued_reason(reason, sizeof reason));
            // Whatever it read before it failed goes too, and the system's
            // store is never a stand-in: no server is trusted.
            X509_STORE *empty = X509_STORE_new();
            if (empty == nullptr) error("failed to malloc() the TLS trust store");
            SSL_CTX_set_cert_store(ctx, empty);
            ca_unreadable = true;
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        say("warning: \"cannot read the system's trusted certificates.\" reason=%s\n",
            queued_reason(reason, sizeof reason));
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_session);
    ERR_clear_error();
    // Another CA: the connections and sessions that the old one checked go.
    close_kept_connections(false);
    for (server &s : servers) forget_session(s);
    SSL_CTX_free(context);
    context = ctx;
}
