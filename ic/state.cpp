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
name_text escape_scratch[4];
int plain_section;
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
int cold_calls;
int escape;
int in_sink;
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

// The size must cover the whole allocation, since only that many bytes are wiped. Null is
// accepted, so a text that was never set can be passed as it is.
void wipe_and_free(void *block, size_t size) {
    if (block == nullptr) return;
    explicit_bzero(block, size);
    free_call(block, size);
}

// set_text comes here only when n + 1 exceeds cap. With the 64-byte inline room, 63 characters
// still fit, while 64 take a heap block of 65 bytes.
void grow_text(name_text &t, size_t n) {
    if (n < sizeof t.small) {  // the first use: the inline room is enough
        t.text = t.small;
        t.cap = sizeof t.small;
        return;
    }
    // Not realloc, which would leave the old block as it was.
    char *p = static_cast<char *>(malloc(n + 1));
    if (p == nullptr) error("failed to malloc() name buffer");
    // The old length still applies here, and the extra byte carries the NUL. A text first set to a
    // long value has nothing to copy.
    if (t.text != nullptr) memcpy(p, t.text, t.len + 1);
    if (t.text == t.small) {
        explicit_bzero(t.small, sizeof t.small);
    } else {
        wipe_and_free(t.text, t.cap);
    }
    t.text = p;
    t.cap = n + 1;
}

// src must not point into t's own text, which may be freed or wiped before the copy.
void set_text(name_text &t, const char *src) {
    const size_t n = strlen(src);
    if (n + 1 > t.cap) {
        grow_text(t, n);
    } else if (n < t.len) {
        // Going from 10 characters to 4 wipes the 6 bytes at offsets 5 to 10, the old NUL
        // included.
        explicit_bzero(t.text + n + 1, t.len - n);
    }
    memcpy(t.text, src, n + 1);
    t.len = n;
}

namespace {

// The sink of ic_log (nullptr: stderr) and its argument.
void (*log_sink)(int kind, const char *line, void *arg);
void *log_arg;

// The line being put together for the sink: the text since the last line
// feed, and the gravest kind of the pieces that wrote it.
struct log_line {
    char *text;
    size_t len;
    size_t cap;
    int kind;
};
log_line pending;

int kind_of(const char *text) {
    auto starts = [text](const char *word) { return strncmp(text, word, strlen(word)) == 0; };
    if (starts("warning: ") || starts("code ") || starts("reason ")) return IC_LOG_WARNING;
    if (starts("error: ")) return IC_LOG_ERROR;
    if (starts("note: ")) return IC_LOG_NOTE;
    return IC_LOG_TRACE;
}

// Hands the pending line to the sink and empties it. Calls the sink makes
// meanwhile are ignored (in_sink), so it cannot recurse.
void deliver_pending() {
    static char empty[1] = "";
    char *line = pending.text != nullptr ? pending.text : empty;
    line[pending.len] = '\0';
    const int kind = pending.kind;
    pending.len = 0;
    pending.kind = IC_LOG_TRACE;
    const int saved = errno;
    in_sink = 1;
    update_cold_close();
    log_sink(kind, line, log_arg);
    in_sink = 0;
    update_cold_close();
    errno = saved;
}

// Adds n bytes to the pending line; false when there is no memory for them.
bool add_to_pending(const char *text, size_t n) {
    if (pending.len + n + 1 > pending.cap) {
        size_t cap = pending.cap != 0 ? pending.cap : 256;
        while (cap < pending.len + n + 1) cap *= 2;
        char *p = static_cast<char *>(realloc(pending.text, cap));
        if (p == nullptr) return false;
        pending.text = p;
        pending.cap = cap;
    }
    memcpy(pending.text + pending.len, text, n);
    pending.len += n;
    return true;
}

// Text of one diagnostic for the sink, cut at its line feeds: each line that
// it ends goes to the sink, what follows its last one waits for the next.
void to_sink(const char *text, size_t n, int kind) {
    while (n > 0) {
        const char *nl = static_cast<const char *>(memchr(text, '\n', n));
        const size_t piece = nl != nullptr ? static_cast<size_t>(nl - text) : n;
        if (!add_to_pending(text, piece)) {
            // No memory for the line: stderr still gets its text.
            fwrite(text, 1, n, stderr);
            return;
        }
        if (kind > pending.kind) pending.kind = kind;
        if (nl == nullptr) return;
        deliver_pending();
        text = nl + 1;
        n -= piece + 1;
    }
}

// A formatted diagnostic for the sink, in a buffer of the stack while it is
// short.
void vsay_to_sink(int kind_given, const char *format, va_list args) {
    char small[1024];
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(small, sizeof small, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized): as in say()
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        to_sink(small, static_cast<size_t>(n), kind_given >= 0 ? kind_given : kind_of(small));
    } else if (n >= 0) {
        char *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (big == nullptr) {
            vfprintf(stderr, format, again);  // no memory for the line: stderr still gets its text
        } else {
            vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
            to_sink(big, static_cast<size_t>(n), kind_given >= 0 ? kind_given : kind_of(big));
            free(big);
        }
    }
    va_end(again);
}

