// A TLS server on loopback (127.0.0.1 or ::1) in a thread of the test or
// benchmark, through OpenSSL: it serves one connection at a time until it is
// destroyed, reads each request's header and Content-Length bytes of body,
// answers (with one reply for all, or with replies in turn) and closes, or
// waits for the next request; or it stalls, or closes without an answer.
// It records the server name the client sent (SNI) and, when asked, the
// request. Every wait is bounded, so a broken client cannot hang a test.
#ifndef IC_TEST_TLS_PEER_H
#define IC_TEST_TLS_PEER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ic_test {

class TlsPeer {
  public:
    enum Mode {
        answer,            // read the request, send the reply, close_notify, close
        stall,             // accept and never speak (until destroyed)
        close_unanswered,  // read the request, then close the socket: no reply, no close_notify
        renegotiate,       // read the request, renegotiate (TLS 1.2), answer only if the client took part
    };
    struct Options {
        Mode mode = answer;
        std::string reply = "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n\r\n";
        bool keep_request = true;  // false: count the bytes only (the benchmark's sink)
        bool ipv6 = false;         // listen on ::1 instead of 127.0.0.1
        int max_version = 0;       // e.g. TLS1_1_VERSION; 0: OpenSSL's own
        bool keep_open = false;    // answer request after request on a connection, until the client closes it
        bool close_notify = true;  // false: end each connection without a TLS close, as an idle timer may
        // When not empty, the replies in turn: request n (over all
        // connections) gets replies[n], the last one those after; each in
        // one record, as `reply` goes.
        std::vector<std::string> replies;
        // Bytes sent as they are (no record of their own) right after the
        // first reply's record, in the same TCP segment.
        std::string raw_after_first;
    };

    TlsPeer(const std::string &cert, const std::string &key, Options options) : options_(std::move(options)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("TLS peer: cannot load " + cert + " and " + key);
        }
        if (options_.max_version != 0) {
            SSL_CTX_set_max_proto_version(ctx_, options_.max_version);
            if (options_.max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx_, 0);  // or none is allowed
        }
        // Several records a read: the sink must keep up with a fast client. The
        // buffer stays OpenSSL's own size: each SSL_read moves what is left of
        // it to the front, which costs more the larger it is.
        SSL_CTX_set_read_ahead(ctx_, 1);
        fd_ = socket(options_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage addr{};
        socklen_t len;
        if (options_.ipv6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd_, 16) != 0) {
            const std::string why = strerror(errno);
            close(fd_);
            SSL_CTX_free(ctx_);
            throw std::runtime_error("TLS peer cannot listen: " + why);
        }
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port
                                    : reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
        thread_ = std::thread([this] { run(); });
    }
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;
    ~TlsPeer() {
        stop_ = true;
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }

    int port() const { return port_; }
    // Of the last connection whose handshake was done.
    std::string server_name() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sni_;
    }
    std::string request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }
    int handshakes() const { return handshakes_; }
    int requests() const { return requests_; }  // read whole, on every connection
    int resumed() const { return resumed_; }  // handshakes that took up an earlier session
    long long body_bytes() const { return body_bytes_; }  // of every request, all told

  private:
    // poll() bounded by the peer's stop and by 10 s without progress.
    bool wait(int fd, short events) {
        for (int i = 0; i < 100 && !stop_; ++i) {
            pollfd p{fd, events, 0};
            if (poll(&p, 1, 100) > 0) return true;
        }
        return false;
    }

    // One SSL call on a non-blocking socket, waited out within the bounds.
    template <typename Call>
    int io(SSL *ssl, int fd, Call call) {
        for (;;) {
            const int r = call();
            if (r > 0) return r;
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ && wait(fd, POLLIN)) continue;
            if (e == SSL_ERROR_WANT_WRITE && wait(fd, POLLOUT)) continue;
            return r;
        }
    }

    void serve(int c) {
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (options_.mode == stall) {
            while (!stop_) usleep(20000);
        } else if (io(ssl, c, [&] { return SSL_accept(ssl); }) == 1) {
            ++handshakes_;
            {
                const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                std::lock_guard<std::mutex> lock(mutex_);
                sni_ = name != nullptr ? name : "";
                request_.clear();
            }
            if (SSL_session_reused(ssl) == 1) ++resumed_;
            bool more = true;
            while (more && read_request(ssl, c) &&
                   (options_.mode == answer || (options_.mode == renegotiate && renegotiated(ssl, c)))) {
                const bool raw = answered_ == 0 && !options_.raw_after_first.empty();
                const std::string &reply =
                    options_.replies.empty() ? options_.reply
                                             : options_.replies[std::min(answered_, options_.replies.size() - 1)];
                ++answered_;
                int cork = 1;
                if (raw) setsockopt(c, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
                io(ssl, c, [&] { return SSL_write(ssl, reply.data(), static_cast<int>(reply.size())); });
                if (raw) {
                    send(c, options_.raw_after_first.data(), options_.raw_after_first.size(), MSG_NOSIGNAL);
                    cork = 0;
                    setsockopt(c, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
                }
                more = options_.keep_open;
            }
            if (options_.close_notify) SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
        close(c);
    }

    // Asks for a new handshake in the middle of the exchange and waits,
    // bounded, until it is done; false when the client refused it (its
    // no_renegotiation alert ends the connection).
    bool renegotiated(SSL *ssl, int c) {
        if (SSL_renegotiate(ssl) != 1 || io(ssl, c, [&] { return SSL_do_handshake(ssl); }) != 1) return false;
        char byte;
        for (int i = 0; i < 100 && SSL_renegotiate_pending(ssl) == 1; ++i) {
            const int r = SSL_read(ssl, &byte, 1);  // the client's handshake, read on the way
            if (r > 0 || SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !wait(c, POLLIN)) return false;
        }
        return SSL_renegotiate_pending(ssl) == 0;
    }

    bool read_request(SSL *ssl, int c) {
        std::vector<char> buf(1 << 20);
        std::string head;
        long long body_left = -1;  // unknown until the header is read
        while (body_left != 0) {
            const int n = io(ssl, c, [&] { return SSL_read(ssl, buf.data(), static_cast<int>(buf.size())); });
            if (n <= 0) return false;
            size_t got = static_cast<size_t>(n);
            if (options_.keep_request) {
                std::lock_guard<std::mutex> lock(mutex_);
                request_.append(buf.data(), got);
            }
            if (body_left < 0) {
                head.append(buf.data(), got);
                const size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                const size_t cl = head.find("Content-Length: ");
                const long long length = cl == std::string::npos ? 0 : std::stoll(head.substr(cl + 16));
                const long long already = static_cast<long long>(head.size() - (end + 4));
                body_bytes_ += already;
                body_left = std::max(0LL, length - already);
                head.clear();
            } else {
                body_bytes_ += n;
                body_left -= std::min(body_left, static_cast<long long>(n));
            }
        }
        ++requests_;
        return true;
    }

    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
            serve(c);
        }
    }

    Options options_;
    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::atomic<int> resumed_{0};
    std::atomic<int> requests_{0};
    std::atomic<long long> body_bytes_{0};
    size_t answered_ = 0;  // requests answered, on the peer's thread
    std::mutex mutex_;
    std::string sni_;
    std::string request_;
    std::thread thread_;
};

}  // namespace ic_test

#endif  // IC_TEST_TLS_PEER_H
