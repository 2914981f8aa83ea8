// The spool's reader against any file: the input is the bytes of a spool
// file (after a byte that picks max_bytes), written to the path and loaded
// by ic_spool, twice: with records of up to 1 MiB, as the library writes
// them, and with the longest record the reader checks in its window made 32
// bytes, so that records of the longer kind (run over from the file, within
// a bound on the runs that fail) come in small files too. A model, the first
// reader's plain rule worked out here (each byte tried as a record's start,
// each candidate's CRC run over whole, a table made bit by bit), with that
// bound, says what the load must come to: the lines past the last mark,
// less a line that a mark falls inside, in the file's order, the oldest
// dropped down to max_bytes, and the warnings with their counts. The checks:
// no crash or sanitizer report, the batch and stderr exactly as the model
// says (so only whole lines that a sound record held, never more than
// max_bytes), no descriptor left open, a second load of the file as the
// first left it gives the same lines without a word, and so does a third
// after the first line left the batch as a push that delivered it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ic.h"
#include "ic_internal.h"

using ic_fuzz::check;

namespace {

const char header[] = "ic-spool\x01\x00\x00\x00";  // and the CRC of these 12 bytes

// CRC-32C a byte at a time, the table made bit by bit.
struct Crc {
    uint32_t table[256];
    Crc() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
            table[i] = c;
        }
    }
    uint32_t run(uint32_t c, const std::string &s, size_t at, size_t n) const {
        for (size_t i = at; i < at + n; ++i) c = table[(c ^ static_cast<unsigned char>(s[i])) & 0xff] ^ (c >> 8);
        return c;
    }
    // Of a record at `at` with n bytes of text: its head's first 16 bytes and the text.
    uint32_t of_record(const std::string &s, size_t at, size_t n) const {
        return ~run(run(~0u, s, at, 16), s, at + 20, n);
    }
};
const Crc crc;

