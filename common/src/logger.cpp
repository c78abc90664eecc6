/*
 * Gives CLogger its locked public face, puts texts on syslog line by line, and sets up and takes
 * down the global logger. An entry passes through log, which filters debug entries, picks the
 * audit type, builds the location and masks secrets, then hands over to CLoggerPrivate, owner of
 * the channels, audit buffers and writer. That part exists only between init and releasePrivate;
 * without it entries and audit records are dropped. At start the directories come first, then the
 * file modes, then the logger and its channel; at the end the logger goes before the syslog
 * connection.
 */
#include "logger.h"

#include "auditwriter.h"
#include "global.h"
#include "loggerprivate.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// Larger syslog texts are replaced by one error message.
constexpr size_t kSyslogLimit = 1500;
// A newest log file larger than this is left for the next number.
constexpr qint64 kLogFileLimit = 9999999;

// The logs hold page dumps: every one in the log directory becomes the owner's alone, also one
// an older run left readable and that no channel opens again. A link is not followed.
void restrictLogFiles(const QDir& dir)
{
    const QStringList names =
        dir.entryList({QStringLiteral("*.log")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QByteArray native = QFile::encodeName(dir.absoluteFilePath(name));
        // O_NONBLOCK keeps the open from waiting for a writer when a FIFO bears a log's name. Mode
        // check and change both use the descriptor, so they concern the same file even if the name
        // is replaced meanwhile.
        const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
            ::fchmod(fd, 0600);
        ::close(fd);
    }
}

} // namespace

void MultipleLineSyslog(int priority, const char* format, ...)
{
    // One byte more than the limit, for the terminating NUL: 1500 bytes still fit, while at 1501
    // vsnprintf returns the full length although it cut the text, and the check below catches
    // that.
    char buffer[kSyslogLimit + 1];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0)
        return;
    if (size_t(length) > kSyslogLimit) {
        syslog(LOG_ERR, "MultipleLineSyslog received a message too large, max is %u characters\n",
               unsigned(kSyslogLimit));
        return;
    }
    const char* start = buffer;
    const char* end = buffer + length;
    // Each message keeps its newline: "a\n\nb" goes out as "a\n", "\n" and "b". An empty text
    // sends nothing, and a final newline adds no empty message.
    while (start < end) {
        const char* newline = static_cast<const char*>(memchr(start, '\n', size_t(end - start)));
        const char* stop = newline ? newline + 1 : end;
        const std::string line(start, size_t(stop - start));
        syslog(priority, "%s", line.c_str());
        start = stop;
    }
}

// --- CLogger ---

CLogger::CLogger() : m_name(QStringLiteral("General")) {}

CLogger::CLogger(const QString& name, bool logLocation, int lineFormat)
    : m_name(name), m_lineFormat(lineFormat), m_logLocation(logLocation)
{
}

CLogger::CLogger(const CLogger& other)
{
    std::lock_guard<std::recursive_mutex> lock(other.m_mutex);
    m_name = other.m_name;
    m_lineFormat = other.m_lineFormat;
    m_columnWidth[0] = other.m_columnWidth[0];
    m_columnWidth[1] = other.m_columnWidth[1];
    m_debug = other.m_debug;
}

CLogger& CLogger::operator=(const CLogger& other)
{
    if (this == &other)
        return *this;
    QString name;
    bool debug;
    {
        // The source's lock is released before this logger's own is taken, so two threads
        // assigning a = b and b = a cannot block each other.
        std::lock_guard<std::recursive_mutex> lock(other.m_mutex);
        name = other.m_name;
        debug = other.m_debug;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_name = name;
    m_debug = debug;
    releasePrivate();
    return *this;
}

CLogger::~CLogger()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    releasePrivate();
}

// The caller holds m_mutex. m_private stays set until the writer is deleted, since entries logged
// on the way out still pass through it. The destructor of CLoggerPrivate then finds no channel and
// no writer left.
void CLogger::releasePrivate()
{
    if (!m_private)
        return;
    // Buffered audit text is sent while the channels are open, because the writer logs its
    // results through this logger; then the channels close and the writer goes. Its last
    // entry, made while it is deleted, finds no channel and is dropped.
    m_private->flushAllAudit();
    m_private->closeChannels();
    m_private->deleteAuditWriter();
    CLoggerPrivate* p = m_private;
    m_private = nullptr;
    delete p;
}

// A repeated call releases the old part first, so its channels must be added again. Widths and
// line format reach the private part only here; a later setter call takes effect at the next init.
bool CLogger::init()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    releasePrivate();
    m_private = new CLoggerPrivate(m_columnWidth[0], m_columnWidth[1], m_lineFormat);
    return true;
}

// False for an empty key, before init, for a key already open, and when the file cannot be opened.
bool CLogger::addChannel(const QString& key, const QString& title)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (key.isEmpty() || !m_private || m_private->hasChannel(key))
        return false;
    return m_private->openChannel(key, title);
}

void CLogger::removeChannel(const QString& key)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_private)
        m_private->removeChannel(key);
}

void CLogger::log(const QString& key, int level, const QByteArray& file, int line,
                  const QString& message, int auditType)
{
    // Held until the entry is written, so entries of different threads do not mix; the writer may
    // still log from inside on the same thread.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (level == Debug && !m_debug)
        return;
    if (auditType == 0 && (level == Warn || level == Error))
        auditType = 7;
    if (!m_private)
        return;
    QString location;
    if (m_logLocation) {
        const int nul = file.indexOf('\0');
        const QString path = QString::fromUtf8(nul >= 0 ? file.left(nul) : file);
        location = QStringLiteral("%1:%2").arg(QFileInfo(path).fileName()).arg(line);
    }
    m_private->write(key, levelText(level), QDateTime::currentDateTime(), location, QString(),
                     maskSecrets(message), auditType);
}

