// Name lookups: every IPv4 and IPv6 address of a host name, at once in
// ic_influx_database, or within a time bound at push time.
#ifndef IC_RESOLVE_H
#define IC_RESOLVE_H

#include <sys/socket.h>

#include "state.h"

namespace ic {

// Looks `host` up and, when it has addresses, makes them the slot's (a
// server's, servers.h's slot_of, or the proxy's): 0
// then, else the resolver's code (EAI_NODATA also for a name with no
// address). With wait_ms below 0 it waits for as long as the resolver
// takes; else at most wait_ms, and a lookup still going then gives
// EAI_AGAIN (it is left to finish on its own, and the old addresses stay).
int lookup(const char *host, long wait_ms, const address_slot &into);

// Makes `address` the slot's one address (an address-form host).
void keep_address(const sockaddr_storage &address, const address_slot &into);

// The slot has no address (its name could not be looked up yet).
void forget_addresses(const address_slot &slot);

// The resolver's text for a code of lookup().
const char *lookup_error_text(int code);

// Test hook: waits for lookups left to finish and frees them.
void resolve_reset();

}  // namespace ic

#endif  // IC_RESOLVE_H
