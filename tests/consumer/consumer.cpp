// A C++ program outside the project, built with find_package(ic).
#include <ic.h>

#include <cstdio>

int main() {
    ic_tags("host=consumer");
    ic_measure("consumer");
    ic_long("n", 1);
    ic_measureend();
    ic_influx_database("127.0.0.1", 1, "db");
    ic_push();
    std::puts("consumer ok");
}
