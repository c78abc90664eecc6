// The queued-update executor's decisions over plain values.
#include "vexaqueuedupdateexecutor.h"

#include "global.h"
#include "logger.h"

#include <QFileInfo>

#include <limits>

namespace
{

bool sameWord(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// A null record and a failed read both give an empty list, which makes both isUpdatableBy checks
// answer false.
QStringList updaters(const HSharedPtr& record)
{
    bool ok = false;
    if (!record)
        return QStringList();
    const QStringList list = record->getStringList(QStringLiteral("updatableby"), ok);
    return ok ? list : QStringList();
}

// A version part: its number, 0 for a missing part or one that is not a number.
int versionPart(const QStringList& parts, int index)
{
    if (index >= parts.size())
        return 0;
    bool ok = false;
    const int value = parts.at(index).trimmed().toInt(&ok);
    return ok ? value : 0;
}

QDateTime isoTime(const QString& text)
{
    return QDateTime::fromString(text.trimmed(), Qt::ISODate);
}

} // namespace

// The word's position in the table is the returned code, so "ResetServer" gives 1 and reordering
// the words changes the codes. A new word also needs the loop bound raised.
int CVEXAQueuedUpdateExecutor::commandFromString(const QString& text)
{
    static const char* const kWords[] = {"ApplyUpdate", "ResetServer", "ResetBmc", "HardPowerCycle",
                                         "Wait"};
    for (int i = 0; i < 5; ++i)
        if (sameWord(text, kWords[i]))
            return i;
    return OtherCommand;
}

// Both ends of the window count as inside it: with a start of 10:00 and an expiry of 12:00,
// 12:00:00 is still due and 12:00:01 is expired. With both bounds empty the answer is due, even if
// the current time cannot be read.
int CVEXAQueuedUpdateExecutor::scheduleCode(const QString& startAfter, const QString& expire,
                                            const QString& now)
{
    const QDateTime current = isoTime(now);
    const QDateTime end = isoTime(expire);
    const QDateTime start = isoTime(startAfter);
    if ((!expire.isEmpty() || !startAfter.isEmpty()) && !current.isValid()) {
        ZUVO_LOG_ERROR(QStringLiteral("The controller's time [%1] cannot be read").arg(now));
        return ScheduleNotDue;
    }
    // A bound that is given but unreadable is not treated as absent; the item is held back instead
    // of running outside its window.
    if ((!expire.isEmpty() && !end.isValid()) || (!startAfter.isEmpty() && !start.isValid())) {
        ZUVO_LOG_ERROR(
            QStringLiteral("The schedule window [%1, %2] cannot be read").arg(startAfter, expire));
        return ScheduleNotDue;
    }
    // Expiry is tested first, so a window that ends before it starts is reported expired once its
    // end has passed.
    if (!expire.isEmpty() && end < current)
        return ScheduleExpired;
    if (!startAfter.isEmpty() && current < start)
        return ScheduleNotDue;
    return ScheduleDue;
}

bool CVEXAQueuedUpdateExecutor::isUpdatableByAgent(const HSharedPtr& record)
{
    for (const QString& word : updaters(record))
        if (sameWord(word, "RuntimeAgent") || sameWord(word, "KORM/ZUVO"))
            return true;
    return false;
}

// Uefi must be the sole entry, while the agent check accepts one match among several; a record
// listing both Uefi and RuntimeAgent is updatable by the agent only.
bool CVEXAQueuedUpdateExecutor::isUpdatableByUefi(const HSharedPtr& record)
{
    const QStringList list = updaters(record);
    return list.size() == 1 && sameWord(list.first(), "Uefi");
}

QString CVEXAQueuedUpdateExecutor::stateForResult(int resultCode)
{
    return resultCode == kItemException ? QStringLiteral("Exception") : QStringLiteral("Complete");
}

// The tail is taken before the search for a NUL, so a NUL in the dropped part has no effect, while
// the first one in the kept part ends the text.
QString CVEXAQueuedUpdateExecutor::tailOfLog(const QString& text)
{
    QByteArray bytes = text.toLatin1();
    if (bytes.size() > kLogTailBytes)
        bytes = bytes.right(kLogTailBytes);
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromLatin1(bytes);
}

bool CVEXAQueuedUpdateExecutor::isNewerVersion(const QString& available, const QString& installed)
{
    const QStringList a = available.split(QLatin1Char('.'));
    const QStringList b = installed.split(QLatin1Char('.'));
    for (int i = 0; i < 3; ++i) {
        const int left = versionPart(a, i);
        const int right = versionPart(b, i);
        if (left != right)
            return left > right;
    }
    ZUVO_LOG_INFO(QStringLiteral(
        "Upgrade is not allowed if Component versions are same and only build no is different"));
    // Reached only when all three parts are equal; an older available version returns from the
    // loop without this reset.
    CGlobal::resetSelfUpdateCheck();
    return false;
}

QString CVEXAQueuedUpdateExecutor::resultMessageId(const HSharedPtr& item)
{
    bool ok = false;
    if (!item)
        return QString();
    const HSharedPtr result = item->getHIntent(QStringLiteral("result"), ok);
    if (!ok || !result)
        return QString();
    const QString id = result->getString(QStringLiteral("MessageId"), ok);
    return ok ? id : QString();
}

bool CVEXAQueuedUpdateExecutor::isSuccessLikeMessageId(const QString& messageId)
{
    static const char* const kSuccessLike[] = {
        "Success",         "SuccessFeedback", "SystemResetRequired",      "DeviceResetRequired",
        "AlreadyUpToDate", "ResetRequired",   "FWFlashTPMOverrideEnabled"};
    for (const char* id : kSuccessLike)
        if (messageId.contains(QLatin1String(id), Qt::CaseInsensitive))
            return true;
    return false;
}

bool CVEXAQueuedUpdateExecutor::requestsReboot(const QString& messageId)
{
    return messageId.contains(QLatin1String("SystemResetRequired"), Qt::CaseInsensitive);
}

bool CVEXAQueuedUpdateExecutor::isPlainFileName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
           !name.contains(QChar(0));
}

