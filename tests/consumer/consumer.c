/* A program outside the project, built against the installed library. */
#include <ic.h>
#include <stdio.h>
#include <string.h>

#define TEXT(x) #x
#define VERSION_TEXT(a, b, c) TEXT(a) "." TEXT(b) "." TEXT(c)

int main(void) {
    char state[] = "ok";
    /* The library that runs is the one whose header this program was built with. */
    if (strcmp(ic_version(), VERSION_TEXT(IC_VERSION_MAJOR, IC_VERSION_MINOR, IC_VERSION_PATCH)) != 0) {
        printf("library %s, header %d\n", ic_version(), IC_VERSION);
        return 1;
    }
    ic_influx_database("127.0.0.1", 1, "db"); /* nothing listens on port 1 */
    ic_influx_userpw("user", "password");
    ic_tags("host=consumer");
    ic_measure("consumer");
    ic_long("n", 1);
    ic_double("x", 0.5);
    ic_string("state", state);
    ic_measureend();
    ic_push(); /* refused: one warning on stderr, and the process goes on */
    if (strcmp(ic_status_text(ic_push_status()), "no connection") != 0) return 1;
    puts("consumer ok");
    return 0;
}
