// Number and text formatting: the out-of-line entry points.
#include "format.h"

namespace ic {

size_t format_long(char *buf, long long value) {
    const decimal_long d(value);
    d.write(buf);
    return d.length;
}

size_t format_fixed3(char *buf, double value) {
    const decimal_fixed3 d(value);
    if (!d.fits) {
        auto r = std::to_chars(buf, buf + largest_fixed3, value, std::chars_format::fixed, 3);
        return static_cast<size_t>(r.ptr - buf);
    }
    d.write(buf);
    return d.length;
}

char *percent_encode(char *out, const char *text) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        unsigned c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        }
    }
    return out;
}

}  // namespace ic
