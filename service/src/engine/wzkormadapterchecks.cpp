// Checks before a run: the tool's version against the controller's security state, its files,
// and the baseline's bundle description.
#include "wzkormadapter.h"

#include "global.h"
#include "logger.h"
#include "messageidcode.h"
#include "wzkormmetadata.h"

#include <QDir>
#include <QFileInfo>

namespace
{

// Tests the update tool, its files and the baseline's bundle description ahead of a run. The
// version check runs the tool, cuts the number out of its output, adds major and minor to
// m_toolVersion and then calls the security state check, which reads that member and so has to
// come second. The bundle check and the version reader share one file search, so they settle on
// the same XML file. The int results use 0 for a pass.
constexpr int kAuditCollect = 7;
const QString kToolName = QStringLiteral("Kelvane Manager");
const QString kNoBundle =
    QStringLiteral("Bundle XML file is not found in this ISO; ISO is not a valid TRV");

} // namespace

int CWZKORMAdapter::checkWZKORMVersion()
{
    QByteArray output;
    if (!CGlobal::runProcess(toolDirectory(), executablePath(), {QStringLiteral("-v")}, output,
                             kVersionLimitMs))
        return m_newToolLayout ? KORMExecutionError : WZKORMExecutionError;

    const QString text = QString::fromUtf8(output).trimmed();
    const int at = text.indexOf(kToolName, 0, Qt::CaseInsensitive);
    const QString fromName = (at >= 0 ? text.mid(at) : text).trimmed();
    const QString versionText = fromName.mid(kToolName.size()).trimmed();
    ZUVO_LOG_INFO(QStringLiteral("KORM version : %1").arg(versionText));

    // split yields at least one part even for empty text, so parts[0] is valid below. A major that
    // is not a number converts to 0 and ends as a version mismatch.
    const QStringList parts = versionText.split(QLatin1Char('.'));
    const bool hasMinor = parts.size() >= 2;
    if (hasMinor)
        m_toolVersion += parts[0] + QLatin1Char('.') + parts[1];
    const int major = parts[0].toInt();
    const int minor = hasMinor ? parts[1].toInt() : 0;
    // Accepts 7.4 and later: 7.3 and a bare 7 fail, while a bare 8 passes on the major alone.
    // Fields compare as integers, so 7.10 counts as newer than 7.4.
    if (!(major > 7 || (major == 7 && hasMinor && minor > 3)))
        return WZKORMVersionMismatch;
    if (!g_supportedPlatform)
        return 0;
    return isVersionAllowedInSecurityState() ? 0 : KORMVersionMismatchInHighSecurityMode;
}

bool CWZKORMAdapter::isVersionAllowedInSecurityState()
{
    QString state;
    if (m_metadata == nullptr || m_metadata->getSecurityState(state) != 0)
        return true;
    if (state.compare(QLatin1String("Production"), Qt::CaseInsensitive) == 0)
        return true;
    bool ok = false;
    // Reached when the state is known and is not Production: text that does not convert to a
    // number is refused, and so is 7.4, while 8.1 is the lowest version let through.
    const double version = m_toolVersion.toDouble(&ok);
    return ok && version >= 8.1;
}

int CWZKORMAdapter::compareWZKORMFiles()
{
    trace("compareWZKORMFiles");
    QStringList entries;
    const QString base = m_updateManagerDir;
    // The three listings are pooled, so a required file counts in whichever directory it lies. A
    // directory that does not exist adds nothing.
    for (const QString& dir :
         {base, base + QStringLiteral("/x64"), base + QStringLiteral("/x64/rest")})
        entries << QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString& name : m_requiredFiles) {
        ZUVO_LOG_INFO(QStringLiteral("KORM Files : %1\n").arg(name));
        if (!entries.contains(name, Qt::CaseInsensitive))
            return 1;
    }
    return 0;
}

bool CWZKORMAdapter::findBundleXml(const QString& directory, QString& path)
{
    const QDir dir(directory);
    const QStringList found = dir.entryList({QStringLiteral("bp*.xml")},
                                            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    if (found.isEmpty())
        return false;
    // QDir sorts by name unless told otherwise, so of bp001.xml and bp002.xml the first is taken.
    path = dir.absoluteFilePath(found.first());
    return true;
}

int CWZKORMAdapter::checkBundleXml(const QString& directory)
{
    QString path;
    if (findBundleXml(directory, path))
        return 0;
    ZUVO_LOG_ERROR(kNoBundle);
    return 1;
}

int CWZKORMAdapter::readBaselineVersion(QString& version)
{
    QString path;
    if (!findBundleXml(m_sourceDir, path)) {
        ZUVO_LOG_ERROR(kNoBundle);
        return 1;
    }
    const HSharedPtr bundle = CHIntent::loadFromXmlFile(path);
    if (!bundle) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to read the contents of file %1").arg(path));
        return 1;
    }
    bool ok = false;
    const HSharedPtr element = bundle->getHIntent(QStringLiteral("version"), ok);
    if (!ok || !element) {
        ZUVO_LOG_INFO(QStringLiteral("version field is empty in xml file %1").arg(path));
        return 1;
    }
    QString text = element->getString(QStringLiteral("value__attr"), ok);
    const QString revision = element->getString(QStringLiteral("revision__attr"), ok);
    // A value of 2.1 with revision B gives "2.1 B"; without a revision no trailing space is left.
    if (!revision.isEmpty())
        text += QLatin1Char(' ') + revision;
    // Assigned only after each check has passed, so a return of 1 leaves the caller's string as it
    // was.
    version = text;
    ZUVO_LOG(CLogger::Info,
             QStringLiteral("Bundle XML file is : %1 and TRV version is : %2").arg(path, text),
             kAuditCollect);
    return 0;
}
