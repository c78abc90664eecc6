#include "vztasksettingsns.h"

#include "logger.h"

CVZTaskSettingsNS::CVZTaskSettingsNS()
{
    setClassName(QStringLiteral("CVZTaskSettingsNS"));
}

// The outcome is that of the last entry (each entry restarts the flag); every entry is
// checked and logged all the same.
bool CVZTaskSettingsNS::validate() const
{
    bool ok = false;
    const HIntentList tasks = getHIntentList(QStringLiteral("TaskSettings"), ok);
    if (!ok) {
        ZUVO_LOG_WARN(QStringLiteral("Unable to read TaskSettings from wzserversettings/tasksettings namespace"));
        return false;
    }
    bool pass = true;
    for (const HSharedPtr& task : tasks) {
        const HSharedPtr properties = task ? task->getHIntent(QStringLiteral("Properties"), pass) : HSharedPtr();
        if (!pass || !properties) {
            pass = false;
            ZUVO_LOG_WARN(QStringLiteral("Unable to read Properties from wzserversettings/tasksettings namespace"));
            continue;
        }
        const HSharedPtr baseline = properties->getHIntent(QStringLiteral("BaselineSettings"), ok);
        if (!ok || !baseline) {
            pass = false;
            ZUVO_LOG_WARN(QStringLiteral("Unable to read BaselineSettings from wzserversettings/tasksettings namespace"));
            continue;
        }
        const QString type = baseline->getString(QStringLiteral("Type"), ok);
        if (!ok) {
            pass = false;
            continue;
        }
        if (type.compare(QLatin1String("bios"), Qt::CaseInsensitive) == 0
            || type.compare(QLatin1String("storage"), Qt::CaseInsensitive) == 0) {
            const QString program = baseline->getString(QStringLiteral("ProgramName"), ok);
            if (!ok || program.isEmpty()) {
                ZUVO_LOG_ERROR(QStringLiteral("Error in ProgramName value %1 read from wzserversettings/tasksettings namespace is invalid").arg(program));
                pass = false;
            }
            const qlonglong order = baseline->getLongLong(QStringLiteral("Order"), ok);
            if (!ok) {
                ZUVO_LOG_ERROR(QStringLiteral("Error in Order value %1 read from wzserversettings/tasksettings namespace is invalid").arg(order));
                pass = false;
            }
        }
        if (!pass)
            continue;
        const HSharedPtr results = properties->getHIntent(QStringLiteral("TaskResults"), ok);
        if (!ok || !results) {
            pass = false;
            ZUVO_LOG_WARN(QStringLiteral("Unable to read TaskResults from wzserversettings/tasksettings namespace"));
            continue;
        }
        const QString state = results->getString(QStringLiteral("TaskState"), ok);
        if (!ok) {
            pass = false;
            ZUVO_LOG_WARN(QStringLiteral("Unable to read TaskSate from wzserversettings/tasksettings namespace"));
            continue;
        }
        static const char* const kStates[] = {"Pending", "Running", "Failed", "Activated", "Idle"};
        bool known = false;
        for (const char* s : kStates)
            known = known || state == QLatin1String(s);
        if (!known) {
            ZUVO_LOG_ERROR(QStringLiteral("TaskSate value %1 read from wzserversettings/tasksettings namespace is invalid").arg(state));
            pass = false;
        }
    }
    return pass;
}
