// The spool (ic_spool): the held batch kept in a file of records, each with
// a CRC-32C, so that what a push keeps survives a crash, a kill or a power
// loss, and a damaged file never stops a start.
//
// The file: a header (the magic "ic-spool", version 1, a CRC of both), then
// records. A record of lines holds line text and its position in the stream
// of all the lines the file was given; a record of a mark says that every
// line before a position is done with (delivered, refused, or dropped over
// the limit). What the file holds is the lines past the last mark. Appends
// and marks are flushed to the disk before the push goes on; a push that
// delivered everything cuts the file back to its header, and a file that
// grew past twice what it holds (and 1 MiB) is written anew beside it and
// renamed over it.
#include "spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "counters.h"
#include "ic.h"
#include "state.h"

namespace ic {
namespace {

constexpr char magic[8] = {'i', 'c', '-', 's', 'p', 'o', 'o', 'l'};
constexpr uint32_t version = 1;
constexpr size_t header_size = 16;  // magic, version, CRC of the 12 bytes before it
constexpr size_t record_head = 20;  // length, kind, position, CRC of head and payload
constexpr uint32_t kind_lines = 1;
constexpr uint32_t kind_mark = 2;
constexpr long compact_slack = 1048576;

// CRC-32C (Castagnoli), as ext4, Btrfs and iSCSI use for their records: it
// finds every burst of up to 32 flipped bits and more multi-bit errors than
// the CRC-32 of zip at these lengths, and needs no library.
struct crc_table {
    uint32_t t[256];
    constexpr crc_table() : t() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
            t[i] = c;
        }
    }
};
constexpr crc_table crc_of_byte;

