// The writers of a line's parts (its name, fields, sub-line opening and
// close), inlined into the calls' usual paths and into their other ones,
// and the out-of-line parts they call.
#ifndef IC_LINES_H
#define IC_LINES_H

#include <cmath>
#include <cstddef>
#include <cstring>

#include "batch.h"
#include "format.h"
#include "state.h"

namespace ic {

// Grows the batch for `reserve` more characters and the NUL (ic_check's
// slow path).
__attribute__((noinline)) void grow(long reserve);
// Drops a comma that ends the batch.
void remove_ending_comma_if_any();
// Writes timestamp_text from timestamp_value and the unit of ic_precision.
void write_stamp_text();

// The fast path of ic_check, inlined into every append.
__attribute__((always_inline)) inline void reserve_room(long reserve) {
    if (__builtin_expect(output_char + reserve + 1 > output_size, 0)) grow(reserve);
}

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

// set_text for n bytes at src, which need not end there.
__attribute__((always_inline)) inline void set_text(name_text &t, const char *src, size_t n) {
    if (__builtin_expect(n + 1 > t.cap, 0)) grow_text(t, n);
    char *text = t.text;
    put(text, src, n)[0] = '\0';
    t.len = n;
}

// close_line when more than "   \n" ends it: the stamp given or, under
// ic_hold, the clock's, before the line's ending; ic_trim's ending.
__attribute__((noinline, cold)) void close_cold_line(bool end);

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

}  // namespace ic

#endif  // IC_LINES_H
