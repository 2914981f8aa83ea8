// main: report one tcp_reset event to an InfluxDB server.
//   ./main <host> <user> <passwd>     (passwd "-" reads it from stdin)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ic.h"

namespace {

// One line from stdin, whole, without its line ending (LF or CR LF); an
// operand would be visible to every local user in the process list.
std::string read_password() {
    std::string line;
    for (int c; (c = getchar()) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        printf("Usage: ./main <host> <user> <passwd>");
        return 0;
    }
    // Operands are used whole: an API token given as the password is often
    // 88 characters or more.
    const char *host = argv[1];
    const char *user = argv[2];
    const std::string passwd = strcmp(argv[3], "-") == 0 ? read_password() : std::string(argv[3]);
    printf("Host: %s\n", host);
    printf("Account: %s\n", user);

    ic_influx_database(host, 8086, "tcp");
    ic_influx_userpw(user, passwd.c_str());
    ic_debug(2);

    const std::string tags = std::string("host=") + host;
    ic_tags(tags.c_str());
    ic_measure("tcp_reset");
    char ipsrc[] = "192.168.1.1";
    ic_string("ipsrc", ipsrc);
    ic_measureend();
    ic_push();
    return 0;
}
