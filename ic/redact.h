// The server's text made safe to print: every form of every secret masked.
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
// it. Occurrences may overlap. A form of one or two characters counts only
// whole and where it stands apart (no letter, digit, '_' or non-ASCII byte
// next to it): inside a word it tells nothing.
void mark_forms(const char *text, size_t n, const secret_form *forms, size_t count, bool cut, char *marks);
// The same for every secret in force, in each of its forms: the password as
// it is and percent-encoded, the token, the Basic credential. Its copies of
// the secrets are wiped before they are freed.
void mark_secrets(const char *text, size_t n, bool cut, char *marks);

// text as it may be printed: each run of marked bytes as one mask, and with
// `controls`, control characters as spaces. Text with no byte marked comes
// back as it is.
std::string with_masks(const char *text, size_t n, const char *marks, bool controls);

// mark_forms, then with_masks without `controls`.
std::string masked_text(const char *text, size_t n, const secret_form *forms, size_t count, bool cut);
// Text from the server as it may be printed: mark_secrets, then with_masks.
std::string shown_text(const char *text, size_t n, bool controls, bool cut = false);

}  // namespace ic

#endif  // IC_REDACT_H
