// The line calls' other paths: names escaped under ic_escape, the trace of
// ic_debug, nothing inside the log sink; and ic_escape itself.
#include "cold_calls.h"

#include <cstring>

#include "escape.h"
#include "format.h"
#include "ic.h"
#include "lines.h"
#include "state.h"

namespace ic {

namespace {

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

__attribute__((noinline, cold)) void refuse_empty(const char *call) {
    say("warning: \"empty name refused.\" call=%s\n", call);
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

}  // namespace

written_name escaped_key(const char *name, int slot) { return escaped(name, key_name, slot); }

__attribute__((noinline, cold)) void cold_sub(const char *name) {
    if (ignored_call()) return;
    if (escape != 0) {
        if (!append_escaped_sub(name)) return;
    } else {
        append_sub(name, strlen(name));
    }
    if (debug) say("ic_sub(\"%s\") count=%ld\n", name, output_char);
}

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

}  // namespace ic

using namespace ic;

extern "C" {

void ic_escape(int on) {
    if (ignored_call()) return;
    if (debug) say("ic_escape(%d)\n", on);
    escape = on != 0 ? 1 : 0;
    plain_section = 0;  // set by ic_measure under ic_escape only
    update_cold_close();
}

}  // extern "C"
