/*
 * Decides whether the console's task-settings page may be used. validate fetches the TaskSettings
 * list and hands each entry to isValidEntry, which descends from Properties to BaselineSettings
 * and then TaskResults. Each level is checked before it is dereferenced, so the order of the
 * checks matters. Nothing in the page is changed.
 */
#include "vztasksettingsns.h"

#include "logger.h"

CVZTaskSettingsNS::CVZTaskSettingsNS()
{
    setClassName(QStringLiteral("CVZTaskSettingsNS"));
}

namespace
{

// One entry of the console's task list; logs what it rejects.
bool isValidEntry(const HSharedPtr& task)
{
    bool ok = false;
    // A null entry leaves ok at its initial false, so the check below refuses it without touching
    // the pointer.
    const HSharedPtr properties =
        task ? task->getHIntent(QStringLiteral("Properties"), ok) : HSharedPtr();
    if (!ok || !properties) {
        ZUVO_LOG_WARN(QStringLiteral(
            "Unable to read Properties from wzserversettings/tasksettings namespace"));
        return false;
    }
    const HSharedPtr baseline = properties->getHIntent(QStringLiteral("BaselineSettings"), ok);
    if (!ok || !baseline) {
        ZUVO_LOG_WARN(QStringLiteral(
            "Unable to read BaselineSettings from wzserversettings/tasksettings namespace"));
        return false;
    }
    const QString type = baseline->getString(QStringLiteral("Type"), ok);
    if (!ok)
        return false;
    bool pass = true;
    // Only these two types need a program and an order. "BIOS" enters the branch because case is
    // ignored; another readable type goes straight on to TaskResults.
    if (type.compare(QLatin1String("bios"), Qt::CaseInsensitive) == 0 ||
        type.compare(QLatin1String("storage"), Qt::CaseInsensitive) == 0) {
        const QString program = baseline->getString(QStringLiteral("ProgramName"), ok);
        if (!ok || program.isEmpty()) {
            ZUVO_LOG_ERROR(QStringLiteral("Error in ProgramName value %1 read from "
                                          "wzserversettings/tasksettings namespace is invalid")
                               .arg(program));
            // Recorded rather than returned at once, so that a bad Order in the same entry is
            // logged too.
            pass = false;
        }
        // Order only has to be readable as a number; no range is applied here, so 0 passes.
        const qlonglong order = baseline->getLongLong(QStringLiteral("Order"), ok);
        if (!ok) {
            ZUVO_LOG_ERROR(QStringLiteral("Error in Order value %1 read from "
                                          "wzserversettings/tasksettings namespace is invalid")
                               .arg(order));
            pass = false;
        }
    }
    if (!pass)
        return false;
    const HSharedPtr results = properties->getHIntent(QStringLiteral("TaskResults"), ok);
    if (!ok || !results) {
        ZUVO_LOG_WARN(QStringLiteral(
            "Unable to read TaskResults from wzserversettings/tasksettings namespace"));
        return false;
    }
    const QString state = results->getString(QStringLiteral("TaskState"), ok);
    if (!ok) {
        ZUVO_LOG_WARN(
            QStringLiteral("Unable to read TaskSate from wzserversettings/tasksettings namespace"));
        return false;
    }
    // States are matched with exact case, unlike the type above: "Pending" passes, "pending" is
    // refused.
    static const char* const kStates[] = {"Pending", "Running", "Failed", "Activated", "Idle"};
    for (const char* s : kStates)
        if (state == QLatin1String(s))
            return true;
    ZUVO_LOG_ERROR(
        QStringLiteral(
            "TaskSate value %1 read from wzserversettings/tasksettings namespace is invalid")
            .arg(state));
    return false;
}

} // namespace

// The page passes only when every entry passes: the task list is copied whole into the
// agent's task settings, whose programs run, so one bad entry refuses it. Every entry is
// checked and logged.
bool CVZTaskSettingsNS::validate() const
{
    bool ok = false;
    const HIntentList tasks = getHIntentList(QStringLiteral("TaskSettings"), ok);
    if (!ok) {
        ZUVO_LOG_WARN(QStringLiteral(
            "Unable to read TaskSettings from wzserversettings/tasksettings namespace"));
        return false;
    }
    bool valid = true;
    // isValidEntry stands left of && so that it still runs after an earlier entry has failed;
    // swapped, the first bad entry would stop the checking and logging of the rest. An empty list
    // passes.
    for (const HSharedPtr& task : tasks)
        valid = isValidEntry(task) && valid;
    return valid;
}
