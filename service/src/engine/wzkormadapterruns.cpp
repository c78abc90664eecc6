// The input file, its encrypted hand-over, the argument list and the three runs.
#include "wzkormadapter.h"

#include "cryptointerfacelinux.h"
#include "global.h"
#include "kormgranularupdate.h"
#include "logger.h"
#include "messageidcode.h"
#include "wzkormmetadata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Third argument of the ZUVO_LOG calls that record the KORM version and the return code of a
// stage, deploy or verify run.
constexpr int kAuditCollect = 7;

// A value that would end its "KEY=VALUE" line early and smuggle in further keys.
bool breaksLine(const QString& value)
{
    // A NUL character is refused together with both line-break characters, so a value that passes
    // stays on its one line.
    return value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')) ||
           value.contains(QChar(0));
}

// Returns true when the value must not be used, and the caller then gives up the whole input text.
// The message names only the key, because the value can be a user name or a password.
bool refuseValue(const QString& key, const QString& value)
{
    if (!breaksLine(value))
        return false;
    ZUVO_LOG_ERROR(
        QStringLiteral("The value of %1 holds a line break or NUL character; KORM is not run")
            .arg(key));
    return true;
}

QString masked(QString text, const QStringList& secrets)
{
    // Empty secrets are skipped because QString::replace with an empty search text would put the
    // mask between all characters of the output.
    for (const QString& secret : secrets)
        if (!secret.isEmpty())
            text.replace(secret, PASSWORD_MASK);
    return text;
}

} // namespace

// Adds one form of the bypass at most: a command-line flag for 7.4 or 7.5, or a line in the input
// text for other versions. Call it before prepareRun, which appends the rest of the input text
// after this line and its line end, and puts the input file arguments after this flag.
void CWZKORMAdapter::addTpmBypass(QStringList& arguments, QString& inputText)
{
    // Only 0 means that the module is enabled and present; with another result, or with no
    // metadata, the run goes ahead without a bypass.
    if (m_metadata == nullptr || m_metadata->checkTPMModule() != 0)
        return;
    ZUVO_LOG_INFO(QStringLiteral("TPMModule is Enabled and Present, hence passing tpmbypass flag"));
    ZUVO_LOG(CLogger::Info, QStringLiteral("KORM version %1 ").arg(m_toolVersion), kAuditCollect);
    // The version is compared as text, so just the exact strings "7.4" and "7.5" select a flag. An
    // "8.1", for example, gets TPMBYPASS=YES in the input file and no extra argument.
    if (m_toolVersion == QLatin1String("7.4")) {
        arguments << QStringLiteral("-tpmbypass");
    } else if (m_toolVersion == QLatin1String("7.5")) {
        arguments << QStringLiteral("-ignore_tpm");
    } else {
        ZUVO_LOG_INFO(QStringLiteral("Added TPMBYPASS=YES in the inputfile"));
        inputText += QStringLiteral("TPMBYPASS=YES\n");
    }
}

