// URLs of the library's network road: parsing into parts, composing again, request targets
// and percent-encoding.
#pragma once

#include "libstring.h"

#include <cstdint>

namespace wzsrv
{

struct Url {
    LibString scheme;
    LibString user;
    LibString password;
    LibString host;
    uint32_t port = 0; // 0 when the text names none
    LibString path;
    LibString query;    // with its leading "?"
    LibString fragment; // with its leading "#"

    // False for an invalid text; the parts read so far stay filled.
    static bool Parse(Url* url, const char* text);
    static LibString ToString(const Url& url);
    // Path and query; "/" alone for an empty path.
    static LibString RequestTarget(const Url& url);
    static LibString Encode(const char* text);
    static bool NeedsEncoding(const char* text);
};

} // namespace wzsrv
