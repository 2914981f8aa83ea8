// main: report one tcp_reset event to an InfluxDB server.
//   ./main <host> <user> <passwd>     (passwd "-" reads it from stdin)
#include <cstdio>
#include <cstring>

#include "ic.h"

namespace {

constexpr size_t operand_size = 64;

void copy_operand(char (&dst)[operand_size], const char *src) {
    size_t n = strnlen(src, operand_size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// One line from stdin, without its line ending (LF or CR LF), cut like an
// operand; an operand would be visible to every local user in the process
// list.
void read_password(char (&dst)[operand_size]) {
    char line[4096];
    if (fgets(line, sizeof line, stdin) == nullptr) line[0] = '\0';
    size_t n = strcspn(line, "\n");
    if (n > 0 && line[n - 1] == '\r') --n;
    line[n] = '\0';
    copy_operand(dst, line);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        printf("Usage: ./main <host> <user> <passwd>");
        return 0;
    }
    char host[operand_size];
    char user[operand_size];
    char passwd[operand_size];
    copy_operand(host, argv[1]);
    copy_operand(user, argv[2]);
    if (strcmp(argv[3], "-") == 0) {
        read_password(passwd);
    } else {
        copy_operand(passwd, argv[3]);
    }
    printf("Host: %s\n", host);
    printf("Account: %s\n", user);

    ic_influx_database(host, 8086, "tcp");
    ic_influx_userpw(user, passwd);
    ic_debug(2);

    char tags[300];
    snprintf(tags, sizeof tags, "host=%s", host);
    ic_tags(tags);
    ic_measure("tcp_reset");
    char ipsrc[] = "192.168.1.1";
    ic_string("ipsrc", ipsrc);
    ic_measureend();
    ic_push();
    return 0;
}
