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

// How a server may echo a secret: percent-encoded in lower case, as a form
// ('+' for a space), with '+' left as it is, and in JSON's \u escapes.
enum class Encoding { percent_lower, form, percent_keeping_plus, json };
const Encoding encodings[] = {Encoding::percent_lower, Encoding::form, Encoding::percent_keeping_plus, Encoding::json};

std::string encoded(const std::string &text, Encoding e) {
    std::string out;
    char buf[8];
    for (unsigned char c : text) {
        if (e == Encoding::json) {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
                   (c == '+' && e == Encoding::percent_keeping_plus)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && e == Encoding::form) {
            out.push_back('+');
        } else {
            snprintf(buf, sizeof buf, "%%%02x", c);
            out += buf;
        }
    }
    return out;
}

// Text as the server meant it, read back from the encoding; escapes cut
// short stay as they are.
std::string decoded(const std::string &text, Encoding e) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (e == Encoding::json && text.compare(i, 2, "\\u") == 0 && i + 6 <= text.size() &&
            isxdigit(static_cast<unsigned char>(text[i + 2])) && isxdigit(static_cast<unsigned char>(text[i + 5]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 4), nullptr, 16)));
            i += 5;
        } else if (e != Encoding::json && text[i] == '%' && i + 3 <= text.size() &&
                   isxdigit(static_cast<unsigned char>(text[i + 1])) && isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(e == Encoding::form && text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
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
        // In the text's readings: percent-decoded (hex in either case, '+' a
        // space or itself) and JSON-unescaped; an escape that a cut left
        // unfinished after a first part of a form goes with it.
        {"percent-encoded in lower case", {"pa/ss word42"}, "p=pa%2fss%20word42&", false, "p=********&"},
        {"form-encoded", {"pa/ss word42"}, "p=pa%2Fss+word42&", false, "p=********&"},
        {"a literal '+' with percent escapes", {"tok/en+1"}, "t=tok%2fen+1 ", false, "t=******** "},
        {"JSON escapes", {"pa/ss"}, "bad \\u0070a\\/ss\\u0021", false, "bad ********\\u0021"},
        {"a surrogate pair", {"x\xf0\x9f\x98\x80y"}, "\\u0078\\ud83d\\ude00y!", false, "********!"},
        {"a percent escape left unfinished", {"pa/ss word42"}, "p=pa%2fss%2", true, "p=********"},
        {"a JSON escape left unfinished", {"pa/ss word42"}, "p=\\u0070\\u0061\\u002", true, "p=********"},
        {"a surrogate pair left unfinished", {"x\xf0\x9f\x98\x80y"}, "a x\\ud83d\\ude0", true, "a ********"},
        {"no unfinished escape without a first part", {"pa/ss word42"}, "p=%2", true, "p=%2"},
        {"an unfinished escape, not cut", {"pa/ss word42"}, "p=pa%2", false, "p=pa%2"},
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
// and overlapping itself, shows no three of its characters; so does every
// form as a server may encode it (percent-encoded in lower case, as a form,
// in JSON's escapes), read back as the server meant it; and text with no
// form (if it holds short forms inside words) comes back as it is.
TEST_F(Redact, NoThreeCharactersOfASecretAtAnyCut) {
    const std::vector<std::vector<std::string>> sets = {
        hash_pw, bang_pw, admin, {"a"}, {"ab", "dTphYg=="}, {"xyxy"}, {"aaa"}, {"x!", "x%21", "dTp4IQ=="},
        {"secret", "tok-secret-9", "secret2"},
        // A password with a space and hex letters in its encoding, and a
        // token with a literal '+'.
        {"pa/ss word42", "pa%2Fss%20word42", "tok/en+1"},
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
                for (Encoding e : encodings) {
                    const std::string v = encoded(f, e);
                    for (size_t k = 1; k <= v.size(); ++k) {
                        const std::string shown = masked(forms, filler + v.substr(0, k), true);
                        EXPECT_EQ(shown_part(shown, forms), "") << v.substr(0, k);
                        EXPECT_EQ(shown_part(decoded(shown, e), {f}), "") << v.substr(0, k) << " shown as " << shown;
                    }
                    const std::string whole = masked(forms, filler + v + " " + v, false);
                    EXPECT_EQ(shown_part(decoded(whole, e), {f}), "") << v << " shown as " << whole;
                }
            }
        }
    }
}

