// The spool (ic_spool): the held batch kept in a file too, so that it
// survives a crash or a restart.
#ifndef IC_SPOOL_H
#define IC_SPOOL_H

#include <cstddef>

namespace ic {

// The flush of every spool write (fsync), replaceable by tests to see each
// one; spool_reset() puts the system's call back.
extern int (*fsync_call)(int fd);

// The most line text a record holds (1 MiB; a longer line goes alone), and
// the longest record that the reader checks in its window. The fuzz target
// makes it small, so that its small files hold records of the longer kind
// too; spool_reset() puts it back.
extern size_t record_max;

// True while a spool file is open.
bool spool_on();

// Bytes of line text the open file holds now (the batch's first bytes), 0
// when spooling is off.
long spool_file_bytes();
// And their lines.
long spool_file_lines();

// Before a push sends anything: makes the file hold the batch's first
// `complete` bytes (appending what it lacks, flushed to the disk). A write
// that fails is a warning; the push goes on.
void spool_before_push(long complete);

// After the push: of the `complete` bytes the file held, the first
// `complete - kept` left the batch (delivered, refused or dropped) and
// `kept` are held; the file is made to hold exactly those.
void spool_after_push(long complete, long kept);

// How many times ic_spool has put lines from a file in front of the batch.
long spool_loads();

// Test hook: closes the file (unlocked, as it is), as in a new process.
void spool_reset();

}  // namespace ic

#endif  // IC_SPOOL_H
