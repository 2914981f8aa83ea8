// lines_count WORKLOAD N [LEVEL]: builds N units of a workload, for counting
// instructions under callgrind. WORKLOAD is cpu, cpu_ts (cpu lines with a
// timestamp), tcp_reset or disks through the library, each also with _esc
// (under ic_escape(1), names that need no escape), cpu_spaced_esc (under
// ic_escape(1), a space in every name of the cpu line), naive_cpu or
// naive_tcp_reset through the naive builder, or floor_cpu or floor_tcp_reset
// (the precomputation is done for any N, so the difference between two N is
// the copying alone).
#include <cstdlib>
#include <string>

#include "workloads.h"

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const std::string w = argv[1];
    const long n = atol(argv[2]);
    ic_debug(argc > 3 ? atoi(argv[3]) : 0);
    const bool cpu = w.find("cpu") != std::string::npos;
    if (w.rfind("floor_", 0) == 0) {
        const long most = 1000000;
        auto p = cpu ? bench::precompute(bench::cpu_tags, most, [](long i) { bench::ic_cpu_line(i); })
                     : bench::precompute(bench::tool_tags, most, [](long i) { bench::ic_tcp_reset_line(i); });
        p.ends.resize(static_cast<size_t>(n < most ? n : most));
        std::string dst(p.bytes.size() + 1, '\0');
        return bench::floor_copy(&dst[0], p) == 0 ? 1 : 0;
    }
    if (w.rfind("naive_", 0) == 0) {
        bench::Naive naive;
        naive.tags = cpu ? bench::cpu_tags : bench::tool_tags;
        if (cpu) {
            for (long i = 0; i < n; ++i) naive.cpu_line(i);
        } else {
            for (long i = 0; i < n; ++i) naive.tcp_reset_line(i);
        }
        return naive.len == 0;
    }
    const size_t esc = w.rfind("_esc");
    const bool escaped = esc != std::string::npos && esc + 4 == w.size();
    const std::string base = escaped ? w.substr(0, esc) : w;
    if (escaped) ic_escape(1);
    ic_tags(base == "tcp_reset" ? bench::tool_tags : bench::cpu_tags);
    if (base == "cpu_ts") ic_timestamp(1700000000000000000LL);  // every line closed with a 19-digit time
    void (*unit)(long) = base == "cpu" || base == "cpu_ts" ? bench::ic_cpu_line
                         : base == "cpu_spaced"            ? bench::ic_cpu_line_spaced
                         : base == "tcp_reset"             ? bench::ic_tcp_reset_line
                                                           : bench::ic_disks;
    for (long i = 0; i < n; ++i) unit(i);
    return ic::output_char == 0;
}
