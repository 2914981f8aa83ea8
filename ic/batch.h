// The batch: the growing buffer of line-protocol text, the tag text, the
// lines and sub-lines and their field writers (the public calls in ic.h).
#ifndef IC_BATCH_H
#define IC_BATCH_H

namespace ic {

constexpr long growth_step = 1048576;

// Makes room in the batch for `reserve` more characters and the NUL.
void ic_check(long reserve);
// Drops a comma that ends the batch.
void remove_ending_comma_if_any();
// NUL at index 0 and output_char 0; the buffer and its capacity stay.
void empty_batch();

}  // namespace ic

#endif  // IC_BATCH_H
