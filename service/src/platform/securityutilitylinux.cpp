/*
 * Decides whether staged packages are accepted by running rpm and sha512sum and comparing their
 * reports with keys and hashes from a registered resource bundle. For a staging directory the
 * scexe files are checked by checksum first; then missing keys are imported, rpm reports on the
 * packages' signatures, and the signers are compared with the imported-keys file. Packages that do
 * not get through that way are tried once more by checksum. The bundle has to be registered before
 * any of this, and verifyStagedComponents sets the stagingDirectory that its later steps use. The
 * imported-keys file is shared with other processes, so additions to it are made under a lock.
 */
#include "securityutilitylinux.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "securityutilitylinuxsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QResource>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

using securityutil::commandText;
using securityutil::kRpm;
using securityutil::kSha512sum;
using securityutil::runTool;
using securityutil::ToolRun;
using securityutil::TrustCopy;

namespace
{

const QString kHashListName =
    QStringLiteral("trv") + QStringLiteral("UnsignedComponents") + QStringLiteral(".sha512");
const QString kTrustIndex = QStringLiteral(":/trust.index");
const QString kBundleName = QStringLiteral("trust.rcc");
const QString kConfigurationSigners = QStringLiteral(":/configurationSigners.list");
const QString kImportedKeysName = QStringLiteral(".GPGimportkeys");
// The package tool's result after "<path>: " for a package whose digests and signature are all
// good; "digests OK" alone is what it prints for a package without any signature.
const QRegularExpression kChecksigResult(QStringLiteral("^((?!NOT OK)[\\s\\S])*\\bsignatures OK$"));
// The signature header's tags, one line each: "(none)", or the signature's algorithm, date and
// the signer's 16-digit key id. Only the signature says who signed; the package's own
// information (its description among them) is the author's free text.
const QString kSignatureTags = QStringLiteral(
    "%{RSAHEADER:pgpsig}\\n%{DSAHEADER:pgpsig}\\n%{SIGPGP:pgpsig}\\n%{SIGGPG:pgpsig}\\n");
// Must equal the number of lines kSignatureTags prints: with another tag there and the old count
// here, signatureKeyIds would refuse the packages it queries.
constexpr int kSignatureTagCount = 4;

// Gives bare file names, so callers put the directory in front again. A directory that does not
// exist gives an empty list.
QStringList filesMatching(const QString& directory, const QStringList& patterns)
{
    return QDir(directory).entryList(patterns, QDir::Files | QDir::NoDotAndDotDot);
}

// A line end or another control character in a package's name could print a result line of
// its own.
bool hasControlCharacter(const QString& name)
{
    // Other_Control covers U+0000 to U+001F and U+007F to U+009F, so line feed, tab and escape all
    // count.
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

// The tool's answer about the one package at path, its output simplified: good only when it
// names that package and says all is good.
bool goodChecksig(const QString& output, const QString& path)
{
    // The output had its whitespace folded, so the path is folded the same way before the two are
    // compared. For "/s/a.rpm: digests signatures OK" the part left to match is "digests
    // signatures OK".
    const QString prefix = path.simplified() + QStringLiteral(": ");
    return !hasControlCharacter(path) && output.startsWith(prefix) &&
           kChecksigResult.match(output.mid(prefix.size())).hasMatch();
}

// The name for the log, its control characters written as "\xNN".
QString printable(const QString& name)
{
    QString out;
    for (const QChar c : name) {
        // Two hex digits, padded with a zero: a line feed is written as "\x0a".
        if (c.category() == QChar::Other_Control)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Both streams on one line for the log; the line end between them keeps the last word of one from
// running into the first word of the other.
QString simplified(const ToolRun& run)
{
    return QString::fromLocal8Bit(run.out + '\n' + run.err).simplified();
}

// The imported-keys file is rewritten whole by a rename, so the processes that add to it
// (an on-demand command beside the service) take turns on a lock file beside it.
class ImportedKeysLock
{
public:
    explicit ImportedKeysLock(const QString& path)
    {
        // The lock cannot be on the keys file itself: the rename puts a new file in its place, and
        // a lock held on the old one would not keep out a process that opens the new one.
        const QByteArray native = QFile::encodeName(path + QStringLiteral(".lock"));
        // With O_NOFOLLOW a symbolic link of that name makes the open fail. The descriptor is then
        // -1, the loop below is skipped and locked() answers false.
        m_fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Taken from the monotonic clock, so a change of the system time neither stretches nor
        // cuts the wait. 10000 ms in steps of 20 ms allow about 500 tries.
        const qint64 deadline = CClock::monotonicMs() + kLockWaitMs;
        while (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            // Kept at once, because later calls may change errno.
            const int error = errno;
            if (error == EINTR)
                continue;
            // EWOULDBLOCK means that another holder has the lock, which is worth waiting for until
            // the deadline; a different error ends the wait immediately.
            if (error != EWOULDBLOCK || CClock::monotonicMs() >= deadline) {
                ZUVO_LOG_ERROR(QString("The lock [%1] could not be taken").arg(path));
                ::close(m_fd);
                // Makes locked() answer false and keeps the destructor from closing the descriptor
                // a second time.
                m_fd = -1;
                break;
            }
            CClock::sleepMs(kLockPollMs);
        }
    }
    ~ImportedKeysLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the flock
    }
    // A copy would hold the same descriptor, and the first of the two to be destroyed would
    // release the lock for both.
    ImportedKeysLock(const ImportedKeysLock&) = delete;
    ImportedKeysLock& operator=(const ImportedKeysLock&) = delete;
    bool locked() const { return m_fd >= 0; }

private:
    static constexpr int kLockWaitMs = 10000;
    static constexpr int kLockPollMs = 20;
    int m_fd = -1;
};

// The bundle registered last; one at a time.
QString& registeredBundle()
{
    // Empty while no bundle is registered.
    static QString path;
    return path;
}

// A child that could not start or did not end in time, told apart in the log.
bool reportUnfinished(const ToolRun& run, const QString& command)
{
    // Only start and time-out are judged here. A tool that ended with a nonzero exit code counts
    // as finished, so callers that care have to look at exitCode themselves.
    if (run.ran)
        return false;
    if (!run.found)
        ZUVO_LOG_ERROR(QString("Process start failed with command : %1").arg(command));
    else
        ZUVO_LOG_ERROR(QString("RPM query [%1] timed out").arg(command));
    return true;
}

// rpm with one query option on the package, run in the package's folder; false (logged) when
// it did not finish.
bool queryPackage(const QFileInfo& package, const QString& option, QString& output)
{
    const QStringList arguments{option, package.absoluteFilePath()};
    const QString command = commandText(kRpm, arguments);
    ZUVO_LOG_DEBUG(QString("command : [%1]").arg(command));
    const ToolRun run = runTool(package.absolutePath(), kRpm, arguments);
    if (reportUnfinished(run, command))
        return false;
    // Standard output is folded into one line, the form goodChecksig compares. The exit code does
    // not enter the result: a package rpm objects to still gives true, and the caller reads the
    // verdict from the text.
    output = QString::fromLocal8Bit(run.out).simplified();
    ZUVO_LOG_DEBUG(QString("rpm query output : [%1]").arg(output));
    return true;
}

// The short ids (last 8 digits) of the keys of every signature in the package's signature
// header; false, logged for the component, when the query fails, a tag is not a signature
// or there is no signature at all.
bool signatureKeyIds(const QFileInfo& package, const QString& component, QStringList& ids)
{
    const QStringList arguments{QStringLiteral("-qp"), QStringLiteral("--qf"), kSignatureTags,
                                package.absoluteFilePath()};
    const ToolRun query = runTool(package.absolutePath(), kRpm, arguments);
    const QStringList lines =
        QString::fromLatin1(query.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Each tag prints a line even when it is absent, so a package with one RSA signature still
    // gives four lines, three of them "(none)". Another number of lines means the query's answer
    // cannot be assigned to the tags.
    if (!query.succeeded() || lines.size() != kSignatureTagCount) {
        ZUVO_LOG_ERROR(QString("The command=[%1] did not run properly. The signer verification "
                               "for component [%2] might fail.")
                           .arg(commandText(kRpm, arguments), component));
        return false;
    }
    // Anchored at the line's end: "RSA/SHA256, Mon 1 Jan, Key ID 0123456789abcdef" captures the 16
    // digits, of which "89abcdef" is kept below.
    static const QRegularExpression signature(QStringLiteral(", Key ID ([0-9a-f]{16})$"));
    ids.clear();
    for (const QString& line : lines) {
        if (line == QLatin1String("(none)"))
            continue;
        const QRegularExpressionMatch m = signature.match(line);
        // One unreadable tag refuses the whole package, even when the other tags gave good ids.
        if (!m.hasMatch()) {
            ZUVO_LOG_ERROR(QString("Unable to determine Signer Information for component [%1]. "
                                   "Could not parse KEY ID.")
                               .arg(component));
            return false;
        }
        // rpm names an installed key gpg-pubkey with these last 8 digits as its version, and the
        // trust index holds ids of the same length. Two signatures by one key give one id.
        if (!ids.contains(m.captured(1).right(8)))
            ids << m.captured(1).right(8);
    }
    if (ids.isEmpty()) {
        ZUVO_LOG_ERROR(QString("Unable to determine Signer Information for component [%1]. Could "
                               "not find KEY ID to parse.")
                           .arg(component));
        return false;
    }
    return true;
}

} // namespace

CSecurityUtilityLinux::CSecurityUtilityLinux() = default;
CSecurityUtilityLinux::~CSecurityUtilityLinux() = default;

bool CSecurityUtilityLinux::registerTrustAnchors(const QString& dataDirectory)
{
    const QString bundle = QDir(dataDirectory).absoluteFilePath(kBundleName);
    // The earlier bundle goes first, so a failure below leaves none registered instead of the old
    // one still answering.
    unregisterTrustAnchors();
    if (QFileInfo(bundle).isFile() && QResource::registerResource(bundle)) {
        // Kept because unregistering needs the same file name again.
        registeredBundle() = bundle;
        return true;
    }
    ZUVO_LOG_WARN(QString("No trust anchors could be registered from [%1]. Every verification "
                          "of staged content will fail.")
                      .arg(bundle));
    return false;
}

void CSecurityUtilityLinux::unregisterTrustAnchors()
{
    // An empty path means there is nothing to undo, so repeated calls do no harm to the state.
    if (!registeredBundle().isEmpty())
        QResource::unregisterResource(registeredBundle());
    registeredBundle().clear();
}

QString CSecurityUtilityLinux::importedKeysFile()
{
    // No separator is added, so the directory constant has to bring its own.
    return ZUVO_INSTALL_DIR + kImportedKeysName;
}

// Reads the index anew on each call and gives all of its keys or none. Callers take an empty list
// as failure: importKnownKeys returns 1, and checkComponentKnownKey then finds no signer known.
QList<CSecurityUtilityLinux::KnownKey> CSecurityUtilityLinux::knownKeys()
{
    static const QRegularExpression hex8(QStringLiteral("^[0-9a-f]{8}$"));
    QFile index(kTrustIndex);
    if (!index.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ZUVO_LOG_ERROR(
            QString("The trust index [%1] could not be read. No key is known.").arg(kTrustIndex));
        return {};
    }
    QList<KnownKey> keys;
    const QStringList lines = QString::fromLatin1(index.readAll()).split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A line such as "0123abcd 4567ef01" gives id and version. A third field, upper-case
        // digits or another length refuses the whole index, also the keys read before that line.
        if (fields.size() != 2 || !hex8.match(fields[0]).hasMatch() ||
            !hex8.match(fields[1]).hasMatch()) {
            ZUVO_LOG_ERROR(QString("The trust index line [%1] is not a key id and version. No "
                                   "key is known.")
                               .arg(line));
            return {};
        }
        keys.append(KnownKey{fields[0], fields[1]});
    }
    if (keys.isEmpty())
        ZUVO_LOG_ERROR(QString("The trust index [%1] names no key.").arg(kTrustIndex));
    return keys;
}

QStringList CSecurityUtilityLinux::configurationSigners()
{
    static const QRegularExpression fingerprint(QStringLiteral("^[0-9A-Fa-f]{40}$"));
    QFile list(kConfigurationSigners);
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ZUVO_LOG_ERROR(QString("The signer list [%1] could not be read. No configuration program "
                               "signer is trusted.")
                           .arg(kConfigurationSigners));
        return {};
    }
    QStringList signers;
    for (const QString& raw : QString::fromLatin1(list.readAll()).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // A malformed line trusts nobody: a list that cannot be read whole is no list.
        if (!fingerprint.match(line).hasMatch()) {
            ZUVO_LOG_ERROR(QString("The signer list line [%1] is not a fingerprint. No "
                                   "configuration program signer is trusted.")
                               .arg(line));
            return {};
        }
        // Digits of either case are accepted in the list but returned in upper case, so whoever
        // compares a fingerprint with the result needs it in upper case.
        signers << line.toUpper();
    }
    return signers;
}

int CSecurityUtilityLinux::verifyStagedComponents(const QString& stagingDir)
{
    const QStringList scexes =
        filesMatching(stagingDir, {QStringLiteral("*.scexe"), QStringLiteral("*.SCEXE")});
    // Has to be set before the checks below: verifyByChecksum and verifyRpmChecksig take the
    // directory from this member, not from an argument.
    stagingDirectory = stagingDir;
    // The hash list is only ever the bundle's: one of the same name in the staging directory
    // came with the image and vouches for nothing.
    if (!QFile::exists(QStringLiteral(":/") + kHashListName))
        ZUVO_LOG_ERROR(QString("The SHA512 file=[%1] could not be copied to the "
                               "stagingDirectory=[%2]. Verification will fail.")
                           .arg(kHashListName, stagingDir));
    // Without scexe files the checksum step is skipped and counts as passed. A missing hash list
    // was only logged above, since packages accepted by their signature do not need it; whatever
    // does need it fails in verifyByChecksum.
    if (!scexes.isEmpty() && verifyByChecksum(scexes) == 1) {
        ZUVO_LOG_ERROR(QStringLiteral("SHA512SUM verification of SCEXEs has failed."));
        return 1;
    }
    ZUVO_LOG_INFO(QStringLiteral(
        "SHA512SUM verification of SCEXEs has succeeded. Proceeding to RPM verification."));
    if (verifyRpmChecksig() == 1) {
        ZUVO_LOG_ERROR(QStringLiteral("Checksig verification of RPMs has failed."));
        return 1;
    }
    ZUVO_LOG_INFO(QStringLiteral("Checksig verification of RPMs has succeeded."));
    return 0;
}

int CSecurityUtilityLinux::verifyRpmChecksig()
{
    // Starts with all packages and shrinks as they are accepted; the check has passed when the
    // list is empty.
    QStringList unverified =
        filesMatching(stagingDirectory, {QStringLiteral("*.rpm"), QStringLiteral("*.RPM")});
    const QString keysPath = stagingDirectory + QStringLiteral("/keys");
    if (CGlobal::makePath(QDir(stagingDirectory), keysPath))
        ZUVO_LOG_INFO(
            QString("The Keys path is created. Public Keys will be stored at [%1]").arg(keysPath));
    // Done before the rpm run, which can confirm a signature only with the signer's key installed.
    // A failure does not end the check, as the keys needed may be installed already; the signer
    // check further down decides.
    if (importKnownKeys() == 1)
        ZUVO_LOG_ERROR(QStringLiteral("The import of the public keys has failed."));
    else
        ZUVO_LOG_INFO(QStringLiteral("The import of the public keys is successful."));
    if (unverified.isEmpty())
        return 0;

    for (const QString& name : unverified) {
        // One such name fails the whole directory before rpm runs, because the report is taken
        // apart at its line ends below.
        if (hasControlCharacter(name)) {
            ZUVO_LOG_ERROR(QString("The package name [%1] holds a control character. "
                                   "Verification failed.")
                               .arg(printable(name)));
            return 1;
        }
    }

    QStringList arguments{QStringLiteral("--checksig")};
    for (const QString& name : unverified)
        arguments << stagingDirectory + QLatin1Char('/') + name;
    // Only the report decides: the tool's exit status is not looked at.
    const ToolRun run = runTool(stagingDirectory, kRpm, arguments);
    // When rpm did not run, no package leaves the list, and all of them go on to the checksum
    // check at the end.
    if (!run.ran) {
        ZUVO_LOG_ERROR(
            QStringLiteral("RPM Checksig verification failed to run. Staging will not proceed."));
    } else {
        // A line is the answer about the package whose path, as given, begins it; of names that
        // begin alike ("a.rpm" and "a.rpm: b.rpm") the longest. A package passes only on a good
        // answer when no answer about it says otherwise.
        QSet<QString> good;
        QSet<QString> bad;
        const QStringList lines = QString::fromLocal8Bit(run.out).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            QString owner;
            for (const QString& name : unverified) {
                const QString prefix =
                    stagingDirectory + QLatin1Char('/') + name + QStringLiteral(": ");
                if (line.startsWith(prefix) && name.size() > owner.size())
                    owner = name;
            }
            if (owner.isEmpty())
                continue;
            // The 3 stands for the slash, the colon and the blank. With directory "/s" and "a.rpm"
            // that is 2 + 5 + 3 = 10, the length of "/s/a.rpm: ".
            const QString result = line.mid(stagingDirectory.size() + owner.size() + 3);
            // "digests signatures OK" matches; "digests OK" and "digests SIGNATURES NOT OK" do
            // not.
            if (kChecksigResult.match(result).hasMatch())
                good.insert(owner);
            else
                bad.insert(owner);
        }
        // A copy to walk over, because the loop removes names from unverified.
        const QStringList listed = unverified;
        for (const QString& name : listed) {
            // A package without an answer, or with a bad one beside a good one, stays in the list
            // for the checksum check.
            if (!good.contains(name) || bad.contains(name))
                continue;
            ZUVO_LOG_INFO(QString("Checksig verification of %1 has been completed successfully. "
                                  "Proceeding to Signer verification.")
                              .arg(name));
            if (verifyRpmSigner(name) == 0)
                unverified.removeAll(name);
            else
                ZUVO_LOG_WARN(QString("Signer could not be verified for %1").arg(name));
        }
    }
    if (unverified.isEmpty())
        return 0;
    ZUVO_LOG_INFO(QString("%1 components could not be verified through signature; verifying "
                          "them using checksum")
                      .arg(unverified.size()));
    // The last chance for unsigned packages and for those whose signer was not accepted: each one
    // left has to be confirmed by the hash list, or the directory fails.
    return verifyByChecksum(unverified);
}

