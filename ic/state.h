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

// Makes room for n characters and the NUL (never shrinks), keeping the text;
// the room it leaves is wiped (texts may be secrets).
__attribute__((noinline)) void grow_text(name_text &t, size_t n);
// Copies src whole; what is left of a longer text before is wiped.
void set_text(name_text &t, const char *src);
// The text, "" before it was first set.
inline const char *text_of(const name_text &t) { return t.text != nullptr ? t.text : ""; }

// Client state: zeroed at start, read and written by every call.
extern int debug;
extern char influx_database[257];
extern name_text influx_username;  // kept whole: tokens of 88 characters and more are common
extern name_text influx_password;
extern char *output;
extern long output_size;
extern long output_char;
// Complete lines in the batch: one more at each line's close, so that a push
// that delivers or keeps the batch whole need not count them.
extern long output_lines __attribute__((visibility("hidden")));
extern char *influx_tags;
extern long influx_tags_len;  // strlen(influx_tags), kept so lines need no scan
extern int subended;
extern int first_sub;
// Whether a field has a line to go on: fields_open (0) from ic_measure or
// ic_sub to the line's close; after ic_subend (and an ic_measureend that
// follows it) fields_after_subend; at start and after ic_measureend
// fields_no_line. Fields are dropped but while 0.
enum { fields_open = 0, fields_after_subend = 1, fields_no_line = 2 };
extern int fields_closed;
extern name_text saved_section;  // the open measurement's name as the caller gave it
extern name_text saved_sub;
extern name_text escape_scratch[4];  // the escaped names of one call (ic_escape)
// 1 when ic_measure under ic_escape found the open measurement's name in no
// need of an escape, even as a key (so its sub-lines' stem needs none); 0
// otherwise, and whenever ic_escape is called.
extern int plain_section;
extern int sockfd;
extern sockaddr_storage serv_addr;  // the address the open connection was made to

// The HTTP proxy of ic_proxy, in the same shape: its host as given ("" when
// none), port, addresses, and credentials (proxy_auth 0: none).
extern char proxy_hostname[1025];
extern char proxy_ip[47];
extern long proxy_port;
extern sockaddr_storage *proxy_addrs;
extern long proxy_addr_count;
extern int proxy_is_name;
extern int proxy_resolve_pending;
extern int proxy_auth;
extern name_text proxy_username;
extern name_text proxy_password;

// A host's addresses where the resolver puts them: the server's or the
// proxy's.
struct address_slot {
    sockaddr_storage *&list;
    long &count;
    char *ip;  // the first address as text
    size_t ip_size;
};
inline address_slot proxy_slot() { return {proxy_addrs, proxy_addr_count, proxy_ip, sizeof proxy_ip}; }

// Delivery settings, and the outcome of the last push that had something to
// send (0 before any; an HTTP status, or one of the IC_PUSH_ values).
extern long push_timeout;        // milliseconds for a whole push; 0: no limit
extern long hold_max;            // bytes kept after a push that may heal; 0: none kept
extern long split_max;           // ic_split: most line text per request; 0: no limit
extern char precision[3];        // the unit as ic_precision named it ("s", "ms", "us", "ns"), "" when not set
extern long long timestamp_value;  // of ic_timestamp, 0 when none
extern char timestamp_text[32];  // " <t>" that closes every line (in ns for "us"), "" when none
extern long timestamp_len;
extern int stamp_checked;        // 0 while the next stamp given is to be checked against the clock
extern int trim;                 // ic_trim: lines end in "\n", not "   \n"
// Not 0 when closing a line takes more than "   \n": a stamp (given, or the
// clock's under ic_hold) or ic_trim; or when the close has more to do than
// close: a trace (ic_debug), or a call from inside the log sink (ignored).
// One test keeps the usual close fast.
extern int cold_close;
// Not 0 when a line-building call (ic_measure, ic_sub, the fields) has more
// to do than append what it is given: a trace (ic_debug), escapes
// (ic_escape), or a call from inside the log sink (ignored), one bit each.
// One test keeps the usual call fast.
enum { cold_trace = 1, cold_escape = 2, cold_sink = 4 };
extern int cold_calls;
extern int escape;   // ic_escape: names are escaped
extern int in_sink;  // the log sink of ic_log runs: every call that changes something returns at once
extern int push_status;

// How the request names the endpoint and the credentials (ic_basic_auth,
// ic_token, ic_bucket, ic_write_path); all off, the request of /write with
// u= and p=.
extern int basic_auth;
extern name_text token;         // "" when off
extern name_text bucket_org;
extern name_text bucket_name;   // "" when pushes go to /write
extern name_text write_path;    // "" for the endpoint's own path
extern int userpw_given;        // ic_influx_userpw was called
extern int bucket_warned;       // the warning about credentials under ic_bucket was given

// Frees a heap block of `size` bytes (as allocated) that held a secret, once
// it is wiped whole (explicit_bzero, which the compiler keeps), through
// free_call: a test may replace it to see what the block still held.
// reset_client_state() puts the plain free back.
extern void (*free_call)(void *block, size_t size);
void wipe_and_free(void *block, size_t size);

// Fixed stand-in for the password in every diagnostic line.
inline constexpr char password_mask[] = "********";

[[noreturn]] void error(const char *message);

// Writes one diagnostic to stderr, or to the sink of ic_log line by line; its
// kind there is its text's first word ("warning:", "code", "reason": a
// warning; "error:"; "note:"; anything else a trace). errno is left as it
// was. Inside the sink it writes nothing.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);
// Writes n bytes of text as they are, for a dump that may be longer than a
// printf precision can count: a trace.
void say_bytes(const char *text, size_t n);

// Like error(), with one line after the error line, before the pause, that
// says why or what to do: "note: \"<note>\"".
[[noreturn]] void error_with_note(const char *message, const char *note);

// Sets cold_close and cold_calls from the settings that make them cold.
void update_cold_close();

// Whether a public call must return at once: the log sink is running.
inline bool ignored_call() { return __builtin_expect(in_sink != 0, 0); }

// Returns this file's state to how a new process has it, freeing its
// buffers. The test hook reset_state() (delivery.cpp) calls it and the
// other layers' own resets.
void reset_client_state();

// Test hook: the whole library as a new process has it.
void reset_state();

}  // namespace ic

#endif  // IC_STATE_H
