// The request for other servers and credentials in headers: the exact bytes
// of ic_basic_auth, ic_token, ic_bucket and ic_write_path alone and together,
// their masks in the traces, a header sized to a long token, the settings
// that would change the request refused; and the line ends of ic_trim.
#include <string>
#include <vector>

#include "fake_server.h"
#include "support.h"

using ic_test::answering;
using ic_test::batch;
using ic_test::FakeServer;
using ic_test::IcTest;
using ic_test::push_captured;
using ic_test::reply_204;
using ic_test::StderrCapture;
using testing::HasSubstr;

namespace {

// Adds nothing to IcTest but a suite name. A fixture is set up once for each TEST_F, not for each
// row of a table, so the tests that loop over cases go through ic::reset_state themselves.
class Request : public IcTest {};

// The body expected from one_line(), 10 bytes, so Content-Length is 10. The three blanks before
// the line feed are how a line without a time stamp ends while ic_trim is off.
const char *const line = "m v=1i   \n";

// Must write exactly what `line` holds: request() takes both the expected body and its length from
// there, so the two change together.
void one_line() {
    ic_measure("m");
    ic_long("v", 1);
    ic_measureend();
}

// The request the calls make, with the port as PORT.
std::string request_for(void (*calls)(), std::string *err = nullptr, int level = 0) {
    // Settings stay on from push to push, so without this a token or bucket of one case would show
    // in the request of the next.
    ic::reset_state();
    FakeServer server(answering({reply_204}));
    ic_influx_database("127.0.0.1", server.port(), "tcp");
    // Given before calls() so that a case can replace them. The & in the password shows the
    // escaping: it must arrive as pw%261 in the query but go unescaped into the Basic credentials.
    ic_influx_userpw("user", "pw&1");
    calls();
    one_line();
    // Turned on only after the settings and the line are made, so that their own traces are not
    // written and the level acts on the push alone.
    ic_debug(level);
    const std::string text = push_captured([&] { server.connected(); });
    if (err != nullptr) *err = text;
    std::string r = server.request();
    const std::string port = ":" + std::to_string(server.port());
    // The port differs from run to run, so it is replaced to let the expected text be constant.
    // The loop ends because ":PORT" holds no digits and so cannot match again.
    for (size_t at; (at = r.find(port)) != std::string::npos;) r.replace(at, port.size(), ":PORT");
    return r;
}

// Builds the whole expected request around `line`. Text in `headers` goes between Host and
// Content-Length, and each header in it must bring its own \r\n; left empty, it describes a
// request whose credentials, if any, are in the target.
std::string request(const std::string &target, const std::string &headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + headers + "Content-Length: " +
           std::to_string(strlen(line)) + "\r\n\r\n" + line;
}

TEST_F(Request, ExactBytesOfEachCallAndTheirCombinations) {
    struct Case {
        const char *label;
        // A plain function pointer, so the lambdas in the table cannot capture: whatever they use
        // must be a literal or have static storage.
        void (*calls)();
        std::string request;
    };
    const std::string basic = "Authorization: Basic dXNlcjpwdyYx\r\n";  // user:pw&1
    // Each row starts from user and pw&1 in the query. Basic or a token moves credentials to a
    // header and takes u= and p= out of the target, with the token winning over Basic; switching
    // the setting off must bring both back. Precision and bucket are set in either order, since
    // the target may depend only on the final settings.
    const std::vector<Case> cases = {
        {"none", [] {}, request("/write?db=tcp&u=user&p=pw%261")},
        {"Basic", [] { ic_basic_auth(1); }, request("/write?db=tcp", basic)},
        {"Basic, any value but 0", [] { ic_basic_auth(7); }, request("/write?db=tcp", basic)},
        {"Basic with empty credentials",
         [] {
             // Replaces the credentials request_for gave. With both empty, only the colon between
             // them is left to encode, which is Og== in base64.
             ic_influx_userpw("", "");
             ic_basic_auth(1);
         },
         request("/write?db=tcp", "Authorization: Basic Og==\r\n")},
        {"Basic and back", [] { ic_basic_auth(1); ic_basic_auth(0); }, request("/write?db=tcp&u=user&p=pw%261")},
        {"token", [] { ic_token("tok=="); }, request("/write?db=tcp", "Authorization: Token tok==\r\n")},
        {"token over Basic", [] { ic_basic_auth(1); ic_token("tok"); }, request("/write?db=tcp", "Authorization: Token tok\r\n")},
        {"token off again", [] { ic_token("tok"); ic_token(nullptr); }, request("/write?db=tcp&u=user&p=pw%261")},
        {"token \"\" is off", [] { ic_token("tok"); ic_token(""); }, request("/write?db=tcp&u=user&p=pw%261")},
        {"bucket with org",
         [] {
             // With a bucket the target names org and bucket in place of db, each escaped as a
             // query value: the blank becomes %20 and the slash %2F.
             ic_token("tok");
             ic_bucket("my org", "b/1");
         },
         request("/api/v2/write?org=my%20org&bucket=b%2F1", "Authorization: Token tok\r\n")},
        {"bucket without org", [] { ic_basic_auth(1); ic_bucket(nullptr, "b"); }, request("/api/v2/write?bucket=b", basic)},
        {"bucket with \"\" org", [] { ic_basic_auth(1); ic_bucket("", "b"); }, request("/api/v2/write?bucket=b", basic)},
        {"bucket and back", [] { ic_bucket("o", "b"); ic_bucket("o", nullptr); }, request("/write?db=tcp&u=user&p=pw%261")},
        {"bucket, precision s", [] { ic_token("t"); ic_bucket("o", "b"); ic_precision("s"); },
         request("/api/v2/write?org=o&bucket=b&precision=s", "Authorization: Token t\r\n")},
        {"bucket, precision ms", [] { ic_token("t"); ic_precision("ms"); ic_bucket("o", "b"); },
         request("/api/v2/write?org=o&bucket=b&precision=ms", "Authorization: Token t\r\n")},
        {"bucket, precision us: its stamps are ns", [] { ic_token("t"); ic_bucket("o", "b"); ic_precision("us"); },
         request("/api/v2/write?org=o&bucket=b&precision=ns", "Authorization: Token t\r\n")},
        {"bucket, precision ns", [] { ic_token("t"); ic_bucket("o", "b"); ic_precision("ns"); },
         request("/api/v2/write?org=o&bucket=b&precision=ns", "Authorization: Token t\r\n")},
        {"/write, precision with a token", [] { ic_token("t"); ic_precision("ms"); },
         request("/write?db=tcp&precision=ms", "Authorization: Token t\r\n")},
        {"write path", [] { ic_write_path("/influx/write"); }, request("/influx/write?db=tcp&u=user&p=pw%261")},
        {"cluster path, Basic", [] { ic_write_path("/insert/0/influx/write"); ic_basic_auth(1); },
         request("/insert/0/influx/write?db=tcp", basic)},
        {"write path under bucket", [] { ic_bucket("o", "b"); ic_write_path("/proxy/api/v2/write"); ic_token("t"); },
         request("/proxy/api/v2/write?org=o&bucket=b", "Authorization: Token t\r\n")},
        {"write path off", [] { ic_write_path("/x"); ic_write_path(nullptr); }, request("/write?db=tcp&u=user&p=pw%261")},
        {"write path \"\" is off", [] { ic_write_path("/x"); ic_write_path(""); }, request("/write?db=tcp&u=user&p=pw%261")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(request_for(c.calls), c.request);
    }
}

// The compressed body's header goes after the credentials' header.
TEST_F(Request, HeadersInOrderWithGzip) {
#ifndef IC_NO_GZIP
    std::string err;
    const std::string r = request_for([] {
        ic_token("t");
        ic_gzip(1);
    }, &err);
    // Only the start is compared, since the length and bytes of the compressed body depend on the
    // compressor. In a build with IC_NO_GZIP the test is empty and passes.
    EXPECT_THAT(r, testing::StartsWith("POST /write?db=tcp HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAuthorization: Token t\r\n"
                                       "Content-Encoding: gzip\r\nContent-Length: "));
#endif
}

// Traces at levels 1 and 2 show the header with every secret masked, and no
// secret shows anywhere on stderr.
TEST_F(Request, TracesMaskTheCredentials) {
    struct Case {
        const char *label;
        void (*calls)();
        std::string traced;  // the request line and headers as traced
        const char *secret;
    };
    const std::vector<Case> cases = {
        {"password", [] {}, "POST /write?db=tcp&u=user&p=******** HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n", "pw"},
        {"Basic", [] { ic_basic_auth(1); },
         "POST /write?db=tcp HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAuthorization: Basic ********\r\n", "dXNlcjpwdyYx"},
        {"token", [] { ic_token("tok-secret"); },
         "POST /write?db=tcp HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAuthorization: Token ********\r\n", "tok-secret"},
    };
    for (const Case &c : cases) {
        for (int level : {1, 2}) {
            SCOPED_TRACE(std::string(c.label) + " at level " + std::to_string(level));
            std::string err;
            request_for(c.calls, &err, level);
            std::string shown = err;
            const std::string port = ":" + std::to_string(ic::servers[0].influx_port);
            for (size_t at; (at = shown.find(port)) != std::string::npos;) shown.replace(at, port.size(), ":PORT");
            EXPECT_THAT(shown, HasSubstr("buffer=<" + c.traced));
            EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
            EXPECT_EQ(err.find("pw%261"), std::string::npos) << err;
        }
    }
    // The call's own trace masks the token too.
    ic::reset_state();
    ic_debug(1);
    StderrCapture err;
    ic_token("tok-secret");
    ic_token(nullptr);
    EXPECT_EQ(err.text(), "ic_token(********)\nic_token()\n");
}

// A token of any length goes whole: the header is sized to fit it.
TEST_F(Request, LongTokenGoesWhole) {
    // Static because the lambda must stay free of captures to convert to request_for's function
    // pointer.
    static std::string token;
    // assign, not append, so that a repeated run in the same process starts anew. With the "=="
    // the token is 200002 bytes.
    token.assign(200000, 'T');
    token += "==";
    const std::string r = request_for([] { ic_token(token.c_str()); });
    EXPECT_EQ(r, request("/write?db=tcp", "Authorization: Token " + token + "\r\n"));
}

// ic_bucket sends no u= or p=: the first push says so when ic_influx_userpw
// was given and neither ic_token nor ic_basic_auth is on; later pushes say
// nothing more.
TEST_F(Request, BucketWarnsOnceOfCredentialsNotSent) {
    const std::string warning =
        "warning: \"ic_bucket sends no u= or p=: give the credentials by ic_token or ic_basic_auth.\"\n";
    struct Case {
        const char *label;
        bool userpw;
        int basic;
        const char *token;
        bool warns;
    };
    // The warning needs all three: credentials given, no Basic, no token. Each of the last three
    // rows takes away one of these.
    for (const Case &c :
         {Case{"user and password", true, 0, nullptr, true}, Case{"with basic auth", true, 1, nullptr, false},
          Case{"with a token", true, 0, "tok", false}, Case{"no credentials", false, 0, nullptr, false}}) {
        SCOPED_TRACE(c.label);
        // Also makes the warning due again; without it the first row would use it up for those
        // after.
        ic::reset_state();
        if (c.userpw) ic_influx_userpw("user", "pw");
        ic_basic_auth(c.basic);
        ic_token(c.token);
        ic_bucket("o", "b");
        // The second push meets the same settings but a new server, and the database is set again
        // for its port, so this also shows that ic_influx_database does not bring the warning
        // back.
        for (int push = 1; push <= 2; ++push) {
            SCOPED_TRACE(push);
            ic_test::FakeServer server(ic_test::answering({ic_test::reply_204}));
            ic_influx_database("127.0.0.1", server.port(), "db");
            ic_measure("m");
            ic_long("v", push);
            ic_measureend();
            // Begun after the settings and the line, so the comparison below covers all that the
            // push itself writes to stderr.
            ic_test::StderrCapture err;
            ic_push();
            EXPECT_EQ(err.text(), c.warns && push == 1 ? warning : "");
            // The warning does not hold up the push: the batch still goes and its reply is taken.
            EXPECT_EQ(ic_push_status(), 204);
            EXPECT_THAT(server.request(), testing::StartsWith("POST /api/v2/write?org=o&bucket=b HTTP/1.1\r\n"));
        }
    }
}

// ic_trim ends every line in a bare line feed where it would end in three
// blanks and a line feed, and nothing else changes.
TEST_F(Request, TrimEndsLinesInABareLineFeed) {
    ic_tags("t=a");
    ic_trim(1);
    ic_measure("m");
    ic_long("v", 1);
    ic_measureend();
    // With no fields, the blank that would part tags from fields stays even when trimmed, giving
    // "nofields,t=a " and the line feed.
    ic_measure("nofields");
    ic_measureend();
    // Stays in force for the lines that follow, so both "stamped" and "disks" end in it. A line
    // with a stamp has no trailing blanks to trim.
    ic_timestamp(1700000000000000000);
    ic_measure("stamped");
    ic_double("d", 0.5);
    ic_measureend();
    ic_measure("disks");
    ic_sub("sda");
    ic_long("r", 3);
    ic_subend();
    ic_measureend();
    // Takes the stamp off again; otherwise the last two lines would end in it and show nothing of
    // the trimming.
    ic_timestamp(0);
    ic_trim(2);  // any value but 0 is 1
    ic_measure("m");
    ic_long("v", 2);
    ic_measureend();
    ic_trim(0);
    ic_measure("m");
    ic_long("v", 3);
    ic_measureend();
    // The batch is read once at the end, with trimming off, yet the earlier lines are still
    // trimmed: the setting acts as a line is written, not on what is already in the batch.
    EXPECT_EQ(batch(),
              "m,t=a v=1i\n"
              "nofields,t=a \n"
              "stamped,t=a d=0.500 1700000000000000000\n"
              "disks,t=a,disk_name=sda r=3i 1700000000000000000\n"
              "m,t=a v=2i\n"
              "m,t=a v=3i   \n");
}

// A suite of its own because googletest runs suites whose names end in DeathTest before the
// others.
class RequestDeathTest : public IcTest {};

// Text that would change the request (a control character ends a header
// line early; a blank, '?' or '#' in the path change the request line) is
// fatal, naming the call.
TEST_F(RequestDeathTest, SettingsThatWouldChangeTheRequestAreFatal) {
    struct Case {
        void (*call)();
        const char *error;
    };
    // Both bounds of the control characters are touched: \r and \n below the blank, and \x7f above
    // the printable ones. The path "/w\r\nX: 1" also holds a blank, so its message shows that
    // control characters are looked for first.
    const Case cases[] = {
        {[] { ic_token("t\r\nX-Injected: 1"); }, "error: \"ic_token: the token holds a control character, bailing out\""},
        {[] { ic_bucket("o\n", "b"); }, "error: \"ic_bucket: the org holds a control character, bailing out\""},
        {[] { ic_bucket("o", "b\x7f"); }, "error: \"ic_bucket: the bucket holds a control character, bailing out\""},
        {[] { ic_write_path("/w\r\nX: 1"); }, "error: \"ic_write_path: the path holds a control character, bailing out\""},
        {[] { ic_write_path("write"); }, "error: \"ic_write_path: path=write must start with / and hold no blank, ? or #, bailing out\""},
        {[] { ic_write_path("/w x"); }, "error: \"ic_write_path: path=/w x must start with / and hold no blank, ? or #, bailing out\""},
        {[] { ic_write_path("/w?db=x"); }, "error: \"ic_write_path: path=/w?db=x must start with / and hold no blank, ? or #, bailing out\""},
        {[] { ic_write_path("/w#x"); }, "error: \"ic_write_path: path=/w#x must start with / and hold no blank, ? or #, bailing out\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // The call runs in a child process, so its exit with code 1 leaves the test running and
        // its settings untouched. The matcher compares the child's stderr as plain text, so the ?
        // in a message needs no escaping, and nothing may be printed before the error.
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), testing::StartsWith(c.error));
    }
}

}  // namespace
