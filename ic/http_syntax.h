// HTTP/1.1's syntax in a reply's bytes: the status line, the header's end
// and fields, Content-Length, the chunked framing and dates. Nothing is read.
#ifndef IC_HTTP_SYNTAX_H
#define IC_HTTP_SYNTAX_H

#include <strings.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace ic {

// The length of the status line at the start of b (n bytes): up to its
// first LF, or all of b when none came (`ended` says which), without a CR
// that ends it.
size_t line_length(const char *b, size_t n, bool &ended);

// The status of a well-formed "HTTP/1.1 NNN" line of len bytes (no control
// character in it but a tab, which RFC 9112 lets stand in its reason
// phrase), or with `any_minor` of an "HTTP/1.0 NNN" one too; 0 for anything
// else.
int status_code(const char *line, size_t len, bool any_minor);

// Where the header ends (the index of the body), or 0 while it has not.
size_t header_end(const char *b, size_t n);

// Whether the header lines (after the status line, to the blank line or as
// far as they came) hold no NUL and no CR but one before an LF (RFC 9110
// 5.5); a CR that ends what came is not judged yet.
bool header_clean(const char *b, size_t n);

// Whether a_len bytes at a are `name`, in any case.
inline bool same_name(const char *a, size_t a_len, const char *name) {
    return a_len == strlen(name) && strncasecmp(a, name, a_len) == 0;
}

// Calls `each` with the value (without surrounding blanks) of every header
// `name` in the header that starts at `header` (its status line first) and
// ends at `end`, in order, until it returns false.
template <typename Each>
void each_header(const char *header, size_t end, const char *name, Each each) {
    const void *lf = memchr(header, '\n', end);
    if (lf == nullptr) return;
    size_t line = static_cast<size_t>(static_cast<const char *>(lf) - header) + 1;  // past the status line
    while (line < end) {
        const char *text = header + line;
        const char *nl = static_cast<const char *>(memchr(text, '\n', end - line));
        const size_t line_len = nl ? static_cast<size_t>(nl - text) : end - line;
        const char *colon = static_cast<const char *>(memchr(text, ':', line_len));
        if (colon != nullptr && same_name(text, static_cast<size_t>(colon - text), name)) {
            const char *v = colon + 1;
            const char *v_end = text + line_len;
            while (v < v_end && (*v == ' ' || *v == '\t')) ++v;
            while (v_end > v && (v_end[-1] == '\r' || v_end[-1] == ' ' || v_end[-1] == '\t')) --v_end;
            if (!each(v, static_cast<size_t>(v_end - v))) return;
        }
        line += line_len + 1;
    }
}

// The value of the first header `name`, or false.
bool header_value(const char *header, size_t end, const char *name, const char *&value, size_t &len);

// Whether some `name` header holds `token` in its comma-separated list.
bool header_has_token(const char *header, size_t end, const char *name, const char *token);

// What the Content-Length headers say, each a number or a list of them
// (RFC 9110 8.6): none, one length, or lengths that differ or cannot be
// read, which leave the body's end in doubt.
enum class length_said { none, one, in_doubt };
length_said content_length(const char *header, size_t end, unsigned long long &length);

// Whether the first Transfer-Encoding header is "chunked".
bool is_chunked(const char *header, size_t end);

// The data of a chunked body in t[0, n), as far as its framing can be read:
// a size in hex (the rest of its line passed over), the data, then CR LF or
// LF. `at` holds where each byte of data stands in t; `whole` that the last
// chunk (size 0) came, `broken` that bytes came where the framing cannot be
// read (more would not mend it).
struct chunk_data {
    std::string data;
    std::vector<size_t> at;
    bool whole = false;
    bool broken = false;
};
chunk_data dechunk(const char *t, size_t n);

// Whether a chunk-size line (without its line end) is as RFC 9112 7.1.1
// has it: hex digits, then extensions, each `BWS ";" BWS name [BWS "=" BWS
// value]`, a name a token and a value a token or a quoted string. Its size
// goes to `size`; false too for a size over `most`.
bool chunk_size_line(const std::string &line, size_t most, size_t &size);

// The digits of n characters at p as a number (at most 10 of them), or -1.
long long digits_value(const char *p, size_t n);

// An HTTP date in any of its three forms (RFC 9110: "Sun, 06 Nov 1994
// 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37
// 1994") as seconds since the epoch, or -1. Read here, not by strptime,
// whose names follow the caller's locale.
long long http_date(const char *text, size_t n);

}  // namespace ic

#endif  // IC_HTTP_SYNTAX_H
