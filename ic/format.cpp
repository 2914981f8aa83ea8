// Number and text formatting: the out-of-line entry points, and the
// shortest round-trip text of a double with the table it needs.
#include "format.h"

namespace ic {

namespace {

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

// A number of 36 32-bit limbs, lowest first: 10^326 and 2^1151 fit.
constexpr int limbs = 36;

// Bits [from, from + 64) of x, for from >= 0.
constexpr uint64_t bits64(const uint32_t (&x)[limbs], int from) {
    const int i = from / 32, shift = from % 32;
    auto limb = [&x](int j) -> uint64_t { return j < limbs ? x[j] : 0; };
    const uint64_t low = (limb(i) | limb(i + 1) << 32) >> shift;
    return shift != 0 ? low | limb(i + 2) << (64 - shift) : low;
}
constexpr u128 bits128(const uint32_t (&x)[limbs], int from) {
    return static_cast<u128>(bits64(x, from + 64)) << 64 | bits64(x, from);
}

// Whether x has a bit set below bit `below`.
constexpr bool any_below(const uint32_t (&x)[limbs], int below) {
    for (int i = 0; i < below / 32; ++i) {
        if (x[i] != 0) return true;
    }
    return below % 32 != 0 && (x[below / 32] & ((uint32_t{1} << (below % 32)) - 1)) != 0;
}

constexpr void set_entry(power_table &t, int k, u128 v) {
    t.hi[k - k_min] = static_cast<uint64_t>(v >> 64);
    t.lo[k - k_min] = static_cast<uint64_t>(v);
}

// Exact: 10^k by repeated products, and floor(2^1151 / 10^k) by repeated
// quotients (the floor of a floor's quotient is the floor of the whole);
// 2^n / 10^k is never whole, so rounding it up adds one to its floor.
constexpr power_table make_power_table() {
    power_table t{};
    uint32_t x[limbs] = {};
    x[0] = 1;
    for (int k = 0; k <= k_max; ++k) {
        const int shift = floor_log2_pow10(k) - 127;  // 10^k / 2^shift
        if (shift <= 0) {
            set_entry(t, k, bits128(x, 0) << -shift);
        } else {
            set_entry(t, k, bits128(x, shift) + (any_below(x, shift) ? 1 : 0));
        }
        uint64_t carry = 0;
        for (uint32_t &limb : x) {
            const uint64_t v = static_cast<uint64_t>(limb) * 10 + carry;
            limb = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
    }
    uint32_t y[limbs] = {};
    y[limbs - 1] = uint32_t{1} << 31;
    for (int k = -1; k >= k_min; --k) {
        uint64_t rest = 0;
        for (int i = limbs - 1; i >= 0; --i) {
            const uint64_t v = rest << 32 | y[i];
            y[i] = static_cast<uint32_t>(v / 10);
            rest = v % 10;
        }
        const int n = 127 - floor_log2_pow10(k);  // 2^n / 10^-k = floor(2^1151 / 10^-k) / 2^(1151 - n)
        set_entry(t, k, bits128(y, 1151 - n) + 1);
    }
    return t;
}

constexpr power_table powers = make_power_table();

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

// A whole number of 2^53 and more, below 10^24, in `length` digits.
__attribute__((noinline)) void write_whole(char *p, u128 whole, int length) {
    for (int i = length - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + static_cast<int>(whole % 10));
        whole /= 10;
    }
}

constexpr uint64_t powers_of_ten[17] = {1ULL,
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
                                        10000000000000000ULL};

}  // namespace

size_t format_shortest(char *buf, double value) {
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
    const int given = static_cast<int>(decimal_digits(d.digits));
    const int point = d.exponent + given;
    const uint64_t all = d.digits * powers_of_ten[17 - given];
    const uint64_t first = all / 10000000000000000ULL;
    const uint64_t rest = all - first * 10000000000000000ULL;
    const uint64_t v1 = eight_digits(static_cast<uint32_t>(rest / 100000000));
    const uint64_t v2 = eight_digits(static_cast<uint32_t>(rest % 100000000));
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

size_t format_long(char *buf, long long value) {
    const decimal_long d(value);
    d.write(buf);
    return d.length;
}

size_t format_fixed3(char *buf, double value) {
    const decimal_fixed3 d(value);
    if (!d.fits) {
        auto r = std::to_chars(buf, buf + largest_fixed3, value, std::chars_format::fixed, 3);
        return static_cast<size_t>(r.ptr - buf);
    }
    d.write(buf);
    return d.length;
}

char *percent_encode(char *out, const char *text) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        unsigned c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        }
    }
    return out;
}

}  // namespace ic
