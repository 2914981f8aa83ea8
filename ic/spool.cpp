// The spool (ic_spool): the held batch kept in a file of records, each with
// a CRC-32C, so that what a push keeps survives a crash, a kill or a power
// loss, and a damaged file never stops a start.
//
// A mark is written for the lines that left the batch (delivered, refused,
// or dropped over the limit): what the file holds is the lines past the
// last mark. Under IC_SERVERS_EVERY each server's place is written as it
// moves: the mark is where every server is. Appends and marks are flushed
// to the disk before the push goes on; a push that delivered everything
// cuts the file back to its header, and a file that grew past twice what it
// holds (and 1 MiB) is written anew beside it, as <path>.compact, and
// renamed over it.
#include "spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "counters.h"
#include "ic.h"
#include "spool_records.h"
#include "state.h"

namespace ic {

int (*fsync_call)(int) = ::fsync;

namespace {

constexpr long compact_slack = 1048576;

// The open spool.
int fd = -1;
std::string file_path;
long file_size;         // bytes in the file
uint64_t done_mark;     // every line before this position is done with
long spooled;           // the first `spooled` bytes of the batch are in the file, from done_mark on
long spooled_lines;     // the lines of those bytes
bool dirty;             // a write failed: the file is written whole at the next push that can
long loads;             // files whose lines were put in front of the batch

// Each server's place (IC_SERVERS_EVERY) as the batch's bytes it is done
// with; the stream position its last place record in the file says; and,
// after a load, the places the file held, until the first push takes them.
struct place {
    std::string name;
    long done;
    uint64_t written;  // 0: none in this file yet
};
std::vector<place> places;
std::vector<place> loaded_places;
bool places_pending;

// The file holds the batch's first `bytes`: mostly all its complete lines,
// whose number the batch knows.
void set_spooled(long bytes) {
    spooled = bytes;
    spooled_lines = bytes == complete_length() ? output_lines : line_ends(output, bytes);
}

[[noreturn]] void spool_error(const char *what) { spool_file_error(file_path, what); }

void warn_failed(const char *step) {
    say("warning: \"spool file not written, the batch stays in memory.\" file=%s step=%s errno=%d meaning=\"%s\"\n",
        file_path.c_str(), step, errno, strerror(errno));
    dirty = true;
}

// The folder of the spool, synced after a file in it was made or renamed,
// so that the file's name is as durable as its contents.
bool sync_folder() {
    const size_t slash = file_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file_path.substr(0, slash);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = fsync_call(dir) == 0;
    close(dir);
    return ok;
}

// Appends records at the file's end (lines, or a mark when `kind` says so)
// and flushes them: false (errno set, the file cut back to what it held)
// when that failed.
bool append(uint32_t kind, uint64_t position, const char *payload, size_t n, const std::string &more = "") {
    long wrote = static_cast<long>(record_head);
    if (kind == kind_lines) {
        wrote = write_lines(fd, file_size, position, payload, n);
    } else {
        unsigned char head[record_head];
        make_record_head(head, kind, position, nullptr, 0);
        if (!write_at(fd, head, sizeof head, file_size)) wrote = -1;
    }
    // Records made beforehand (places), after it and flushed with it.
    if (wrote >= 0 && !more.empty()) {
        if (write_at(fd, more.data(), more.size(), file_size + wrote)) {
            wrote += static_cast<long>(more.size());
        } else {
            wrote = -1;
        }
    }
    if (wrote < 0 || fsync_call(fd) != 0) {
        const int err = errno;
        if (ftruncate(fd, file_size) == 0) (void)fsync_call(fd);  // no torn record left for a later append to follow
        errno = err;
        return false;
    }
    file_size += wrote;
    return true;
}

// The records of the places that moved since their last record, at stream
// positions from `base` (the batch's first byte's); each noted as written.
std::string place_records(uint64_t base) {
    std::string out;
    for (place &p : places) {
        const uint64_t at = base + static_cast<uint64_t>(p.done);
        if (p.done <= 0 || at == p.written || p.name.size() > place_name_max) continue;
        unsigned char head[record_head];
        make_record_head(head, kind_place, at, p.name.data(), p.name.size());
        out.append(reinterpret_cast<const char *>(head), sizeof head);
        out += p.name;
        p.written = at;
    }
    return out;
}

// The name a file is written anew under before it is renamed over the
// spool's: the library's own, so that what a crash left there is known to
// be its own and is removed by the next holder of the lock.
std::string compact_path() { return file_path + ".compact"; }

// Writes the file anew beside the old one, holding the batch's first `live`
// bytes, and renames it over the old: the old one stands until the new one
// is whole on the disk. The new one is locked before the rename, so that no
// other process can take the path in between.
bool rewrite(long live) {
    const std::string temp = compact_path();
    unlink(temp.c_str());
    const int to = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) return false;
    unsigned char header[header_size];
    make_header(header);
    long wrote = 0;
    // The new file's stream starts at the batch's first byte: each place
    // is written anew there.
    for (place &p : places) p.written = 0;
    const std::string marks = place_records(0);
    const bool ok = flock(to, LOCK_EX | LOCK_NB) == 0 && write_at(to, header, sizeof header, 0) &&
                    (wrote = write_lines(to, header_size, 0, output, static_cast<size_t>(live))) >= 0 &&
                    write_at(to, marks.data(), marks.size(), static_cast<long>(header_size) + wrote) &&
                    fsync_call(to) == 0 && rename(temp.c_str(), file_path.c_str()) == 0;
    wrote += static_cast<long>(marks.size());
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
    file_size = static_cast<long>(header_size) + wrote;
    done_mark = 0;
    set_spooled(live);
    dirty = false;
    return true;
}

// The file holds its header alone.
void emptied() {
    for (place &p : places) p.written = 0;
    file_size = static_cast<long>(header_size);
    done_mark = 0;
    set_spooled(0);
    dirty = false;
}

// Cuts the file back to its header: the batch left it all.
bool empty_file() {
    if (ftruncate(fd, static_cast<off_t>(header_size)) != 0 || fsync_call(fd) != 0) return false;
    emptied();
    return true;
}

// The lines a load puts in front of the batch. They go at its end first,
// after the `had` bytes it held, and are moved to its front at the end;
// the oldest whole lines over `limit` are dropped as they come, so that the
// batch grows by what the limit keeps and one record (and, while lines are
// being dropped, by at most half that again before they are moved out).
class loaded_lines {
  public:
    explicit loaded_lines(long limit) : limit_(limit), had_(output_char) {}

