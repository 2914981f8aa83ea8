// The settings calls: the server and its credentials, the endpoint, and the
// delivery options that every later push reads.
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "connection.h"
#include "ic.h"
#include "proxy.h"
#include "resolve.h"
#include "servers.h"
#include "state.h"
#include "tls.h"

namespace ic {
namespace {

// Copies at most max characters of src into dst (which holds max + 1).
void bounded_copy(char *dst, const char *src, size_t max) {
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool has_control(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p < 32 || *p == 127) return true;
    }
    return false;
}

// What a host that was meant as something else may need: a URL's scheme or
// a port glued to it are common mistakes.
const char *host_hint(const char *host) {
    if (strstr(host, "://") != nullptr) return "give the host without a scheme";
    const char *colon = strrchr(host, ':');
    if (colon == nullptr || colon[1] == '\0' || strspn(colon + 1, "0123456789") != strlen(colon + 1)) return nullptr;
    // A name or IPv4 address before it (no other colon), or a bracketed IPv6 one.
    const bool before_is_host = memchr(host, ':', static_cast<size_t>(colon - host)) == nullptr ||
                                (host[0] == '[' && colon > host && colon[-1] == ']');
    return before_is_host ? "give the port as its own argument" : nullptr;
}

// Formats a fatal message about the host and ends the process, with a note
// after it: the hint, when the host has the look of one, and `why` (the
// resolver's reason, which stands beside a hint), or else `otherwise`.
[[noreturn]] void host_error(const char *format, const char *host, const char *why, const char *otherwise = nullptr) {
    char message[1280];
    snprintf(message, sizeof message, format, host);
    const char *hint = host_hint(host);
    std::string note = hint != nullptr ? hint : "";
    if (why != nullptr) note += std::string(note.empty() ? "" : "; ") + why;
    if (note.empty() && otherwise != nullptr) note = otherwise;
    error_with_note(message, note.c_str());
}

// The fatal line for a setting that would change the request if it were
// sent: a control character would end a header line early.
[[noreturn]] void refused_setting(const char *call, const char *what) {
    char message[256];
    snprintf(message, sizeof message, "%s: the %s holds a control character, bailing out", call, what);
    error(message);
}

// The fatal checks a server's or a proxy's host and port meet first; `who`
// names it in the message ("influx", "proxy").
void check_host_and_port(const char *who, const char *host, long port, long lowest) {
    if (port < lowest || port > 65535) {
        char message[96];
        snprintf(message, sizeof message, "%s port=%ld is out of range %ld..65535, bailing out", who, port, lowest);
        error(message);
    }
    // A control character would end a line of the request (Host, CONNECT)
    // early and let the rest of the text become headers of its own.
    if (has_control(host)) {
        char format[80];
        snprintf(format, sizeof format, "%s host=%%s holds a control character, bailing out\n", who);
        host_error(format, host, nullptr, "a host holds no control character (a line end read with it?)");
    }
}

// A host starting with a digit, '[' or ':' is meant as an address; anything
// else is a name, whatever it starts with (_influx, .x, UTF-8).
bool address_form(const char *host) {
    const char first = host[0];
    return (first >= '0' && first <= '9') || first == '[' || first == ':';
}

// A host name holds letters, digits, '-', '.' and '_' alone: the server's
// host goes into the request line, Host and CONNECT as it is, where a
// blank, '@', '/', '?', '#' or ':' would change what the request says.
bool host_name_form(const char *host) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p) {
        const unsigned char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

// What the fatal lines about a server's or a proxy's host say.
struct host_texts {
    const char *not_an_address;
    const char *no_address;  // a name with no address
    const char *no_lookup;   // a name that does not resolve
};

// Takes `host` into `slot`: as an address when it has the form of one
// (fatal when it is no valid address), else as a name looked up now (fatal
// when it does not resolve). A resolver that cannot answer yet (DNS not up
// at boot) is a warning: an agent started before the network must not die
// of it; `pending` is set so that the first push looks the name up again,
// as after a push that found no address. Returns 1 for a name.
int take_host(const char *host, const address_slot &slot, const host_texts &texts, int &pending) {
    pending = 0;
    if (address_form(host)) {
        sockaddr_storage address;
        if (!parse_address(host, address)) {
            host_error(texts.not_an_address, host, nullptr,
                       "an address is IPv4 (127.0.0.1) or IPv6, bare or in brackets (::1, [::1])");
        }
        keep_address(address, slot);
        return 0;
    }
    const int rc = lookup(host, -1, slot);
    if (rc == EAI_AGAIN) {
        forget_addresses(slot);
        pending = 1;
        say("warning: \"lookup failed for now, the first push looks it up again.\" host=%s reason=\"%s\"\n", host,
            lookup_error_text(rc));
    } else if (rc != 0) {
        const std::string why = std::string("the resolver says: ") + lookup_error_text(rc);
        host_error(rc == EAI_NODATA || rc == EAI_ADDRFAMILY ? texts.no_address : texts.no_lookup, host, why.c_str());
    }
    return 1;
}

// The fatal checks of a server's host and port (the first server's port
// may be 0, "not set").
void check_server_host(const char *host, long port, long lowest) {
    check_host_and_port("influx", host, port, lowest);
    if (!address_form(host) && !host_name_form(host)) {
        host_error("influx host=%s is not a host name, bailing out\n", host, nullptr,
                   "a host name holds letters, digits, '-', '.' and '_' only");
    }
}

// Takes the host of server s (set_server has copied it) into its addresses:
// fatal as the checks above say; a name through a proxy is not looked up
// (the proxy does that: behind it, this machine may have no resolver that
// knows it), and one the resolver cannot answer for yet is looked up again
// at its first push. True when a name was looked up now.
bool take_server_host(server &s) {
    const char *host = s.influx_hostname;
    const bool named = !address_form(host);
    const address_slot slot = slot_of(s);
    if (s.unix_path[0] != '\0') {
        // Reached by its socket's path: the host only names it.
        forget_addresses(slot);
        return false;
    }
    if (named && proxy_on()) {
        forget_addresses(slot);
        s.host_is_name = s.resolve_pending = 1;
        return false;
    }
    static const host_texts texts = {
        "influx host=%s is not a valid IPv4 or IPv6 address, bailing out\n",
        "influx host=%s to ip address convertion failed (empty list), bailing out\n",
        "influx host=%s to ip address convertion failed gethostbyname(), bailing out\n",
    };
    s.host_is_name = take_host(host, slot, texts, s.resolve_pending);
    return named && s.resolve_pending == 0;
}

}  // namespace
}  // namespace ic

