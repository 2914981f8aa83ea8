// The formatters alone: this program is built from the formatting source
// and nothing else of the library.
#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "format.h"
#include "printf_reference.h"

using ic_test::printf_fixed3;

namespace {

// The fast formatter against the C library over random bit patterns, random
// everyday values and exact ties.
TEST(Format, MatchesPrintfEverywhere) {
    std::mt19937_64 rng(20261222);
    char ours[400];
    auto check = [&](double v) {
        if (!std::isfinite(v)) return true;
        size_t n = ic::format_fixed3(ours, v);
        return std::string(ours, n) == printf_fixed3(v);
    };
    long failures = 0;
    for (int i = 0; i < 1000000 && failures < 10; ++i) {
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        if (!check(v)) ADD_FAILURE() << "bits " << bits, ++failures;
    }
    std::uniform_real_distribution<double> everyday(-1e7, 1e7);
    for (int i = 0; i < 1000000 && failures < 10; ++i) {
        double v = everyday(rng);
        if (!check(v)) ADD_FAILURE() << v, ++failures;
    }
    for (long k = -300000; k <= 300000 && failures < 10; ++k) {
        double tie = static_cast<double>(k) / 2048.0;  // exact in binary, many ties
        if (!check(tie)) ADD_FAILURE() << tie, ++failures;
    }
    for (int e = -1074; e <= 1023; ++e) {  // every power of two, both signs
        if (!check(std::ldexp(1.0, e)) || !check(-std::ldexp(1.0, e))) ADD_FAILURE() << "2^" << e;
    }
    char digits[32];
    auto check_long = [&](long long v) {
        size_t n = ic::format_long(digits, v);
        return std::string(digits, n) == std::to_string(v);
    };
    for (long long v : {0LL, LLONG_MIN, LLONG_MAX, LLONG_MIN + 1}) EXPECT_TRUE(check_long(v)) << v;
    for (long long p = 1; p <= LLONG_MAX / 10; p *= 10) {  // every digit count, at its edges
        for (long long v : {p - 1, p, p + 1, -(p - 1), -p, -(p + 1)}) EXPECT_TRUE(check_long(v)) << v;
    }
    for (int i = 0; i < 1000000 && failures < 10; ++i) {
        long long v = static_cast<long long>(rng()) >> (rng() % 64);  // every magnitude
        if (!check_long(v)) ADD_FAILURE() << v, ++failures;
    }
}

// The shortest text against std::to_chars (the same digits, the same form)
// and read back by strtod bit for bit: a million random bit patterns, then
// the edges of every binade (where the gap below halves), the smallest
// subnormals, and short decimals at every exponent with their neighbours.
TEST(Format, ShortestIsToCharsTextAndReadsBackExactly) {
    std::mt19937_64 rng(20261225);
    char ours[ic::largest_shortest + 8];
    char theirs[64];
    long failures = 0;
    auto check = [&](double v) {
        if (!std::isfinite(v) || failures >= 10) return;
        const size_t n = ic::format_shortest(ours, v);
        const std::string text(ours, n);
        const auto r = std::to_chars(theirs, theirs + sizeof theirs, v);
        const double back = strtod(text.c_str(), nullptr);
        uint64_t given_bits, back_bits;
        memcpy(&given_bits, &v, sizeof v);
        memcpy(&back_bits, &back, sizeof back);
        if (text != std::string(theirs, r.ptr) || back_bits != given_bits || n > ic::largest_shortest) {
            ADD_FAILURE() << "bits " << given_bits << ": " << text << ", to_chars " << std::string(theirs, r.ptr);
            ++failures;
        }
    };
    for (int i = 0; i < 1000000; ++i) {
        const uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        check(v);
    }
    for (int e = -1074; e <= 1023; ++e) {
        for (int step = -2; step <= 2; ++step) {
            double v = std::ldexp(1.0, e);
            uint64_t bits;
            memcpy(&bits, &v, sizeof v);
            bits += static_cast<uint64_t>(step);
            memcpy(&v, &bits, sizeof v);
            check(v);
            check(-v);
        }
    }
    for (uint64_t bits = 1; bits < 100000; ++bits) {
        double v;
        memcpy(&v, &bits, sizeof v);
        check(v);
    }
    for (int exponent = -326; exponent <= 310; ++exponent) {
        for (int digits : {1, 5, 25, 999}) {
            const double v = strtod((std::to_string(digits) + "e" + std::to_string(exponent)).c_str(), nullptr);
            check(v);
            check(std::nextafter(v, 0.0));
            check(std::nextafter(v, HUGE_VAL));
        }
    }
    check(-0.0);
    check(0.0);
}

TEST(Format, PercentEncodingKeepsOnlyUnreservedBytes) {
    struct Case {
        const char *text;
        const char *encoded;
    };
    for (const Case &c : {Case{"", ""}, Case{"AZaz09-._~", "AZaz09-._~"}, Case{"a b&c#d%e", "a%20b%26c%23d%25e"},
                          Case{"p=q?r/s+t", "p%3Dq%3Fr%2Fs%2Bt"}, Case{"\x01\x7f\xff\xc3\xa9", "%01%7F%FF%C3%A9"}}) {
        SCOPED_TRACE(c.text);
        char out[64];
        const char *end = ic::percent_encode(out, c.text);
        EXPECT_EQ(std::string(out, static_cast<size_t>(end - out)), c.encoded);
    }
}

TEST(Format, TextNeedsCareFindsEverySpecialByte) {
    for (size_t len = 0; len <= 40; ++len) {
        const std::string plain(len, 'a');
        EXPECT_FALSE(ic::text_needs_care(plain.data(), len)) << len;
        for (size_t at = 0; at < len; ++at) {
            for (char special : {'\x01', '\x1f', '\x7f', '"', '\\'}) {
                std::string text = plain;
                text[at] = special;
                EXPECT_TRUE(ic::text_needs_care(text.data(), len)) << "length " << len << ", byte " << int(special) << " at " << at;
            }
        }
    }
}

}  // namespace
