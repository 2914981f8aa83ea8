// The batch: its buffer, the tag text, the line and field calls, the
// settings of stamps and line ends, and the batch's whole lines (counted,
// dropped, put back in front).
#include "batch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cold_calls.h"
#include "counters.h"
#include "escape.h"
#include "format.h"
#include "ic.h"
#include "lines.h"
#include "state.h"

namespace ic {

namespace {

constexpr size_t tags_max = 256;

}  // namespace

void ic_check(long reserve) { reserve_room(reserve); }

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

// A field call's one path: the name's length and the usual append; with a
// trace level on, no open line or ic_escape (cold_calls, fields_closed),
// the name is looked at first, and one that needs an escape goes the cold
// way. Each field writer keeps it inline, so that its usual path stays one
// test and the append.
template <typename T, typename Append, typename Cold>
__attribute__((always_inline)) inline void field_call(const char *name, T value, Append append, Cold cold) {
    size_t n;
    if (__builtin_expect(cold_calls != 0 || fields_closed != 0, 0)) {
        n = plain_field_under_escape(name);
        if (n == not_plain) {
            cold(name, value);
            return;
        }
    } else {
        n = strlen(name);
    }
    append(name, n, value);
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

}  // namespace ic

using namespace ic;

extern "C" {

void ic_timestamp(long long t) {
    if (ignored_call()) return;
    if (debug) say("ic_timestamp(%lld)\n", t);
    timestamp_value = t;
    write_stamp_text();
}

void ic_precision(const char *unit) {
    if (ignored_call()) return;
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
    if (ignored_call()) return;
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

void ic_tag(const char *key, const char *value) {
    if (ignored_call()) return;
    if (debug) say("ic_tag(%s,%s)\n", key ? key : "(null)", value ? value : "(null)");
    if (key == nullptr || key[0] == '\0' || value == nullptr || value[0] == '\0') {
        say("warning: \"empty tag key or value refused.\" call=ic_tag key=%s value=%s\n", key ? key : "(null)",
            value ? value : "(null)");
        return;
    }
    const written_name k = escape != 0 ? escaped_key(key, 0) : written_name{key, strlen(key)};
    const written_name v = escape != 0 ? escaped_key(value, 1) : written_name{value, strlen(value)};
    const size_t have = static_cast<size_t>(influx_tags_len);
    const size_t comma = have != 0 ? 1 : 0;
    if (have + comma + k.len + 1 + v.len > tags_max) {
        // Cut, the tag would name another key or value: the server would
        // store a series of the wrong name.
        say("warning: \"tag text would pass 256 characters, tag not added.\" key=%s\n", key);
        return;
    }
    if (influx_tags == nullptr) {
        influx_tags = static_cast<char *>(malloc(tags_max + 1));
        if (influx_tags == nullptr) error("failed to malloc() tags buffer");
    }
    char *p = influx_tags + have;
    if (comma != 0) *p++ = ',';
    p = put(p, k.text, k.len);
    *p++ = '=';
    p = put(p, v.text, v.len);
    *p = '\0';
    influx_tags_len = p - influx_tags;
}

void ic_measure(const char *name) {
    size_t n;
    // The other paths live apart so that the usual one keeps few values alive;
    // a name that needs no escape under ic_escape takes the usual one.
    if (__builtin_expect(cold_calls != 0, 0)) {
        n = plain_measure_under_escape(name);
        if (n == not_plain) {
            escaped_measure(name);
            return;
        }
    } else {
        n = strlen(name);
    }
    append_measure(name, n, name, n);
}

void ic_sub(const char *name) {
    size_t n;
    if (__builtin_expect(cold_calls != 0, 0)) {
        n = plain_sub_under_escape(name);
        if (n == not_plain) {
            cold_sub(name);
            return;
        }
    } else {
        n = strlen(name);
    }
    append_sub(name, n);
}

void ic_subend(void) {
    if (__builtin_expect(cold_close != 0, 0)) {
        cold_subend();
        return;
    }
    close_line(true);
    subended = 1;
    fields_closed = fields_after_subend;
}

void ic_measureend(void) {
    if (__builtin_expect(cold_close != 0, 0)) {
        cold_measureend();
        return;
    }
    close_line(subended == 0);
    subended = 0;
    // After ic_subend the fields keep that warning, which names the cause.
    if (fields_closed != fields_after_subend) fields_closed = fields_no_line;
}

void ic_long(const char *name, long long value) {
    field_call(name, value, append_long, escaped_long);
}

void ic_double(const char *name, double value) {
    field_call(name, value, append_double, escaped_double);
}

void ic_float(const char *name, double value) {
    field_call(name, value, append_float, escaped_float);
}

void ic_bool(const char *name, int value) {
    field_call(name, value, append_bool, escaped_bool);
}

void ic_string(const char *name, char *value) {
    field_call(name, value, append_string, escaped_string);
}

void ic_trim(int on) {
    if (ignored_call()) return;
    if (debug) say("ic_trim(%d)\n", on);
    trim = on != 0 ? 1 : 0;
    update_cold_close();
}

}  // extern "C"