// Builds the plain KEY=VALUE text for "Stage", "Deploy" or "Verify". An empty result means that a
// value was refused; it can't be mistaken for a valid text, since that holds at least SILENT=YES.
// Paths and credentials go through refuseValue before they are appended, and a new value from
// outside needs the same check.
QString CWZKORMAdapter::prepareInputFileContents(const QString& operation)
{
    trace("prepareInputFileContents");
    QString contents;
    if (m_newToolLayout) {
        const QString staging =
            m_metadata ? m_metadata->getString(NS_ZUVO, QStringLiteral("StagingDirectory"))
                       : QString();
        // Checked before it is logged: a line break would also forge log lines.
        const QString debugDir =
            staging.isEmpty() ? m_updateManagerDir : staging + QStringLiteral("/kormdebuglogdir");
        if (refuseValue(QStringLiteral("DEBUGLOGDIR"), debugDir))
            return QString();
        if (staging.isEmpty())
            ZUVO_LOG_INFO(QStringLiteral("TEMP path is empty passing %1 as debuglogdir")
                              .arg(m_updateManagerDir));
        else
            ZUVO_LOG_INFO(QStringLiteral("Path for korm debug log directory: %1").arg(debugDir));
        // This line brings its own line end because SILENT=YES below is appended without a leading
        // one. The keys after SILENT=YES start with the line break instead, so the text has no
        // trailing one.
        contents += QStringLiteral("DEBUGLOGDIR=") + debugDir + QLatin1Char('\n');
    }
    if (refuseValue(QStringLiteral("SOURCEPATH"), m_sourceDir))
        return QString();
    contents += QStringLiteral("SILENT=YES");
    contents += QStringLiteral("\nSOURCEPATH=") + m_sourceDir;
    const bool deploy = operation == QLatin1String("Deploy");
    const bool verifyOp = operation == QLatin1String("Verify");
    // Stage and Verify only simulate: DRYRUN keeps the tool from installing, and the combined
    // report is what stage() and verify() read through parseCombinedReport afterwards.
    if (!deploy) {
        if (refuseValue(QStringLiteral("REPORTDIR"), m_updateManagerDir))
            return QString();
        contents +=
            QStringLiteral("\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT");
        contents += QStringLiteral("\nREPORTDIR=") + m_updateManagerDir;
    }
    // The other operations got this key in the block above, so it is written once at most.
    if (deploy && m_metadata && m_metadata->getBool(NS_SETTINGS, QStringLiteral("DirectDeploy")))
        contents += QStringLiteral("\nONFAILEDDEPENDENCY=OMITCOMPONENT");

    const HSharedPtr options =
        m_metadata ? m_metadata->getHIntent(NS_SETTINGS, QStringLiteral("InstallationOptions"))
                   : HSharedPtr();
    // An option counts as set only if the record exists, getBool returns true and ok is true as
    // well. A null record therefore reads as all options off.
    auto option = [&options](const char* name) {
        bool ok = false;
        return options && options->getBool(QLatin1String(name), ok) && ok;
    };
    const bool softwareOnly = option("SoftwareOnly");
    const bool firmwareOnly = option("FirmwareOnly");
    // For Stage and Deploy, both "only" options together mean everything, so they become
    // FORCEALL=YES instead of two filters that exclude each other. Verify writes a filter when
    // exactly one is set, writes nothing for both or neither, and ignores Rewrite and Downgrade.
    if (!verifyOp) {
        if (softwareOnly && firmwareOnly)
            contents += QStringLiteral("\nFORCEALL=YES");
        else if (softwareOnly)
            contents += QStringLiteral("\nSOFTWAREONLY=YES");
        else if (firmwareOnly)
            contents += QStringLiteral("\nROMONLY=YES");
        if (option("Rewrite"))
            contents += QStringLiteral("\nREWRITE=YES");
        if (option("Downgrade"))
            contents += QStringLiteral("\nDOWNGRADE=YES");
    } else if (softwareOnly != firmwareOnly) {
        contents +=
            softwareOnly ? QStringLiteral("\nSOFTWAREONLY=YES") : QStringLiteral("\nROMONLY=YES");
    }
    // The text is logged before the credentials are appended; moving this line below the next
    // block would write the password to the log.
    ZUVO_LOG_INFO(QStringLiteral("KORM input file content is %1").arg(contents));

    bool numeric = false;
    const double version = m_toolVersion.toDouble(&numeric);
    // The [TARGETS] section is added from 8.1 on: "8.1" parses to 8.1 and gets it, "7.5" does not.
    // A version text that is no number, such as an empty one, leaves numeric false and skips the
    // section.
    if (numeric && version >= 8.1 && m_metadata) {
        QString user, password;
        m_metadata->getCredentials(user, password);
        // Both parts are needed; with just one of them the section is left out and the run goes on
        // without it.
        if (!user.isEmpty() && !password.isEmpty()) {
            if (refuseValue(QStringLiteral("VEXA_USERNAME"), user) ||
                refuseValue(QStringLiteral("VEXA_PASSWORD"), password)) {
                password.fill(QLatin1Char('0'));
                return QString();
            }
            // Kept so that runWZKORM can mask the password in the tool's output. QString copies on
            // write, so the fill of password below leaves this entry readable.
            m_secrets << password;
            contents += QStringLiteral("\n\n[TARGETS]\nHOST=localhost\nUSECURRENTCREDENTIAL=YES");
            contents += QStringLiteral("\nVEXA_USERNAME=") + user;
            contents += QStringLiteral("\nVEXA_PASSWORD=") + password;
            contents += QStringLiteral("\n[END]");
            ZUVO_LOG_INFO(QStringLiteral("Additional information required by KORM to run in Vexa "
                                         "High Security Mode is added"));
        }
        password.fill(QLatin1Char('0'));
    }
    return contents;
}

