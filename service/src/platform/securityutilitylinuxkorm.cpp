// The update manager's own files in the staging directory, and the import of a bundle of
// public package-signing keys.
#include "securityutilitylinux.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "messageidcode.h"
#include "securityutilitylinuxsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

using securityutil::commandText;
using securityutil::kRpm;
using securityutil::kSha512sum;
using securityutil::runTool;
using securityutil::ToolRun;
using securityutil::TrustCopy;

namespace
{

// The hash files and their signatures come in pairs, and verifyUpdateManagerFiles chooses the
// check by which hash file exists. A pair must be renamed together, since signatureIsGood is given
// both names.
const QString kAggregateHash = QStringLiteral("korm_aggr_linux64.hash");
const QString kAggregateSig = QStringLiteral("korm_aggr_linux64.compsig");
const QString kOlderHash = QStringLiteral("korm_linux64.hash");
const QString kOlderSig = QStringLiteral("korm_linux64.compsig");
const QString kNewKey = QStringLiteral("NEWVEXA5.pem");
const QString kOldKey = QStringLiteral("VEXA5.rsa");
const QString kKeyArchive = QStringLiteral("WZE-GPG-Public-Keys.tar.gz");
// A space-separated list of paths relative to the staging directory, later split on single spaces.
// Each literal that is continued must therefore end in a space, or two names would fuse into one.
// The order matters to verifyKORMHashFile, which hashes the whole listing: swapping two names
// changes its digest even when the files are unchanged.
const QString kCurrentNames = QStringLiteral(
    "gatherlogs.sh x64/wzoncfg x64/korm_bin_x64 x64/korm_service_x64 x64/korm_drop_table_x64 "
    "x64/libwzoncfg64.so x64/korm_migration_x64");
// The names used when readKORMVersion reports something other than KORMDebrandedVersion. The same
// order rule holds as for kCurrentNames.
const QString kOlderNames =
    QStringLiteral("gatherlogs.sh x64/wzoncfg x64/wzkorm_bin_x64 x64/wzkorm_service_x64 "
                   "x64/wzkorm_drop_table_x64 x64/libwzoncfg64.so x64/wzkorm_migration_x64");

QString path(const QString& directory, const QString& name)
{
    return directory + QLatin1Char('/') + name;
}

// The signed file and its signature checked with the bundle's key, never a staged one.
bool signatureIsGood(const QString& stagingDir, const QString& file, const QString& signature,
                     const QString& keyName, bool spkiKey)
{
    // The key object stays in scope until verifyHasSignature has returned, because that call is
    // handed its path. A key that could not be copied counts as a bad signature, so the callers
    // stop before they use the hash file.
    TrustCopy key(keyName);
    if (!key.ok()) {
        ZUVO_LOG_ERROR(QString("The key file=[%1] could not be copied. Verification will fail.")
                           .arg(key.resourcePath()));
        return false;
    }
    return CGlobal::verifyHasSignature(path(stagingDir, file), path(stagingDir, signature),
                                       key.path(), spkiKey);
}

} // namespace

// Returns 0 when the files are verified and 1 otherwise. The first kind of evidence found decides:
// the aggregate hash file, then the older hash file, then the version markers. There is no falling
// back, so a staging directory whose aggregate hash file fails its check is rejected even if a
// later method would have accepted it.
int CSecurityUtilityLinux::verifyUpdateManagerFiles(const QString& stagingDir)
{
    if (QFile::exists(path(stagingDir, kAggregateHash)))
        return verifyAggregateHashFiles(stagingDir);
    if (QFile::exists(path(stagingDir, kOlderHash)))
        return verifyKORMHashFile(stagingDir);
    // Must be set before the calls below: getKORMVersions logs it, and verifyKORMVersionHash runs
    // its tool there. The two hash-file branches take the directory as a parameter and leave this
    // member alone.
    stagingDirectory = stagingDir;
    const QStringList markers =
        QDir(stagingDir)
            .entryList({QStringLiteral("*korm*_b*.txt")}, QDir::Files | QDir::NoDotAndDotDot);
    const QStringList versions = getKORMVersions(markers);
    if (versions.isEmpty()) {
        ZUVO_LOG_ERROR(QString("The WZKORM version cannot be determined at stagingDirectory=[%1]. "
                               "Staging will fail.")
                           .arg(stagingDir));
        return 1;
    }
    return verifyKORMVersions(versions);
}

