/*
 * Keeps one JSON record of the running host tool so that a later process can judge whether that
 * run still lives. Constructing a Scope sets the link, after which runStarted writes the record
 * and runReaped removes it; without a scope both do nothing. On the later side, look reads the
 * record, probes the process group and passes the findings to judge, which decides from its
 * arguments alone.
 */
#include "toolrunrecord.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "logger.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace
{

// Field 22 of /proc/<pid>/stat counted after the command name's closing parenthesis.
constexpr int kStartTimeFieldAfterName = 19;

bool g_scopeActive = false;
QString g_scopeLink;

// Replaced whole: a reader never sees half a record. mkstemp makes it the owner's alone.
bool writeRecord(const QByteArray& bytes)
{
    // The temporary name sits beside the target because rename replaces a file atomically only
    // within one filesystem.
    QByteArray name = QFile::encodeName(CToolRunRecord::path() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return false;
    bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    // Synced before the rename, so the final name does not come to stand for data that never
    // reached the disk.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (ok &&
        ::rename(name.constData(), QFile::encodeName(CToolRunRecord::path()).constData()) == 0)
        return true;
    ::unlink(name.constData());
    return false;
}

} // namespace

CToolRunRecord::Scope::Scope(const QString& link)
{
    g_scopeActive = true;
    g_scopeLink = link;
}

CToolRunRecord::Scope::~Scope()
{
    // Scopes do not nest: the end of one switches recording off instead of restoring an earlier
    // link.
    g_scopeActive = false;
    g_scopeLink.clear();
}

QString CToolRunRecord::path()
{
    return ZUVO_TEMP_DIR + QStringLiteral("/queueditemrun.json");
}

qint64 CToolRunRecord::processStartTime(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const QByteArray line = stat.readAll();
    // The last parenthesis ends the name. What follows begins with the state, field 3, at index 0,
    // so field 22 is at index 19.
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
    return fields.size() > kStartTimeFieldAfterName ? fields[kStartTimeFieldAfterName].toLongLong()
                                                    : 0;
}

void CToolRunRecord::runStarted(qint64 leader, int limitMs)
{
    if (!g_scopeActive)
        return;
    QJsonObject record;
    record[QStringLiteral("link")] = g_scopeLink;
    record[QStringLiteral("group")] = leader;
    record[QStringLiteral("leaderStart")] = processStartTime(leader);
    record[QStringLiteral("startedMs")] = CClock::nowUtc().toMSecsSinceEpoch();
    record[QStringLiteral("limitMs")] = limitMs;
    if (!writeRecord(QJsonDocument(record).toJson(QJsonDocument::Compact)))
        ZUVO_LOG_ERROR(
            QStringLiteral("The run of %1 could not be recorded in %2").arg(g_scopeLink, path()));
}

void CToolRunRecord::runReaped()
{
    if (g_scopeActive)
        remove();
}

void CToolRunRecord::remove()
{
    QFile::remove(path());
}

bool CToolRunRecord::read(Entry& entry)
{
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
    entry.link = record.value(QStringLiteral("link")).toString();
    entry.group = qint64(record.value(QStringLiteral("group")).toDouble());
    entry.leaderStart = qint64(record.value(QStringLiteral("leaderStart")).toDouble());
    entry.startedMs = qint64(record.value(QStringLiteral("startedMs")).toDouble());
    entry.limitMs = qint64(record.value(QStringLiteral("limitMs")).toDouble());
    // Groups 0 and 1 are refused because kill(0) would address the caller's own group and kill(-1)
    // nearly every process.
    return entry.group > 1;
}

CToolRunRecord::State CToolRunRecord::judge(const Entry& entry, int killResult, int killErrno,
                                            qint64 leaderStartNow, qint64 nowMs)
{
    if (killResult != 0 && killErrno == ESRCH)
        return State::Gone;
    if (leaderStartNow != 0 && entry.leaderStart != 0 && leaderStartNow != entry.leaderStart)
        return State::Gone;
    // With startedMs 1000 and limitMs 300000, a run is still Alive at 301000 and PastLimit at
    // 301001.
    if (entry.limitMs > 0 && nowMs - entry.startedMs > entry.limitMs)
        return State::PastLimit;
    return State::Alive;
}

CToolRunRecord::State CToolRunRecord::look(Entry& entry)
{
    entry = Entry();
    if (!read(entry))
        return State::None;
    const int killed = ::kill(pid_t(-entry.group), 0);
    // Saved at once, since reading /proc for the next argument may overwrite errno.
    const int error = errno;
    return judge(entry, killed, error, processStartTime(entry.group),
                 CClock::nowUtc().toMSecsSinceEpoch());
}

void CToolRunRecord::endRun(const Entry& entry)
{
    CGlobal::endProcessGroup(entry.group);
    remove();
}
