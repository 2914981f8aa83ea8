// Name lookups through getaddrinfo, and at push time through glibc's
// getaddrinfo_a, which runs the lookup on a thread of its own so that a
// resolver that does not answer cannot hold the push past its bound.
#include "resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "connection.h"
#include "state.h"

namespace ic {
namespace {

// Makes room for `count` addresses in the slot, zeroed, in place of the
// old ones.
sockaddr_storage *new_addresses(long count, const address_slot &into) {
    const size_t size = static_cast<size_t>(count) * sizeof(sockaddr_storage);
    void *p = realloc(into.list, size);
    if (p == nullptr) error("failed to realloc() address list");
    memset(p, 0, size);
    into.list = static_cast<sockaddr_storage *>(p);
    into.count = count;
    return into.list;
}

// Keeps every address of the list, in the resolver's order: 0, or
// EAI_NODATA when it holds none that fits.
int keep(const addrinfo *list, const address_slot &into) {
    long count = 0;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) count += a->ai_addrlen <= sizeof(sockaddr_storage);
    if (count == 0) return EAI_NODATA;
    sockaddr_storage *addrs = new_addresses(count, into);
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen <= sizeof(sockaddr_storage)) memcpy(addrs++, a->ai_addr, a->ai_addrlen);
    }
    address_text(into.list[0], into.ip, into.ip_size);
    return 0;
}

addrinfo stream_hints() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    return hints;
}

// A lookup of getaddrinfo_a. The resolver's thread writes into it until it
// is done, so one that outlived its wait is kept (in `stray`) until then.
struct async_lookup {
    gaicb request;
    addrinfo hints;
    async_lookup *next;
    char name[1];  // the host, allocated with the rest
};
async_lookup *stray;

void free_lookup(async_lookup *l) {
    if (l->request.ar_result != nullptr) freeaddrinfo(l->request.ar_result);
    free(l);
}

// Frees the stray lookups that are done by now.
void reap() {
    for (async_lookup **at = &stray; *at != nullptr;) {
        async_lookup *l = *at;
        if (gai_error(&l->request) == EAI_INPROGRESS) {
            at = &l->next;
            continue;
        }
        *at = l->next;
        free_lookup(l);
    }
}

int lookup_within(const char *host, long wait_ms, const address_slot &into) {
    reap();
    const size_t n = strlen(host);
    auto *l = static_cast<async_lookup *>(calloc(1, sizeof(async_lookup) + n));
    if (l == nullptr) error("failed to malloc() a lookup");
    memcpy(l->name, host, n + 1);
    l->hints = stream_hints();
    l->request.ar_name = l->name;
    l->request.ar_request = &l->hints;
    gaicb *list[1] = {&l->request};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
        free(l);
        return rc;
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += wait_ms / 1000;
    end.tv_nsec += (wait_ms % 1000) * 1000000;
    if (end.tv_nsec >= 1000000000) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000;
    }
    for (;;) {
        rc = gai_error(&l->request);
        if (rc != EAI_INPROGRESS) break;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000;
        }
        if (left.tv_sec < 0) break;
        const gaicb *waiting[1] = {&l->request};
        (void)gai_suspend(waiting, 1, &left);  // done, out of time or a signal: asked again above
    }
    if (rc == EAI_INPROGRESS) {
        if (gai_cancel(&l->request) != EAI_CANCELED) {
            l->next = stray;
            stray = l;
        } else {
            free_lookup(l);
        }
        return EAI_AGAIN;
    }
    if (rc == 0) rc = keep(l->request.ar_result, into);
    free_lookup(l);
    return rc;
}

}  // namespace

void keep_address(const sockaddr_storage &address, const address_slot &into) {
    new_addresses(1, into)[0] = address;
    address_text(address, into.ip, into.ip_size);
}

void forget_addresses(const address_slot &slot) {
    slot.count = 0;
    slot.ip[0] = '\0';
}

int lookup(const char *host, long wait_ms, const address_slot &into) {
    if (wait_ms >= 0) return lookup_within(host, wait_ms, into);
    const addrinfo hints = stream_hints();
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc == 0) rc = keep(list, into);
    if (list != nullptr) freeaddrinfo(list);
    return rc;
}

const char *lookup_error_text(int code) { return code == EAI_SYSTEM ? strerror(errno) : gai_strerror(code); }

void resolve_reset() {
    // The resolver gives up on its own within its timeouts.
    while (stray != nullptr) {
        const gaicb *waiting[1] = {&stray->request};
        if (gai_error(&stray->request) == EAI_INPROGRESS) (void)gai_suspend(waiting, 1, nullptr);
        reap();
    }
}

}  // namespace ic
