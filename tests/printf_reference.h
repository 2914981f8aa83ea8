// What the C library prints, for the formatters to be checked against.
#ifndef IC_TEST_PRINTF_REFERENCE_H
#define IC_TEST_PRINTF_REFERENCE_H

#include <cstdio>
#include <string>

namespace ic_test {

inline std::string printf_fixed3(double v) {
    char buf[400];
    snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

}  // namespace ic_test

#endif  // IC_TEST_PRINTF_REFERENCE_H
