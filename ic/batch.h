// The batch: the growing buffer of line-protocol text, the tag text, the
// lines and sub-lines and their field writers (the public calls in ic.h).
#ifndef IC_BATCH_H
#define IC_BATCH_H

namespace ic {

constexpr long growth_step = 1048576;

// Makes room in the batch for `reserve` more characters and the NUL.
void ic_check(long reserve);
// NUL at index 0 and output_char 0; the buffer and its capacity stay.
void empty_batch();

// Opens a measurement line as ic_measure does, with one tag more after the
// tag text: "name,tags,key=value ".
void measure_tagged(const char *name, const char *key, const char *value);
// The bytes of complete lines at the batch's start: all of it, but for the
// text of a line still open (after ic_measure or ic_sub, before its close).
long complete_length();
// The line ends in n bytes at text: a loop the compiler runs 16 bytes a
// step, for the ranges whose lines are not known already.
long line_ends(const char *text, long n);
// The lines of output[from, to) when `before` lines stand before `from`:
// read off output_lines when the range runs to the end of the complete
// lines (`complete`), counted otherwise.
long lines_of(long from, long to, long before, long complete);
// Removes the first n bytes, which hold `lines` complete lines; what follows
// (kept lines, an open line) moves to the start.
void drop_front(long n, long lines);
// Drops the oldest whole lines of the first `complete` bytes until they fit
// in `limit`, with one warning; returns the bytes dropped (counted as
// dropped), and their lines into *lines when it is not nullptr.
long drop_oldest_lines(long limit, long complete, long *lines = nullptr);
// Puts n bytes of whole lines in front of the batch.
void insert_front(const char *text, long n);

}  // namespace ic

#endif  // IC_BATCH_H
