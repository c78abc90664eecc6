// CKVRAdapter: the stored controller credentials (the connection record and the key file).
#include "kvradapter.h"

#include "certificates.h"
#include "global.h"
#include "logger.h"
#include "metadatafilelock.h"
#include "redfishlib.h"
#include "restresult.h"
#include "zuvovexadetails.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The lock, the loads and the writes in this file all go by this one name; a writer that locked
// under another name would not keep others out of the record it changes.
const QString kRecordClass = QStringLiteral("CZUVOVexaDetails");
const QString kVitalDir = QStringLiteral("/opt/zuvo/vital");

// The folder of the stored secrets: owner only.
bool ensureVitalDir()
{
    // The result of mkpath is not tested, because a parent folder that is still missing makes the
    // mkdir below fail.
    QDir().mkpath(QFileInfo(kVitalDir).absolutePath());
    const QByteArray dir = QFile::encodeName(kVitalDir);
    // EEXIST is the normal case once the folder has been made, so it must not count as a failure.
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // The mode given to mkdir has no effect on a folder that was already there, so the rights are
    // set again: a folder found at 0755 leaves here at 0700.
    return ::chmod(dir.constData(), 0700) == 0;
}

// The key file is replaced whole and is never readable by others: a private temporary file
// beside it, flushed and renamed over it.
bool writeKeyFile(const QString& text, const QString& path)
{
    // The temporary file is created beside the target, so the folder has to be there before the
    // write starts.
    if (!ensureVitalDir())
        return false;
    QByteArray data = text.toUtf8();
    const bool ok = CGlobal::writePrivateFileAtomically(data, path);
    // This UTF-8 copy holds the key text as well, so it is overwritten whether or not the write
    // succeeded. The caller's string is left as it is.
    data.fill('\0');
    return ok;
}

// The ok flag is dropped and callers judge by the pointer: null stands for no usable record. No
// lock is taken here, so a caller that goes on to write must already hold the CMetadataFileLock.
HSharedPtr loadRecord()
{
    bool ok = false;
    return CHIntent::tryLoadFromMetadataFile(kRecordClass, ok);
}

// The caller holds the CMetadataFileLock from its loadRecord up to this call; without it, a change
// another process wrote in between would be overwritten.
bool writeRecord(const HSharedPtr& record)
{
    if (!ensureVitalDir())
        return false;
    // A record that no longer loads is kept aside, not replaced unseen.
    if (!preserveUnreadableMetadataFile(kRecordClass))
        return false;
    bool ok = false;
    CHIntent::writeToMetadataFile(record, kRecordClass, ok);
    return ok;
}

// A null record reads as an empty value, which lets reloadCredentials ask for members before it
// knows whether a record exists.
QString member(const HSharedPtr& record, const QString& name)
{
    bool ok = false;
    return record ? record->getString(name, ok) : QString();
}

void wipe(QString& text)
{
    // clear() alone would release the memory with the text still in it, so the characters are
    // overwritten first. Qt strings are copied on write: another holder that shares this text
    // keeps it, and only the copy held here is blanked.
    text.fill(QLatin1Char('\0'));
    text.clear();
}

void wipe(QByteArray& bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

// A certificate or key file is small; anything larger is not one.
constexpr qint64 kMaxCredentialFileSize = 1 << 20;

// The bytes of a regular file (links followed); false for anything else.
bool readRegularFile(const QString& path, QByteArray& bytes)
{
    struct stat st {
    };
    const QByteArray native = QFile::encodeName(path);
    // The type is tested with stat before the file is opened, since opening a FIFO for reading
    // could block. An empty file is refused, and so is one above 1048576 bytes; a file of exactly
    // that size still passes.
    if (path.isEmpty() || ::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size <= 0 || st.st_size > kMaxCredentialFileSize)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    return !bytes.isEmpty();
}

} // namespace

