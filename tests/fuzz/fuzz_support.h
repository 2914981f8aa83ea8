// Shared by the fuzz targets: reading values from the input, and capturing
// what the library writes to stderr (the FILE pointer is swapped, so the
// sanitizers' and libFuzzer's own reports still reach the real stderr).
#ifndef IC_FUZZ_SUPPORT_H
#define IC_FUZZ_SUPPORT_H

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ic_fuzz {

class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    uint8_t byte() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return v;
    }
    // A text of at most max bytes. 0xff never appears in it: the fuzzed
    // password is the only text that holds that byte, so finding the
    // password on stderr can only mean a leak.
    std::string text(size_t max) {
        size_t n = byte();
        if (max < 255) n %= max + 1;
        std::string s;
        for (size_t i = 0; i < n && left_ > 0; ++i) {
            uint8_t c = byte();
            s.push_back(c == 0xff ? 'x' : static_cast<char>(c));
        }
        return s;
    }
    // The same, with every byte for which `refused` is true made 'x'.
    template <class Refused>
    std::string text(size_t max, Refused refused) {
        std::string s = text(max);
        for (char &c : s) {
            if (refused(static_cast<unsigned char>(c))) c = 'x';
        }
        return s;
    }

  private:
    const uint8_t *p_;
    size_t left_;
};

class StderrCapture {
  public:
    StderrCapture() {
        int fd = memfd_create("ic-fuzz-stderr", 0);
        file_ = fd >= 0 ? fdopen(fd, "w+") : nullptr;
        if (file_ == nullptr) abort();
    }
    void begin() {
        fflush(file_);
        if (ftruncate(fileno(file_), 0) != 0) abort();
        rewind(file_);
        taken_ = 0;
        saved_ = stderr;
        stderr = file_;
    }
    std::string end() {
        stderr = saved_;
        return read_from(0);
    }
    // What was written since the last take() (or begin()), for the checks
    // of one call.
    std::string take() {
        std::string out = read_from(taken_);
        taken_ += out.size();
        return out;
    }

  private:
    std::string read_from(size_t at) {
        fflush(file_);
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = pread(fileno(file_), buf, sizeof buf, static_cast<off_t>(at + out.size()))) > 0;) {
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    FILE *file_ = nullptr;
    FILE *saved_ = nullptr;
    size_t taken_ = 0;
};

inline int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

inline void check(bool ok, const char *what) {
    if (!ok) {
        dprintf(2, "invariant broken: %s\n", what);  // fd 2: stderr may be captured
        abort();
    }
}

}  // namespace ic_fuzz

#endif  // IC_FUZZ_SUPPORT_H
