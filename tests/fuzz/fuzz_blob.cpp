// The BLOB store's readers: the info record, chunked reads, the name list and the REST
// carriage's answer.
#include "fuzzdriver.h"

#include "blobstore.h"
#include "bytebuffer.h"

// The first input byte modulo 4 picks one store operation, so 6 gives the name list, and the
// remaining bytes go to fuzzdriver::feed before the call, which gets the driver's channel as its
// holder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Vexa::Channel* holder = fuzzdriver::channel();
    fuzzdriver::feed(data + 1, size - 1);
    using namespace Vexa::BLOB;
    switch (data[0] % 4) {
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
        // The list is walked and released just when List returns kOk.
        if (List(holder, "vzdata", &list) == kOk) {
            for (size_t i = 0; i < ListCount(list); ++i)
                (void)ListEntry(list, i);
            ReleaseList(&list);
        }
        break;
    }
    default: {
        static const char request[] = "GET /redfish/v1/ HTTP/1.1\r\nHost: vexa\r\n\r\n";
        ByteBuffer out;
        // The length leaves out the literal's closing NUL, so the request ends at its blank line.
        Redfish(holder, request, sizeof request - 1, &out);
        break;
    }
    }
    return 0;
}
