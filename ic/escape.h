// Line protocol's escapes for the names a caller passes under ic_escape.
#ifndef IC_ESCAPE_H
#define IC_ESCAPE_H

#include <cstddef>
#include <cstdint>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ic {

// Where a name goes: a measurement name escapes comma and space; a key (tag
// key or value, field name) comma, equals sign and space.
enum name_kind { measurement_name, key_name };

constexpr size_t not_plain = static_cast<size_t>(-1);

// plain_name_length from byte `at` of s on, one byte at a time.
size_t plain_from(const char *s, size_t at, name_kind kind);

// The block scan below is inlined where it is used, but for builds with
// AddressSanitizer, which does not inline across its own attribute.
#if defined(__SANITIZE_ADDRESS__)
#define IC_BLOCK_SCAN __attribute__((no_sanitize("address"), noinline))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IC_BLOCK_SCAN __attribute__((no_sanitize("address"), noinline))
#endif
#endif
#ifndef IC_BLOCK_SCAN
#define IC_BLOCK_SCAN __attribute__((always_inline))
#endif

#ifdef __SSE2__
// The bytes of the aligned block b that may need care, one bit each: up to
// ',' (0x2c: the NUL, the line ends, the space and the comma, with a few
// others that the exact test then clears), `equals` (a key's equals sign;
// else the NUL again), the backslash.
IC_BLOCK_SCAN inline unsigned careful_bytes(const char *b, __m128i equals) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(b));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(',')), v);
    const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, equals), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, other)));
}
#endif

// The length of the NUL-terminated name s when it is written as it is under
// ic_escape (nothing to escape, no line end); not_plain when it is not. It
// reads whole aligned blocks of 16 bytes, as strlen does: never past the
// block that holds the NUL, so never into a page the name does not touch
// (valgrind takes such aligned reads as its own strlen's); the bits of the
// bytes before s are shifted out, and the scan stops at the first bit left,
// the NUL's at the latest. AddressSanitizer would take those reads for
// reads outside the name, so it does not look at them.
IC_BLOCK_SCAN inline size_t plain_name_length(const char *s, name_kind kind) {
#ifdef __SSE2__
    const __m128i equals = _mm_set1_epi8(kind == key_name ? '=' : '\0');
    const uintptr_t at = reinterpret_cast<uintptr_t>(s);
    const char *block = s - (at & 15);
    unsigned mask = careful_bytes(block, equals) >> (at & 15);
    size_t first = 0;
    if (__builtin_expect(mask == 0, 0)) {
        do {
            block += 16;
            mask = careful_bytes(block, equals);
        } while (mask == 0);
        first = static_cast<size_t>(block - s);
    }
    first += static_cast<size_t>(__builtin_ctz(mask));
    return s[first] == '\0' ? first : plain_from(s, first, kind);
#else
    return plain_from(s, 0, kind);
#endif
}

// Writes the n bytes of s escaped into out, which has room for 2 * n bytes,
// and returns the length written: a comma, space (and, for a key, equals
// sign) after a backslash; a line feed or carriage return as an escaped
// space; a backslash twice where it stands before a comma, equals sign,
// space, line end or another backslash (in any name), or at the end.
size_t escape_name(char *out, const char *s, size_t n, name_kind kind);

}  // namespace ic

#endif  // IC_ESCAPE_H
