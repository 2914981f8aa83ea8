// Number and text formatting for the batch and the request: "%.3f" and
// "%lld" as the POSIX locale prints them, a double's shortest round-trip
// text, string-value byte classes, and percent-encoding. Pure functions: no
// state, no I/O. The hot ones are inline so that the field writers keep them
// in their own code.
#ifndef IC_FORMAT_H
#define IC_FORMAT_H

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ic {

// Copies n bytes; names and values are mostly short, and for those a few
// overlapping fixed-size moves beat a call into memcpy. Reads stay within
// [text, text + n).
__attribute__((always_inline)) inline char *put(char *p, const char *text, size_t n) {
    if (n >= 8) {
        if (n > 16) {
            memcpy(p, text, n);
        } else {
            uint64_t head, tail;
            memcpy(&head, text, 8);
            memcpy(&tail, text + (n - 8), 8);
            memcpy(p, &head, 8);
            memcpy(p + (n - 8), &tail, 8);
        }
    } else if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, text, 4);
        memcpy(&tail, text + (n - 4), 4);
        memcpy(p, &head, 4);
        memcpy(p + (n - 4), &tail, 4);
    } else if (n > 0) {
        p[0] = text[0];
        p[n / 2] = text[n / 2];
        p[n - 1] = text[n - 1];
    }
    return p + n;
}

// "%.1f" for the traces, independent of the caller's locale.
struct trace_double {
    char text[330];
    explicit trace_double(double v) {
        if (std::isnan(v)) {
            snprintf(text, sizeof text, "%s", std::signbit(v) ? "-nan" : "nan");
        } else if (std::isinf(v)) {
            snprintf(text, sizeof text, "%s", v < 0 ? "-inf" : "inf");
        } else {
            auto r = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, 1);
            *r.ptr = '\0';
        }
    }
};


inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of decimal digits of v (1 for 0), from its bit length.
inline size_t decimal_digits(uint64_t v) {
    static constexpr uint64_t powers[20] = {1ULL,
                                            10ULL,
                                            100ULL,
                                            1000ULL,
                                            10000ULL,
                                            100000ULL,
                                            1000000ULL,
                                            10000000ULL,
                                            100000000ULL,
                                            1000000000ULL,
                                            10000000000ULL,
                                            100000000000ULL,
                                            1000000000000ULL,
                                            10000000000000ULL,
                                            100000000000000ULL,
                                            1000000000000000ULL,
                                            10000000000000000ULL,
                                            100000000000000000ULL,
                                            1000000000000000000ULL,
                                            10000000000000000000ULL};
    const uint64_t odd = v | 1;  // the same count, and 0 counts as 1
    const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(odd));
    const size_t guess = (bits * 1233) >> 12;  // about log10(2^bits)
    return guess + (odd >= powers[guess]);
}

// Writes v in decimal ending just before end; 32-bit steps while they do.
inline void write_digits(char *end, uint64_t v) {
    while (v > 0xffffffffULL) {
        const unsigned pair = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--end = digit_pairs[pair + 1];
        *--end = digit_pairs[pair];
    }
    uint32_t w = static_cast<uint32_t>(v);
    while (w >= 100) {
        const size_t pair = static_cast<size_t>(w % 100) * 2;
        w /= 100;
        memcpy(end -= 2, digit_pairs + pair, 2);
    }
    if (w >= 10) {
        memcpy(end - 2, digit_pairs + static_cast<size_t>(w) * 2, 2);
    } else {
        end[-1] = static_cast<char>('0' + w);
    }
}

// A signed integer ready to be written: its text is `length` characters.
struct decimal_long {
    uint64_t magnitude;
    bool negative;
    size_t length;
    explicit decimal_long(long long v)
        : magnitude(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)),
          negative(v < 0),
          length(negative + decimal_digits(magnitude)) {}
    void write(char *p) const {
        if (negative) *p = '-';
        write_digits(p + length, magnitude);
    }
};

