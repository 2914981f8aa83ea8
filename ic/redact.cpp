// The server's text made safe to print: every form of every secret masked
// together, in the text and in its decoded readings, its copies of the
// secrets wiped; and what is left shown escaped where it could move a
// terminal.
#include "redact.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "format.h"
#include "request.h"
#include "state.h"

namespace ic {
namespace {
// The secrets in force, each in every form the server may echo it in, in
// blocks of their own that are wiped when they go.
class secret_forms {
  public:
    // One line for each secret.
    secret_forms() {
        add_with_encoded(influx_password);  // as given, and as p= sends it
        add(text_of(token), token.len);
        if (basic_auth != 0) add_basic(influx_username, influx_password);
        if (proxy_auth != 0) {
            add_with_encoded(proxy_password);
            add_basic(proxy_username, proxy_password);
        }
    }
    ~secret_forms() {
        for (const block_room &b : blocks_) wipe_and_free(b.block, b.room);
    }
    secret_forms(const secret_forms &) = delete;
    secret_forms &operator=(const secret_forms &) = delete;

    const secret_form *data() const { return forms_.data(); }
    size_t size() const { return forms_.size(); }

  private:
    struct block_room {
        char *block;
        size_t room;
    };
    // A block of room bytes, to be filled and handed to keep().
    static block_room block(size_t room) {
        char *p = static_cast<char *>(malloc(room));
        if (p == nullptr) error("failed to malloc() secret copy");
        return {p, room};
    }
    // Keeps the first len bytes of b as a form, unless they are empty or a
    // form kept already.
    void keep(block_room b, size_t len) {
        bool known = len == 0;
        for (const secret_form &f : forms_) known = known || (f.len == len && memcmp(f.text, b.block, len) == 0);
        if (known) {
            wipe_and_free(b.block, b.room);
            return;
        }
        blocks_.push_back(b);
        forms_.push_back({b.block, len});
    }
    void add(const char *text, size_t len) {
        const block_room b = block(len + 1);
        memcpy(b.block, text, len);
        keep(b, len);
    }
    void add_with_encoded(const name_text &t) {
        add(text_of(t), t.len);
        const block_room b = block(3 * t.len + 1);
        keep(b, static_cast<size_t>(percent_encode(b.block, text_of(t)) - b.block));
    }
    void add_basic(const name_text &user, const name_text &password) {
        const block_room b = block(basic_credential_room(user, password));
        keep(b, basic_credential(user, password, b.block));
    }

