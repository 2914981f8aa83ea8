// Compressed bodies (ic_gzip): each part of a push in gzip form, made
// afresh into a buffer that the library keeps, like the batch buffer.
#ifndef IC_COMPRESS_H
#define IC_COMPRESS_H

namespace ic {

// The level of ic_gzip, 0 when off; the buffer a part is compressed into,
// kept from push to push (grown as needed, never shrunk) like the batch
// buffer; the length of the last compressed form.
extern int gzip_level;
extern char *gzip_buffer;
extern long gzip_capacity;
extern long gzip_length;

// Compresses `length` bytes at `text` at gzip_level into gzip_buffer;
// returns the compressed length, also left in gzip_length. Only called with
// gzip_level set and text that is not empty.
long gzip_part(const char *text, long length);

// Makes room for n bytes in gzip_buffer; never shrinks it, and does not keep
// its contents when it grows. Fatal when the memory cannot be had.
void gzip_reserve(long n);

// Frees the buffer and the compressor and turns compression off.
void release_gzip();

}  // namespace ic

#endif  // IC_COMPRESS_H
