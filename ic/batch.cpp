// The batch: buffer growth, tag text, lines and sub-lines, field writers,
// timestamps (given, or the clock's under ic_hold) and line ends (ic_trim).
#include "batch.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "counters.h"
#include "format.h"
#include "ic.h"
#include "state.h"

namespace ic {

namespace {

constexpr size_t tags_max = 256;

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

// The fast path of ic_check, inlined into every append.
__attribute__((always_inline)) inline void reserve_room(long reserve) {
    if (__builtin_expect(output_char + reserve + 1 > output_size, 0)) grow(reserve);
}

}  // namespace

void ic_check(long reserve) { reserve_room(reserve); }

void remove_ending_comma_if_any() {
    if (output_char > 0 && output[output_char - 1] == ',') output[--output_char] = '\0';
}

void empty_batch() {
    if (output != nullptr) output[0] = '\0';
    output_char = 0;
    output_lines = 0;
}

long line_ends(const char *text, long n) {
    // Each lane of `lanes` counts the line ends of its byte column, for at
    // most 255 steps before it could overflow.
    typedef unsigned char column __attribute__((vector_size(16)));
    long count = 0;
    long i = 0;
    while (n - i >= 16) {
        column lanes = {};
        const long steps = (n - i) / 16 < 255 ? (n - i) / 16 : 255;
        for (long s = 0; s < steps; ++s, i += 16) {
            column bytes;
            memcpy(&bytes, text + i, sizeof bytes);
            lanes -= reinterpret_cast<column>(bytes == '\n');  // all ones (255, that is -1) where it holds one
        }
        for (int k = 0; k < 16; ++k) count += lanes[k];
    }
    for (; i < n; ++i) count += text[i] == '\n';
    return count;
}

long lines_of(long from, long to, long before, long complete) {
    if (to != complete) return line_ends(output + from, to - from);
    // A name that holds a line feed makes more line ends than closes.
    return output_lines > before ? output_lines - before : 0;
}

namespace {

// Appends at output_char after reserving room. It keeps the buffer and the
// write position in locals: every char store could alias the globals, so
// going through them would reload them after each byte.
struct appender {
    char *base;
    char *p;
    explicit appender(long reserve) {
        reserve_room(reserve);
        base = output;
        p = base + output_char;
    }
    void text(const char *s, size_t n) { p = put(p, s, n); }
    void ch(char c) { *p++ = c; }
    void done() {
        *p = '\0';
        output_char = p - base;
    }
};

__attribute__((always_inline)) inline void set_text(name_text &t, const char *src, size_t n) {
    if (__builtin_expect(n + 1 > t.cap, 0)) grow_text(t, n);
    char *text = t.text;
    put(text, src, n)[0] = '\0';
    t.len = n;
}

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

// close_line when more than "   \n" ends it: the stamp given or, under
// ic_hold, the clock's, before the line's ending; ic_trim's ending.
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

// ic_check(4), drops the last comma and, if `end` says so, appends "   \n".
void close_line(bool end) {
    if (__builtin_expect(cold_close != 0, 0)) {
        close_cold_line(end);
        return;
    }
    reserve_room(4);
    remove_ending_comma_if_any();
    char *out = output;
    long pos = output_char;
    if (end) {
        memcpy(out + pos, "   \n", 4);
        pos += 4;
        ++output_lines;
    }
    out[pos] = '\0';
    output_char = pos;
}

__attribute__((always_inline)) inline void append_measure(const char *name) {
    const size_t n = strlen(name);
    const long tags = influx_tags_len;
    const char *tags_text = influx_tags;
    appender out(static_cast<long>(n) + tags + 3);
    out.text(name, n);
    if (tags != 0) {
        out.ch(',');
        out.text(tags_text, static_cast<size_t>(tags));
    }
    out.ch(' ');
    out.done();
    set_text(saved_section, name, n);
    first_sub = 1;
    subended = 0;
    fields_closed = fields_open;
}

__attribute__((noinline, cold)) void traced_measure(const char *name) {
    append_measure(name);
    say("ic_measure(\"%s\") count=%ld\n", name, output_char);
}

__attribute__((always_inline)) inline void append_long(const char *name, long long value) {
    const size_t n = strlen(name);
    const decimal_long number(value);
    const long written = static_cast<long>(n + number.length + 3);
    const long reserve = static_cast<long>(n) + 20;
    appender out(reserve > written ? reserve : written);
    out.text(name, n);
    out.ch('=');
    number.write(out.p);
    out.p += number.length;
    out.ch('i');
    out.ch(',');
    out.done();
}

__attribute__((noinline, cold)) void traced_long(const char *name, long long value) {
    append_long(name, value);
    say("ic_long(\"%s\",%lld) count=%ld\n", name, value, output_char);
}

__attribute__((always_inline)) inline void append_string(const char *name, char *value) {
    const size_t n = strlen(name);
    size_t len = 0;
    bool careful = false;
    // Short values (the common case) in one pass that finds the end and any
    // byte that needs care; longer ones word by word.
    for (;; ++len) {
        const unsigned char c = static_cast<unsigned char>(value[len]);
        if (__builtin_expect(string_class[c] != 0, 0)) {
            careful = c != 0;
            if (careful) len += strlen(value + len);
            break;
        }
        if (len == 16) {
            len += strlen(value + len);
            careful = text_needs_care(value + 16, len - 16);
            break;
        }
    }
    size_t escapes = 0;
    if (careful) {
        for (size_t i = 0; i < len; ++i) {
            const unsigned char c = static_cast<unsigned char>(value[i]);
            if (c < 32 || c == 127) {
                value[i] = ' ';  // only the replaced characters are written
            } else if (c == '"' || c == '\\') {
                ++escapes;
            }
        }
    }
    appender out(static_cast<long>(n + len + escapes + 4));
    out.text(name, n);
    out.ch('=');
    out.ch('"');
    if (escapes == 0) {
        out.text(value, len);
    } else {
        for (size_t i = 0; i < len; ++i) {
            if (value[i] == '"' || value[i] == '\\') out.ch('\\');
            out.ch(value[i]);
        }
    }
    out.ch('"');
    out.ch(',');
    out.done();
}

__attribute__((noinline, cold)) void traced_string(const char *name, char *value) {
    append_string(name, value);
    say("ic_string(\"%s\",\"%s\") count=%ld\n", name, value, output_char);
}

// False when the value is refused (not a number or infinite).
__attribute__((always_inline)) inline bool append_double(const char *name, double value) {
    const size_t n = strlen(name);
    const long reserve = static_cast<long>(n) + 20;
    reserve_room(reserve);  // made before the value is looked at, refused or not
    if (!std::isfinite(value)) return false;
    const decimal_fixed3 number(value);
    if (number.fits) {
        const long written = static_cast<long>(n + number.length + 2);
        appender out(written > reserve ? written : 0);
        out.text(name, n);
        out.ch('=');
        number.write(out.p);
        out.p += number.length;
        out.ch(',');
        out.done();
    } else {
        char text[largest_fixed3];
        const size_t length = format_fixed3(text, value);
        appender out(static_cast<long>(n + length + 2));
        out.text(name, n);
        out.ch('=');
        out.text(text, length);
        out.ch(',');
        out.done();
    }
    return true;
}

// False when the value is refused (not a number or infinite).
__attribute__((always_inline)) inline bool append_float(const char *name, double value) {
    const size_t n = strlen(name);
    // Made before the value is looked at, refused or not, as for ic_double.
    appender out(static_cast<long>(n + largest_shortest + 2));
    if (!std::isfinite(value)) return false;
    out.text(name, n);
    out.ch('=');
    out.p += format_shortest(out.p, value);
    out.ch(',');
    out.done();
    return true;
}

__attribute__((always_inline)) inline void append_bool(const char *name, int value) {
    const size_t n = strlen(name);
    appender out(static_cast<long>(n + 7));
    out.text(name, n);
    if (value != 0) {
        out.text("=true,", 6);
    } else {
        out.text("=false,", 7);
    }
    out.done();
}

// A field with no open line (after ic_subend, ic_measureend, or before the
// first line): written, it would run into the next line and the server
// would refuse the whole batch.
__attribute__((noinline, cold)) bool field_dropped(const char *name) {
    if (fields_closed == fields_open) return false;
    say(fields_closed == fields_after_subend ? "warning: \"field after ic_subend dropped.\" name=%s\n"
                                             : "warning: \"field with no open line dropped.\" name=%s\n",
        name);
    return true;
}

__attribute__((noinline, cold)) void traced_double(const char *name, double value) {
    if (append_double(name, value)) {
        say("ic_double(\"%s\",%s) count=%ld\n", name, trace_double(value).text, output_char);
    } else {
        say("ic_double(%s,%s) - nan error\n", name, trace_double(value).text);
    }
}

// The trace shows the text written, which reads back as the exact value.
__attribute__((noinline, cold)) void traced_float(const char *name, double value) {
    if (append_float(name, value)) {
        char text[largest_shortest + 1];
        text[format_shortest(text, value)] = '\0';
        say("ic_float(\"%s\",%s) count=%ld\n", name, text, output_char);
    } else {
        say("ic_float(%s,%s) - nan error\n", name, trace_double(value).text);
    }
}

__attribute__((noinline, cold)) void traced_bool(const char *name, int value) {
    append_bool(name, value);
    say("ic_bool(\"%s\",%d) count=%ld\n", name, value, output_char);
}

}  // namespace

void measure_tagged(const char *name, const char *key, const char *value) {
    const size_t n = strlen(name), k = strlen(key), v = strlen(value);
    appender out(static_cast<long>(n + k + v) + influx_tags_len + 4);
    out.text(name, n);
    if (influx_tags_len != 0) {
        out.ch(',');
        out.text(influx_tags, static_cast<size_t>(influx_tags_len));
    }
    out.ch(',');
    out.text(key, k);
    out.ch('=');
    out.text(value, v);
    out.ch(' ');
    out.done();
    set_text(saved_section, name, n);
    first_sub = 1;
    subended = 0;
    fields_closed = fields_open;
    if (debug) say("ic_measure(\"%s\") count=%ld\n", name, output_char);
}

long complete_length() {
    if (fields_closed != fields_open || output_char == 0) return output_char;
    const void *newline = memrchr(output, '\n', static_cast<size_t>(output_char));
    return newline ? static_cast<const char *>(newline) - output + 1 : 0;
}

void drop_front(long n, long lines) {
    if (n <= 0) return;
    if (n >= output_char) {
        empty_batch();
        return;
    }
    memmove(output, output + n, static_cast<size_t>(output_char - n) + 1);  // with the NUL
    output_char -= n;
    output_lines = output_lines > lines ? output_lines - lines : 0;
}

long drop_oldest_lines(long limit, long complete, long *lines_out) {
    if (lines_out != nullptr) *lines_out = 0;
    if (complete <= limit) return 0;
    const char *end = output + complete;
    const char *from = end - limit;
    if (from[-1] != '\n') {
        const void *nl = memchr(from, '\n', static_cast<size_t>(end - from));
        from = nl ? static_cast<const char *>(nl) + 1 : end;
    }
    const long dropped = from - output;
    const long lines = line_ends(output, dropped);
    if (lines_out != nullptr) *lines_out = lines;
    drop_front(dropped, lines);
    count_dropped_lines(lines, dropped);
    say("warning: \"held batch over its limit, oldest lines dropped.\" lines=%ld bytes=%ld\n", lines, dropped);
    return dropped;
}

void insert_front(const char *text, long n) {
    if (n <= 0) return;
    reserve_room(n);
    memmove(output + n, output, static_cast<size_t>(output_char) + 1);  // with the NUL
    memcpy(output, text, static_cast<size_t>(n));
    output_char += n;
    output_lines += line_ends(text, n);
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

using namespace ic;

extern "C" {

void ic_timestamp(long long t) {
    if (debug) say("ic_timestamp(%lld)\n", t);
    timestamp_value = t;
    write_stamp_text();
}

void ic_precision(const char *unit) {
    if (debug) say("ic_precision(%s)\n", unit ? unit : "(null)");
    for (const char *u : {"s", "ms", "us", "ns"}) {
        if (unit != nullptr && strcmp(unit, u) == 0) {
            snprintf(precision, sizeof precision, "%s", u);
            stamp_checked = 0;  // a new unit: its first stamp is checked
            write_stamp_text();
            return;
        }
    }
    say("warning: \"unknown precision ignored.\" unit=%s\n", unit ? unit : "(null)");
}

void ic_tags(const char *tags) {
    if (debug) say("ic_tags(%s)\n", tags);
    if (influx_tags == nullptr) {
        influx_tags = static_cast<char *>(malloc(tags_max + 1));
        if (influx_tags == nullptr) error("failed to malloc() tags buffer");
    }
    const size_t n = strnlen(tags, tags_max);
    memcpy(influx_tags, tags, n);
    influx_tags[n] = '\0';
    influx_tags_len = static_cast<long>(n);
}

void ic_measure(const char *name) {
    // The traced path lives apart so that the usual one keeps few values alive.
    if (__builtin_expect(debug != 0, 0)) {
        traced_measure(name);
        return;
    }
    append_measure(name);
}

void ic_sub(const char *name) {
    const size_t n = strlen(name);
    const long tags = influx_tags_len;
    const long section = static_cast<long>(saved_section.len);
    long stem = section;
    if (stem > 0 && saved_section.text[stem - 1] == 's') --stem;
    // The table's reserve counts the previous stem; a longer new one must
    // still fit, so the reserve is at least what is written.
    const long reserve = section + tags + static_cast<long>(saved_sub.len) + static_cast<long>(n) + 9;
    const long written = section + tags + stem + static_cast<long>(n) + 9;
    reserve_room(reserve > written ? reserve : written);
    if (first_sub == 1) {
        // Take back the opening text that ic_measure wrote.
        const void *newline = output_char > 0 ? memrchr(output, '\n', static_cast<size_t>(output_char)) : nullptr;
        output_char = newline ? static_cast<const char *>(newline) - output + 1 : 0;
        output[output_char] = '\0';
    }
    first_sub = 0;
    fields_closed = fields_open;
    const char *section_text = saved_section.text ? saved_section.text : "";
    set_text(saved_sub, section_text, static_cast<size_t>(stem));
    appender out(0);  // room was reserved above
    out.text(section_text, static_cast<size_t>(section));
    if (tags != 0) {
        out.ch(',');
        out.text(influx_tags, static_cast<size_t>(tags));
    }
    out.ch(',');
    out.text(saved_sub.text, static_cast<size_t>(stem));
    out.text("_name=", 6);
    out.text(name, n);
    out.ch(' ');
    out.done();
    subended = 0;
    if (debug) say("ic_sub(\"%s\") count=%ld\n", name, output_char);
}

void ic_subend(void) {
    close_line(true);
    subended = 1;
    fields_closed = fields_after_subend;
    if (debug) say("ic_subend()\n");
}

void ic_measureend(void) {
    close_line(subended == 0);
    subended = 0;
    // After ic_subend the fields keep that warning, which names the cause.
    if (fields_closed != fields_after_subend) fields_closed = fields_no_line;
    if (debug) say("ic_measureend()\n");
}

void ic_long(const char *name, long long value) {
    // The traced path lives apart so that the usual one keeps few values alive.
    if (__builtin_expect(debug != 0 || fields_closed != 0, 0)) {
        if (!field_dropped(name)) traced_long(name, value);
        return;
    }
    append_long(name, value);
}

void ic_double(const char *name, double value) {
    if (__builtin_expect(debug != 0 || fields_closed != 0, 0)) {
        if (!field_dropped(name)) traced_double(name, value);
        return;
    }
    append_double(name, value);
}

void ic_float(const char *name, double value) {
    if (__builtin_expect(debug != 0 || fields_closed != 0, 0)) {
        if (!field_dropped(name)) traced_float(name, value);
        return;
    }
    append_float(name, value);
}

void ic_bool(const char *name, int value) {
    if (__builtin_expect(debug != 0 || fields_closed != 0, 0)) {
        if (!field_dropped(name)) traced_bool(name, value);
        return;
    }
    append_bool(name, value);
}

void ic_string(const char *name, char *value) {
    // The traced path lives apart so that the usual one keeps few values alive.
    if (__builtin_expect(debug != 0 || fields_closed != 0, 0)) {
        if (!field_dropped(name)) traced_string(name, value);
        return;
    }
    append_string(name, value);
}

}  // extern "C"

extern "C" void ic_trim(int on) {
    if (debug) say("ic_trim(%d)\n", on);
    trim = on != 0 ? 1 : 0;
    update_cold_close();
}
