// Helpers of the tests against real servers: influxd, its queries, the agent.
#ifndef IC_TEST_REAL_SERVER_H
#define IC_TEST_REAL_SERVER_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ic_internal.h"
#include "loopback.h"
#include "process.h"

namespace ic_test {

// The admin that influxd's programs make first and query as.
const char *const admin_user = "admin";
const char *const admin_pw = "admin-pw";

// Runs a start script (scripts/start-*.sh), with `env` ("NAME=value" each)
// set for it alone: the pid it prints, or 0 when it fails, after showing
// what it said.
inline pid_t start_by_script(const std::vector<std::string> &script, const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), script.begin(), script.end());
    const Run r = run_program(argv, "", 60);
    const pid_t pid = r.status == 0 ? static_cast<pid_t>(atol(r.out.c_str())) : 0;
    if (pid <= 0) printf("%s%s", r.out.c_str(), r.err.c_str());
    return pid > 0 ? pid : 0;
}

// influxd on 127.0.0.1:8086 with its data in `dir` (kept between starts),
// auth on or off, over HTTPS with `cert` and `key` when given; `env` as
// start-influxd.sh reads it (IC_INFLUXD_HTTP_LOG, IC_INFLUXD_MAX_BODY).
inline pid_t start_influxd(const std::string &dir, bool auth, const std::vector<std::string> &env = {},
                           const std::string &cert = "", const std::string &key = "") {
    std::vector<std::string> script = {IC_SOURCE_DIR "/scripts/start-influxd.sh", dir, auth ? "true" : "false"};
    if (!cert.empty()) script.insert(script.end(), {cert, key});
    return start_by_script(script, env);
}

// Stops the server of `pid` (TERM; KILL when it has not ended within 10 s)
// and sets pid to 0.
inline void stop_server(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(100000);
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
    pid = 0;
}

inline std::string encode(const std::string &text) {
    std::string out(text.size() * 3 + 1, '\0');
    out.resize(static_cast<size_t>(ic::percent_encode(&out[0], text.c_str()) - out.data()));
    return out;
}

// One HTTP/1.0 exchange with 127.0.0.1:8086, of at most `reads` reads of the
// reply; "" when it fails.
inline std::string http(const std::string &method, const std::string &target, int reads = 1000) {
    const int fd = connect_loopback(8086);
    std::string reply;
    if (fd >= 0) {
        const std::string request =
            method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:8086\r\nContent-Length: 0\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        for (int i = 0; i < reads && poll(&p, 1, 10000) > 0; ++i) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
        close(fd);
    }
    return reply;
}

// One InfluxQL statement on database db as the admin, times in `epoch`
// ("": as RFC 3339 text).
inline std::string query(const std::string &db, const std::string &q, const std::string &epoch = "", int reads = 1000) {
    return http("POST",
                "/query?db=" + db + (epoch.empty() ? "" : "&epoch=" + epoch) + "&u=" + admin_user + "&p=" + admin_pw +
                    "&q=" + encode(q),
                reads);
}

// main's part for a program of tests against influxd: starts it by `start`,
// makes the admin and `databases`, runs the tests, stops it by `stop` and
// removes `dir`. 77 (skipped) when it does not start.
inline int run_tests_on_influxd(const std::string &dir, const std::function<bool()> &start,
                                const std::function<void()> &stop, const std::vector<std::string> &databases = {}) {
    int rc = 77;
    if (!start()) {
        printf("SKIPPED: the InfluxDB server could not be started (see the lines above)\n");
    } else {
        // The first admin can be created without credentials.
        http("POST", "/query?q=" + encode(std::string("CREATE USER ") + admin_user + " WITH PASSWORD '" + admin_pw +
                                          "' WITH ALL PRIVILEGES"));
        for (const std::string &db : databases) query("", "CREATE DATABASE " + db);
        rc = RUN_ALL_TESTS();
    }
    stop();
    run_program({"/bin/rm", "-rf", dir});
    return rc;
}

// The disks in /proc/diskstats that have done I/O: the example agent
// reports each of them.
inline std::vector<std::string> disks_with_io() {
    std::vector<std::string> disks;
    std::ifstream diskstats("/proc/diskstats");
    for (std::string line; std::getline(diskstats, line);) {
        std::istringstream fields(line);
        std::string major, minor, name;
        long long reads = 0, merged = 0, sectors = 0, ms = 0, writes = 0;
        if (fields >> major >> minor >> name >> reads >> merged >> sectors >> ms >> writes && reads + writes > 0)
            disks.push_back(name);
    }
    return disks;
}

// The example agent `agent` with `options`, for three samples 0.2 s apart
// tagged `tag`, compressed where the build has gzip (IC_NO_GZIP unset), to
// database db on 127.0.0.1:port, `input` on its standard input: each push
// is delivered, and it says nothing else.
inline void expect_agent_delivers_three(const std::string &agent, const std::vector<std::string> &options,
                                        const std::string &tag, int port, const std::string &db,
                                        const std::string &input = "") {
    std::vector<std::string> argv = {agent};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-n", "3", "-i", "0.2", "-T", tag});
#ifndef IC_NO_GZIP
    argv.insert(argv.end(), {"-z", "1"});
#endif
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), db});
    const Run r = run_program(argv, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "agent: push 1 of 3: delivered\nagent: push 2 of 3: delivered\nagent: push 3 of 3: delivered\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace ic_test

#endif  // IC_TEST_REAL_SERVER_H
