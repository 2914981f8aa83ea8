// tool_bench [RUNS]: the tool's whole run against a sink on 127.0.0.1:8086,
// next to curl sending the tool's exact request to the same sink, each run
// alternately; prints the medians and their ratio as a table row. Run it in
// a private network namespace (scripts/in-netns.sh): it takes port 8086.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "loopback_sink.h"

extern char **environ;

namespace {

// Wall time of one run in microseconds, output discarded; -1 if it failed.
double run_us(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 101;
    ic_test::Sink sink(8086);
    const char body[] = "tcp_reset,host=127.0.0.1 ipsrc=\"192.168.1.1\"   \n";
    char path[] = "/tmp/ic-tool-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, body, sizeof body - 1) != static_cast<ssize_t>(sizeof body - 1)) return 1;
    close(fd);
    const std::vector<std::string> tool = {IC_MAIN_PATH, "127.0.0.1", "bench", "bench-pw"};
    // curl without its own headers sends the same request line, Host and
    // Content-Length headers and body as the tool.
    const std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", "-X", "POST",
                                           "http://127.0.0.1:8086/write?db=tcp&u=bench&p=bench-pw",
                                           "-H", "User-Agent:", "-H", "Accept:", "-H", "Content-Type:",
                                           "--data-binary", std::string("@") + path};
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        double a = run_us(tool), b = run_us(curl);
        if (a < 0 || b < 0) {
            fprintf(stderr, "a run failed (tool %.0f, curl %.0f)\n", a, b);
            unlink(path);
            return 1;
        }
        ours.push_back(a);
        theirs.push_back(b);
    }
    unlink(path);
    const double m_ours = median(ours), m_theirs = median(theirs), ratio = m_ours / m_theirs;
    char a[32], b[32];
    snprintf(a, sizeof a, "%.0f us", m_ours);
    snprintf(b, sizeof b, "%.0f us curl", m_theirs);
    printf("| %-34s | %-14s | %-22s | %7.2f | %-12s | %-4s |\n", "tool's whole run vs curl (median)", a, b, ratio,
           "<= 0.50", ratio <= 0.5 ? "yes" : "NO");
    return ratio <= 0.5 ? 0 : 2;
}
