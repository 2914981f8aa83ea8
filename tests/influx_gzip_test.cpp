// Compressed bodies end to end: batches of more than 3 MiB pushed with
// ic_gzip at levels 1, 6 and 9 to a real InfluxDB 1.x server that this
// program starts, inside a private network namespace (in-netns.sh); every
// point must be stored exactly. Exits 77 (skipped) with the reason when the
// server cannot be started. Its files live in a directory under the build
// tree, removed at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "loopback.h"
#include "process.h"
#include "support.h"

using testing::HasSubstr;

namespace {

const char *const admin_user = "admin";
const char *const admin_pw = "admin-pw";

std::string encode(const std::string &text) {
    std::string out(text.size() * 3 + 1, '\0');
    out.resize(static_cast<size_t>(ic::percent_encode(&out[0], text.c_str()) - out.data()));
    return out;
}

// One HTTP/1.0 exchange with 127.0.0.1:8086; "" when it fails.
std::string http(const std::string &target) {
    const int fd = ic_test::connect_loopback(8086);
    std::string reply;
    if (fd >= 0) {
        const std::string request = "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:8086\r\nContent-Length: 0\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        for (int i = 0; i < 1000 && poll(&p, 1, 10000) > 0; ++i) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
        close(fd);
    }
    return reply;
}

std::string query(const std::string &db, const std::string &q) {
    return http("/query?db=" + db + "&epoch=s&u=" + admin_user + "&p=" + admin_pw + "&q=" + encode(q));
}

constexpr long long first_second = 1700000000;

// Point i: every field a function of i, its own second as its time.
void point(long i) {
    ic_timestamp(first_second + i);
    ic_measure("load");
    ic_long("n", i);
    ic_double("v", static_cast<double>(i) * 0.25);
    std::string text = "p" + std::to_string(i);
    ic_string("s", &text[0]);
    ic_measureend();
}

// How the server writes point i's row: [time,n,v,"s"].
std::string row(long i) {
    static const char *const quarters[] = {"", ".25", ".5", ".75"};
    return "[" + std::to_string(first_second + i) + "," + std::to_string(i) + "," + std::to_string(i / 4) +
           quarters[i % 4] + ",\"p" + std::to_string(i) + "\"]";
}

class InfluxGzip : public ic_test::IcTest {};

TEST_F(InfluxGzip, EveryPointOfABigBatchIsStoredAtEachLevel) {
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        ic::reset_state();
        const std::string db = "gz" + std::to_string(level);
        query("", "CREATE DATABASE " + db);
        ic_influx_database("127.0.0.1", 8086, db.c_str());
        ic_influx_userpw(admin_user, admin_pw);
        ic_tags(("level=" + std::to_string(level)).c_str());
        ic_precision("s");
        ic_gzip(level);
        long points = 0;
        while (ic::output_char <= 3 * ic::growth_step + ic::growth_step / 4) point(points++);
        const long size = ic::output_char;
        {
            ic_test::StderrCapture err;
            ic_push();
            EXPECT_EQ(err.text(), "");
        }
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_GT(ic::gzip_length, 0);
        EXPECT_LT(ic::gzip_length, size / 4) << "the body went compressed";
        EXPECT_THAT(query(db, "SELECT count(n), count(v), count(s) FROM load"),
                    HasSubstr("\"values\":[[0," + std::to_string(points) + "," + std::to_string(points) + "," +
                              std::to_string(points) + "]]"));
        for (long i : {0L, 1L, 2L, 3L, points / 3, points / 2 + 1, points - 2, points - 1}) {
            SCOPED_TRACE(i);
            EXPECT_THAT(query(db, "SELECT n, v, s FROM load WHERE time = " + std::to_string(first_second + i) + "s"),
                        HasSubstr("\"values\":[" + row(i) + "]}]"));
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string dir = IC_BUILD_DIR "/influx-gzip-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) return 1;
    const std::string start = IC_SOURCE_DIR "/scripts/start-influxd.sh " + dir + "/server true";
    FILE *p = popen(start.c_str(), "r");
    char line[64] = "";
    if (p == nullptr || fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    const int started = p ? pclose(p) : -1;
    const pid_t server = static_cast<pid_t>(atol(line));
    int rc = 77;
    if (started != 0 || server <= 0) {
        printf("SKIPPED: the InfluxDB server could not be started (see the lines above)\n");
    } else {
        // The first admin can be created without credentials.
        http("/query?q=" + encode(std::string("CREATE USER admin WITH PASSWORD '") + admin_pw + "' WITH ALL PRIVILEGES"));
        rc = RUN_ALL_TESTS();
    }
    if (server > 0) {
        kill(server, SIGTERM);
        for (int i = 0; i < 100 && kill(server, 0) == 0; ++i) usleep(100000);
    }
    ic_test::run_program({"/bin/rm", "-rf", dir});
    return rc;
}
