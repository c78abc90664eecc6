/*
 * Reads the agent's settings from the metadata and writes them as name and value lines to a
 * settings file, building a console listing alongside. execute() fixes the target path once and
 * gathers the whole text in memory: appendEntry() adds to the file text alone, appendListed() to
 * both. Options whose value is refused go into m_skipped, which is checked before a line is
 * listed, so the listing shows no setting the file lacks. The file is written in one go, and the
 * listing is printed only if that worked. Runs with self-update content then also put the system
 * inventory as JSON into the staging directory.
 */
#include "exportconfigcommandexecutor.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "metadatainterface.h"
#include "stagingpathrules.h"
#include "wztoolssysteminventoryns.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace
{

const QString kFileNameParameter = QStringLiteral("FILENAME");
// Passed to QString::arg as a negative width, which pads on the right: the label SaveLogs, 8
// characters long, is followed by 42 dots.
constexpr int kColumnWidth = 50;

// The agent versions before 2.6 know no UPDATESUBOPERATIONALLOWED entry.
struct AgentVersion {
    int major = 0;
    int minor = 0;
    int sub = 0;
};

// Never fails: a field that is missing or not a number counts as 0. "2.6.0-12" gives 2, 6, 0,
// because a suffix after a hyphen is cut from the third field; it is not cut from the others, so
// "2.6-1" gives 2, 0, 0.
AgentVersion parseVersion(const QString& text)
{
    const QStringList fields = text.split(QLatin1Char('.'));
    auto number = [&fields](int i) {
        if (i >= fields.size())
            return 0;
        QString field = fields.at(i);
        if (i == 2)
            field = field.section(QLatin1Char('-'), 0, 0);
        bool ok = false;
        const int value = field.toInt(&ok, 10);
        return ok ? value : 0;
    };
    return AgentVersion{number(0), number(1), number(2)};
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

const QString CExportConfigCommandExecutor::kInventoryFileName =
    QStringLiteral("ExportedSystemInventoryData.json");

CExportConfigCommandExecutor::CExportConfigCommandExecutor(bool serviceMode, bool quiet,
                                                           bool isBackup,
                                                           MetadataInterface* metadata,
                                                           const QList<HSharedPtr>& parameters,
                                                           bool forceSelfUpdateContent)
    : CCommandExecutor(serviceMode, quiet, metadata), m_isBackup(isBackup),
      m_forceSelfUpdateContent(forceSelfUpdateContent), m_metadata(metadata),
      m_parameters(parameters)
{
}

bool CExportConfigCommandExecutor::isCommandAllowed()
{
    return true;
}

QString CExportConfigCommandExecutor::defaultFileName()
{
    // Date and time are taken from one reading of the clock, so a name made around midnight cannot
    // pair the old date with the new time.
    const QDateTime now = QDateTime::currentDateTime();
    const QString date = now.date().toString(QStringLiteral("dd-MM-yyyy"));
    const QString time = now.time().toString(QStringLiteral("HH-mm-ss"));
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/KelvaneToolsConfiguration_%1_%2.dat").arg(date, time);
}

QString CExportConfigCommandExecutor::settingsFilePath() const
{
    // Only the first parameter is looked at, and its name must match FILENAME in exactly this
    // case. No parameter, a null one, another name or an empty value all lead to the default name.
    if (!m_parameters.isEmpty() && m_parameters.first()) {
        bool ok = false;
        const QString name = m_parameters.first()->getString(QStringLiteral("parameter_name"), ok);
        const QString value =
            m_parameters.first()->getString(QStringLiteral("parameter_value"), ok);
        if (name == kFileNameParameter && !value.isEmpty())
            return value;
    }
    return defaultFileName();
}

bool CExportConfigCommandExecutor::isWritableValue(const QString& value)
{
    if (value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')) ||
        value.contains(QChar(0)))
        return false;
    // Catches blanks at either end and values made of blanks alone. An empty value equals its
    // trimmed form, so it passes and is written as an empty line.
    if (value != value.trimmed())
        return false;
    // The test is on the beginning of the value only: "//server/share" is refused because it would
    // be taken for a comment, while "/srv//share" is accepted.
    return !(value.startsWith(QLatin1Char('#')) || value.startsWith(QStringLiteral("//")) ||
             value.startsWith(QStringLiteral("[<")));
}

// A value the reader would read back as something else (a console-set text holding a line feed
// could add entries of its own to the next restore) is left out, and so is an integer whose
// property could not be read: its failure value would fail the import's range checks.
void CExportConfigCommandExecutor::appendEntry(QString& fileText, const QString& option,
                                               const QString& value)
{
    if (!isWritableValue(value)) {
        ZUVO_LOG_ERROR(QStringLiteral("The value of %1 cannot be written to a settings file; the "
                                      "entry is left out")
                           .arg(option));
        // appendListed() and execute() look the option up here to keep it out of the listing too.
        m_skipped << option;
        return;
    }
    // Values arrive here already turned into text, so the failure value is compared in its decimal
    // form.
    if (value == QString::number(HFailure::LongLong)) {
        ZUVO_LOG_ERROR(
            QStringLiteral("The value of %1 could not be read; the entry is left out").arg(option));
        m_skipped << option;
        return;
    }
    // Example: option FORCE with value REWRITE,DOWNGRADE becomes the line [<FORCE>] followed by
    // the line REWRITE,DOWNGRADE.
    fileText += QStringLiteral("[<%1>]\n%2\n").arg(option, value);
}

void CExportConfigCommandExecutor::appendListed(QString& fileText, QString& listing,
                                                const QString& option, const QString& label,
                                                const QString& value)
{
    // The entry has to be tried first, since this call is what decides whether the option lands in
    // m_skipped.
    appendEntry(fileText, option, value);
    if (m_skipped.contains(option))
        return;
    // The value is filled in last, so a percent sequence inside it, such as "%1" in a reboot
    // message, is printed as it stands and not taken for a placeholder.
    listing += QStringLiteral("%1:  %2\n")
                   .arg(label, -kColumnWidth, QLatin1Char('.'))
                   .arg(value, -kColumnWidth, QLatin1Char(' '));
}

// Turns the flags of a settings record into a comma-separated list. Each pair holds the property
// to read and the word to write, and the order of the pairs sets the order of the words: Rewrite
// and FirmwareOnly set gives "REWRITE,FIRMWARE". A record without a set flag gives "None", but a
// record that cannot be read gives an empty string, so the two cases stay distinguishable in the
// file.
QString CExportConfigCommandExecutor::listText(const QString& property,
                                               const QList<QPair<QString, QString>>& words)
{
    const HSharedPtr record = m_metadata->getHIntent(NS_SETTINGS, property);
    if (!record) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to read %1").arg(property));
        return QString();
    }
    QStringList set;
    for (const auto& word : words) {
        bool ok = false;
        // A flag that cannot be read is treated as not set and does not spoil the rest of the
        // list.
        if (record->getBool(word.first, ok) && ok)
            set << word.second;
    }
    return set.isEmpty() ? QStringLiteral("None") : set.join(QLatin1Char(','));
}

QString CExportConfigCommandExecutor::getInstallationOptions()
{
    return listText(QStringLiteral("InstallationOptions"),
                    {{QStringLiteral("Rewrite"), QStringLiteral("REWRITE")},
                     {QStringLiteral("Downgrade"), QStringLiteral("DOWNGRADE")},
                     {QStringLiteral("FirmwareOnly"), QStringLiteral("FIRMWARE")},
                     {QStringLiteral("SoftwareOnly"), QStringLiteral("SOFTWARE")}});
}

QString CExportConfigCommandExecutor::getOptionalComponents()
{
    return listText(QStringLiteral("OptionalComponents"),
                    {{QStringLiteral("DKM"), QStringLiteral("DKM")},
                     {QStringLiteral("SNMP"), QStringLiteral("SNMP")},
                     {QStringLiteral("WBEM"), QStringLiteral("WBEM")}});
}

void CExportConfigCommandExecutor::exportRebootOptions(QString& fileText, QString& listing)
{
    const HSharedPtr options = m_metadata->getHIntent(NS_SETTINGS, QStringLiteral("RebootOptions"));
    // Without the record none of the three reboot entries is written or listed. They are not added
    // to m_skipped either; the log line is the only trace.
    if (!options) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to read RebootOptions"));
        return;
    }
    bool ok = false;
    const QString action = options->getString(QStringLiteral("Action"), ok);
    appendListed(fileText, listing, QStringLiteral("ACTION"), QStringLiteral("RebootAction"),
                 action);
    const QString message = options->getString(QStringLiteral("RebootMessage"), ok);
    appendListed(fileText, listing, QStringLiteral("REBOOTMESSAGE"),
                 QStringLiteral("RebootMessage"), message);
    const qlonglong delay = options->getLongLong(QStringLiteral("DelaySeconds"), ok);
    appendListed(fileText, listing, QStringLiteral("REBOOTDELAY"), QStringLiteral("RebootDelay"),
                 QString::number(static_cast<qint32>(delay)));
}

