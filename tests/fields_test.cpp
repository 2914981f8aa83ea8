// Field writers: exact text, escaping, refused values, traces, every writer
// at the very end of the buffer, and locale independence.
#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "printf_reference.h"
#include "support.h"

using ic_test::batch;
using ic_test::IcTest;
using ic_test::printf_fixed3;

namespace {

class Fields : public IcTest {};

// A line open with no opening text in the batch, as if ic_measure had
// written nothing: the batch then holds the fields alone.
void open_here() { ic::fields_closed = ic::fields_open; }

TEST_F(Fields, IntegerTable) {
    const std::vector<std::pair<long long, const char *>> cases = {
        {0, "n=0i,"},
        {-1, "n=-1i,"},
        {42, "n=42i,"},
        {LLONG_MAX, "n=9223372036854775807i,"},
        {LLONG_MIN, "n=-9223372036854775808i,"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        ic::reset_state();
        open_here();
        ic_long("n", c.first);
        EXPECT_EQ(batch(), c.second);
    }
}

TEST_F(Fields, DoubleTable) {
    const std::vector<std::pair<double, std::string>> cases = {
        {2.5, "2.500"},
        {0.0004, "0.000"},
        {0.0005, "0.001"},   // just above the tie in binary
        {2.0625, "2.062"},   // an exact tie rounds to even
        {2.1875, "2.188"},
        {-0.0, "-0.000"},
        {-0.0001, "-0.000"},
        {-1.5, "-1.500"},
        {1e15, "1000000000000000.000"},
        {123456.789, "123456.789"},
        {9.2233720368547758e18, printf_fixed3(9.2233720368547758e18)},
        {1e308, printf_fixed3(1e308)},
        {-DBL_MAX, printf_fixed3(-DBL_MAX)},
        {DBL_MIN, "0.000"},
        {-DBL_TRUE_MIN, "-0.000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        ic::reset_state();
        open_here();
        ic_double("d", c.first);
        EXPECT_EQ(batch(), "d=" + c.second + ",");
        EXPECT_EQ(c.second, printf_fixed3(c.first));
    }
}

TEST_F(Fields, RefusedDoublesWriteNothingAndKeepTheLineOpen) {
    ic_tags("t=1");
    ic_measure("m");
    ic_long("a", 1);
    for (double bad : {NAN, -NAN, INFINITY, -INFINITY}) ic_double("bad", bad);
    ic_measureend();
    EXPECT_EQ(batch(), "m,t=1 a=1i   \n");
}

// The forms of the shortest text: plain, with an exponent, the shorter one
// (plain on a tie), whole numbers as they are.
TEST_F(Fields, FloatTable) {
    const std::vector<std::pair<double, const char *>> cases = {
        {2.5, "2.5"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0"},
        {-0.0, "-0"},
        {5, "5"},
        {100, "100"},
        {0.001, "0.001"},      // as long as 1e-03: plain
        {0.0004, "4e-04"},     // shorter than 0.0004
        {-1.5e-05, "-1.5e-05"},
        {12345.678, "12345.678"},
        {1e15, "1e+15"},
        {1e16, "1e+16"},
        {1e300, "1e+300"},
        {123456789012345678.0, "123456789012345680"},
        {1152921504606846976.0, "1152921504606846976"},  // 2^60, whole: its own digits
        {9007199254740993.0, "9007199254740992"},        // 2^53 + 1 is not a double
        {1e23, "1e+23"},
        {5e-324, "5e-324"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},  // the longest text
        {-DBL_MAX, "-1.7976931348623157e+308"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        ic::reset_state();
        open_here();
        ic_float("f", c.first);
        EXPECT_EQ(batch(), std::string("f=") + c.second + ",");
    }
}

TEST_F(Fields, BoolTable) {
    const std::vector<std::pair<int, const char *>> cases = {
        {1, "b=true,"}, {0, "b=false,"}, {-1, "b=true,"}, {2, "b=true,"},
        {256, "b=true,"}, {INT_MIN, "b=true,"}, {INT_MAX, "b=true,"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        ic::reset_state();
        open_here();
        ic_bool("b", c.first);
        EXPECT_EQ(batch(), c.second);
    }
}

TEST_F(Fields, RefusedFloatsWriteNothingAndKeepTheLineOpen) {
    ic_tags("t=1");
    ic_measure("m");
    ic_float("a", 0.25);
    for (double bad : {NAN, -NAN, INFINITY, -INFINITY}) ic_float("bad", bad);
    ic_measureend();
    EXPECT_EQ(batch(), "m,t=1 a=0.25   \n");
}

// At a non-zero level: the text written (which reads back as the value),
// the refusal in ic_double's shape, the int given.
TEST_F(Fields, FloatAndBoolTraces) {
    ic_debug(1);
    ic_test::StderrCapture err;
    open_here();
    ic_float("r", 0.0004);
    ic_float("bad", -NAN);
    ic_float("inf", INFINITY);
    ic_bool("up", 7);
    ic_bool("down", 0);
    EXPECT_EQ(err.text(),
              "ic_float(\"r\",4e-04) count=8\n"
              "ic_float(bad,-nan) - nan error\n"
              "ic_float(inf,inf) - nan error\n"
              "ic_bool(\"up\",7) count=16\n"
              "ic_bool(\"down\",0) count=27\n");
    EXPECT_EQ(batch(), "r=4e-04,up=true,down=false,");
}

TEST_F(Fields, StringCleaningAndEscaping) {
    struct Case {
        std::string value;
        std::string caller_after;  // the caller's text after the call
        std::string written;       // what stands between the quotes
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"192.168.1.1", "192.168.1.1", "192.168.1.1"},
        {"a\tb\nc", "a b c", "a b c"},
        {"x\x01\x1f\x7fy", "x   y", "x   y"},
        {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir\\", "C:\\dir\\", "C:\\\\dir\\\\"},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
        // Longer values are checked a word at a time: a byte that needs care
        // anywhere, in a whole word or in the overlapping tail.
        {std::string(30, 'a') + "\x7f" + std::string(9, 'b'), std::string(30, 'a') + " " + std::string(9, 'b'),
         std::string(30, 'a') + " " + std::string(9, 'b')},
        {std::string(17, 'a') + "\"" + std::string(5, 'b'), std::string(17, 'a') + "\"" + std::string(5, 'b'),
         std::string(17, 'a') + "\\\"" + std::string(5, 'b')},
        {std::string(39, 'a') + "\\", std::string(39, 'a') + "\\", std::string(39, 'a') + "\\\\"},
        {std::string(64, '\xe2'), std::string(64, '\xe2'), std::string(64, '\xe2')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ic::reset_state();
        std::vector<char> value(c.value.begin(), c.value.end());
        value.push_back('\0');
        open_here();
        ic_string("s", value.data());
        EXPECT_EQ(std::string(value.data()), c.caller_after);
        EXPECT_EQ(batch(), "s=\"" + c.written + "\",");
    }
}

// Values longer than 16 bytes are checked a word at a time from byte 16 on,
// the last word overlapping the one before when the rest is no whole number
// of words: one byte that needs care is found at each of those positions, in
// every length from 17 to 40.
TEST_F(Fields, ByteThatNeedsCareAnywhereInALongValue) {
    struct Kind {
        char byte;
        std::string written;
    };
    const std::vector<Kind> kinds = {{'\x01', " "}, {'\x1f', " "}, {'\x7f', " "}, {'"', "\\\""}, {'\\', "\\\\"}};
    for (size_t length = 17; length <= 40; ++length) {
        for (size_t at = 16; at < length; ++at) {
            for (const Kind &k : kinds) {
                SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(k.byte) + " at " +
                             std::to_string(at));
                ic::reset_state();
                std::string value(length, 'a');
                value[at] = k.byte;
                const bool control = k.written == " ";
                open_here();
                ic_string("s", &value[0]);
                EXPECT_EQ(value[at], control ? ' ' : k.byte);
                ASSERT_EQ(batch(), "s=\"" + std::string(at, 'a') + k.written + std::string(length - at - 1, 'a') + "\",");
            }
        }
    }
}

// Every writer at each of the last 80 positions before the buffer's end,
// where a reserve one byte short would write past it: AddressSanitizer sees
// any such byte, and the bytes before the call must come through any growth
// unchanged.
const std::string long_stem(60, 'q');  // longer than the stem "a" the previous ic_sub left
const std::string long_name(40, 'l');

TEST_F(Fields, EveryWriterNearTheBufferEndStaysInsideIt) {
    struct Case {
        const char *label;
        void (*setup)();   // the state the call needs, made before the batch is filled
        std::string tail;  // the last bytes of the filled batch
        void (*call)();
        std::string result;  // what those last bytes become
    };
    std::string quoted_30 = "s=\"";
    for (int i = 0; i < 30; ++i) quoted_30 += "\\\"";
    quoted_30 += '"';
    const std::vector<Case> cases = {
        {"measure", [] { ic_tags("host=server01"); }, "\n", [] { ic_measure("cpu"); }, "\ncpu,host=server01 "},
        {"measure without tags", [] {}, "\n", [] { ic_measure("m"); }, "\nm "},
        {"first sub", [] { ic_tags("t=1"); ic_measure("disks"); }, "\n", [] { ic_sub("sda"); },
         "\ndisks,t=1,disk_name=sda "},
        {"later sub", [] { ic_tags("t=1"); ic_measure("disks"); ic_sub("sda"); ic_subend(); }, "", [] { ic_sub("sdb"); },
         "disks,t=1,disk_name=sdb "},
        {"sub with a longer stem than the last one",
         [] {
             ic_tags("t=1");
             ic_measure("a");
             ic_sub("x");
             ic_subend();
             ic_measure(long_stem.c_str());
             ic_measureend();
         },
         "\n", [] { ic_sub("y"); }, "\n" + long_stem + ",t=1," + long_stem + "_name=y "},
        {"subend after a field", [] { ic_measure("disks"); ic_sub("sda"); }, "r=1i,", [] { ic_subend(); }, "r=1i   \n"},
        {"subend without fields", [] { ic_measure("disks"); ic_sub("sda"); }, "sda ", [] { ic_subend(); }, "sda    \n"},
        {"measureend after a field", [] { ic_measure("cpu"); }, "v=1i,", [] { ic_measureend(); }, "v=1i   \n"},
        {"measureend after subend", [] { ic_measure("disks"); ic_sub("sda"); ic_subend(); }, "   \n",
         [] { ic_measureend(); }, "   \n"},
        {"integer 0", open_here, "", [] { ic_long("n", 0); }, "n=0i,"},
        {"integer -1", open_here, "", [] { ic_long("n", -1); }, "n=-1i,"},
        {"most positive integer", open_here, "", [] { ic_long("n", LLONG_MAX); }, "n=9223372036854775807i,"},
        {"most negative integer", open_here, "", [] { ic_long("n", LLONG_MIN); }, "n=-9223372036854775808i,"},
        {"most negative integer, long name", open_here, "", [] { ic_long(long_name.c_str(), LLONG_MIN); },
         long_name + "=-9223372036854775808i,"},
        {"double 2.5", open_here, "", [] { ic_double("d", 2.5); }, "d=2.500,"},
        {"double -0", open_here, "", [] { ic_double("d", -0.0); }, "d=-0.000,"},
        {"double 1e15", open_here, "", [] { ic_double("d", 1e15); }, "d=" + printf_fixed3(1e15) + ","},
        {"double -1e18", open_here, "", [] { ic_double("d", -1e18); }, "d=" + printf_fixed3(-1e18) + ","},
        {"largest double below 2^63", open_here, "", [] { ic_double("d", -9.2233720368547748e18); },
         "d=" + printf_fixed3(-9.2233720368547748e18) + ","},
        {"double 2^63", open_here, "", [] { ic_double("d", 9.2233720368547758e18); },
         "d=" + printf_fixed3(9.2233720368547758e18) + ","},
        {"1e308 with three decimals", open_here, "", [] { ic_double("d", 1e308); }, "d=" + printf_fixed3(1e308) + ","},
        {"most negative double", open_here, "", [] { ic_double("d", -DBL_MAX); }, "d=" + printf_fixed3(-DBL_MAX) + ","},
        {"double -1e18, long name", open_here, "", [] { ic_double(long_name.c_str(), -1e18); },
         long_name + "=" + printf_fixed3(-1e18) + ","},
        {"refused double", open_here, "", [] { ic_double("d", NAN); }, ""},
        {"float 0.5", open_here, "", [] { ic_float("f", 0.5); }, "f=0.5,"},
        {"longest float", open_here, "", [] { ic_float("f", -2.2250738585072014e-308); },
         "f=-2.2250738585072014e-308,"},
        {"most negative float", open_here, "", [] { ic_float("f", -DBL_MAX); }, "f=-1.7976931348623157e+308,"},
        {"float with the point late", open_here, "", [] { ic_float("f", -1234567890123456.8); },
         "f=-1234567890123456.8,"},
        {"whole float of 19 digits", open_here, "", [] { ic_float("f", -1152921504606846976.0); },
         "f=-1152921504606846976,"},
        {"longest float, long name", open_here, "", [] { ic_float(long_name.c_str(), -2.2250738585072014e-308); },
         long_name + "=-2.2250738585072014e-308,"},
        {"refused float", open_here, "", [] { ic_float("f", -INFINITY); }, ""},
        {"bool true", open_here, "", [] { ic_bool("b", 1); }, "b=true,"},
        {"bool false", open_here, "", [] { ic_bool("b", 0); }, "b=false,"},
        {"bool false, long name", open_here, "", [] { ic_bool(long_name.c_str(), 0); }, long_name + "=false,"},
        {"empty string", open_here, "", [] {
             char v[] = "";
             ic_string("s", v);
         }, "s=\"\","},
        {"short string", open_here, "", [] {
             char v[] = "192.168.1.1";
             ic_string("s", v);
         }, "s=\"192.168.1.1\","},
        {"escaped string", open_here, "", [] {
             char v[] = "\\\\\"\"";
             ic_string("s", v);
         }, "s=\"\\\\\\\\\\\"\\\"\","},
        {"string with control characters", open_here, "", [] {
             char v[] = "a\tb\x7f";
             ic_string("s", v);
         }, "s=\"a b \","},
        {"long string", open_here, "", [] {
             std::string v(40, 'v');
             ic_string("s", &v[0]);
         }, "s=\"" + std::string(40, 'v') + "\","},
        {"long string of quotes", open_here, "", [] {
             std::string v(30, '"');
             ic_string("s", &v[0]);
         }, quoted_30 + ","},
    };
    const long step = ic::growth_step;
    const std::string filler(static_cast<size_t>(step), 'x');
    for (const Case &c : cases) {
        for (long k = 1; k <= 80; ++k) {
            SCOPED_TRACE(std::string(c.label) + ", batch filled to " + std::to_string(k) + " bytes before the end");
            ic::reset_state();
            c.setup();
            ic::ic_check(0);
            ASSERT_EQ(ic::output_size, step);
            const long fill = step - k;
            const long keep = fill - static_cast<long>(c.tail.size());
            memset(ic::output, 'x', static_cast<size_t>(keep));
            memcpy(ic::output + keep, c.tail.c_str(), c.tail.size() + 1);
            ic::output_char = fill;
            c.call();
            ASSERT_EQ(ic::output_char, keep + static_cast<long>(c.result.size()));
            ASSERT_LT(ic::output_char, ic::output_size);
            ASSERT_EQ(ic::output_size % step, 0);
            ASSERT_EQ(ic::output[ic::output_char], '\0');
            ASSERT_EQ(std::string(ic::output + keep), c.result);
            ASSERT_EQ(memcmp(ic::output, filler.data(), static_cast<size_t>(keep)), 0) << "the bytes before the call changed";
        }
    }
}

TEST_F(Fields, SubStemLongerThanThePreviousOneAtTheBufferEnd) {
    ic_tags("t=1");
    ic_measure("a");
    ic_sub("x");  // leaves the stem "a"
    ic_subend();
    const std::string name(200, 'q');
    ic_measure(name.c_str());
    ic_measureend();  // closed without subs: the next ic_sub takes nothing back
    const long reserve = static_cast<long>(name.size()) + 3 + 1 + 1 + 9;  // section, tags, old stem, name
    const long fill = ic::output_size - reserve - 1;
    memset(ic::output + ic::output_char, 'x', static_cast<size_t>(fill - ic::output_char));
    ic::output[fill - 1] = '\n';  // a closed line: the take-back removes nothing
    ic::output[fill] = '\0';
    ic::output_char = fill;
    ic_sub("y");
    const std::string line = name + ",t=1," + name + "_name=y ";
    EXPECT_EQ(std::string(ic::output + fill), line);
    EXPECT_LT(ic::output_char, ic::output_size);
}

TEST_F(Fields, NumbersIgnoreTheCallersLocale) {
    const char *found = nullptr;
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
        if ((found = setlocale(LC_ALL, name)) != nullptr) break;
    }
    if (found == nullptr) GTEST_SKIP() << "no decimal-comma locale is installed";
    char check[16];
    snprintf(check, sizeof check, "%.1f", 2.5);
    ASSERT_STREQ(check, "2,5");
    ic_debug(1);
    ic_test::StderrCapture err;
    open_here();
    ic_double("d", 2.5);
    ic_float("f", 2.5);
    ic_float("g", 1.5e-300);
    std::string trace = err.text();
    setlocale(LC_ALL, "C");
    EXPECT_EQ(batch(), "d=2.500,f=2.5,g=1.5e-300,");
    EXPECT_EQ(trace, "ic_double(\"d\",2.5) count=8\nic_float(\"f\",2.5) count=14\nic_float(\"g\",1.5e-300) count=25\n");
}

}  // namespace
