// Compressed bodies. One whole in-memory batch of 64 MiB of line protocol
// (the cpu and disks workloads) compressed by libdeflate, the library's
// choice, beside zlib (deflate with the gzip wrapper, windowBits 31) at
// levels 1, 6 and 9: time and ratio. Then the library's own step
// (ic::gzip_batch) and a gzip push beside the plain push to a loopback sink
// that discards the body. Ends with a table of medians.
//   gzip_bench [--smoke] [--rows-only] [benchmark flags]
// --rows-only leaves out the table's header, for scripts/bench.sh's table.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compress.h"
#include "loopback_sink.h"
#include "workloads.h"

namespace {

bool smoke = false;
bool rows_only = false;
long batch_bytes = 64L << 20;
const int levels[] = {1, 6, 9};

// The batch of a workload as the library builds it, made once.
const std::string &workload(const std::string &name) {
    static std::map<std::string, std::string> made;
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    ic::reset_state();
    ic_tags(bench::cpu_tags);
    for (long i = 0; ic::output_char < batch_bytes; ++i) {
        if (name == "cpu") {
            bench::ic_cpu_line(i);
        } else {
            bench::ic_disks(i);
        }
    }
    std::string &bytes = made[name];
    bytes.assign(ic::output, static_cast<size_t>(ic::output_char));
    ic::reset_state();
    return bytes;
}

// Whether `gz` is one gzip member that inflates to `plain` (checked once per
// benchmark, untimed, so that no figure stands for broken output).
bool inflates_to(const unsigned char *gz, size_t len, const std::string &plain) {
    z_stream s{};
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return false;
    std::vector<unsigned char> out(plain.size() + 1);
    s.next_in = const_cast<unsigned char *>(gz);
    s.avail_in = static_cast<uInt>(len);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&s, Z_FINISH);
    const bool same = rc == Z_STREAM_END && s.avail_in == 0 && s.total_out == plain.size() &&
                      std::equal(plain.begin(), plain.end(), out.begin());
    inflateEnd(&s);
    return same;
}

void report(benchmark::State &state, size_t in, size_t out) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in));
    state.counters["compressed"] = static_cast<double>(out);
    state.counters["ratio"] = static_cast<double>(in) / static_cast<double>(out);
}

void bm_libdeflate(benchmark::State &state, const std::string &name, int level) {
    const std::string &in = workload(name);
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    std::vector<unsigned char> out(libdeflate_gzip_compress_bound(c, in.size()));
    size_t n = 0;
    for (auto _ : state) {
        n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    libdeflate_free_compressor(c);
    if (!inflates_to(out.data(), n, in)) state.SkipWithError("libdeflate output does not inflate to the batch");
    report(state, in.size(), n);
}

void bm_zlib(benchmark::State &state, const std::string &name, int level) {
    const std::string &in = workload(name);
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        state.SkipWithError("deflateInit2 failed");
        return;
    }
    std::vector<unsigned char> out(deflateBound(&s, in.size()));
    size_t n = 0;
    for (auto _ : state) {
        // The stream is kept and reset, as a library keeping a compressor would.
        deflateReset(&s);
        s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        s.avail_in = static_cast<uInt>(in.size());
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        if (deflate(&s, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate did not finish");
        n = s.total_out;
        benchmark::ClobberMemory();
    }
    deflateEnd(&s);
    if (!inflates_to(out.data(), n, in)) state.SkipWithError("zlib output does not inflate to the batch");
    report(state, in.size(), n);
}

// The cpu batch in the library's own buffer.
void load_batch() {
    const std::string &bytes = workload("cpu");
    ic::reset_state();
    ic::ic_check(static_cast<long>(bytes.size()));
    memcpy(ic::output, bytes.data(), bytes.size() + 1);
    ic::output_char = static_cast<long>(bytes.size());
}

// The library's step at push time: the compressor and the buffer are kept.
void bm_gzip_batch(benchmark::State &state, int level) {
    load_batch();
    ic_gzip(level);
    for (auto _ : state) benchmark::DoNotOptimize(ic::gzip_part(ic::output, ic::output_char));
    report(state, static_cast<size_t>(ic::output_char), static_cast<size_t>(ic::gzip_length));
    ic::reset_state();
}

ic_test::Sink *sink = nullptr;

// One whole push, connect to reply, of the cpu batch: plain (level 0) or
// compressed at the level.
void bm_push(benchmark::State &state, int level) {
    load_batch();
    ic_influx_database("127.0.0.1", sink->port(), "bench");
    ic_gzip(level);
    const long size = ic::output_char;
    const char first = ic::output[0];
    for (auto _ : state) {
        ic::output[0] = first;  // the push empties the batch; the bytes stay
        ic::output_char = size;
        ic_push();
    }
    if (ic_push_status() != 204) state.SkipWithError("the sink did not answer 204");
    const size_t wire = level == 0 ? static_cast<size_t>(size) : static_cast<size_t>(ic::gzip_length);
    report(state, static_cast<size_t>(size), wire);
    ic::reset_state();
}

struct Figures {
    double ns = 0;  // real time per iteration, the median when repeated
    double ratio = 0;
    double compressed = 0;
};

class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, Figures> runs;
    void ReportRuns(const std::vector<Run> &list) override {
        ConsoleReporter::ReportRuns(list);
        for (const Run &r : list) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            Figures &f = runs[r.run_name.function_name];
            f.ns = r.GetAdjustedRealTime();
            auto ratio = r.counters.find("ratio");
            if (ratio != r.counters.end()) f.ratio = ratio->second.value;
            auto compressed = r.counters.find("compressed");
            if (compressed != r.counters.end()) f.compressed = compressed->second.value;
        }
    }
};

