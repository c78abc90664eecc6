/*
 * Reads update-queue items and their components as JSON through the adapter, copies them into flat
 * records under other member names, and sends changed items back. parseTask drives a read: it
 * fetches the item, lets fillItem copy it, then follows the item's component link through
 * parseComponent and fillComponent and hangs the result under "component". Text and list members
 * that are missing, unreadable or empty are mostly left out of the record, so a consumer has to
 * test for presence. State, activation and criticality words become numbers through the static
 * tables at the end. The object holds just the adapter pointer, which it does not own and which
 * must outlive it.
 */
#include "vexaupdatetask.h"

#include "clock.h"
#include "kvradapter.h"
#include "logger.h"
#include "peervalues.h"

#include <mutex>

namespace
{

// Case is ignored, so "inprogress" and "InProgress" are the same word in all the tables below.
bool sameWord(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// A text member: only a value that reads as text and is not empty.
bool readText(const CHIntent& document, const QString& key, QString& text)
{
    // The early return leaves text as the caller passed it; past this point text is overwritten
    // even when the result is false.
    if (!document.hasMember(key))
        return false;
    bool ok = false;
    text = document.getString(key, ok);
    return ok && !text.isEmpty();
}

// Writes nothing when the source has no usable text, so a value already in record stays. The
// prefix is added only to text that was found, so a bare prefix is never stored.
void copyText(const CHIntent& document, const QString& key, CHIntent& record, const QString& name,
              const QString& prefix = QString())
{
    QString text;
    if (readText(document, key, text))
        record.setString(name, prefix + text);
}

// A list member: one scalar counts as a one-element list; an empty list is left out.
bool readList(CHIntent& document, const QString& key, QStringList& list)
{
    if (!document.hasMember(key))
        return false;
    // The conversion works on the fetched document itself, which is why document is not const here
    // as it is in readText.
    document.convertMemberToList(key);
    bool ok = false;
    list = document.getStringList(key, ok);
    return ok && !list.isEmpty();
}

// Translates two updater words and passes others through with their spelling kept: "bmc" gives
// "VEXA", "Other" stays "Other".
QString updaterWord(const QString& word)
{
    if (sameWord(word, "Bmc"))
        return QStringLiteral("VEXA");
    if (sameWord(word, "RuntimeAgent"))
        return QStringLiteral("KORM/ZUVO");
    return word;
}

// Maps one queue item to its record. "@odata.id" is used twice: a link /q/7 gives the id "T/q/7"
// and the plain uri "/q/7". "StartAfter" is also stored under two names.
void fillItem(CHIntent& document, CHIntent& item)
{
    copyText(document, QStringLiteral("@odata.id"), item, QStringLiteral("id"),
             QStringLiteral("T"));
    copyText(document, QStringLiteral("Name"), item, QStringLiteral("name"));
    copyText(document, QStringLiteral("Filename"), item, QStringLiteral("Filename"));
    bool ok = false;
    qint64 minutes = 0;
    if (document.hasMember(QStringLiteral("ExecutionTimeoutMinutes"))) {
        // The value is narrowed to 32 bits before the test. An unreadable, zero or negative one
        // leaves minutes at 0, and the member is written even when the document has none.
        const qint32 read =
            qint32(document.getLongLong(QStringLiteral("ExecutionTimeoutMinutes"), ok));
        minutes = ok && read > 0 ? read : 0;
    }
    item.setLongLong(QStringLiteral("executiontimeoutminutes"), minutes);
    QString text;
    // A word outside the table is stored as 0 (Unknown), while a missing state leaves the member
    // out, so the two can be told apart.
    if (readText(document, QStringLiteral("State"), text))
        item.setLongLong(QStringLiteral("state"), CVexaUpdateTask::stateFromString(text));
    QStringList list;
    // The item's updater words are stored as they came; only fillComponent translates them with
    // updaterWord.
    if (readList(document, QStringLiteral("UpdatableBy"), list))
        item.setStringList(QStringLiteral("updatableby"), list);
    copyText(document, QStringLiteral("Command"), item, QStringLiteral("command"));
    copyText(document, QStringLiteral("@odata.id"), item, QStringLiteral("uri"));
    copyText(document, QStringLiteral("Created"), item, QStringLiteral("date"));
    copyText(document, QStringLiteral("Modified"), item, QStringLiteral("modified"));
    copyText(document, QStringLiteral("StartAfter"), item, QStringLiteral("scheduledatetime"));
    copyText(document, QStringLiteral("ResultLog"), item, QStringLiteral("resultlog"));
    const HSharedPtr result = document.getHIntent(QStringLiteral("Result"), ok);
    // The record gets its own clone of the result instead of sharing the child with the fetched
    // document.
    if (ok && result)
        item.setHIntent(QStringLiteral("result"), HSharedPtr(result->clone()));
    copyText(document, QStringLiteral("CurrentTime"), item, QStringLiteral("CurrentTime"));
    copyText(document, QStringLiteral("StartAfter"), item, QStringLiteral("StartAfter"));
    copyText(document, QStringLiteral("Expire"), item, QStringLiteral("Expire"));
    // Where the wait of a Wait item comes from (kept as text, as the executor reads it).
    copyText(document, QString::fromLatin1(peer::kTaskQueueWaitTimeKey), item,
             QStringLiteral("waittimeseconds"));
}

// Maps one repository component to its record, with "C" before the link as its id where items have
// "T". The numbers for activation and criticality are 0 for an unknown word and absent when there
// is no word.
void fillComponent(CHIntent& document, CHIntent& component)
{
    copyText(document, QStringLiteral("@odata.id"), component, QStringLiteral("id"),
             QStringLiteral("C"));
    copyText(document, QStringLiteral("Name"), component, QStringLiteral("name"));
    copyText(document, QStringLiteral("Filename"), component, QStringLiteral("filename"));
    copyText(document, QStringLiteral("Version"), component, QStringLiteral("version"));
    bool ok = false;
    if (document.hasMember(QStringLiteral("Locked"))) {
        const bool locked = document.getBool(QStringLiteral("Locked"), ok);
        // Stored only when it reads as a boolean, so an unreadable lock flag looks like a missing
        // one and not like false.
        if (ok)
            component.setBool(QStringLiteral("locked"), locked);
    }
    copyText(document, QStringLiteral("ComponentType"), component, QStringLiteral("componenttype"));
    copyText(document, QStringLiteral("ComponentUri"), component, QStringLiteral("componenturi"));
    QString text;
    if (readText(document, QStringLiteral("Activates"), text))
        component.setLongLong(QStringLiteral("activates"),
                              CVexaUpdateTask::activatesFromString(text));
    QStringList list;
    if (readList(document, QStringLiteral("UpdatableBy"), list)) {
        for (QString& word : list)
            word = updaterWord(word);
        // The words were changed in place by the loop above: ["Bmc", "RuntimeAgent"] is stored as
        // ["VEXA", "KORM/ZUVO"].
        component.setStringList(QStringLiteral("updatableby"), list);
    }
    if (readText(document, QStringLiteral("Criticality"), text))
        component.setLongLong(QStringLiteral("criticality"),
                              CVexaUpdateTask::criticalityFromString(text));
    if (document.hasMember(QStringLiteral("SizeBytes"))) {
        const qint64 size = document.getLongLong(QStringLiteral("SizeBytes"), ok);
        if (ok)
            component.setLongLong(QStringLiteral("sizebytes"), size);
    }
    copyText(document, QStringLiteral("DeviceClass"), component, QStringLiteral("deviceguid"));
    if (readList(document, QStringLiteral("Targets"), list))
        component.setStringList(QStringLiteral("targetguids"), list);
    QString parameters;
    readText(document, QStringLiteral("ExecutionParameters"), parameters);
    // Unlike the members copied with copyText, this one is written whether or not the document has
    // it, so a reader can count on its presence.
    component.setString(QStringLiteral("executionparameters"),
                        parameters.isEmpty() ? QString::fromLatin1("") : parameters);
    copyText(document, QStringLiteral("Configuration"), component, QStringLiteral("configuration"));
}

} // namespace

CVexaUpdateTask::CVexaUpdateTask(CKVRAdapter* adapter) : m_kvradapter(adapter) {}

int CVexaUpdateTask::parseTask(const QString& link, HSharedPtr& record)
{
    // Replaced before the request, so after a failed GET the caller holds an empty record and not
    // the one of an earlier call.
    record = HSharedPtr(new CHIntent());
    HSharedPtr document;
    QString etag;
    const int rc = m_kvradapter->getJsonResource(link, document, etag);
    if (rc != 0)
        return rc;
    // A GET that succeeds without a document is no failure: the result is 0 with an empty record.
    if (!document)
        return 0;
    fillItem(*document, *record);
    QString componentLink;
    if (!readText(*document, QStringLiteral("Component"), componentLink))
        return 0;
    // One record serves all tries. parseComponent fills it only after a successful GET, so failed
    // tries leave nothing behind in it.
    const HSharedPtr component(new CHIntent());
    int last = 0;
    for (int attempt = 1; attempt <= kComponentReads; ++attempt) {
        last = parseComponent(componentLink, component);
        if (last == 0) {
            record->setHIntent(QStringLiteral("component"), HSharedPtr(component->clone()));
            break;
        }
        // No pause follows the last try. Five reads thus have at most four pauses, which block the
        // calling thread for up to 20 s.
        if (attempt == kComponentReads)
            break;
        CClock::sleepMs(kComponentRetryMs);
        // Logged after the pause, so the time given has already passed: try 3 reports 3 * 5000 /
        // 1000 = 15 s.
        ZUVO_LOG_ERROR(
            QStringLiteral(
                "Component URI [%1] is unavailable, retry count %2, total waited time=%3\n")
                .arg(componentLink)
                .arg(attempt)
                .arg(attempt * kComponentRetryMs / 1000));
    }
    // Holds the result of the last try alone: 0 once a read succeeds, whatever failed before it.
    return last;
}

int CVexaUpdateTask::parseComponent(const QString& link, const HSharedPtr& record)
{
    HSharedPtr document;
    QString etag;
    const int rc = m_kvradapter->getJsonResource(link, document, etag);
    if (rc == 0 && document && record)
        fillComponent(*document, *record);
    return rc;
}

int CVexaUpdateTask::updateTaskItem(const QString& link, const HSharedPtr& record)
{
    QString etag;
    // Held across the PATCH and the look at its own answer: the progress watcher shares the
    // adapter.
    std::lock_guard<std::recursive_mutex> guard(m_kvradapter->processMutex());
    // A null record is sent as an empty one. lastWriteOutcome is asked under the same lock, since
    // another user of the adapter could otherwise write in between and replace the outcome.
    const int rc =
        m_kvradapter->patchResource(record ? *record : CHIntent(), link, QString(), etag);
    // The read-back answering does not tell that the controller took the PATCH.
    return rc != 0 ? rc : m_kvradapter->lastWriteOutcome();
}

int CVexaUpdateTask::downloadComponent(const QString& component, const QString& path)
{
    if (component.isEmpty() || path.isEmpty())
        return 1;
    return m_kvradapter->downloadComponent(component, path, false);
}

int CVexaUpdateTask::stateFromString(const QString& text)
{
    // The position plus one is the State value, so the order must match the enum: "Complete" at
    // index 2 gives 3. A new word also needs the loop bound raised.
    static const char* const kWords[] = {"Pending", "InProgress", "Complete", "Expired",
                                         "Exception"};
    for (int i = 0; i < 5; ++i)
        if (sameWord(text, kWords[i]))
            return i + 1;
    return Unknown;
}

QString CVexaUpdateTask::stateToString(int state)
{
    switch (state) {
    case Pending:
        return QStringLiteral("Pending");
    case InProgress:
        return QStringLiteral("InProgress");
    case Complete:
        return QStringLiteral("Complete");
    case Expired:
        return QStringLiteral("Expired");
    case Exception:
        return QStringLiteral("Exception");
    // Covers 0 and numbers outside the enum. "Unknown" is not in the word table, so
    // stateFromString turns it back into 0.
    default:
        return QStringLiteral("Unknown");
    }
}

int CVexaUpdateTask::activatesFromString(const QString& text)
{
    // Numbered from 1 in this order, with 0 left for an unknown word: "AfterReboot" gives 2.
    static const char* const kWords[] = {"Immediately", "AfterReboot", "AfterDeviceReset",
                                         "AfterHardPowerCycle"};
    for (int i = 0; i < 4; ++i)
        if (sameWord(text, kWords[i]))
            return i + 1;
    return 0;
}

int CVexaUpdateTask::criticalityFromString(const QString& text)
{
    // Ordered by rising weight, so "Critical" gives 3 and an unknown word, at 0, ranks below
    // "Optional".
    static const char* const kWords[] = {"Optional", "Recommended", "Critical"};
    for (int i = 0; i < 3; ++i)
        if (sameWord(text, kWords[i]))
            return i + 1;
    return 0;
}
