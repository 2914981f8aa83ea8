// Number and text formatting for the batch and the request: "%.3f" and
// "%lld" as the POSIX locale prints them, a double's shortest round-trip
// text, string-value byte classes, percent-encoding, hex digits and UTF-8.
// Pure functions: no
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

// 10^0 to 10^19, every power of ten a uint64_t holds.
inline constexpr uint64_t powers_of_ten[20] = {1ULL,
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

// Number of decimal digits of v (1 for 0), from its bit length.
inline size_t decimal_digits(uint64_t v) {
    const uint64_t odd = v | 1;  // the same count, and 0 counts as 1
    const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(odd));
    const size_t guess = (bits * 1233) >> 12;  // about log10(2^bits)
    return guess + (odd >= powers_of_ten[guess]);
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

namespace shortest_text {

// The shortest digits of a double, by Jeon's Dragonbox method: one product
// of the value with a power of ten from a table gives the digits to the
// hundreds and the width of the interval that rounds to the value; a few
// integer steps settle the last digits, the shorter of two candidates, and
// ties (to even), each exact.

using u128 = unsigned __int128;

// floor(e log10 2), floor(e log10 2 + log10 3/4) and floor(e log2 10), by
// fixed-point products exact over the exponents of doubles.
constexpr int floor_log10_pow2(int e) { return static_cast<int>((e * 661971961083LL) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int e) {
    return static_cast<int>((e * 661971961083LL - 274743187321LL) >> 41);
}
constexpr int floor_log2_pow10(int e) { return static_cast<int>((e * 913124641741LL) >> 38); }

constexpr int kappa = 2;     // the digits the product gives beyond those kept
constexpr int k_min = -292;  // the powers of ten the exponents of doubles need
constexpr int k_max = 326;

// For each k, 10^k 2^(127 - floor(k log2 10)) rounded up: 128 bits, the
// highest set.
struct power_table {
    uint64_t hi[k_max - k_min + 1];
    uint64_t lo[k_max - k_min + 1];
};
// Built at compile time (format.cpp).
extern const power_table powers;

struct decimal {
    uint64_t digits;
    int exponent;  // value = digits 10^exponent
};

// The upper 128 bits of the 192-bit x (hi 2^64 + lo), and the lower 128.
inline u128 upper128(uint64_t x, uint64_t hi, uint64_t lo) {
    return static_cast<u128>(x) * hi + ((static_cast<u128>(x) * lo) >> 64);
}
inline u128 lower128(uint64_t x, uint64_t hi, uint64_t lo) {
    const u128 low = static_cast<u128>(x) * lo;
    return (static_cast<u128>(x * hi + static_cast<uint64_t>(low >> 64)) << 64) | static_cast<uint64_t>(low);
}

// Of x 2^(beta - 1) 10^k (x small): whether its integer part is odd, and
// whether it is whole.
struct parity {
    bool odd;
    bool whole;
};
inline parity parity_of(uint64_t x, uint64_t hi, uint64_t lo, int beta) {
    const u128 r = lower128(x, hi, lo);
    const auto high = static_cast<uint64_t>(r >> 64), low = static_cast<uint64_t>(r);
    return {((high >> (64 - beta)) & 1) != 0, ((high << beta) | (low >> (64 - beta))) == 0};
}

// The shortest decimal of c 2^e (0 < c < 2^53, c 2^e a double), the
// nearest of them on a tie of length, the even one on a tie of nearness.
inline decimal shortest(uint64_t c, int e) {
    const bool ends_in = (c & 1) == 0;  // an even c keeps the interval's ends
    if (c == uint64_t{1} << 52 && e > -1074) {
        // A power of two: the gap below is half the one above. The ends of
        // the interval, scaled, the lower one rounded up (it is whole only
        // for 2^54 and 2^55), and the shortest decimal with one digit fewer
        // than the value has, else the nearest (a tie only for 2^-25).
        const int k = -floor_log10_three_quarters_pow2(e);
        const int beta = e + floor_log2_pow10(k);
        const uint64_t hi = powers.hi[k - k_min];
        const uint64_t left = ((hi - (hi >> 54)) >> (11 - beta)) + (e == 2 || e == 3 ? 0 : 1);
        const uint64_t right = (hi + (hi >> 53)) >> (11 - beta);
        decimal d{right / 10, -k + 1};
        if (d.digits * 10 >= left) return d;
        d = {((hi >> (10 - beta)) + 1) / 2, -k};
        if ((d.digits & 1) != 0 && e == -77) {
            --d.digits;
        } else if (d.digits < left) {
            ++d.digits;
        }
        return d;
    }
    const int k = kappa - floor_log10_pow2(e);
    const int beta = e + floor_log2_pow10(k);
    const uint64_t hi = powers.hi[k - k_min], lo = powers.lo[k - k_min];
    const auto delta = static_cast<uint32_t>(hi >> (63 - beta));  // the interval's width
    const u128 z = upper128((c << 1 | 1) << beta, hi, lo);          // its upper end, scaled
    const auto zi = static_cast<uint64_t>(z >> 64);
    const bool z_whole = static_cast<uint64_t>(z) == 0;
    uint64_t digits = zi / 1000;
    auto r = static_cast<uint32_t>(zi - digits * 1000);
    // With two digits fewer than the product holds: a multiple of 1000
    // below the upper end, and within the interval. Which way that goes is
    // all but random, so both answers are made and one taken without a
    // branch; only the rare exact cases branch.
    bool fewer = r < delta;
    if (__builtin_expect(r == 0 || r == delta, 0)) {
        if (r == delta) {
            const parity x = parity_of((c << 1) - 1, hi, lo, beta);
            fewer = x.odd || (x.whole && ends_in);
        } else if (z_whole && !ends_in) {  // the upper end itself, left out
            --digits;
            r = 1000;
            fewer = false;
        }
    }
    // Else the nearest with one digit more.
    uint32_t dist = r - delta / 2 + 50;
    const bool approx_y_odd = ((dist ^ 50) & 1) != 0;
    const bool divisible = dist % 100 == 0;
    uint64_t more = digits * 10 + dist / 100;
    if (__builtin_expect(divisible && !fewer, 0)) {
        // One less when the estimate's parity was wrong, or on a tie for
        // the even one.
        const parity y = parity_of(c << 1, hi, lo, beta);
        if (y.odd != approx_y_odd || (y.whole && (more & 1) != 0)) --more;
    }
    return fewer ? decimal{digits, -k + kappa + 1} : decimal{more, -k + kappa};
}

// The eight digits of v < 10^8, leading zeros too, as characters: the
// first in the lowest byte. Pairs from the table, put together in a
// register: bytes stored one by one and read back as a word would wait for
// the stores.
inline uint64_t eight_digits(uint32_t v) {
    auto pair = [](uint32_t x) {
        uint16_t w;
        memcpy(&w, digit_pairs + static_cast<size_t>(x) * 2, 2);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        w = __builtin_bswap16(w);
#endif
        return static_cast<uint64_t>(w);
    };
    const uint32_t a = v / 10000, b = v % 10000;
    return pair(a / 100) | pair(a % 100) << 16 | pair(b / 100) << 32 | pair(b % 100) << 48;
}

// Stores the eight characters of w at p, the lowest byte first.
inline void store8(char *p, uint64_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    memcpy(p, &w, 8);
}

// A whole number of 2^53 and more, below 10^24, in `length` digits (rare:
// out of line).
void write_whole(char *p, u128 whole, int length);


}  // namespace shortest_text

// Writes a finite value as std::to_chars(first, last, value) does, without a
// terminator, and returns the length: the fewest significant digits that
// read back as the same double (the nearest of them, ties to even), in plain
// decimal or as d.ddde+XX, whichever is shorter (plain on a tie). buf holds
// largest_shortest bytes; those after the text may be written too. Its own
// code, since libstdc++'s takes one and a half to two times as long; inline,
// as the writer of ic_float's fields wants it.
__attribute__((always_inline)) inline size_t format_shortest(char *buf, double value) {
    using namespace shortest_text;
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    char *p = buf;
    if ((bits >> 63) != 0) *p++ = '-';
    const int exponent_field = static_cast<int>((bits >> 52) & 0x7ff);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    if (exponent_field == 0 && fraction == 0) {
        *p++ = '0';
        return static_cast<size_t>(p - buf);
    }
    const uint64_t c = exponent_field == 0 ? fraction : fraction | (uint64_t{1} << 52);
    const int q = exponent_field == 0 ? -1074 : exponent_field - 1075;
    decimal d{0, 0};
    if (q < 0 && q > -53 && (c & ((uint64_t{1} << -q) - 1)) == 0) {
        d = {c >> -q, 0};  // a whole number below 2^53 is its own shortest text
    } else {
        d = shortest(c, q);
    }
    // The digits (at most 17, with any trailing zeros) made exactly 17, as
    // a first digit and two words of eight characters; the digits that count
    // are those before the trailing zeros. The value is 0.ddd 10^point.
    // Most values have 15 to 17 digits here: counted by two comparisons
    // made side by side.
    constexpr uint64_t e14 = 100000000000000ULL;
    const int given = d.digits >= e14 ? 15 + (d.digits >= 10 * e14) + (d.digits >= 100 * e14)
                                      : static_cast<int>(decimal_digits(d.digits));
    const int point = d.exponent + given;
    const uint64_t all = d.digits * (given >= 15 ? (given == 15 ? 100 : given == 16 ? 10 : 1) : powers_of_ten[17 - given]);
    const uint64_t high = all / 100000000;  // the first nine digits
    const uint64_t v2 = eight_digits(static_cast<uint32_t>(all - high * 100000000));
    const auto high32 = static_cast<uint32_t>(high);
    const uint32_t first = high32 / 100000000;
    const uint64_t v1 = eight_digits(high32 - first * 100000000);
    const char lead = static_cast<char>('0' + first);
    constexpr uint64_t zeros = 0x3030303030303030ULL;
    const int n = (v2 ^ zeros) != 0   ? 17 - __builtin_clzll(v2 ^ zeros) / 8
                  : (v1 ^ zeros) != 0 ? 9 - __builtin_clzll(v1 ^ zeros) / 8
                                      : 1;
    const int e = point - n;  // the value is the n digits times 10^e
    const int scientific_exponent = point - 1;
    const int plain_length = e >= 0 ? point : point > 0 ? n + 1 : 2 - e;
    const int scientific_length =
        n + (n > 1 ? 1 : 0) + 2 + (scientific_exponent >= 100 || scientific_exponent <= -100 ? 3 : 2);
    // Below, the 17 characters are stored whole, and what follows the text
    // (within its longest, largest_shortest) is written over or left.
    if (plain_length <= scientific_length) {
        if (q > 0) {
            // A whole number of 2^53 and more (below 10^24, or the other
            // form is shorter): all whole numbers in reach of its digits have
            // as many characters, and the text is the one nearest, the value
            // itself.
            write_whole(p, static_cast<u128>(c) << q, plain_length);
        } else if (e >= 0) {  // the digits, then zeros: 17 in all at most
            p[0] = lead;
            store8(p + 1, v1);
            store8(p + 9, v2);
        } else if (point > 0) {  // the point among the digits: the fraction moves one on
            p[0] = lead;
            store8(p + 1, v1);
            if (point <= 8) {
                store8(p + point + 1, v1 >> (8 * (point - 1)));
                store8(p + 10, v2);
            } else {  // the bytes from the point on, one further
                store8(p + 9, v2);
                const uint64_t after_point = ~uint64_t{0} << (8 * (point - 9));
                store8(p + 10, (v2 & after_point) | ((v2 >> 8) & ~after_point));
            }
            p[point] = '.';
        } else {  // "0.", then at most three zeros, or the other form is shorter
            store8(p, 0x3030303030302e30ULL);  // "0.000000"
            char *digits = p + 2 - point;
            digits[0] = lead;
            store8(digits + 1, v1);
            store8(digits + 9, v2);
        }
        return static_cast<size_t>(p - buf) + static_cast<size_t>(plain_length);
    }
    p[0] = lead;
    if (n > 1) {
        p[1] = '.';
        store8(p + 2, v1);
        store8(p + 10, v2);
        p += n + 1;
    } else {
        p += 1;
    }
    *p++ = 'e';
    int x = scientific_exponent;
    *p++ = x < 0 ? '-' : '+';
    if (x < 0) x = -x;
    if (x >= 100) {
        *p++ = static_cast<char>('0' + x / 100);
        x %= 100;
    }
    memcpy(p, digit_pairs + static_cast<size_t>(x) * 2, 2);
    return static_cast<size_t>(p + 2 - buf);
}


// Appends the percent-encoded form of text (A-Z a-z 0-9 - . _ ~ kept) to out
// and returns the new end.
char *percent_encode(char *out, const char *text);

// The value of a hex digit, -1 for any other character.
int hex_value(char c);
// The 4 hex digits at p (p to end holding them) as v: false when they are not.
bool hex4(const char *p, const char *end, unsigned &v);
// Writes the UTF-8 form of code point c (below 0x110000) and returns its
// length, 1 to 4 bytes.
size_t put_utf8(char *out, unsigned c);

}  // namespace ic

#endif  // IC_FORMAT_H