uint64_t get(const std::string &s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

struct Load {
    std::string lines;
    long skipped = 0;
    long dropped_lines = 0, dropped_bytes = 0;
};

// What loading `file` must give, by the plain rule. A record of more than
// `longest` bytes is tried only while the runs over such records that
// failed add up to at most twice the file, or when it starts past every one
// of those.
Load model(const std::string &file, long limit, size_t longest) {
    struct Slice {
        uint64_t position;
        std::string text;
    };
    Load out;
    std::vector<Slice> slices;
    uint64_t mark = 0;
    long bad_from = -1;
    size_t failed_runs = 0, failed_end = 0;
    for (size_t at = 16; at < file.size();) {
        bool good = false;
        size_t n = 0;
        const uint64_t kind = file.size() - at >= 20 ? get(file, at + 4, 4) : 0;
        if (kind == 1 || kind == 2 || kind == 3) {
            n = get(file, at, 4);
            const uint64_t position = get(file, at + 8, 8);
            // Lines end a line; a mark has no text; a server's place holds
            // its name, which says nothing of the lines.
            const bool shaped = (kind == 1 && n > 0 && n <= file.size() - at - 20 && file[at + 20 + n - 1] == '\n') ||
                                (kind == 2 && n == 0) || (kind == 3 && n > 0 && n <= 1100 && n <= file.size() - at - 20);
            const bool tried = shaped && position <= UINT64_MAX - n &&
                               (n <= longest || at >= failed_end || failed_runs + n <= 2 * file.size());
            good = tried && crc.of_record(file, at, n) == get(file, at + 16, 4);
            if (tried && !good && n > longest) {
                failed_runs += n;
                failed_end = std::max(failed_end, at + 20 + n);
            }
            if (good && kind == 2) mark = std::max(mark, position);
            if (good && kind == 1) slices.push_back(Slice{position, file.substr(at + 20, n)});
        }
        if (good) {
            if (bad_from >= 0) out.skipped += static_cast<long>(at) - bad_from;
            bad_from = -1;
            at += 20 + n;
        } else {
            if (bad_from < 0) bad_from = static_cast<long>(at);
            ++at;
        }
    }
    if (bad_from >= 0) out.skipped += static_cast<long>(file.size()) - bad_from;
    for (const Slice &s : slices) {
        if (s.position + s.text.size() <= mark) continue;
        size_t from = s.position >= mark ? 0 : static_cast<size_t>(mark - s.position);
        if (from > 0 && s.text[from - 1] != '\n') from = s.text.find('\n', from) + 1;
        out.lines += s.text.substr(from);
    }
    if (static_cast<long>(out.lines.size()) > limit) {
        size_t cut = out.lines.size() - static_cast<size_t>(limit);
        if (out.lines[cut - 1] != '\n') {
            const size_t nl = out.lines.find('\n', cut);
            cut = nl == std::string::npos ? out.lines.size() : nl + 1;
        }
        for (size_t i = 0; i < cut; ++i) out.dropped_lines += out.lines[i] == '\n';
        out.dropped_bytes = static_cast<long>(cut);
        out.lines.erase(0, cut);
    }
    return out;
}

std::string dir;

void remove_dir() {
    for (const char *name : {"/spool", "/spool.compact"}) unlink((dir + name).c_str());
    rmdir(dir.c_str());
}

int no_sync(int) { return 0; }  // thousands of loads a second: the disk need not see them

// ic_spool on the file as it is: what it loaded, and what it wrote to stderr.
std::string load(const std::string &path, long limit, size_t longest, ic_fuzz::StderrCapture &err,
                 std::string &said) {
    ic::reset_state();
    ic::fsync_call = no_sync;
    ic::record_max = longest;
    err.begin();
    ic_spool(path.c_str(), limit);
    said = err.end();
    return std::string(ic::output != nullptr ? ic::output : "", static_cast<size_t>(ic::output_char));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ic_fuzz::StderrCapture err;
    if (dir.empty()) {
        char made[] = "/tmp/ic-spool-fuzz.XXXXXX";
        if (mkdtemp(made) == nullptr) abort();
        dir = made;
        atexit(remove_dir);
    }
    // Over 1 MiB the model's plain rule, quadratic, would take too long.
    if (size == 0 || size > (1u << 20)) return 0;
    const long limit = (data[0] & 0x7f) == 0 ? 1L << 30 : (data[0] & 0x7f) * 8L;
    std::string file(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string head(header, 12);
    const uint32_t head_crc = ~crc.run(~0u, head, 0, 12);
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<char>(head_crc >> (8 * i)));
    // A file of another kind is fatal (the spool tests see to it): only a
    // spool file's header, or its first bytes, go on.
    if (file.compare(0, std::min<size_t>(16, file.size()), head, 0, std::min<size_t>(16, file.size())) != 0) return 0;
    // Bit 7 of the first byte: every stretch shaped as a record, walked from
    // the header, gets its right CRC, so that sound records of any shape and
    // order come by, not damage alone.
    if (data[0] & 0x80) {
        for (size_t at = 16; at + 20 <= file.size();) {
            const size_t n = get(file, at, 4);
            if (n > file.size() - at - 20) break;
            const uint32_t right = crc.of_record(file, at, n);
            for (int i = 0; i < 4; ++i) file[at + 16 + static_cast<size_t>(i)] = static_cast<char>(right >> (8 * i));
            at += 20 + n;
        }
    }
    const std::string path = dir + "/spool";
    for (size_t longest : {size_t(1) << 20, size_t(32)}) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) abort();
        close(fd);

        const Load want = model(file, limit, longest);
        const int fds = ic_fuzz::open_fds();
        std::string said;
        const std::string got = load(path, limit, longest, err, said);
        std::string warnings;
        if (want.skipped != 0) {
            warnings += "warning: \"spool file damaged, unreadable records skipped.\" file=" + path +
                        " bytes=" + std::to_string(want.skipped) + "\n";
        }
        if (want.dropped_bytes != 0) {
            warnings += "warning: \"held batch over its limit, oldest lines dropped.\" lines=" +
                        std::to_string(want.dropped_lines) + " bytes=" + std::to_string(want.dropped_bytes) + "\n";
        }
        check(got == want.lines, "the lines loaded are those the model says");
        check(said == warnings, "the warnings are those the model says");
        check(ic::spool_file_bytes() == static_cast<long>(got.size()), "the file holds the lines loaded");

        std::string said_again;
        check(load(path, limit, longest, err, said_again) == got, "a second load gives the same lines");
        check(said_again.empty(), "a second load says nothing");
        // The first line leaves the batch, as a push that delivered it: the
        // file's mark must then count in the stream the file holds.
        const size_t first = got.find('\n') + 1;
        if (first != 0) {
            ic::drop_front(static_cast<long>(first), 1);
            ic::spool_after_push(static_cast<long>(got.size()), static_cast<long>(got.size() - first));
            check(load(path, limit, longest, err, said_again) == got.substr(first),
                  "after a push, the file holds what it kept");
            check(said_again.empty(), "a load after a push says nothing");
        }
        ic::reset_state();
        check(ic_fuzz::open_fds() == fds, "no descriptor left open");
    }
    return 0;
}
