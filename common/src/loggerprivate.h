// The logger's private part: open channel files, the entry layouts and the audit buffers.
// Every call arrives under the CLogger's mutex.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class CAuditWriter;
class QFile;

class CLoggerPrivate : public QObject
{
    Q_OBJECT

public:
    CLoggerPrivate(int leftWidth, int rightWidth, int lineFormat);
    // Takes the settings (widths and line format) of another private part, nothing else.
    explicit CLoggerPrivate(const CLoggerPrivate& settingsOf);
    CLoggerPrivate& operator=(const CLoggerPrivate&) = delete;
    void assignSettings(const CLoggerPrivate& other);
    // Closes the channels, then deletes the audit writer; buffered text is not sent here
    // (the owning CLogger sends it first, while the channels are still open).
    ~CLoggerPrivate() override;

    int columnWidth(int index) const { return (index == 0 || index == 1) ? m_width[index] : 0; }
    int lineFormat() const { return m_lineFormat; }

    // Channels
    bool hasChannel(const QString& key) const { return m_channels.contains(key); }
    bool openChannel(const QString& key, const QString& title);
    void writeBanner(const QString& key, const QString& title, QFile* file);
    void removeChannel(const QString& key);
    void closeChannels();

    // One entry in the line format in force; dropped when no channel has the key.
    void write(const QString& key, const QString& levelTag, const QDateTime& time,
               const QString& location, const QString& extra, const QString& message,
               int auditType);
    void writeLine(QFile* file, const QString& levelTag, const QDateTime& time,
                   const QString& location, const QString& extra, const QString& message,
                   int auditType);
    void writeTable(QFile* file, const QString& levelTag, const QDateTime& time,
                    const QString& location, const QString& extra, const QString& message,
                    int auditType);
    void writeMultiLine(QFile* file, const QString& levelTag, const QDateTime& time,
                        const QString& location, const QString& extra, const QString& message,
                        int auditType);
    // Splits at line ends and cuts every piece into slices of width characters (boxed: cells of
    // width characters, "| " + slice padded to width - 4 + " |"), trimmed.
    static QStringList wrapText(const QString& text, int width, bool boxed);
    static QString timeText(const QDateTime& time);

    // Audit buffers (types 1, 7 and 8; type 6 shares the type-7 buffer)
    void appendAudit(const QString& entry, int auditType);
    void flushAuditIfFull(int auditType);
    void flushAllAudit();
    void ensureAuditLog();
    CAuditWriter* auditWriter() const { return m_auditWriter; }
    void deleteAuditWriter();
    QByteArray auditBuffer(int auditType) const;
    const QString& auditHeader() const { return m_auditHeader; }

private:
    QByteArray* bufferOf(int auditType);
    void sendBuffer(QByteArray& buffer, int codeType);
    void makeAuditHeader();

    CAuditWriter* m_auditWriter = nullptr;
    QHash<QString, QFile*> m_channels;
    int m_width[2] = {33, 90};
    int m_lineFormat = 3;
    QString m_auditHeader;
    QByteArray m_audit1;
    QByteArray m_audit7;
    QByteArray m_audit8;
    // A send in progress: the writer's own entries must not start a second send of a buffer.
    bool m_sending = false;
    bool m_creatingWriter = false;
};
