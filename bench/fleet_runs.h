// What the fleet benchmarks (fleet_bench, servers_bench) share about their
// agents: an agent's log of pushes (agent_log.h writes it), its process
// started with its stderr to a file, and the log read back.
#ifndef IC_BENCH_FLEET_RUNS_H
#define IC_BENCH_FLEET_RUNS_H

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fleet_runs {

// One "P" record of an agent's log.
struct Push {
    long long start = 0;  // wall ms
    int status = 0;
    long before = 0, after = 0;
    long long took_us = 0;
    long long end() const { return start + took_us / 1000; }
};

struct Agent {
    pid_t pid = -1;
    std::string log;
    std::vector<Push> pushes;
    long long built = -1;  // from its end record; -1: none
    long held = -1;
};

// argv as a child process, its standard input and output /dev/null, its
// stderr in err_path.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &err_path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int none = open("/dev/null", O_RDWR | O_CLOEXEC);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(none, 0);
        dup2(none, 1);
        dup2(err < 0 ? none : err, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// The agent's log, its pushes and its end record, into a.
inline void read_log(Agent &a) {
    std::ifstream in(a.log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        char kind = 0;
        f >> kind;
        if (kind == 'P') {
            Push p;
            if (f >> p.start >> p.status >> p.before >> p.after >> p.took_us) a.pushes.push_back(p);
        } else if (kind == 'E') {
            f >> a.built >> a.held;
        }
    }
}

}  // namespace fleet_runs

#endif  // IC_BENCH_FLEET_RUNS_H