// Checks the signature first and reads the recorded hashes only afterwards, so nothing in the hash
// file counts until it is known to be signed. Then each name in kCurrentNames is hashed and
// compared on its own, and the first missing, unreadable or differing file ends the check with 1.
// Extra entries in the hash file are not looked at.
int CSecurityUtilityLinux::verifyAggregateHashFiles(const QString& stagingDir)
{
    if (!signatureIsGood(stagingDir, kAggregateHash, kAggregateSig, kNewKey, true))
        return 1;
    QString content;
    if (!CGlobal::readTextFile(content, path(stagingDir, kAggregateHash))) {
        ZUVO_LOG_ERROR(QString("Unable to read the file %1").arg(kAggregateHash));
        return 1;
    }
    for (const QString& name : kCurrentNames.split(QLatin1Char(' '))) {
        // Runs in the staging directory because the names are relative to it. The "--" ends the
        // options, so what follows can only be read as a file name.
        const ToolRun run = runTool(stagingDir, kSha512sum, {QStringLiteral("--"), name});
        if (!run.succeeded() || run.out.isEmpty()) {
            ZUVO_LOG_ERROR(QString("Unable to generate sha512sum hash for %1").arg(name));
            return 1;
        }
        // The tool prints the hash, then spaces, then the name; the part before the first space is
        // the hash.
        const QString computed = QString::fromLatin1(run.out).section(QLatin1Char(' '), 0, 0);
        const QString recorded = extractHashForFile(content, name);
        // The empty checks are needed as well as the comparison: two empty strings compare equal,
        // so a file without an entry could otherwise pass if its own hash were empty too.
        if (computed.isEmpty() || recorded.isEmpty() ||
            computed.compare(recorded, Qt::CaseInsensitive) != 0) {
            ZUVO_LOG_ERROR(QString("Verification failed for %1").arg(name));
            ZUVO_LOG_INFO(QString("Command output=%1").arg(computed));
            ZUVO_LOG_INFO(QString("Checksum available in agg hash=%1").arg(recorded));
            return 1;
        }
        ZUVO_LOG_INFO(QString("Verification of %1 has succeeded").arg(name));
    }
    return 0;
}

// Returns the hash of the first line that names the file, or an empty string, which the caller
// treats as a failure. The pattern drops the "*" that marks binary mode and trailing white space,
// including a carriage return. For "x64/wzoncfg", the line "ab12 *x64/wzoncfg" gives "ab12", while
// "ab12  old/x64/wzoncfg" is passed over.
QString CSecurityUtilityLinux::extractHashForFile(const QString& content, const QString& fileName)
{
    if (content.isEmpty() || fileName.isEmpty())
        return QString();
    // The line whose name field is the file (in any letter case): a line naming a longer
    // file that merely contains this name is another file's hash.
    static const QRegularExpression entry(QStringLiteral("^(\\S+)\\s+\\*?(.*?)\\s*$"));
    for (const QString& line : content.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = entry.match(line);
        if (m.hasMatch() && m.captured(2).compare(fileName, Qt::CaseInsensitive) == 0)
            return m.captured(1);
    }
    return QString();
}

// Compares one digest over all files instead of one per file, so a mismatch cannot tell which file
// differs. The version read from the staging directory selects the key, the key's form and the
// name list together; these three must stay in step.
int CSecurityUtilityLinux::verifyKORMHashFile(const QString& stagingDir)
{
    QStringList builds;
    const bool current = CGlobal::readKORMVersion(stagingDir, builds) == KORMDebrandedVersion;
    if (!signatureIsGood(stagingDir, kOlderHash, kOlderSig, current ? kNewKey : kOldKey, current))
        return 1;
    // The hash over the tool's listing of the files, as "sha512sum FILES | sha512sum" gives it.
    const QStringList names = (current ? kCurrentNames : kOlderNames).split(QLatin1Char(' '));
    // All names go into a single run, as the digest covers the complete listing, names included.
    // They have to stay relative: absolute paths would appear in the listing and alter the digest.
    const ToolRun listing =
        runTool(stagingDir, kSha512sum, QStringList{QStringLiteral("--")} + names);
    if (!listing.succeeded()) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to generate zuvo-korm.hash"));
        return 1;
    }
    // The runner trims the listing; its lines start with a hash and it ends with one line feed.
    const QByteArray digest =
        QCryptographicHash::hash(listing.out + '\n', QCryptographicHash::Sha512).toHex();
    // When sha512sum reads standard input it prints "-" as the name, after two spaces. The
    // recorded line has that form, so the suffix is added to the bare 128 digits before comparing.
    const QString computed = QString::fromLatin1(digest) + QStringLiteral("  -");
    QString recorded;
    if (!CGlobal::readTextFile(recorded, path(stagingDir, kOlderHash))) {
        ZUVO_LOG_ERROR(QString("Unable to read hash from %1").arg(kOlderHash));
        return 1;
    }
    // Trimming removes the line feed at the end of the recorded file. The comparison is
    // case-sensitive, and toHex gives lower-case digits.
    if (computed == recorded.trimmed()) {
        ZUVO_LOG_INFO(QStringLiteral("Verification of korm hash has succeeded"));
        return 0;
    }
    ZUVO_LOG_ERROR(QStringLiteral(
        "Hash strings of KORM files in TRV did not match with the hash strings carried by ZUVO"));
    return 1;
}

