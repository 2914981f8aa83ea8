// https_bench [--smoke] [RUNS]: a push of 64 MiB over HTTPS on loopback,
// beside the same push over plain HTTP and beside curl --data-binary sending
// the same body over HTTPS to the same TLS sink (tls_peer.h, reading and
// discarding, answering 204). Each run does all three in turn; prints the
// medians as two table rows: HTTPS against plain (target: at least half its
// throughput) and against curl (target: no slower). For curl the time is
// its own time_total, the transfer alone, without its start-up or its
// reading of the file. --smoke: one run of 1 MiB, no targets.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ic.h"
#include "ic_internal.h"
#include "loopback_sink.h"
#include "process.h"
#include "tls_peer.h"
#include "workloads.h"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The batch of `bytes` and more, kept aside: each push empties it.
std::string make_body(long bytes) {
    ic::reset_state();
    ic_tags(bench::cpu_tags);
    for (long i = 0; ic::output_char < bytes; ++i) bench::ic_cpu_line(i);
    std::string body(ic::output, static_cast<size_t>(ic::output_char));
    ic::reset_state();
    return body;
}

// One push of body; its wall time in ms, or -1 when it was not delivered.
double push_ms(const std::string &body, int port, const std::string &ca) {
    ic::reset_state();
    ic_influx_database("127.0.0.1", port, "bench");
    ic_influx_userpw("bench", "bench-pw");
    if (!ca.empty()) ic_https(ca.c_str());
    // The batch as the library would hold it, without timing its building.
    ic_measure("m");
    ic_long("n", 1);
    ic_measureend();
    if (static_cast<long>(body.size()) + 1 > ic::output_size) {
        ic::output = static_cast<char *>(realloc(ic::output, body.size() + 1));
        if (ic::output == nullptr) abort();
        ic::output_size = static_cast<long>(body.size()) + 1;
    }
    memcpy(ic::output, body.data(), body.size() + 1);
    ic::output_char = static_cast<long>(body.size());
    const auto start = std::chrono::steady_clock::now();
    ic_push();
    const auto end = std::chrono::steady_clock::now();
    const int status = ic_push_status();
    ic::reset_state();
    return status == 204 ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

// curl's own time for the transfer, in ms, or -1 when it failed.
double curl_ms(const std::string &file, int port, const std::string &ca) {
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/write?db=bench&u=bench&p=bench-pw";
    // No "Expect: 100-continue" (the sink sends no interim reply) and none
    // of curl's other headers: the request is the library's.
    const ic_test::Run r = ic_test::run_program({"/usr/bin/env", "curl", "-s", "-o", "/dev/null", "--cacert", ca, "-X", "POST",
                                                 url, "-H", "Expect:", "-H", "User-Agent:", "-H", "Accept:", "-H",
                                                 "Content-Type:", "--data-binary", "@" + file, "-w",
                                                 "%{http_code} %{time_total}"},
                                                "", 60);
    int code = 0;
    double seconds = -1;
    if (r.status != 0 || sscanf(r.out.c_str(), "%d %lf", &code, &seconds) != 2 || code != 204) return -1;
    return seconds * 1000;
}

}  // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    int runs = 11;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            runs = atoi(argv[i]);
        }
    }
    if (smoke) runs = 1;
    signal(SIGPIPE, SIG_IGN);  // the TLS sink writes with write()
    char dir[] = "/tmp/ic-https-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string certs = std::string(dir) + "/certs";
    const std::string ca = certs + "/ca.pem";
    const std::string file = std::string(dir) + "/body";
    int rc = 1;
    if (ic_test::run_program({IC_SOURCE_DIR "/scripts/make-test-certs.sh", certs}).status != 0) {
        fprintf(stderr, "https_bench: cannot make the certificates (openssl)\n");
    } else {
        const long size = smoke ? 1L << 20 : 64L << 20;
        const std::string body = make_body(size);
        FILE *f = fopen(file.c_str(), "wb");
        const bool written = f != nullptr && fwrite(body.data(), 1, body.size(), f) == body.size();
        if (f != nullptr) fclose(f);
        ic_test::Sink plain_sink;
        ic_test::TlsPeer::Options o;
        o.keep_request = false;
        ic_test::TlsPeer tls_sink(certs + "/server.pem", certs + "/server.key", o);
        std::vector<double> plain, https, curl;
        bool failed = !written;
        for (int i = 0; i < runs && !failed; ++i) {
            const double p = push_ms(body, plain_sink.port(), "");
            const double h = push_ms(body, tls_sink.port(), ca);
            const double c = curl_ms(file, tls_sink.port(), ca);
            if (p < 0 || h < 0 || c < 0) {
                fprintf(stderr, "https_bench: a run failed (plain %.1f, https %.1f, curl %.1f)\n", p, h, c);
                failed = true;
            }
            plain.push_back(p);
            https.push_back(h);
            curl.push_back(c);
        }
        if (!failed) {
            const double mp = median(plain), mh = median(https), mc = median(curl);
            const double of_plain = mp / mh, of_curl = mh / mc;
            char a[32], b[32], c[32];
            snprintf(a, sizeof a, "%.1f ms", mh);
            snprintf(b, sizeof b, "%.1f ms plain", mp);
            snprintf(c, sizeof c, "%.1f ms curl", mc);
            const std::string what = "https push " + std::to_string(size >> 20) + " MiB";
            printf("| %-34s | %-14s | %-22s | %7.2f | %-12s | %-4s |\n", (what + " vs plain").c_str(), a, b, of_plain,
                   ">= 0.50", smoke ? "-" : of_plain >= 0.5 ? "yes" : "NO");
            printf("| %-34s | %-14s | %-22s | %7.2f | %-12s | %-4s |\n", (what + " vs curl").c_str(), a, c, of_curl,
                   "<= 1.00", smoke ? "-" : of_curl <= 1.0 ? "yes" : "NO");
            rc = smoke || (of_plain >= 0.5 && of_curl <= 1.0) ? 0 : 2;
        }
    }
    ic_test::run_program({"/bin/rm", "-rf", dir});
    return rc;
}
