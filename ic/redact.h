// The server's text made safe to print: every form of every secret masked,
// and the bytes that could move a terminal shown escaped.
#ifndef IC_REDACT_H
#define IC_REDACT_H

#include <cstddef>
#include <string>

namespace ic {

// One text that is never shown: a secret in one of the forms a server may
// echo it in.
struct secret_form {
    const char *text;
    size_t len;
};

// Marks (sets to 1) in marks[0, n) every byte of text that an occurrence of
// a form covers, and with `cut` (the text ends where the library stopped
// reading or cut it) those of the longest first part of a form that ends
// it. Occurrences may overlap. A form is looked for in the text as it is
// and in three readings of it, each byte of a reading marking the bytes it
// was read from: percent-decoded (%XX with either case of hex, '+' as a
// space), percent-decoded with '+' as itself, and with JSON's escapes
// decoded (\uXXXX, \" and the others). At a cut, an escape that the cut
// left unfinished is marked when the byte before it is. A form of one or
// two characters counts only whole and where it stands apart (no letter,
// digit, '_' or non-ASCII byte next to it): inside a word it tells nothing.
void mark_forms(const char *text, size_t n, const secret_form *forms, size_t count, bool cut, char *marks);
// The same for every secret in force, in each of its forms: the password as
// it is and percent-encoded, the token, the Basic credential, and the
// proxy's password and credential. Its copies of the secrets are wiped
// before they are freed.
void mark_secrets(const char *text, size_t n, bool cut, char *marks);

// How text from outside is printed.
enum class shown_as {
    as_is,  // the masks alone
    line,   // controls and bytes that are not UTF-8 as \xNN (see escaped)
    trace,  // the same, with CR and LF as \r and \n
};

// text as it may be printed: each run of marked bytes as one mask (never
// escaped), the rest as `how` says. Text with no byte marked and nothing to
// escape comes back as it is.
std::string with_masks(const char *text, size_t n, const char *marks, shown_as how);

// text with C0 controls, DEL, C1 controls (U+0080..U+009F, each of their
// two bytes) and every byte that does not start a well-formed UTF-8
// character (an overlong or cut sequence, a surrogate, a stray continuation
// byte) as \xNN, lower-case; with `trace`, CR and LF as \r and \n. The rest
// as it came.
std::string escaped(const char *text, size_t n, bool trace);

// mark_forms, then with_masks as_is.
std::string masked_text(const char *text, size_t n, const secret_form *forms, size_t count, bool cut);
// Text from the server as it may be printed: mark_secrets, then with_masks.
std::string shown_text(const char *text, size_t n, shown_as how, bool cut = false);

}  // namespace ic

#endif  // IC_REDACT_H
