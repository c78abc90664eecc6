/*
 * Installs one update component on an ESXi host by running esxcli or the component's own program,
 * and turns the outcome into a result and a message id. deploy checks the name, has findBundleZip
 * unpack nested archives down to the installable file, picks one of three installation paths by
 * that file's name, retries once on certain codes, writes the audit entry and deletes what was
 * unpacked. The paths share the output parser and hand rc and messageId back by reference, which
 * is how the retry decision sees the latest outcome.
 */
#include "install.h"

#include "esxclioutputparser.h"
#include "global.h"
#include "hostprocess.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{

// The result deploy returns for a failure. It is separate from rc, which keeps the tool's own code
// for the retry and the audit.
constexpr int kFailedResult = 96;
// The value of rc before any tool has reported. It is no success to mapReturnCode and is neither 6
// nor 7, so an attempt that leaves it in place fails without a retry.
constexpr int kStartCode = 100;
constexpr int kMaxZipLevels = 3;
// 100 * 1024 * 1024 bytes. A package has to be larger than this, not equal to it, to get the --tmp
// argument.
constexpr qint64 kLargeFirmwareBytes = 104857600;
constexpr int kAuditDestinations = 3;
constexpr int kAuditLast = 1;

const QString kEsxcli = QStringLiteral("esxcli");
const QString kNoSigCheck = QStringLiteral("--no-sig-check");
const QString kVmwZipSuffix = QStringLiteral("_VMw.zip");
const QString kAgentPackagePrefix = QStringLiteral("zuvoComponent");
const QString kComponentPrefix = QStringLiteral("Trellis-Component-");
const QStringList kDefaultPackageArguments = {QStringLiteral("-s"), QStringLiteral("-f")};
// The redirection strings appear just in logged command texts; the real redirection is the output
// mode and log path given to CHostProcess::run.
const QString kReplaceRedirection = QStringLiteral(">&");
const QString kAppendRedirection = QStringLiteral(">> 2>&1");

QString tempFile(const QString& name)
{
    return ZUVO_TEMP_DIR + QLatin1Char('/') + name;
}

// Takes a copy because QString::remove changes its object in place. Every occurrence goes, not
// just the ending: "a.zip.b.zip" without ".zip" is "a.b".
QString without(QString text, const QString& part)
{
    return text.remove(part);
}

// "software vib install" below 7, "software component apply" from 7 on.
QStringList installWords(int major)
{
    // An unknown version arrives here as 0 and so gets the vib form.
    if (major < 7)
        return {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")};
    return ESXCLI_COMPONENT_APPLY_WORDS.split(QLatin1Char(' '));
}

QString joined(const QStringList& words)
{
    return words.join(QLatin1Char(' '));
}

void auditPlain(const QString& text)
{
    // Without a logger the audit entry is dropped and the deployment carries on.
    if (g_logger)
        g_logger->auditLog(text, 0, QString(), false, kAuditDestinations, kAuditLast);
}

// A run that could not start or did not run to its end counts as the starting code: a failure,
// never retried.
void markFailed(int& rc, QString& messageId)
{
    rc = kStartCode;
    messageId = UPDATE_RESULT_UPDATE_FAILED;
}

// A firmware package's status is its outcome, judged as a bundle's reading is: a failure status
// fails the item. 3 is the packages' own up-to-date answer.
int packageResult(const CHostProcess::Result& run, CEsxcliOutputParser& parser, int& rc,
                  QString& messageId)
{
    if (!run.ranToEnd()) {
        markFailed(rc, messageId);
        return kFailedResult;
    }
    rc = run.status;
    parser.reset();
    parser.resultToMessageId(rc, messageId);
    // mapReturnCode turns 3 into -1, so the message id has to be consulted as well: 3 with the
    // up-to-date message is returned as 3, while a failure status such as 5 with another message
    // becomes kFailedResult. A non-zero result is therefore not a failure by itself.
    if (CInstall::mapReturnCode(rc) < 0 && messageId != UPDATE_RESULT_ALREADY_UP_TO_DATE)
        return kFailedResult;
    return rc;
}

} // namespace

