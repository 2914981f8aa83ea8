// Line building and push benchmarks, side by side with the naive builder, the
// floor and a raw send() loop, followed by a table of ratios and targets.
//   ic_bench [--smoke] [benchmark flags]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loopback_sink.h"
#include "workloads.h"

namespace {

// Times the library's line building and pushing against reference ways of doing the same work, and
// judges the results against targets. The main function registers the benchmarks, starts the local
// servers they push to, runs everything through a reporter that files each figure under the
// benchmark's name and arguments, then looks those names up again to print the table. The
// benchmarks that use the library share its one global batch, so they reset it before and after
// use and set tags, server and spool only after that reset. Memory growth is measured by running
// this same program again with a hidden mode argument. Targets that are not met are counted and
// decide the exit status.
bool smoke = false;

// --- line building --------------------------------------------------------

// escaped: under ic_escape(1).
template <typename Unit, bool escaped = false>
void bm_ic(benchmark::State &state, const char *tags, Unit unit) {
    const long n = state.range(0);
    ic::reset_state();
    ic_escape(escaped ? 1 : 0);
    ic_tags(tags);
    // Untimed first pass: the buffer grows to the batch once, as it keeps its
    // capacity from push to push; the timed passes measure the appends alone.
    for (long i = 0; i < n; ++i) unit(i);
    bench::ic_empty_batch();
    for (auto _ : state) {
        for (long i = 0; i < n; ++i) unit(i);
        benchmark::DoNotOptimize(ic::output);
        benchmark::ClobberMemory();
        bench::ic_empty_batch();
    }
    state.SetItemsProcessed(state.iterations() * n);
    ic::reset_state();
}

template <typename Unit>
void bm_naive(benchmark::State &state, const char *tags, Unit unit) {
    const long n = state.range(0);
    bench::Naive naive;
    naive.tags = tags;
    for (long i = 0; i < n; ++i) unit(naive, i);  // the same untimed first pass
    // Only the length goes back to 0; the allocated buffer stays, so the timed passes write over
    // memory that is already there, as in the library's case.
    naive.len = 0;
    for (auto _ : state) {
        for (long i = 0; i < n; ++i) unit(naive, i);
        benchmark::DoNotOptimize(naive.buf);
        benchmark::ClobberMemory();
        naive.len = 0;
    }
    state.SetItemsProcessed(state.iterations() * n);
    free(naive.buf);
}

template <typename Unit>
void bm_floor(benchmark::State &state, const char *tags, Unit unit) {
    const long n = state.range(0);
    // The bytes are built before the clock starts, from the same unit the library benchmark runs,
    // so the loop below times nothing but copying them out.
    const bench::Precomputed p = bench::precompute(tags, n, unit);
    std::vector<char> dst(p.bytes.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::floor_copy(dst.data(), p));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// --- one field beside another --------------------------------------------------

const char *const field_names[8] = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};

// A ratio of two counters (most have 16 or 17 significant digits), and a
// reading with three decimals.
double ratio_value(long i, int k) { return static_cast<double>((i + k) % 1000) / 997.0; }
double reading_value(long i, int k) { return static_cast<double>((i * 8 + k) % 100000) / 1000.0; }

// A line of eight fields of one call; per field, it costs what it costs
// beyond a line without fields.
template <void (*Field)(const char *, double), double (*Value)(long, int)>
void eight_fields_line(long i) {
    ic_measure("m");
    // Field and Value are template arguments, fixed at compile time, so picking the call and the
    // kind of value costs nothing inside the loop.
    for (int k = 0; k < 8; ++k) Field(field_names[k], Value(i, k));
    ic_measureend();
}

// The baseline for the lines of eight fields: the table subtracts its time from theirs before
// dividing by 8, which leaves the cost of the field calls.
void no_fields_line(long) {
    ic_measure("m");
    ic_measureend();
}

// --- push ---------------------------------------------------------------------

ic_test::Sink *sink = nullptr;

// Fills the batch with whole cpu lines until it holds at least the given bytes, so it ends up to
// one line over; callers therefore read the real size from output_char. It resets the library
// first, so a server, split, spool or hold limit has to be set after this call, not before.
void fill_batch(long bytes) {
    ic::reset_state();
    ic_tags(bench::cpu_tags);
    for (long i = 0; ic::output_char < bytes; ++i) bench::ic_cpu_line(i);
}

void bm_push(benchmark::State &state) {
    fill_batch(state.range(0));
    ic_influx_database("127.0.0.1", sink->port(), "bench");
    const long size = ic::output_char;
    const long lines = ic::output_lines;
    const char first = ic::output[0];
    for (auto _ : state) {
        ic::output[0] = first;  // the push empties the batch; the bytes stay
        ic::output_char = size;
        ic::output_lines = lines;
        ic_push();
    }
    state.SetBytesProcessed(state.iterations() * size);
    ic::reset_state();
}

ic_test::Sink *limited_sink = nullptr;  // answers 413 over 25,000,000 bytes, as influxd does by default

// range(0) bytes pushed to a server with influxd's default body limit. With
// `learn` false each push meets the limit afresh (the server is set again,
// which forgets what a 413 taught); with it true, the parts are cut below
// the size learned on the first push from the start.
void bm_push_limited(benchmark::State &state, bool learn) {
    fill_batch(state.range(0));
    ic_influx_database("127.0.0.1", limited_sink->port(), "bench");
    const long size = ic::output_char;
    const long lines = ic::output_lines;
    const char first = ic::output[0];
    if (learn) ic_push();  // the one that learns
    for (auto _ : state) {
        ic::output[0] = first;
        ic::output_char = size;
        ic::output_lines = lines;
        if (!learn) ic_influx_database("127.0.0.1", limited_sink->port(), "bench");
        ic_push();
        if (ic_push_status() != 204) abort();
    }
    state.SetBytesProcessed(state.iterations() * size);
    ic::reset_state();
}

// range(0) bytes in requests of at most range(1) bytes each (ic_split).
void bm_push_split(benchmark::State &state) {
    fill_batch(state.range(0));
    ic_influx_database("127.0.0.1", sink->port(), "bench");
    ic_split(state.range(1));
    const long size = ic::output_char;
    const long lines = ic::output_lines;
    const char first = ic::output[0];
    for (auto _ : state) {
        ic::output[0] = first;
        ic::output_char = size;
        ic::output_lines = lines;
        ic_push();
    }
    state.SetBytesProcessed(state.iterations() * size);
    ic::reset_state();
}

std::string spool_path;  // beside the benchmark's program, on a real disk

// A push of range(0) bytes with the spool on (append and fsync before the
// request, cut back and fsync after it) or off.
void bm_push_spooled(benchmark::State &state, bool spooled) {
    // A file left by an earlier run would be read into the batch by ic_spool and make the pushes
    // larger than the size counted.
    unlink(spool_path.c_str());
    fill_batch(state.range(0));
    // A copy of its own, because here the batch is emptied and refilled through the library's
    // calls before each push. That refill happens with the clock paused, so only the push and its
    // spool work are timed.
    const std::string lines(ic::output, static_cast<size_t>(ic::output_char));
    ic_influx_database("127.0.0.1", sink->port(), "bench");
    if (spooled) ic_spool(spool_path.c_str(), 1L << 30);
    for (auto _ : state) {
        state.PauseTiming();
        ic::empty_batch();
        ic::insert_front(lines.data(), static_cast<long>(lines.size()));
        state.ResumeTiming();
        ic_push();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(lines.size()));
    ic::reset_state();
    unlink(spool_path.c_str());
}

// A file holding range(0) bytes of held lines, as a process that could not
// deliver them leaves it.
void make_held_spool(long bytes) {
    unlink(spool_path.c_str());
    fill_batch(bytes);
    const int port = ic_test::refused_port();  // nothing listens there: the push fails at once
    ic_influx_database("127.0.0.1", port, "bench");
    ic_spool(spool_path.c_str(), 1L << 30);
    FILE *quiet = fopen("/dev/null", "w");
    FILE *saved = stderr;
    stderr = quiet;
    ic_push();
    stderr = saved;
    fclose(quiet);
    ic::reset_state();
}

// The start of a process that finds range(0) bytes held in the file: they
// are read, checked and put in the batch (the file from the page cache).
void bm_spool_load(benchmark::State &state) {
    make_held_spool(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed, as it only drops what the last pass loaded. The file stays as it was, so each
        // pass reads the same lines again.
        ic::reset_state();
        state.ResumeTiming();
        ic_spool(spool_path.c_str(), 1L << 30);
        // The file was made from a batch of at least range(0) bytes, so a smaller batch means that
        // lines were not loaded and the time would be for less work.
        if (ic::output_char < state.range(0)) abort();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    ic::reset_state();
    unlink(spool_path.c_str());
}

// The same bytes as the push's request through a plain send() loop: a new
// connection, the header, the batch straight from the buffer, one read.
void raw_send_once(long size) {
    char header[256];
    const int header_len = snprintf(header, sizeof header,
                                    "POST /write?db=bench&u=&p= HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                                    "Content-Length: %ld\r\n\r\n",
                                    sink->port(), size);
    const int fd = ic_test::connect_loopback(sink->port());
    if (fd < 0) abort();
    send(fd, header, static_cast<size_t>(header_len), MSG_NOSIGNAL);
    for (long sent = 0; sent < size;) {
        ssize_t n = send(fd, ic::output + sent, static_cast<size_t>(size - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
    }
    char reply[1024];
    benchmark::DoNotOptimize(recv(fd, reply, sizeof reply - 1, 0));
    close(fd);
}

void bm_raw_send(benchmark::State &state) {
    fill_batch(state.range(0));
    const long size = ic::output_char;
    for (auto _ : state) raw_send_once(size);
    state.SetBytesProcessed(state.iterations() * size);
    ic::reset_state();
}

// A push of `size` bytes and the raw send() loop of the same bytes, in turn
// (which goes first alternating), `rounds` times: their median times in ns.
// Side by side in one run, the two meet the same machine, so the ratio of
// the medians says what the library costs beyond the sending itself.
std::pair<double, double> interleaved_push(long size, int rounds) {
    fill_batch(size);
    ic_influx_database("127.0.0.1", sink->port(), "bench");
    const long bytes = ic::output_char, lines = ic::output_lines;
    const char first = ic::output[0];
    auto push = [&] {
        ic::output[0] = first;  // the push empties the batch; the bytes stay
        ic::output_char = bytes;
        ic::output_lines = lines;
        ic_push();
        if (ic_push_status() != 204) abort();
    };
    auto elapsed = [](const std::function<void()> &f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    };
    push();  // both paths warm (the sink's buffers, the page faults of the batch)
    raw_send_once(bytes);
    std::vector<double> ours, raw;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            ours.push_back(elapsed(push));
            raw.push_back(elapsed([&] { raw_send_once(bytes); }));
        } else {
            raw.push_back(elapsed([&] { raw_send_once(bytes); }));
            ours.push_back(elapsed(push));
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    ic::reset_state();
    return {median(ours), median(raw)};
}

// A failed push that keeps a full held batch of range(0) bytes under a cap
// of half that: the oldest lines are dropped by one move of the kept tail.
void bm_hold_drop(benchmark::State &state) {
    fill_batch(state.range(0));
    const std::string full(ic::output, static_cast<size_t>(ic::output_char));
    const long lines = ic::output_lines;
    const int port = ic_test::refused_port();  // nothing listens there: the push fails at once
    ic_influx_database("127.0.0.1", port, "bench");
    ic_hold(state.range(0) / 2);
    FILE *quiet = fopen("/dev/null", "w");
    FILE *saved = stderr;
    stderr = quiet;  // one warning per push
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(ic::output, full.data(), full.size() + 1);
        ic::output_char = static_cast<long>(full.size());
        ic::output_lines = lines;
        state.ResumeTiming();
        ic_push();
    }
    stderr = saved;
    fclose(quiet);
    state.SetBytesProcessed(state.iterations() * static_cast<long>(full.size()));
    ic::reset_state();
}

// --- peak memory ------------------------------------------------------------

long vm_hwm_kib() {
    // VmHWM is the highest resident size the process has reached, in KiB. The result stays -1 when
    // the file can't be opened or has no such line.
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    if (f != nullptr) fclose(f);
    return kib;
}

// In a new process (a forked one would carry this one's heap and malloc
// tuning): builds a batch of `bytes` bytes and prints how far peak memory grew
// beyond the batch itself.
int peak_mode(long bytes) {
    // Read before the batch exists, so the program's own start is left out. If the peak goes from
    // 3,000 to 69,000 KiB with a batch of 67,108,900 bytes, the figure is 66,000 * 1024 -
    // 67,108,900 = 475,100 bytes. Nothing else may go to stdout, as the parent parses the first
    // thing printed there as the number.
    const long before = vm_hwm_kib();
    fill_batch(bytes);
    printf("%ld\n", (vm_hwm_kib() - before) * 1024 - ic::output_char);
    return 0;
}

// In a new process: loads the spool file and prints how far peak memory
// grew beyond the lines loaded.
int spool_peak_mode(const char *path) {
    const long before = vm_hwm_kib();
    ic_spool(path, 1L << 30);
    printf("%ld\n", (vm_hwm_kib() - before) * 1024 - ic::output_char);
    return 0;
}

// The number that this program prints when run with `args`; -1 when none.
long child_figure(const std::string &args) {
    char self[4096];
    // The link is resolved here rather than put in the command, because popen starts a shell and
    // there the same path would name the shell. readlink adds no terminating zero, hence the byte
    // kept free for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    const std::string command = std::string(self) + " " + args;
    FILE *p = popen(command.c_str(), "r");
    long figure = -1;
    if (p == nullptr || fscanf(p, "%ld", &figure) != 1) figure = -1;
    if (p != nullptr) pclose(p);
    return figure;
}

long peak_growth(long bytes) { return child_figure("--peak " + std::to_string(bytes)); }

// --- the table ---------------------------------------------------------------

class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> real_ns;   // per iteration, median when repeated
    std::map<std::string, double> per_item;  // ns per item
    std::map<std::string, double> bytes_per_second;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // With repetitions the library also reports the mean, the deviation and others; just
            // the median is kept. It is reported after the single repetitions, so it overwrites
            // their figures under the same name.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            // Put together from the function name and arguments alone, such as "push/ic/67108864".
            // The full name would also carry suffixes like "/real_time", and the lookups in main
            // would not find it.
            const std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            real_ns[name] = r.GetAdjustedRealTime();
            auto items = r.counters.find("items_per_second");
            // Turns a rate into nanoseconds per item; a rate of zero is left out because it can't
            // be inverted.
            if (items != r.counters.end() && items->second.value > 0) per_item[name] = 1e9 / items->second.value;
            auto bytes = r.counters.find("bytes_per_second");
            if (bytes != r.counters.end()) bytes_per_second[name] = bytes->second.value;
        }
    }
};

