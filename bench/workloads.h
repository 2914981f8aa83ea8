// The benchmark workloads, each in three forms that produce the same bytes:
// through the library, through a naive one-snprintf-per-append builder (as a
// straightforward C implementation would write it), and the floor: memcpy of
// the precomputed line bytes into a reserved buffer.
#ifndef IC_BENCH_WORKLOADS_H
#define IC_BENCH_WORKLOADS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ic.h"
#include "ic_internal.h"

namespace bench {

// Tag text carries no leading comma: ic_measure and Naive::measure write the comma between the
// name and the tags themselves.
inline const char *const cpu_tags = "host=server01,region=eu";
inline const char *const tool_tags = "host=127.0.0.1";
inline const char *const disk_names[16] = {"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh",
                                           "sdi", "sdj", "sdk", "sdl", "sdm", "sdn", "sdo", "sdp"};

// --- through the library -------------------------------------------------

inline void ic_cpu_line(long i) {
    // For i = 250 the line is cpu,<tags> usage_user=0.750,procs=250i,state="running" followed by
    // three blanks and a newline; each step of i moves the last decimal by one.
    ic_measure("cpu");
    ic_double("usage_user", static_cast<double>(i) * 0.001 + 0.5);
    ic_long("procs", i);
    // A writable local array, since ic_string overwrites control characters in its argument; a
    // literal could not be passed.
    char state[] = "running";
    ic_string("state", state);
    ic_measureend();
}

// The cpu line with a space in each name, which ic_escape then escapes:
// `cpu\ load,... usage\ user=...,proc\ count=...i,run\ state="running"`.
inline void ic_cpu_line_spaced(long i) {
    ic_measure("cpu load");
    ic_double("usage user", static_cast<double>(i) * 0.001 + 0.5);
    ic_long("proc count", i);
    char state[] = "running";
    ic_string("run state", state);
    ic_measureend();
}

// The unused parameter gives this the same call shape as the other units, so precompute can call
// it as unit(i).
inline void ic_tcp_reset_line(long) {
    ic_measure("tcp_reset");
    char ipsrc[] = "192.168.1.1";
    ic_string("ipsrc", ipsrc);
    ic_measureend();
}

// One disks measurement: 16 instances of four fields each.
inline void ic_disks(long i) {
    // The first ic_sub takes this opening text back, so the batch holds 16 disks lines and no bare
    // one.
    ic_measure("disks");
    for (int d = 0; d < 16; ++d) {
        ic_sub(disk_names[d]);
        ic_long("reads", i + d);
        ic_long("writes", 2 * i + d);
        // Sixteenths are exact in binary, so each odd d is a true tie at the third decimal: 0.0625
        // must come out as 0.062 and 0.1875 as 0.188, as printf rounds them.
        ic_double("busy", static_cast<double>(d) * 0.0625);
        char state[] = "online";
        ic_string("state", state);
        ic_subend();
    }
    // Adds no line ending here, because the last ic_subend has already closed the line.
    ic_measureend();
}

inline void ic_empty_batch() {
    // Resets only the length and the terminator; the allocation stays, so the next batch does not
    // pay for growth again. The buffer is null until something is first appended.
    ic::output_char = 0;
    if (ic::output != nullptr) ic::output[0] = '\0';
}

// --- the naive builder ---------------------------------------------------

struct Naive {
    char *buf = nullptr;
    size_t cap = 0;
    size_t len = 0;
    const char *tags = "";
    std::string section;