bool CSecurityUtilityLinux::installedKeysFor(const QString& keyId, const QString& workDir,
                                             QStringList& names, QString& command)
{
    const QStringList arguments{QStringLiteral("-qa")};
    // Set before the run, so the caller has the command for its log also when this returns false.
    command = commandText(kRpm, arguments);
    const ToolRun run = runTool(workDir, kRpm, arguments);
    // True with no names means that the listing worked but the key is not installed; callers have
    // to check both.
    if (!run.succeeded())
        return false;
    // Whole names only: an id that is part of another package's name is no key.
    const QRegularExpression keyLine(QStringLiteral("^gpg-pubkey-") +
                                     QRegularExpression::escape(keyId) +
                                     QStringLiteral("-[a-zA-Z0-9]{8}$"));
    // For the id "89abcdef" a line "gpg-pubkey-89abcdef-4567ef01" is taken. Several keys can share
    // a short id, and all of them are returned.
    names.clear();
    for (const QString& line : QString::fromLocal8Bit(run.out).split(QLatin1Char('\n'))) {
        const QString name = line.trimmed();
        if (keyLine.match(name).hasMatch() && !names.contains(name))
            names << name;
    }
    return true;
}

int CSecurityUtilityLinux::verifyRpmSigner(const QString& packageName)
{
    // Takes a bare name from the staging directory as well as an absolute path. For the latter
    // QFileInfo ignores the directory, so rpmChecksig can call this without stagingDirectory being
    // set.
    const QFileInfo package(QDir(stagingDirectory), packageName);
    QStringList keyIds;
    if (!signatureKeyIds(package, packageName, keyIds))
        return 1;
    QStringList installed;
    for (const QString& keyId : keyIds) {
        QStringList names;
        QString command;
        // Each signer needs an installed key. With two signatures and only one key installed the
        // package is refused.
        if (!installedKeysFor(keyId, package.absolutePath(), names, command) || names.isEmpty()) {
            ZUVO_LOG_ERROR(QString("The command [%1] did not run correctly. The signer "
                                   "verification for component [%2] might fail.")
                               .arg(command, packageName));
            return 1;
        }
        installed << names;
    }
    // This reading also adds keys of the trust index that the file does not have yet, so it can
    // write the file.
    const QStringList trusted = readImportedKeys();
    if (trusted.isEmpty()) {
        ZUVO_LOG_ERROR(QString("GPG key imported list was empty. Verification failed for [%1]")
                           .arg(packageName));
        return 1;
    }
    // Every installed key with a signer's short id must be trusted: the package tool's good
    // signature could come from any of them.
    for (const QString& name : installed) {
        if (!trusted.contains(name)) {
            ZUVO_LOG_ERROR(QString("Signer information for the component=[%1] not available in "
                                   "the list of verified WZE public keys. Verification failed.")
                               .arg(packageName));
            return 1;
        }
    }
    ZUVO_LOG_INFO(QString("Signer information for the component=[%1] verified.").arg(packageName));
    return 0;
}

