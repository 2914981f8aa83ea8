// Compressed bodies end to end: batches of more than 3 MiB pushed with
// ic_gzip at levels 1, 6 and 9 to a real InfluxDB 1.x server that this
// program starts, inside a private network namespace (in-netns.sh); every
// point must be stored exactly. Exits 77 (skipped) with the reason when the
// server cannot be started. Its files live in a directory under the build
// tree, removed at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "process.h"
#include "real_server.h"
#include "support.h"

using ic_test::admin_pw;
using ic_test::admin_user;
using testing::HasSubstr;

namespace {

std::string query(const std::string &db, const std::string &q) { return ic_test::query(db, q, "s"); }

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
    pid_t server = 0;
    return ic_test::run_tests_on_influxd(
        dir, [&] { return (server = ic_test::start_influxd(dir + "/server", true)) > 0; },
        [&] { ic_test::stop_server(server); });
}
