// HTTPS left out (-DIC_HTTPS=OFF, no OpenSSL): no push asks for TLS, and
// ic_https is fatal, since a program that asked for HTTPS must never send
// its password in plain text instead.
#include <cerrno>

#include "ic.h"
#include "state.h"
#include "tls.h"

namespace ic {

bool offer_sessions = true;
bool tls_wanted() { return false; }
tls_result tls_connect(server & /*to*/) { return tls_refused; }
bool tls_active() { return false; }

ssize_t tls_send(const char * /*data*/, size_t /*len*/) {
    errno = ENOTSUP;
    return -1;
}

ssize_t tls_recv(char * /*buf*/, size_t /*len*/) {
    errno = ENOTSUP;
    return -1;
}

void tls_close() {}
void tls_close_quietly() {}
void *tls_park() { return nullptr; }
void tls_unpark(void * /*parked*/) {}
bool tls_holds_bytes() { return false; }
bool tls_idle_intact() { return false; }
const char *tls_failure() { return "push failed, TLS handshake"; }
void tls_reset() {}

}  // namespace ic

extern "C" void ic_https(const char *ca_file) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (ic::debug) ic::say("ic_https(%s)\n", ca_file != nullptr ? ca_file : "(null)");
    errno = ENOTSUP;
    ic::error("ic_https: this build has no HTTPS (built with IC_HTTPS=OFF)");
}
