// The library's internals, for its tests: the client state and every
// internal routine. Not installed: callers use ic.h only.
#ifndef IC_INTERNAL_H
#define IC_INTERNAL_H

#include "batch.h"
#include "connection.h"
#include "format.h"
#include "state.h"

#endif  // IC_INTERNAL_H
