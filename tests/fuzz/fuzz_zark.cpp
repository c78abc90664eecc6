// The controller commands' readers: the status answer (version, generation, security state,
// version text), the flash answer's pass text and the repository transfer's chunks.
#include "fuzzdriver.h"

#include "libstring.h"
#include "zarkcommands.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

std::string scratchFile()
{
    static const std::string path = [] {
        char dir[] = "/tmp/fuzz-zark-XXXXXX";
        if (!mkdtemp(dir))
            abort();
        static std::string made = dir;
        // libFuzzer ends by exit(): the directory goes with the run.
        std::atexit([] { rmdir(made.c_str()); });
        return made + "/repo.bin";
    }();
    return path;
}

} // namespace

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
    default:
        Vexa::GetFileFromRepo(holder, "bundle.xml", scratchFile().c_str());
        unlink(scratchFile().c_str());
        break;
    }
    return 0;
}
