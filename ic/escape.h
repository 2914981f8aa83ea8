// Line protocol's escapes for the names a caller passes under ic_escape.
#ifndef IC_ESCAPE_H
#define IC_ESCAPE_H

#include <cstddef>

namespace ic {

// Where a name goes: a measurement name escapes comma and space; a key (tag
// key or value, field name) comma, equals sign and space.
enum name_kind { measurement_name, key_name };

constexpr size_t not_plain = static_cast<size_t>(-1);

// The length of the NUL-terminated name s when it is written as it is under
// ic_escape (nothing to escape, no line feed); not_plain when it is not.
size_t plain_length(const char *s, name_kind kind);

// Writes the n bytes of s escaped into out, which has room for 2 * n bytes,
// and returns the length written: a comma, space (and, for a key, equals
// sign) after a backslash; a line feed or carriage return as an escaped
// space; a backslash twice where it stands before a comma, equals sign,
// space, line end or another backslash (in any name), or at the end.
size_t escape_name(char *out, const char *s, size_t n, name_kind kind);

}  // namespace ic

#endif  // IC_ESCAPE_H
