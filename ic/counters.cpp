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
#include "servers.h"
#include "spool.h"
#include "state.h"

namespace ic {

// The struct keyword is needed because a function of the same name hides the type. Static storage
// makes every tally 0 before the first push.
struct ic_counters counted;

namespace {

long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void count_delivered(long lines, long bytes) {
    counted.lines_delivered += static_cast<unsigned long long>(lines);
    counted.bytes_delivered += static_cast<unsigned long long>(bytes);
    counted.last_delivery_ns = now_ns();
}

void count_server_delivered(server &s, long lines, long bytes, long long at_ns) {
    s.counted.lines_delivered += static_cast<unsigned long long>(lines);
    s.counted.bytes_delivered += static_cast<unsigned long long>(bytes);
    s.counted.last_delivery_ns = at_ns != 0 ? at_ns : now_ns();
}

void count_server_refused(server &s, long lines, long bytes) {
    s.counted.lines_refused += static_cast<unsigned long long>(lines);
    s.counted.bytes_refused += static_cast<unsigned long long>(bytes);
}

void count_server_dropped(server &s, long lines, long bytes) {
    s.counted.lines_dropped += static_cast<unsigned long long>(lines);
    s.counted.bytes_dropped += static_cast<unsigned long long>(bytes);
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

namespace {

// One line of a writer's counters: `measurement`, with the tag
// server=host:port after the tag text when `for_server` names one.
void counters_line(const char *measurement, const struct ic_counters &c, const server *for_server) {
    if (for_server != nullptr) {
        measure_tagged(measurement, "server", host_port(*for_server).c_str());
    } else {
        ic_measure(measurement);
    }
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

// Server i's counters as ic_server_counters gives them: what the batch
// holds for it read off the batch and the spool, as for the whole.
struct ic_counters server_counters(const server &s) {
    struct ic_counters c = s.counted;
    const long complete = complete_length();
    const long spooled = spool_file_bytes();
    if (servers_how == IC_SERVERS_EVERY) {
        // It has taken the batch's first `done` bytes.
        c.lines_held = static_cast<unsigned long long>(output_lines > s.done_lines ? output_lines - s.done_lines : 0);
        c.bytes_held = static_cast<unsigned long long>(complete > s.done ? complete - s.done : 0);
        const long lines_in_file = spool_file_lines();
        c.lines_spooled = static_cast<unsigned long long>(lines_in_file > s.done_lines ? lines_in_file - s.done_lines : 0);
        c.bytes_spooled = static_cast<unsigned long long>(spooled > s.done ? spooled - s.done : 0);
    } else {
        // Any server may take any line the batch holds.
        c.lines_held = static_cast<unsigned long long>(output_lines);
        c.bytes_held = static_cast<unsigned long long>(complete);
        c.lines_spooled = static_cast<unsigned long long>(spool_file_lines());
        c.bytes_spooled = static_cast<unsigned long long>(spooled);
        c.lines_loaded = counted.lines_loaded;
    }
    return c;
}

}  // namespace

void ic_server_counters(int index, struct ic_counters *out, unsigned long size) {
    struct ic_counters c {};
    if (index >= 0 && index < server_count) {
        c = server_counters(servers[index]);
    } else {
        say("warning: \"ic_server_counters: no server of that index, zeros.\" index=%d servers=%d\n", index,
            server_count);
    }
    if (out != nullptr) memcpy(out, &c, size < sizeof c ? size : sizeof c);
}

void ic_counters_line(const char *measurement) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (fields_closed == fields_open) {
        // Its opening text would run into the open line's.
        say("warning: \"ic_counters_line with a line open, ignored.\" measurement=%s\n", measurement);
        return;
    }
    // All the figures first: the lines written here are no part of them.
    struct ic_counters whole;
    ic_counters(&whole, sizeof whole);
    struct ic_counters each[servers_most];
    const int per_server = several_servers() ? server_count : 0;
    for (int i = 0; i < per_server; ++i) each[i] = server_counters(servers[i]);
    counters_line(measurement, whole, nullptr);
    for (int i = 0; i < per_server; ++i) counters_line(measurement, each[i], &servers[i]);
}

}  // extern "C"
