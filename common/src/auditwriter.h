// What the logger needs of the writer of the controller's black-box log. The application's
// audit log implements it; the logger creates one on first use through the factory installed
// with CLogger::setAuditWriterFactory and owns it.
#pragma once

#include <QString>

class CAuditWriter
{
public:
    virtual ~CAuditWriter() = default;

    // True once the writer's registration with the black-box log has succeeded.
    virtual bool isReady() const = 0;
    // Sends a whole text as records of the code type (1, 7 or 8); true when accepted.
    virtual bool logInstallationResult(const QString& text, int codeType) = 0;
    // One record (and its syslog copy), as the logger's callers give it.
    virtual bool logMessage(const QString& text, int code, const QString& detail, bool result,
                            int channelMask, int extra) = 0;
};