// Works on its own copy of the list, from which confirmed names are removed; the caller's list
// stays as it was. The result is 0 only when nothing is left.
int CSecurityUtilityLinux::verifyByChecksum(QStringList componentList)
{
    // Has to live until sha512sum is done, as the tool reads the list from this object's path.
    TrustCopy hashList(kHashListName);
    if (!hashList.ok()) {
        ZUVO_LOG_ERROR(QString("The SHA512 file=[%1] could not be copied to the "
                               "stagingDirectory=[%2]. Verification will fail.")
                           .arg(kHashListName, stagingDirectory));
    } else {
        // sha512sum looks up relative names of the list in its working directory, hence the run in
        // the staging directory. The list may name files that are not staged; the tool then exits
        // nonzero, so the lines for the wanted files decide and not the exit code.
        const ToolRun run =
            runTool(stagingDirectory, kSha512sum, {QStringLiteral("-c"), hashList.path()});
        if (!run.ran) {
            ZUVO_LOG_ERROR(
                QStringLiteral("RPM verification failed to run. Staging will not proceed."));
            return 1;
        }
        // A file passes only on a line naming exactly it with the status OK, and no line for
        // it says otherwise.
        QSet<QString> passed;
        QSet<QString> failed;
        const QStringList report = QString::fromLocal8Bit(run.out).split(QLatin1Char('\n'));
        for (const QString& name : componentList) {
            const QString prefix = securityutil::sha512sumName(name) + QStringLiteral(": ");
            for (const QString& line : report) {
                if (!line.startsWith(prefix))
                    continue;
                // "a.scexe: OK" passes; "a.scexe: FAILED" and "a.scexe: FAILED open or read" do
                // not.
                if (line.mid(prefix.size()) == QLatin1String("OK"))
                    passed.insert(name);
                else
                    failed.insert(name);
            }
        }
        // The index moves on only when the name stays: after a removal the next name has taken its
        // place, and a step forward would skip it.
        for (int i = 0; i < componentList.size();) {
            // A copy, not a reference, since the entry itself is removed from the list below while
            // the name is in use.
            const QString name = componentList[i];
            if (!passed.contains(name) && !failed.contains(name)) {
                ZUVO_LOG_ERROR(
                    QString("The component [%1] was not found in the RPM checksig command output.")
                        .arg(name));
            } else if (passed.contains(name) && !failed.contains(name)) {
                ZUVO_LOG_INFO(QString("The verification of the component=[%1] succeeded. It has "
                                      "been removed from componentList.")
                                  .arg(name));
                componentList.removeAll(name);
                continue;
            }
            ++i;
        }
    }
    if (componentList.isEmpty()) {
        ZUVO_LOG_INFO(
            QStringLiteral("The verification of the entire component list has succeeded."));
        return 0;
    }
    ZUVO_LOG_ERROR(QString("The verification failed. The components not verified are=[%1].")
                       .arg(componentList.join(QStringLiteral("##"))));
    return 1;
}

