// Line shapes, the sub-measurement take-back, fields after ic_subend, tag text,
// buffer growth, and the count of complete lines the batch keeps.
#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

using ic_test::batch;
using ic_test::IcTest;
using ic_test::StderrCapture;

namespace {

// Builds batch text through the public calls and compares it byte for byte with the expected
// lines, in places together with the warnings on stderr. A line is opened by ic_measure or ic_sub,
// takes fields that leave a comma behind them, and is closed by ic_subend or ic_measureend, which
// drop the last comma and append the line ending. Buffer, tag text and settings are shared global
// state, so the tests that loop over cases call ic::reset_state at the start of each pass. Some
// tests also set ic::output and ic::output_char directly to reach states that are tedious to build
// by calls.
class Batch : public IcTest {};

TEST_F(Batch, MeasurementLineShape) {
    ic_tags("host=a,region=eu");
    ic_measure("cpu");
    ic_long("procs", 12);
    // ic_double writes three decimals, so 2.5 comes out as 2.500, while ic_long appends an i and
    // ic_string puts the quotes around its value.
    ic_double("usage", 2.5);
    char state[] = "running";
    ic_string("state", state);
    ic_measureend();
    EXPECT_EQ(batch(), "cpu,host=a,region=eu procs=12i,usage=2.500,state=\"running\"   \n");
    // The terminating NUL sits at output_char and is not counted in it, so the buffer can be read
    // as a C string.
    EXPECT_EQ(ic::output[ic::output_char], '\0');
}

// ic_float and ic_bool on lines and sub-lines, the last field's comma
// dropped at the close, with and without ic_trim.
TEST_F(Batch, FloatsAndBoolsOnLinesAndSubLines) {
    for (int trimmed : {0, 1}) {
        SCOPED_TRACE(trimmed);
        // The reset comes before ic_trim, so the second pass starts with an empty batch and its
        // setting is made on fresh state.
        ic::reset_state();
        ic_trim(trimmed);
        ic_tags("host=a");
        ic_measure("load");
        ic_float("ratio", 0.0625);
        ic_bool("up", 1);
        ic_measureend();
        ic_measure("disks");
        ic_sub("sda");
        ic_bool("ok", 0);
        // A value this small would vanish in the three decimals of ic_double; ic_float keeps it,
        // in exponent form as 1e-07.
        ic_float("busy", 1e-7);
        ic_subend();
        ic_measureend();
        // Trimming removes just the three blanks before the line feed; the line feed itself stays,
        // since it separates the lines.
        const std::string end = trimmed != 0 ? "\n" : "   \n";
        EXPECT_EQ(batch(), "load,host=a ratio=0.0625,up=true" + end + "disks,host=a,disk_name=sda ok=false,busy=1e-07" + end);
    }
}

// The opening text "disks,host=a " written by ic_measure must not survive as a line of its own.
// The first ic_sub replaces it, and each sub-line repeats the measurement and tags. The final
// ic_measureend finds the line already closed and adds nothing.
TEST_F(Batch, WorkedExampleOfSubMeasurements) {
    ic_tags("host=a");
    ic_measure("disks");
    ic_sub("sda");
    ic_long("reads", 3);
    ic_subend();
    ic_sub("sdb");
    ic_long("reads", 4);
    ic_subend();
    ic_measureend();
    EXPECT_EQ(batch(),
              "disks,host=a,disk_name=sda reads=3i   \n"
              "disks,host=a,disk_name=sdb reads=4i   \n");
}

// The first ic_sub after ic_measure cuts the batch back to just after its last line feed, or to
// nothing if there is none, and then writes the sub-line's own opening. Whatever stands behind
// that line feed is lost, be it the opening text, fields already added or an older line never
// closed.
TEST_F(Batch, FirstSubTakesBackTheOpeningText) {
    struct Case {
        const char *label;
        std::string before;  // raw batch text before ic_measure
        bool field_before_sub;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"opening text begins the batch", "", false, "m,t=1,m_name=x f=1i   \n"},
        {"earlier lines stay", "a b=1i   \nc d=2i   \n", false, "a b=1i   \nc d=2i   \nm,t=1,m_name=x f=1i   \n"},
        {"fields before the first sub go too", "a b=1i   \n", true, "a b=1i   \nm,t=1,m_name=x f=1i   \n"},
        {"an unclosed earlier line goes too", "a b=1i   \nunclosed x=1i,", false, "a b=1i   \nm,t=1,m_name=x f=1i   \n"},
        {"an unclosed line without line feed empties it", "unclosed x=1i,", false, "m,t=1,m_name=x f=1i   \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        ic_tags("t=1");
        // Makes room for the raw text first: ic_check counts the NUL on top of the size given, so
        // the copy of size + 1 bytes fits.
        ic::ic_check(static_cast<long>(c.before.size()));
        memcpy(ic::output, c.before.c_str(), c.before.size() + 1);
        // The copy bypasses the library's own writers, so the length must be set by hand or
        // ic_measure would write over the text.
        ic::output_char = static_cast<long>(c.before.size());
        ic_measure("m");
        if (c.field_before_sub) ic_long("lost", 9);
        ic_sub("x");
        ic_long("f", 1);
        ic_subend();
        EXPECT_EQ(batch(), c.expected);
    }
}

// Only the first sub takes text back. The second must leave the eth0 line alone even though that
// line has no fields, and its four blanks are the separator after the tags plus the three of the
// line ending.
TEST_F(Batch, LaterSubsRemoveNothingAndEndsCloseOnce) {
    ic_tags("t=1");
    ic_measure("nets");
    ic_sub("eth0");
    ic_subend();
    ic_sub("eth1");
    ic_long("rx", 5);
    ic_subend();
    ic_measureend();
    EXPECT_EQ(batch(), "nets,t=1,net_name=eth0    \nnets,t=1,net_name=eth1 rx=5i   \n");
    ic_measureend();  // a second end after ic_subend writes an empty line
    EXPECT_EQ(batch(), "nets,t=1,net_name=eth0    \nnets,t=1,net_name=eth1 rx=5i   \n   \n");
}

// A field between ic_subend and the next ic_sub or ic_measure belongs to no
// line: it is dropped with one warning, whatever the trace level, and the
// lines around it come out as if it had not been called.
TEST_F(Batch, FieldsAfterSubendAreDroppedWithOneWarning) {
    struct Field {
        const char *label;
        void (*call)();
    };
    const std::vector<Field> fields = {
        {"integer", [] { ic_long("late", 9); }},
        {"double", [] { ic_double("late", 9.5); }},
        {"float", [] { ic_float("late", 9.5); }},
        {"bool", [] { ic_bool("late", 1); }},
        {"string", [] {
             char v[] = "x";
             ic_string("late", v);
         }},
    };
    const std::string warning = "warning: \"field after ic_subend dropped.\" name=late\n";
    for (int level : {0, 1, 2}) {
        for (const Field &f : fields) {
            SCOPED_TRACE(std::string(f.label) + " at level " + std::to_string(level));
            ic::reset_state();
            ic_debug(level);
            // Capture starts after ic_debug, so the expected text begins with the ic_tags trace.
            StderrCapture err;
            ic_tags("host=a");
            ic_measure("disks");
            ic_sub("sda");
            ic_long("r", 1);
            ic_subend();
            f.call();
            ic_sub("sdb");
            ic_long("r", 2);
            ic_subend();
            ic_measureend();
            // The counts are the batch length after each call: "disks,host=a " is 13 bytes, the
            // sub-line opening that replaces it 27, and "r=1i," makes 32. Closing drops the comma
            // and adds four bytes, giving 35, and the next opening of 27 gives 62. The dropped
            // field must not shift these numbers.
            EXPECT_EQ(err.text(), level == 0 ? warning
                                             : "ic_tags(host=a)\n"
                                               "ic_measure(\"disks\") count=13\n"
                                               "ic_sub(\"sda\") count=27\n"
                                               "ic_long(\"r\",1) count=32\n"
                                               "ic_subend()\n" +
                                                   warning +
                                                   "ic_sub(\"sdb\") count=62\n"
                                                   "ic_long(\"r\",2) count=67\n"
                                                   "ic_subend()\n"
                                                   "ic_measureend()\n");
            EXPECT_EQ(batch(), "disks,host=a,disk_name=sda r=1i   \ndisks,host=a,disk_name=sdb r=2i   \n");
        }
    }
}

// ic_measureend after ic_subend adds nothing and opens nothing: a field then
// is still dropped, until ic_measure opens a line again.
TEST_F(Batch, FieldsAfterSubendAndMeasureendAreDroppedUntilTheNextMeasure) {
    ic_tags("host=a");
    ic_measure("disks");
    ic_sub("sda");
    ic_long("r", 1);
    ic_subend();
    ic_measureend();
    EXPECT_EQ(batch(), "disks,host=a,disk_name=sda r=1i   \n");
    {
        // The inner scope ends this capture before the next one starts, so the later check for
        // silence sees nothing of this warning.
        StderrCapture err;
        ic_long("late", 9);
        EXPECT_EQ(err.text(), "warning: \"field after ic_subend dropped.\" name=late\n");
    }
    StderrCapture err;
    ic_measure("cpu");
    ic_long("v", 1);
    ic_measureend();
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(batch(), "disks,host=a,disk_name=sda r=1i   \ncpu,host=a v=1i   \n");
}

// With no line open (before the first ic_measure or ic_sub, after
// ic_measureend) a field writes nothing and warns at every level; after
// ic_subend it keeps the warning that names ic_subend, also when
// ic_measureend followed. The lines around it come out whole.
TEST_F(Batch, FieldsWithNoOpenLineAreDroppedWithOneWarning) {
    struct Case {
        const char *label;
        void (*calls)();
        std::string batch;
        std::string warning;
    };
    const std::string no_line = "warning: \"field with no open line dropped.\" name=stray\n";
    const std::string after_subend = "warning: \"field after ic_subend dropped.\" name=stray\n";
    const std::vector<Case> cases = {
        {"before the first line",
         [] {
             ic_long("stray", 1);
             ic_measure("m");
             ic_long("v", 3);
             ic_measureend();
         },
         "m,host=a v=3i   \n", no_line},
        {"after ic_measureend",
         [] {
             ic_measure("m");
             ic_long("v", 1);
             ic_measureend();
             ic_double("stray", 2.5);
             ic_measure("m");
             ic_long("v", 2);
             ic_measureend();
         },
         "m,host=a v=1i   \nm,host=a v=2i   \n", no_line},
        {"a float before the first line",
         [] {
             ic_float("stray", 0.5);
             ic_measure("m");
             ic_bool("v", 1);
             ic_measureend();
         },
         "m,host=a v=true   \n", no_line},
        {"a bool after ic_measureend",
         [] {
             ic_measure("m");
             ic_float("v", 0.5);
             ic_measureend();
             ic_bool("stray", 0);
         },
         "m,host=a v=0.5   \n", no_line},
        {"after ic_measureend that followed ic_subend",
         [] {
             ic_measure("disks");
             ic_sub("sda");
             ic_long("r", 1);
             ic_subend();
             ic_measureend();
             char v[] = "x";
             ic_string("stray", v);
             // The measurement name outlives ic_measureend: this sub still writes "disks" and its
             // stem, and it counts as a later sub, so the finished sda line is not taken back.
             ic_sub("sdb");
             ic_long("r", 2);
             ic_subend();
         },
         "disks,host=a,disk_name=sda r=1i   \ndisks,host=a,disk_name=sdb r=2i   \n", after_subend},
    };
    for (const Case &c : cases) {
        for (int level : {0, 1, 2}) {
            SCOPED_TRACE(std::string(c.label) + " at level " + std::to_string(level));
            ic::reset_state();
            ic_tags("host=a");
            ic_debug(level);
            StderrCapture err;
            c.calls();
            const std::string text = err.text();
            EXPECT_EQ(batch(), c.batch);
            EXPECT_THAT(text, testing::HasSubstr(c.warning));
            // First and last match at the same place mean a single warning; the substring check
            // above rules out that both searches found nothing.
            EXPECT_EQ(text.find("warning: "), text.rfind("warning: ")) << "one warning";
            // A trace puts the name in quotes, as in ic_long("r",1), whereas the warning ends in a
            // bare name=stray, so the closing quote tells them apart.
            EXPECT_EQ(text.find("stray\""), std::string::npos) << "no trace of the dropped field";
            // Only level 0 allows an exact comparison, because higher levels mix in the traces of
            // the calls around the dropped field.
            if (level == 0) {
                EXPECT_EQ(text, c.warning);
            }
        }
    }
}

TEST_F(Batch, MeasurementWithoutFields) {
    ic_tags("t=1");
    ic_measure("cpu");
    ic_measureend();
    EXPECT_EQ(batch(), "cpu,t=1    \n");
}

// The tag key is the measurement name less one final lower-case s, plus _name. So "address" loses
// one s of two, "DISKS" loses none, and "s" and the empty name both leave the bare key _name.
TEST_F(Batch, StemDropsOneLowerCaseS) {
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"disks", "disks,t=1,disk_name=x    \n"},     {"address", "address,t=1,addres_name=x    \n"},
        {"tcp", "tcp,t=1,tcp_name=x    \n"},         {"DISKS", "DISKS,t=1,DISKS_name=x    \n"},
        {"s", "s,t=1,_name=x    \n"},                {"", ",t=1,_name=x    \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        ic::reset_state();
        ic_tags("t=1");
        ic_measure(c.first);
        ic_sub("x");
        ic_subend();
        EXPECT_EQ(batch(), c.second);
    }
}

