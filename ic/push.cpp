// The server settings and the push: the request, the reply, the outcome.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "batch.h"
#include "connection.h"
#include "format.h"
#include "ic.h"
#include "state.h"

namespace ic {
namespace {

// Copies at most max characters of src into dst (which holds max + 1).
void bounded_copy(char *dst, const char *src, size_t max) {
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The request header, with the password percent-encoded, or with the mask
// as it is for the trace copy.
size_t format_header(char *buf, size_t size, bool masked) {
    char *p = buf;
    p = put(p, "POST /write?db=", 15);
    p = percent_encode(p, influx_database);
    p = put(p, "&u=", 3);
    p = percent_encode(p, influx_username);
    p = put(p, "&p=", 3);
    p = masked ? put(p, password_mask, sizeof password_mask - 1) : percent_encode(p, influx_password);
    int n = snprintf(p, size - static_cast<size_t>(p - buf), " HTTP/1.1\r\nHost: %s:%ld\r\nContent-Length: %ld\r\n\r\n",
                     influx_hostname, influx_port, output_char);
    return static_cast<size_t>(p - buf) + static_cast<size_t>(n);
}

// Judges only a well-formed "HTTP/1.1 NNN" start; anything else gives 0.
int status_code(const char *reply) {
    if (strncmp(reply, "HTTP/1.1 ", 9) != 0) return 0;
    for (int i = 9; i < 12; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return 0;
    }
    const char after = reply[12];
    if (after != ' ' && after != '\r' && after != '\n' && after != '\0') return 0;
    return (reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0');
}

void read_reply() {
    char reply[1024];
    memset(reply, 0, sizeof reply);
    size_t got = 0;
    // Until the status line is complete: it may come in several segments.
    while (got < sizeof reply - 1) {
        ssize_t n = recv_call(sockfd, reply + got, sizeof reply - 1 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const bool line_ended = memchr(reply + got, '\r', static_cast<size_t>(n)) != nullptr ||
                                memchr(reply + got, '\n', static_cast<size_t>(n)) != nullptr;
        got += static_cast<size_t>(n);
        if (line_ended) break;
    }
    if (got == 0) return;
    reply[got] = '\0';
    if (debug) say("received bytes=%d data=<%s>\n", static_cast<int>(got), reply);
    const int code = status_code(reply);
    // The status line ends at its first CR or LF, whichever the server used.
    const size_t line_len = strcspn(reply, "\r\n");
    reply[line_len] = '\0';
    const char *reason = line_len > 13 ? reply + 13 : "";
    if (debug == 2) say("http-code=%d text=%s [204=Success]\n", code, reason);
    if (code != 204) say("code %d -->%s<--\n", code, reply);
}


}  // namespace
}  // namespace ic

using namespace ic;

extern "C" {

void ic_influx_database(const char *host, long port, const char *database) {
    if (port < 0 || port > 65535) {
        char message[96];
        snprintf(message, sizeof message, "influx port=%ld is out of range 0..65535, bailing out", port);
        error(message);
    }
    // A control character would end the Host header line early and let the
    // rest of the text become headers of its own.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p) {
        if (*p < 32 || *p == 127) {
            char message[1280];
            snprintf(message, sizeof message, "influx host=%s holds a control character, bailing out\n", host);
            error(message);
        }
    }
    influx_port = port;
    bounded_copy(influx_database, database, sizeof influx_database - 1);
    const char first = host[0];
    if (first >= '0' && first <= '9') {
        if (debug) say("ic_influx(ipaddr=%s,port=%ld,database=%s))\n", host, port, database);
        bounded_copy(influx_hostname, host, sizeof influx_hostname - 1);
        bounded_copy(influx_ip, host, sizeof influx_ip - 1);
        return;
    }
    if (debug) say("ic_influx_by_hostname(host=%s,port=%ld,database=%s))\n", host, port, database);
    bounded_copy(influx_hostname, host, sizeof influx_hostname - 1);
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) {
        bounded_copy(influx_ip, host, sizeof influx_ip - 1);
        return;
    }
    hostent *entry = gethostbyname(host);
    char message[1280];
    if (entry == nullptr) {
        snprintf(message, sizeof message,
                 "influx host=%s to ip address convertion failed gethostbyname(), bailing out\n", host);
        error(message);
    }
    if (entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        snprintf(message, sizeof message, "influx host=%s to ip address convertion failed (empty list), bailing out\n",
                 host);
        error(message);
    }
    in_addr address;
    memcpy(&address, entry->h_addr_list[0], sizeof address);
    bounded_copy(influx_ip, inet_ntoa(address), sizeof influx_ip - 1);
    if (debug) say("ic_influx_by_hostname hostname=%s converted to ip address %s))\n", host, influx_ip);
}

void ic_influx_userpw(const char *user, const char *password) {
    if (debug) say("ic_influx_userpw(username=%s,pssword=%s))\n", user, password_mask);
    bounded_copy(influx_username, user, sizeof influx_username - 1);
    bounded_copy(influx_password, password, sizeof influx_password - 1);
}

void ic_push(void) {
    if (output_char == 0) return;
    if (influx_port == 0) error("influx port is not set, bailing out");
    if (debug) say("ic_push() size=%ld\n", output_char);
    if (create_socket() != 1) {
        if (debug) say("socket create failed\n");
        empty_batch();
        return;
    }
    // Encoded database, user and password can take three bytes per character.
    char header[2560];
    const size_t header_len = format_header(header, sizeof header, false);
    if (debug) {
        char masked[2560];
        const size_t masked_len = format_header(masked, sizeof masked, true);
        say("buffer size=%ld\nbuffer=<%s>\n", static_cast<long>(masked_len), masked);
    }
    if (!send_all(sockfd, header, header_len)) say("warning: \"write post to sockfd failed.\" errno=%d\n", errno);

    const long total = output_char;
    long sent = 0;
    if (debug == 2) say("output size=%ld output=\n<%s>\n", total, output);
    while (sent < total) {
        ssize_t n = send_call(sockfd, output + sent, static_cast<size_t>(total - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (debug) say("written=%ld bytes sent=%ld total=%ld\n", static_cast<long>(n), sent, total);
        if (n <= 0) {
            say("warning: \"write body to sockfd failed.\" errno=%d\n", errno);
            break;
        }
        sent += n;
    }
    read_reply();
    close(sockfd);
    sockfd = 0;
    if (debug) say("ic_push complete\n");
    empty_batch();
}

}  // extern "C"