QStringList CSecurityUtilityLinux::readImportedKeys()
{
    QString content;
    // When the file cannot be read, the keys of the trust index are not added either, and
    // verifyRpmSigner treats the empty result as failure.
    if (!CGlobal::readTextFile(content, importedKeysFile())) {
        ZUVO_LOG_INFO(QString("Reading Contents from GPG file:%1 failed").arg(kImportedKeysName));
        return {};
    }
    // Each entry is written with a semicolon after it, so "A;B;" splits into "A", "B" and an empty
    // string. The empty string equals no package name and does no harm in the lookups.
    QStringList keys = content.split(QLatin1Char(';'));
    for (const KnownKey& key : knownKeys()) {
        if (keys.contains(key.packageName()))
            continue;
        keys << key.packageName();
        // The result is not looked at: the key counts for this reading even when the file could
        // not be rewritten, and the next reading tries again.
        appendImportedKey(key.packageName());
    }
    return keys;
}

bool CSecurityUtilityLinux::appendImportedKey(const QString& keyName)
{
    const QString path = importedKeysFile();
    // Held until the method returns, so that reading, comparing and rewriting are one step for the
    // other processes that use this lock.
    const ImportedKeysLock lock(path);
    if (!lock.locked())
        return false;
    // Read again under the lock: an entry another process added meanwhile stays.
    QByteArray content;
    QFile file(path);
    // A file that does not exist yet counts as empty and is created by the write below with one
    // entry. One that exists but cannot be opened ends with false, as writing then would lose its
    // entries.
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            return false;
        content = file.readAll();
    }
    // An entry that is already there is a success without a write.
    if (QString::fromLatin1(content).split(QLatin1Char(';')).contains(keyName))
        return true;
    // The old bytes stay in front: "A;" and the new key "B" give "A;B;".
    return CGlobal::writePrivateFileAtomically(content + (keyName + QLatin1Char(';')).toLatin1(),
                                               path);
}

