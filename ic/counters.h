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

// Lines of output[from, to): its line ends.
long lines_between(long from, long to);

// A part of output[from, to) delivered (a 2xx for it), refused for good, or
// dropped (not delivered, and not held).
void count_delivered(long from, long to);
void count_refused(long from, long to);
void count_dropped(long from, long to);
// The same for lines already counted (n lines of `bytes`).
void count_dropped_lines(long lines, long bytes);

// Test hook: every tally 0.
void counters_reset();

}  // namespace ic

#endif  // IC_COUNTERS_H