// Works on the text alone and compares whole parts: "/a/../b" fails for its "..", "/a/b/" for its
// empty last part, while "/a..b/c" passes.
bool CVEXAQueuedUpdateExecutor::isSafeConfigurationPath(const QString& path)
{
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return false;
    for (const QString& part : path.split(QLatin1Char('/')))
        if (part == QLatin1String(".."))
            return false;
    return QFileInfo(path).fileName().size() > 0;
}

bool CVEXAQueuedUpdateExecutor::isConsoleRequestor(const QString& requestor)
{
    for (const char* console : {"WZE Corlane", "WZCorlane", "Vexa Sondrel Pack"})
        if (sameWord(requestor, console))
            return true;
    return false;
}

// The boot must come more than 5 seconds after the recorded time: for 12:00:00, a boot at 12:00:05
// does not count and one at 12:00:06 does. An unreadable time on either side gives false.
bool CVEXAQueuedUpdateExecutor::isRebootAfter(const QString& recorded, const QDateTime& bootTime)
{
    const QDateTime at = QDateTime::fromString(recorded, QStringLiteral("yyyyMMddhhmmss"));
    return at.isValid() && bootTime.isValid() && at.addSecs(5) < bootTime;
}

int CVEXAQueuedUpdateExecutor::itemTimeoutMs(qint64 minutes)
{
    // 32 bits as the controller's minutes are read; a product beyond them keeps the default.
    const qint64 ms = minutes * 60000;
    // The largest accepted value is 35791 minutes, 2147460000 ms; 35792 gives 2147520000, above
    // the limit of 2147483647, and gets the default, as do zero and negative minutes.
    return minutes > 0 && ms <= std::numeric_limits<qint32>::max() ? int(ms)
                                                                   : kDefaultItemTimeoutMs;
}
