// What esxcli prints: the installation and exit-status forms, and a component query's
// key-value text.
#include "esxclioutputparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), int(size - 1));
    CEsxcliOutputParser parser;
    parser.parse(text, data[0] & 1);
    int code = 0;
    QString messageId;
    parser.getResult(code, messageId);
    parser.resultToMessageId(code, messageId);
    QString name;
    parser.parseComponentNameVersion(text, name);
    return 0;
}
