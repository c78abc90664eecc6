// The process-wide logger: rotating log files, a syslog copy of every entry and the audit
// blocks for the controller's black-box log. One instance is global (g_logger); every entry
// goes to the main channel g_logChannel:
//
//     ZUVO_LOG_INFO(QString("Started %1").arg(name));
//     ZUVO_LOG(CLogger::Info, text, 7);   // an information entry marked for auditing
//
// Callers mask credentials before they log. Texts registered with addSecret (the command
// line's passwords) are shown as PASSWORD_MASK in every file, syslog and audit text besides.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

class CAuditWriter;
class CLoggerPrivate;

class CLogger
{
public:
    // Levels of an entry; a level-3 entry is dropped while the debug switch is off.
    enum Level : int { Info = 0, Warn = 1, Error = 2, Debug = 3 };

    // Line formats; any value other than Table and MultiLine gives single lines.
    enum LineFormat : int { Table = 1, MultiLine = 2, SingleLine = 3 };

    CLogger();
    CLogger(const QString& name, bool logLocation, int lineFormat);
    // A copy takes the settings, not the channels: it must be initialised before it writes.
    CLogger(const CLogger& other);
    // Takes the name and the debug switch; closes this logger's channels and releases its
    // private part, so it must be initialised again before it writes.
    CLogger& operator=(const CLogger& other);
    // Sends what the audit buffers still hold (when the writer is ready), then closes the
    // channels, then deletes the audit writer.
    ~CLogger();

    // Creates the private part with the current widths and line format; true.
    bool init();

    // Opens the file named by key for appending and writes the banner with the title.
    bool addChannel(const QString& key, const QString& title);
    void removeChannel(const QString& key);

    // Writes one entry. file is the caller's source path (__FILE__); warnings and errors with
    // audit type 0 are audited as type 7.
    void log(const QString& key, int level, const QByteArray& file, int line,
             const QString& message, int auditType);

    // Forwards one record unchanged to the audit writer (created on first use).
    void auditLog(const QString& text, int code, const QString& detail, bool result,
                  int channelMask, int extra);
    // Sends every non-empty audit buffer (the writer is created on first use).
    void flushAuditLog();

    void setDebugEnabled(bool enabled);
    bool isDebugEnabled() const;
    // index 0 (left, 33) or 1 (right, 90); other indexes are ignored, and read as 0.
    void setColumnWidth(int index, int width);
    int columnWidth(int index) const;
    void setLineFormat(int format);
    int lineFormat() const;

    static QString levelText(int level);

    // How the audit writer is made when the logger first needs it. Without a factory no
    // writer exists and the audit buffers only grow.
    using AuditWriterFactory = std::function<std::unique_ptr<CAuditWriter>()>;
    static void setAuditWriterFactory(AuditWriterFactory factory);

    // Secrets of the process, shared by every logger: each is replaced whole by PASSWORD_MASK
    // before an entry or audit record is written anywhere. Empty texts are ignored.
    static void addSecret(const QString& secret);
    static void clearSecrets();
    static QString maskSecrets(const QString& text);

private:
    void releasePrivate();

    CLoggerPrivate* m_private = nullptr;
    QString m_name;
    int m_lineFormat = SingleLine;
    int m_columnWidth[2] = {33, 90};
    bool m_debug = false;
    bool m_logLocation = true;
    // Recursive: the audit writer logs back into the logger from within a log call.
    mutable std::recursive_mutex m_mutex;
};

// Syslog copy of a text: each line one message at the priority, passed as data. A formatted
// text longer than 1500 bytes is replaced by one error message.
void MultipleLineSyslog(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Log on the main channel from the caller's source line; dropped while no global logger exists.
#define ZUVO_LOG(level, message, auditType)                                                        \
    do {                                                                                           \
        if (g_logger)                                                                              \
            g_logger->log(g_logChannel, (level), QByteArray(__FILE__), __LINE__, (message),        \
                          (auditType));                                                            \
    } while (0)
#define ZUVO_LOG_INFO(message) ZUVO_LOG(CLogger::Info, (message), 0)
#define ZUVO_LOG_WARN(message) ZUVO_LOG(CLogger::Warn, (message), 0)
#define ZUVO_LOG_ERROR(message) ZUVO_LOG(CLogger::Error, (message), 0)
#define ZUVO_LOG_DEBUG(message) ZUVO_LOG(CLogger::Debug, (message), 0)

#include "globalconstants.h"
