// The server's text made safe to print: every form of every secret masked
// together, its copies of the secrets wiped.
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

}  // namespace

void mark_forms(const char *text, size_t n, const secret_form *forms, size_t count, bool cut, char *marks) {
    for (size_t i = 0; i < count; ++i) {
        if (forms[i].len == 0) continue;
        if (forms[i].len < short_form) {
            mark_short(text, n, forms[i], marks);
        } else {
            mark_form(text, n, forms[i], cut, marks);
        }
    }
}

void mark_secrets(const char *text, size_t n, bool cut, char *marks) {
    const secret_forms secrets;
    mark_forms(text, n, secrets.data(), secrets.size(), cut, marks);
}

std::string with_masks(const char *text, size_t n, const char *marks, bool controls) {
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
    if (controls) {
        for (char &c : out) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u < 32 || u == 127) c = ' ';
        }
    }
    return out;
}

std::string masked_text(const char *text, size_t n, const secret_form *forms, size_t count, bool cut) {
    std::vector<char> marks(n, 0);
    mark_forms(text, n, forms, count, cut, marks.data());
    return with_masks(text, n, marks.data(), false);
}

std::string shown_text(const char *text, size_t n, bool controls, bool cut) {
    std::vector<char> marks(n, 0);
    mark_secrets(text, n, cut, marks.data());
    return with_masks(text, n, marks.data(), controls);
}

}  // namespace ic
