// Helpers shared by the verifier's source files: child runs and private copies of the trust
// anchors.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

namespace securityutil
{

constexpr int kEndLimitMs = 300000;

// The host tools the verifier runs, looked up on the search path.
inline const QString kRpm = QStringLiteral("rpm");
inline const QString kSha512sum = QStringLiteral("sha512sum");

struct ToolRun {
    bool found = false; // the program is there to be started
    bool ran = false;   // started within 30 s and ended within 300 s
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool succeeded() const { return ran && exitCode == 0; }
};

// The program with its argument list, in workDir, standard output and error apart.
ToolRun runTool(const QString& workDir, const QString& program, const QStringList& arguments);
// The command as it is logged: the program and its arguments joined by blanks.
QString commandText(const QString& program, const QStringList& arguments);

// A trust anchor of the bundle (":/" + name) copied into a private file (0600, created
// exclusively) of the agent's temporary directory; removed with the object.
class TrustCopy
{
public:
    explicit TrustCopy(const QString& name);
    bool ok() const { return copied; }
    QString path() const { return file.fileName(); }
    QString resourcePath() const { return resource; }

private:
    QString resource;
    QTemporaryFile file;
    bool copied = false;
};

// The line sha512sum prints for the file: a name holding a backslash or a line break is
// escaped and the line marked with a leading backslash.
QString sha512sumName(const QString& name);

} // namespace securityutil
