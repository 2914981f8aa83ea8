// Compressed bodies (ic_gzip): the batch in gzip form, made afresh at each
// push into a buffer that the library keeps, like the batch buffer.
#ifndef IC_COMPRESS_H
#define IC_COMPRESS_H

namespace ic {

// Compresses the whole batch (output, output_char) at gzip_level into
// gzip_buffer; returns the compressed length, also left in gzip_length.
// Only called with gzip_level set and a batch that is not empty.
long gzip_batch();

// Makes room for n bytes in gzip_buffer; never shrinks it, and does not keep
// its contents when it grows. Fatal when the memory cannot be had.
void gzip_reserve(long n);

// Frees the buffer and the compressor and turns compression off.
void release_gzip();

}  // namespace ic

#endif  // IC_COMPRESS_H
