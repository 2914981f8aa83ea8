// The writer's own counters (ic_counters): what became of the lines, and of
// the pushes, requests and connections, counted where the push settles them,
// never per field.
#ifndef IC_COUNTERS_H
#define IC_COUNTERS_H

#include "ic.h"

namespace ic {

// The tallies since the start of the process (or reset_state()). What is
// the batch's now (held, spooled) and the last status are read off the
// batch, the spool and the state when the caller asks.
extern struct ic_counters counted;

// Lines of a part delivered (a 2xx for it), refused for good, or dropped
// (not delivered, and not held): `lines` lines of `bytes` bytes, which the
// caller knows (batch.h's lines_of).
void count_delivered(long lines, long bytes);
void count_refused(long lines, long bytes);
void count_dropped_lines(long lines, long bytes);

struct server;

// The same for one server's own counters (ic_server_counters), for the
// lines sent to it.
// at_ns: when, on the machine's clock, as count_delivered stamped it just
// before; 0 to read the clock.
void count_server_delivered(server &s, long lines, long bytes, long long at_ns = 0);
void count_server_refused(server &s, long lines, long bytes);
void count_server_dropped(server &s, long lines, long bytes);

// Test hook: every tally 0.
void counters_reset();

}  // namespace ic

#endif  // IC_COUNTERS_H
