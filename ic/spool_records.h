// The spool file's records: its header, the records of lines, marks and
// places, each with a CRC-32C, as written and as read back, damage or not.
#ifndef IC_SPOOL_RECORDS_H
#define IC_SPOOL_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ic {

// The file: a header (the magic "ic-spool", version 1, a CRC of both), then
// records. A record of lines holds line text (at most record_max bytes of
// it, cut at line ends, or one longer line alone) and its position in the
// stream of all the lines the file was given; a record of a mark says that
// every line before a position is done with; a record of a server's place
// (its "host:port" as text) that this server is done with every line before
// a position.
constexpr char magic[8] = {'i', 'c', '-', 's', 'p', 'o', 'o', 'l'};
constexpr uint32_t version = 1;
constexpr size_t header_size = 16;  // magic, version, CRC of the 12 bytes before it
constexpr size_t record_head = 20;  // length, kind, position, CRC of head and payload
constexpr uint32_t kind_lines = 1;
constexpr uint32_t kind_mark = 2;
constexpr uint32_t kind_place = 3;
constexpr size_t place_name_max = 1100;  // "host:port" of a host of up to 1,024 bytes

// The most line text a record holds (1 MiB; a longer line goes alone), and
// the longest record that the reader checks in its window. The fuzz target
// makes it small, so that its small files hold records of the longer kind
// too; spool_reset() puts it back.
extern size_t record_max;
constexpr size_t default_record_max = 1048576;

// Ends the process: "ic_spool: file=<path> <what>, bailing out".
[[noreturn]] void spool_file_error(const std::string &path, const char *what);

// The file's header, header_size bytes.
void make_header(unsigned char *h);
// A record's head (record_head bytes) for n bytes of payload.
void make_record_head(unsigned char *h, uint32_t kind, uint64_t position, const char *payload, size_t n);

// Writes n bytes at `at` of the file `to`: false (errno set) when it cannot.
bool write_at(int to, const void *data, size_t n, long at);
// Reads n bytes at `at` of the file `from` (fatal when it cannot, naming
// `path`); false when the file ends first.
bool read_at(int from, const std::string &path, void *data, size_t n, long at);

// Writes n bytes of whole lines at `at` as records of at most record_max
// bytes each, cut at line ends (a longer line goes alone), the first at
// stream position `position`: the bytes written, or -1 (errno set).
long write_lines(int to, long at, uint64_t position, const char *text, size_t n);

// A record the reader found whole.
struct record {
    uint32_t kind;
    uint64_t position;
    long text_at;               // where its text starts in the file
    size_t n;                   // bytes of text, 0 for a mark
    const unsigned char *text;  // in the reader's window; nullptr for a longer one, read from the file
};

// Reads the records of a file (`size` bytes, its header sound) in order,
// past its header. After damage a record may start at any byte, so each
// byte of a damaged stretch is tried as a record's start, in time linear in
// the file's size all the same: the window of the file it reads through
// keeps the CRC register at every 8th byte, and a record of up to
// record_max bytes is checked from the registers at its ends in O(log n),
// never by running over its text again. A longer one (an older file's, or a
// single long line) is run over from the file. A damaged length claims what
// follows it, intact records too, so such runs may overlap: while those
// that failed add up to at most twice the file, every longer one is tried;
// past that (a file of false heads, made so on purpose) only one that
// starts beyond every failed one is, so that the runs add up to at most
// four times the file. The window holds two records' worth: memory stays
// bounded whatever the file's size. A read that fails is fatal, naming
// `path`.
class record_reader {
  public:
    record_reader(int fd, const std::string &path, long size);

    // The next record found whole: false at the end of the file.
    bool next(record &r);

    // Bytes of the file that were in no whole record.
    long skipped() const { return skipped_; }

    // Back to the first record, for a second reading.
    void restart();

    // Copies bytes [from, n) of the text of r (from the reader's window while
    // it is the record the reader gave last).
    void read_text(const record &r, size_t from, char *to) const;

  private:
    bool whole(record &r);
    bool shaped(const record &r) const;
    bool long_whole(const record &r, uint32_t after_head, uint32_t crc);
    bool text_in_file_gives(const record &r, uint32_t c, uint32_t crc) const;
    const unsigned char *window(long at) const { return bytes_.data() + (at - base_); }
    uint32_t register_at(long at) const;
    bool cover(long end);

    int fd_;
    const std::string &path_;
    long size_;
    long at_ = static_cast<long>(header_size);
    long base_ = at_;  // the file offset of the window's first byte
    long len_ = 0;     // bytes in the window
    std::vector<unsigned char> bytes_;
    std::vector<uint32_t> regs_;  // regs_[g]: the register after the window's first 8g bytes
    long bad_from_ = -1;          // where the damaged stretch being crossed started
    long skipped_ = 0;
    long failed_runs_ = 0;  // bytes of the longer records whose run failed
    long failed_end_ = 0;   // the furthest end of those
};

}  // namespace ic

#endif  // IC_SPOOL_RECORDS_H
