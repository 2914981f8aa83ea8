// The clocks the server benchmarks read: wall time, this process's CPU and a
// server process's CPU, in microseconds.
#ifndef IC_BENCH_CPU_TIMES_H
#define IC_BENCH_CPU_TIMES_H

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace cpu_times {

inline double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double cpu_us(const rusage &u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

inline double self_cpu_us() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpu_us(u);
}

// The server's CPU time so far: utime + stime of /proc/<pid>/stat, in clock
// ticks (of 10 ms, commonly).
inline double server_cpu_us(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(") ");
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // the fields are numbered from 1, the state is 3
        if (i == 14) utime = atoll(field.c_str());
        if (i == 15) stime = atoll(field.c_str());
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace cpu_times

#endif  // IC_BENCH_CPU_TIMES_H
