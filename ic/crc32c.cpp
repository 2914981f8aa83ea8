// CRC-32C (Castagnoli), as ext4, Btrfs and iSCSI use for their records: it
// finds every burst of up to 32 flipped bits and more multi-bit errors than
// the CRC-32 of zip at these lengths, and needs no library. Eight bytes a
// step (slicing by 8).
#include "crc32c.h"

namespace ic {

namespace {

constexpr uint32_t poly = 0x82f63b78u;  // reflected

struct crc_tables {
    uint32_t t[8][256];
    constexpr crc_tables() : t() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
            t[0][i] = c;
        }
        for (int j = 1; j < 8; ++j) {
            for (int i = 0; i < 256; ++i) t[j][i] = (t[j - 1][i] >> 8) ^ t[0][t[j - 1][i] & 0xff];
        }
    }
};
constexpr crc_tables crc_of;

uint32_t get32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The register after the 8 bytes at p from register c.
inline uint32_t crc_step8(uint32_t c, const unsigned char *p) {
    c ^= get32(p);
    return crc_of.t[7][c & 0xff] ^ crc_of.t[6][(c >> 8) & 0xff] ^ crc_of.t[5][(c >> 16) & 0xff] ^ crc_of.t[4][c >> 24] ^
           crc_of.t[3][p[4]] ^ crc_of.t[2][p[5]] ^ crc_of.t[1][p[6]] ^ crc_of.t[0][p[7]];
}

// a * b modulo the polynomial, bit-reflected as the register is.
constexpr uint32_t multiply(uint32_t a, uint32_t b) {
    uint32_t p = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) p ^= b;
        b = (b & 1) ? (b >> 1) ^ poly : b >> 1;
    }
    return p;
}

// x^(8 * 2^k) modulo the polynomial: running a register over 2^k zero bytes
// multiplies it by that.
struct zero_powers {
    uint32_t x[64];
    constexpr zero_powers() : x() {
        x[0] = 1u << 23;  // x^8
        for (int k = 1; k < 64; ++k) x[k] = multiply(x[k - 1], x[k - 1]);
    }
};
constexpr zero_powers zeros;

}  // namespace

uint32_t crc_run(uint32_t c, const unsigned char *p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) c = crc_step8(c, p);
    for (; n > 0; ++p, --n) c = crc_of.t[0][(c ^ *p) & 0xff] ^ (c >> 8);
    return c;
}

void crc_run_keeping(uint32_t c, const unsigned char *p, size_t groups, uint32_t *after) {
    for (size_t g = 0; g < groups; ++g) after[g] = c = crc_step8(c, p + 8 * g);
}

uint32_t crc32c(uint32_t crc, const void *data, size_t n) {
    return ~crc_run(~crc, static_cast<const unsigned char *>(data), n);
}

// zlib's crc32_combine does the same.
uint32_t crc_after_zeros(uint32_t c, uint64_t n) {
    for (int k = 0; n != 0; ++k, n >>= 1) {
        if (n & 1) c = multiply(zeros.x[k], c);
    }
    return c;
}

}  // namespace ic