// The ways a server echoes a secret, each through a push, at trace levels 1
// and 2 (the received-bytes trace, the status line and the reason): in a
// status line that the library's 1,023-byte window cuts at every position of
// every form, in a JSON string that ends (no closing quote) at every
// position, in a chunked body whose chunks part at every position, in the
// X-Influxdb-Error header (also spelt in JSON's escapes), and in a status
// line and a JSON string whole, spelt with an escape, or after an escape
// that takes in its first byte; each form as it is and as a server may
// encode it.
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
        {"u", "pa/ss word42", "tok/en+1", false, {"pa/ss word42", "pa%2Fss%20word42", "tok/en+1"}},
    };
    auto hex = [](size_t n) {
        char text[24];
        snprintf(text, sizeof text, "%zx", n);
        return std::string(text);
    };
    for (const Setup &s : setups) {
        // Each form as it is, and as a server may encode it: how it is read
        // back to be looked for on stderr.
        std::vector<std::pair<std::string, const Encoding *>> echoed;
        for (const std::string &f : s.forms) {
            echoed.emplace_back(f, nullptr);
            for (const Encoding &e : encodings) {
                if (encoded(f, e) != f) echoed.emplace_back(encoded(f, e), &e);
            }
        }
        for (const auto &[f, encoding] : echoed) {
            std::vector<std::string> replies;
            for (size_t k = 1; k <= f.size(); ++k) {
                replies.push_back("HTTP/1.1 400 " + std::string(1023 - 13 - k, '.') + f + "\r\nContent-Length: 0\r\n\r\n");
                const std::string body = "{\"error\":\"bad " + f.substr(0, k);
                replies.push_back("HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                  body);
                // Two chunks that part after the form's first k bytes.
                const std::string first = "{\"error\":\"p=" + f.substr(0, k);
                const std::string second = f.substr(k) + "\"}";
                replies.push_back("HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(first.size()) +
                                  "\r\n" + first + "\r\n" + hex(second.size()) + "\r\n" + second + "\r\n0\r\n\r\n");
            }
            replies.push_back("HTTP/1.1 401 Unauthorized\r\nX-Influxdb-Error: bad " + f + " here\r\n\r\n");
            replies.push_back("HTTP/1.1 401 Unauthorized\r\nX-Influxdb-Error: bad " + encoded(f, Encoding::json) + " here\r\n\r\n");
            // In a JSON string as it is, spelt with an escape, and with its
            // first byte taken into an escape before it (an encoded form as it
            // is only: escaped once more, it would take two readings).
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(f[0]));
            std::vector<std::string> strings = {f + "."};
            if (encoding == nullptr) strings.push_back(escape + f.substr(1));
            if (encoding == nullptr && isxdigit(static_cast<unsigned char>(f[0]))) strings.push_back("\\uaaa" + f);
            for (const std::string &string : strings) {
                const std::string body = "{\"error\":\"bad " + string + "\"}";
                replies.push_back("HTTP/1.1 401 " + f + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            }
            for (const std::string &reply : replies) {
                // Level 2 shows the status line once more: the forms as they are
                // are tried there, the encoded ones at level 1.
                for (int level = 1; level <= (encoding == nullptr ? 2 : 1); ++level) {
                    SCOPED_TRACE(s.password + (" at level " + std::to_string(level)) + ", reply:\n" + reply);
                    ic::reset_state();
                    FakeServer server(answering({reply}));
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
                    ASSERT_NE(err.find("code 40"), std::string::npos) << err;
                    // The trace of the request names the port, whose digits are no secret's.
                    const std::string port = std::to_string(server.port());
                    for (size_t at; (at = err.find(port)) != std::string::npos;) err.replace(at, port.size(), "PORT");
                    EXPECT_EQ(shown_part(err, s.forms), "") << err;
                    if (encoding != nullptr) {
                        EXPECT_EQ(shown_part(decoded(err, *encoding), s.forms), "") << err;
                    }
                }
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

// What is shown of the server's bytes: C0 controls, DEL, C1 controls and
// bytes that are not UTF-8 as \xNN, the rest as it came; in a trace CR and
// LF as \r and \n. A mask is never escaped, and a character it cuts is no
// longer whole.
TEST_F(Redact, ServerBytesShownEscaped) {
    struct Case {
        const char *label;
        std::string text;
        std::string line;   // as a status line or a reason shows it
        std::string trace = "";  // as the received-bytes trace shows it ("": as the line)
    };
    const std::vector<Case> cases = {
        {"printable ASCII, a backslash too", "a b~\\x41", "a b~\\x41"},
        {"C0 controls", std::string("\0\x01\x1b[2J\x1f", 7), "\\x00\\x01\\x1b[2J\\x1f"},
        {"tab", "a\tb", "a\\x09b"},
        {"CR and LF", "a\r\nb\n", "a\\x0d\\x0ab\\x0a", "a\\r\\nb\\n"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 controls", "\xc2\x80.\xc2\x9b.\xc2\x9f", "\\xc2\\x80.\\xc2\\x9b.\\xc2\\x9f"},
        {"the characters after C1", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
        {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf"},
        {"overlong forms", "\xc0\x80.\xc1\xbf.\xe0\x9f\xbf.\xf0\x8f\xbf\xbf",
         "\\xc0\\x80.\\xc1\\xbf.\\xe0\\x9f\\xbf.\\xf0\\x8f\\xbf\\xbf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80.\xf5\x80", "\\xf4\\x90\\x80\\x80.\\xf5\\x80"},
        {"a sequence cut at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"a sequence cut by ASCII", "\xe2\x82x\xf0\x9f\x98", "\\xe2\\x82x\\xf0\\x9f\\x98"},
        {"stray continuation bytes", "\x80\xbf", "\\x80\\xbf"},
        {"bytes never in UTF-8", "\xfe\xff", "\\xfe\\xff"},
        {"raw 0x9b alone", "A\x9b" "B", "A\\x9bB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ic::escaped(c.text.data(), c.text.size(), false), c.line);
        EXPECT_EQ(ic::escaped(c.text.data(), c.text.size(), true), c.trace.empty() ? c.line : c.trace);
    }
    struct Masked {
        const char *label;
        std::string text;
        std::string shown;
    };
    const std::vector<Masked> masked_cases = {
        {"escaped bytes on both sides of a mask", "\x1bsecret\x1b", "\\x1b********\\x1b"},
        {"a character whose end a mask took", "\xc3\xa9secret", "\\xc3********"},
        {"a character whose start a mask took", "secret\xa9z", "********\\xa9z"},
    };
    const std::vector<std::string> forms = {"secret", "\xa9secret", "secret\xc3"};
    for (const Masked &c : masked_cases) {
        SCOPED_TRACE(c.label);
        std::vector<ic::secret_form> f;
        for (const std::string &form : forms) f.push_back({form.data(), form.size()});
        std::vector<char> marks(c.text.size(), 0);
        ic::mark_forms(c.text.data(), c.text.size(), f.data(), f.size(), false, marks.data());
        EXPECT_EQ(ic::with_masks(c.text.data(), c.text.size(), marks.data(), ic::shown_as::line), c.shown);
    }
}

// Through a push: the server's bytes are escaped in the status line, the
// reason and the trace of what came, which stays one line and counts the
// bytes as read.
TEST_F(Redact, ServerBytesEscapedOnStderr) {
    static const char bytes[] = "HTTP/1.1 400 Bad \xc2\x9b" "2J\xff\r\nX-Influxdb-Error: a\x1b[2Jb\xc2\x9b" "c\r\n"
                                "X-Other: \x01\r\nContent-Length: 2\r\n\r\n\0\x01";
    const std::string reply(bytes, sizeof bytes - 1);
    FakeServer server(answering({reply}));
    ic_influx_database("127.0.0.1", server.port(), "tcp");
    ic_measure("m");
    ic_long("v", 1);
    ic_measureend();
    ic_debug(1);
    const std::string err = push_captured([&] { server.connected(); });
    ic_debug(0);
    EXPECT_THAT(err, testing::HasSubstr("\nreceived bytes=" + std::to_string(reply.size()) +
                                        " data=<HTTP/1.1 400 Bad \\xc2\\x9b2J\\xff\\r\\nX-Influxdb-Error: "
                                        "a\\x1b[2Jb\\xc2\\x9bc\\r\\nX-Other: \\x01\\r\\nContent-Length: 2\\r\\n\\r\\n\\x00\\x01>\n"
                                        "code 400 -->HTTP/1.1 400 Bad \\xc2\\x9b2J\\xff<--\n"
                                        "reason -->a\\x1b[2Jb\\xc2\\x9bc<--\n"));
    for (char c : {'\x1b', '\x01', '\x9b', '\xff', '\0'}) EXPECT_EQ(err.find(c), std::string::npos) << static_cast<int>(c);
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