// Generates a session key, encrypts the text with it, writes the result to path and hands the key
// back in key. Returns 0 on success, 1 when the file can't be written, otherwise the code of the
// crypto step that failed. The key itself isn't written to the file; the callers pass it to the
// tool as process input.
int CWZKORMAdapter::encryptInputFile(const QString& contents, const QString& path, QString& key)
{
    CCryptoInterfaceLinux crypto(16);
    int rc = crypto.generateKey(CCryptoInterface::SessionKey);
    if (rc != 0)
        return rc;
    QString cipher;
    rc = crypto.encrypt(contents, cipher);
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to encrypt KORM input file"));
        return rc;
    }
    // Private and whole: the tool never reads a half-written file, nobody else the encrypted one.
    if (!CGlobal::writePrivateFileAtomically(cipher.toUtf8(), path)) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to create the encrypted KORM input file"));
        return 1;
    }
    // The export comes last, so a caller gets a key only for a file that is already in place.
    rc = crypto.exportKey(CCryptoInterface::SessionKey, key, false);
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to export the key used to encrypt KORM input file"));
        return rc;
    }
    return 0;
}

// Appends to what addTpmBypass may have put in the list. "Verify" gets no flag of its own, and
// neither does a "Deploy" without IgnoreWarnings.
void CWZKORMAdapter::buildArguments(QStringList& arguments, const QString& path,
                                    const QString& operation)
{
    if (operation == QLatin1String("Stage"))
        arguments << QStringLiteral("-overridedb");
    else if (operation == QLatin1String("Deploy") && m_metadata &&
             m_metadata->getBool(NS_SETTINGS, QStringLiteral("IgnoreWarnings")))
        arguments << QStringLiteral("-ignore_warnings");
    arguments << QStringLiteral("-inputfileenc") << QFileInfo(path).absoluteFilePath();
}

// Carries a run from settings to a ready argument list: build the text, encrypt it into fileName,
// add the arguments. inputText may come in with a TPMBYPASS line, which stays in front of the new
// text. On false the arguments are unchanged and the tool must not be started; on true key holds
// what the tool needs to read the file.
bool CWZKORMAdapter::prepareRun(const QString& operation, const QString& fileName,
                                QStringList& arguments, QString& inputText, QString& key)
{
    QString contents = prepareInputFileContents(operation);
    if (contents.isEmpty())
        return false;
    inputText += contents;
    contents.fill(QLatin1Char('0'));
    const QString path = QDir(m_updateManagerDir).absoluteFilePath(fileName);
    const int rc = encryptInputFile(inputText, path, key);
    // Cleared before rc is looked at, so the plain text is dropped from inputText whether the
    // encryption worked or not.
    inputText.fill(QLatin1Char('0'));
    inputText.clear();
    // Without its file the tool would run on a missing or an older one.
    if (rc != 0)
        return false;
    buildArguments(arguments, path, operation);
    return true;
}

namespace
{
// One value for the whole process: a change through setDeployLimitMs applies to later install()
// calls of all adapters that are not in offline mode.
int g_deployLimitMs = CWZKORMAdapter::kDeployLimitMs;
} // namespace

int CWZKORMAdapter::deployLimitMs()
{
    return g_deployLimitMs;
}

void CWZKORMAdapter::setDeployLimitMs(int limitMs)
{
    g_deployLimitMs = limitMs;
}

