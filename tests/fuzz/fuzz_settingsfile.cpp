// The settings file IMPORTCONFIG reads: option names in their markers, each followed by its
// value, checked as SET checks it.
#include "importconfigcommandexecutor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QList<HSharedPtr> records;
    CImportConfigCommandExecutor::parseConfigData(
        QByteArray(reinterpret_cast<const char*>(data), int(size)),
        QStringLiteral("/tmp/settings.cfg"), records, true);
    return 0;
}
