// What esxcli prints: the installation and exit-status forms, and a component query's
// key-value text with the version it names compared as the downgrade check compares it.
#include "esxclioutputparser.h"
#include "install.h"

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
    const QString version = parser.parseComponentNameVersion(text, name);
    // The installed version against the one a component file is named with.
    CInstall install;
    install.isDowngrade(QStringLiteral("Vexa-bios_2.10.1a-1OEM.zip"), version, name);
    return 0;
}