// Merges the given values into the stored record. An empty argument means "leave the stored
// value", so initializeKeys can store a passphrase alone and saveCredentials can store a user
// without touching the passphrase. Emptying a value therefore needs clearCredentialsInDB. Returns
// 0 when the record is written and 1 otherwise.
int CKVRAdapter::storeCredentialsInDB(const QString& passphrase, const QString& username,
                                      const QString& encryptedPassword)
{
    // Other processes rewrite the record too (the service's isread hand-over, the migration).
    const CMetadataFileLock lock(kRecordClass);
    if (!lock.isLocked())
        return 1;
    // The record is loaded after the lock is taken, so that the members not changed below are the
    // current ones when the whole record is written back.
    HSharedPtr record = loadRecord();
    if (record) {
        ZUVO_LOG_INFO(QStringLiteral("DB contain Vexa credentials, updating the entry"));
    } else {
        ZUVO_LOG_INFO(QStringLiteral("DB does not contain Vexa credentials, creating a new entry"));
        record = HSharedPtr(new CZUVOVexaDetails());
    }
    if (!passphrase.isEmpty())
        record->setString(QStringLiteral("passphrase"), passphrase);
    if (!username.isEmpty())
        record->setString(QStringLiteral("username"), username);
    if (!encryptedPassword.isEmpty())
        record->setString(QStringLiteral("password"), encryptedPassword);
    // Each store sets the flag back to false, whatever the loaded record held.
    record->setBool(QStringLiteral("isread"), false);
    return writeRecord(record) ? 0 : 1;
}

// The certificate's counterpart of storeCredentialsInDB, with the same rule that an empty argument
// keeps the stored value. Both work on the same record, so storing a certificate leaves the stored
// user in place.
int CKVRAdapter::storeCertificateInDB(const QString& passphrase, const QString& certificatePath,
                                      const QString& privateKeyPath,
                                      const QString& encryptedKeyPassword)
{
    const CMetadataFileLock lock(kRecordClass);
    if (!lock.isLocked())
        return 1;
    HSharedPtr record = loadRecord();
    if (record) {
        ZUVO_LOG_INFO(QStringLiteral("DB contain Vexa certificate, updating the entry"));
    } else {
        ZUVO_LOG_INFO(QStringLiteral("DB does not contain Vexa certificate, creating a new entry"));
        record = HSharedPtr(new CZUVOVexaDetails());
    }
    // saveCertificate passes an empty passphrase here, which keeps the one the session key is
    // wrapped with.
    if (!passphrase.isEmpty())
        record->setString(QStringLiteral("passphrase"), passphrase);
    if (!certificatePath.isEmpty())
        record->setString(QStringLiteral("certificatepath"), certificatePath);
    if (!privateKeyPath.isEmpty())
        record->setString(QStringLiteral("privatekeypath"), privateKeyPath);
    if (!encryptedKeyPassword.isEmpty())
        record->setString(QStringLiteral("privatekeypassword"), encryptedKeyPassword);
    record->setBool(QStringLiteral("isread"), false);
    return writeRecord(record) ? 0 : 1;
}