int failures = 0;

void row(const std::string &what, const std::string &ours, const std::string &reference, double ratio,
         const std::string &target, bool met) {
    printf("| %-34s | %-14s | %-22s | %7.2f | %-12s | %-4s |\n", what.c_str(), ours.c_str(), reference.c_str(), ratio,
           target.c_str(), met ? "yes" : "NO");
    // The count is what main bases its exit status on, so a row that is for information passes
    // true for met.
    if (!met) ++failures;
}

std::string ns(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.1f ns", v);
    return buf;
}

std::string mib_s(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f MiB/s", v / 1048576.0);
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak") return peak_mode(atol(argv[2]));
    if (argc == 3 && std::string(argv[1]) == "--spool-peak") {
        spool_path = argv[2];
        return spool_peak_mode(argv[2]);
    }
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--smoke") {
            smoke = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    const long lines = smoke ? 1000 : 1000000;
    const long disks = smoke ? 10 : 20000;
    // The big pushes are measured against the raw loop interleaved, below.
    const std::vector<long> pushes = {1L << 20};

    using bench::Naive;
    auto cpu = [](long i) { bench::ic_cpu_line(i); };
    auto tcp = [](long i) { bench::ic_tcp_reset_line(i); };
    auto dsk = [](long i) { bench::ic_disks(i); };
    benchmark::RegisterBenchmark("cpu/ic", bm_ic<decltype(cpu)>, bench::cpu_tags, cpu)->Arg(lines)->Arg(lines / 10);
    benchmark::RegisterBenchmark("cpu/naive", bm_naive<void (*)(Naive &, long)>, bench::cpu_tags,
                                 [](Naive &n, long i) { n.cpu_line(i); })->Arg(lines);
    benchmark::RegisterBenchmark("cpu/floor", bm_floor<decltype(cpu)>, bench::cpu_tags, cpu)->Arg(lines);
    // Under ic_escape: the same names (none needs an escape), and names that
    // each hold a space.
    benchmark::RegisterBenchmark("cpu/ic_escape", bm_ic<decltype(cpu), true>, bench::cpu_tags, cpu)->Arg(lines);
    auto spaced = [](long i) { bench::ic_cpu_line_spaced(i); };
    benchmark::RegisterBenchmark("cpu_spaced/ic_escape", bm_ic<decltype(spaced), true>, bench::cpu_tags, spaced)
        ->Arg(lines);
    benchmark::RegisterBenchmark("tcp_reset/ic", bm_ic<decltype(tcp)>, bench::tool_tags, tcp)->Arg(lines);
    benchmark::RegisterBenchmark("tcp_reset/naive", bm_naive<void (*)(Naive &, long)>, bench::tool_tags,
                                 [](Naive &n, long i) { n.tcp_reset_line(i); })->Arg(lines);
    benchmark::RegisterBenchmark("tcp_reset/floor", bm_floor<decltype(tcp)>, bench::tool_tags, tcp)->Arg(lines);
    benchmark::RegisterBenchmark("disks/ic", bm_ic<decltype(dsk)>, bench::cpu_tags, dsk)->Arg(disks);
    benchmark::RegisterBenchmark("disks/naive", bm_naive<void (*)(Naive &, long)>, bench::cpu_tags,
                                 [](Naive &n, long i) { n.disks(i); })->Arg(disks);
    benchmark::RegisterBenchmark("disks/floor", bm_floor<decltype(dsk)>, bench::cpu_tags, dsk)->Arg(disks);
    // A batch that stays in the caches: the field calls alone.
    const long field_lines = lines / 100;
    benchmark::RegisterBenchmark("fields/none", bm_ic<void (*)(long)>, bench::cpu_tags, no_fields_line)->Arg(field_lines);
    benchmark::RegisterBenchmark("fields/double/ratio", bm_ic<void (*)(long)>, bench::cpu_tags,
                                 eight_fields_line<ic_double, ratio_value>)->Arg(field_lines);
    benchmark::RegisterBenchmark("fields/float/ratio", bm_ic<void (*)(long)>, bench::cpu_tags,
                                 eight_fields_line<ic_float, ratio_value>)->Arg(field_lines);
    benchmark::RegisterBenchmark("fields/double/reading", bm_ic<void (*)(long)>, bench::cpu_tags,
                                 eight_fields_line<ic_double, reading_value>)->Arg(field_lines);
    benchmark::RegisterBenchmark("fields/float/reading", bm_ic<void (*)(long)>, bench::cpu_tags,
                                 eight_fields_line<ic_float, reading_value>)->Arg(field_lines);
    for (long size : pushes) {
        benchmark::RegisterBenchmark("push/ic", bm_push)->Arg(size)->UseRealTime();
        benchmark::RegisterBenchmark("push/raw_send", bm_raw_send)->Arg(size)->UseRealTime();
    }
    benchmark::RegisterBenchmark("hold/drop_half", bm_hold_drop)->Arg(smoke ? 1L << 20 : 64L << 20)->UseRealTime();
    const long limited = smoke ? 32L << 20 : 64L << 20;  // over the limit either way
    benchmark::RegisterBenchmark("push/limit_25MB/first", bm_push_limited, false)->Arg(limited)->UseRealTime();
    benchmark::RegisterBenchmark("push/limit_25MB/later", bm_push_limited, true)->Arg(limited)->UseRealTime();
    benchmark::RegisterBenchmark("push/split", bm_push_split)->Args({limited, 1L << 20})->UseRealTime();
    for (long size : {1024L, 1L << 20}) {
        benchmark::RegisterBenchmark("push/spool_off", bm_push_spooled, false)->Arg(size)->UseRealTime();
        benchmark::RegisterBenchmark("push/spool_on", bm_push_spooled, true)->Arg(size)->UseRealTime();
    }
    const long spool_held = smoke ? 1L << 20 : 64L << 20;
    benchmark::RegisterBenchmark("spool/load", bm_spool_load)->Arg(spool_held)->UseRealTime();
    static char min_time[] = "--benchmark_min_time=0.001";
    if (smoke) args.insert(args.begin() + 1, min_time);  // one short pass: it builds and runs
    int bargc = static_cast<int>(args.size());
    benchmark::Initialize(&bargc, args.data());
    ic_test::Sink local_sink;
    sink = &local_sink;
    ic_test::Sink local_limited_sink(0, 25000000);
    limited_sink = &local_limited_sink;
    {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        const std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./ic_bench");
        spool_path = exe.substr(0, exe.rfind('/') + 1) + "bench.spool";
    }

    // The same bytes, whichever way they are built.
    {
        Naive naive;
        naive.tags = bench::cpu_tags;
        for (long i = 0; i < 1000; ++i) naive.cpu_line(i);
        for (long i = 0; i < 3; ++i) naive.disks(i);
        ic::reset_state();
        ic_tags(bench::cpu_tags);
        for (long i = 0; i < 1000; ++i) bench::ic_cpu_line(i);
        for (long i = 0; i < 3; ++i) bench::ic_disks(i);
        if (std::string(naive.buf, naive.len) != std::string(ic::output, static_cast<size_t>(ic::output_char))) {
            fprintf(stderr, "the naive builder's bytes differ from the library's\n");
            return 1;
        }
        free(naive.buf);
        ic::reset_state();
    }

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    if (smoke) return 0;

    auto line_ns = [&](const std::string &name) { return collector.per_item[name]; };
    const std::string L = std::to_string(lines);
    printf("\n| %-34s | %-14s | %-22s | %7s | %-12s | %-4s |\n", "workload", "ours", "reference", "ratio", "target",
           "met");
    printf("|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(16, '-').c_str(),
           std::string(24, '-').c_str(), std::string(9, '-').c_str(), std::string(14, '-').c_str(),
           std::string(6, '-').c_str());
    const double cpu_ic = line_ns("cpu/ic/" + L), cpu_floor = line_ns("cpu/floor/" + L),
                 cpu_naive = line_ns("cpu/naive/" + L);
    row("cpu line vs floor", ns(cpu_ic), ns(cpu_floor) + " floor", cpu_ic / cpu_floor, "<= 3x", cpu_ic <= 3 * cpu_floor);
    row("cpu line: naive vs ours", ns(cpu_ic), ns(cpu_naive) + " naive", cpu_naive / cpu_ic, ">= 10x faster",
        cpu_naive >= 10 * cpu_ic);
    const double cpu_esc = line_ns("cpu/ic_escape/" + L), cpu_spaced = line_ns("cpu_spaced/ic_escape/" + L);
    row("cpu line under ic_escape", ns(cpu_esc), ns(cpu_ic) + " off", cpu_esc / cpu_ic, "<= 1.10", cpu_esc <= 1.1 * cpu_ic);
    row("cpu line, every name escaped", ns(cpu_spaced), ns(cpu_ic) + " off", cpu_spaced / cpu_ic, "(info)", true);
    const double tcp_ic = line_ns("tcp_reset/ic/" + L), tcp_floor = line_ns("tcp_reset/floor/" + L),
                 tcp_naive = line_ns("tcp_reset/naive/" + L);
    row("tcp_reset line vs floor", ns(tcp_ic), ns(tcp_floor) + " floor", tcp_ic / tcp_floor, "<= 2.5x",
        tcp_ic <= 2.5 * tcp_floor);
    row("tcp_reset line: naive vs ours", ns(tcp_ic), ns(tcp_naive) + " naive", tcp_naive / tcp_ic, "(info)", true);
    const std::string D = std::to_string(disks);
    const double d_ic = line_ns("disks/ic/" + D), d_floor = line_ns("disks/floor/" + D),
                 d_naive = line_ns("disks/naive/" + D);
    row("disks measurement (16 subs) vs floor", ns(d_ic), ns(d_floor) + " floor", d_ic / d_floor, "(info)", true);
    row("disks measurement: naive vs ours", ns(d_ic), ns(d_naive) + " naive", d_naive / d_ic, "(info)", true);
    const double ten = collector.real_ns["cpu/ic/" + L] / collector.real_ns["cpu/ic/" + std::to_string(lines / 10)];
    row("cpu: 10x the lines costs", std::to_string(lines) + " lines", std::to_string(lines / 10) + " lines", ten,
        "10x +-25%", ten >= 7.5 && ten <= 12.5);
    {
        const std::string F = std::to_string(field_lines);
        const double none = line_ns("fields/none/" + F);
        for (const char *values : {"ratio", "reading"}) {
            const double d = (line_ns(std::string("fields/double/") + values + "/" + F) - none) / 8;
            const double f = (line_ns(std::string("fields/float/") + values + "/" + F) - none) / 8;
            row(std::string("ic_float per field, ") + values + "s", ns(f), ns(d) + " ic_double", f / d, "<= 2x",
                f <= 2 * d);
        }
    }
    {
        const std::string S = std::to_string(1L << 20);
        const double ours = collector.bytes_per_second["push/ic/" + S];
        const double raw = collector.bytes_per_second["push/raw_send/" + S];
        row("push 1 MiB", mib_s(ours), mib_s(raw) + " raw send()", ours / raw, "(info)", true);
    }
    // The big pushes against the raw loop, interleaved in this run: medians
    // of 15 rounds each.
    for (long size : {64L << 20, 256L << 20}) {
        const std::pair<double, double> t = interleaved_push(size, 15);
        const double ours = static_cast<double>(size) / t.first * 1e9, raw = static_cast<double>(size) / t.second * 1e9;
        row("push " + std::to_string(size >> 20) + " MiB, interleaved", mib_s(ours), mib_s(raw) + " raw send()",
            ours / raw, ">= 0.97", ours >= 0.97 * raw);
    }
    {
        const std::string S = std::to_string(64L << 20);
        const double plain = collector.real_ns["push/ic/" + S];
        const double first = collector.real_ns["push/limit_25MB/first/" + S];
        const double later = collector.real_ns["push/limit_25MB/later/" + S];
        const double split = collector.real_ns["push/split/" + S + "/" + std::to_string(1L << 20)];
        auto ms = [](double v) {
            char buf[32];
            snprintf(buf, sizeof buf, "%.1f ms", v / 1e6);
            return std::string(buf);
        };
        row("64 MiB to a 25 MB limit, first push", ms(first), ms(plain) + " with no limit", first / plain, "(info)", true);
        row("64 MiB to a 25 MB limit, later push", ms(later), ms(plain) + " with no limit", later / plain, "<= 1.25",
            later <= 1.25 * plain);
        row("64 MiB in 1 MiB parts (ic_split)", ms(split), ms(plain) + " in one", split / plain, "(info)", true);
        for (long size : {1024L, 1L << 20}) {
            const std::string Z = std::to_string(size);
            const double on = collector.real_ns["push/spool_on/" + Z], off = collector.real_ns["push/spool_off/" + Z];
            row("push " + std::string(size == 1024 ? "1 KiB" : "1 MiB") + " spooled (write, fsync, cut)", ms(on),
                ms(off) + " not spooled", on / off, "(info)", true);
        }
    }
    {
        const double load_ns = collector.real_ns["spool/load/" + std::to_string(spool_held)];
        make_held_spool(spool_held);
        const long growth = child_figure("--spool-peak " + spool_path);
        unlink(spool_path.c_str());
        char ours[64], peak[64];
        snprintf(ours, sizeof ours, "%.1f ms", load_ns / 1e6);
        snprintf(peak, sizeof peak, "peak +%ld KiB", growth >> 10);
        row("spool load, 64 MiB held", ours, peak, static_cast<double>(growth) / static_cast<double>(spool_held),
            "(info)", growth >= 0);
    }
    {
        const double drop_ns = collector.real_ns["hold/drop_half/" + std::to_string(64L << 20)];
        char buf[64];
        snprintf(buf, sizeof buf, "%.2f ms", drop_ns / 1e6);
        row("failed push dropping 32 of 64 MiB held", buf, "one move of the tail", 0, "(info)", true);
    }
    for (long size : {64L << 20, 256L << 20}) {
        const long growth = peak_growth(size);
        row("peak memory above batch, " + std::to_string(size >> 20) + " MiB", std::to_string(growth >> 10) + " KiB",
            "2048 KiB allowed", static_cast<double>(growth) / (2 << 20), "<= 1.00", growth >= 0 && growth <= (2 << 20));
    }
    return failures == 0 ? 0 : 2;
}
