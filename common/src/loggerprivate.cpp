/*
 * Writes entries to the open channel files in one of three layouts and gathers the audited ones
 * into blocks for the audit writer. write looks up the channel, formats the entry and, for an
 * audited type, adds the same text to a buffer; a buffer past the threshold goes to the writer
 * once that is ready. The writer may log while it is made, used or deleted, so flags and cleared
 * pointers keep nested entries from starting another send or a second writer. CLoggerPrivate takes
 * no lock itself: it relies on the mutex CLogger holds around its calls.
 */
#include "loggerprivate.h"

#include "auditwriter.h"
#include "globalconstants.h"

#include <QFile>
#include <QLocale>
#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

constexpr int kMessageWidth = 100;
// A buffer is sent once it holds more than this many bytes.
constexpr int kAuditSendThreshold = 1024;
const QString kTimeFormat = QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap");

CLogger::AuditWriterFactory& writerFactory()
{
    static CLogger::AuditWriterFactory factory;
    return factory;
}

// Loggers of other threads and a logger's copies read them: a lock of their own.
std::mutex& secretsMutex()
{
    static std::mutex mutex;
    return mutex;
}

QStringList& secrets()
{
    static QStringList list;
    return list;
}

void writeUtf8(QFile* file, const QString& text)
{
    file->write(text.toUtf8());
}

} // namespace

void CLogger::setAuditWriterFactory(AuditWriterFactory factory)
{
    // No lock guards the factory, so it has to be set before other threads log. A logger that
    // already has its writer keeps it.
    writerFactory() = std::move(factory);
}