    // Adds bytes [from, n) of the text of r, which `in` gave, less a line
    // that `from` cuts (a mark that falls inside a line): false when it did.
    bool add(const record_reader &in, const record &r, size_t from) {
        const size_t back = from > 0 ? 1 : 0;  // the byte before, to see whether a line starts at `from`
        const size_t n = r.n - from + back;
        ic_check(static_cast<long>(n));
        char *to = output + output_char;
        in.read_text(r, from - back, to);
        size_t cut = back;
        if (back != 0 && to[0] != '\n') cut = static_cast<size_t>(static_cast<char *>(memchr(to, '\n', n)) - to) + 1;
        memmove(to, to + cut, n - cut);
        output_char += static_cast<long>(n - cut);
        output[output_char] = '\0';
        keep_newest();
        return cut == back;
    }

    // Moves the lines to the batch's front; returns their bytes.
    long finish() {
        const long live = output_char - had_ - dead_;
        if (dead_ != 0) compact();
        if (had_ != 0 && live != 0) std::rotate(output, output + had_, output + output_char);
        return live;
    }

    long dropped() const { return dropped_; }
    long dropped_lines() const { return dropped_lines_; }

    // The one warning for the lines dropped, as drop_oldest_lines gives it.
    void warn_dropped() const {
        if (dropped_ == 0) return;
        say("warning: \"held batch over its limit, oldest lines dropped.\" lines=%ld bytes=%ld\n", dropped_lines_,
            dropped_);
    }

