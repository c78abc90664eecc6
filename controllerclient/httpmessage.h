// The two plain records that carry an HTTP exchange between the Redfish client, its
// transports and the HTTP client.
#pragma once

#include "httpheaders.h"
#include "libstring.h"

#include <cstdint>

namespace wzsrv
{

struct HttpRequest {
    LibString method;
    LibString uri;
    HttpHeaderList headers;
    LibString body; // any bytes; its length is the body length

    void Release();
};

struct HttpResponse {
    uint32_t status = 0; // 0 when none was read
    LibString reason;
    HttpHeaderList headers;
    LibString body;
    int32_t result = 0; // library result of the exchange that filled the record

    // Status 0, empty texts and list; the result is left alone.
    void Reset();
    void Release();
};

} // namespace wzsrv