// With no ic_measure before it, the name is empty, but ic_sub still opens a line that accepts
// fields.
TEST_F(Batch, SubWithoutAnyMeasure) {
    ic_tags("host=a");
    ic_sub("x");
    ic_long("v", 1);
    ic_subend();
    EXPECT_EQ(batch(), ",host=a,_name=x v=1i   \n");
}

TEST_F(Batch, LinesWithoutTagText) {
    ic_measure("cpu");
    ic_long("usage", 1);
    ic_measureend();
    ic_measure("disks");
    ic_sub("sda");
    ic_long("reads", 3);
    ic_subend();
    ic_measureend();
    ic_tags("");  // an empty tag text is no tag part either
    ic_measure("mem");
    ic_long("free", 2);
    ic_measureend();
    EXPECT_EQ(batch(), "cpu usage=1i   \ndisks,disk_name=sda reads=3i   \nmem free=2i   \n");
}

TEST_F(Batch, TagTextIsCutAndReplacedForLaterLinesOnly) {
    std::string long_tags = "k=" + std::string(300, 'v');
    ic_tags(long_tags.c_str());
    // The text is 302 characters long and 256 are kept: "k=" and 254 times v.
    EXPECT_EQ(std::string(ic::influx_tags), long_tags.substr(0, 256));
    ic_measure("a");
    ic_measureend();
    ic_tags("k=2");
    ic_measure("b");
    ic_measureend();
    EXPECT_EQ(batch(), "a," + long_tags.substr(0, 256) + "    \nb,k=2    \n");
}

