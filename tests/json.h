// A small reader of JSON for the tests that read servers' answers back:
// objects, arrays, strings (every escape, \u with surrogate pairs, as UTF-8),
// numbers kept as their text, true, false and null.
#ifndef IC_TEST_JSON_H
#define IC_TEST_JSON_H

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace ic_test {

struct Json {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    std::string text;                                   // a string's value, a number's or a boolean's text
    std::vector<Json> items;                            // of an array
    std::vector<std::pair<std::string, Json>> members;  // of an object, in order

    // The member `key` of an object; a null value when there is none.
    const Json &operator[](const std::string &key) const {
        static const Json none;
        for (const auto &m : members) {
            if (m.first == key) return m.second;
        }
        return none;
    }
};

class JsonReader {
  public:
    explicit JsonReader(const std::string &text) : s_(text) {}
    // The value at the start of the text; ok() says whether it was well formed.
    Json value() {
        Json v;
        blanks();
        if (at_ >= s_.size()) return fail(v);
        const char c = s_[at_];
        if (c == '{') {
            v.kind = Json::object;
            ++at_;
            blanks();
            if (peek('}')) return v;
            do {
                blanks();
                Json key = value();
                blanks();
                if (key.kind != Json::string || !peek(':')) return fail(v);
                v.members.emplace_back(key.text, value());
                blanks();
            } while (peek(','));
            if (!peek('}')) return fail(v);
        } else if (c == '[') {
            v.kind = Json::array;
            ++at_;
            blanks();
            if (peek(']')) return v;
            do {
                v.items.push_back(value());
                blanks();
            } while (peek(','));
            if (!peek(']')) return fail(v);
        } else if (c == '"') {
            v.kind = Json::string;
            v.text = string_text();
        } else if (s_.compare(at_, 4, "true") == 0 || s_.compare(at_, 5, "false") == 0) {
            v.kind = Json::boolean;
            v.text = s_[at_] == 't' ? "true" : "false";
            at_ += v.text.size();
        } else if (s_.compare(at_, 4, "null") == 0) {
            at_ += 4;
        } else {
            v.kind = Json::number;
            const size_t from = at_;
            while (at_ < s_.size() && std::string("+-.0123456789eE").find(s_[at_]) != std::string::npos) ++at_;
            if (at_ == from) return fail(v);
            v.text = s_.substr(from, at_ - from);
        }
        return v;
    }
    bool ok() const { return ok_; }

  private:
    void blanks() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
    }
    bool peek(char c) {
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    Json fail(Json v) {
        ok_ = false;
        at_ = s_.size();
        return v;
    }
    unsigned hex4() {
        if (at_ + 4 > s_.size()) {
            ok_ = false;
            return 0;
        }
        const unsigned v = static_cast<unsigned>(strtoul(s_.substr(at_, 4).c_str(), nullptr, 16));
        at_ += 4;
        return v;
    }
    static void utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    std::string string_text() {
        std::string out;
        for (++at_; at_ < s_.size() && s_[at_] != '"'; ++at_) {
            if (s_[at_] != '\\') {
                out += s_[at_];
                continue;
            }
            if (++at_ >= s_.size()) break;
            const char e = s_[at_];
            if (e == 'u') {
                ++at_;
                unsigned cp = hex4();
                if (cp >= 0xd800 && cp < 0xdc00 && s_.compare(at_, 2, "\\u") == 0) {
                    at_ += 2;
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (hex4() - 0xdc00);
                }
                utf8(out, cp);
                --at_;
            } else {
                const std::string from = "bfnrt", to = "\b\f\n\r\t";
                const size_t k = from.find(e);
                out += k != std::string::npos ? to[k] : e;
            }
        }
        if (at_ >= s_.size()) ok_ = false;
        ++at_;
        return out;
    }

    const std::string &s_;
    size_t at_ = 0;
    bool ok_ = true;
};

inline Json parse_json(const std::string &text, bool *ok = nullptr) {
    JsonReader r(text);
    Json v = r.value();
    if (ok != nullptr) *ok = r.ok();
    return v;
}

}  // namespace ic_test

#endif  // IC_TEST_JSON_H
