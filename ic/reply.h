// The reply to one request: its status line (interim replies skipped) and
// header, judged, and the reason a refusal gives.
#ifndef IC_REPLY_H
#define IC_REPLY_H

#include <cstddef>
#include <string>

namespace ic {

// The reply as read: the final response's status line first, then, for a
// refusal, its header and body, for the server's reason. Bounded: a larger
// reply is judged on its start.
struct reply_text {
    char bytes[16384];
    size_t got = 0;
    int last_errno = 0;  // of the read that ended the reply, 0 at its end
    bool ended = false;  // the stream ended or failed: nothing more is read
    size_t line_window = 0;  // the bytes the final status line was judged on
};

// Reads until the final status line is complete (it may come in several
// segments, after interim 1xx replies but 101, which are skipped; a line
// ends at its LF, a CR before it counting as its end), traces what came
// ("received bytes=N data=<...>", escaped as redact.h's trace), then reads
// on to the end of the header (within two seconds and half of what the
// push has left), and reports any status but 204 ("code N -->status
// line<--", N 0 for a line that is not "HTTP/1.1 NNN" or a reply that is
// none). Returns the status by its code, for an "HTTP/1.0 NNN" line too, or
// 0 when there is no final reply: no well-formed status line, one that
// holds a control character (a tab aside), or a header that holds a NUL or
// a CR but one before an LF.
int read_status(reply_text &r);

// What a refusal said beside its status.
struct refusal_reason {
    bool partial_write = false;  // the good lines were stored (InfluxDB's "partial write")
    bool about_data = false;     // the refusal is about the lines themselves: no later push heals it
    long long retry_after_ms = -1;  // what Retry-After asks for; -1: none, or not readable
};

// The final status line of what read_status read, as it may be printed.
std::string status_line(const reply_text &r);

// After a refusal's "code" line: reads the rest of the refusal (within 2 s
// and the push's limit), prints the server's reason, from the
// X-Influxdb-Error header, else the "error" string of a JSON body (by its
// Content-Length, or de-chunked), masked and escaped, and returns what it
// says.
refusal_reason report_reason(reply_text &r);

// After the final status line (and, for a refusal, report_reason): reads
// the rest of the reply, its header and its body (by Content-Length, or
// chunked to its last chunk, its framing as RFC 9112 has it; at most 64
// KiB), within 2 s and the push's limit, so that the connection ends where
// the reply does. True when it may carry the next request: an HTTP/1.1
// reply read to its end, with nothing after it (in this reader's buffer or
// TLS's), no "Connection: close" and no Content-Length in doubt (two that
// differ, or one that is no number).
bool read_to_reply_end(reply_text &r, int code);

// A proxy's answer to CONNECT, read to the blank line after its header and
// not a byte further (what follows is the tunnel's), within the push's
// limit, interim 1xx answers but 101 skipped (at most 32): its status (also
// of an "HTTP/1.0 NNN" line), or 0 when no well-formed answer came (as
// read_status judges one; err then says why, 0 at the end of the stream);
// the status line as it may be printed goes to `line`.
int read_tunnel_reply(std::string &line, int &err);

// True when what came looks like a TLS server's answer to plain HTTP: a TLS
// alert record, or the 400 that Go's and nginx's servers send.
bool plain_http_to_tls(const reply_text &r, int code);

}  // namespace ic

#endif  // IC_REPLY_H
