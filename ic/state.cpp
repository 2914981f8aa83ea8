// The client state, the fatal exit and the one writer of diagnostic lines.
#include "state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ic.h"

namespace ic {

int debug;
char influx_database[257];
name_text influx_username;
name_text influx_password;
char *output;
long output_size;
long output_char;
__attribute__((visibility("hidden"))) long output_lines;
char *influx_tags;
long influx_tags_len;
int subended;
int first_sub;
int fields_closed = fields_no_line;
name_text saved_section;
name_text saved_sub;
int sockfd;
sockaddr_storage serv_addr;
char proxy_hostname[1025];
char proxy_ip[47];
long proxy_port;
sockaddr_storage *proxy_addrs;
long proxy_addr_count;
int proxy_is_name;
int proxy_resolve_pending;
int proxy_auth;
name_text proxy_username;
name_text proxy_password;
long push_timeout;
long hold_max;
long split_max;
char precision[3];
long long timestamp_value;
char timestamp_text[32];
long timestamp_len;
int stamp_checked;
int trim;
int cold_close;
int push_status;
int basic_auth;
name_text token;
name_text bucket_org;
name_text bucket_name;
name_text write_path;
int userpw_given;
int bucket_warned;

namespace {

void plain_free(void *block, size_t /*size*/) { free(block); }

}  // namespace

void (*free_call)(void *block, size_t size) = plain_free;

void wipe_and_free(void *block, size_t size) {
    if (block == nullptr) return;
    explicit_bzero(block, size);
    free_call(block, size);
}

void grow_text(name_text &t, size_t n) {
    if (n < sizeof t.small) {  // the first use: the inline room is enough
        t.text = t.small;
        t.cap = sizeof t.small;
        return;
    }
    // Not realloc, which would leave the old block as it was.
    char *p = static_cast<char *>(malloc(n + 1));
    if (p == nullptr) error("failed to malloc() name buffer");
    if (t.text != nullptr) memcpy(p, t.text, t.len + 1);
    if (t.text == t.small) {
        explicit_bzero(t.small, sizeof t.small);
    } else {
        wipe_and_free(t.text, t.cap);
    }
    t.text = p;
    t.cap = n + 1;
}

void set_text(name_text &t, const char *src) {
    const size_t n = strlen(src);
    if (n + 1 > t.cap) {
        grow_text(t, n);
    } else if (n < t.len) {
        explicit_bzero(t.text + n + 1, t.len - n);
    }
    memcpy(t.text, src, n + 1);
    t.len = n;
}

void say(const char *format, ...) {
    int saved = errno;  // callers read errno after tracing
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized): va_start is just above; the analyzer misses it when say() is its entry point
    va_end(args);
    errno = saved;
}

namespace {

[[noreturn]] void fail(const char *message, const char *note) {
    const int saved = errno;
    fprintf(stderr, "error: \"%s\" errno=%d meaning=\"%s\"\n", message, saved, strerror(saved));
    if (note != nullptr) fprintf(stderr, "note: \"%s\"\n", note);
    if (sockfd != 0) {
        close(sockfd);
        sockfd = 0;
    }
    sleep(2);
    exit(1);
}

}  // namespace

void say_bytes(const char *text, size_t n) {
    const int saved = errno;
    fwrite(text, 1, n, stderr);
    errno = saved;
}

void error(const char *message) { fail(message, nullptr); }

void error_with_note(const char *message, const char *note) { fail(message, note); }

void update_cold_close() { cold_close = timestamp_len != 0 || hold_max > 0 || trim != 0; }

void reset_client_state() {
    if (sockfd != 0) close(sockfd);
    free(output);
    free(influx_tags);
    debug = 0;
    influx_database[0] = '\0';
    for (name_text *t : {&influx_username, &influx_password, &saved_section, &saved_sub, &token, &bucket_org,
                         &bucket_name, &write_path, &proxy_username, &proxy_password}) {
        if (t->text == t->small) {
            explicit_bzero(t->small, sizeof t->small);
        } else {
            wipe_and_free(t->text, t->cap);
        }
        *t = name_text{};
    }
    output = nullptr;
    output_size = output_char = output_lines = 0;
    influx_tags = nullptr;
    influx_tags_len = 0;
    subended = first_sub = 0;
    fields_closed = fields_no_line;
    sockfd = 0;
    memset(&serv_addr, 0, sizeof serv_addr);
    proxy_hostname[0] = proxy_ip[0] = '\0';
    proxy_port = 0;
    free(proxy_addrs);
    proxy_addrs = nullptr;
    proxy_addr_count = 0;
    proxy_is_name = proxy_resolve_pending = proxy_auth = 0;
    push_timeout = hold_max = split_max = timestamp_len = 0;
    timestamp_value = 0;
    precision[0] = timestamp_text[0] = '\0';
    stamp_checked = trim = cold_close = 0;
    push_status = 0;
    basic_auth = userpw_given = bucket_warned = 0;
    free_call = plain_free;
}

}  // namespace ic

extern "C" void ic_debug(int level) { ic::debug = level; }
