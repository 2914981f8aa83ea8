// Shared test helpers: a clean client state per test and captured stderr.
#ifndef IC_TEST_SUPPORT_H
#define IC_TEST_SUPPORT_H

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
class IcTest : public ::testing::Test {
  protected:
    void SetUp() override { ic::reset_state(); }
    void TearDown() override { ic::reset_state(); }
};

}  // namespace ic_test

#endif  // IC_TEST_SUPPORT_H
