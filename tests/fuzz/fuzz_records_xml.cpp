// A record's XML forms: the typed and generic readers and the auto-detecting one, each record
// written back.
#include "hintent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), int(size - 1));
    HSharedPtr record;
    switch (data[0] % 3) {
    case 0:
        record = CHIntent::fromXml(text);
        break;
    case 1:
        record = CHIntent::fromGenericXml(text);
        break;
    default:
        record = CHIntent::fromTypedXml(text);
        break;
    }
    if (record) {
        (void)record->toXml(data[0] & 0x80);
        (void)record->toJson();
    }
    return 0;
}
