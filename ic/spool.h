// The spool (ic_spool): the held batch kept in a file too, so that it
// survives a crash or a restart.
#ifndef IC_SPOOL_H
#define IC_SPOOL_H

#include <cstddef>

namespace ic {

// The flush of every spool write (fsync), replaceable by tests to see each
// one; spool_reset() puts the system's call back.
extern int (*fsync_call)(int fd);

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

// A server's place in the batch, under IC_SERVERS_EVERY: its "host:port",
// and the batch's first `done` bytes it is done with.
struct spool_place {
    const char *name;
    long done;
};

// After the push: of the `complete` bytes the file held, the first
// `complete - kept` left the batch (delivered, refused or dropped) and
// `kept` are held; the file is made to hold exactly those, and with
// `places_now` (after the push, in the batch it leaves) where each server is,
// so that a new start sends each server what it had not taken.
void spool_after_push(long complete, long kept, const spool_place *places_now = nullptr, int count = 0);

// After a load: the place the file held for server `name`, as the bytes of
// the batch's front (the lines loaded) it had taken; 0 for a server the
// file has no place for, which then gets every line loaded. Valid until the
// first push, which takes them (spool_places_taken()).
bool spool_places_pending();
long spool_loaded_place(const char *name);
void spool_places_taken();

// How many times ic_spool has put lines from a file in front of the batch.
long spool_loads();

// Test hook: closes the file (unlocked, as it is), as in a new process.
void spool_reset();

}  // namespace ic

#endif  // IC_SPOOL_H
