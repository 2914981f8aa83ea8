// The HTTP request of one part of a push: its header (endpoint, query,
// credentials, lengths), the trace copy with every secret masked, and
// sending it with its body.
#ifndef IC_REQUEST_H
#define IC_REQUEST_H

#include <cstddef>

#include "state.h"

namespace ic {

struct server;

// The unit that the request names in &precision=, "" when ic_precision was
// not called: the /write names ("n" for "us", whose stamps are written in
// nanoseconds), or under ic_bucket those of /api/v2/write.
const char *request_precision();


// The value of an Authorization header of the Basic scheme (the base64 of
// user:password; ic_basic_auth sends that of ic_influx_userpw) into out,
// which holds basic_credential_room() bytes; returns its length.
size_t basic_credential(const name_text &user, const name_text &password, char *out);

// "Proxy-Authorization: Basic <base64 of user:password>\r\n" of ic_proxy's
// credentials (the mask in the place of the credential when `masked`), or
// nothing when it has none; the end. It takes proxy_credentials_room() bytes.
char *put_proxy_credentials(char *p, bool masked);
size_t proxy_credentials_room();
size_t basic_credential_room(const name_text &user, const name_text &password);

// The warnings of sends that failed, held back on a kept connection: if
// the server had closed it, the part goes again on a new one, and the
// caller never hears of the first.
struct send_failures {
    bool header = false, body = false;
    int header_errno = 0, body_errno = 0;
};
void warn_send_failures(const send_failures &f);

// Sends to server s the header and then `body` (`length` bytes: the part's text at
// `text`, `text_length` bytes, or its compressed form), with the traces of
// each step and a warning for a send that fails (into `held` instead, when
// it is not nullptr): 0 when the reply is to be read (all of it went, or
// `whole` is false and send_errno says why), or IC_PUSH_TIMED_OUT.
int send_request(const server &s, const char *body, long length, const char *text, long text_length, bool &whole,
                 int &send_errno, send_failures *held = nullptr);

}  // namespace ic

#endif  // IC_REQUEST_H