// Makes a new key pair of passphrase and session key and stores the halves apart: the session key,
// wrapped with the passphrase, goes to the key file, and the passphrase goes into the record.
// Loading needs both. Secrets encrypted under an earlier session key cannot be read with the new
// one, so prepareKeysForSave decides when this may run.
int CKVRAdapter::initializeKeys()
{
    // The mutex has to be recursive: saveCredentials and saveCertificate already hold it when they
    // get here through prepareKeysForSave.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    ZUVO_LOG_INFO(QStringLiteral("Initializing keys"));
    m_crypto.reset(new CCryptoInterfaceLinux(CCryptoInterfaceLinux::kDefaultKeySize));
    ZUVO_LOG_DEBUG(QStringLiteral("Generate pass phrase using generateKey"));
    // The passphrase key comes first because the export of the session key further down is wrapped
    // with it.
    int rc = m_crypto->generateKey(CCryptoInterface::PassphraseKey);
    if (rc != 0)
        return rc;
    ZUVO_LOG_DEBUG(QStringLiteral("Generate AES key"));
    rc = m_crypto->generateKey(CCryptoInterface::SessionKey);
    if (rc != 0)
        return rc;
    ZUVO_LOG_DEBUG(QStringLiteral("Export the AES key using passphrase"));
    QString wrapped;
    rc = m_crypto->exportKey(CCryptoInterface::SessionKey, wrapped, true);
    if (rc != 0)
        return rc;
    ZUVO_LOG_DEBUG(QStringLiteral("Store AES key in file"));
    if (!writeKeyFile(wrapped, m_aeskeyfile)) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to write AES key to file"));
        return 1;
    }
    ZUVO_LOG_DEBUG(QStringLiteral("Export the passphrase"));
    QString passphrase;
    rc = m_crypto->exportKey(CCryptoInterface::PassphraseKey, passphrase, false);
    if (rc != 0)
        return rc;
    ZUVO_LOG_DEBUG(QStringLiteral("Store passphrase in DB"));
    rc = storeCredentialsInDB(passphrase, QString(), QString());
    // The passphrase is wiped before the result is looked at, so a failed store does not leave it
    // behind either.
    wipe(passphrase);
    if (rc != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Failed to update Vexa credentials to DB"));
    return rc;
}

// Rebuilds m_crypto in the reverse order of initializeKeys: the passphrase from the record first,
// then the session key it unwraps from the key file. With apply false it stops there, which is all
// a save needs; with apply true it also decrypts the stored secrets and hands them to the adapter.
int CKVRAdapter::loadCredentialsFromDB(bool apply)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_crypto.reset(new CCryptoInterfaceLinux(CCryptoInterfaceLinux::kDefaultKeySize));
    HSharedPtr record = loadRecord();
    if (!record)
        return 1;
    int rc = m_crypto->importKey(CCryptoInterface::PassphraseKey,
                                 member(record, QStringLiteral("passphrase")), false);
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to import passphrase key"));
        return rc;
    }
    QString wrapped;
    if (!CGlobal::readTextFile(wrapped, m_aeskeyfile)) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to read from AES file"));
        return 1;
    }
    rc = m_crypto->importKey(CCryptoInterface::SessionKey, wrapped, true);
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to import session key"));
        return rc;
    }
    if (!apply)
        return 0;

    ZUVO_LOG_INFO(QStringLiteral("Loading vexa credentials"));
    const QString username = member(record, QStringLiteral("username"));
    QString password;
    const QString storedPassword = member(record, QStringLiteral("password"));
    // A password that does not decrypt is logged and left empty, and loading goes on, so the
    // certificate can still be set; the result is 0 in that case too.
    if (!storedPassword.isEmpty() && m_crypto->decrypt(storedPassword, password) != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to decrypt vexa credentials"));
        password.clear();
    }
    ZUVO_LOG_INFO(QStringLiteral("Loading vexa certificate"));
    const QString certificatePath = member(record, QStringLiteral("certificatepath"));
    const QString keyPath = member(record, QStringLiteral("privatekeypath"));
    QString keyPassword;
    const QString storedKeyPassword = member(record, QStringLiteral("privatekeypassword"));
    if (!storedKeyPassword.isEmpty() && m_crypto->decrypt(storedKeyPassword, keyPassword) != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to decrypt vexa certificate"));
        keyPassword.clear();
    }
    if (!certificatePath.isEmpty())
        setCertificate(certificatePath, keyPath, keyPassword);
    if (!username.isEmpty())
        setCredentials(username, password);
    // The local copies are wiped after setCertificate and setCredentials have been given them.
    wipe(password);
    wipe(keyPassword);
    return 0;
}