__attribute__((format(printf, 2, 3))) void say_kind(int kind, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (log_sink == nullptr) {
        vfprintf(stderr, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized): as in say()
    } else {
        vsay_to_sink(kind, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized): as in say()
    }
    va_end(args);
}

}  // namespace

void say(const char *format, ...) {
    if (in_sink != 0) return;  // a call from the sink: the library does nothing
    int saved = errno;  // callers read errno after tracing
    va_list args;
    va_start(args, format);
    if (log_sink == nullptr) {
        vfprintf(stderr, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized): va_start is just above; the analyzer misses it when say() is its entry point
    } else {
        vsay_to_sink(-1, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized): as above
    }
    va_end(args);
    errno = saved;
}

namespace {

[[noreturn]] void fail(const char *message, const char *note) {
    const int saved = errno;
    say_kind(IC_LOG_ERROR, "error: \"%s\" errno=%d meaning=\"%s\"\n", message, saved, strerror(saved));
    if (note != nullptr) say_kind(IC_LOG_NOTE, "note: \"%s\"\n", note);
    if (log_sink != nullptr && pending.len != 0) deliver_pending();
    if (sockfd != 0) {
        close(sockfd);
        sockfd = 0;
    }
    sleep(2);
    exit(1);
}

}  // namespace

void say_bytes(const char *text, size_t n) {
    if (in_sink != 0) return;
    const int saved = errno;
    if (log_sink == nullptr) {
        fwrite(text, 1, n, stderr);
    } else {
        to_sink(text, n, IC_LOG_TRACE);
    }
    errno = saved;
}

void error(const char *message) { fail(message, nullptr); }

void error_with_note(const char *message, const char *note) { fail(message, note); }

void update_cold_close() {
    cold_close = timestamp_len != 0 || hold_max > 0 || trim != 0 || debug != 0 || in_sink != 0;
    cold_calls = (debug != 0 ? cold_trace : 0) | (escape != 0 ? cold_escape : 0) | (in_sink != 0 ? cold_sink : 0);
}

void reset_client_state() {
    if (sockfd != 0) close(sockfd);
    free(output);
    free(influx_tags);
    debug = 0;
    influx_database[0] = '\0';
    for (name_text *t : {&influx_username, &influx_password, &saved_section, &saved_sub, &token, &bucket_org,
                         &bucket_name, &write_path, &proxy_username, &proxy_password, &escape_scratch[0],
                         &escape_scratch[1], &escape_scratch[2], &escape_scratch[3]}) {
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
    stamp_checked = trim = cold_close = cold_calls = escape = in_sink = plain_section = 0;
    log_sink = nullptr;
    log_arg = nullptr;
    free(pending.text);
    pending = log_line{};
    push_status = 0;
    basic_auth = userpw_given = bucket_warned = 0;
    free_call = plain_free;
}

}  // namespace ic

extern "C" {

void ic_debug(int level) {
    if (ic::ignored_call()) return;
    ic::debug = level;
    ic::update_cold_close();
}

void ic_log(void (*sink)(int kind, const char *line, void *arg), void *arg) {
    if (ic::ignored_call()) return;
    // An unfinished line belongs to the sink that got its first pieces.
    if (ic::log_sink != nullptr && ic::pending.len != 0) ic::deliver_pending();
    ic::log_sink = sink;
    ic::log_arg = sink != nullptr ? arg : nullptr;
}

}  // extern "C"