// Runs the tool once while a watcher thread follows its log files, then logs the masked output.
// Returns RunFailed when runKormProcess reports failure, otherwise what validateCommandResponse
// makes of the exit code. input is the exported key and goes to the process, not into the logged
// argument list.
int CWZKORMAdapter::runWZKORM(const QStringList& arguments, int limitMs, const QString& input,
                              const QString& toolRoot)
{
    trace("runWZKORM");
    const QString program = executablePath();
    ZUVO_LOG_INFO(QStringLiteral("In runWZKORM(); programName=%1 argList=%2")
                      .arg(program, arguments.join(QLatin1Char(' '))));

    // Listed before the tool starts, so the watcher is told which log files were there before this
    // run.
    const QStringList existing = QDir(CKormGranularUpdate::kLogDirectory)
                                     .entryList({CKormGranularUpdate::kFilePattern}, QDir::Files);
    std::unique_ptr<CKormGranularUpdate> watcher(new CKormGranularUpdate(existing, m_metadata));
    watcher->start(QThread::InheritPriority);

    QByteArray output, error;
    int exitCode = 0;
    int result = RunFailed;
    if (CGlobal::runKormProcess(toolDirectory(), program, arguments, input, output, error, exitCode,
                                limitMs, toolRoot, m_newToolLayout, &m_lastRunEnd))
        result = validateCommandResponse(exitCode);

    // The watcher wakes at once on stop and ends after its last pass; the wait is its bound.
    watcher->stop();
    // Qt aborts the process when a QThread object is destroyed while its thread still runs. The
    // second wait therefore has no limit, and the watcher is released only after it.
    if (!watcher->wait(kWatcherGraceMs)) {
        ZUVO_LOG_WARN(QStringLiteral("File watcher did not end within %1 ms").arg(kWatcherGraceMs));
        watcher->quit();
        watcher->wait();
    }
    watcher.reset();

    // Gathers what must not show up in the log: remembered passwords, the key, and the stored
    // password. That last one is fetched again because prepareInputFileContents remembers it only
    // for tool versions from 8.1 on.
    QStringList secrets = m_secrets;
    secrets << input;
    if (m_metadata) {
        QString user, password;
        m_metadata->getCredentials(user, password);
        secrets << password;
    }
    ZUVO_LOG_INFO(QStringLiteral("output = [%1] error = [%2]")
                      .arg(masked(QString::fromUtf8(output), secrets),
                           masked(QString::fromUtf8(error), secrets)));
    // The fill works on this list's own copies. m_secrets and the caller's key keep their text,
    // which is why stage(), install() and verify() fill their key themselves.
    for (QString& s : secrets)
        s.fill(QLatin1Char('0'));
    return result;
}

// Does a dry run within limitMs and fills components and the own-component values from its
// combined report. The report is read only after a completed run; if parsing returns 1,
// RunGeneralFailure replaces the tool's result. When the input can't be prepared, the tool isn't
// started and the result is RunFailed.
int CWZKORMAdapter::stage(HIntentList& components, bool& ownComponentFound,
                          QString& ownComponentFile, int limitMs)
{
    trace("stage");
    QStringList arguments;
    QString inputText, key;
    addTpmBypass(arguments, inputText);
    int result = RunFailed;
    if (prepareRun(QStringLiteral("Stage"), QStringLiteral("stageinputfile.txt"), arguments,
                   inputText, key)) {
        result = runWZKORM(arguments, limitMs, key, m_sourceDir);
        if (isCompletedRun(result)) {
            bool needsInstallEmpty = false;
            if (parseCombinedReport(components, ownComponentFound, ownComponentFile,
                                    needsInstallEmpty, false) == 1)
                result = RunGeneralFailure;
        }
    }
    key.fill(QLatin1Char('0'));
    ZUVO_LOG(CLogger::Info, QStringLiteral("KORM return code while stage is : %1").arg(result),
             kAuditCollect);
    return result;
}

