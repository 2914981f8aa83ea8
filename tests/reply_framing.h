// Replies whose bytes decide whether they are a reply at all and whether
// their connection may carry the next request: one table, which the
// keep-alive tests play through a plain peer and the HTTPS tests through a
// TLS one, each with the same outcome.
#ifndef IC_TEST_REPLY_FRAMING_H
#define IC_TEST_REPLY_FRAMING_H

#include <cstddef>
#include <string>
#include <vector>

#include "ic.h"

namespace ic_test {

// The bytes of a literal, NULs included.
template <size_t N>
std::string bytes_of(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// Three pushes of one line each under ic_keep_alive, against a peer that
// keeps its connections open and answers request n with replies[n] (the
// last one those after).
struct FramingCase {
    const char *label;
    std::vector<std::string> replies;
    std::vector<int> statuses;  // of each push
    int connections;            // that carried the three
    std::string report = "";    // how the first push's stderr starts ("" for silence)
    // Over TLS the bytes past the reply wait in TLS's buffer when its end
    // is judged: its connection is closed at once, where a plain one is
    // closed at the next push (the socket then shows them).
    bool tls_closes_at_once = false;
};

inline std::vector<FramingCase> framing_cases() {
    const std::string ok_204 = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    const std::string ok_200 = "code 200 -->HTTP/1.1 200 OK<--\n";
    const std::string unavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    auto chunked = [](const std::string &size_line, const std::string &rest = "{\"a\"\r\n0\r\n\r\n") {
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line + "\r\n" + rest;
    };
    auto with_length = [](const std::string &lengths) {
        return "HTTP/1.1 200 OK\r\n" + lengths + "\r\n{}";
    };
    // A 204 whose header fills the first read (1,023 bytes) and a stray
    // reply after it in the same write (or TLS record).
    std::string padded = "HTTP/1.1 204 No Content\r\nX-Pad: \r\n\r\n";
    padded.insert(padded.find("\r\n\r\n"), 1023 - padded.size(), 'p');
    const std::vector<int> no_reply(3, IC_PUSH_NO_REPLY);
    const std::vector<int> all_204(3, 204);
    const std::vector<int> all_200(3, 200);
    return {
        {"a stray reply after one that fills the first read",
         {padded + "HTTP/1.1 204 No Content\r\n\r\n", unavailable},
         {204, 503, 503},
         2,
         "",
         true},
        // Control characters in the status line make it none (a tab may stand in its reason).
        {"NUL after the status code", {bytes_of("HTTP/1.1 202\0 Accepted\r\nContent-Length: 0\r\n\r\n")}, no_reply,
         3, "code 0 -->HTTP/1.1 202\\x00 Accepted<--\n"},
        {"NUL before a Content-Length in the status line",
         {bytes_of("HTTP/1.1 200 OK\0Content-Length: 0\r\n\r\n")}, no_reply, 3,
         "code 0 -->HTTP/1.1 200 OK\\x00Content-Length: 0<--\n"},
        {"ESC in the status line", {"HTTP/1.1 204 No\x1b[2JContent\r\nContent-Length: 0\r\n\r\n"}, no_reply, 3,
         "code 0 -->HTTP/1.1 204 No\\x1b[2JContent<--\n"},
        {"DEL in the status line", {"HTTP/1.1 204 No\x7f" "Content\r\nContent-Length: 0\r\n\r\n"}, no_reply, 3,
         "code 0 -->HTTP/1.1 204 No\\x7fContent<--\n"},
        {"a bare CR in the status line", {"HTTP/1.1 204 No\rContent-Length: 0\r\n\r\n"}, no_reply, 3,
         "code 0 -->HTTP/1.1 204 No\\x0dContent-Length: 0<--\n"},
        {"a tab in the reason phrase", {"HTTP/1.1 204 No\tContent\r\nContent-Length: 0\r\n\r\n"}, all_204, 1},
        // In a header, NUL and a bare CR make the reply none; other controls may stay.
        {"NUL in a header", {bytes_of("HTTP/1.1 204 No Content\r\nX-A: a\0b\r\n\r\n")}, no_reply, 3,
         "code 0 -->HTTP/1.1 204 No Content<--\n"},
        {"a bare CR in a header", {"HTTP/1.1 204 No Content\r\nX-A: a\rb\r\n\r\n"}, no_reply, 3,
         "code 0 -->HTTP/1.1 204 No Content<--\n"},
        {"another control in a header", {"HTTP/1.1 204 No Content\r\nX-A: a\x01\x7f" "b\r\n\r\n"}, all_204, 1},
        // Lengths that differ leave the body's end in doubt: judged, not kept.
        {"two lengths that differ", {with_length("Content-Length: 2\r\nContent-Length: 3\r\n")}, all_200, 3, ok_200},
        {"a list of lengths that differ", {with_length("Content-Length: 2, 3\r\n")}, all_200, 3, ok_200},
        {"the same length twice", {with_length("Content-Length: 2\r\nContent-Length: 2\r\n")}, all_200, 1, ok_200},
        {"a list of the same length", {with_length("Content-Length: 2 , 2\r\n")}, all_200, 1, ok_200},
        // Chunk extensions as RFC 9112 has them, or the connection goes.
        {"chunk extensions", {chunked("4 ;a=b;c ; d = \"x \\\" y\"", "{\"a\"\r\n0;last=\"\"\r\n\r\n")}, all_200, 1, ok_200},
        {"text after a chunk size", {chunked("4 x")}, all_200, 3, ok_200},
        {"blanks after a chunk size", {chunked("4 ")}, all_200, 3, ok_200},
        {"a chunk extension without a name", {chunked("4;=x")}, all_200, 3, ok_200},
        {"a chunk extension value of two words", {chunked("4;a=b c")}, all_200, 3, ok_200},
        {"a chunk extension string not closed", {chunked("4;a=\"b")}, all_200, 3, ok_200},
        // The data of a chunk ends in CR LF.
        {"chunk data with no line end", {chunked("4", "{\"a\"0\r\n\r\n")}, all_200, 3, ok_200},
        {"chunk data ended by LF alone", {chunked("4", "{\"a\"\n0\r\n\r\n")}, all_200, 3, ok_200},
        {"chunk data ended by CR and another byte", {chunked("4", "{\"a\"\r0\r\n\r\n")}, all_200, 3, ok_200},
        {"the reply kept whole", {ok_204}, all_204, 1},
    };
}

}  // namespace ic_test

#endif  // IC_TEST_REPLY_FRAMING_H