    std::vector<block_room> blocks_;  // where forms_ stand, to wipe and free
    std::vector<secret_form> forms_;
};

// A byte that may be part of a word: where a short form touches one, it is
// inside other text.
bool word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

constexpr size_t short_form = 3;  // forms shorter than this count only whole and apart

// Marks every occurrence of a short form f that stands apart.
void mark_short(const char *text, size_t n, const secret_form &f, char *marks) {
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    for (size_t at = 0; at + f.len <= n; ++at) {
        if (memcmp(text + at, f.text, f.len) != 0) continue;
        const bool apart = (at == 0 || !word_byte(t[at - 1])) && (at + f.len == n || !word_byte(t[at + f.len]));
        if (apart) memset(marks + at, 1, f.len);
    }
}

// Marks every occurrence of f, overlapping ones too, and with `cut` the
// longest first part of f that ends the text: one pass of Knuth-Morris-Pratt
// (whose state at the end is that first part's length), linear in n and in
// f's length.
void mark_form(const char *text, size_t n, const secret_form &f, bool cut, char *marks) {
    // A form longer than the text can only be a first part at its end.
    const size_t m = f.len < n ? f.len : n;
    if (m == 0) return;
    std::vector<size_t> border(m);  // of f's first i + 1 bytes, the longest proper prefix that also ends them
    border[0] = 0;
    for (size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && f.text[i] != f.text[k]) k = border[k - 1];
        if (f.text[i] == f.text[k]) ++k;
        border[i] = k;
    }
    size_t q = 0;           // bytes of f matched so far
    size_t marked_to = 0;   // the occurrences of f come in order: none of its bytes is marked twice
    for (size_t i = 0; i < n; ++i) {
        if (q == 0) {  // no match under way: on to the next first byte at once
            const void *next = memchr(text + i, f.text[0], n - i);
            if (next == nullptr) break;
            i = static_cast<size_t>(static_cast<const char *>(next) - text);
        }
        while (q > 0 && text[i] != f.text[q]) q = border[q - 1];
        if (text[i] == f.text[q]) ++q;
        if (q == m && m == f.len) {
            const size_t start = i + 1 - m;
            const size_t from = start > marked_to ? start : marked_to;
            memset(marks + from, 1, i + 1 - from);
            marked_to = i + 1;
            q = border[q - 1];
        }
    }
    if (cut && q > 0) memset(marks + (n - q), 1, q);
}

// A reading of a text: its bytes, each with the span [from, to) of the text
// it was read from, and how many bytes at the text's end an escape holds
// that a cut left unfinished (they are not read).
struct reading {
    std::string text;
    std::vector<size_t> from, to;
    size_t unfinished = 0;
    void put(char c, size_t a, size_t b) {
        text.push_back(c);
        from.push_back(a);
        to.push_back(b);
    }
};

// %XX as the byte it stands for, and with `plus_as_space` '+' as a space.
reading percent_reading(const char *t, size_t n, bool plus_as_space, bool cut) {
    reading r;
    for (size_t i = 0; i < n;) {
        if (t[i] == '%') {
            if (i + 2 < n && hex_value(t[i + 1]) >= 0 && hex_value(t[i + 2]) >= 0) {
                r.put(static_cast<char>(hex_value(t[i + 1]) * 16 + hex_value(t[i + 2])), i, i + 3);
                i += 3;
                continue;
            }
            if (cut && (i + 1 == n || (i + 2 == n && hex_value(t[i + 1]) >= 0))) {
                r.unfinished = n - i;
                break;
            }
        }
        r.put(plus_as_space && t[i] == '+' ? ' ' : t[i], i, i + 1);
        ++i;
    }
    return r;
}

// Whether t[at, n) is a first part of a \uXXXX escape (nothing at all too).
bool unfinished_u(const char *t, size_t n, size_t at) {
    if (at == n) return true;
    if (t[at] != '\\') return false;
    if (at + 1 == n) return true;
    if (t[at + 1] != 'u' || n - (at + 2) >= 4) return false;
    for (size_t i = at + 2; i < n; ++i) {
        if (hex_value(t[i]) < 0) return false;
    }
    return true;
}

// JSON's escapes as what they stand for: \uXXXX (a surrogate pair as one
// character, a lone surrogate as '?') in UTF-8, \" \\ \/ \b \f \n \r \t.
reading json_reading(const char *t, size_t n, bool cut) {
    reading r;
    for (size_t i = 0; i < n;) {
        if (t[i] != '\\' || i + 1 == n) {
            if (t[i] == '\\' && cut) {
                r.unfinished = 1;
                break;
            }
            r.put(t[i], i, i + 1);
            ++i;
            continue;
        }
        const char e = t[i + 1];
        static const char simple[] = "\"\\/bfnrt";
        static const char meant[] = "\"\\/\b\f\n\r\t";
        if (e != 'u') {
            const char *s = e != '\0' ? strchr(simple, e) : nullptr;
            if (s != nullptr) {
                r.put(meant[s - simple], i, i + 2);
                i += 2;
            } else {
                r.put(t[i], i, i + 1);
                ++i;
            }
            continue;
        }
        unsigned c;
        if (!hex4(t + i + 2, t + n, c)) {
            if (cut && unfinished_u(t, n, i)) {
                r.unfinished = n - i;
                break;
            }
            r.put(t[i], i, i + 1);
            ++i;
            continue;
        }
        size_t end = i + 6;
        if (c >= 0xd800 && c < 0xdc00) {
            unsigned low;
            if (end + 6 <= n && t[end] == '\\' && t[end + 1] == 'u' && hex4(t + end + 2, t + n, low) && low >= 0xdc00 &&
                low < 0xe000) {
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                end += 6;
            } else if (cut && unfinished_u(t, n, end)) {  // the pair's second half was cut
                r.unfinished = n - i;
                break;
            } else {
                c = '?';
            }
        } else if (c >= 0xdc00 && c < 0xe000) {
            c = '?';
        }
        char utf8[4];
        const size_t width = put_utf8(utf8, c);
        for (size_t k = 0; k < width; ++k) r.put(utf8[k], i, end);
        i = end;
    }
    return r;
}

// The forms in the text as it is.
void mark_plain(const char *text, size_t n, const secret_form *forms, size_t count, bool cut, char *marks) {
    for (size_t i = 0; i < count; ++i) {
        if (forms[i].len == 0) continue;
        if (forms[i].len < short_form) {
            mark_short(text, n, forms[i], marks);
        } else {
            mark_form(text, n, forms[i], cut, marks);
        }
    }
}

// The forms in a reading, marked on the bytes it was read from.
void mark_reading(const reading &r, const secret_form *forms, size_t count, bool cut, char *marks) {
    std::vector<char> m(r.text.size(), 0);
    mark_plain(r.text.data(), r.text.size(), forms, count, cut, m.data());
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] != 0) memset(marks + r.from[i], 1, r.to[i] - r.from[i]);
    }
}