CInstall::CInstall() : m_parser(std::make_unique<CEsxcliOutputParser>()) {}

// Defined where CEsxcliOutputParser is a complete type, which destroying it through unique_ptr
// requires.
CInstall::~CInstall() = default;

int CInstall::mapReturnCode(int rc)
{
    // 0, 1 and 2 are the successes and pass unchanged. Any other code becomes -1, so callers just
    // test the sign.
    return (rc == 0 || rc == 1 || rc == 2) ? rc : -1;
}

// Both the name and its form without ".zip" must be a single path segment. ".zip" would leave an
// empty name, making the unpack folder the location itself, and "...zip" would leave "..", its
// parent; both are refused.
bool CInstall::isPlainComponentName(const QString& component)
{
    auto plain = [](const QString& name) {
        return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
               !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
               !name.contains(QChar(0));
    };
    // The unpack folder is the name without ".zip": removing it must stay inside the location.
    return plain(component) && plain(without(component, QStringLiteral(".zip")));
}

// Returns 0 when the version cannot be read, which callers treat as older than 7.
int CInstall::hypervisorMajorVersion()
{
    QString product;
    QString version;
    if (!CGlobal::getEsxiVersion(product, version))
        return 0;
    return int(version.left(3).toDouble());
}

// The return value tells success from failure, messageId names the outcome and logText receives
// the log of the attempt. When no bundle is found, messageId and logText are not written and keep
// the caller's values.
int CInstall::deploy(const QString& location, const QString& component,
                     const QStringList& parameters, QString& logText, QString& messageId,
                     qint64 size)
{
    ZUVO_LOG_INFO(QString("Deploying component %1 at location %2 with parameters %3")
                      .arg(component, location, joined(parameters)));
    // Checked before anything is unpacked or deleted: the clean-up acts on paths built from it.
    if (!isPlainComponentName(component)) {
        ZUVO_LOG_ERROR(QString("Component name [%1] is not a file name inside the location %2")
                           .arg(component, location));
        messageId = UPDATE_RESULT_BAD_PARAMETER;
        return kFailedResult;
    }

    int result = kFailedResult;
    // findBundleZip rewrites these copies to the nested file and its folder; the clean-up at the
    // end still needs the caller's own names.
    QString bundle = component;
    QString bundleLocation = location;
    // Software also stands when no bundle is found, so the clean-up then leaves COMPONENT_WORK_DIR
    // alone.
    enum Path { VmwComponent, Firmware, Software } path = Software;
    if (!findBundleZip(bundle, bundleLocation)) {
        ZUVO_LOG_ERROR(QString("Failed to get the bundle zip from the component %1 located at %2")
                           .arg(component, location));
    } else {
        ZUVO_LOG_INFO(QString("Component bundle identified is %1 at location %2")
                          .arg(bundle, bundleLocation));
        // The ending decides the path: "_VMw.zip" is installed with esxcli and then run as a
        // package, ".vmexe" and ".vmexe64" are run directly, and whatever else was found goes to
        // esxcli as plain software.
        const QString name = bundle.trimmed();
        if (name.endsWith(kVmwZipSuffix, Qt::CaseInsensitive))
            path = VmwComponent;
        else if (name.endsWith(QLatin1String(".vmexe64"), Qt::CaseInsensitive) ||
                 name.endsWith(QLatin1String(".vmexe"), Qt::CaseInsensitive))
            path = Firmware;

        int attempt = 1;
        int rc = kStartCode;
        // Set ahead of the attempt so that a path that returns early, for instance because the
        // component log cannot be set up, already reports a failure.
        messageId = UPDATE_RESULT_UPDATE_FAILED;
        QString consoleText;
        for (;;) {
            if (path == VmwComponent) {
                result = deployEsxcliComponent(bundleLocation, bundle, parameters, rc, messageId);
            } else if (path == Firmware) {
                result = deployFirmwareComponent(bundleLocation, bundle, parameters, rc, messageId,
                                                 size);
            } else {
                // Packages with this prefix skip the downgrade check, so their installed form is
                // never removed ahead of the new one.
                if (!name.startsWith(kAgentPackagePrefix)) {
                    QString installedName;
                    if (isDowngrade(bundle, installedName)) {
                        ZUVO_LOG_INFO(QString("Downgrade scenario is detected.Component %1 will be "
                                              "uninstalled before upgrade")
                                          .arg(installedName));
                        // Always the component form of the removal, whatever the version.
                        uninstallComponent(installedName,
                                           tempFile(without(bundle, QStringLiteral(".zip")) +
                                                    QStringLiteral("_uninstallOutput.log")),
                                           7);
                    }
                }
                result = deploySoftwareComponent(bundleLocation, bundle, parameters, rc, messageId,
                                                 consoleText);
            }
            // rc carries the tool's code even when result is just kFailedResult, so it decides
            // here. 7 followed by 0 ends as a success on attempt 2; 7 followed by 7 ends as a
            // failure, because the second attempt is the last.
            if ((rc == 6 || rc == 7) && attempt == 1) {
                ZUVO_LOG(CLogger::Info, QString("Retrying the deployment of %1").arg(bundle), 7);
                attempt = 2;
                continue;
            }
            break;
        }
        ZUVO_LOG(CLogger::Info,
                 QString("Component %1 had been attempted to install %2 time(s)")
                     .arg(bundle)
                     .arg(attempt),
                 7);

        // A package's up-to-date answer ends the item as a success: the audit says so too.
        const bool upToDate = path != Software && messageId == UPDATE_RESULT_ALREADY_UP_TO_DATE;
        // An up-to-date package with status 3 is audited as 3; without this case mapReturnCode
        // would record it as -1.
        const int auditCode = upToDate ? rc : mapReturnCode(rc);
        if (path == Software) {
            // The console text is joined on after arg() has run on its neighbours, so a "%1" in
            // the tool's output is not taken for a place marker.
            logText = INSTALL_LOG_HEADER + QString("\nComponent name : %1\n").arg(bundle) +
                      consoleText + QString("Return Code : %1").arg(auditCode) + INSTALL_LOG_FOOTER;
        } else {
            logText = readComponentLog();
        }
        if (g_logger)
            g_logger->auditLog(logText, auditCode, bundle, true, kAuditDestinations, kAuditLast);
    }

    // Clean-up with the names the caller gave.
    const QDir dir(location);
    // The clean-up also runs after a failed installation, and its own errors are just logged, so
    // they do not change the result.
    if (!CGlobal::deleteFile(dir.filePath(component)))
        ZUVO_LOG_ERROR(QString("Failed to remove the file %1").arg(component));
    const QString unpack = dir.filePath(without(component, QStringLiteral(".zip")));
    // Deeper archive levels were unpacked inside this folder, so removing it takes them along.
    if (QFileInfo::exists(unpack) && !CGlobal::removeDirectory(unpack))
        ZUVO_LOG_ERROR(QString("Failed to remove the folder %1").arg(unpack));
    // The one path that looks for its package under COMPONENT_WORK_DIR also removes that
    // directory, whole.
    if (path == VmwComponent) {
        if (CGlobal::removeDirectory(COMPONENT_WORK_DIR))
            ZUVO_LOG_INFO(QStringLiteral("Trellis_Component folder Successfully removed "));
        else
            ZUVO_LOG_ERROR(QString("Failed to remove the folder %1").arg(COMPONENT_WORK_DIR));
    }
    return result;
}

