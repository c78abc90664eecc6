#include "wztoolsns.h"

#include "logger.h"
#include "optionrules.h"

CWZToolsNS::CWZToolsNS()
{
    setClassName(QStringLiteral("CWZToolsNS"));
}

bool CWZToolsNS::validate() const
{
    bool valid = true;
    bool ok = false;

    // The whole 64-bit value is checked and shown: its low 32 bits could fall in the range.
    const qlonglong interval = getLongLong(QStringLiteral("PollingIntervalInMinutes"), ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find polling interval in zuvo settings namespace"));
        valid = false;
    } else if (!COptionRules::isInRange(COptionRules::PollingIntervalInMinutes, interval)) {
        ZUVO_LOG_INFO(QStringLiteral("PollingIntervalInMinutes value %1 is invalid").arg(interval));
        valid = false;
    }

    const QString staging = getString(QStringLiteral("StagingDirectory"), ok);
    if (!ok) {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to find Staging directory in zuvo settings namespace"));
        valid = false;
    } else if (QString value = staging;
               !COptionRules::validateOptionValue(COptionRules::StagingDirectory, value, false)) {
        ZUVO_LOG_INFO(QStringLiteral("Staging directory value %1 is invalid").arg(staging));
        valid = false;
    }

    const QString mode = getString(QStringLiteral("Mode"), ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find mode in zuvo namespace"));
        valid = false;
    } else if (QString value = mode;
               !COptionRules::validateOptionValue(COptionRules::Mode, value, false)) {
        ZUVO_LOG_INFO(QStringLiteral("Mode value %1 is invalid").arg(mode));
        valid = false;
    }

    const QString requestor = getString(QStringLiteral("OperationRequestor"), ok);
    if (!ok) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to find OperationRequestor in wzzuvo namespace"));
        valid = false;
    } else {
        static const char* const kRequestors[] = {"WZCorlane", "OS Administrator",
                                                  "Vexa Sondrel Pack"};
        bool known = false;
        for (const char* r : kRequestors)
            known = known || requestor.compare(QLatin1String(r), Qt::CaseInsensitive) == 0;
        if (!known) {
            ZUVO_LOG_ERROR(QStringLiteral("OperationRequestor value %1 is invalid").arg(requestor));
            valid = false;
        }
    }
    return valid;
}