  private:
    // Drops the oldest whole lines until the rest fits in the limit, as
    // drop_oldest_lines does for a kept batch.
    void keep_newest() {
        char *begin = output + had_ + dead_;
        char *end = output + output_char;
        if (end - begin <= limit_) return;
        char *from = end - limit_;
        if (from[-1] != '\n') {
            auto *nl = static_cast<char *>(memchr(from, '\n', static_cast<size_t>(end - from)));
            from = nl != nullptr ? nl + 1 : end;
        }
        dropped_lines_ += line_ends(begin, from - begin);
        dropped_ += from - begin;
        dead_ = from - (output + had_);
        if (2 * dead_ >= end - from) compact();  // moves each kept byte a bounded number of times
    }

    void compact() {
        const long live = output_char - had_ - dead_;
        memmove(output + had_, output + had_ + dead_, static_cast<size_t>(live));
        output_char = had_ + live;
        output[output_char] = '\0';
        dead_ = 0;
    }

    long limit_;
    long had_;
    long dead_ = 0;  // dropped bytes at the front of the loaded ones, not yet moved out
    long dropped_ = 0;
    long dropped_lines_ = 0;
};

// Loads what the file (`size` bytes, its header sound) holds past its last
// mark in front of the batch, at most `limit` bytes of it. The file is read
// twice: once for the last mark, once for the lines past it.
void load_records(long size, long limit) {
    uint64_t mark = 0, end = 0;
    record r{};
    record_reader file(fd, file_path, size);
    std::vector<place> found;  // each server's furthest place, by its name
    while (file.next(r)) {
        if (r.kind == kind_mark) {
            mark = std::max(mark, r.position);
        } else if (r.kind == kind_place) {
            std::string name(r.n, '\0');
            file.read_text(r, 0, name.data());
            auto it = std::find_if(found.begin(), found.end(), [&](const place &p) { return p.name == name; });
            if (it == found.end()) {
                found.push_back(place{name, 0, r.position});
            } else {
                it->written = std::max(it->written, r.position);
            }
        } else {
            end = std::max(end, r.position + r.n);
        }
    }
    const long skipped = file.skipped();
    end = std::max(end, mark);
    // Whether the lines are the file's stream from the mark to its end as
    // it is: no gap, no overlap, no line cut by the mark. Else (a file made
    // by hand) it is written anew, so that later marks count as it is.
    bool as_stream = true;
    uint64_t next_position = mark;
    loaded_lines lines(limit);
    file.restart();
    while (file.next(r)) {
        if (r.kind != kind_lines || r.position + r.n <= mark) continue;
        const size_t from = r.position >= mark ? 0 : static_cast<size_t>(mark - r.position);
        const bool at_next = r.position + from == next_position;
        const bool whole_lines = lines.add(file, r, from);
        as_stream = as_stream && at_next && whole_lines;
        next_position = r.position + r.n;
    }
    as_stream = as_stream && next_position == end;
    const long kept = lines.finish();
    if (kept != 0) ++loads;
    // Each server's place, in the lines loaded: past the mark, less what the
    // limit dropped. A file that is no stream of its own holds none that
    // can be trusted: every server then gets every line (sent again, never
    // lost).
    loaded_places.clear();
    if (as_stream && kept != 0) {
        const uint64_t front = mark + static_cast<uint64_t>(lines.dropped());
        for (const place &p : found) {
            const long done = p.written <= front ? 0 : static_cast<long>(std::min<uint64_t>(p.written - front, static_cast<uint64_t>(kept)));
            if (done > 0) loaded_places.push_back(place{p.name, done, 0});
        }
    }
    places = loaded_places;  // a compaction before the first push keeps them
    places_pending = kept != 0;
    const long kept_lines = line_ends(output, kept);
    output_lines += kept_lines;
    counted.lines_loaded += static_cast<unsigned long long>(kept_lines + lines.dropped_lines());
    count_dropped_lines(lines.dropped_lines(), lines.dropped());
    file_size = size;
    dirty = false;
    done_mark = mark;
    set_spooled(kept + lines.dropped());
    if (skipped != 0) {
        say("warning: \"spool file damaged, unreadable records skipped.\" file=%s bytes=%ld\n", file_path.c_str(),
            skipped);
    }
    lines.warn_dropped();
    if (skipped != 0 || !as_stream) {
        // Written anew, so that the next start finds it sound.
        set_spooled(kept);
        if (!rewrite(kept)) warn_failed("rewrite");
    } else if (lines.dropped() != 0) {
        spool_after_push(spooled, kept);
    }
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
    set_spooled(complete);
}

// The files this process left holding its held batch (turned off, or not
// emptied when it moved to another file), as each was then: while one stays
// so (the same file, its size and time unchanged), it holds lines the batch
// holds, and turning spooling on again there must not load them a second
// time.
struct left_file {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
};
std::vector<left_file> left_files;

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Forgets what was noted of the file of `st`: true when it was left by this
// process and is unchanged since.
bool take_left(const struct stat &st) {
    for (auto it = left_files.begin(); it != left_files.end(); ++it) {
        if (it->dev != st.st_dev || it->ino != st.st_ino) continue;
        const bool unchanged =
            it->size == st.st_size && it->mtime.tv_sec == st.st_mtim.tv_sec && it->mtime.tv_nsec == st.st_mtim.tv_nsec;
        left_files.erase(it);
        return unchanged;
    }
    return false;
}

void leave(int file) {
    struct stat st{};
    if (fstat(file, &st) != 0) return;
    take_left(st);
    left_files.push_back(left_file{st.st_dev, st.st_ino, st.st_size, st.st_mtim});
}

void spool_off() {
    if (fd < 0) return;
    // The file is left holding exactly the held batch: the complete lines
    // built since the last push go in too.
    hold_in_file(complete_length());
    leave(fd);
    close(fd);
    fd = -1;
    file_path.clear();
}

// A file that another user owns, or that its group or others may write,
// may hold lines of theirs, which would go out with this process's
// credentials (and its owner could read what is spooled later); a second
// hard link is a name of the file in a folder this process does not know.
// All are refused before anything is changed.
void refuse_foreign(const struct stat &st) {
    char what[128];
    if (st.st_uid != geteuid()) {
        snprintf(what, sizeof what, "is owned by uid %u, not by this process's user (uid %u), left as it is",
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        errno = EPERM;
        spool_error(what);
    }
    if ((st.st_mode & 022) != 0) {
        snprintf(what, sizeof what, "can be written by its group or others (mode %04o), left as it is",
                 static_cast<unsigned>(st.st_mode & 07777));
        errno = EPERM;
        spool_error(what);
    }
    if (st.st_nlink > 1) {
        snprintf(what, sizeof what, "has %lu hard links, left as it is", static_cast<unsigned long>(st.st_nlink));
        errno = EMLINK;
        spool_error(what);
    }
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
        refuse_foreign(st);
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) spool_error("is held by another process");
        struct stat now{};
        if ((lstat(name, &now) == 0 && same_file(now, st)) || tries == 10) break;
        close(fd);
    }
    if (take_left(st)) {
        // What this process left: the batch has those lines already, and
        // whatever became of them since.
        unlink(compact_path().c_str());
        file_size = static_cast<long>(st.st_size);
        set_spooled(0);
        done_mark = 0;
        if (!rewrite(complete_length())) warn_failed("rewrite");
        return;
    }
    // The header first: a file of another kind is left as it is, whatever
    // its size.
    unsigned char header[header_size], have[header_size] = {};
    make_header(header);
    const size_t got = static_cast<size_t>(std::min(st.st_size, static_cast<off_t>(header_size)));
    if (!read_at(fd, file_path, have, got, 0)) spool_error("cannot be read");
    const bool whole_header = got == header_size && memcmp(have, header, header_size) == 0;
    // A header cut short by a crash while the file was made is an empty file.
    const bool header_begun = got < header_size && memcmp(have, header, got) == 0;
    if (!whole_header && !header_begun) {
        errno = 0;
        spool_error(got >= sizeof magic && memcmp(have, magic, sizeof magic) == 0
                        ? "is a spool file of another version, left as it is"
                        : "is no spool file, left as it is");
    }
    // Only a spool file of ours is changed, its mode first (others may read
    // it, no more: one they may write was refused).
    if ((st.st_mode & 077) != 0) {
        if (fchmod(fd, 0600) != 0) spool_error("cannot be made private (mode 0600)");
        say("warning: \"spool file was open to others, now mode 0600.\" file=%s mode=%04o\n", name,
            static_cast<unsigned>(st.st_mode & 07777));
    }
    unlink(compact_path().c_str());  // what a compaction cut short by a crash left
    if (header_begun) {
        if (ftruncate(fd, 0) != 0 || !write_at(fd, header, sizeof header, 0) || fsync_call(fd) != 0) {
            spool_error("cannot be written");
        }
        emptied();
        if (created && !sync_folder()) spool_error("has a folder that cannot be synced");
        return;
    }
    load_records(static_cast<long>(st.st_size), max_bytes);
}

