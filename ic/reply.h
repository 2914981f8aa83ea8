// The reply to one request: its status line (interim replies skipped) and
// the reason a refusal gives.
#ifndef IC_REPLY_H
#define IC_REPLY_H

#include <cstddef>

namespace ic {

// The reply as read: the final response's status line first, then, for a
// refusal, its header and body, for the server's reason. Bounded: a larger
// reply is judged on its start.
struct reply_text {
    char bytes[16384];
    size_t got = 0;
    int last_errno = 0;  // of the read that ended the reply, 0 at its end
};

// Reads until the final status line is complete (it may come in several
// segments, after interim 1xx replies but 101, which are skipped), traces it
// and reports any status but 204 ("code N -->status line<--", N 0 for a
// line that is not "HTTP/1.1 NNN"). Returns the status by its code, for an
// "HTTP/1.0 NNN" line too, or 0 when there is no well-formed final status
// line.
int read_status(reply_text &r);

// After a refusal's "code" line: reads the rest of the refusal (within 2 s
// and the push's limit) and prints the server's reason, from the
// X-Influxdb-Error header, else the "error" string of a JSON body.
void report_reason(reply_text &r);

// True when what came looks like a TLS server's answer to plain HTTP: a TLS
// alert record, or the 400 that Go's and nginx's servers send.
bool plain_http_to_tls(const reply_text &r, int code);

}  // namespace ic

#endif  // IC_REPLY_H
