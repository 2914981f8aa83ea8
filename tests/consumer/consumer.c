/* A program outside the project, built against the installed library. */
#include <ic.h>
#include <stdio.h>

int main(void) {
    char state[] = "ok";
    ic_influx_database("127.0.0.1", 1, "db"); /* nothing listens on port 1 */
    ic_influx_userpw("user", "password");
    ic_tags("host=consumer");
    ic_measure("consumer");
    ic_long("n", 1);
    ic_double("x", 0.5);
    ic_string("state", state);
    ic_measureend();
    ic_push(); /* refused: one warning on stderr, and the process goes on */
    puts("consumer ok");
    return 0;
}
