// The writers' out-of-line parts: the batch's growth, a line's last comma,
// and a close with its stamp (given, or the clock's under ic_hold) or
// ic_trim's ending.
#include "lines.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "format.h"
#include "state.h"

namespace ic {

__attribute__((noinline)) void grow(long reserve) {
    const long needed = output_char + reserve + 1;
    const long steps = (needed - output_size + growth_step - 1) / growth_step;
    const long size = output_size + steps * growth_step;
    char *p = static_cast<char *>(realloc(output, static_cast<size_t>(size)));
    if (p == nullptr) error("failed to realloc() output buffer");
    if (output == nullptr) p[0] = '\0';
    output = p;
    output_size = size;
}

void remove_ending_comma_if_any() {
    if (output_char > 0 && output[output_char - 1] == ',') output[--output_char] = '\0';
}

namespace {

// Seconds in each unit that ic_precision takes ("" is the server's default).
long long units_per_second(const char *unit) {
    if (strcmp(unit, "s") == 0) return 1;
    if (strcmp(unit, "ms") == 0) return 1000;
    if (strcmp(unit, "us") == 0) return 1000000;
    return 1000000000;
}

// A stamp in the wrong unit lands decades away (seconds read as nanoseconds
// are January 1970), and the server takes it without a word.
__attribute__((noinline, cold)) void check_stamp() {
    stamp_checked = 1;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const double per_second = static_cast<double>(units_per_second(precision));
    const double at = static_cast<double>(timestamp_value) / per_second;
    const double clock = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    constexpr double twenty_years = 20 * 365.25 * 86400;
    if (std::fabs(at - clock) > twenty_years) {
        say("warning: \"timestamp is far from now in its unit; is ic_precision right?\" t=%lld unit=%s\n",
            timestamp_value, precision[0] != '\0' ? precision : "ns");
    }
}

// " <t>" as a line's stamp in the unit of ic_precision: "us" in nanoseconds
// (t followed by "000"), since InfluxDB 2.x reads precision=u as
// nanoseconds, while every server reads nanoseconds alike. Returns its
// length; out holds sizeof timestamp_text bytes.
size_t stamp_text(char *out, long long t) {
    out[0] = ' ';
    size_t n = 1 + format_long(out + 1, t);
    if (strcmp(precision, "us") == 0) {
        for (int i = 0; i < 3; ++i) out[n++] = '0';
    }
    return n;
}

// The clock's stamp, for a held line closed with no stamp given.
size_t clock_stamp(char *out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long per_second = units_per_second(precision);
    const long long sub = per_second == 1 ? 0 : now.tv_nsec / (1000000000 / per_second);
    return stamp_text(out, static_cast<long long>(now.tv_sec) * per_second + sub);
}

}  // namespace

__attribute__((noinline, cold)) void close_cold_line(bool end) {
    // The whole text buffer is copied, a fixed size the compiler moves in a
    // few words; only timestamp_len bytes of it count.
    reserve_room(static_cast<long>(sizeof timestamp_text) + 4);
    remove_ending_comma_if_any();
    char *out = output;
    long pos = output_char;
    if (end) {
        if (timestamp_len != 0) {
            if (stamp_checked == 0) check_stamp();
            memcpy(out + pos, timestamp_text, sizeof timestamp_text);
            pos += timestamp_len;
        } else if (hold_max > 0) {
            pos += static_cast<long>(clock_stamp(out + pos));
        }
        if (trim != 0) {
            out[pos++] = '\n';
        } else {
            memcpy(out + pos, "   \n", 4);
            pos += 4;
        }
        ++output_lines;
    }
    out[pos] = '\0';
    output_char = pos;
}

void write_stamp_text() {
    if (timestamp_value == 0) {
        timestamp_len = 0;
        timestamp_text[0] = '\0';
    } else {
        timestamp_len = static_cast<long>(stamp_text(timestamp_text, timestamp_value));
        timestamp_text[timestamp_len] = '\0';
    }
    update_cold_close();
}

}  // namespace ic
