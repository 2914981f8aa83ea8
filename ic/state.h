// The client state that every call reads and writes, the fatal exit, and
// say(), the one writer of trace, warning and refusal lines.
#ifndef IC_STATE_H
#define IC_STATE_H

#include <netinet/in.h>

#include <cstddef>

namespace ic {

// A NUL-terminated text kept whole whatever its length: in `small` up to 63
// characters, in a heap buffer (allocated on first need, never released)
// beyond that.
struct name_text {
    char *text;  // nullptr until first set, then small or the heap buffer
    size_t len;
    size_t cap;
    char small[64];
};

// Makes room for n characters and the NUL (never shrinks).
__attribute__((noinline)) void grow_text(name_text &t, size_t n);
// Copies src whole.
void set_text(name_text &t, const char *src);
// The text, "" before it was first set.
inline const char *text_of(const name_text &t) { return t.text != nullptr ? t.text : ""; }

// Client state: zeroed at start, read and written by every call.
extern int debug;
extern char influx_hostname[1025];
extern char influx_ip[47];  // the first address as text (IPv6 needs up to 45 characters)
extern long influx_port;
extern char influx_database[257];
extern name_text influx_username;  // kept whole: tokens of 88 characters and more are common
extern name_text influx_password;
extern char *output;
extern long output_size;
extern long output_char;
extern char *influx_tags;
extern long influx_tags_len;  // strlen(influx_tags), kept so lines need no scan
extern int subended;
extern int first_sub;
extern int fields_closed;  // 1 from ic_subend to the next ic_sub or ic_measure: fields are dropped
extern name_text saved_section;
extern name_text saved_sub;
extern int sockfd;
extern sockaddr_storage serv_addr;  // the address the open connection was made to
// Every address of the server, in the order a push tries them.
extern sockaddr_storage *server_addrs;
extern long server_addr_count;

// Delivery settings, and the outcome of the last push that had something to
// send (0 before any; an HTTP status, or one of the IC_PUSH_ values).
extern long push_timeout;       // milliseconds for a whole push; 0: no limit
extern long hold_max;           // bytes kept after a push that may heal; 0: none kept
extern char precision[3];       // the server's name of the time unit, "" when not set
extern char timestamp_text[24]; // " <t>" that closes every line, "" when none
extern long timestamp_len;
extern int push_status;

// Compressed bodies (ic_gzip, compress.cpp): the level, 0 when off; the
// buffer the batch is compressed into at each push, kept from push to push
// (grown as needed, never shrunk) like the batch buffer; the length of the
// last compressed form.
extern int gzip_level;
extern char *gzip_buffer;
extern long gzip_capacity;
extern long gzip_length;

// Fixed stand-in for the password in every diagnostic line.
inline constexpr char password_mask[] = "********";

[[noreturn]] void error(const char *message);

// Writes one diagnostic to stderr; errno is left as it was.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);

// Test hook: returns the state to how a new process has it, freeing buffers.
void reset_state();

}  // namespace ic

#endif  // IC_STATE_H