using namespace ic;

extern "C" {

void ic_influx_database(const char *host, long port, const char *database) {
    if (ic::ignored_call()) return;  // from inside the log sink
    check_server_host(host, port, 0);  // 0: not set
    close_kept_connections(false);  // those kept for the old list
    // The list starts anew with this server; its wait stays, as one
    // server's always did across this call.
    const long failed_in_a_row = servers[0].failed_in_a_row;
    const long long not_before_ms = servers[0].not_before_ms;
    set_server(0, host, port);
    servers[0].failed_in_a_row = failed_in_a_row;
    servers[0].not_before_ms = not_before_ms;
    server_count = 1;
    bounded_copy(influx_database, database, sizeof influx_database - 1);
    const bool named = !address_form(host);
    if (debug) {
        say(named ? "ic_influx_by_hostname(host=%s,port=%ld,database=%s))\n" : "ic_influx(ipaddr=%s,port=%ld,database=%s))\n",
            host, port, database);
    }
    if (take_server_host(servers[0]) && debug) {
        say("ic_influx_by_hostname hostname=%s converted to ip address %s))\n", host, servers[0].influx_ip);
    }
}

void ic_add_server(const char *host, long port) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_add_server(host=%s,port=%ld)\n", host, port);
    if (server_count == 0) {
        // The database and everything else the servers share come with the first.
        say("warning: \"ic_add_server before ic_influx_database, ignored.\" host=%s\n", host);
        return;
    }
    if (server_count == servers_most) {
        say("warning: \"ic_add_server: at most 16 servers, ignored.\" host=%s port=%ld\n", host, port);
        return;
    }
    check_server_host(host, port, 1);
    server &s = servers[server_count];
    set_server(server_count, host, port);
    if (take_server_host(s) && debug) {
        say("ic_add_server hostname=%s converted to ip address %s\n", host, s.influx_ip);
    }
    ++server_count;
}

