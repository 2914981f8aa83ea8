// The batch: buffer growth, tag text, lines and sub-lines, field writers,
// timestamps (given, or the clock's under ic_hold), line ends (ic_trim) and
// escaped names (ic_escape).
#include "batch.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "counters.h"
#include "escape.h"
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

// ic_check(4), drops the last comma and, if `end` says so, appends "   \n"
// (the close while cold_close is 0).
__attribute__((always_inline)) inline void close_line(bool end) {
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

// Opens the line with `n` bytes of text as its name; the caller's own name
// (raw, raw_n) is kept for ic_sub.
__attribute__((always_inline)) inline void append_measure(const char *name, size_t n, const char *raw, size_t raw_n) {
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
    set_text(saved_section, raw, raw_n);
    first_sub = 1;
    subended = 0;
    fields_closed = fields_open;
}

__attribute__((always_inline)) inline void append_long(const char *name, size_t n, long long value) {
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

__attribute__((always_inline)) inline void append_string(const char *name, size_t n, char *value) {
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

// False when the value is refused (not a number or infinite).
__attribute__((always_inline)) inline bool append_double(const char *name, size_t n, double value) {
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
__attribute__((always_inline)) inline bool append_float(const char *name, size_t n, double value) {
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

__attribute__((always_inline)) inline void append_bool(const char *name, size_t n, int value) {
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

// A name as a call writes it: the caller's own text, or under ic_escape its
// escaped copy; text is nullptr when the call is refused (an empty name).
struct written_name {
    const char *text;
    size_t len;
};

__attribute__((noinline, cold)) void refuse_empty(const char *call) {
    say("warning: \"empty name refused.\" call=%s\n", call);
}

// The escaped copy of name in the scratch text of `slot` (one per name a
// call writes).
__attribute__((noinline)) written_name escaped_copy(const char *name, name_kind kind, int slot) {
    const size_t n = strlen(name);
    name_text &t = escape_scratch[slot];
    if (2 * n + 1 > t.cap) grow_text(t, 2 * n);
    t.len = escape_name(t.text, name, n, kind);
    t.text[t.len] = '\0';
    return {t.text, t.len};
}

// Under ic_escape: name itself when it needs no escape, else its escaped
// copy.
__attribute__((always_inline)) inline written_name escaped(const char *name, name_kind kind, int slot) {
    const size_t n = plain_name_length(name, kind);
    if (__builtin_expect(n != not_plain, 1)) return {name, n};
    return escaped_copy(name, kind, slot);
}

// The name a call writes, escaped under ic_escape, where an empty one is
// refused with a warning naming the call.
written_name name_for(const char *name, name_kind kind, const char *call, int slot = 0) {
    if (escape == 0) return {name, strlen(name)};
    const written_name w = escaped(name, kind, slot);
    if (w.len != 0) return w;
    refuse_empty(call);
    return {nullptr, 0};
}

// The calls while cold_calls is set: inside the log sink they do nothing;
// else they escape (ic_escape) and trace (ic_debug) as the settings say.
// Under ic_escape alone they take the warm paths below, which hand the rest
// (a field with no line, an empty name) to these.

__attribute__((noinline, cold)) void cold_measure(const char *name) {
    if (ignored_call()) return;
    const written_name w = name_for(name, measurement_name, "ic_measure");
    if (w.text == nullptr) return;
    plain_section = 0;  // the sub-lines look at the name again
    append_measure(w.text, w.len, name, strlen(name));
    if (debug) say("ic_measure(\"%s\") count=%ld\n", name, output_char);
}

__attribute__((noinline, cold)) void cold_long(const char *name, long long value) {
    if (ignored_call() || field_dropped(name)) return;
    const written_name w = name_for(name, key_name, "ic_long");
    if (w.text == nullptr) return;
    append_long(w.text, w.len, value);
    if (debug) say("ic_long(\"%s\",%lld) count=%ld\n", name, value, output_char);
}

__attribute__((noinline, cold)) void cold_string(const char *name, char *value) {
    if (ignored_call() || field_dropped(name)) return;
    const written_name w = name_for(name, key_name, "ic_string");
    if (w.text == nullptr) return;
    append_string(w.text, w.len, value);
    if (debug) say("ic_string(\"%s\",\"%s\") count=%ld\n", name, value, output_char);
}

__attribute__((noinline, cold)) void cold_double(const char *name, double value) {
    if (ignored_call() || field_dropped(name)) return;
    const written_name w = name_for(name, key_name, "ic_double");
    if (w.text == nullptr) return;
    if (append_double(w.text, w.len, value)) {
        if (debug) say("ic_double(\"%s\",%s) count=%ld\n", name, trace_double(value).text, output_char);
    } else {
        if (debug) say("ic_double(%s,%s) - nan error\n", name, trace_double(value).text);
    }
}

// The trace shows the text written, which reads back as the exact value.
__attribute__((noinline, cold)) void cold_float(const char *name, double value) {
    if (ignored_call() || field_dropped(name)) return;
    const written_name w = name_for(name, key_name, "ic_float");
    if (w.text == nullptr) return;
    if (append_float(w.text, w.len, value)) {
        if (debug) {
            char text[largest_shortest + 1];
            text[format_shortest(text, value)] = '\0';
            say("ic_float(\"%s\",%s) count=%ld\n", name, text, output_char);
        }
    } else {
        if (debug) say("ic_float(%s,%s) - nan error\n", name, trace_double(value).text);
    }
}

__attribute__((noinline, cold)) void cold_bool(const char *name, int value) {
    if (ignored_call() || field_dropped(name)) return;
    const written_name w = name_for(name, key_name, "ic_bool");
    if (w.text == nullptr) return;
    append_bool(w.text, w.len, value);
    if (debug) say("ic_bool(\"%s\",%d) count=%ld\n", name, value, output_char);
}

// A sub-line's opening "measurement,tags,stem_name=name " for the open
// measurement; the first after ic_measure takes back that line's start.
__attribute__((always_inline)) inline void append_sub(const char *name, size_t n) {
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
}

// append_sub under ic_escape: the measurement name as a measurement, its
// stem with "_name" as a tag key and the instance as a tag value, each
// escaped; false when an empty measurement or instance name is refused.
bool append_escaped_sub(const char *name) {
    const char *section_text = text_of(saved_section);
    const size_t section = saved_section.len;
    size_t stem = section;
    if (stem > 0 && section_text[stem - 1] == 's') --stem;
    if (section == 0 || name[0] == '\0') {
        refuse_empty("ic_sub");
        return false;
    }
    set_text(saved_sub, section_text, stem);
    name_text &key = escape_scratch[3];  // the stem and "_name", as the caller's text
    if (stem + 6 > key.cap) grow_text(key, stem + 6);
    memcpy(key.text, section_text, stem);
    memcpy(key.text + stem, "_name", 6);
    key.len = stem + 5;
    const written_name m = escaped(section_text, measurement_name, 0);
    const written_name k = escaped(key.text, key_name, 1);
    const written_name v = escaped(name, key_name, 2);
    const long tags = influx_tags_len;
    reserve_room(static_cast<long>(m.len + k.len + v.len + 4) + tags);
    if (first_sub == 1) {
        const void *newline = output_char > 0 ? memrchr(output, '\n', static_cast<size_t>(output_char)) : nullptr;
        output_char = newline ? static_cast<const char *>(newline) - output + 1 : 0;
        output[output_char] = '\0';
    }
    first_sub = 0;
    fields_closed = fields_open;
    appender out(0);  // room was reserved above
    out.text(m.text, m.len);
    if (tags != 0) {
        out.ch(',');
        out.text(influx_tags, static_cast<size_t>(tags));
    }
    out.ch(',');
    out.text(k.text, k.len);
    out.ch('=');
    out.text(v.text, v.len);
    out.ch(' ');
    out.done();
    subended = 0;
    return true;
}

__attribute__((noinline, cold)) void cold_sub(const char *name) {
    if (ignored_call()) return;
    if (escape != 0) {
        if (!append_escaped_sub(name)) return;
    } else {
        append_sub(name, strlen(name));
    }
    if (debug) say("ic_sub(\"%s\") count=%ld\n", name, output_char);
}

// The closes while cold_close is set.
__attribute__((noinline, cold)) void cold_subend() {
    if (ignored_call()) return;
    close_cold_line(true);
    subended = 1;
    fields_closed = fields_after_subend;
    if (debug) say("ic_subend()\n");
}

__attribute__((noinline, cold)) void cold_measureend() {
    if (ignored_call()) return;
    close_cold_line(subended == 0);
    subended = 0;
    if (fields_closed != fields_after_subend) fields_closed = fields_no_line;
    if (debug) say("ic_measureend()\n");
}

// The plain_*_under_escape tests give the length of a name that a call
// under ic_escape alone (no trace, not inside the sink) writes as it is, as
// it needs no escape; not_plain when the call has more to do, which its
// other paths do. They are out of line, as strlen is in the usual path, so
// that the usual path keeps its code.

// ic_measure's: a name that needs no escape even as a key also makes the
// stem of the sub-lines one (plain_section).
__attribute__((noinline)) size_t plain_measure_under_escape(const char *name) {
    if (cold_calls != cold_escape) return not_plain;
    size_t n = plain_name_length(name, key_name);
    if (n != not_plain) {
        if (n == 0) return not_plain;  // refused: the open measurement stays as it was
        plain_section = 1;
        return n;
    }
    n = plain_name_length(name, measurement_name);
    if (n != not_plain) plain_section = 0;  // never 0 here: an empty name is a plain key
    return n;
}

// The same for a field, which also needs an open line.
__attribute__((noinline)) size_t plain_field_under_escape(const char *name) {
    if (((cold_calls ^ cold_escape) | fields_closed) != 0) return not_plain;
    const size_t n = plain_name_length(name, key_name);
    return n != 0 ? n : not_plain;
}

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

// ic_sub's names under ic_escape alone: a measurement that needs no escape
// as a measurement nor (its stem) as a key, and an instance that needs none.
__attribute__((noinline)) size_t plain_sub_under_escape(const char *name) {
    if (cold_calls != cold_escape || plain_section == 0 || saved_section.len == 0) return not_plain;
    const size_t n = plain_name_length(name, key_name);
    return n != 0 ? n : not_plain;
}

// The calls under ic_escape alone whose names need escapes: written from
// their escaped copies, compiled for speed (the cold paths are compiled
// small); the rest (a trace, the sink, no line, an empty name) goes on to
// the cold paths.

__attribute__((noinline)) void escaped_measure(const char *name) {
    if (cold_calls == cold_escape && name[0] != '\0') {
        const written_name w = escaped_copy(name, measurement_name, 0);
        plain_section = 0;
        append_measure(w.text, w.len, name, strlen(name));
        return;
    }
    cold_measure(name);
}

#define IC_ESCAPED_FIELD(call, type)                                                 \
    __attribute__((noinline)) void escaped_##call(const char *name, type value) {  \
        if (cold_calls == cold_escape && fields_closed == fields_open && name[0] != '\0') { \
            const written_name w = escaped_copy(name, key_name, 0);                  \
            append_##call(w.text, w.len, value);                                     \
            return;                                                                  \
        }                                                                            \
        cold_##call(name, value);                                                    \
    }
IC_ESCAPED_FIELD(long, long long)
IC_ESCAPED_FIELD(double, double)
IC_ESCAPED_FIELD(float, double)
IC_ESCAPED_FIELD(bool, int)
IC_ESCAPED_FIELD(string, char *)
#undef IC_ESCAPED_FIELD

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
    const written_name k = escape != 0 ? escaped(key, key_name, 0) : written_name{key, strlen(key)};
    const written_name v = escape != 0 ? escaped(value, key_name, 1) : written_name{value, strlen(value)};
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

void ic_escape(int on) {
    if (ignored_call()) return;
    if (debug) say("ic_escape(%d)\n", on);
    escape = on != 0 ? 1 : 0;
    plain_section = 0;  // set by ic_measure under ic_escape only
    update_cold_close();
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
