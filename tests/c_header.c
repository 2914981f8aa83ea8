/* The public header as a C99 program sees it: every call links and runs. */
#include <stdio.h>

#include "ic.h"

#if !defined(IC_VERSION) || IC_VERSION != IC_VERSION_MAJOR * 10000 + IC_VERSION_MINOR * 100 + IC_VERSION_PATCH
#error "IC_VERSION is not made of its parts"
#endif

static int lines;

static void count_lines(int kind, const char *line, void *arg) {
    (void)kind;
    (void)line;
    *(int *)arg += 1;
}

int main(void) {
    char value[] = "c";
    ic_log(count_lines, &lines);
    ic_debug(0);
    ic_influx_database("127.0.0.1", 8086, "db");
    ic_influx_userpw("u", "p");
    ic_tags("lang=c");
    ic_escape(1);
    ic_tag("k", "v w");
    ic_measure("m");
    ic_sub("x");
    ic_long("l", -1);
    ic_double("d", 0.5);
    ic_string("s", value);
    ic_float("f", 0.25);
    ic_bool("b", 1);
    ic_subend();
    ic_measureend();
    ic_keep_alive(0);
    ic_hold(1024);
    ic_backoff(0, 0);
    ic_drain(0);
    ic_proxy(NULL, 0, NULL, NULL);
    ic_counters_line("writer");
    struct ic_counters counters;
    ic_counters(&counters, sizeof counters);
    if (counters.pushes != 0 || counters.lines_held != 2 || IC_PUSH_DEFERRED != -6) return 1;
    ic_precision("bad"); /* a warning, to the sink */
    if (lines != 1 || ic_status_text(IC_PUSH_DEFERRED)[0] != 'd' || ic_version()[0] == '\0') return 1;
    ic_log(NULL, NULL);
    ic_influx_database("127.0.0.1", 0, "db");
    puts("linked");
    return 0;
}
