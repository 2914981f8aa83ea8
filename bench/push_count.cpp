// push_count N: N pushes of one line each to a sink on 127.0.0.1 in this
// process, for counting a push's instructions, clock reads and allocations
// under callgrind (run it with --toggle-collect=ic_push: the sink's thread
// is not counted). Each push makes its own connection, as without
// ic_keep_alive.
#include <cstdlib>

#include "ic.h"
#include "ic_internal.h"
#include "loopback_sink.h"

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const long n = atol(argv[1]);
    ic_test::Sink sink;
    ic_influx_database("127.0.0.1", sink.port(), "bench");
    ic_tags("host=a");
    for (long i = 0; i < n; ++i) {
        ic_measure("m");
        ic_long("v", i);
        ic_measureend();
        ic_push();
        if (ic_push_status() != 204) return 1;
    }
    return 0;
}
