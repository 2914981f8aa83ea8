// CRC-32C (Castagnoli), the checksum of the spool's records, and the steps
// that let its reader check a record of any length from the registers at
// its ends.
#ifndef IC_CRC32C_H
#define IC_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace ic {

// The CRC-32C of n bytes at data, going on from `crc` (0 to start).
uint32_t crc32c(uint32_t crc, const void *data, size_t n);

// The CRC register (no inversions) after n bytes at p from register c.
uint32_t crc_run(uint32_t c, const unsigned char *p, size_t n);

// The same over groups * 8 bytes, keeping the register after each 8 of
// them: after[g] is the one after the first 8 * (g + 1) bytes.
void crc_run_keeping(uint32_t c, const unsigned char *p, size_t groups, uint32_t *after);

// The register c after n zero bytes, in O(log n). As the register runs
// linearly, the register of a stretch follows from the registers at its
// ends: from c, the bytes [a, b) of a run started at 0 give
// crc_after_zeros(c ^ reg(a), b - a) ^ reg(b).
uint32_t crc_after_zeros(uint32_t c, uint64_t n);

}  // namespace ic

#endif  // IC_CRC32C_H
