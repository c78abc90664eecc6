/*
 * Makes, holds, exports and imports two hexadecimal keys, and encrypts and decrypts text with the
 * session key. generateKey() or importKey() has to fill the session key before encrypt() or
 * decrypt() can succeed, and a protected export or import also needs the pass-phrase key in place.
 * These operations take their AES key through aesKey(), whose empty result they turn into a
 * failure. The key size fixed at construction decides how many random bytes a generated key gets
 * and which AES form encrypt() uses.
 */
#include "cryptointerfacelinux.h"

#include "global.h"
#include "logger.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kAes128KeyBytes = 16;
constexpr int kAes256KeyBytes = 32;
const char kRandomDevice[] = "/dev/urandom";

// Overwrites the text's characters in its own buffer; a shared buffer is detached first, so
// other holders of the same text keep theirs.
void wipe(QString& text)
{
    text.fill(QLatin1Char('0'));
    text.clear();
}

// Reads exactly n bytes; false when fewer arrive.
bool readExactly(int fd, unsigned char* out, size_t n)
{
    size_t got = 0;
    // One read may deliver less than asked, so the next continues at out + got: after 20 of 32
    // bytes, 12 are still requested. An interrupted call is repeated; end of file or another error
    // ends the loop with false.
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

CCryptoInterfaceLinux::CCryptoInterfaceLinux() : m_keysize(kDefaultKeySize) {}

CCryptoInterfaceLinux::CCryptoInterfaceLinux(int keySize) : m_keysize(keySize) {}

CCryptoInterfaceLinux::~CCryptoInterfaceLinux()
{
    wipe(m_passphrasekey);
    wipe(m_sessionkey);
}

int CCryptoInterfaceLinux::initialize()
{
    return 0;
}

QString CCryptoInterfaceLinux::aesKey(const QString& keyText, int keyBytes)
{
    // Two digits stand for one byte, so 16 bytes need 32 digits and 32 bytes need 64. Longer text
    // is cut to its leading digits; shorter text is refused rather than padded.
    const int digits = 2 * keyBytes;
    if (keyText.size() < digits)
        return QString();
    return keyText.left(digits);
}

int CCryptoInterfaceLinux::generateKey(unsigned int keyType)
{
    if (keyType != SessionKey && keyType != PassphraseKey) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Key generation of an unknown type [%1] is requested").arg(keyType));
        ZUVO_LOG_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    // O_CLOEXEC keeps the descriptor from being inherited by a program the process starts
    // meanwhile.
    const int fd = ::open(kRandomDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to open /dev/urandom to generate the key"));
        ZUVO_LOG_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    std::vector<unsigned char> bytes(m_keysize > 0 ? static_cast<size_t>(m_keysize) : 0);
    // The size test is needed beside the read: readExactly() would report success for zero bytes,
    // and an empty key would then be stored.
    if (m_keysize <= 0 || !readExactly(fd, bytes.data(), bytes.size())) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to read /dev/urandom"));
        std::fill(bytes.begin(), bytes.end(), 0);
        ::close(fd);
        ZUVO_LOG_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    // Goes in as the byte count and is used after the call as the number of characters in hex.
    qint64 length = static_cast<qint64>(bytes.size());
    char* hex = CGlobal::hexEncode(bytes.data(), length);
    std::fill(bytes.begin(), bytes.end(), 0);
    ::close(fd);
    if (hex == nullptr) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to generate key"));
        return 1;
    }
    // The old key is replaced only here, after the last step that can fail, so a failed generation
    // leaves it usable.
    QString& target = keyType == SessionKey ? m_sessionkey : m_passphrasekey;
    wipe(target);
    target = QString::fromLatin1(hex, static_cast<int>(length));
    std::fill(hex, hex + length, '\0');
    delete[] hex;
    return 0;
}

int CCryptoInterfaceLinux::exportKey(int keyType, QString& key, bool protect)
{
    // The pass-phrase key leaves as plain text whatever protect says; only the session key has a
    // wrapped form.
    if (keyType == PassphraseKey) {
        key = m_passphrasekey;
        return 0;
    }
    if (keyType != SessionKey) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Export operation of an unknown type [%1] is requested").arg(keyType));
        return 1;
    }
    if (!protect) {
        key = m_sessionkey;
        return 0;
    }
    // Wrapping uses the 32-byte form whatever m_keysize is, so the pass-phrase key must have at
    // least 64 digits. The result goes to a local first, which leaves the caller's key unchanged
    // on failure.
    const QString wrappingKey = aesKey(m_passphrasekey, kAes256KeyBytes);
    QString wrapped;
    if (wrappingKey.isEmpty() || m_sessionkey.isEmpty() ||
        !CGlobal::encryptToHex(m_sessionkey, wrappingKey, wrapped, true)) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to encrypt the session key"));
        return 1;
    }
    key = wrapped;
    return 0;
}

int CCryptoInterfaceLinux::importKey(int keyType, const QString& key, bool isProtected)
{
    if (keyType == PassphraseKey) {
        wipe(m_passphrasekey);
        m_passphrasekey = key;
        return 0;
    }
    if (keyType != SessionKey) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Import operation of an unknown type [%1] is requested").arg(keyType));
        return 1;
    }
    if (!isProtected) {
        wipe(m_sessionkey);
        m_sessionkey = key;
        return 0;
    }
    const QString wrappingKey = aesKey(m_passphrasekey, kAes256KeyBytes);
    QString unwrapped;
    // Decrypting into a local keeps the present session key when the pass-phrase key is too short
    // or decryption fails.
    if (wrappingKey.isEmpty() || !CGlobal::decryptFromHex(key, wrappingKey, unwrapped, true)) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to decrypt the session key"));
        return 1;
    }
    // The protected form carries the zero padding of the cipher after the key; the AES forms
    // read only the leading digits, so the text is kept as it came out.
    wipe(m_sessionkey);
    m_sessionkey = unwrapped;
    wipe(unwrapped);
    return 0;
}

int CCryptoInterfaceLinux::encrypt(const QString& plain, QString& cipherHex)
{
    // The key size alone selects the form: 16 or 32. Another size, such as 24, can still generate
    // keys but ends at the error below.
    if (m_keysize == kAes128KeyBytes) {
        const QString key = aesKey(m_sessionkey, kAes128KeyBytes);
        if (key.isEmpty())
            return 1;
        // false on success
        return CGlobal::encryptDataToHex(plain, cipherHex, key) ? 1 : 0;
    }
    if (m_keysize == kAes256KeyBytes) {
        const QString key = aesKey(m_sessionkey, kAes256KeyBytes);
        if (key.isEmpty())
            return 1;
        QString out;
        if (!CGlobal::encryptToHex(plain, key, out, false))
            return 1;
        cipherHex = out;
        return 0;
    }
    ZUVO_LOG_ERROR(QStringLiteral("Key Size [%1] is not supported").arg(m_keysize));
    return 1;
}

int CCryptoInterfaceLinux::decrypt(const QString& cipherHex, QString& plain)
{
    // Decryption covers the 32-byte form only; another key size returns 1 and leaves plain as it
    // was.
    if (m_keysize != kAes256KeyBytes)
        return 1;
    const QString key = aesKey(m_sessionkey, kAes256KeyBytes);
    if (key.isEmpty())
        return 1;
    QString out;
    if (!CGlobal::decryptFromHex(cipherHex, key, out, false))
        return 1;
    plain = out;
    return 0;
}