// A double as "%.3f" gives it: value * 1000 rounded half-to-even from the
// exact binary value, as glibc does, by integer arithmetic on the mantissa.
// Magnitudes of 2^63 and above (rare) are left to std::to_chars, exact too.
struct decimal_fixed3 {
    uint64_t integer = 0;
    unsigned thousandths = 0;
    bool negative = false;
    bool fits = true;  // false: use std::to_chars
    size_t length = 0;
    explicit decimal_fixed3(double value) {
        uint64_t bits;
        memcpy(&bits, &value, sizeof bits);
        negative = (bits >> 63) != 0;
        const int exponent_field = static_cast<int>((bits >> 52) & 0x7ff);
        const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
        const uint64_t mantissa = exponent_field == 0 ? fraction : (fraction | (uint64_t{1} << 52));
        const int exponent = (exponent_field == 0 ? 1 : exponent_field) - 1075;
        if (exponent >= 0) {
            if (exponent > 10) {  // 2^63 and above, or not finite
                fits = false;
                return;
            }
            integer = mantissa << exponent;  // below 2^63
        } else {
            const int shift = -exponent;
            uint64_t scaled = 0;  // below 0.5 when shift >= 64: rounds to 0
            if (shift < 64) {
                const uint64_t product = mantissa * 1000;  // below 2^63
                scaled = product >> shift;
                const uint64_t rest = product & ((uint64_t{1} << shift) - 1);
                const uint64_t half = uint64_t{1} << (shift - 1);
                if (rest > half || (rest == half && (scaled & 1))) ++scaled;
            }
            integer = scaled / 1000;
            thousandths = static_cast<unsigned>(scaled % 1000);
        }
        length = negative + decimal_digits(integer) + 4;
    }
    void write(char *p) const {
        char *end = p + length;
        end[-1] = static_cast<char>('0' + thousandths % 10);
        memcpy(end - 3, digit_pairs + static_cast<size_t>(thousandths / 10) * 2, 2);
        end[-4] = '.';
        write_digits(end - 4, integer);
        if (negative) *p = '-';
    }
};


inline constexpr size_t largest_fixed3 = 330;  // -DBL_MAX: 309 digits, sign, point, 3 decimals

// 1 for the bytes a string value needs care with (control characters, '"'
// and '\\') and for its terminating NUL; 0 for all others.
struct string_classes {
    unsigned char of[256];
    constexpr string_classes() : of() {
        for (int c = 0; c < 32; ++c) of[c] = 1;
        of[127] = of[static_cast<unsigned char>('"')] = of[static_cast<unsigned char>('\\')] = 1;
    }
};
inline constexpr string_classes string_class_table;
inline constexpr const unsigned char *string_class = string_class_table.of;

// Any byte of x below 0x20, equal to 0x7f, '"' or '\\' (exact as a yes/no:
// the classic word-at-a-time zero-byte test).
inline bool word_needs_care(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    const uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return (below_space | has_zero(x ^ (ones * 0x7f)) | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0;
}

// True if some byte of the len bytes at v is a control character, '"' or '\\'.
inline bool text_needs_care(const char *v, size_t len) {
    uint64_t x;
    if (len >= 8) {
        size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            memcpy(&x, v + i, 8);
            if (word_needs_care(x)) return true;
        }
        if (i == len) return false;
        memcpy(&x, v + len - 8, 8);  // the tail, overlapping bytes already seen
        return word_needs_care(x);
    }
    if (len >= 4) {
        uint32_t head, tail;
        memcpy(&head, v, 4);
        memcpy(&tail, v + len - 4, 4);
        return word_needs_care(head | (static_cast<uint64_t>(tail) << 32));
    }
    for (size_t i = 0; i < len; ++i) {
        if (string_class[static_cast<unsigned char>(v[i])] != 0) return true;  // no NUL among the len
    }
    return false;
}

// Formats like printf("%.3f") / ("%lld") in the POSIX locale, without a
// terminator; return the length. buf needs 24 bytes for the integer and
// largest_fixed3 for the double.
size_t format_fixed3(char *buf, double value);
size_t format_long(char *buf, long long value);

// The longest shortest text: "-2.2250738585072014e-308".
inline constexpr size_t largest_shortest = 24;

// Writes a finite value as std::to_chars(first, last, value) does, without a
// terminator, and returns the length: the fewest significant digits that
// read back as the same double (the nearest of them, ties to even), in plain
// decimal or as d.ddde+XX, whichever is shorter (plain on a tie). buf holds
// largest_shortest bytes; those after the text may be written too. Its own
// code, since libstdc++'s takes half as long again.
size_t format_shortest(char *buf, double value);

// Appends the percent-encoded form of text (A-Z a-z 0-9 - . _ ~ kept) to out
// and returns the new end.
char *percent_encode(char *out, const char *text);

}  // namespace ic

#endif  // IC_FORMAT_H
