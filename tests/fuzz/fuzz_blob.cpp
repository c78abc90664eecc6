// The BLOB store's readers: the info record, chunked reads, the name list and the REST
// carriage's answer; and the Redfish client's request over that carriage, as the agent's REST
// calls make it: the session opened, the HTTP answer read, a redirect followed.
#include "fuzzdriver.h"

#include "blobstore.h"
#include "bytebuffer.h"
#include "redfishclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Vexa::Channel* holder = fuzzdriver::channel();
    fuzzdriver::feed(data + 1, size - 1);
    using namespace Vexa::BLOB;
    switch (data[0] % 5) {
    case 0: {
        InfoRecord info;
        uint32_t length = 0;
        GetInfo(holder, "vzdata", "settings", &info, &length);
        break;
    }
    case 1: {
        ByteBuffer out;
        InfoRecord info;
        Read(holder, "vzdata", "settings", &out, &info, nullptr);
        break;
    }
    case 2: {
        ByteBuffer list;
        if (List(holder, "vzdata", &list) == kOk) {
            for (size_t i = 0; i < ListCount(list); ++i)
                (void)ListEntry(list, i);
            ReleaseList(&list);
        }
        break;
    }
    case 3: {
        static const char request[] = "GET /redfish/v1/ HTTP/1.1\r\nHost: vexa\r\n\r\n";
        ByteBuffer out;
        Redfish(holder, request, sizeof request - 1, &out);
        break;
    }
    default: {
        redfish::Client client;
        client.UseLocalServer(holder);
        // A session opened first: the token and session path from its answer.
        if (data[0] & 0x80)
            client.Login("fuzz", "fuzz");
        wzsrv::HttpResponse response;
        client.Request("GET", "/redfish/v1/Systems", nullptr, nullptr, 0, &response);
        response.Release();
        break;
    }
    }
    return 0;
}
