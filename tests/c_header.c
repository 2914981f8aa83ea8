/* The public header as a C99 program sees it: every call links and runs. */
#include <stdio.h>

#include "ic.h"

int main(void) {
    char value[] = "c";
    ic_debug(0);
    ic_influx_database("127.0.0.1", 8086, "db");
    ic_influx_userpw("u", "p");
    ic_tags("lang=c");
    ic_measure("m");
    ic_sub("x");
    ic_long("l", -1);
    ic_double("d", 0.5);
    ic_string("s", value);
    ic_subend();
    ic_measureend();
    ic_influx_database("127.0.0.1", 0, "db");
    puts("linked");
    return 0;
}
