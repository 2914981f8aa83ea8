// The process's random draws, for the waits' jitter and for where a fleet's
// rotation over its servers begins: seeded from the system once per process,
// and again in a child made by fork, so that agents forked together differ.
#ifndef IC_RANDOM_H
#define IC_RANDOM_H

#include <cstdint>

namespace ic {

// The next draw, evenly over all 64-bit values.
uint64_t random_draw();

// Test hooks: the generator seeded (for this process), and as a new process
// has it.
void random_seed(uint64_t seed);
void random_reset();

}  // namespace ic

#endif  // IC_RANDOM_H
