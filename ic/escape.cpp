// Line protocol's escapes for names: the test for names that need none,
// and the escaped text of those that do.
#include "escape.h"

#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ic {

namespace {

// Whether c must be escaped (or, a line end, replaced) in a name of kind.
inline bool special(unsigned char c, name_kind kind) {
    return c == ',' || c == ' ' || c == '\n' || c == '\r' || (kind == key_name && c == '=');
}

// Whether a backslash before c would take it in: readers take "\=" for an
// equals sign in a measurement name too.
inline bool taken_in(unsigned char c) { return special(c, key_name) || c == '\\'; }

// From the first byte that might need care: the exact test, to the NUL.
size_t plain_from(const char *s, size_t at, name_kind kind) {
    for (size_t i = at;; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\0') return i;
        if (special(c, kind) || c == '\\') return not_plain;
    }
}

}  // namespace

#ifdef __SSE2__
namespace {

// The bytes of the aligned block b that may need care, one bit each: up to
// ',' (0x2c: the NUL, the line ends, the space and the comma, with a few
// others that the exact test then clears), the equals sign of a key (else
// the NUL again), the backslash.
__attribute__((no_sanitize("address"))) inline unsigned careful_bytes(const char *b, __m128i equals) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(b));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(',')), v);
    const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, equals), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, other)));
}

}  // namespace

// Reads whole aligned blocks of 16 bytes, as strlen does: never past the
// block that holds the NUL, so never into a page the name does not touch;
// the bits of the bytes before s are shifted out, and the scan stops at the
// first bit, which is the NUL's at the latest. The sanitizer would take
// those reads for reads outside the name.
__attribute__((no_sanitize("address"))) size_t plain_length(const char *s, name_kind kind) {
    const __m128i equals = _mm_set1_epi8(kind == key_name ? '=' : '\0');
    const uintptr_t at = reinterpret_cast<uintptr_t>(s);
    const char *block = reinterpret_cast<const char *>(at & ~static_cast<uintptr_t>(15));
    unsigned mask = careful_bytes(block, equals) >> (at & 15);
    const char *from = s;
    while (mask == 0) {
        block += 16;
        from = block;
        mask = careful_bytes(block, equals);
    }
    const size_t first = static_cast<size_t>(from - s) + static_cast<size_t>(__builtin_ctz(mask));
    return s[first] == '\0' ? first : plain_from(s, first, kind);
}
#else
size_t plain_length(const char *s, name_kind kind) { return plain_from(s, 0, kind); }
#endif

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
