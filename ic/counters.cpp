// The counters: tallies kept by the push and the spool as they settle what
// they sent, refused, dropped or loaded; ic_counters and ic_counters_line.
//
// Counting costs a push nothing it did not cost before: the batch knows its
// complete lines (output_lines, one more at each close), so a part that runs
// to the end of them is counted by a subtraction, and so are a batch
// delivered, held or spooled whole. Only a range cut inside the batch is
// counted by reading it (batch.h's line_ends, 16 bytes a step): the parts
// before the last of a split push (ic_split, the halves after a 413, the
// hunt for a bad line), what ic_drain leaves unsent, the oldest lines
// dropped over ic_hold's limit, lines a spool load puts in front of others,
// and a spool file that holds less than the batch after a failed write.
#include "counters.h"

#include <cstring>
#include <ctime>

#include "batch.h"
#include "spool.h"
#include "state.h"

namespace ic {

struct ic_counters counted;

void count_delivered(long lines, long bytes) {
    counted.lines_delivered += static_cast<unsigned long long>(lines);
    counted.bytes_delivered += static_cast<unsigned long long>(bytes);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    counted.last_delivery_ns = static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void count_refused(long lines, long bytes) {
    counted.lines_refused += static_cast<unsigned long long>(lines);
    counted.bytes_refused += static_cast<unsigned long long>(bytes);
}

void count_dropped_lines(long lines, long bytes) {
    counted.lines_dropped += static_cast<unsigned long long>(lines);
    counted.bytes_dropped += static_cast<unsigned long long>(bytes);
}

void counters_reset() { counted = {}; }

}  // namespace ic

using namespace ic;

extern "C" {

void ic_counters(struct ic_counters *out, unsigned long size) {
    struct ic_counters c = counted;
    // What the batch holds now: its complete lines (an open line is none).
    c.lines_held = static_cast<unsigned long long>(output_lines);
    c.bytes_held = static_cast<unsigned long long>(complete_length());
    // The file holds the batch's first bytes.
    c.lines_spooled = static_cast<unsigned long long>(spool_file_lines());
    c.bytes_spooled = static_cast<unsigned long long>(spool_file_bytes());
    c.last_status = push_status;
    if (out != nullptr) memcpy(out, &c, size < sizeof c ? size : sizeof c);
}

void ic_counters_line(const char *measurement) {
    if (fields_closed == fields_open) {
        // Its opening text would run into the open line's.
        say("warning: \"ic_counters_line with a line open, ignored.\" measurement=%s\n", measurement);
        return;
    }
    struct ic_counters c;
    ic_counters(&c, sizeof c);
    ic_measure(measurement);
    const struct {
        const char *name;
        long long value;
    } fields[] = {
        {"lines_delivered", static_cast<long long>(c.lines_delivered)},
        {"bytes_delivered", static_cast<long long>(c.bytes_delivered)},
        {"lines_refused", static_cast<long long>(c.lines_refused)},
        {"bytes_refused", static_cast<long long>(c.bytes_refused)},
        {"lines_dropped", static_cast<long long>(c.lines_dropped)},
        {"bytes_dropped", static_cast<long long>(c.bytes_dropped)},
        {"lines_held", static_cast<long long>(c.lines_held)},
        {"bytes_held", static_cast<long long>(c.bytes_held)},
        {"lines_spooled", static_cast<long long>(c.lines_spooled)},
        {"bytes_spooled", static_cast<long long>(c.bytes_spooled)},
        {"lines_loaded", static_cast<long long>(c.lines_loaded)},
        {"pushes", static_cast<long long>(c.pushes)},
        {"pushes_failed", static_cast<long long>(c.pushes_failed)},
        {"pushes_deferred", static_cast<long long>(c.pushes_deferred)},
        {"requests", static_cast<long long>(c.requests)},
        {"connections", static_cast<long long>(c.connections)},
        {"last_status", c.last_status},
        {"last_delivery_ns", c.last_delivery_ns},
    };
    for (const auto &f : fields) ic_long(f.name, f.value);
    ic_measureend();
}

}  // extern "C"
