// The controller commands' readers: the status answer (version, generation, security state,
// version text), the flash answer's pass text and the repository transfer's chunks.
#include "fuzzdriver.h"

#include "libstring.h"
#include "scratchdir.h"
#include "zarkcommands.h"

#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Vexa::Channel* holder = fuzzdriver::channel();
    fuzzdriver::feed(data + 1, size - 1);
    switch (data[0] % 6) {
    case 0: {
        Vexa::FirmwareVersion v;
        Vexa::GetFirmwareVersion(holder, &v);
        break;
    }
    case 1:
        Vexa::GetGeneration(holder);
        Vexa::GetFirmwareCode(holder);
        break;
    case 2:
        Vexa::GetSecurityState(holder);
        break;
    case 3: {
        LibString s = Vexa::GetFirmwareVersionString(holder);
        s.Release();
        break;
    }
    case 4: {
        LibString s = Vexa::GetPassString(holder);
        s.Release();
        break;
    }
    default: {
        const std::string file = fuzzscratch::directory() + "/repo.bin";
        Vexa::GetFileFromRepo(holder, "bundle.xml", file.c_str());
        unlink(file.c_str());
        break;
    }
    }
    return 0;
}
