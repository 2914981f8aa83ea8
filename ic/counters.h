// The writer's own counters (ic_counters): what became of the lines, and of
// the pushes, requests and connections, counted where the push settles them,
// never per field.
#ifndef IC_COUNTERS_H
#define IC_COUNTERS_H

namespace ic {

// The tallies since the start of the process (or reset_state()).
struct tallies {
    unsigned long long lines_delivered, bytes_delivered;
    unsigned long long lines_refused, bytes_refused;
    unsigned long long lines_dropped, bytes_dropped;
    unsigned long long lines_loaded;  // put in front of the batch from a spool file
    unsigned long long pushes, pushes_failed, pushes_deferred;
    unsigned long long requests, connections;
    long long last_delivery_ns;  // CLOCK_REALTIME, 0 before any
};
extern tallies counted;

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
