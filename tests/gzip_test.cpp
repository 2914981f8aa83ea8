// Compressed bodies against a scripted peer: the peer inflates what it got
// (with zlib, not the library's own compressor) and it must be the batch,
// byte for byte, under the exact header; held batches, traces and refused
// levels. Built without gzip, only the fatal call is left to check.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#ifndef IC_NO_GZIP
#include <zlib.h>
#endif

#include "compress.h"
#include "fake_server.h"
#include "sequence_server.h"
#include "support.h"

using ic_test::answering;
using ic_test::batch;
using ic_test::FakeServer;
using ic_test::IcTest;
using ic_test::reply_204;
using ic_test::StderrCapture;
using testing::EndsWith;
using testing::StartsWith;

namespace {

using GzipDeathTest = IcTest;

#ifdef IC_NO_GZIP

TEST_F(GzipDeathTest, TheCallIsFatalInABuildWithoutGzip) {
    EXPECT_EXIT(ic_gzip(6), testing::ExitedWithCode(1),
                StartsWith("error: \"ic_gzip: this build has no gzip (built with IC_GZIP=OFF)\" errno="));
}

#else

// The one gzip member in `in`, inflated into `out`; false unless `in` is
// exactly one whole, valid member (nothing missing, nothing after it).
bool gunzip(const std::string &in, std::string &out) {
    z_stream s{};
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return false;  // gzip wrapper only
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    std::vector<char> buf(1 << 20);
    int rc = Z_OK;
    while (rc == Z_OK) {  // each round makes progress, or inflate says why not
        s.next_out = reinterpret_cast<Bytef *>(buf.data());
        s.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - s.avail_out);
    }
    const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return whole;
}

// Sends at most 7 bytes a call: the body goes out in many pieces.
ssize_t short_send(int fd, const void *data, size_t len, int flags) { return send(fd, data, len < 7 ? len : 7, flags); }