void CLogger::addSecret(const QString& secret)
{
    // An empty search text would make replace insert the mask between the characters of an entry.
    if (secret.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(secretsMutex());
    QStringList& list = secrets();
    if (list.contains(secret))
        return;
    list.append(secret);
    // Longest first: a secret holding another is masked whole, not around the shorter one.
    std::stable_sort(list.begin(), list.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
}

void CLogger::clearSecrets()
{
    std::lock_guard<std::mutex> lock(secretsMutex());
    secrets().clear();
}

// Works on a copy, with case-sensitive matches. The lock is taken while a logger's mutex is held
// and is not recursive, so nothing under it may log or call another function that takes it.
QString CLogger::maskSecrets(const QString& text)
{
    std::lock_guard<std::mutex> lock(secretsMutex());
    QString out = text;
    for (const QString& secret : secrets())
        out.replace(secret, PASSWORD_MASK);
    return out;
}

CLoggerPrivate::CLoggerPrivate(int leftWidth, int rightWidth, int lineFormat)
    : m_width{leftWidth, rightWidth}, m_lineFormat(lineFormat)
{
    makeAuditHeader();
}

CLoggerPrivate::CLoggerPrivate(const CLoggerPrivate& settingsOf)
    : QObject(nullptr), m_width{settingsOf.m_width[0], settingsOf.m_width[1]},
      m_lineFormat(settingsOf.m_lineFormat)
{
    makeAuditHeader();
}

void CLoggerPrivate::assignSettings(const CLoggerPrivate& other)
{
    m_width[0] = other.m_width[0];
    m_width[1] = other.m_width[1];
    m_lineFormat = other.m_lineFormat;
}

CLoggerPrivate::~CLoggerPrivate()
{
    closeChannels();
    deleteAuditWriter();
}

// Heads each audit block. With widths 33 and 90 the version line is padded to 122 characters; a
// longer one is not cut.
void CLoggerPrivate::makeAuditHeader()
{
    const int width = m_width[0] + m_width[1] - 1;
    m_auditHeader = QStringLiteral("%1: %2")
                        .arg(QStringLiteral("ZUVO Version"), ZUVO_BUILD_VERSION)
                        .leftJustified(width, QLatin1Char(' ')) +
                    QStringLiteral("\n\n");
}

QString CLoggerPrivate::timeText(const QDateTime& time)
{
    // The default locale: the entry point makes it English.
    return QLocale().toString(time, kTimeFormat);
}

// --- channels ---

bool CLoggerPrivate::openChannel(const QString& key, const QString& title)
{
    // The log holds page dumps: the owner's alone, also a file an older run left readable; a
    // link put in its place is not written through.
    const QByteArray native = QFile::encodeName(key);
    const int fd =
        ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    QFile* file = new QFile(key);
    // The mode given to open counts only for a new file, hence the fchmod. AutoCloseHandle hands
    // the descriptor to the QFile, so closing the channel closes it too.
    if (::fchmod(fd, 0600) != 0 ||
        !file->open(fd, QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        delete file;
        return false;
    }
    writeBanner(key, title, file);
    m_channels.insert(key, file);
    return true;
}

void CLoggerPrivate::writeBanner(const QString& key, const QString& title, QFile* file)
{
    Q_UNUSED(key);
    // With widths 33 and 90 the star lines are 123 characters; a text line is padded to 122 and
    // closed by a star, which a longer title pushes further out. Each opening adds a banner, so an
    // appended file can hold several.
    const int width = m_width[0] + m_width[1];
    const QString stars = QString(width, QLatin1Char('*')) + QLatin1Char('\n');
    auto line = [width](const QString& text) {
        return (QStringLiteral("*          ") + text).leftJustified(width - 1, QLatin1Char(' ')) +
               QStringLiteral("*\n");
    };
    const QString banner = stars + line(title) + line(timeText(QDateTime::currentDateTime())) +
                           line(QStringLiteral("ZUVO Version: ") + ZUVO_BUILD_VERSION) + stars;
    const QByteArray utf8 = banner.toUtf8();
    file->write(utf8);
    file->flush();
    MultipleLineSyslog(LOG_INFO, "%s", utf8.constData());
}

void CLoggerPrivate::removeChannel(const QString& key)
{
    QFile* file = m_channels.take(key);
    if (!file)
        return;
    file->close();
    delete file;
}

void CLoggerPrivate::closeChannels()
{
    const QHash<QString, QFile*> channels = m_channels;
    m_channels.clear();
    for (QFile* file : channels) {
        file->close();
        delete file;
    }
}

// --- entries ---

void CLoggerPrivate::write(const QString& key, const QString& levelTag, const QDateTime& time,
                           const QString& location, const QString& extra, const QString& message,
                           int auditType)
{
    // An unknown key drops the entry entirely, its syslog and audit copies included.
    QFile* file = m_channels.value(key, nullptr);
    if (!file)
        return;
    if (m_lineFormat == 1)
        writeTable(file, levelTag, time, location, extra, message, auditType);
    else if (m_lineFormat == 2)
        writeMultiLine(file, levelTag, time, location, extra, message, auditType);
    else
        writeLine(file, levelTag, time, location, extra, message, auditType);
    if (auditType > 0)
        flushAuditIfFull(auditType);
}

QStringList CLoggerPrivate::wrapText(const QString& text, int width, bool boxed)
{
    // A boxed cell loses four characters to its borders: width 33 leaves 29 for text. At least 1,
    // or the loop below would not advance.
    const int slice = std::max(1, boxed ? width - 4 : width);
    QStringList result;
    const QStringList pieces = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString& piece : pieces) {
        int pos = 0;
        // Runs once even for an empty piece, so empty lines are kept and an empty text yields one
        // cell, which writeTable uses as filler. A piece of 250 characters at width 100 gives 100,
        // 100 and 50; one of exactly 100 gives a single part. Trimming also drops indentation and
        // blanks at the cuts.
        do {
            QString part = piece.mid(pos, slice).trimmed();
            if (boxed)
                part = QStringLiteral("| ") + part.leftJustified(slice, QLatin1Char(' ')) +
                       QStringLiteral(" |");
            result.append(part);
            pos += slice;
        } while (pos < piece.size());
    }
    return result;
}

void CLoggerPrivate::writeLine(QFile* file, const QString& levelTag, const QDateTime& time,
                               const QString& location, const QString& extra,
                               const QString& message, int auditType)
{
    QString tail;
    if (!location.isEmpty())
        tail += QStringLiteral(" :: [") + location + QLatin1Char(']');
    if (!extra.isEmpty())
        tail += QStringLiteral(" :: ") + extra;
    tail += QStringLiteral(" :: ");
    for (const QString& chunk : wrapText(message, kMessageWidth, false))
        tail += chunk + QLatin1Char('\n');

    // The syslog copy leaves out the time, as syslog stamps its messages itself, and goes out at
    // LOG_INFO for every level; the tag carries the level. The table and multi-line layouts make
    // no syslog copy.
    const QByteArray syslogText = (levelTag + tail).toUtf8();
    if (syslogText.contains('\n'))
        MultipleLineSyslog(LOG_INFO, "%s", syslogText.constData());
    else
        syslog(LOG_INFO, "%s", syslogText.constData());

    const QString fileText =
        levelTag + QStringLiteral(" :: ") + timeText(time) + tail + QLatin1Char('\n');
    writeUtf8(file, fileText);
    file->flush();
    if (auditType > 0)
        appendAudit(fileText, auditType);
}

void CLoggerPrivate::writeTable(QFile* file, const QString& levelTag, const QDateTime& time,
                                const QString& location, const QString& extra,
                                const QString& message, int auditType)
{
    const int left = m_width[0];
    const int right = m_width[1];
    // The left column stacks tag, time, location and extra text, the right one holds the message.
    // An empty part still takes a cell, so an entry has at least four rows; the shorter column is
    // filled with blank cells.
    QStringList leftCells = wrapText(levelTag, left, true);
    leftCells += wrapText(timeText(time), left, true);
    leftCells += wrapText(location, left, true);
    leftCells += wrapText(extra, left, true);
    const QStringList rightCells = wrapText(message, right, true);
    const QString blankLeft = wrapText(QString(), left, true).constFirst();
    const QString blankRight = wrapText(QString(), right, true).constFirst();

    QString entry;
    const int rows = std::max(leftCells.size(), rightCells.size());
    for (int i = 0; i < rows; ++i) {
        const QString row = (i < leftCells.size() ? leftCells.at(i) : blankLeft) +
                            (i < rightCells.size() ? rightCells.at(i) : blankRight) +
                            QLatin1Char('\n');
        writeUtf8(file, row);
        entry += row;
    }
    const QString rule = QString(left + right, QLatin1Char('=')) + QLatin1Char('\n');
    writeUtf8(file, rule);
    entry += rule;
    file->flush();
    if (auditType > 0)
        appendAudit(entry, auditType);
}

void CLoggerPrivate::writeMultiLine(QFile* file, const QString& levelTag, const QDateTime& time,
                                    const QString& location, const QString& extra,
                                    const QString& message, int auditType)
{
    QString entry = levelTag + QLatin1Char(' ') + timeText(time) + QLatin1Char(' ') + location +
                    QStringLiteral("  ") + extra + QLatin1Char('\n');
    writeUtf8(file, entry);
    const QString marker = QStringLiteral("-- Message --\n");
    writeUtf8(file, marker);
    entry += marker;
    for (const QString& chunk : wrapText(message, kMessageWidth, false)) {
        const QString line = chunk + QLatin1Char('\n');
        writeUtf8(file, line);
        entry += line;
    }
    writeUtf8(file, QStringLiteral("\n"));
    entry += QLatin1Char('\n');
    file->flush();
    if (auditType > 0)
        appendAudit(entry, auditType);
}

// --- audit buffers ---

QByteArray* CLoggerPrivate::bufferOf(int auditType)
{
    // Types 6 and 7 share a buffer. Other types than these four have none: appendAudit ignores
    // them, and auditBuffer reads as empty.
    switch (auditType) {
    case 1:
        return &m_audit1;
    case 6:
    case 7:
        return &m_audit7;
    case 8:
        return &m_audit8;
    default:
        return nullptr;
    }
}

QByteArray CLoggerPrivate::auditBuffer(int auditType) const
{
    const QByteArray* buffer = const_cast<CLoggerPrivate*>(this)->bufferOf(auditType);
    return buffer ? *buffer : QByteArray();
}

void CLoggerPrivate::appendAudit(const QString& entry, int auditType)
{
    QByteArray* buffer = bufferOf(auditType);
    if (!buffer)
        return;
    // An empty buffer starts a new block, which needs its own header.
    if (buffer->isEmpty())
        buffer->append(m_auditHeader.toUtf8());
    buffer->append(entry.toUtf8());
}

void CLoggerPrivate::sendBuffer(QByteArray& buffer, int codeType)
{
    // Both callers have checked that the writer exists, is ready and that no send is running. The
    // copy is needed because the writer may log during the send and so lengthen the buffer.
    const QByteArray sent = buffer;
    const int nul = sent.indexOf('\0');
    // Entries were masked as they came; a secret registered since is masked here.
    const QString text = CLogger::maskSecrets(QString::fromUtf8(nul >= 0 ? sent.left(nul) : sent));
    m_sending = true;
    const bool accepted = m_auditWriter->logInstallationResult(text, codeType);
    m_sending = false;
    // A refused block stays whole in the buffer, and a later flush tries it again.
    if (!accepted)
        return;
    // Only what was handed over leaves the buffer: an entry the writer logged during the send
    // stays, as the start of a new block.
    buffer.remove(0, sent.size());
    // The rest was added to a buffer that was not empty, so it lacks a header. With 1100 bytes
    // sent and 200 logged meanwhile, 1100 of 1300 bytes go and the header is put before the 200.
    if (!buffer.isEmpty())
        buffer.prepend(m_auditHeader.toUtf8());
}

void CLoggerPrivate::flushAuditIfFull(int auditType)
{
    if (!m_auditWriter || !m_auditWriter->isReady() || m_sending)
        return;
    // Type 6 entries fill the buffer of type 7 but do not trigger a send; a later type 7 entry or
    // flushAllAudit takes them along.
    if (auditType != 1 && auditType != 7 && auditType != 8)
        return;
    QByteArray* buffer = bufferOf(auditType);
    // The header counts too: 1024 bytes still wait, 1025 are sent.
    if (buffer->size() > kAuditSendThreshold)
        sendBuffer(*buffer, auditType);
}

void CLoggerPrivate::flushAllAudit()
{
    if (!m_auditWriter || !m_auditWriter->isReady() || m_sending)
        return;
    const int types[] = {1, 7, 8};
    for (int type : types) {
        QByteArray* buffer = bufferOf(type);
        if (!buffer->isEmpty())
            sendBuffer(*buffer, type);
    }
}

void CLoggerPrivate::ensureAuditLog()
{
    if (m_auditWriter || m_creatingWriter || !writerFactory())
        return;
    // Kept only once constructed: its registration logs, and those entries must not send
    // (nor make a second writer).
    m_creatingWriter = true;
    std::unique_ptr<CAuditWriter> writer = writerFactory()();
    m_creatingWriter = false;
    m_auditWriter = writer.release();
}

void CLoggerPrivate::deleteAuditWriter()
{
    CAuditWriter* writer = m_auditWriter;
    // Cleared first, so that entries logged by the writer's destructor cannot reach the object
    // being destroyed.
    m_auditWriter = nullptr;
    delete writer;
}
