// The spool file's records: the header and record heads, lines written as
// records, and the reader that finds each whole record, damage or not.
#include "spool_records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crc32c.h"
#include "state.h"

namespace ic {

size_t record_max = default_record_max;

namespace {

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

// The last byte of a record's text as its kind has it: lines end a line.
bool ends_as_its_kind(uint32_t kind, unsigned char last) { return kind != kind_lines || last == '\n'; }

}  // namespace

[[noreturn]] void spool_file_error(const std::string &path, const char *what) {
    char message[1400];
    snprintf(message, sizeof message, "ic_spool: file=%.1024s %s, bailing out", path.c_str(), what);
    error(message);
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

bool read_at(int from, const std::string &path, void *data, size_t n, long at) {
    auto *p = static_cast<char *>(data);
    while (n > 0) {
        const ssize_t r = pread(from, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) spool_file_error(path, "cannot be read");
        if (r == 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

long write_lines(int to, long at, uint64_t position, const char *text, size_t n) {
    const long start = at;
    for (size_t done = 0; done < n;) {
        const char *p = text + done;
        size_t len = n - done;
        if (len > record_max) {
            const void *nl = memrchr(p, '\n', record_max);
            if (nl == nullptr) nl = memchr(p + record_max, '\n', len - record_max);
            if (nl != nullptr) len = static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
        }
        unsigned char head[record_head];
        make_record_head(head, kind_lines, position + done, p, len);
        if (!write_at(to, head, sizeof head, at) || !write_at(to, p, len, at + static_cast<long>(sizeof head)))
            return -1;
        at += static_cast<long>(sizeof head + len);
        done += len;
    }
    return at - start;
}

record_reader::record_reader(int fd, const std::string &path, long size) : fd_(fd), path_(path), size_(size) {
    const long room = std::min(static_cast<long>(2 * (record_head + record_max)), size - at_);
    bytes_.resize(static_cast<size_t>(room > 0 ? room : 0));
    regs_.resize(bytes_.size() / 8 + 1);
}

bool record_reader::next(record &r) {
    while (at_ < size_) {
        if (whole(r)) {
            if (bad_from_ >= 0) skipped_ += at_ - bad_from_;
            bad_from_ = -1;
            at_ = r.text_at + static_cast<long>(r.n);
            return true;
        }
        if (bad_from_ < 0) bad_from_ = at_;
        ++at_;
    }
    if (bad_from_ >= 0) skipped_ += size_ - bad_from_;
    bad_from_ = -1;
    return false;
}

void record_reader::restart() {
    at_ = base_ = static_cast<long>(header_size);
    len_ = 0;
    skipped_ = 0;
    failed_runs_ = 0;
    failed_end_ = 0;
}

void record_reader::read_text(const record &r, size_t from, char *to) const {
    if (r.text != nullptr) {
        memcpy(to, r.text + from, r.n - from);
    } else if (!read_at(fd_, path_, to, r.n - from, r.text_at + static_cast<long>(from))) {
        spool_file_error(path_, "cannot be read");
    }
}

// Whether a whole record starts at at_, into r.
bool record_reader::whole(record &r) {
    if (size_ - at_ < static_cast<long>(record_head) || !cover(at_ + static_cast<long>(record_head))) return false;
    const unsigned char *h = window(at_);
    r = record{get32(h + 4), get64(h + 8), at_ + static_cast<long>(record_head), get32(h), nullptr};
    if (!shaped(r)) return false;
    const uint32_t crc = get32(h + 16);
    const uint32_t after_head = crc_run(~0u, h, 16);
    if (r.n > record_max) return long_whole(r, after_head, crc);
    const long end = r.text_at + static_cast<long>(r.n);
    if (!cover(end)) return false;
    r.text = window(r.text_at);
    return (r.n == 0 || ends_as_its_kind(r.kind, r.text[r.n - 1])) &&
           ~(crc_after_zeros(after_head ^ register_at(r.text_at), r.n) ^ register_at(end)) == crc;
}

// The shape of a head, which turns away nearly every byte of a damaged
// stretch: a kind the file has, the kind's length (a mark has no text,
// lines some, a place a name, within the file) and a position that does
// not wrap.
bool record_reader::shaped(const record &r) const {
    const bool kind_length = (r.kind == kind_lines && r.n > 0 && r.n <= static_cast<size_t>(size_ - r.text_at)) ||
                             (r.kind == kind_mark && r.n == 0) ||
                             (r.kind == kind_place && r.n > 0 && r.n <= place_name_max &&
                              r.n <= static_cast<size_t>(size_ - r.text_at));
    return kind_length && r.position <= UINT64_MAX - r.n;
}

// A record longer than the window: its last byte first, then a run
// over its text from the file, within the bound the class has.
bool record_reader::long_whole(const record &r, uint32_t after_head, uint32_t crc) {
    const long end = r.text_at + static_cast<long>(r.n);
    unsigned char last = 0;
    if (!read_at(fd_, path_, &last, 1, end - 1) || !ends_as_its_kind(r.kind, last)) return false;
    if (at_ < failed_end_ && failed_runs_ + static_cast<long>(r.n) > 2 * size_) return false;
    if (text_in_file_gives(r, after_head, crc)) return true;
    failed_runs_ += static_cast<long>(r.n);
    failed_end_ = std::max(failed_end_, end);
    return false;
}

// Whether the text of r, read from the file and run from the register c
// after its head, gives `crc` (false too when the file ends first).
bool record_reader::text_in_file_gives(const record &r, uint32_t c, uint32_t crc) const {
    std::vector<unsigned char> chunk(65536);
    for (size_t done = 0; done < r.n;) {
        const size_t len = std::min(chunk.size(), r.n - done);
        if (!read_at(fd_, path_, chunk.data(), len, r.text_at + static_cast<long>(done))) return false;
        c = crc_run(c, chunk.data(), len);
        done += len;
    }
    return ~c == crc;
}

// The register at byte `at` of the window, from the one kept at the 8th
// byte before.
uint32_t record_reader::register_at(long at) const {
    const long off = at - base_;
    return crc_run(regs_[static_cast<size_t>(off / 8)], bytes_.data() + (off & ~7L), static_cast<size_t>(off & 7));
}

// Makes the window hold the file's bytes [at_, end): false when the file
// ends first.
bool record_reader::cover(long end) {
    if (end <= base_ + len_) return true;
    if (at_ >= base_ + len_) {  // past the window, after a longer record: a new one from here
        base_ = at_;
        len_ = 0;
        regs_[0] = 0;
    } else if (end > base_ + static_cast<long>(bytes_.size())) {  // what is before at_ goes, in steps of 8
        const long k = (at_ - base_) & ~7L;
        memmove(bytes_.data(), bytes_.data() + k, static_cast<size_t>(len_ - k));
        memmove(regs_.data(), regs_.data() + k / 8, (static_cast<size_t>(len_ - k) / 8 + 1) * sizeof regs_[0]);
        base_ += k;
        len_ -= k;
    }
    long want = std::min(size_, base_ + static_cast<long>(bytes_.size())) - (base_ + len_);
    while (want > 0) {
        const ssize_t got = pread(fd_, bytes_.data() + len_, static_cast<size_t>(want), base_ + len_);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) spool_file_error(path_, "cannot be read");
        if (got == 0) {
            size_ = base_ + len_;
            break;
        }
        const long g = len_ / 8;
        crc_run_keeping(regs_[static_cast<size_t>(g)], bytes_.data() + 8 * g,
                        static_cast<size_t>((len_ + got) / 8 - g), regs_.data() + g + 1);
        len_ += got;
        want -= got;
    }
    return end <= base_ + len_;
}

}  // namespace ic