// Compares the keys of the trust index with those rpm has installed and imports only the missing
// ones. It does not write the imported-keys file; readImportedKeys does that.
int CSecurityUtilityLinux::importKnownKeys()
{
    ZUVO_LOG_DEBUG(QStringLiteral("Import the known keys"));
    const QList<KnownKey> keys = knownKeys();
    if (keys.isEmpty())
        return 1;
    const QStringList queryArguments{QStringLiteral("-q"), QStringLiteral("gpg-pubkey")};
    const QString query = commandText(kRpm, queryArguments);
    ZUVO_LOG_DEBUG(QString("command : [%1]").arg(query));
    const ToolRun run = runTool(QString(), kRpm, queryArguments);
    // The exit code is left out on purpose of the result: rpm ends nonzero when no gpg-pubkey is
    // installed at all, which here only means that every key is missing.
    if (reportUnfinished(run, query))
        return 1;
    ZUVO_LOG_DEBUG(QString("command : [%1] output : [%2]").arg(query, simplified(run)));
    const QStringList installed = QString::fromLocal8Bit(run.out).split(QLatin1Char('\n'));
    QList<KnownKey> missing;
    for (const KnownKey& key : keys) {
        bool found = false;
        // The whole line has to equal the package name, so a key with the same id but another
        // version counts as missing.
        for (const QString& line : installed)
            found = found || line.trimmed() == key.packageName();
        if (!found)
            missing << key;
    }
    if (missing.isEmpty()) {
        ZUVO_LOG_INFO(
            QStringLiteral("All needed Keys are installed on the system, import not required."));
        return 0;
    }
    QStringList missingNames;
    for (const KnownKey& key : missing)
        missingNames << key.fileName();
    ZUVO_LOG_INFO(QString("Keys [%1] are not installed on the system, will be imported.")
                      .arg(missingNames.join(QStringLiteral(", "))));

    // Holds the copies until the method returns, because rpm reads the files during the import.
    // One failed copy ends the method before any key is imported.
    std::vector<std::unique_ptr<TrustCopy>> copies;
    for (const QString& name : missingNames) {
        auto copy = std::make_unique<TrustCopy>(name);
        if (!copy->ok()) {
            ZUVO_LOG_ERROR(QString("Unable to copy source file [%1] to destnation [%2]")
                               .arg(copy->resourcePath(), copy->path()));
            return 1; // the copies made so far go with their objects
        }
        ZUVO_LOG_DEBUG(QString("Copied source file [%1] to destnation [%2]")
                           .arg(copy->resourcePath(), copy->path()));
        copies.push_back(std::move(copy));
    }
    QStringList importArguments{QStringLiteral("--import")};
    for (const auto& copy : copies)
        importArguments << copy->path();
    const QString import = commandText(kRpm, importArguments);
    ZUVO_LOG_DEBUG(QString("command : [%1]").arg(import));
    const ToolRun imported = runTool(QString(), kRpm, importArguments);
    if (reportUnfinished(imported, import))
        return 1;
    // Unlike in the query above, a nonzero exit code is a failure here. All missing keys go into
    // one command, so its result stands for the whole set.
    if (imported.exitCode != 0) {
        ZUVO_LOG_ERROR(
            QString("command : [%1] failed with output : [%2]").arg(import, simplified(imported)));
        return 1;
    }
    return 0;
}

