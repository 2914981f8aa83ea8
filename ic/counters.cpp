// The counters: tallies kept by the push and the spool as they settle what
// they sent, refused, dropped or loaded; ic_counters and ic_counters_line.
#include "counters.h"

#include <cstring>
#include <ctime>

#include "batch.h"
#include "spool.h"
#include "state.h"

namespace ic {

struct ic_counters counted;

long lines_between(long from, long to) {
    long n = 0;
    for (const char *p = output + from, *end = output + to;
         p < end && (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p) {
        ++n;
    }
    return n;
}

void count_delivered(long from, long to) {
    counted.lines_delivered += static_cast<unsigned long long>(lines_between(from, to));
    counted.bytes_delivered += static_cast<unsigned long long>(to - from);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    counted.last_delivery_ns = static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void count_refused(long from, long to) {
    counted.lines_refused += static_cast<unsigned long long>(lines_between(from, to));
    counted.bytes_refused += static_cast<unsigned long long>(to - from);
}

void count_dropped(long from, long to) { count_dropped_lines(lines_between(from, to), to - from); }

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
    const long complete = complete_length();
    c.lines_held = static_cast<unsigned long long>(lines_between(0, complete));
    c.bytes_held = static_cast<unsigned long long>(complete);
    // The file holds the batch's first bytes.
    const long spooled = spool_file_bytes();
    c.lines_spooled = static_cast<unsigned long long>(lines_between(0, spooled));
    c.bytes_spooled = static_cast<unsigned long long>(spooled);
    c.last_status = push_status;
    if (out != nullptr) memcpy(out, &c, size < sizeof c ? size : sizeof c);
}

void ic_counters_line(const char *measurement) {
    if (ic::ignored_call()) return;  // from inside the log sink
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
