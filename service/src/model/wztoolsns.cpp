/*
 * Checks the four members of the agent's root page that the code depends on: polling interval,
 * staging directory, mode and requestor. invalidMembers does the work and validate merely asks
 * whether its list is empty, so a new check belongs in the former. Numbers and option texts are
 * judged by COptionRules, while the requestor is matched against a list kept here.
 */
#include "wztoolsns.h"

#include "logger.h"
#include "optionrules.h"

CWZToolsNS::CWZToolsNS()
{
    setClassName(QStringLiteral("CWZToolsNS"));
}

// Runs the full set of checks, so calling this and then invalidMembers logs each rejection twice.
bool CWZToolsNS::validate() const
{
    return invalidMembers().isEmpty();
}

QStringList CWZToolsNS::invalidMembers() const
{
    const QString interval = QStringLiteral("PollingIntervalInMinutes");
    const QString staging = QStringLiteral("StagingDirectory");
    const QString mode = QStringLiteral("Mode");
    const QString requestor = QStringLiteral("OperationRequestor");
    QStringList invalid;
    bool ok = false;

    // The whole 64-bit value is checked and shown: its low 32 bits could fall in the range.
    const qlonglong minutes = getLongLong(interval, ok);
    // ok is reused for every member and must be read right after its own getter. The branches
    // exclude each other, so a name enters the list at most once.
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find polling interval in zuvo settings namespace"));
        invalid << interval;
    } else if (!COptionRules::isInRange(COptionRules::PollingIntervalInMinutes, minutes)) {
        ZUVO_LOG_INFO(QStringLiteral("PollingIntervalInMinutes value %1 is invalid").arg(minutes));
        invalid << interval;
    }

    // The rule is given a copy named value, so the log line below shows the text as the page holds
    // it.
    const QString directory = getString(staging, ok);
    if (!ok) {
        ZUVO_LOG_INFO(
            QStringLiteral("Unable to find Staging directory in zuvo settings namespace"));
        invalid << staging;
    } else if (QString value = directory;
               !COptionRules::validateOptionValue(COptionRules::StagingDirectory, value, true)) {
        ZUVO_LOG_INFO(QStringLiteral("Staging directory value %1 is invalid").arg(directory));
        invalid << staging;
    }

    const QString modeValue = getString(mode, ok);
    if (!ok) {
        ZUVO_LOG_INFO(QStringLiteral("Unable to find mode in zuvo namespace"));
        invalid << mode;
    } else if (QString value = modeValue;
               !COptionRules::validateOptionValue(COptionRules::Mode, value, true)) {
        ZUVO_LOG_INFO(QStringLiteral("Mode value %1 is invalid").arg(modeValue));
        invalid << mode;
    }

    const QString requestorValue = getString(requestor, ok);
    if (!ok) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to find OperationRequestor in wzzuvo namespace"));
        invalid << requestor;
    } else {
        // Case is ignored, so "os administrator" passes. ZuvoNames has constants for the first two
        // words only; the third is spelled just here, and a changed word must be kept in step in
        // both places.
        static const char* const kRequestors[] = {"WZCorlane", "OS Administrator",
                                                  "Vexa Sondrel Pack"};
        bool known = false;
        for (const char* r : kRequestors)
            known = known || requestorValue.compare(QLatin1String(r), Qt::CaseInsensitive) == 0;
        if (!known) {
            ZUVO_LOG_ERROR(
                QStringLiteral("OperationRequestor value %1 is invalid").arg(requestorValue));
            invalid << requestor;
        }
    }
    return invalid;
}