// Does the real installation and returns the run's result as it is; no combined report is
// requested or read here.
int CWZKORMAdapter::install()
{
    trace("install");
    CGlobal::deleteFile(
        QDir(m_updateManagerDir).absoluteFilePath(QStringLiteral("deployinputfile.txt")));
    QStringList arguments;
    QString inputText, key;
    const QString requestor =
        m_metadata ? m_metadata->getString(NS_ZUVO, QStringLiteral("OperationRequestor"))
                   : QString();
    const bool bypass =
        m_metadata && m_metadata->getBool(NS_SETTINGS, QStringLiteral("TpmByPassFlag"));
    // Unlike stage() and verify(), a deployment asks for the bypass only when the setting is on or
    // when this requestor, in upper or lower case, started the operation.
    if (bypass || requestor.compare(QLatin1String("WZCorlane"), Qt::CaseInsensitive) == 0)
        addTpmBypass(arguments, inputText);
    // Stays RunFailed if the input can't be prepared. The adjustable limit counts only outside
    // offline mode, which has a fixed limit of its own.
    int result = RunFailed;
    if (prepareRun(QStringLiteral("Deploy"), QStringLiteral("deployinputfile.txt"), arguments,
                   inputText, key))
        result = runWZKORM(arguments, m_offlineMode ? kDeployLimitOfflineMs : deployLimitMs(), key,
                           m_sourceDir);
    key.fill(QLatin1Char('0'));
    ZUVO_LOG(CLogger::Info, QStringLiteral("KORM completed return code : %1").arg(result),
             kAuditCollect);
    return result;
}

// Clears the reports of earlier runs from the update manager directory. A failed removal is logged
// and the loop goes on with the next entry.
void CWZKORMAdapter::removeOldCombinedReports()
{
    const QDir dir(m_updateManagerDir);
    const QStringList entries =
        dir.entryList({QStringLiteral("*KORM_Combined_Report*")},
                      QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString& name : entries) {
        ZUVO_LOG_INFO(QStringLiteral(" combined report files : %1 ").arg(name));
        const QString path = dir.absoluteFilePath(name);
        // The kind of entry is judged by its name: "KORM_Combined_Report.xml" is deleted as a
        // file, while a name with neither "xml" nor "csv" in it is removed as a directory.
        if (!name.contains(QLatin1String("xml"), Qt::CaseInsensitive) &&
            !name.contains(QLatin1String("csv"), Qt::CaseInsensitive)) {
            if (CGlobal::removeDirectory(path))
                ZUVO_LOG_INFO(QStringLiteral("combinedreport folder is removed"));
            else
                ZUVO_LOG_INFO(QStringLiteral(" not able to remove combinedreport folder"));
        } else if (CGlobal::deleteFile(path)) {
            ZUVO_LOG_INFO(QStringLiteral("combinedreport file is removed"));
        } else {
            ZUVO_LOG_INFO(QStringLiteral(" not able to remove combinedreport"));
        }
    }
}

// Repeats the dry run to see whether something is still left to install. The tool's own code is
// returned only for a run that didn't complete; after a completed one the report decides.
int CWZKORMAdapter::verify(HIntentList& components)
{
    trace("verify");
    if (!CGlobal::deleteFile(
            QDir(m_updateManagerDir).absoluteFilePath(QStringLiteral("verifyinputfile.txt"))))
        ZUVO_LOG_INFO(QStringLiteral(" Unable to remove inputfile "));
    // Must come before the run, so that reports left from earlier ones aren't there to be taken
    // for the new one.
    removeOldCombinedReports();
    QStringList arguments;
    QString inputText, key;
    addTpmBypass(arguments, inputText);
    HIntentList local;
    int result = RunFailed;
    if (prepareRun(QStringLiteral("Verify"), QStringLiteral("verifyinputfile.txt"), arguments,
                   inputText, key)) {
        result = runWZKORM(arguments, kVerifyLimitMs, key, m_sourceDir);
        if (isCompletedRun(result)) {
            bool own = false;
            QString ownFile;
            bool needsInstallEmpty = false;
            // Parsing that returns 1 gives RunGeneralFailure. Otherwise an empty needs-install set
            // gives 0 and a non-empty one ActivationFailed, whichever completed code the tool
            // returned.
            if (parseCombinedReport(local, own, ownFile, needsInstallEmpty, true) == 1)
                result = RunGeneralFailure;
            else
                result = needsInstallEmpty ? 0 : ActivationFailed;
        }
    }
    key.fill(QLatin1Char('0'));
    ZUVO_LOG(CLogger::Info, QStringLiteral("KORM return code while verify is : %1").arg(result),
             kAuditCollect);
    // Assigned on failure too: the caller's earlier list is replaced, with an empty one if no
    // report was read.
    components = local;
    return result;
}