// The number of bytes of the well-formed UTF-8 character of two bytes or
// more at t (n bytes left), or 0.
size_t utf8_width(const unsigned char *t, size_t n) {
    const unsigned char c = t[0];
    size_t width;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (c >= 0xc2 && c <= 0xdf) {
        width = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        width = 3;
        if (c == 0xe0) low = 0xa0;   // overlong
        if (c == 0xed) high = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        width = 4;
        if (c == 0xf0) low = 0x90;   // overlong
        if (c == 0xf4) high = 0x8f;  // past U+10FFFF
    } else {
        return 0;
    }
    if (n < width || t[1] < low || t[1] > high) return 0;
    for (size_t i = 2; i < width; ++i) {
        if ((t[i] & 0xc0) != 0x80) return 0;
    }
    return width;
}

}  // namespace

void mark_forms(const char *text, size_t n, const secret_form *forms, size_t count, bool cut, char *marks) {
    if (n == 0) return;
    mark_plain(text, n, forms, count, cut, marks);
    // Readings that would be the text itself are not made.
    const bool percent = memchr(text, '%', n) != nullptr;
    const bool plus = memchr(text, '+', n) != nullptr;
    size_t unfinished[3] = {0, 0, 0};
    if (percent || plus) {
        const reading r = percent_reading(text, n, true, cut);
        mark_reading(r, forms, count, cut, marks);
        unfinished[0] = r.unfinished;
    }
    if (percent) {
        const reading r = percent_reading(text, n, false, cut);
        mark_reading(r, forms, count, cut, marks);
        unfinished[1] = r.unfinished;
    }
    if (memchr(text, '\\', n) != nullptr) {
        const reading r = json_reading(text, n, cut);
        mark_reading(r, forms, count, cut, marks);
        unfinished[2] = r.unfinished;
    }
    // An escape cut short after a first part of a form may hold its next byte.
    for (size_t u : unfinished) {
        if (u != 0 && u < n && marks[n - u - 1] != 0) memset(marks + (n - u), 1, u);
    }
}

void mark_secrets(const char *text, size_t n, bool cut, char *marks) {
    const secret_forms secrets;
    mark_forms(text, n, secrets.data(), secrets.size(), cut, marks);
}

std::string escaped(const char *text, size_t n, bool trace) {
    static const char hex[] = "0123456789abcdef";
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    std::string out;
    out.reserve(n);
    auto as_hex = [&out](unsigned char c) {
        const char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        out.append(e, 4);
    };
    for (size_t i = 0; i < n;) {
        const unsigned char c = t[i];
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (trace && (c == '\r' || c == '\n')) {
            out.append(c == '\r' ? "\\r" : "\\n", 2);
            ++i;
        } else if (const size_t width = c >= 0x80 ? utf8_width(t + i, n - i) : 0; width == 0) {
            as_hex(c);
            ++i;
        } else if (c == 0xc2 && t[i + 1] < 0xa0) {  // a C1 control
            as_hex(c);
            as_hex(t[i + 1]);
            i += 2;
        } else {
            out.append(text + i, width);
            i += width;
        }
    }
    return out;
}

std::string with_masks(const char *text, size_t n, const char *marks, shown_as how) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const void *mark = memchr(marks + i, 1, n - i);
        const size_t run = mark != nullptr ? static_cast<size_t>(static_cast<const char *>(mark) - marks) : n;
        out.append(text + i, run - i);
        if (run == n) break;
        out.append(password_mask, sizeof password_mask - 1);
        for (i = run; i < n && marks[i] != 0;) ++i;
    }
    // The mask is plain ASCII, so escaping after masking escapes the text
    // between the masks alone; a character a mask cut is no longer whole.
    return how == shown_as::as_is ? out : escaped(out.data(), out.size(), how == shown_as::trace);
}

std::string masked_text(const char *text, size_t n, const secret_form *forms, size_t count, bool cut) {
    std::vector<char> marks(n, 0);
    mark_forms(text, n, forms, count, cut, marks.data());
    return with_masks(text, n, marks.data(), shown_as::as_is);
}

std::string shown_text(const char *text, size_t n, shown_as how, bool cut) {
    std::vector<char> marks(n, 0);
    mark_secrets(text, n, cut, marks.data());
    return with_masks(text, n, marks.data(), how);
}

}  // namespace ic