// Unpacks level by level until it meets a file that is no zip, or a zip that esxcli can list as a
// component source. If outer.zip holds inner.zip and the listing of inner.zip fails, that one is
// unpacked into outer/inner and searched in turn. Both references change just before a return of
// true, so after a failure they still hold the caller's values.
bool CInstall::findBundleZip(QString& component, QString& location)
{
    QString dir = location;
    QString base = without(component, QStringLiteral(".zip"));
    QString unpack = QDir(dir).filePath(base);
    QString zip = QDir(dir).filePath(component);
    for (int level = 1; level <= kMaxZipLevels; ++level) {
        if (!CGlobal::makePath(QDir(dir), base)) {
            ZUVO_LOG_ERROR(QString("Failed to create a sub directory %1 inside %2 directory %2")
                               .arg(base, QDir(dir).absolutePath()));
            return false;
        }
        if (CGlobal::extractZip(zip, unpack) != 0) {
            ZUVO_LOG_ERROR(
                QString("Failed to unzip the component %1 to directory %2").arg(zip, unpack));
            return false;
        }
        QString found;
        if (CGlobal::findComponentFile(unpack, found, level) != 0) {
            ZUVO_LOG_ERROR(QString("Unable find bundle zip file at location[%1]").arg(unpack));
            return false;
        }
        if (!found.endsWith(QLatin1String("zip"))) {
            component = found;
            location = unpack;
            // The found file is run as a program later, so it and the entries beside it, hidden
            // ones included, get the owner's execute permission. Entries inside subfolders are not
            // visited.
            const QFileInfoList entries = QDir(unpack).entryInfoList(
                QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
            for (const QFileInfo& entry : entries)
                QFile::setPermissions(entry.absoluteFilePath(), QFile::ExeOwner);
            return true;
        }

        const QString foundPath = QDir(unpack).filePath(found);
        const QString validateLog =
            tempFile(without(found, QStringLiteral(".zip")) + QStringLiteral("_validate.log"));
        const QStringList arguments = {QStringLiteral("software"),  QStringLiteral("sources"),
                                       QStringLiteral("component"), QStringLiteral("list"),
                                       QStringLiteral("-d"),        foundPath};
        ZUVO_LOG_INFO(QString("Running command [%1] to validate the bundle file")
                          .arg(CHostProcess::commandText(kEsxcli, arguments, kReplaceRedirection,
                                                         validateLog)));
        const CHostProcess::Result run =
            CHostProcess::run(kEsxcli, arguments, validateLog, CHostProcess::ReplaceOutput,
                              QString(), kToolTimeLimitMs);
        // The listing itself is the test. A failing status is no error here but the sign of a
        // wrapper archive, and a run that timed out or could not start is treated alike: the
        // search goes one level deeper.
        if (run.ranToEnd() && run.status == 0) {
            component = found;
            location = unpack;
            return true;
        }
        ZUVO_LOG_INFO(QString("Zip file [%1] is not a bundle zip file").arg(foundPath));
        // All four variables move down together: with /x/a/b.zip found in /x/a, the next round
        // unpacks it into /x/a/b.
        dir = unpack;
        base = without(found, QStringLiteral(".zip"));
        unpack = QDir(dir).filePath(base);
        zip = foundPath;
    }
    // Reached after three archives were unpacked and the last one held yet another zip that is no
    // bundle. The nesting is therefore at least four deep, the number logged.
    ZUVO_LOG_ERROR(QString("Component %1 at location %2 has %3 number zip nesting levels, expected "
                           "zip nesting level is %4")
                       .arg(component, location)
                       .arg(kMaxZipLevels + 1)
                       .arg(kMaxZipLevels));
    return false;
}

// Works in two stages: esxcli installs the bundle, then the package found under COMPONENT_WORK_DIR
// is run from its own folder, and the package's status becomes the outcome. The bundle is
// uninstalled afterwards whether or not the package succeeded. `parameters` is a copy because the
// signature flag is taken out of it.
int CInstall::deployEsxcliComponent(const QString& location, const QString& component,
                                    QStringList parameters, int& rc, QString& messageId)
{
    const QString deploying = QString("Deploying component %1 at location %2 with parameters %3")
                                  .arg(component, location, joined(parameters));
    ZUVO_LOG_INFO(deploying);
    auditPlain(deploying);
    ZUVO_LOG_INFO(
        QString("Component bundle identified is %1 at location %2").arg(component, location));
    // Just "zip" is replaced and the dot stays: "abc_VMw.zip" logs to "abc_VMw.log".
    const QString consoleLog =
        tempFile(without(component, QStringLiteral("zip")) + QStringLiteral("log"));
    // Nothing has been installed yet, so this exit needs no uninstall.
    if (createComponentLog(component) != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to configure component log"));
        return kFailedResult;
    }
    const int major = hypervisorMajorVersion();
    QStringList arguments = installWords(major);
    // The flag is meant for esxcli, so it moves there and must not reach the package. If it was
    // the sole parameter, the list is empty afterwards and the package gets the default -s -f.
    if (parameters.contains(kNoSigCheck)) {
        arguments << kNoSigCheck;
        parameters.removeAll(kNoSigCheck);
        ZUVO_LOG_INFO(QStringLiteral("Setting the passed parameters --no-sig-check"));
    }
    const QString componentPath = QDir(location).filePath(component);
    arguments << QStringLiteral("-d") << componentPath;
    ZUVO_LOG_INFO(
        QString("Deploying component (%1) using command (%2)")
            .arg(componentPath,
                 CHostProcess::commandText(kEsxcli, arguments, kReplaceRedirection, consoleLog)));

    int result = kFailedResult;
    QString text;
    const CHostProcess::Result apply = CHostProcess::run(
        kEsxcli, arguments, consoleLog, CHostProcess::ReplaceOutput, QString(), m_timeLimitMs);
    if (!apply.ranToEnd()) {
        markFailed(rc, messageId);
    } else if (!CGlobal::readTextFile(text, consoleLog)) {
        ZUVO_LOG_ERROR(QString("Unable to read from console log file : [%1]").arg(consoleLog));
    } else {
        // One parser serves both attempts and the package's status, so earlier readings have to be
        // cleared first.
        m_parser->reset();
        if (m_parser->parse(text, CEsxcliOutputParser::InstallationOutput) != 0 ||
            m_parser->getResult(rc, messageId) != 0) {
            ZUVO_LOG_ERROR(QStringLiteral("Processing esxcli console output failed"));
        } else if (rc != kStartCode) {
            // Error codes come through here as well as successes; just a reading equal to the
            // starting code is left out and stays a failure.
            QString installedName;
            // For "abc_VMw.zip" the package is expected in the folder "abc".
            const QString workDir =
                COMPONENT_WORK_DIR + QLatin1Char('/') + without(component, kVmwZipSuffix);
            // Asked after esxcli has run and before the package does, so a downgrade never gets as
            // far as the package.
            if (isDowngrade(component, installedName)) {
                // Not the parser's success: the package never ran.
                markFailed(rc, messageId);
            } else if (!QFileInfo(workDir).isDir()) {
                ZUVO_LOG_ERROR(QString("Component work directory %1 does not exist").arg(workDir));
                // A reading of success without a package to run is a failure; an error reading
                // keeps its code, and with it the retry.
                if (mapReturnCode(rc) >= 0)
                    markFailed(rc, messageId);
            } else {
                QStringList packageArguments;
                if (parameters.isEmpty()) {
                    packageArguments = kDefaultPackageArguments;
                    ZUVO_LOG_INFO(
                        QStringLiteral("Setting the default fw component parameters -s -f "));
                } else {
                    packageArguments = parameters;
                    ZUVO_LOG_INFO(
                        QString("Setting the fw component parameters %1 ").arg(joined(parameters)));
                }
                const QString executing =
                    QString("Execute_Component file path %1 and l_command %2 ")
                        .arg(workDir,
                             CHostProcess::commandText(EXECUTE_COMPONENT_COMMAND, packageArguments,
                                                       kAppendRedirection, consoleLog));
                ZUVO_LOG_INFO(executing);
                auditPlain(executing);
                // Appending keeps esxcli's output in the same log, ahead of the package's.
                const CHostProcess::Result run =
                    CHostProcess::run(EXECUTE_COMPONENT_COMMAND, packageArguments, consoleLog,
                                      CHostProcess::AppendOutput, workDir, m_timeLimitMs);
                ZUVO_LOG_INFO(
                    QString("Execute_Component executed with return code %1").arg(run.status));
                // From here rc holds the package's status instead of esxcli's reading, so the
                // retry and the audit judge the package.
                result = packageResult(run, *m_parser, rc, messageId);
            }
        }
    }
    // Also reached after a failed or unreadable installation. It uses the same major version as
    // the installation, so that both speak the same esxcli form, and its failure leaves the result
    // alone.
    uninstallComponent(component, consoleLog, major);
    return result;
}

// Runs the package itself as the program, without esxcli, so its exit status rather than parsed
// text decides the outcome. As nothing is installed as a bundle, there is nothing to uninstall.
int CInstall::deployFirmwareComponent(const QString& location, const QString& component,
                                      QStringList parameters, int& rc, QString& messageId,
                                      qint64 size)
{
    ZUVO_LOG_INFO(QString("Deploying component %1 at location %2 ").arg(component, location));
    ZUVO_LOG_INFO(
        QString("Component bundle identified is %1 at location %2").arg(component, location));
    // The dots become underscores, so "fw.vmexe" logs to "fw_vmexe.log". The copy is needed
    // because replace works in place and the name is still used below.
    const QString consoleLog = tempFile(
        QString(component).replace(QLatin1Char('.'), QLatin1Char('_')) + QStringLiteral(".log"));
    QStringList arguments;
    if (parameters.isEmpty()) {
        arguments = kDefaultPackageArguments;
        ZUVO_LOG_INFO(QStringLiteral("Setting the default fw component parameters -s -f"));
    } else {
        // Only an empty list gets the defaults; one that held just this flag runs bare.
        parameters.removeAll(kNoSigCheck);
        arguments = parameters;
        ZUVO_LOG_INFO(QString("Setting the fw component parameters %1").arg(joined(arguments)));
    }
    if (size > kLargeFirmwareBytes) {
        // Placed in front of the others: with the defaults and location /x the package gets
        // --tmp=/x -s -f.
        arguments.prepend(QString("--tmp=%1").arg(location));
        ZUVO_LOG_INFO(
            QString("Setting additional fw component parameters %1").arg(joined(arguments)));
    }
    if (createComponentLog(component) != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to configure component log"));
        return kFailedResult;
    }
    // The path is made absolute because the run takes place in another working directory, where a
    // relative one might not resolve.
    const QString program = QDir(location).absoluteFilePath(component);
    ZUVO_LOG_INFO(
        QString("Deploying component (%1) using command (%2)")
            .arg(component, CHostProcess::commandText(program, arguments, QStringLiteral(">& 2>&1"),
                                                      consoleLog)));
    const CHostProcess::Result run = CHostProcess::run(
        program, arguments, consoleLog, CHostProcess::ReplaceOutput, location, m_timeLimitMs);
    const int result = packageResult(run, *m_parser, rc, messageId);
    // The package's own section of the shared log replaces its console output.
    QFile console(consoleLog);
    // The outcome is already settled from the status, so overwriting the console log loses nothing
    // the decision needs. If the file cannot be opened, the console output simply stays.
    if (console.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        console.write(readComponentLog().toUtf8());
        console.close();
    }
    return result;
}

// Installs through esxcli alone and judges its printed text: the exit status is not consulted,
// just whether the run reached its end. consoleText gets the output of failed runs too, so that
// deploy can put it in the audit.
int CInstall::deploySoftwareComponent(const QString& location, const QString& component,
                                      QStringList parameters, int& rc, QString& messageId,
                                      QString& consoleText)
{
    ZUVO_LOG_INFO(QString("Deploying component %1 at location %2 with parameters %3")
                      .arg(component, location, joined(parameters)));
    ZUVO_LOG_INFO(
        QString("Component bundle identified is %1 at location %2").arg(component, location));
    const QString consoleLog =
        tempFile(without(component, QStringLiteral("zip")) + QStringLiteral("log"));
    QStringList arguments = installWords(hypervisorMajorVersion());
    // Unlike on the other two paths, the parameters all go to esxcli, a signature flag included.
    if (!parameters.isEmpty()) {
        arguments << parameters;
        ZUVO_LOG_INFO(QString("Setting the passed parameters %1").arg(joined(arguments)));
    }
    const QString componentPath = QDir(location).filePath(component);
    arguments << QStringLiteral("-d") << componentPath;
    ZUVO_LOG_INFO(
        QString("Deploying software component (%1) using command (%2)")
            .arg(componentPath,
                 CHostProcess::commandText(kEsxcli, arguments, kReplaceRedirection, consoleLog)));
    const CHostProcess::Result install = CHostProcess::run(
        kEsxcli, arguments, consoleLog, CHostProcess::ReplaceOutput, QString(), m_timeLimitMs);
    QString text;
    // Read ahead of the check on the run, so that the partial output of an interrupted
    // installation still reaches the caller.
    if (!CGlobal::readTextFile(text, consoleLog)) {
        ZUVO_LOG_ERROR(QString("Unable to read from console log file : [%1]").arg(consoleLog));
        // Resetting rc matters on a second attempt: it would otherwise still show the 6 or 7 of
        // the first. A completed run whose log cannot be read leaves rc as it was.
        if (!install.ranToEnd())
            markFailed(rc, messageId);
        return kFailedResult;
    }
    consoleText = text;
    if (!install.ranToEnd()) {
        markFailed(rc, messageId);
        return kFailedResult;
    }
    m_parser->reset();
    if (m_parser->parse(text, CEsxcliOutputParser::InstallationOutput) != 0 ||
        m_parser->getResult(rc, messageId) != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Processing esxcli console output failed"));
        return kFailedResult;
    }
    // Only a reading that says installed (or already there) is a success: anything else would
    // mark the item complete for an installation that did not happen.
    if (mapReturnCode(rc) < 0)
        return kFailedResult;
    // The flag is global, so clearing it outlasts this component. Readings of 0 and 2 leave it as
    // it is.
    if (rc == 1 && g_acceptVmwZip)
        g_acceptVmwZip = false;
    // The successes 0, 1 and 2 all return 0 here, unlike on the package paths, which return the
    // status; the finer code is left in rc.
    return 0;
}

// Takes either an installed component's name, from the downgrade check, or a bundle's file name,
// from deployEsxcliComponent. It returns nothing: a failure is logged and the caller goes on.
void CInstall::uninstallComponent(const QString& name, const QString& logPath, int majorVersion)
{
    // An unknown version, given as 0, selects the vib removal, matching the choice installWords
    // makes.
    QStringList arguments =
        (majorVersion < 7 ? ESXCLI_VIB_REMOVE_COMMAND : ESXCLI_COMPONENT_REMOVE_COMMAND)
            .split(QLatin1Char(' '));
    arguments.removeFirst(); // the program itself
    QString target = name;
    if (name.endsWith(kVmwZipSuffix, Qt::CaseInsensitive)) {
        // "abc_VMw.zip" becomes "abc" below version 7 and "Trellis-Component-abc" from 7 on. A
        // name without that ending is used as given.
        target = without(name, kVmwZipSuffix);
        if (majorVersion >= 7)
            target = kComponentPrefix + target;
    }
    arguments << target;
    ZUVO_LOG_INFO(QString("Uninstalling component (%1) using command (%2)")
                      .arg(target, CHostProcess::commandText(kEsxcli, arguments, kAppendRedirection,
                                                             logPath)));
    // Appends, because the log may already hold the output of the installation being undone. The
    // limit is the one for short tool runs, as in findBundleZip, not the m_timeLimitMs of the
    // installations.
    const CHostProcess::Result run = CHostProcess::run(
        kEsxcli, arguments, logPath, CHostProcess::AppendOutput, QString(), kToolTimeLimitMs);
    if (!run.ranToEnd() || run.status != 0)
        ZUVO_LOG_ERROR(QString("Uninstalling component (%1) failed with return code %2 ")
                           .arg(target)
                           .arg(run.status));
}
