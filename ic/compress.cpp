// Compressed bodies: ic_gzip and each part's gzip form, through libdeflate,
// which compresses one whole buffer in one call and writes the gzip wrapper
// itself. Built without it (IC_GZIP=OFF), ic_gzip is fatal.
#include "compress.h"

#include <cerrno>
#include <cstdlib>

#include "batch.h"
#include "ic.h"
#include "state.h"

#ifdef IC_HAVE_GZIP
#include <libdeflate.h>
#endif

namespace ic {

int gzip_level;
char *gzip_buffer;
long gzip_capacity;
long gzip_length;

void gzip_reserve(long n) {
    if (n <= gzip_capacity) return;
    // Whole growth steps, so that a batch growing a little from push to
    // push does not cost an allocation each time.
    const long capacity = (n / growth_step + 1) * growth_step;
    free(gzip_buffer);  // the old bytes are not needed: the next push compresses anew
    gzip_capacity = 0;
    gzip_buffer = static_cast<char *>(malloc(static_cast<size_t>(capacity)));
    if (gzip_buffer == nullptr) error("failed to malloc() gzip buffer");
    gzip_capacity = capacity;
}

#ifdef IC_HAVE_GZIP

namespace {

// Made on the first push at a level and kept for the next pushes at it.
libdeflate_compressor *compressor;
int compressor_level;

}  // namespace

long gzip_part(const char *text, long length) {
    if (compressor == nullptr || compressor_level != gzip_level) {
        libdeflate_free_compressor(compressor);
        compressor_level = 0;
        compressor = libdeflate_alloc_compressor(gzip_level);
        if (compressor == nullptr) error("failed to allocate the gzip compressor");
        compressor_level = gzip_level;
    }
    const size_t in = static_cast<size_t>(length);
    gzip_reserve(static_cast<long>(libdeflate_gzip_compress_bound(compressor, in)));
    const size_t n = libdeflate_gzip_compress(compressor, text, in, gzip_buffer, static_cast<size_t>(gzip_capacity));
    // Within the bound it always fits; 0 would mean a broken library.
    if (n == 0) error("gzip compression of the batch failed");
    gzip_length = static_cast<long>(n);
    return gzip_length;
}

#else  // no gzip in this build

long gzip_part(const char * /*text*/, long /*length*/) {
    errno = ENOTSUP;
    error("ic_gzip: this build has no gzip (built with IC_GZIP=OFF)");
}

#endif

void release_gzip() {
#ifdef IC_HAVE_GZIP
    libdeflate_free_compressor(compressor);
    compressor = nullptr;
    compressor_level = 0;
#endif
    free(gzip_buffer);
    gzip_buffer = nullptr;
    gzip_capacity = gzip_length = 0;
    gzip_level = 0;
}

}  // namespace ic

using namespace ic;

extern "C" void ic_gzip(int level) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_gzip(%d)\n", level);
#ifndef IC_HAVE_GZIP
    errno = ENOTSUP;  // not what a call before this one left
    error("ic_gzip: this build has no gzip (built with IC_GZIP=OFF)");
#else
    if (level < 0 || level > 9) {
        say("warning: \"gzip level out of range ignored.\" level=%d\n", level);
        return;
    }
    gzip_level = level;
#endif
}
