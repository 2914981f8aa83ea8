// The library's process-wide state and internal routines, for the library
// itself and its tests. Not installed: callers use ic.h only.
#ifndef IC_INTERNAL_H
#define IC_INTERNAL_H

#include <netinet/in.h>
#include <sys/types.h>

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

// Client state: zeroed at start, read and written by every call.
extern int debug;
extern char influx_hostname[1025];
extern char influx_ip[17];
extern long influx_port;
extern char influx_database[257];
extern char influx_username[65];
extern char influx_password[65];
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
extern sockaddr_in serv_addr;

// Fixed stand-in for the password in every diagnostic line.
extern const char password_mask[];

constexpr long growth_step = 1048576;

// The socket calls of a push, replaceable by tests to inject failures, short
// transfers and interruptions; reset_state() puts the system's calls back.
extern ssize_t (*send_call)(int fd, const void *data, size_t len, int flags);
extern ssize_t (*recv_call)(int fd, void *data, size_t len, int flags);

[[noreturn]] void error(const char *message);
void ic_check(long reserve);
void remove_ending_comma_if_any();
int create_socket();

// Formats like printf("%.3f") / ("%lld") in the POSIX locale, without a
// terminator; return the length. buf needs 24 bytes for the integer and
// 330 for the double (the largest finite value has 309 integer digits).
size_t format_fixed3(char *buf, double value);
size_t format_long(char *buf, long long value);

// Appends the percent-encoded form of text (A-Z a-z 0-9 - . _ ~ kept) to out
// and returns the new end.
char *percent_encode(char *out, const char *text);

// Test hook: returns the state to how a new process has it, freeing buffers.
void reset_state();

}  // namespace ic

#endif  // IC_INTERNAL_H
