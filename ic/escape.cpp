// Line protocol's escapes for names: the exact test for names that may
// need some, and the escaped text of those that do.
#include "escape.h"

namespace ic {

namespace {

// Whether c must be escaped (or, a line end, replaced) in a name of kind.
inline bool special(unsigned char c, name_kind kind) {
    return c == ',' || c == ' ' || c == '\n' || c == '\r' || (kind == key_name && c == '=');
}

// Whether a backslash before c would take it in: readers take "\=" for an
// equals sign in a measurement name too.
inline bool taken_in(unsigned char c) { return special(c, key_name) || c == '\\'; }

}  // namespace

size_t plain_from(const char *s, size_t at, name_kind kind) {
    for (size_t i = at;; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\0') return i;
        if (special(c, kind) || c == '\\') return not_plain;
    }
}

size_t escape_name(char *out, const char *s, size_t n, name_kind kind) {
    char *p = out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (special(c, kind)) {
            *p++ = '\\';
            *p++ = c == '\n' || c == '\r' ? ' ' : static_cast<char>(c);
        } else if (c == '\\') {
            if (i + 1 == n || taken_in(static_cast<unsigned char>(s[i + 1]))) *p++ = '\\';
            *p++ = '\\';
        } else {
            *p++ = static_cast<char>(c);
        }
    }
    return static_cast<size_t>(p - out);
}

}  // namespace ic
