// The line calls' other paths, taken while cold_calls is set: names
// escaped under ic_escape, the trace of ic_debug, nothing inside the log sink.
#ifndef IC_COLD_CALLS_H
#define IC_COLD_CALLS_H

#include <cstddef>

#include "escape.h"

namespace ic {

// A name as a call writes it: the caller's own text, or under ic_escape its
// escaped copy; text is nullptr when the call is refused (an empty name).
struct written_name {
    const char *text;
    size_t len;
};

// A tag key or value as ic_tag writes it under ic_escape: itself when it
// needs no escape, else its escaped copy in the scratch text of `slot`.
written_name escaped_key(const char *name, int slot);

// The length of a name that a call under ic_escape alone (no trace, not
// inside the sink) writes as it is, as it needs no escape; not_plain when the
// call has more to do, which escaped_measure, escaped_<field> or cold_sub
// does. Out of line, as strlen is in the usual path, so that the usual path
// keeps its code.
__attribute__((noinline)) size_t plain_measure_under_escape(const char *name);
__attribute__((noinline)) size_t plain_field_under_escape(const char *name);
__attribute__((noinline)) size_t plain_sub_under_escape(const char *name);

// The calls whose names need escapes under ic_escape alone, or with a trace
// level on, inside the sink, with no open line or an empty name.
__attribute__((noinline)) void escaped_measure(const char *name);
__attribute__((noinline)) void escaped_long(const char *name, long long value);
__attribute__((noinline)) void escaped_double(const char *name, double value);
__attribute__((noinline)) void escaped_float(const char *name, double value);
__attribute__((noinline)) void escaped_bool(const char *name, int value);
__attribute__((noinline)) void escaped_string(const char *name, char *value);
__attribute__((noinline, cold)) void cold_sub(const char *name);

// The closes while cold_close is set.
__attribute__((noinline, cold)) void cold_subend();
__attribute__((noinline, cold)) void cold_measureend();

}  // namespace ic

#endif  // IC_COLD_CALLS_H