// Makes sure m_crypto holds keys before a save. A missing, unreadable or empty key file leads to
// new keys, and an adapter without m_crypto loads the stored ones. The caller must hold m_mutex.
int CKVRAdapter::prepareKeysForSave()
{
    QString content;
    int rc = 0;
    if (!CGlobal::readTextFile(content, m_aeskeyfile)) {
        rc = initializeKeys();
    } else if (content.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("File content is empty"));
        rc = initializeKeys();
    } else if (!m_crypto) {
        // A result of 1 also comes from a key file that cannot be read, so it does not prove that
        // the record is missing; that is why the record is looked up again below.
        rc = loadCredentialsFromDB(false);
        // Only a missing record allows new keys: a record whose keys do not load still holds
        // secrets under them, which new keys would make unreadable.
        if (rc == 1 && !loadRecord())
            rc = initializeKeys();
        else if (rc != 0)
            ZUVO_LOG_ERROR(QStringLiteral("The stored keys cannot be loaded, the save is refused"));
    }
    return rc;
}

// Encrypts, stores, and then takes the values into use. The adapter's own credentials change only
// after the record is written, so a failed save leaves it working with the previous ones.
int CKVRAdapter::saveCredentials(const QString& username, const QString& password)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    int rc = prepareKeysForSave();
    if (rc != 0)
        return rc;
    QString encrypted;
    // Keys that cannot encrypt are not replaced: new keys would make every secret stored
    // under the old ones unreadable.
    rc = m_crypto->encrypt(password, encrypted);
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to encrypt vexa credentials with the stored keys"));
        return rc;
    }
    // The empty passphrase argument keeps the stored one, under which the session key was just
    // used.
    rc = storeCredentialsInDB(QString(), username, encrypted);
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to update Vexa credentials to DB"));
        return rc;
    }
    setCredentials(username, password);
    return 0;
}

int CKVRAdapter::saveCertificate(const QString& certificatePath, const QString& privateKeyPath,
                                 const QString& privateKeyPassword)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    int rc = prepareKeysForSave();
    if (rc != 0)
        return rc;
    QString encrypted;
    rc = m_crypto->encrypt(privateKeyPassword, encrypted);
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to encrypt vexa certificate with the stored keys"));
        return rc;
    }
    // The two paths are stored as plain text; only the key's password is encrypted.
    rc = storeCertificateInDB(QString(), certificatePath, privateKeyPath, encrypted);
    if (rc != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to update Vexa certificate to DB"));
        return rc;
    }
    setCertificate(certificatePath, privateKeyPath, privateKeyPassword);
    return 0;
}

// Picks up what another process stored or cleared. It returns 0 when there is no key file or the
// load succeeded, and 1 when the record lacks a user or password or the adapter already has both.
int CKVRAdapter::reloadCredentials()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const bool keyFileExists = QFileInfo::exists(m_aeskeyfile);
    const HSharedPtr record = loadRecord();
    const QString storedUser = member(record, QStringLiteral("username"));
    const QString storedPassword = member(record, QStringLiteral("password"));
    // clearCredentialsInDB deletes the key file when no certificate is stored, so its absence is
    // taken as the credentials having been withdrawn, and the copies in memory go too.
    if (!keyFileExists) {
        if (!m_username.isEmpty() || !m_password.isEmpty())
            resetCredentials();
        return 0;
    }
    if (storedUser.isEmpty() || storedPassword.isEmpty())
        return 1;
    if (!m_crypto)
        return loadCredentialsFromDB(true);
    if (!m_username.isEmpty() && !m_password.isEmpty())
        return 1;
    // Here m_crypto exists but the user or password is empty, as after a save of a certificate
    // alone, so the state is reset and read anew.
    resetCredentials();
    return loadCredentialsFromDB(true);
}

// Empties the user and password but keeps the record with its other members. A missing record
// gives 1, not 0.
int CKVRAdapter::clearCredentialsInDB()
{
    const CMetadataFileLock lock(kRecordClass);
    if (!lock.isLocked())
        return 1;
    HSharedPtr record = loadRecord();
    if (!record) {
        ZUVO_LOG_INFO(QStringLiteral("DB does not contain Vexa credentials, doing nothing"));
        return 1;
    }
    ZUVO_LOG_INFO(QStringLiteral("DB contain Vexa credentials, removing it"));
    if (!record->setString(QStringLiteral("username"), QString("")) ||
        !record->setString(QStringLiteral("password"), QString("")) || !writeRecord(record))
        return 1;
    ZUVO_LOG_INFO(QStringLiteral("In success"));
    // The certificate's key password is encrypted under the same session key, so the key file goes
    // only when no certificate path is left. It is deleted after the record is written: a failed
    // write leaves both in place.
    if (member(record, QStringLiteral("certificatepath")).isEmpty())
        CGlobal::deleteFile(m_aeskeyfile);
    return 0;
}