int CSecurityUtilityLinux::rpmChecksig(const QString& packagePath)
{
    // Absolute: the tool runs in the package's folder, and no name can pass for an option.
    const QFileInfo package(packagePath);
    QString output;
    if (!queryPackage(package, QStringLiteral("--checksig"), output))
        return 1;
    // There is no checksum fallback on this path: a package that only the hash list could confirm
    // is refused.
    if (!goodChecksig(output, package.absoluteFilePath())) {
        ZUVO_LOG_ERROR(QString("RPM Checksig verification failed for rpm : [%1] with output [%2]")
                           .arg(packagePath, output));
        return 1;
    }
    // "digests OK" alone is an unsigned package: a good signature needs a trusted signer too.
    return verifyRpmSigner(package.absoluteFilePath()) == 0 ? 0 : 1;
}

// Unlike rpmChecksig this compares the signers with the ids of the trust index directly, without
// looking at the imported-keys file or the list of installed keys.
int CSecurityUtilityLinux::checkComponentKnownKey(const QString& packagePath)
{
    ZUVO_LOG_DEBUG(QStringLiteral("Checking the component for known key"));
    const QFileInfo package(packagePath);
    QString output;
    if (!queryPackage(package, QStringLiteral("--checksig"), output))
        return 1;
    QStringList signers;
    // The signature query runs only after a good report. When either fails, known is false and the
    // loop below cannot make it true again; when both succeed, signers holds at least one id.
    bool known = goodChecksig(output, package.absoluteFilePath()) &&
                 signatureKeyIds(package, packagePath, signers);
    QStringList ids;
    for (const KnownKey& key : knownKeys())
        ids << key.id;
    // Every signer has to be in the index: a package signed by one known and one unknown key is
    // refused.
    for (const QString& signer : signers)
        known = known && ids.contains(signer);
    if (!known) {
        ZUVO_LOG_ERROR(
            QString("RPM %1 key is unknown, rpm query output is [%2]").arg(packagePath, output));
        return 1;
    }
    return 0;
}
