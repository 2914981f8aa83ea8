// The library's fixed texts: its version, and the names of push outcomes.
#include <algorithm>
#include <iterator>

#include "ic.h"

#define IC_TEXT(x) #x
#define IC_VERSION_TEXT(major, minor, patch) IC_TEXT(major) "." IC_TEXT(minor) "." IC_TEXT(patch)

namespace {

struct reason {
    int status;
    const char *text;
};

// The reason phrases of RFC 9110 (section 15), and of RFC 6585 for 428, 429,
// 431 and 511; 306 and 418 are unused there.
constexpr reason reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {511, "Network Authentication Required"},
};

}  // namespace

extern "C" {

const char *ic_version(void) { return IC_VERSION_TEXT(IC_VERSION_MAJOR, IC_VERSION_MINOR, IC_VERSION_PATCH); }

const char *ic_status_text(int status) {
    if (status >= 200 && status <= 299) return "delivered";
    switch (status) {
        case IC_PUSH_NO_CONNECTION:
            return "no connection";
        case IC_PUSH_SEND_FAILED:
            return "send failed";
        case IC_PUSH_NO_REPLY:
            return "no reply";
        case IC_PUSH_TIMED_OUT:
            return "timed out";
        case IC_PUSH_TLS_FAILED:
            return "TLS failed";
        case IC_PUSH_DEFERRED:
            return "deferred";
        default:
            break;
    }
    const reason *r =
        std::find_if(std::begin(reasons), std::end(reasons), [status](const reason &x) { return x.status == status; });
    return r != std::end(reasons) ? r->text : "unknown";
}

}  // extern "C"
