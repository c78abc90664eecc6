// A metadata file's text as the class files are loaded, and the record written back.
#include "hintent.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    bool ok = false;
    HSharedPtr record;
    try {
        record = CHIntent::fromMetadataText(text, ok);
    } catch (const std::runtime_error&) {
        return 0; // refused as the loaders refuse it
    }
    if (record) {
        (void)record->toJson();
        (void)record->getMemberNames();
    }
    return 0;
}
