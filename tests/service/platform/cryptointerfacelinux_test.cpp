// The key holder for stored secrets: key generation, protected export and import of the
// session key, and the AES forms (checked against the openssl tool).
#include "cryptointerfacelinux.h"

#include "cryptotestsupport.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace cryptotest;

namespace
{

// Checks that keys travel as hex text, that a session key can leave and return encrypted under the
// pass phrase, and that encrypted values have an exact byte layout. The expected cipher texts come
// from the openssl tool, fed with plain text that the tests pad by hand, so the padding is tested
// along with the cipher. Key holders are created inside each test; the log is what their calls
// have in common, and it is searched for error lines and for leaked keys.
const QString kKey256 =
    QStringLiteral("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QString kKey128 = QStringLiteral("2b7e151628aed2a6abf7158809cf4f3c");
// Sixteen bytes, the AES block size for either key length. openssl is given the IV explicitly
// because -K supplies a raw key and derives nothing.
const QString kZeroIv = QStringLiteral("00000000000000000000000000000000");

// The length check is what rejects an empty text, since the pattern alone would match it.
bool isLowerHex(const QString& s, int length)
{
    return s.size() == length &&
           QRegularExpression(QStringLiteral("^[0-9a-f]*$")).match(s).hasMatch();
}

// With -nopad openssl adds nothing, so the input must already be whole 16-byte blocks or the tool
// fails. Its raw output is turned into lower-case hex, the form in which encrypt() returns its
// result.
QString opensslEncrypt(const QString& cipher, const QString& hexKey, const QByteArray& padded)
{
    zuvotest::RunResult r =
        openssl({"enc", "-e", cipher, "-nopad", "-K", hexKey, "-iv", kZeroIv}, padded);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return QString::fromLatin1(r.out.toHex());
}

} // namespace

TEST(CryptoInterfaceLinux, GeneratesLowercaseHexKeysOfTheKeySize)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    struct Case {
        int keySize;
        int digits;
    };
    // The key size counts bytes and each byte takes two hex digits, hence 64 digits for 32 bytes
    // and 32 for 16.
    for (const Case& c : {Case{32, 64}, Case{16, 32}}) {
        CCryptoInterfaceLinux crypto(c.keySize);
        QString a, b, p;
        ASSERT_EQ(crypto.generateKey(CCryptoInterface::SessionKey), 0);
        ASSERT_EQ(crypto.exportKey(CCryptoInterface::SessionKey, a, false), 0);
        // A second key on the same instance has to replace the first, which the comparison of a
        // and b shows.
        ASSERT_EQ(crypto.generateKey(CCryptoInterface::SessionKey), 0);
        ASSERT_EQ(crypto.exportKey(CCryptoInterface::SessionKey, b, false), 0);
        ASSERT_EQ(crypto.generateKey(CCryptoInterface::PassphraseKey), 0);
        ASSERT_EQ(crypto.exportKey(CCryptoInterface::PassphraseKey, p, false), 0);
        EXPECT_TRUE(isLowerHex(a, c.digits)) << a.toStdString();
        EXPECT_TRUE(isLowerHex(b, c.digits));
        EXPECT_TRUE(isLowerHex(p, c.digits));
        EXPECT_NE(a, b);
        // The pass phrase did not touch the session key.
        QString again;
        crypto.exportKey(CCryptoInterface::SessionKey, again, false);
        EXPECT_EQ(again, b);
    }
    EXPECT_EQ(CCryptoInterfaceLinux().keySize(), 32);
}