// The 101-character name must appear uncut both at the start of the line and, less its s, in the
// tag key.
TEST_F(Batch, LongMeasurementNameKeptWholeForSubLines) {
    const std::string name = std::string(100, 'n') + "s";
    ic_tags("t=1");
    ic_measure(name.c_str());
    ic_sub("x");
    ic_subend();
    EXPECT_EQ(batch(), name + ",t=1," + name.substr(0, 100) + "_name=x    \n");
}

// The line is left open on purpose, since closing it would drop the comma as well and hide what
// the helper does.
TEST_F(Batch, RemoveEndingComma) {
    ic::remove_ending_comma_if_any();  // no buffer yet: nothing happens
    EXPECT_EQ(ic::output_char, 0);
    ic_measure("m");
    ic_long("a", 1);
    ic::remove_ending_comma_if_any();
    ic::remove_ending_comma_if_any();  // only one comma, and only a comma, goes
    EXPECT_EQ(batch(), "m a=1i");
}

TEST_F(Batch, GrowthKeepsEveryByteInWholeSteps) {
    const long step = ic::growth_step;
    ic_tags("host=server01");
    std::string expected;
    long steps_seen = 0;
    // Stops a little beyond two steps, so the buffer has to grow to a third one and no further.
    for (long i = 0; ic::output_char < 2 * step + 1000; ++i) {
        ic_measure("cpu");
        ic_long("i", i);
        ic_measureend();
        expected += "cpu,host=server01 i=" + std::to_string(i) + "i   \n";
        ASSERT_EQ(ic::output_size % step, 0);
        // Strictly less, because the NUL at output_char needs a byte of its own.
        ASSERT_LT(ic::output_char, ic::output_size);
        // The whole batch is compared only when the size has changed, first allocation included;
        // doing it for every line would make the cost quadratic.
        if (ic::output_size / step != steps_seen) {
            steps_seen = ic::output_size / step;
            ASSERT_EQ(batch(), expected) << "after growing to " << steps_seen << " steps";
        }
    }
    EXPECT_EQ(ic::output_size, 3 * step);
    EXPECT_EQ(batch(), expected);
}