// Takes the text between "korm" and the first underscore. For "wzkorm75_b12.txt" the part before
// the underscore is "wzkorm75", which splits into "wz" and "75", giving "75". A name without
// "korm" in that part is skipped, whereas "korm_b12.txt" yields an empty version, which
// verifyKORMVersionHash rejects.
QStringList CSecurityUtilityLinux::getKORMVersions(const QStringList& markerFiles)
{
    QStringList versions;
    for (const QString& name : markerFiles) {
        if (!name.contains(QLatin1Char('_'))) {
            ZUVO_LOG_ERROR(QString("The WZKORM build filename is not correctly formatted at "
                                   "stagingDirectory=[%1]. Staging will fail.")
                               .arg(stagingDirectory));
            continue;
        }
        const QStringList parts =
            name.split(QLatin1Char('_'))
                .first()
                .split(QStringLiteral("korm"), Qt::KeepEmptyParts, Qt::CaseSensitive);
        if (parts.size() >= 2)
            versions << parts[1];
    }
    return versions;
}

// One matching version is enough. With "75" and "80", a failure of "75" only leads on to "80", and
// 1 is returned when none matches.
int CSecurityUtilityLinux::verifyKORMVersions(const QStringList& versions)
{
    for (const QString& version : versions) {
        if (verifyKORMVersionHash(version) == 0) {
            ZUVO_LOG_INFO(QString("The verification of KORM Files for version=[%1] has succeeded.")
                              .arg(version));
            return 0;
        }
    }
    return 1;
}

// Needs stagingDirectory to be set, as verifyUpdateManagerFiles does. Version "75" selects the
// list "korm75.sha512".
int CSecurityUtilityLinux::verifyKORMVersionHash(const QString& version)
{
    if (version.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("The version string is empty. verification will fail."));
        return 1;
    }
    const QString name = QStringLiteral("korm") + version + QStringLiteral(".sha512");
    // Only the bundle's list counts; one of this name in the staging directory is ignored.
    TrustCopy hashList(name);
    if (!hashList.ok()) {
        ZUVO_LOG_ERROR(QString("The SHA512 file=[%1] could not be copied").arg(name));
        ZUVO_LOG_ERROR(QString("The SHA512 file=[%1] could not be located in "
                               "stagingDirectory=[%2]. verification will fail.")
                           .arg(name, stagingDirectory));
        return 1;
    }
    // With "-c" the tool looks up the names in the list relative to its working directory, hence
    // the run in the staging directory. A listed file that is missing or differs makes the tool
    // fail.
    const ToolRun run =
        runTool(stagingDirectory, kSha512sum, {QStringLiteral("-c"), hashList.path()});
    if (run.succeeded()) {
        ZUVO_LOG_INFO(QString("The SHA512 verification of version=[%1] has succeeded. Running "
                              "verified KORM.")
                          .arg(version));
        return 0;
    }
    // Separates a tool that did not run from one that reported a mismatch. Both return 1; only the
    // log differs.
    if (!run.ran) {
        ZUVO_LOG_ERROR(QString("Reading of the SHA512SUM command output failed. verification "
                               "failed for KORM version =[%1].")
                           .arg(version));
        return 1;
    }
    ZUVO_LOG_ERROR(QString("The SHA512 verification of version=[%1] has failed. KORM not verified.")
                       .arg(version));
    ZUVO_LOG_ERROR(QString("The Output of the KORM verification command is [%1].")
                       .arg(QString::fromLocal8Bit(run.out + '\n' + run.err)));
    return 1;
}

// With keysSupplied the directory's own content is used as it is. Otherwise the bundled archive is
// copied in first; QFile::copy does not overwrite, so an archive of that name already present
// makes this return 1 before any import.
int CSecurityUtilityLinux::copyPublicKeyTarball(const QString& keyDirectory, bool keysSupplied)
{
    if (!keysSupplied) {
        QFile archive(QStringLiteral(":/") + kKeyArchive);
        if (!archive.copy(path(keyDirectory, kKeyArchive))) {
            ZUVO_LOG_ERROR(QString("The TAR file=[%1] could not be copied to the "
                                   "stagingDirectory=[%2]. Verification will fail.")
                               .arg(QStringLiteral(":/") + kKeyArchive, keyDirectory));
            return 1;
        }
    }
    return importPublicKeysFromTarball(keyDirectory);
}