TEST(CryptoInterfaceLinux, RefusesUnknownKeyTypesAndKeepsBothKeys)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    CCryptoInterfaceLinux crypto;
    // Two different known keys make any change or mix-up visible after the refused calls. The pass
    // phrase has only 32 digits although this instance works with 32-byte keys: a plain import
    // stores the text as it is, and a key that is too short is refused only when it is used.
    crypto.importKey(CCryptoInterface::SessionKey, kKey256, false);
    crypto.importKey(CCryptoInterface::PassphraseKey, kKey128, false);

    EXPECT_EQ(crypto.generateKey(2), 1);
    QString out = QStringLiteral("untouched");
    EXPECT_EQ(crypto.exportKey(2, out, false), 1);
    EXPECT_EQ(out, QStringLiteral("untouched"));
    EXPECT_EQ(crypto.importKey(5, kKey128, false), 1);

    QString s, p;
    crypto.exportKey(CCryptoInterface::SessionKey, s, false);
    crypto.exportKey(CCryptoInterface::PassphraseKey, p, true); // the flag does not apply to it
    EXPECT_EQ(s, kKey256);
    EXPECT_EQ(p, kKey128);
    // A refused generation logs two lines, the unknown type and then the general failure.
    EXPECT_GE(logPos(QStringLiteral("Key generation of an unknown type [2] is requested")), 0);
    EXPECT_GE(logPos(QStringLiteral("Failed to generate key")), 0);
    EXPECT_GE(logPos(QStringLiteral("Export operation of an unknown type [2] is requested")), 0);
    EXPECT_GE(logPos(QStringLiteral("Import operation of an unknown type [5] is requested")), 0);
}