// One row of the table, left out when a filter skipped its benchmarks.
void row(const std::string &what, const std::string &ours, const std::string &reference, double ratio) {
    if (!(ratio > 0) || std::isinf(ratio)) return;
    printf("| %-34s | %-14s | %-22s | %7.2f | %-12s | %-4s |\n", what.c_str(), ours.c_str(), reference.c_str(), ratio,
           "(info)", "yes");
}

std::string timed(const Figures &f, const char *what) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f ms, %s%.1fx", f.ns / 1e6, what, f.ratio);
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--smoke") {
            smoke = true;
        } else if (std::string(argv[i]) == "--rows-only") {
            rows_only = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    if (smoke) batch_bytes = 1L << 20;
    const int repetitions = smoke ? 1 : 5;
    auto timing = [&](benchmark::internal::Benchmark *b) {
        b->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(!smoke);
    };
    for (const char *name : {"cpu", "disks"}) {
        for (int level : levels) {
            const std::string tail = std::string(name) + "/" + std::to_string(level);
            timing(benchmark::RegisterBenchmark(("libdeflate/" + tail).c_str(), bm_libdeflate, std::string(name), level));
            timing(benchmark::RegisterBenchmark(("zlib/" + tail).c_str(), bm_zlib, std::string(name), level));
        }
    }
    for (int level : levels) {
        timing(benchmark::RegisterBenchmark(("gzip_batch/cpu/" + std::to_string(level)).c_str(), bm_gzip_batch, level));
    }
    timing(benchmark::RegisterBenchmark("push/plain", bm_push, 0));
    for (int level : levels) {
        timing(benchmark::RegisterBenchmark(("push/gzip/" + std::to_string(level)).c_str(), bm_push, level));
    }
    static char min_time[] = "--benchmark_min_time=0.001";
    if (smoke) args.insert(args.begin() + 1, min_time);  // one short pass: it builds and runs
    int bargc = static_cast<int>(args.size());
    benchmark::Initialize(&bargc, args.data());
    ic_test::Sink local_sink;
    sink = &local_sink;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    if (smoke) return 0;

    auto &r = collector.runs;
    printf("\n");
    if (!rows_only) {
        printf("| %-34s | %-14s | %-22s | %7s | %-12s | %-4s |\n", "workload", "ours", "reference", "ratio", "target",
               "met");
        printf("|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(16, '-').c_str(),
               std::string(24, '-').c_str(), std::string(9, '-').c_str(), std::string(14, '-').c_str(),
               std::string(6, '-').c_str());
    }
    // ours: libdeflate's time and ratio; reference: zlib's; ratio: how many
    // times faster libdeflate is.
    for (const char *name : {"cpu", "disks"}) {
        for (int level : levels) {
            const std::string tail = std::string(name) + "/" + std::to_string(level);
            const Figures &ld = r["libdeflate/" + tail];
            const Figures &z = r["zlib/" + tail];
            row("gzip " + std::string(name) + " L" + std::to_string(level) + ", libdeflate vs zlib", timed(ld, ""),
                timed(z, "zlib "), z.ns / ld.ns);
        }
    }
    const Figures &plain = r["push/plain"];
    for (int level : levels) {
        const std::string l = std::to_string(level);
        const Figures &step = r["gzip_batch/cpu/" + l];
        const Figures &push = r["push/gzip/" + l];
        char wire[64];
        snprintf(wire, sizeof wire, "%.1f MiB wire", push.compressed / 1048576.0);
        row("push cpu gzip L" + l + " vs plain", timed(push, ""),
            std::to_string(static_cast<long>(plain.ns / 1e6)) + " ms plain", push.ns / plain.ns);
        row("  its compression (gzip_batch)", timed(step, ""), wire, step.ns / push.ns);
    }
    return 0;
}