uint32_t crc32c(uint32_t crc, const void *data, size_t n) {
    const auto *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = crc_of_byte.t[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get32(const unsigned char *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void make_header(unsigned char *h) {
    memcpy(h, magic, sizeof magic);
    put32(h + 8, version);
    put32(h + 12, crc32c(0, h, 12));
}

void make_record_head(unsigned char *h, uint32_t kind, uint64_t position, const char *payload, size_t n) {
    put32(h, static_cast<uint32_t>(n));
    put32(h + 4, kind);
    put64(h + 8, position);
    put32(h + 16, crc32c(crc32c(0, h, 16), payload, n));
}

// The open spool.
int fd = -1;
std::string file_path;
long file_size;         // bytes in the file
uint64_t done_mark;     // every line before this position is done with
long spooled;           // the first `spooled` bytes of the batch are in the file, from done_mark on
bool dirty;             // a write failed: the file is written whole at the next push that can
long loads;             // files whose lines were put in front of the batch

[[noreturn]] void spool_error(const char *what) {
    char message[1400];
    snprintf(message, sizeof message, "ic_spool: file=%.1024s %s, bailing out", file_path.c_str(), what);
    error(message);
}

void warn_failed(const char *step) {
    say("warning: \"spool file not written, the batch stays in memory.\" file=%s step=%s errno=%d meaning=\"%s\"\n",
        file_path.c_str(), step, errno, strerror(errno));
    dirty = true;
}

bool write_at(int to, const void *data, size_t n, long at) {
    const auto *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = pwrite(to, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// The folder of the spool, synced after a file in it was made or renamed,
// so that the file's name is as durable as its contents.
bool sync_folder() {
    const size_t slash = file_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file_path.substr(0, slash);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = fsync(dir) == 0;
    close(dir);
    return ok;
}

// Appends one record at the file's end and flushes it: false (errno set,
// the file cut back to what it held) when that failed.
bool append(uint32_t kind, uint64_t position, const char *payload, size_t n) {
    unsigned char head[record_head];
    make_record_head(head, kind, position, payload, n);
    if (!write_at(fd, head, sizeof head, file_size) || (n > 0 && !write_at(fd, payload, n, file_size + static_cast<long>(sizeof head))) ||
        fsync(fd) != 0) {
        const int err = errno;
        if (ftruncate(fd, file_size) == 0) (void)fsync(fd);  // no torn record left for a later append to follow
        errno = err;
        return false;
    }
    file_size += static_cast<long>(sizeof head + n);
    return true;
}

// Writes the file anew beside the old one, holding the batch's first `live`
// bytes, and renames it over the old: the old one stands until the new one
// is whole on the disk. The new one is locked before the rename, so that no
// other process can take the path in between.
bool rewrite(long live) {
    std::string temp = file_path + ".XXXXXX";
    const int to = mkostemp(temp.data(), O_CLOEXEC);
    if (to < 0) return false;
    unsigned char header[header_size];
    make_header(header);
    unsigned char head[record_head];
    make_record_head(head, kind_lines, 0, output, static_cast<size_t>(live));
    const bool ok = flock(to, LOCK_EX | LOCK_NB) == 0 && write_at(to, header, sizeof header, 0) &&
                    (live == 0 || (write_at(to, head, sizeof head, header_size) &&
                                   write_at(to, output, static_cast<size_t>(live), header_size + sizeof head))) &&
                    fsync(to) == 0 && rename(temp.c_str(), file_path.c_str()) == 0;
    if (!ok) {
        const int err = errno;
        unlink(temp.c_str());
        close(to);
        errno = err;
        return false;
    }
    (void)sync_folder();
    close(fd);  // and its lock: the new file holds ours
    fd = to;
    file_size = static_cast<long>(header_size) + (live == 0 ? 0 : static_cast<long>(sizeof head) + live);
    done_mark = 0;
    spooled = live;
    dirty = false;
    return true;
}

// The file holds its header alone.
void emptied() {
    file_size = static_cast<long>(header_size);
    done_mark = 0;
    spooled = 0;
    dirty = false;
}

// Cuts the file back to its header: the batch left it all.
bool empty_file() {
    if (ftruncate(fd, static_cast<off_t>(header_size)) != 0 || fsync(fd) != 0) return false;
    emptied();
    return true;
}

// Reads what the file holds past its last mark into `lines`; returns the
// bytes of records that were damaged or torn, which are skipped.
long read_records(const std::string &bytes, std::string &lines, uint64_t &end_position) {
    struct slice {
        uint64_t position;
        size_t at, n;
    };
    long skipped = 0;
    uint64_t mark = 0;
    end_position = 0;
    std::vector<slice> slices;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t at = header_size;
    size_t bad_from = 0;
    bool in_bad = false;
    while (at < bytes.size()) {
        bool good = false;
        size_t n = 0;
        if (bytes.size() - at >= record_head) {
            n = get32(b + at);
            const uint32_t kind = get32(b + at + 4);
            const bool shaped = (kind == kind_lines && n > 0 && n <= bytes.size() - at - record_head &&
                                 b[at + record_head + n - 1] == '\n') ||
                                (kind == kind_mark && n == 0);
            good = shaped && crc32c(crc32c(0, b + at, 16), b + at + record_head, n) == get32(b + at + 16);
            if (good) {
                const uint64_t position = get64(b + at + 8);
                if (kind == kind_mark) {
                    if (position > mark) mark = position;
                } else {
                    slices.push_back(slice{position, at + record_head, n});
                    if (position + n > end_position) end_position = position + n;
                }
            }
        }
        if (good) {
            if (in_bad) skipped += static_cast<long>(at - bad_from);
            in_bad = false;
            at += record_head + n;
        } else {
            if (!in_bad) bad_from = at;
            in_bad = true;
            ++at;  // a record may start at any byte after damage
        }
    }
    if (in_bad) skipped += static_cast<long>(bytes.size() - bad_from);
    if (mark > end_position) end_position = mark;
    for (const slice &s : slices) {
        if (s.position + s.n <= mark) continue;
        const size_t from = s.position >= mark ? 0 : static_cast<size_t>(mark - s.position);
        lines.append(bytes, s.at + from, s.n - from);
    }
    return skipped;
}

// Makes the file hold the batch's first `complete` bytes: what it lacks is
// appended (or, after a failed write, the file is written whole).
void hold_in_file(long complete) {
    if (dirty || complete < spooled) {
        if (!rewrite(complete)) warn_failed("rewrite");
        return;
    }
    if (complete == spooled) return;
    if (!append(kind_lines, done_mark + static_cast<uint64_t>(spooled), output + spooled,
                static_cast<size_t>(complete - spooled))) {
        warn_failed("append");
        return;
    }
    spooled = complete;
}

// The file as spool_off() left it: while it stays so (the same file, its
// size and time unchanged), it holds the lines this process still holds,
// and turning spooling on again must not load them a second time.
bool left_set;
struct stat left;

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool unchanged_since_left(const struct stat &st) {
    return left_set && same_file(st, left) && st.st_size == left.st_size && st.st_mtim.tv_sec == left.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == left.st_mtim.tv_nsec;
}

void spool_off() {
    if (fd < 0) return;
    // The file is left holding exactly the held batch: the complete lines
    // built since the last push go in too.
    hold_in_file(complete_length());
    left_set = !dirty && fstat(fd, &left) == 0;
    close(fd);
    fd = -1;
    file_path.clear();
}

void open_spool(const char *name, long max_bytes) {
    file_path = name;
    if (max_bytes <= 0) {
        errno = EINVAL;
        spool_error("needs max_bytes above 0");
    }
    bool created = false;
    struct stat st{};
    // The holder of the lock may rename a new file over the path (rewrite())
    // between the open and the lock: the lock is then on a file nobody holds
    // any more, and the path is opened again.
    for (int tries = 0;; ++tries) {
        fd = open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            created = fd >= 0;
        }
        if (fd < 0) spool_error(errno == ELOOP ? "is a symbolic link" : "cannot be opened");
        if (fstat(fd, &st) != 0) spool_error("cannot be read");
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            spool_error("is not a regular file");
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) spool_error("is held by another process");
        struct stat now{};
        if ((lstat(name, &now) == 0 && same_file(now, st)) || tries == 10) break;
        close(fd);
    }
    if (unchanged_since_left(st)) {
        // What this process left when it turned spooling off: the batch has
        // those lines already, and whatever became of them since.
        left_set = false;
        file_size = static_cast<long>(st.st_size);
        spooled = 0;
        done_mark = 0;
        if (!rewrite(complete_length())) warn_failed("rewrite");
        return;
    }
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    for (size_t got = 0; got < bytes.size();) {
        const ssize_t n = pread(fd, &bytes[got], bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) spool_error("cannot be read");
        if (n == 0) {
            bytes.resize(got);
            break;
        }
        got += static_cast<size_t>(n);
    }
    unsigned char header[header_size];
    make_header(header);
    const bool whole_header = bytes.size() >= header_size && memcmp(bytes.data(), header, header_size) == 0;
    // A header cut short by a crash while the file was made is an empty file.
    const bool header_begun = bytes.size() < header_size && memcmp(bytes.data(), header, bytes.size()) == 0;
    if (!whole_header && !header_begun) {
        errno = 0;
        spool_error(bytes.size() >= sizeof magic && memcmp(bytes.data(), magic, sizeof magic) == 0
                        ? "is a spool file of another version, left as it is"
                        : "is no spool file, left as it is");
    }
    // Only a spool file of ours is changed, its mode first.
    if ((st.st_mode & 077) != 0) {
        if (fchmod(fd, 0600) != 0) spool_error("cannot be made private (mode 0600)");
        say("warning: \"spool file was open to others, now mode 0600.\" file=%s mode=%04o\n", name,
            static_cast<unsigned>(st.st_mode & 07777));
    }
    if (header_begun) {
        if (ftruncate(fd, 0) != 0 || !write_at(fd, header, sizeof header, 0) || fsync(fd) != 0) spool_error("cannot be written");
        emptied();
        if (created && !sync_folder()) spool_error("has a folder that cannot be synced");
        return;
    }
    std::string lines;
    uint64_t end_position = 0;
    const long skipped = read_records(bytes, lines, end_position);
    file_size = static_cast<long>(bytes.size());
    done_mark = end_position - lines.size();
    insert_front(lines.data(), static_cast<long>(lines.size()));
    counted.lines_loaded += static_cast<unsigned long long>(lines_between(0, static_cast<long>(lines.size())));
    spooled = static_cast<long>(lines.size());
    dirty = false;
    if (skipped != 0) {
        say("warning: \"spool file damaged, unreadable records skipped.\" file=%s bytes=%ld\n", name, skipped);
        // Written anew, so that the next start finds it sound.
        if (!rewrite(spooled)) warn_failed("rewrite");
    }
    const long dropped = drop_oldest_lines(max_bytes, spooled);
    if (dropped != 0) spool_after_push(spooled, spooled - dropped);
}

// True when `path` names the file open now.
bool spool_is_open_at(const char *path) {
    struct stat a{}, b{};
    return fd >= 0 && path != nullptr && path[0] != '\0' && lstat(path, &a) == 0 && fstat(fd, &b) == 0 && same_file(a, b);
}

}  // namespace

bool spool_on() { return fd >= 0; }

long spool_loads() { return loads; }

long spool_file_bytes() { return fd >= 0 ? spooled : 0; }

void spool_before_push(long complete) { hold_in_file(complete); }

void spool_after_push(long complete, long kept) {
    if (kept == 0) {
        // Also after a failed write: cutting the file frees the space it needed.
        if (!empty_file()) warn_failed("truncate");
        return;
    }
    // Of the lines the file holds (after a failed write, fewer than the
    // push had), those that left the batch are marked done; all of them
    // done, the file is cut back.
    const long consumed = complete - kept;
    const long done = consumed < spooled ? consumed : spooled;
    if (done == spooled) {  // only after a failed write: the kept lines are not all in the file
        if (!empty_file()) warn_failed("truncate");
        dirty = true;  // written whole at the next push
        return;
    }
    if (done > 0) {
        if (!append(kind_mark, done_mark + static_cast<uint64_t>(done), nullptr, 0)) {
            warn_failed("mark");
            return;
        }
        done_mark += static_cast<uint64_t>(done);
        spooled -= done;
    }
    if (dirty) return;  // written whole at the next push
    if (file_size > 2 * (static_cast<long>(header_size + record_head) + spooled) + compact_slack && !rewrite(spooled)) {
        warn_failed("rewrite");
    }
}

void spool_reset() {
    loads = 0;
    if (fd >= 0) close(fd);
    fd = -1;
    left_set = false;
    file_path.clear();
    file_size = 0;
    done_mark = 0;
    spooled = 0;
    dirty = false;
}

}  // namespace ic

using namespace ic;

extern "C" void ic_spool(const char *path, long max_bytes) {
    if (debug) say("ic_spool(%s,%ld)\n", path ? path : "(null)", max_bytes);
    if (spool_is_open_at(path) && max_bytes > 0) {
        hold_max = max_bytes;  // the file open already: only the limit changes
        update_cold_close();
        return;
    }
    spool_off();
    if (path == nullptr || path[0] == '\0') return;
    const long before = output_char;
    open_spool(path, max_bytes);
    if (output_char > before) ++loads;
    hold_max = max_bytes;
    update_cold_close();
}
