// The library's internals, for its tests: the client state and every
// internal routine. Not installed: callers use ic.h only.
#ifndef IC_INTERNAL_H
#define IC_INTERNAL_H

#include "batch.h"
#include "cold_calls.h"
#include "compress.h"
#include "connection.h"
#include "counters.h"
#include "crc32c.h"
#include "exchange.h"
#include "format.h"
#include "http_syntax.h"
#include "keepalive.h"
#include "lines.h"
#include "pacing.h"
#include "proxy.h"
#include "random.h"
#include "redact.h"
#include "reply.h"
#include "request.h"
#include "resolve.h"
#include "servers.h"
#include "spool.h"
#include "spool_records.h"
#include "state.h"
#include "tls.h"

#endif  // IC_INTERNAL_H