TEST(CryptoInterfaceLinux, ProtectedSessionKeyRestoresOnAFreshInstance)
{
    REQUIRE_CRYPTO_LOADED();
    CCryptoInterfaceLinux first;
    ASSERT_EQ(first.generateKey(CCryptoInterface::PassphraseKey), 0);
    ASSERT_EQ(first.generateKey(CCryptoInterface::SessionKey), 0);
    QString wrapped, passphrase, session;
    // Needs the pass phrase generated above, because that is the key the session key is encrypted
    // with.
    ASSERT_EQ(first.exportKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    ASSERT_EQ(first.exportKey(CCryptoInterface::PassphraseKey, passphrase, false), 0);
    ASSERT_EQ(first.exportKey(CCryptoInterface::SessionKey, session, false), 0);
    // The session key and the zero block of the form, under the pass phrase.
    EXPECT_EQ(wrapped,
              opensslEncrypt(QStringLiteral("-aes-256-cbc"), passphrase,
                             QByteArray::fromHex(session.toLatin1()) + QByteArray(32, '\0')));

    CCryptoInterfaceLinux second;
    // The pass phrase has to be imported first, since the protected session key is decrypted with
    // it.
    ASSERT_EQ(second.importKey(CCryptoInterface::PassphraseKey, passphrase, false), 0);
    ASSERT_EQ(second.importKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    QString restored;
    second.exportKey(CCryptoInterface::SessionKey, restored, false);
    // The zero block stays on the restored key: 32 key bytes and 32 zero bytes make 64 bytes, or
    // 128 hex digits. Only the first 64 digits are the session key.
    EXPECT_EQ(restored.size(), 128);
    EXPECT_EQ(restored.left(64), session);
    EXPECT_EQ(restored.mid(64), QString(64, QLatin1Char('0')));

    QString cipher, plain;
    const QString secret = QStringLiteral("pässwörd with blanks");
    ASSERT_EQ(first.encrypt(secret, cipher), 0);
    // Works although the second instance holds the longer text, so the digits past the first 64 do
    // not affect the AES key.
    ASSERT_EQ(second.decrypt(cipher, plain), 0);
    EXPECT_EQ(plain, secret);
    EXPECT_LT(logPos(session), 0) << "key material in the log";
    EXPECT_LT(logPos(passphrase), 0) << "key material in the log";
}

TEST(CryptoInterfaceLinux, EncryptMatchesTheAesFormsOfEachKeySize)
{
    REQUIRE_CRYPTO_LOADED();
    CCryptoInterfaceLinux big;
    big.importKey(CCryptoInterface::SessionKey, kKey256, false);
    QString cipher;
    // With a 32-byte key the text is filled with zeros to a multiple of 32: hello has 5 bytes and
    // gets 27. The wrapped session key above shows the full case, where 32 bytes gain another 32.
    ASSERT_EQ(big.encrypt(QStringLiteral("hello"), cipher), 0);
    EXPECT_EQ(cipher, opensslEncrypt(QStringLiteral("-aes-256-cbc"), kKey256,
                                     QByteArray("hello") + QByteArray(27, '\0')));

    CCryptoInterfaceLinux small(16);
    small.importKey(CCryptoInterface::SessionKey, kKey128, false);
    // The pad count is what the last 16-byte block lacks: 16 - 5 = 11, or 0x0b. With the leading
    // block this gives 16 + 5 + 11 = 32 bytes.
    ASSERT_EQ(small.encrypt(QStringLiteral("hello"), cipher), 0);
    // A leading block of pad counts, the data, the tail of pad counts.
    EXPECT_EQ(cipher, opensslEncrypt(QStringLiteral("-aes-128-cbc"), kKey128,
                                     QByteArray(16, '\x0b') + "hello" + QByteArray(11, '\x0b')));
    // A whole number of blocks: a leading block of zeros and no tail.
    ASSERT_EQ(small.encrypt(QStringLiteral("SILENT=YES\nA=B12"), cipher), 0);
    // The text is exactly 16 bytes long, so the pad count is 0 and the leading block consists of
    // zeros.
    EXPECT_EQ(cipher, opensslEncrypt(QStringLiteral("-aes-128-cbc"), kKey128,
                                     QByteArray(16, '\0') + "SILENT=YES\nA=B12"));
    QString plain = QStringLiteral("untouched");
    EXPECT_EQ(small.decrypt(cipher, plain), 1) << "decryption is defined for 32-byte keys only";
    EXPECT_EQ(plain, QStringLiteral("untouched"));
}

TEST(CryptoInterfaceLinux, FailuresLeaveKeysAndOutputsAlone)
{
    REQUIRE_CRYPTO_LOADED();
    CCryptoInterfaceLinux crypto;
    QString out = QStringLiteral("untouched");

    // No pass phrase: the session key cannot be protected.
    crypto.generateKey(CCryptoInterface::SessionKey);
    // The pass phrase was never set on this instance. The call must fail without falling back to
    // exporting the plain key.
    EXPECT_EQ(crypto.exportKey(CCryptoInterface::SessionKey, out, true), 1);
    EXPECT_EQ(out, QStringLiteral("untouched"));
    EXPECT_GE(logPos(QStringLiteral("Failed to encrypt the session key")), 0);

    // A cipher text that is not whole 32-byte blocks is refused; the old session key stays.
    QString before;
    crypto.exportKey(CCryptoInterface::SessionKey, before, false);
    // With a usable pass phrase in place, the import below can fail only because of its cipher
    // text: abcd is 2 bytes, not a multiple of 32.
    crypto.importKey(CCryptoInterface::PassphraseKey, kKey256, false);
    EXPECT_EQ(crypto.importKey(CCryptoInterface::SessionKey, QStringLiteral("abcd"), true), 1);
    EXPECT_GE(logPos(QStringLiteral("Failed to decrypt the session key")), 0);
    QString after;
    crypto.exportKey(CCryptoInterface::SessionKey, after, false);
    EXPECT_EQ(after, before);

    // Key texts shorter than the AES form needs, an empty one included.
    struct Case {
        int keySize;
        QString key;
    };
    // A 32-byte key needs 64 digits and gets none or 32; a 16-byte key needs 32 and gets 4.
    for (const Case& c :
         {Case{32, QString()}, Case{32, kKey128}, Case{16, QStringLiteral("abcd")}}) {
        CCryptoInterfaceLinux k(c.keySize);
        k.importKey(CCryptoInterface::SessionKey, c.key, false);
        EXPECT_EQ(k.encrypt(QStringLiteral("x"), out), 1) << c.keySize;
        EXPECT_EQ(out, QStringLiteral("untouched"));
    }
    CCryptoInterfaceLinux odd(24);
    // The key text is long enough for 24 bytes, so the refusal comes from the size itself.
    // Construction and initialize() accept that size; encrypt() is where it is rejected.
    odd.importKey(CCryptoInterface::SessionKey, kKey256, false);
    EXPECT_EQ(odd.encrypt(QStringLiteral("x"), out), 1);
    EXPECT_GE(logPos(QStringLiteral("Key Size [24] is not supported")), 0);
    EXPECT_EQ(odd.initialize(), 0);
}