// From the file `was` (held batch and all) to the one open now: once the new
// one holds the held batch, the old one is cut back to its header, so that
// the lines are in one file only (a crash in between leaves them in both:
// sent again, never lost). Where the new one could not be written, the old
// one is left holding them, as when spooling is turned off.
void move_from(int was) {
    hold_in_file(complete_length());
    if (dirty || ftruncate(was, static_cast<off_t>(header_size)) != 0 || fsync_call(was) != 0) leave(was);
    close(was);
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

long spool_file_lines() { return fd >= 0 ? spooled_lines : 0; }

void spool_before_push(long complete) { hold_in_file(complete); }

void spool_after_push(long complete, long kept, const spool_place *places_now, int count) {
    if (places_now != nullptr) {
        std::vector<place> now;
        for (int i = 0; i < count; ++i) {
            auto it = std::find_if(places.begin(), places.end(), [&](const place &p) { return p.name == places_now[i].name; });
            now.push_back(place{places_now[i].name, places_now[i].done, it != places.end() ? it->written : 0});
        }
        places = std::move(now);
    }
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
    const std::string moved = place_records(done_mark + static_cast<uint64_t>(done));
    if (done > 0 || !moved.empty()) {
        // The mark where every server is, and after it where each is; a
        // mark that does not move says it again, harmlessly.
        if (!append(kind_mark, done_mark + static_cast<uint64_t>(done), nullptr, 0, moved)) {
            for (place &p : places) p.written = 0;  // not known to be in the file
            warn_failed("mark");
            return;
        }
        done_mark += static_cast<uint64_t>(done);
        set_spooled(spooled - done);
    }
    if (dirty) return;  // written whole at the next push
    if (file_size > 2 * (static_cast<long>(header_size + record_head) + spooled) + compact_slack && !rewrite(spooled)) {
        warn_failed("rewrite");
    }
}

bool spool_places_pending() { return places_pending; }

long spool_loaded_place(const char *name) {
    const auto it = std::find_if(loaded_places.begin(), loaded_places.end(), [name](const place &p) { return p.name == name; });
    return it != loaded_places.end() ? it->done : 0;
}

void spool_places_taken() {
    places_pending = false;
    loaded_places.clear();
}

void spool_reset() {
    loads = 0;
    places.clear();
    loaded_places.clear();
    places_pending = false;
    if (fd >= 0) close(fd);
    fd = -1;
    left_files.clear();
    file_path.clear();
    file_size = 0;
    done_mark = 0;
    spooled = spooled_lines = 0;
    dirty = false;
    fsync_call = ::fsync;
    record_max = default_record_max;
}

}  // namespace ic

using namespace ic;

extern "C" void ic_spool(const char *path, long max_bytes) {
    if (ic::ignored_call()) return;  // from inside the log sink
    if (debug) say("ic_spool(%s,%ld)\n", path ? path : "(null)", max_bytes);
    if (spool_is_open_at(path) && max_bytes > 0) {
        hold_max = max_bytes;  // the file open already: only the limit changes
        update_cold_close();
        return;
    }
    if (path == nullptr || path[0] == '\0') {
        spool_off();
        return;
    }
    // Another file: the one open now is made to hold the held batch, and
    // stays open until the new one holds it too.
    int was = -1;
    if (fd >= 0) {
        hold_in_file(complete_length());
        was = fd;
        fd = -1;
    }
    open_spool(path, max_bytes);
    if (was >= 0) move_from(was);
    hold_max = max_bytes;
    update_cold_close();
}
