// The verifier of staged content: component packages by the maker's hash list or by the
// package tool's signature check and a trusted signer, the update manager's own files by its
// signed hash files or the per-version hash lists, and the import of public package-signing
// keys. The trust anchors are the ":/" files of the resource bundle registered at start; a
// check never takes one from the staging directory, so the image's maker cannot pick what is
// trusted. Child processes run in the directory they work on; the process's working directory
// is never changed (the progress watcher's thread shares it).
#pragma once

#include "securityutility.h"

#include <QStringList>

class CSecurityUtilityLinux : public CSecurityUtility
{
public:
    CSecurityUtilityLinux();
    ~CSecurityUtilityLinux() override;

    // Registers the trust anchors' bundle "trust.rcc" of the data folder (the program's
    // "../data/"); false when there is none (then every check fails).
    static bool registerTrustAnchors(const QString& dataDirectory);
    // Releases the registered bundle (Qt keeps a registration until it is undone): at exit.
    static void unregisterTrustAnchors();

    int verifyStagedComponents(const QString& stagingDirectory) override;
    // The package's signature is good and its signer is trusted.
    int rpmChecksig(const QString& packagePath) override;
    int verifyUpdateManagerFiles(const QString& stagingDirectory) override;
    int importKnownKeys() override;
    int checkComponentKnownKey(const QString& packagePath) override;

    int verifyRpmChecksig();
    // packageName: relative to the staging directory, or an absolute path.
    int verifyRpmSigner(const QString& packageName);
    int verifyByChecksum(QStringList componentList);
    QStringList readImportedKeys();
    bool appendImportedKey(const QString& keyName);

    int verifyAggregateHashFiles(const QString& stagingDirectory);
    static QString extractHashForFile(const QString& content, const QString& fileName);
    int verifyKORMHashFile(const QString& stagingDirectory);
    QStringList getKORMVersions(const QStringList& markerFiles);
    int verifyKORMVersions(const QStringList& versions);
    int verifyKORMVersionHash(const QString& version);
    int copyPublicKeyTarball(const QString& keyDirectory, bool keysSupplied);
    int importPublicKeysFromTarball(const QString& keyDirectory);

    // One known package-signing key of the trust index.
    struct KnownKey {
        QString id;      // 8 lower-case hexadecimal digits
        QString version; // 8 lower-case hexadecimal digits
        QString packageName() const { return QStringLiteral("gpg-pubkey-") + id + '-' + version; }
        QString fileName() const { return id.toUpper() + QStringLiteral(".pub"); }
    };
    // The keys of ":/trust.index", in key order; empty (and logged) when it is missing or
    // any line is malformed.
    static QList<KnownKey> knownKeys();
    // The full fingerprints (40 hexadecimal digits, upper case) of ":/configurationSigners.list",
    // the signers whose configuration programs may run; empty (and logged) when it is missing
    // or any line is malformed.
    static QStringList configurationSigners();
    // The imported-keys file, "/opt/zuvo/.GPGimportkeys".
    static QString importedKeysFile();

private:
    // Names of installed keys ("gpg-pubkey-<id>-<version>" lines of "rpm -qa") for the short
    // id; false when the package tool could not be run.
    bool installedKeysFor(const QString& keyId, const QString& workDir, QStringList& names,
                          QString& command);

    QString stagingDirectory;
};