void ic_unix_socket(const char *path) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_unix_socket(%s)\n", path != nullptr ? path : "(null)");
    if (path == nullptr) path = "";
    server &s = servers[0];
    if (path[0] != '\0' && strlen(path) >= sizeof s.unix_path) {
        say("warning: \"ic_unix_socket: the path is longer than a socket's path may be, ignored.\" path=%s\n", path);
        return;
    }
    if (path[0] != '\0' && tls_wanted()) {
        // influxd serves plain HTTP on its socket, whose mode is its access control.
        say("warning: \"ic_unix_socket with ic_https refused: a server's socket speaks plain HTTP.\" path=%s\n", path);
        return;
    }
    close_kept_connections(false);  // one kept over the other way
    const bool was_socket = s.unix_path[0] != '\0';
    snprintf(s.unix_path, sizeof s.unix_path, "%s", path);
    // Back to TCP: the host is an address or a name to look up again.
    if (was_socket && path[0] == '\0' && server_count > 0) (void)take_server_host(s);
}

void ic_servers(int how) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_servers(%d)\n", how);
    if (how != IC_SERVERS_FAILOVER && how != IC_SERVERS_SPREAD && how != IC_SERVERS_EVERY) {
        say("warning: \"ic_servers: no such way, ignored.\" how=%d\n", how);
        return;
    }
    servers_how = how;
}

void ic_proxy(const char *host, long port, const char *user, const char *password) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) {
        say("ic_proxy(%s,%ld,%s,%s)\n", host != nullptr ? host : "(null)", port, user != nullptr ? user : "(null)",
            password != nullptr ? password_mask : "(null)");
    }
    close_kept_connections(false);  // those kept to the servers or the old proxy
    set_text(proxy_username, "");
    set_text(proxy_password, "");
    proxy_auth = 0;
    if (host == nullptr || host[0] == '\0') {
        proxy_hostname[0] = proxy_ip[0] = '\0';
        proxy_port = 0;
        proxy_is_name = proxy_resolve_pending = 0;
        return;
    }
    check_host_and_port("proxy", host, port, 1);
    bounded_copy(proxy_hostname, host, sizeof proxy_hostname - 1);
    static const host_texts texts = {
        "proxy host=%s is not a valid IPv4 or IPv6 address, bailing out\n",
        "proxy host=%s has no address, bailing out\n",
        "proxy host=%s does not resolve, bailing out\n",
    };
    proxy_is_name = take_host(host, proxy_slot(), texts, proxy_resolve_pending);
    proxy_port = port;
    if (user != nullptr) {
        set_text(proxy_username, user);
        set_text(proxy_password, password != nullptr ? password : "");
        proxy_auth = 1;
    }
}

void ic_influx_userpw(const char *user, const char *password) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_influx_userpw(username=%s,pssword=%s))\n", user, password_mask);
    set_text(influx_username, user);
    set_text(influx_password, password);
    userpw_given = 1;
}

void ic_timeout(long milliseconds) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_timeout(%ld)\n", milliseconds);
    push_timeout = milliseconds > 0 ? milliseconds : 0;
}

void ic_hold(long max_bytes) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_hold(%ld)\n", max_bytes);
    hold_max = max_bytes > 0 ? max_bytes : 0;
    update_cold_close();  // held lines get the clock's stamp
}

void ic_split(long max_bytes) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_split(%ld)\n", max_bytes);
    split_max = max_bytes > 0 ? max_bytes : 0;
}

void ic_basic_auth(int on) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_basic_auth(%d)\n", on);
    basic_auth = on != 0 ? 1 : 0;
}

void ic_token(const char *t) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_token(%s)\n", t != nullptr && t[0] != '\0' ? password_mask : "");
    if (t == nullptr) t = "";
    if (has_control(t)) refused_setting("ic_token", "token");
    set_text(token, t);
}

void ic_bucket(const char *org, const char *bucket) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_bucket(%s,%s)\n", org ? org : "(null)", bucket ? bucket : "(null)");
    if (org == nullptr) org = "";
    if (bucket == nullptr) bucket = "";
    if (has_control(org)) refused_setting("ic_bucket", "org");
    if (has_control(bucket)) refused_setting("ic_bucket", "bucket");
    set_text(bucket_org, org);
    set_text(bucket_name, bucket);
}

void ic_write_path(const char *path) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_write_path(%s)\n", path ? path : "(null)");
    if (path == nullptr) path = "";
    if (has_control(path)) refused_setting("ic_write_path", "path");
    // The path stands in the request line as it is: a blank would end it,
    // and '?' or '#' would change the query the library writes after it.
    if (path[0] != '\0' && (path[0] != '/' || strpbrk(path, " ?#") != nullptr)) {
        char message[1280];
        snprintf(message, sizeof message,
                 "ic_write_path: path=%.1024s must start with / and hold no blank, ? or #, bailing out", path);
        error(message);
    }
    set_text(write_path, path);
}

}  // extern "C"
