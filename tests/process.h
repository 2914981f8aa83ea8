// Runs a program with arguments and standard input, capturing its output
// and exit status (a run that takes longer than its bound is killed), or
// starts one with its standard streams on pipes for the test to talk to.
#ifndef IC_TEST_PROCESS_H
#define IC_TEST_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace ic_test {

struct Run {
    int status = -1;  // exit status, or -1 when killed or not started
    std::string out;
    std::string err;
};

// A program started with its standard input, output and error on pipes:
// pid is -1 (and the pipes too) when it could not be started. The pipes are
// close-on-exec, so that a program that another thread starts meanwhile
// does not hold them open. SIGPIPE is ignored from then on: a write to a
// program that has ended must not end the test.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
};

inline Child start_program(const std::vector<std::string> &argv) {
    Child c;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return c;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) close(fd);
        return c;
    }
    signal(SIGPIPE, SIG_IGN);
    c.pid = pid;
    c.in = in[1];
    c.out = out[0];
    c.err = err[0];
    return c;
}

inline Run run_program(const std::vector<std::string> &argv, const std::string &input = "", int timeout_s = 30) {
    Run r;
    const Child c = start_program(argv);
    if (c.pid < 0) return r;
    const pid_t pid = c.pid;
    if (!input.empty()) (void)!write(c.in, input.data(), input.size());
    close(c.in);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (pollfd &p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

}  // namespace ic_test

#endif  // IC_TEST_PROCESS_H