int CKVRAdapter::clearCertificateInDB()
{
    const CMetadataFileLock lock(kRecordClass);
    if (!lock.isLocked())
        return 1;
    HSharedPtr record = loadRecord();
    if (!record) {
        ZUVO_LOG_INFO(QStringLiteral("DB does not contain Vexa certificate, doing nothing"));
        return 1;
    }
    ZUVO_LOG_INFO(QStringLiteral("DB contain Vexa certificate, removing it"));
    if (!record->setString(QStringLiteral("certificatepath"), QString("")) ||
        !record->setString(QStringLiteral("privatekeypath"), QString("")) ||
        !record->setString(QStringLiteral("privatekeypassword"), QString("")) ||
        !writeRecord(record))
        return 1;
    ZUVO_LOG_INFO(QStringLiteral("In success"));
    // The mirror of the test in clearCredentialsInDB: a stored user still needs the key file for
    // its password. Whichever of the two is cleared last deletes it.
    if (member(record, QStringLiteral("username")).isEmpty())
        CGlobal::deleteFile(m_aeskeyfile);
    return 0;
}

// Tests the files without contacting the controller. Certificate problems are reported first; a
// key that cannot be read, opened with the password or imported gives PrivateKeyMismatch.
int CKVRAdapter::checkClientCertificate(const QString& certificatePath,
                                        const QString& privateKeyPath,
                                        const QString& privateKeyPassword)
{
    wzsrv::crypto::PublicKeyContext context;
    QByteArray certificate;
    // The certificate goes into the context before the key, since the key is imported into that
    // same context.
    if (!readRegularFile(certificatePath, certificate) ||
        context.ImportCertificate(certificate.constData(), size_t(certificate.size()),
                                  wzsrv::crypto::kFormatDetect) != 0)
        return CertificateInvalid;
    QByteArray key;
    if (!readRegularFile(privateKeyPath, key)) {
        wipe(key);
        return PrivateKeyMismatch;
    }
    // The encoding the login passes the password in.
    QByteArray password = privateKeyPassword.toLocal8Bit();
    // A key without a password gets a null pointer here, not an empty string.
    const int rc =
        context.ImportPrivateKey(key.constData(), size_t(key.size()),
                                 privateKeyPassword.isEmpty() ? nullptr : password.constData(),
                                 wzsrv::crypto::kFormatDetect);
    wipe(password);
    wipe(key);
    return rc == 0 ? CertificateUsable : PrivateKeyMismatch;
}

bool CKVRAdapter::isCertificateLoginReachable(const QString& certificatePath,
                                              const QString& privateKeyPath,
                                              const QString& privateKeyPassword)
{
    // The lock is held until the function returns, so it covers the whole exchange of the separate
    // client below.
    const RestLock lock(*this);
    if (!lock.held()) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to lock vexarest.lock"));
        return false;
    }
    // The adapter's own client may be logged in with the stored user already, and a
    // controller in Production takes an empty login: neither proves the certificate.
    CRedfishLib client(QString(), QString(), m_isredfish, certificatePath, privateKeyPath,
                       privateKeyPassword);
    QByteArray response;
    QString etag;
    if (client.executeRedfishCall(QStringLiteral("rawget"), m_managerslink, QString(), response,
                                  etag) != RestResult::Ok)
        return false;
    // Text ahead of the first brace, such as response headers, is skipped. An answer without a
    // JSON object does not count as a login, even if the call itself returned Ok.
    const int brace = response.indexOf('{');
    return brace >= 0 && QJsonDocument::fromJson(response.mid(brace)).isObject();
}