// Unpacks the archives, drops key files whose keys are already recorded, imports the rest and
// records the names of the installed keys. Returns 0 when at least one key was imported or none
// was left to import, and 1 when there are no key files or every import failed.
int CSecurityUtilityLinux::importPublicKeysFromTarball(const QString& keyDirectory)
{
    // The tools run in this directory and also receive paths built from it. A relative "keys"
    // would be looked up as "keys/keys" by the child process.
    const QString keyDir = QDir(keyDirectory).absolutePath();
    const QStringList archives = QDir(keyDir).entryList(
        {QStringLiteral("*.gz"), QStringLiteral("*.GZ")}, QDir::Files | QDir::NoDotAndDotDot);
    if (archives.isEmpty())
        ZUVO_LOG_INFO(QStringLiteral("No collection of public keys found. Trying to update all "
                                     "individual keys available in the location."));
    for (const QString& archive : archives) {
        // Unpacks into the working directory, keyDir. "--no-same-owner" gives the files to the
        // running user, which matters for root, where tar would restore the archived owners. A
        // failure is only logged, and the import goes on with the key files present.
        const ToolRun run = runTool(keyDir, QStringLiteral("tar"),
                                    {QStringLiteral("-xvf"), path(keyDir, archive),
                                     QStringLiteral("--touch"), QStringLiteral("--no-same-owner")});
        if (!run.succeeded())
            ZUVO_LOG_ERROR(QStringLiteral("Failed to open the TAR file to access the public keys. "
                                          "Verification of components might fail."));
        else
            ZUVO_LOG_INFO(QString("Successfully unzipped the %1 file").arg(archive));
    }
    // Listed after unpacking so that keys from the archives are included. Subdirectories are not
    // searched.
    QStringList imports = QDir(keyDir).entryList({QStringLiteral("*.pub"), QStringLiteral("*.PUB")},
                                                 QDir::Files | QDir::NoDotAndDotDot);
    if (imports.isEmpty()) {
        ZUVO_LOG_WARN(
            QStringLiteral("No Keys to import. Verification of components might have a problem."));
        return 1;
    }
    // Turns a key file's name into the short id used in the installed keys' names: "ABCD1234.pub"
    // becomes "abcd1234".
    const auto keyIdOf = [](QString name) {
        if (name.endsWith(QLatin1String(".pub")))
            name.chop(4);
        return name.toLower();
    };
    const QStringList trusted = readImportedKeys();
    if (!trusted.isEmpty()) {
        // Iterates over a copy because the body removes entries from imports.
        for (const QString& file : QStringList(imports)) {
            QStringList installed;
            QString command;
            // An id with no installed key must stop here: the check below would otherwise hold for
            // an empty list and drop a key that was never installed. Such a file stays in the list
            // and is imported.
            if (!installedKeysFor(keyIdOf(file), keyDir, installed, command) ||
                installed.isEmpty()) {
                ZUVO_LOG_ERROR(QString("The command [%1] did not run correctly.").arg(command));
                continue;
            }
            // The file is dropped only if each installed key with this id is recorded. With
            // versions 00000001 and 00000002 installed and only the first recorded, the file is
            // imported again, and the second gets recorded.
            bool allTrusted = true;
            for (const QString& name : installed)
                allTrusted = allTrusted && trusted.contains(name);
            if (allTrusted) {
                imports.removeAll(file);
                ZUVO_LOG_INFO(QString("Removed the key=[%1] from the list").arg(file));
            }
        }
    }
    if (imports.isEmpty()) {
        ZUVO_LOG_WARN(
            QStringLiteral("Found no new keys to import from the input set of public keys"));
        return 0;
    }
    int result = 1;
    for (const QString& file : imports) {
        const ToolRun run = runTool(keyDir, kRpm, {QStringLiteral("--import"), path(keyDir, file)});
        if (!run.succeeded()) {
            ZUVO_LOG_WARN(QString("Failed to import the public key=[%1]. Verification of "
                                  "components might have a problem.")
                              .arg(file));
            continue;
        }
        ZUVO_LOG_INFO(QString("Import of public key=[%1] has succeeded. Can proceed onto RPM "
                              "verification using updated public keys.")
                          .arg(file));
        // Set before the lookup, so a failure to list or record the key does not undo a successful
        // import. Later failures leave the 0 in place too.
        result = 0;
        QStringList installed;
        QString command;
        if (!installedKeysFor(keyIdOf(file), keyDir, installed, command)) {
            ZUVO_LOG_ERROR(QString("The command [%1] did not run correctly.").arg(command));
            continue;
        }
        // Read again for each file, since the previous round may have appended names; this keeps a
        // name from being written twice.
        const QStringList known = readImportedKeys();
        for (const QString& name : installed) {
            if (known.contains(name))
                continue;
            if (appendImportedKey(name))
                ZUVO_LOG_INFO(QString("Successfully written key=[%1] into GPG key file").arg(name));
            else
                ZUVO_LOG_WARN(QString("Failed to write the key=[%1] into GPG key file").arg(name));
        }
    }
    return result;
}