TEST_F(Batch, CheckGrowsExactlyAtTheBoundaryAndByManyStepsAtOnce) {
    const long step = ic::growth_step;
    ic::ic_check(0);
    EXPECT_EQ(ic::output_size, step);
    EXPECT_EQ(ic::output[0], '\0');
    // Only the length is moved, no text is written: ic_check decides from output_char, the size
    // asked for and one byte for the NUL.
    ic::output_char = step - 11;
    ic::ic_check(10);  // step - 11 + 10 + 1 == step: still fits
    EXPECT_EQ(ic::output_size, step);
    // One byte more than fits: step - 11 + 11 + 1 is step + 1, so a second step is added.
    ic::ic_check(11);
    EXPECT_EQ(ic::output_size, 2 * step);
    ic::output_char = 0;
    ic::ic_check(5 * step);  // 5 steps + the NUL need 6 steps
    EXPECT_EQ(ic::output_size, 6 * step);
}

// The batch's count of complete lines follows every way a line is closed,
// taken back or not closed, as the line ends in its text do.
TEST_F(Batch, CountsItsCompleteLines) {
    auto line_ends = [] {
        const std::string b = batch().substr(0, static_cast<size_t>(ic::complete_length()));
        return static_cast<long>(std::count(b.begin(), b.end(), '\n'));
    };
    ic_tags("h=a");
    ic_measure("disks");  // its opening text is taken back by the first ic_sub
    ic_sub("sda");
    ic_long("r", 1);
    ic_subend();
    ic_sub("sdb");
    ic_subend();
    ic_measureend();  // right after ic_subend: nothing more
    EXPECT_EQ(ic::output_lines, 2);
    ic_measureend();  // a second one closes a line of blanks
    ic_timestamp(1700000000);
    ic_measure("m");
    ic_long("v", 1);
    ic_measureend();  // a stamped line
    ic_trim(1);
    ic_measure("t");
    ic_measureend();
    ic_measure("open");  // a line still open is none
    ic_long("x", 1);
    EXPECT_EQ(ic::output_lines, 5);
    EXPECT_EQ(ic::output_lines, line_ends());
}

// line_ends, which counts what the batch does not know, against a plain
// count: every length around its 16-byte steps and its 255-step lanes, line
// ends everywhere or nowhere, at every start offset.
TEST_F(Batch, LineEndsCountedInStepsAsOneByOne) {
    std::string text;
    for (long i = 0; i < 16 * 255 * 2 + 40; ++i) text += i % 7 == 0 || i % 13 == 0 ? '\n' : 'x';
    const std::string all(16 * 256 + 9, '\n');
    for (const std::string *t : std::vector<const std::string *>{&text, &all}) {
        for (long from : {0L, 1L, 7L, 15L}) {
            for (long n : {0L, 1L, 15L, 16L, 17L, 16L * 255, 16L * 255 + 1, 16L * 256 + 5,
                           static_cast<long>(t->size()) - from}) {
                SCOPED_TRACE("from " + std::to_string(from) + ", " + std::to_string(n) + " bytes");
                if (from + n > static_cast<long>(t->size())) continue;
                EXPECT_EQ(ic::line_ends(t->data() + from, n), std::count(t->begin() + from, t->begin() + from + n, '\n'));
            }
        }
    }
}

}  // namespace
