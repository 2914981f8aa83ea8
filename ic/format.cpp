// Number and text formatting: the out-of-line entry points, and the table
// of powers of ten that the shortest text needs.
#include "format.h"

namespace ic {

namespace shortest_text {

namespace {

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

}  // namespace

constexpr power_table powers = make_power_table();

__attribute__((noinline)) void write_whole(char *p, u128 whole, int length) {
    for (int i = length - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + static_cast<int>(whole % 10));
        whole /= 10;
    }
}

}  // namespace shortest_text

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

int hex_value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

bool hex4(const char *p, const char *end, unsigned &v) {
    if (end - p < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_value(p[i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
}

size_t put_utf8(char *out, unsigned c) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xc0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3f));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xe0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out[2] = static_cast<char>(0x80 | (c & 0x3f));
        return 3;
    }
    out[0] = static_cast<char>(0xf0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (c & 0x3f));
    return 4;
}

}  // namespace ic