    void reserve(size_t n) {
        // The extra byte is for the NUL. realloc may move the buffer, so callers reserve first and
        // form buf + len afterwards.
        while (len + n + 1 > cap) {
            cap += 1048576;
            buf = static_cast<char *>(realloc(buf, cap));
            if (buf == nullptr) abort();
        }
    }
    void measure(const char *name) {
        reserve(strlen(name) + strlen(tags) + 3);
        len += static_cast<size_t>(snprintf(buf + len, cap - len, "%s,%s ", name, tags));
        section = name;
    }
    // Pass first as true only for the first sub after measure: it cuts the batch back to just
    // after the last newline, or to empty, which removes the opening text. Later subs must not
    // cut.
    void sub(const char *name, bool first) {
        std::string stem = section;
        if (!stem.empty() && stem.back() == 's') stem.pop_back();
        // The 9 covers two commas, the six characters of "_name=" and the closing blank.
        reserve(section.size() + strlen(tags) + stem.size() + strlen(name) + 9);
        if (first) {
            char *nl = static_cast<char *>(memrchr(buf, '\n', len));
            len = nl ? static_cast<size_t>(nl - buf) + 1 : 0;
        }
        len += static_cast<size_t>(
            snprintf(buf + len, cap - len, "%s,%s,%s_name=%s ", section.c_str(), tags, stem.c_str(), name));
    }
    void field_long(const char *name, long long v) {
        // A 64-bit value takes up to 20 characters with its sign; '=', 'i' and ',' make 23.
        reserve(strlen(name) + 24);
        len += static_cast<size_t>(snprintf(buf + len, cap - len, "%s=%lldi,", name, v));
    }
    void field_double(const char *name, double v) {
        // The largest double has 309 digits before the point, so sign, point, decimals, '=' and
        // ',' still fit.
        reserve(strlen(name) + 330);
        len += static_cast<size_t>(snprintf(buf + len, cap - len, "%s=%.3f,", name, v));
    }
    void field_string(const char *name, char *v) {
        for (char *p = v; *p; ++p) {
            if (static_cast<unsigned char>(*p) < 32 || *p == 127) *p = ' ';
        }
        reserve(strlen(name) + 2 * strlen(v) + 4);
        len += static_cast<size_t>(snprintf(buf + len, cap - len, "%s=\"%s\",", name, v));
    }
    void end(bool after_sub_end = false) {
        reserve(4);
        if (len > 0 && buf[len - 1] == ',') --len;
        // After the last sub the line is already ended, and a second ending would add a blank
        // line.
        if (!after_sub_end) len += static_cast<size_t>(snprintf(buf + len, cap - len, "   \n"));
        buf[len] = '\0';
    }

    void cpu_line(long i) {
        measure("cpu");
        field_double("usage_user", static_cast<double>(i) * 0.001 + 0.5);
        field_long("procs", i);
        char state[] = "running";
        field_string("state", state);
        end();
    }
    void tcp_reset_line(long) {
        measure("tcp_reset");
        char ipsrc[] = "192.168.1.1";
        field_string("ipsrc", ipsrc);
        end();
    }
    void disks(long i) {
        measure("disks");
        for (int d = 0; d < 16; ++d) {
            sub(disk_names[d], d == 0);
            field_long("reads", i + d);
            field_long("writes", 2 * i + d);
            field_double("busy", static_cast<double>(d) * 0.0625);
            char state[] = "online";
            field_string("state", state);
            end();
        }
        end(true);
    }
};

// --- the floor ------------------------------------------------------------

// The bytes of n units of a workload, cut into the pieces that one call of
// the workload appends.
struct Precomputed {
    std::string bytes;
    // Offsets ascend and the last equals bytes.size(); a disks unit spans 16 lines.
    std::vector<size_t> ends;  // end offset of each unit
};

template <typename Unit>
Precomputed precompute(const char *tags, long n, Unit unit) {
    ic::reset_state();
    ic_tags(tags);
    Precomputed p;
    p.ends.reserve(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) {
        unit(i);
        // The batch is not emptied between units, so its length after a unit is that unit's end
        // offset.
        p.ends.push_back(static_cast<size_t>(ic::output_char));
    }
    p.bytes.assign(ic::output, static_cast<size_t>(ic::output_char));
    ic::reset_state();
    return p;
}

// Copies unit after unit into dst, which has room for all of them.
inline size_t floor_copy(char *dst, const Precomputed &p) {
    // dst needs one byte beyond the units for the NUL. With ends {40, 85} it copies bytes 0 to 39,
    // then 40 to 84, and returns 85.
    size_t start = 0;
    for (size_t end : p.ends) {
        memcpy(dst + start, p.bytes.data() + start, end - start);
        start = end;
    }
    dst[start] = '\0';
    return start;
}

}  // namespace bench

#endif  // IC_BENCH_WORKLOADS_H