class Gzip : public IcTest {
  protected:
    static void point_at(const FakeServer &server) {
        ic_influx_database("127.0.0.1", server.port(), "tcp");
        ic_influx_userpw("u", "pw");
    }
    static std::string header(const FakeServer &server, const std::string &encoding, size_t length) {
        return "POST /write?db=tcp&u=u&p=pw HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" +
               encoding + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    static void lines(long bytes) {
        ic_tags("host=a");
        while (ic::output_char < bytes) {
            ic_measure("cpu");
            ic_long("v", ic::output_char);
            ic_double("x", static_cast<double>(ic::output_char) * 0.001);
            ic_measureend();
        }
    }
    // String fields of scattered bytes (all but the control characters),
    // which hardly compress: the compressed form nears the batch's size.
    static void scattered(long bytes) {
        uint64_t x = 1;
        while (ic::output_char < bytes) {
            char text[200];
            for (char &c : text) {
                x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                c = static_cast<char>(32 + (x >> 33) % 224);
            }
            text[sizeof text - 1] = '\0';
            ic_measure("noise");
            ic_string("s", text);
            ic_measureend();
        }
    }
    // The body of the request received, checked against its header.
    static std::string received_body(FakeServer &server, const std::string &encoding) {
        const std::string &r = server.request();
        const size_t end = r.find("\r\n\r\n");
        if (end == std::string::npos) return "(no header)";
        const std::string body = r.substr(end + 4);
        EXPECT_EQ(r.substr(0, end + 4), header(server, encoding, body.size()));
        return body;
    }
};

// Whatever the batch and the level, the peer gets one gzip member under
// "Content-Encoding: gzip" and the compressed Content-Length, and inflates
// it to the batch; level 0 sends the request exactly as without ic_gzip.
TEST_F(Gzip, BodyIsTheBatchCompressedUnderTheExactHeader) {
    struct Case {
        const char *label;
        std::vector<int> calls;  // ic_gzip levels, in order
        void (*fill)(long);
        long bytes;
        bool short_sends = false;
    };
    const long mib = ic::growth_step;
    const std::vector<Case> cases = {
        {"one line, level 1", {1}, lines, 1},
        {"some lines, level 6", {6}, lines, 1000},
        {"some lines, level 9", {9}, lines, 1000},
        {"several MiB, level 1", {1}, lines, 3 * mib + 1},
        {"several MiB, level 6", {6}, lines, 3 * mib + 1},
        {"several MiB, level 9", {9}, lines, 3 * mib + 1},
        {"hardly compressible", {9}, scattered, 2 * mib},
        {"sent 7 bytes at a time", {6}, lines, 5000, true},
        {"the last level counts", {9, 1, 6}, lines, 1000},
        {"never called: as before", {}, lines, 1000},
        {"0 turns it off again", {6, 0}, lines, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ic::reset_state();
        FakeServer server(answering({reply_204}));
        point_at(server);
        for (int level : c.calls) ic_gzip(level);
        c.fill(c.bytes);
        const std::string sent = batch();
        if (c.short_sends) ic::send_call = short_send;
        {
            StderrCapture err;
            ic_push();
            EXPECT_EQ(err.text(), "");
        }
        EXPECT_EQ(ic_push_status(), 204);
        EXPECT_EQ(ic::output_char, 0);
        const bool gzip = !c.calls.empty() && c.calls.back() != 0;
        if (!gzip) {
            EXPECT_EQ(server.request(), header(server, "", sent.size()) + sent);
            continue;
        }
        const std::string body = received_body(server, "Content-Encoding: gzip\r\n");
        EXPECT_EQ(static_cast<long>(body.size()), ic::gzip_length);
        std::string inflated;
        EXPECT_TRUE(gunzip(body, inflated)) << "not one whole gzip member, " << body.size() << " bytes";
        EXPECT_TRUE(inflated == sent) << "inflated " << inflated.size() << " bytes, the batch had " << sent.size();
        if (c.fill == scattered) {
            EXPECT_GT(body.size(), sent.size() * 9 / 10);
        } else if (c.bytes > 1) {
            EXPECT_LT(body.size(), sent.size() / 4);
        }
    }
}

// A held batch is compressed again with what came since: the second request
// inflates to the kept lines followed by the new ones.
TEST_F(Gzip, HeldBatchIsCompressedAfreshAtTheNextPush) {
    ic_hold(1 << 20);
    ic_timestamp(1700000000000000000);  // held lines would get the clock's stamp, different at each run
    ic_gzip(6);
    lines(2000);
    const std::string kept = batch();
    {
        FakeServer busy(answering({"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"}));
        point_at(busy);
        StderrCapture err;
        ic_push();
        EXPECT_THAT(err.text(), EndsWith("warning: \"push refused for now, batch kept.\" status=503 kept=" +
                                         std::to_string(kept.size()) + "\n"));
        std::string first;
        EXPECT_TRUE(gunzip(received_body(busy, "Content-Encoding: gzip\r\n"), first));
        EXPECT_TRUE(first == kept);
    }
    EXPECT_EQ(batch(), kept);
    ic_measure("after");
    ic_long("n", 1);
    ic_measureend();
    const std::string both = batch();
    FakeServer server(answering({reply_204}));
    point_at(server);
    ic_push();
    EXPECT_EQ(ic_push_status(), 204);
    std::string second;
    EXPECT_TRUE(gunzip(received_body(server, "Content-Encoding: gzip\r\n"), second));
    EXPECT_TRUE(second == both) << "inflated " << second.size() << " bytes, the batch had " << both.size();
    EXPECT_EQ(second.substr(kept.size()), "after,host=a n=1i 1700000000000000000   \n");
}

// Each part of a push is compressed on its own: every request inflates to
// its part alone, and a 413 counts the compressed length, as influxd does.
TEST_F(Gzip, EachPartIsCompressedOnItsOwn) {
    ic_gzip(6);
    lines(300000);
    const std::string all = batch();
    ic_test::SequenceServer server([](int, const ic_test::Request &r) {
        return r.content_length > 20000 ? ic_test::Answer{ic_test::Answer::before_body, ic_test::reply_413}
                                        : ic_test::Answer{ic_test::Answer::after_body, ic_test::reply_204_short};
    });
    ic_influx_database("127.0.0.1", server.port(), "tcp");
    {
        StderrCapture err;  // the 413s' report lines
        ic_push();
    }
    EXPECT_EQ(ic_push_status(), 204);
    std::string inflated_all;
    int taken = 0;
    for (const ic_test::Request &r : server.requests()) {
        EXPECT_THAT(r.header, testing::HasSubstr("\r\nContent-Encoding: gzip\r\n"));
        if (r.content_length > 20000) continue;
        std::string part;
        ASSERT_TRUE(gunzip(r.body, part));
        EXPECT_EQ(part.back(), '\n');
        inflated_all += part;
        ++taken;
    }
    EXPECT_GT(taken, 1);
    EXPECT_TRUE(inflated_all == all);
}

// The compressed form's buffer stays from push to push and does not shrink.
TEST_F(Gzip, BufferIsKeptForLaterPushes) {
    ic_gzip(1);
    long capacity = 0;
    const char *buffer = nullptr;
    for (long bytes : {3 * ic::growth_step, 1L}) {
        SCOPED_TRACE(bytes);
        FakeServer server(answering({reply_204}));
        point_at(server);
        lines(bytes);
        ic_push();
        EXPECT_EQ(ic_push_status(), 204);
        if (buffer == nullptr) {
            buffer = ic::gzip_buffer;
            capacity = ic::gzip_capacity;
            EXPECT_GE(capacity, ic::gzip_length);
        }
        EXPECT_EQ(ic::gzip_buffer, buffer);
        EXPECT_EQ(ic::gzip_capacity, capacity);
    }
}

// Level 2 still dumps the batch as it is and adds both sizes in one line;
// the body-send traces count the compressed bytes.
TEST_F(Gzip, TracesSayBothSizes) {
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        ic::reset_state();
        FakeServer server(answering({reply_204}));
        point_at(server);
        lines(500);
        const std::string sent = batch();
        const std::string n = std::to_string(sent.size());
        std::string text;
        {
            ic_debug(level);
            StderrCapture err;
            ic_gzip(6);
            ic_push();
            text = err.text();
        }
        const std::string body = received_body(server, "Content-Encoding: gzip\r\n");
        const std::string c = std::to_string(body.size());
        const std::string masked = "POST /write?db=tcp&u=u&p=******** HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(server.port()) + "\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                   c + "\r\n\r\n";
        EXPECT_THAT(text, StartsWith("ic_gzip(6)\nic_push() size=" + n + "\n"));
        // From the request on: what comes before is the connect's own trace.
        const size_t from = text.find("buffer size=");
        ASSERT_NE(from, std::string::npos) << text;
        EXPECT_EQ(text.substr(from),
                  "buffer size=" + std::to_string(masked.size()) + "\nbuffer=<" + masked + ">\n" +
                      (level == 2 ? "output size=" + n + " output=\n<" + sent + ">\ngzip level=6 size=" + n +
                                        " compressed=" + c + "\n"
                                  : "") +
                      "written=" + c + " bytes sent=0 total=" + c + "\nreceived bytes=" +
                      std::to_string(strlen(reply_204)) + " data=<" + ic_test::traced(reply_204) + ">\n" +
                      (level == 2 ? "http-code=204 text=No Content [204=Success]\n" : "") + "ic_push complete\n");
    }
}

TEST_F(Gzip, LevelsOutOfRangeAreRefusedAndChangeNothing) {
    for (int level : {0, 1, 5, 9}) {
        ic_debug(0);
        StderrCapture err;
        ic_gzip(level);
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(ic::gzip_level, level);
    }
    for (int debug : {0, 1}) {
        for (int level : {-1, 10, 12, INT_MIN, INT_MAX}) {
            SCOPED_TRACE(std::to_string(debug) + ": " + std::to_string(level));
            ic_debug(0);
            ic_gzip(6);
            ic_debug(debug);
            StderrCapture err;
            ic_gzip(level);
            const std::string l = std::to_string(level);
            EXPECT_EQ(err.text(), (debug ? "ic_gzip(" + l + ")\n" : "") +
                                      "warning: \"gzip level out of range ignored.\" level=" + l + "\n");
            EXPECT_EQ(ic::gzip_level, 6);
        }
    }
}

TEST_F(GzipDeathTest, BufferThatCannotBeHadIsFatal) {
    // The sanitizer's allocator may print a warning of its own first.
    EXPECT_EXIT(ic::gzip_reserve(LONG_MAX / 4), testing::ExitedWithCode(1),
                EndsWith("error: \"failed to malloc() gzip buffer\" errno=12 meaning=\"Cannot allocate memory\"\n"));
}

#endif

}  // namespace