void CLogger::auditLog(const QString& text, int code, const QString& detail, bool result,
                       int channelMask, int extra)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_private)
        return;
    m_private->ensureAuditLog();
    // Null, for example, when no factory is set or the writer is just being made; the record is
    // then dropped.
    if (CAuditWriter* writer = m_private->auditWriter())
        writer->logMessage(maskSecrets(text), code, maskSecrets(detail), result, channelMask,
                           extra);
}

void CLogger::flushAuditLog()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_private)
        return;
    m_private->ensureAuditLog();
    m_private->flushAllAudit();
}

void CLogger::setDebugEnabled(bool enabled)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_debug = enabled;
}

bool CLogger::isDebugEnabled() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_debug;
}

void CLogger::setColumnWidth(int index, int width)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (index == 0 || index == 1)
        m_columnWidth[index] = width;
}

int CLogger::columnWidth(int index) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return (index == 0 || index == 1) ? m_columnWidth[index] : 0;
}

void CLogger::setLineFormat(int format)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_lineFormat = format;
}

int CLogger::lineFormat() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_lineFormat;
}

QString CLogger::levelText(int level)
{
    switch (level) {
    case Info:
        return QStringLiteral("[INFO]");
    case Warn:
        return QStringLiteral("[WARN]");
    case Error:
        return QStringLiteral("[ERROR]");
    case Debug:
        return QStringLiteral("[DEBUG]");
    default:
        return QStringLiteral("UNKNOWN");
    }
}

// --- logging start and end ---

void CGlobal::initLogging(const QString& baseName)
{
    if (!initDirectories())
        return;
    restrictLogFiles(g_tempDir);
    initGlobalLogger(baseName);
}

void CGlobal::initGlobalLogger(const QString& baseName)
{
    if (g_logger)
        return;
    g_logger = new CLogger(QStringLiteral("Global"), true, CLogger::SingleLine);
    if (!g_logger->init()) {
        printToConsole(QStringLiteral("ERROR :: Failed to initialize the global logger"), true);
        return;
    }
    g_logChannel = getLogFileName(g_tempDir, baseName);
    // The key is the file's full path. If it cannot be opened the logger stays, but write finds no
    // channel and drops the entries.
    g_logger->addChannel(g_logChannel, QStringLiteral("ZUVO Log"));
}

// Picks the file to append to: the highest number found, or the next one when that file is over
// the limit. With base name "zuvo", zuvo_2.log and a zuvo_3.log of 12000000 bytes, the result is
// zuvo_4.log; zuvo_2.log is deleted and zuvo_3.log kept. With no numbered file it is zuvo_1.log.
QString CGlobal::getLogFileName(const QDir& dir, const QString& baseName)
{
    QString name = baseName + QStringLiteral("_1.log");
    const bool library = baseName.contains(QLatin1String("libwzsrv"), Qt::CaseInsensitive);
    if (dir.exists()) {
        // Name filters of QDir compare without regard to case.
        const QStringList files = dir.entryList(QStringList{baseName + QStringLiteral("_*.log")},
                                                QDir::Files, QDir::NoSort);
        if (!files.isEmpty()) {
            const QRegularExpression pattern(library ? QStringLiteral("libwzsrv.debug*_(\\d+).log")
                                                     : QStringLiteral("zuvo[service]*_(\\d+).log"));
            // Keyed by number, so that 10 ranks above 9, which sorting by name would reverse. A
            // number too large for qulonglong is skipped.
            QMap<qulonglong, QString> numbered;
            for (const QString& file : files) {
                const QRegularExpressionMatch match = pattern.match(file);
                if (!match.hasMatch())
                    continue;
                bool ok = false;
                const qulonglong number = match.captured(1).toULongLong(&ok);
                if (ok)
                    numbered.insert(number, file);
            }
            // A library log outside service mode keeps growing in the same file, whatever its
            // size.
            const bool rotationAllowed = !library || g_serviceMode;
            if (!numbered.isEmpty()) {
                const qulonglong highest = numbered.lastKey();
                name = numbered.last();
                if (QFileInfo(dir.absoluteFilePath(name)).size() > kLogFileLimit &&
                    rotationAllowed) {
                    name = QStringLiteral("%1_%2.log").arg(baseName).arg(highest + 1);
                    if (files.size() > 1) {
                        for (auto it = numbered.cbegin(); it != numbered.cend(); ++it) {
                            if (it.key() != highest)
                                QFile::remove(dir.absoluteFilePath(it.value()));
                        }
                    }
                }
            }
        }
    }
    if (library)
        g_libraryLogFile = name;
    return dir.absoluteFilePath(name);
}

void CGlobal::deleteGlobalLogger()
{
    if (!g_logger)
        return;
    // g_logger stays set while the logger goes: the audit writer's last entry reaches it.
    delete g_logger;
    // From here the ZUVO_LOG macros drop entries, and initGlobalLogger can make a new logger.
    g_logger = nullptr;
}

void CGlobal::closeLogging()
{
    // The logger goes first: sending its buffered audit text logs, and those entries belong
    // on the syslog connection the entry point opened.
    deleteGlobalLogger();
    closelog();
}
