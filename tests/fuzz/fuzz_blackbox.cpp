// The black-box log's readers: feeder registration, the file store's handles, reads, sizes and
// directory entries.
#include "fuzzdriver.h"

#include "blackbox.h"

// The first input byte picks one group of black-box calls and the rest goes to fuzzdriver::feed
// before they run, while the library start-up carries over from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // A function-local static runs its initialiser once, on the first non-empty input, so later
    // inputs skip the start-up.
    static const bool started = [] {
        fuzzdriver::channel(); // the module with security off
        return InitBlackboxLibrary() == 1;
    }();
    (void)started;
    fuzzdriver::feed(data + 1, size - 1);
    uint8_t buffer[kBlackboxFileChunk];
    uint8_t entry[kBlackboxDirEntrySize];
    switch (data[0] % 5) {
    case 0: {
        int cls = AllocateBlackboxClass("zuvo");
        uint32_t feeder = 0;
        if (RegisterBlackboxFeeder("zuvo", cls, 0, 64, &feeder) == 0)
            LogBlackboxText(feeder, "milestone");
        break;
    }
    case 1: {
        int fh = OpenBlackboxFile("audit.log", "r");
        ReadBlackboxFile(fh, buffer, int(sizeof buffer));
        CloseBlackboxFile(fh);
        break;
    }
    case 2:
        GetBlackboxFileSize("audit.log");
        break;
    case 3: {
        int dh = OpenBlackboxDir("/");
        // Stops after four entries, so a listing that never reports its end cannot keep one input
        // running.
        for (int i = 0; i < 4 && ReadBlackboxDir(dh, entry) == 0; ++i) {
        }
        CloseBlackboxDir(dh);
        break;
    }
    default:
        SeekBlackboxFile(0, 0, 0);
        WriteBlackboxFile(0, "x", 1);
        break;
    }
    return 0;
}
