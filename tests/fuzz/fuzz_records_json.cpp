// A record's JSON form as the controller's pages and the exported files carry it, read and
// written back.
#include "hintent.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    HSharedPtr record;
    try {
        record = CHIntent::fromJson(text);
    } catch (const std::runtime_error&) {
        return 0; // the reader's documented refusal (a number or array inside an array)
    }
    if (record)
        (void)record->toJson();
    return 0;
}
