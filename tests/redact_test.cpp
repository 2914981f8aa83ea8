// The server's text made safe: the masks as a table and as a property (no
// three characters of a secret shown, at any cut; text without a secret as
// it came), through the masking call and through a push whose server echoes
// the secrets; and the secrets wiped from memory where they are replaced or
// freed.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_server.h"
#include "support.h"

using ic_test::answering;
using ic_test::FakeServer;
using ic_test::IcTest;
using ic_test::push_captured;

namespace {

class Redact : public IcTest {};

std::string masked(const std::vector<std::string> &forms, const std::string &text, bool cut) {
    std::vector<ic::secret_form> f;
    for (const std::string &s : forms) f.push_back({s.data(), s.size()});
    return ic::masked_text(text.data(), text.size(), f.data(), f.size(), cut);
}

// The first three consecutive characters of a form that `text` shows, or "".
std::string shown_part(const std::string &text, const std::vector<std::string> &forms) {
    for (const std::string &f : forms) {
        for (size_t i = 0; i + 3 <= f.size(); ++i) {
            if (text.find(f.substr(i, 3)) != std::string::npos) return f.substr(i, 3);
        }
    }
    return "";
}

// The forms of the examples, as the library makes them.
const std::vector<std::string> hash_pw = {"s3cr3t#s3", "s3cr3t%23s3"};
const std::vector<std::string> bang_pw = {"ab!ab", "ab%21ab"};
// admin/admin with a token that starts "admin-", Basic on.
const std::vector<std::string> admin = {"admin", "admin-9f8e7d6c5b4a39281706f5e4d3c2b1a0", "YWRtaW46YWRtaW4="};

TEST_F(Redact, EveryFormOfEverySecretMaskedTogether) {
    struct Case {
        const char *label;
        std::vector<std::string> forms;
        std::string text;
        bool cut;
        std::string shown;
    };
    const std::vector<Case> cases = {
        // The examples: a mask made first broke a later, longer match.
        {"encoded password cut in its last character", hash_pw, "HTTP/1.1 400 ...s3cr3t%23s", true,
         "HTTP/1.1 400 ...********"},
        {"encoded password cut, a first part of the password at the end", bang_pw, "p=ab%21a", true, "p=********"},
        {"encoded password then the password, sharing ab", bang_pw, "ab%21ab!ab", false, "********"},
        {"token that starts with the password", admin, "token admin-9f8e7d6c5b4a39281706f5e4d3c2b1a0 is not valid",
         false, "token ******** is not valid"},
        {"password a inside words", {"a"}, "database not found: \"database_a\"", false,
         "database not found: \"database_a\""},
        {"password p inside words", {"p"}, "Content-Type: application/json", true, "Content-Type: application/json"},
        // Occurrences that overlap, or touch, make one mask.
        {"overlapping occurrences", bang_pw, "x ab!ab!ab y", false, "x ******** y"},
        {"occurrences side by side", hash_pw, "s3cr3t#s3s3cr3t#s3 and s3cr3t#s3", false, "******** and ********"},
        {"password inside the token and alone", {"secret", "tok-secret-9"}, "t=tok-secret-9 p=secret.", false,
         "t=******** p=********."},
        {"token whose end starts the password", {"abcdef", "zzabc"}, "x zzabcdef y", false, "x ******** y"},
        {"a form in itself, repeated", {"aaaa"}, "aaaaaaa b aaa", false, "******** b aaa"},
        // Where the library cut the text, the first part of a form at its end.
        {"token cut after the password", admin, "got admin-9f", true, "got ********"},
        {"one character of a form at a cut", {"secret"}, "x s", true, "x ********"},
        {"the same, not cut", {"secret"}, "x s", false, "x s"},
        {"a form longer than the text", {"longsecret"}, "lon", true, "********"},
        {"a whole form at a cut", {"secret"}, "x secret", true, "x ********"},
        // A form of one or two characters counts whole, and where it stands apart.
        {"short password alone", {"a"}, "bad password \"a\"", false, "bad password \"********\""},
        {"short password at both ends", {"ab"}, "ab tab ab_ ab", false, "******** tab ab_ ********"},
        {"short password next to non-ASCII", {"a"}, "\xc3\xa9" "a a\xc3\xa9", false, "\xc3\xa9" "a a\xc3\xa9"},
        {"no first part of a short form at a cut", {"ab"}, "x a", true, "x a"},
        {"short password, long encoded form", {"a!", "a%21"}, "p=a%21 and a!", false, "p=******** and ********"},
        // No form: the text as it came.
        {"no secret", {"secret"}, "HTTP/1.1 401 Unauthorized\r\n", true, "HTTP/1.1 401 Unauthorized\r\n"},
        {"no forms at all", {}, "s3cr3t", true, "s3cr3t"},
        {"empty form", {""}, "text", true, "text"},
        {"empty text", {"secret"}, "", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(masked(c.forms, c.text, c.cut), c.shown);
    }
}

// As a property: for sets of secrets that share text, short ones among them,
// every form cut at every position where the library cuts, whole, repeated
// and overlapping itself, shows no three of its characters; and text with no
// form (if it holds short forms inside words) comes back as it is.
TEST_F(Redact, NoThreeCharactersOfASecretAtAnyCut) {
    const std::vector<std::vector<std::string>> sets = {
        hash_pw, bang_pw, admin, {"a"}, {"ab", "dTphYg=="}, {"xyxy"}, {"aaa"}, {"x!", "x%21", "dTp4IQ=="},
        {"secret", "tok-secret-9", "secret2"},
    };
    const std::vector<std::string> fillers = {"HTTP/1.1 401 Unauthorized: ", "database not found: \"database_a\" ",
                                              "Content-Type: application/json\r\n", ""};
    for (const auto &forms : sets) {
        for (const std::string &filler : fillers) {
            SCOPED_TRACE(forms[0] + " after \"" + filler + "\"");
            ASSERT_EQ(shown_part(filler, forms), "") << "the filler must hold no part of the secrets";
            EXPECT_EQ(masked(forms, filler, false), filler);
            EXPECT_EQ(masked(forms, filler, true), filler);
            for (const std::string &f : forms) {
                SCOPED_TRACE(f);
                for (size_t k = 1; k <= f.size(); ++k) {
                    EXPECT_EQ(shown_part(masked(forms, filler + f.substr(0, k), true), forms), "") << k;
                }
                std::vector<std::string> texts = {filler + f, filler + f + " " + filler, filler + f + f};
                // Two occurrences that overlap by each border of f.
                for (size_t b = 1; b < f.size(); ++b) {
                    if (f.compare(0, b, f, f.size() - b, b) == 0) texts.push_back(filler + f + f.substr(b) + ".");
                }
                for (const std::string &text : texts) {
                    EXPECT_EQ(shown_part(masked(forms, text, false), forms), "") << text;
                }
            }
        }
    }
}

// The ways a server echoes a secret, each through a push, at trace levels 1
// and 2 (the received-bytes trace, the status line and the reason): in a
// status line that the library's 1,023-byte window cuts at every position of
// every form, in a JSON string that ends (no closing quote) at every
// position, in the X-Influxdb-Error header, and in a status line and a JSON
// string whole, spelt with an escape, or after an escape that takes in its
// first byte.
TEST_F(Redact, EchoedSecretsNeverReachStderr) {
    struct Setup {
        const char *user, *password, *token;
        bool basic;
        std::vector<std::string> forms;  // as the library masks them
    };
    const std::vector<Setup> setups = {
        {"u", "s3cr3t#s3", "", true, {"s3cr3t#s3", "s3cr3t%23s3", "dTpzM2NyM3QjczM="}},
        {"u", "ab!ab", "", false, {"ab!ab", "ab%21ab"}},
        {"admin", "admin", "admin-9f8e7d6c5b4a3e2d1c0b9a8f7e6d5c4b", true,
         {"admin", "admin-9f8e7d6c5b4a3e2d1c0b9a8f7e6d5c4b", "YWRtaW46YWRtaW4="}},
    };
    for (const Setup &s : setups) {
        struct Echo {
            std::string reply;
            bool escaped;  // the reply's own bytes hold parts of the form only, which its trace shows
        };
        std::vector<Echo> replies;
        for (const std::string &f : s.forms) {
            for (size_t k = 1; k <= f.size(); ++k) {
                replies.push_back({"HTTP/1.1 400 " + std::string(1023 - 13 - k, '.') + f + "\r\nContent-Length: 0\r\n\r\n", false});
                const std::string body = "{\"error\":\"bad " + f.substr(0, k);
                replies.push_back({"HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body, false});
            }
            replies.push_back({"HTTP/1.1 401 Unauthorized\r\nX-Influxdb-Error: bad " + f + " here\r\n\r\n", false});
            // In a JSON string as it is, spelt with an escape, and with its
            // first byte taken into an escape before it.
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(f[0]));
            std::vector<std::string> strings = {f + ".", escape + f.substr(1)};
            if (isxdigit(static_cast<unsigned char>(f[0]))) strings.push_back("\\uaaa" + f);
            for (const std::string &string : strings) {
                const std::string body = "{\"error\":\"bad " + string + "\"}";
                replies.push_back({"HTTP/1.1 401 " + f + "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body, string[0] == '\\'});
            }
        }
        for (const Echo &echo : replies) {
            for (int level : {1, 2}) {
                SCOPED_TRACE(s.password + (" at level " + std::to_string(level)) + ", reply:\n" + echo.reply);
                ic::reset_state();
                FakeServer server(answering({echo.reply}));
                ic_influx_database("127.0.0.1", server.port(), "tcp");
                ic_influx_userpw(s.user, s.password);
                ic_token(s.token);
                ic_basic_auth(s.basic ? 1 : 0);
                ic_measure("m");
                ic_long("v", 1);
                ic_measureend();
                ic_debug(level);
                std::string err = push_captured([&] { server.connected(); });
                ic_debug(0);
                const size_t report = err.find("code 40");
                ASSERT_NE(report, std::string::npos) << err;
                if (echo.escaped) err.erase(0, report);
                // The trace of the request names the port, whose digits are no secret's.
                const std::string port = std::to_string(server.port());
                for (size_t at; (at = err.find(port)) != std::string::npos;) err.replace(at, port.size(), "PORT");
                EXPECT_EQ(shown_part(err, s.forms), "") << err;
            }
        }
    }
}

// The cases as they reach stderr: text that holds a short password
// inside its words is printed as it came, and a token that starts with the
// password is masked whole.
TEST_F(Redact, ShortPasswordAndSharedTextOnStderr) {
    auto with_body = [](const std::string &status, const std::string &body) {
        return status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::string not_found = with_body("HTTP/1.1 404 Not Found", "{\"error\":\"database not found: \\\"database_a\\\"\"}");
    const std::string bad_token =
        with_body("HTTP/1.1 401 Unauthorized", "{\"error\":\"token admin-9f8e7d6c5b4a39281706f5e4d3c2b1a0 is not valid\"}");
    std::string masked_token = bad_token;
    masked_token.replace(masked_token.find("admin-"), 38, "********");
    struct Case {
        const char *user, *password, *token;
        std::string reply;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"u", "a", "", not_found,
         "received bytes=" + std::to_string(not_found.size()) + " data=<" + ic_test::traced(not_found) + ">\n"
         "code 404 -->HTTP/1.1 404 Not Found<--\nreason -->database not found: \"database_a\"<--\n"},
        {"admin", "admin", "admin-9f8e7d6c5b4a39281706f5e4d3c2b1a0", bad_token,
         "received bytes=" + std::to_string(bad_token.size()) + " data=<" + ic_test::traced(masked_token) + ">\n"
             "code 401 -->HTTP/1.1 401 Unauthorized<--\nreason -->token ******** is not valid<--\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        ic::reset_state();
        FakeServer server(answering({c.reply}));
        ic_influx_database("127.0.0.1", server.port(), "tcp");
        ic_influx_userpw(c.user, c.password);
        ic_token(c.token);
        ic_measure("m");
        ic_long("v", 1);
        ic_measureend();
        ic_debug(1);
        const std::string err = push_captured([&] { server.connected(); });
        ic_debug(0);
        EXPECT_THAT(err, testing::HasSubstr(c.shown));
    }
}

// What the blocks freed through ic::free_call still held.
std::vector<std::string> freed;
void recording_free(void *block, size_t size) {
    freed.emplace_back(static_cast<const char *>(block), size);
    free(block);
}

// A secret replaced, grown or reset leaves none of its bytes behind: not
// after a shorter one in the same buffer, not in the inline room it grew
// out of, not in a heap block it left; nor do the request header (long
// credentials put it on the heap) and the masks' copies of the secrets.
TEST_F(Redact, SecretsWipedWhereReplacedOrFreed) {
    const std::string long_pw = "Old-pw-" + std::string(300, 'Q');
    const std::string longer_pw = "New-pw-" + std::string(3000, 'Z');
    freed.clear();
    ic::free_call = recording_free;

    ic_influx_userpw("u", "Old-pw-of-40-characters-for-the-small");
    ic_token("Old-token-of-30-characters");
    ic_influx_userpw("u", "pw");
    ic_token("t");
    for (const ic::name_text *t : {&ic::influx_password, &ic::token}) {
        EXPECT_EQ(std::string(t->text + t->len, t->cap - t->len), std::string(t->cap - t->len, '\0'));
    }
    ic_influx_userpw("u", long_pw.c_str());  // from the inline room to the heap
    EXPECT_EQ(std::string(ic::influx_password.small, sizeof ic::influx_password.small),
              std::string(sizeof ic::influx_password.small, '\0'));
    ic_influx_userpw("u", longer_pw.c_str());  // to a larger block
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].find("Old-pw"), std::string::npos);
    EXPECT_EQ(freed[0].find("QQQ"), std::string::npos);

    // A push whose header is on the heap, to a server that echoes the
    // password, with Basic on: every block it frees is wiped.
    ic_token("");
    FakeServer server(answering({"HTTP/1.1 401 " + longer_pw + "\r\nX-Influxdb-Error: " + longer_pw + "\r\n\r\n"}));
    ic_influx_database("127.0.0.1", server.port(), "tcp");
    ic_measure("m");
    ic_long("v", 1);
    ic_measureend();
    freed.clear();
    push_captured([&] { server.connected(); });
    ic_basic_auth(1);
    ic_measure("m");
    ic_long("v", 1);
    ic_measureend();
    FakeServer again(answering({"HTTP/1.1 401 Unauthorized\r\nX-Influxdb-Error: " + longer_pw + "\r\n\r\n"}));
    ic_influx_database("127.0.0.1", again.port(), "tcp");
    push_captured([&] { again.connected(); });
    EXPECT_GE(freed.size(), 4u);  // the header twice, the masks' copies at least twice
    for (const std::string &block : freed) {
        EXPECT_EQ(block.find("ZZZ"), std::string::npos);
        EXPECT_EQ(block.find("WlpaWlpa"), std::string::npos);  // the base64 of ZZZZZZ in the Basic credential
    }

    // The reset wipes what it frees.
    freed.clear();
    ic::reset_state();
    ASSERT_FALSE(freed.empty());
    for (const std::string &block : freed) EXPECT_EQ(block.find("ZZZ"), std::string::npos);
    const size_t before = freed.size();
    ASSERT_NE(ic::free_call, &recording_free);
    void *block = malloc(1);
    ic::free_call(block, 1);  // the plain free again
    EXPECT_EQ(freed.size(), before);
}

}  // namespace