int CExportConfigCommandExecutor::exportSystemInventory()
{
    CWZToolsSystemInventoryNS record;
    m_metadata->getSystemInventory(record);
    // Both type members are taken out before the record is serialized, so the exported JSON
    // carries neither of them.
    if (record.hasMember(QStringLiteral("Type")))
        record.removeMember(QStringLiteral("Type"));
    if (record.hasMember(QStringLiteral("@odata.type")))
        record.removeMember(QStringLiteral("@odata.type"));
    const QString json = record.toJson();

    const QString staging = m_metadata->getString(NS_ZUVO, QStringLiteral("StagingDirectory"));
    // Judged when the file is written, not at the command's start: root writes it.
    QString refusal;
    // open() leaves refusal empty when the directory is simply not there and fills it when the
    // path was turned down; the two log messages below depend on that difference.
    if (!CStagingPathRules::open(staging, refusal).isOpen()) {
        ZUVO_LOG_ERROR(
            refusal.isEmpty()
                ? QStringLiteral("Staging Directory %1 does not exists; system inventory export "
                                 "failed")
                      .arg(CStagingPathRules::printable(staging))
                : QStringLiteral("Staging Directory %1 cannot be used: %2; system inventory "
                                 "export failed")
                      .arg(CStagingPathRules::printable(staging), refusal));
        return 1;
    }
    const QString path = QDir(staging).filePath(kInventoryFileName);
    if (!CGlobal::writePrivateFileAtomically(json.toUtf8(), path)) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Could not write to %1; system inventory export failed").arg(path));
        return 1;
    }
    return 0;
}

int CExportConfigCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    // The list is a member and outlives a run. Entries left from an earlier execute() would hide
    // options from the listing although this run wrote them.
    m_skipped.clear();

    // Asked for once and kept: the default name contains the current second, so a second call
    // could name a different file from the one written and reported.
    const QString path = settingsFilePath();
    const bool selfUpdate = m_metadata->getBool(NS_ZUVO, QStringLiteral("IsSelfUpdate"));
    // Three cases: a forced run includes the self-update content regardless of the flag, a backup
    // that is not forced leaves it out even during a self-update, and an ordinary export follows
    // IsSelfUpdate.
    const bool selfUpdateContent = m_forceSelfUpdateContent || (!m_isBackup && selfUpdate);

    auto text = [this](const QString& ns, const char* property) {
        return m_metadata->getString(ns, QString::fromLatin1(property));
    };
    auto flag = [this](const QString& ns, const char* property) {
        return boolText(m_metadata->getBool(ns, QString::fromLatin1(property)));
    };
    auto number = [this](const QString& ns, const char* property) {
        return QString::number(m_metadata->getInt(ns, QString::fromLatin1(property)));
    };

    QString file;
    // The value written is the real flag, not the decision above, so a forced backup outside a
    // self-update records "false".
    if (selfUpdateContent)
        appendEntry(file, QStringLiteral("ISSELFUPDATE"), boolText(selfUpdate));
    appendEntry(file, QStringLiteral("ZUVOCOMPNAME"), text(NS_ZUVO, "ZUVOCompName"));
    appendEntry(file, QStringLiteral("SELFUPDATESTATUS"), text(NS_ZUVO, "SelfUpdateStatus"));
    appendEntry(file, QStringLiteral("OPERATIONREQUESTOR"), text(NS_ZUVO, "OperationRequestor"));
    appendEntry(file, QStringLiteral("WZKORMPID"), number(NS_ZUVO, "WZKORMPID"));
    appendEntry(file, QStringLiteral("REQUESTSTATUS"), text(NS_SETTINGS, "RequestStatus"));
    appendEntry(file, QStringLiteral("BASELINEVERSION"), text(NS_SETTINGS, "UriBaselineVersion"));
    QString uri = text(NS_SETTINGS, "UriBaseline");
    // Changes the local copy in place and must come before appendEntry(), so that the file
    // receives the masked address while the stored setting stays untouched.
    CGlobal::maskUriCredentials(uri);
    appendEntry(file, QStringLiteral("BASELINEURI"), uri);
    appendEntry(file, QStringLiteral("INSTALLSTAGEOCCURREDMODE"),
                text(NS_SETTINGS, "InstallOrStageOccurredViaMode"));
    appendEntry(file, QStringLiteral("VERIFY"), text(NS_ZUVO, "Verify"));

    const AgentVersion version = parseVersion(text(NS_ZUVO, "ServiceVersion"));
    ZUVO_LOG_INFO(QStringLiteral("major = %1 minor=%2 submajor=%3 ")
                      .arg(version.major)
                      .arg(version.minor)
                      .arg(version.sub));
    // Example: 2.5.9 leaves the entry out, 2.6.0 and 3.0.0 write it. A version text that cannot be
    // parsed reads as 0.0.0 and leaves it out as well.
    if (version.major > 2 || (version.major == 2 && version.minor > 5))
        appendEntry(file, QStringLiteral("UPDATESUBOPERATIONALLOWED"),
                    text(NS_SETTINGS, "UpdateSubOperationAllowed"));
    appendEntry(file, QStringLiteral("DirectDeploy"), flag(NS_SETTINGS, "DirectDeploy"));

    QString listing = QStringLiteral("Exporting configuration setting to %1\n").arg(path);
    // This entry is listed by hand, under the label ForceOptions, so the m_skipped check that
    // appendListed() would make has to be repeated here; OPTIONALCOMPONENTS below does the same.
    appendEntry(file, QStringLiteral("FORCE"), getInstallationOptions());
    if (!m_skipped.contains(QStringLiteral("FORCE")))
        listing += QStringLiteral("%1:  %2\n")
                       .arg(QStringLiteral("ForceOptions"), -kColumnWidth, QLatin1Char('.'))
                       .arg(getInstallationOptions(), -kColumnWidth, QLatin1Char(' '));
    exportRebootOptions(file, listing);
    // A substring test, so a version with a suffix such as 2.3.5-7 matches too. For those versions
    // the staging directory appears neither in the file nor in the listing.
    if (!text(NS_ZUVO, "ServiceVersion").contains(QStringLiteral("2.3.5")))
        appendListed(file, listing, QStringLiteral("STAGINGDIRECTORY"),
                     QStringLiteral("StagingDirectory"), text(NS_ZUVO, "StagingDirectory"));
    appendListed(file, listing, QStringLiteral("SAVELOGS"), QStringLiteral("SaveLogs"),
                 flag(NS_SETTINGS, "SaveLogs"));
    appendListed(file, listing, QStringLiteral("TPMBYPASSFLAG"), QStringLiteral("TpmByPassFlag"),
                 flag(NS_SETTINGS, "TpmByPassFlag"));
    appendListed(file, listing, QStringLiteral("POLLINGINTERVALINMINUTES"),
                 QStringLiteral("PollingIntervalInMinutes"),
                 number(NS_ZUVO, "PollingIntervalInMinutes"));
    appendListed(file, listing, QStringLiteral("IGNOREWARNINGS"), QStringLiteral("IgnoreWarnings"),
                 flag(NS_SETTINGS, "IgnoreWarnings"));
    appendEntry(file, QStringLiteral("OPTIONALCOMPONENTS"), getOptionalComponents());
    if (!m_skipped.contains(QStringLiteral("OPTIONALCOMPONENTS")))
        listing += QStringLiteral("%1:  %2\n")
                       .arg(QStringLiteral("OptionalComponents"), -kColumnWidth, QLatin1Char('.'))
                       .arg(getOptionalComponents(), -kColumnWidth, QLatin1Char(' '));
    appendListed(file, listing, QStringLiteral("MODE"), QStringLiteral("Mode"),
                 text(NS_ZUVO, "Mode"));
    appendListed(file, listing, QStringLiteral("STAGERETRYCOUNT"),
                 QStringLiteral("StageRetryCount"), number(NS_SETTINGS, "StageRetryCount"));
    appendListed(file, listing, QStringLiteral("ENABLEVEXAQUEUEDUPDATES"),
                 QStringLiteral("EnableVexaQueuedUpdates"),
                 flag(NS_SETTINGS, "EnableVexaQueuedUpdates"));
    appendListed(file, listing, QStringLiteral("REBOOTALLOWED"), QStringLiteral("RebootAllowed"),
                 flag(NS_SETTINGS, "RebootAllowed"));

    // Whole into a private file renamed over the target: the service may read a backup while a
    // SET writes it, and the file is the operator's alone.
    int result = 0;
    // The text is complete at this point, so a failed write means that none of the listing is
    // printed, only the error, and the command returns 1.
    if (CGlobal::writePrivateFileAtomically(file.toUtf8(), path)) {
        printMessage(listing, false, true, Information, 0);
        printMessage(QStringLiteral("Exported to %1 successfully").arg(path), true, true,
                     Information, 0);
    } else {
        printMessage(QStringLiteral("Failed to export: Unable to create %1 file").arg(path), true,
                     true, Error, 0);
        result = 1;
    }

    // Runs even when the settings file could not be written. Its own failure is only logged:
    // result speaks for the settings file alone, so a return of 0 does not prove that the
    // inventory was exported.
    if (selfUpdateContent) {
        ZUVO_LOG_INFO(QStringLiteral("Exporting system inventory content"));
        if (exportSystemInventory() == 0)
            ZUVO_LOG_INFO(QStringLiteral("Successfully exported system inventory content"));
        else
            ZUVO_LOG_ERROR(QStringLiteral("Failed to export system inventory content"));
    }
    return result;
}
