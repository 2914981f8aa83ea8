// Shared test helpers: a clean client state per test and captured stderr.
#ifndef IC_TEST_SUPPORT_H
#define IC_TEST_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ic.h"
#include "ic_internal.h"

namespace ic_test {

// The batch text as the library holds it.
inline std::string batch() {
    return ic::output == nullptr ? std::string() : std::string(ic::output, static_cast<size_t>(ic::output_char));
}

// Redirects fd 2 into a temporary file until text() is called.
class StderrCapture {
  public:
    StderrCapture() {
        fflush(stderr);
        char path[] = "/tmp/ic-stderr-XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture() {
        restore();
        close(fd_);
    }
    std::string text() {
        restore();
        std::string out;
        char buf[65536];
        lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
};

// Every test starts from the state of a new process.
// Descriptors the process has open.
inline int open_descriptors() {
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (const dirent *e = dir ? readdir(dir) : nullptr) n += e->d_name[0] != '.';
    if (dir) closedir(dir);
    return n;
}

// One push with stderr captured; returns the text. The push must leave no
// descriptor open, counted once the peer is done with its own.
inline std::string push_captured(const std::function<void()> &peer_done = [] {}) {
    const int before = open_descriptors();
    std::string text;
    {
        StderrCapture err;
        ic_push();
        text = err.text();
    }
    peer_done();
    EXPECT_EQ(open_descriptors(), before) << "the push left a descriptor open";
    EXPECT_EQ(ic::sockfd, 0);
    return text;
}

// Closes one line "m v=<i>i <1700000000000000000 + i>   \n" of its own and
// returns its text: stamped, so that every body tells which lines it holds.
inline std::string add_stamped_line(int i) {
    const long before = ic::output_char;
    ic_timestamp(1700000000000000000LL + i);
    ic_measure("m");
    ic_long("v", i);
    ic_measureend();
    return std::string(ic::output + before, static_cast<size_t>(ic::output_char - before));
}

class IcTest : public ::testing::Test {
  protected:
    void SetUp() override { ic::reset_state(); }
    void TearDown() override { ic::reset_state(); }
};

}  // namespace ic_test

#endif  // IC_TEST_SUPPORT_H
