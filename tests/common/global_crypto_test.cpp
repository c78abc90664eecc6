// Loading the crypto library at run time, the AES forms (checked against the openssl tool),
// the hexadecimal and base64 codecs and the credential scrambler.
#include "cryptolib.h"
#include "cryptotestsupport.h"

#include <QCoreApplication>
#include <QSet>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <memory>

using namespace cryptotest;
using zuvotest::readFile;
using zuvotest::writeFile;

namespace
{

// Checks the run-time binding to libcrypto, the AES forms, the codecs and the scrambler against
// outside results: planted library files, the openssl tool and fixed vectors. Loading fills
// process-wide state, a library handle and a table of function pointers that the AES forms depend
// on, so the AES tests first require a loaded library. Several calls use one length argument both
// ways, input size going in and output size coming back. Return values differ in sense: the
// loading and base64 calls that return int give 0 for success, most AES calls give true, and
// encryptDataToHex gives true for failure.
const char kKey256[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char kKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
// 32 digits make 16 bytes, the AES block size, which CBC needs for its starting vector whatever
// the key length.
const QString kZeroIv = QStringLiteral("00000000000000000000000000000000");

// Decrypts with the openssl tool, no padding removed.
QByteArray opensslDecrypt(const char* cipher, const char* hexKey, const QByteArray& data)
{
    // Padding is left in place so that the tests can compare the very bytes the library added.
    zuvotest::RunResult r = openssl({"enc", "-d", QString::fromLatin1(cipher), "-nopad", "-K",
                                     QString::fromLatin1(hexKey), "-iv", kZeroIv},
                                    data);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return r.out;
}

// The tool adds no padding here, so the input has to be whole 16-byte blocks. Callers pass 64
// bytes, or 6 bytes of text filled up with 26 zeros to 32.
QByteArray opensslEncrypt256(const QByteArray& plain)
{
    zuvotest::RunResult r = openssl(
        {"enc", "-e", "-aes-256-cbc", "-nopad", "-K", QString::fromLatin1(kKey256), "-iv", kZeroIv},
        plain);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return r.out;
}

// Owns the array a cipher call hands back through data. Set length to the input size before the
// call; afterwards it is the output size. A refused call leaves data null, which delete[] accepts.
// Do not copy it: both copies would delete the same array.
struct Buffer {
    unsigned char* data = nullptr;
    qint64 length = 0;
    ~Buffer() { delete[] data; }
    QByteArray bytes() const { return bytesOf(data, length); }
};

// Results of the base64 allocating calls and of the scrambler are released with free, while the
// hexadecimal codecs return arrays for delete[]. The two must not be mixed.
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};
using MallocPtr = std::unique_ptr<char, MallocFree>;

} // namespace

// --- loading ---

TEST(CryptoLoading, NoCandidateGivesFailureLineAndResult)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    QStringList names{"untouched"};
    EXPECT_EQ(CGlobal::findCryptoLibraries(names), 1);
    // The old content shows that a search without a result leaves the caller's list alone.
    EXPECT_EQ(names, QStringList{"untouched"});
    EXPECT_EQ(CGlobal::loadOpenSslLibrary(), 1);
    EXPECT_GE(logPos("[ERROR] :: "), 0);
    EXPECT_GE(logPos("Failed to locate libcrypto.so or libcrypto.so.* files on the system"), 0);
    EXPECT_EQ(g_cryptoLibrary, nullptr);
}

TEST(CryptoLoading, CandidatesAreFilesOfBothDirectoriesSortedWithoutDuplicates)
{
    ZUVO_REQUIRE_SANDBOX();
    // The last name has no dot after ".so"'s stem: "libcryptox.so" shares only the beginning and
    // must not be taken.
    for (const char* n : {"libcrypto.so.3", "libcrypto.so", "libcrypto.so.1.0.2", "libcryptox.so"})
        writeFile(QStringLiteral("/usr/lib64/") + n, "x");
    QDir().mkpath("/usr/lib64/libcrypto.so.7");                     // a directory is no candidate
    QFile::link("/usr/lib64/missing", "/usr/lib64/libcrypto.so.9"); // nor a dangling link
    QFile::link("/usr/lib64/libcrypto.so.3", "/usr/lib64/libcrypto.so.10"); // a link to a file is
    QStringList names;
    // The order goes by characters, not by version numbers, so "libcrypto.so.10" stands before
    // "libcrypto.so.3" because '1' sorts before '3'.
    ASSERT_EQ(CGlobal::findCryptoLibraries(names), 0);
    // "//lib64" leads to the same directory on this host: each name once.
    EXPECT_EQ(names, (QStringList{"libcrypto.so", "libcrypto.so.1.0.2", "libcrypto.so.10",
                                  "libcrypto.so.3"}));
}

TEST(CryptoLoading, NewestCandidateFirstAndTheSystemLibraryIsUsed)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    // Not loadable: the loader finds no such library under the bare name.
    writeFile("/usr/lib64/libcrypto.so.9", "not a library");
    writeFile("/usr/lib64/libcrypto.so.1.0.2", "not a library");
    if (!linkLibrary("libcrypto.so.3", "libcrypto.so.3"))
        GTEST_SKIP() << "no libcrypto.so.3 on this host";
    ASSERT_EQ(CGlobal::loadOpenSslLibrary(), 0) << logText().toStdString();
    // logPos gives a place in the log, negative when the text is absent, so comparing two places
    // checks both presence and order. Here .9 is tried first, .3 is accepted, and .1.0.2 is never
    // reached.
    const int failed9 = logPos("Failed opening library libcrypto.so.9, error is [");
    const int used3 = logPos("OpenSSL library libcrypto.so.3 on the system is going to be used");
    EXPECT_GE(failed9, 0);
    EXPECT_GT(used3, failed9);
    EXPECT_LT(logPos("libcrypto.so.1.0.2"), 0) << "tried after an accepted library";
    // This library has the renamed functions: the lookups fall back and say so.
    for (const char* line :
         {"Unable to find symbol EVP_MD_CTX_create, [", "Look for EVP_MD_CTX_new",
          "Unable to find symbol EVP_CIPHER_CTX_init, [", "Look for EVP_CIPHER_CTX_reset"})
        EXPECT_GE(logPos(line), 0) << line;
    EXPECT_NE(g_cryptoLibrary, nullptr);
    // The context functions are separate lookups on the path taken when EVP_CIPHER_CTX_init is
    // missing, so each pointer is checked by itself.
    EXPECT_NE(g_OpenSSL_fptr_EVP_CIPHER_CTX_new, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_EVP_CIPHER_CTX_free, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding, nullptr);
    EXPECT_NE(g_OpenSSL_fptr_EVP_DigestVerifyFinal, nullptr);
    EXPECT_EQ(g_OpenSSL_fptr_EVP_VerifyFinal, nullptr) << "looked up only without DigestVerifyInit";
}

// A candidate that opens but lacks the functions is closed, its pointers cleared, and the next
// one is tried. The loader finds /usr/lib64 entries by bare name only through LD_LIBRARY_PATH,
// which it reads at program start: the case runs again in a child with that set.
TEST(CryptoLoading, CandidateWithoutTheFunctionsIsRejectedAndTheNextTried)
{
    ZUVO_REQUIRE_SANDBOX();
    // The parent run starts this same program with a filter for this one test; the variable tells
    // the child to do the real work instead of starting yet another process.
    if (qgetenv("ZUVO_CRYPTO_TEST_CHILD") != "1") {
        zuvotest::RunResult r = zuvotest::run(
            "/usr/bin/env",
            {"ZUVO_CRYPTO_TEST_CHILD=1", "LD_LIBRARY_PATH=/usr/lib64",
             QCoreApplication::applicationFilePath(),
             "--gtest_filter=CryptoLoading.CandidateWithoutTheFunctionsIsRejectedAndTheNextTried"});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
        // A filter that matches no test also ends with exit code 0, so the count of passed tests
        // is checked as well.
        EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
        return;
    }
    startLogging();
    // A real shared library without any crypto function, under a newer candidate name.
    if (!linkLibrary("libcrypto.so.9", "libz.so.1"))
        GTEST_SKIP() << "no libz.so.1 on this host";
    // The only candidate opens but fails at the lookup of AES_set_decrypt_key, so loading as a
    // whole fails and both the handle and the table must be empty again.
    ASSERT_EQ(CGlobal::loadOpenSslLibrary(), 1);
    EXPECT_GE(logPos("Unable to find symbol AES_set_decrypt_key, error is : ["), 0)
        << logText().toStdString();
    EXPECT_EQ(g_cryptoLibrary, nullptr);
    EXPECT_EQ(g_OpenSSL_fptr_AES_set_decrypt_key, nullptr);

    if (!linkLibrary("libcrypto.so.3", "libcrypto.so.3"))
        GTEST_SKIP() << "no libcrypto.so.3 on this host";
    ASSERT_EQ(CGlobal::loadOpenSslLibrary(), 0);
    const QString log = squeezed(logText());
    // The first load already logged this line. The last occurrence belongs to the second load,
    // where .9 is rejected again before .3 is accepted.
    const int second = log.lastIndexOf(squeezed("Unable to find symbol AES_set_decrypt_key"));
    EXPECT_GT(
        log.indexOf(squeezed("OpenSSL library libcrypto.so.3 on the system is going to be used")),
        second);
    EXPECT_NE(g_OpenSSL_fptr_EVP_DecryptUpdate, nullptr);
}

// Libraries of other generations, played by the host's library with some names hidden.
TEST(CryptoLoading, FallbacksOfOlderAndNewerLibraries)
{
    REQUIRE_CRYPTO_LOADED();
    struct Case {
        const char* name;
        QStringList hidden;
        bool accepted;
        QStringList lines; // expected in the log, in this order
    };
    // EVP_DigestVerifyInit is preferred, with EVP_DigestInit_ex as its substitute. Whichever is
    // found, its own final function is then required: the second case is refused although the
    // older pair is present. EVP_CIPHER_CTX_new may be missing beside reset, which is only logged.
    // Hiding reset alone is enough for "neither init nor reset", because the host library has no
    // init to offer.
    const Case cases[] = {
        {"only the older digest functions",
         {"EVP_DigestVerifyInit", "EVP_DigestVerifyFinal"},
         true,
         {"Unable to find symbol EVP_DigestVerifyInit, [", "Look for EVP_DigestInit_ex"}},
        {"digest-verify init without its final",
         {"EVP_DigestVerifyFinal"},
         false,
         {"Unable to find symbol EVP_DigestVerifyFinal, error is ["}},
        {"no digest verification at all",
         {"EVP_DigestVerifyInit", "EVP_DigestInit_ex"},
         false,
         {"Look for EVP_DigestInit_ex", "Unable to find symbol EVP_DigestInit_ex, error is ["}},
        {"older init without its final",
         {"EVP_DigestVerifyInit", "EVP_VerifyFinal"},
         false,
         {"Unable to find symbol EVP_VerifyFinal, error is ["}},
        {"older library with the public cipher context", {}, true, {}},
        {"reset without new",
         {"EVP_CIPHER_CTX_new"},
         true,
         {"Unable to find g_OpenSSL_fptr_EVP_CIPHER_CTX_new"}},
        {"neither init nor reset",
         {"EVP_CIPHER_CTX_reset"},
         false,
         {"Look for EVP_CIPHER_CTX_reset",
          "Unable to find symbol EVP_CIPHER_CTX_init, error is ["}},
        {"no digest context",
         {"EVP_MD_CTX_new"},
         false,
         {"Look for EVP_MD_CTX_new", "Unable to find symbol EVP_MD_CTX_create, error is ["}},
        {"no AES key setup",
         {"AES_set_decrypt_key"},
         false,
         {"Unable to find symbol AES_set_decrypt_key, error is : ["}},
        {"no RSA", {"RSA_new"}, false, {"Unable to find symbol RSA_new, error is ["}},
        {"no decryption update",
         {"EVP_DecryptUpdate"},
         false,
         {"Unable to find symbol EVP_DecryptUpdate, error is ["}},
    };
    for (const Case& c : cases) {
        // The older library of the public context still has EVP_CIPHER_CTX_init.
        const bool withInit = QByteArray(c.name) == "older library with the public cipher context";
        // The log grows from case to case. Remembering its length lets the checks look only at
        // what this case added.
        const QString before = squeezed(logText());
        // Without this, a pointer left by the case before could pass for one that this case never
        // resolved, and the null check at the end would mean nothing.
        clearCryptoFunctionTable();
        const bool accepted =
            resolveCryptoFunctionTable([&](const char* symbol, QString& error) -> void* {
                // The lookup only has to succeed to play the older library; this test makes no
                // cipher call through the table.
                if (withInit && QByteArray(symbol) == "EVP_CIPHER_CTX_init")
                    return dlsym(g_cryptoLibrary, "EVP_CIPHER_CTX_reset");
                if (c.hidden.contains(QString::fromLatin1(symbol))) {
                    // The resolver passes the reason back through this argument, so a failed
                    // lookup sets it as well as returning null.
                    error = QStringLiteral("hidden %1").arg(symbol);
                    return nullptr;
                }
                void* p = dlsym(g_cryptoLibrary, symbol);
                if (p == nullptr)
                    error = QStringLiteral("absent %1").arg(symbol);
                return p;
            });
        EXPECT_EQ(accepted, c.accepted) << c.name;
        const QString added = squeezed(logText()).mid(before.size());
        int at = 0;
        for (const QString& line : c.lines) {
            // Each search starts at the previous match, so the lines must appear in the listed
            // order. A miss gives -1, and qMax then keeps the old position for the next line.
            const int found = added.indexOf(squeezed(line), at);
            EXPECT_GE(found, 0) << c.name << ": " << line.toStdString();
            at = qMax(at, found);
        }
        if (withInit) {
            EXPECT_EQ(g_OpenSSL_fptr_EVP_CIPHER_CTX_new, nullptr) << "not looked up beside init";
            EXPECT_EQ(added.indexOf("LookforEVP_CIPHER_CTX_reset"), -1);
        }
    }
}

TEST(CryptoLoading, WithoutLibraryTheAesFormsFailAndSaySo)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    QString out = "untouched";
    EXPECT_FALSE(CGlobal::encryptToHex("text", kKey256, out, false));
    // A failed call does not write to the output.
    EXPECT_EQ(out, "untouched");
    EXPECT_GE(logPos("OpenSSL EVP_CIPHER_CTX_init call failed"), 0);
    EXPECT_GE(logPos("Encryption failed"), 0);
    // The sense is reversed here: true means failure. The arguments differ too, with the output
    // before the key, while encryptToHex takes the key first.
    EXPECT_TRUE(CGlobal::encryptDataToHex("text", out, kKey128));
    EXPECT_GE(logPos("Data encryption failed"), 0);
}

// --- AES forms, cross-checked with the openssl tool ---

TEST(CryptoAes, Aes256FormDecryptsWithOpensslToTheTextAndItsZeroPadding)
{
    REQUIRE_CRYPTO_LOADED();
    struct Case {
        int n;
        int expectedLength;
    };
    // The form pads to 32-byte blocks and always adds at least one byte, so the length is (n div
    // 32 + 1) × 32. For 11 that is 32; an exact 32 grows by a whole block to 64; 33 gets 31 zero
    // bytes and is 64 too.
    for (const Case& c : {Case{0, 32}, Case{11, 32}, Case{32, 64}, Case{33, 64}}) {
        const QByteArray plain(c.n, 'a');
        Buffer b;
        b.length = c.n;
        ASSERT_TRUE(CGlobal::aes256Encrypt(
            reinterpret_cast<const unsigned char*>(plain.constData()), kKey256, b.data, b.length));
        ASSERT_EQ(b.length, c.expectedLength) << c.n;
        EXPECT_EQ(opensslDecrypt("-aes-256-cbc", kKey256, b.bytes()),
                  plain + QByteArray(c.expectedLength - c.n, '\0'))
            << c.n;
    }
}

TEST(CryptoAes, Aes128FormHasLeadingBlockDataAndPadding)
{
    REQUIRE_CRYPTO_LOADED();
    struct Case {
        int n;
        QByteArray expectedPlain; // what openssl decrypts the result to
    };
    const QByteArray five("12345");
    const QByteArray sixteen("0123456789abcdef");
    // With p = (16 − n mod 16) mod 16, the plaintext is a block of sixteen bytes of value p, the
    // data, then p more such bytes. For n = 5, p is 11 and the total is 16 + 5 + 11 = 32. For 16,
    // p is 0 and nothing follows the data; for 0 only the leading block remains.
    const Case cases[] = {
        {5, QByteArray(16, 11) + five + QByteArray(11, 11)},
        {16, QByteArray(16, 0) + sixteen},
        {0, QByteArray(16, 0)},
    };
    for (const Case& c : cases) {
        const QByteArray in = c.n == 5 ? five : c.n == 16 ? sixteen : QByteArray();
        Buffer b;
        b.length = in.size();
        ASSERT_TRUE(CGlobal::aes128Encrypt(reinterpret_cast<const unsigned char*>(in.constData()),
                                           kKey128, b.data, b.length));
        ASSERT_EQ(b.length, c.expectedPlain.size()) << c.n;
        EXPECT_EQ(opensslDecrypt("-aes-128-cbc", kKey128, b.bytes()), c.expectedPlain) << c.n;
    }
}

TEST(CryptoAes, Aes256DecryptTakesEveryBlockAndDropsOnlyAPadCount)
{
    REQUIRE_CRYPTO_LOADED();
    struct Case {
        unsigned char last;
        int kept;
    };
    // The last byte counts as padding only from 1 to 31: 5 leaves 64 − 5 = 59 bytes and 31 leaves
    // 33, while 0, 32 and 0x80 are taken as data. The other dropped bytes are not compared with
    // the count, since here they are all 'p'.
    for (const Case& c :
         {Case{5, 59}, Case{31, 33}, Case{1, 63}, Case{0, 64}, Case{32, 64}, Case{0x80, 64}}) {
        QByteArray plain(64, 'p');
        plain[63] = static_cast<char>(c.last);
        const QByteArray cipher = opensslEncrypt256(plain);
        ASSERT_EQ(cipher.size(), 64);
        Buffer b;
        b.length = cipher.size();
        ASSERT_TRUE(CGlobal::aes256Decrypt(
            reinterpret_cast<const unsigned char*>(cipher.constData()), kKey256, b.data, b.length));
        EXPECT_EQ(b.bytes(), plain.left(c.kept)) << int(c.last);
    }
    // Not whole 32-byte blocks, empty, short key: refused, with no output.
    const QByteArray cipher48(48, 'c');
    // 48 bytes would be whole AES blocks of 16, yet they are refused because this form works in
    // units of 32.
    for (qint64 len : {qint64(48), qint64(0)}) {
        Buffer b;
        b.length = len;
        EXPECT_FALSE(
            CGlobal::aes256Decrypt(reinterpret_cast<const unsigned char*>(cipher48.constData()),
                                   kKey256, b.data, b.length));
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.length, 0);
    }
    Buffer b;
    // A valid length, so the key of 8 digits instead of 64 is the only reason left for refusing.
    b.length = 32;
    EXPECT_FALSE(
        CGlobal::aes256Decrypt(reinterpret_cast<const unsigned char*>(cipher48.constData()),
                               "00112233", b.data, b.length));
    EXPECT_EQ(b.data, nullptr);
}

TEST(CryptoAes, TextWrappersRoundTrip)
{
    REQUIRE_CRYPTO_LOADED();
    QString cipher;
    // The last argument says whether the plain side is text or hexadecimal digits. As UTF-8 the
    // word has 9 bytes, padded to 32, which gives 64 digits.
    ASSERT_TRUE(CGlobal::encryptToHex(QString::fromUtf8("pässword"), kKey256, cipher, false));
    EXPECT_EQ(cipher.size(), 64);
    EXPECT_EQ(cipher, cipher.toLower());
    QString plain;
    ASSERT_TRUE(CGlobal::decryptFromHex(cipher, kKey256, plain, false));
    // The padding ends in a zero byte, which aes256Decrypt does not treat as a count, so in text
    // mode it is the wrapper that removes the zeros.
    EXPECT_EQ(plain, QString::fromUtf8("pässword"));

    // Hexadecimal in and out: the zero padding comes back as pairs of zero digits.
    const QString sessionKey = "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff";
    ASSERT_TRUE(CGlobal::encryptToHex(sessionKey, kKey256, cipher, true));
    // The key is exactly 32 bytes, so a whole block of padding is added: 64 bytes, 128 digits. In
    // hexadecimal mode the padding is not removed, so a caller who knows the real length has to
    // cut the 64 extra digits.
    EXPECT_EQ(cipher.size(), 128);
    ASSERT_TRUE(CGlobal::decryptFromHex(cipher, kKey256, plain, true));
    EXPECT_EQ(plain, sessionKey + QString(64, '0'));

    // What openssl encrypted the same way decrypts too.
    const QByteArray ours = opensslEncrypt256(QByteArray("secret") + QByteArray(26, '\0'));
    ASSERT_TRUE(CGlobal::decryptFromHex(QString::fromLatin1(ours.toHex()), kKey256, plain, false));
    EXPECT_EQ(plain, "secret");

    // Four digits are 2 bytes, not a whole block of 32, so decryption refuses them.
    EXPECT_FALSE(CGlobal::decryptFromHex("abcd", kKey256, plain, false));
    EXPECT_GE(logPos("Decryption failed."), 0);
    EXPECT_FALSE(CGlobal::encryptToHex("x", "0011", cipher, false)) << "key shorter than 64 digits";
}

TEST(CryptoAes, EncryptDataToHexAnswersAFailureFlag)
{
    REQUIRE_CRYPTO_LOADED();
    QString out = "untouched";
    // True is the failure flag: an empty key is refused and the output stays as it was.
    EXPECT_TRUE(CGlobal::encryptDataToHex("data", out, QString()));
    EXPECT_EQ(out, "untouched");

    // In Latin-1 this is 4 bytes, where UTF-8 would need 6. So p is 12, and the leading block, the
    // data and the tail make 16 + 4 + 12 = 32 bytes, the size in the log line.
    EXPECT_FALSE(CGlobal::encryptDataToHex(QString::fromUtf8("abc€"), out, kKey128));
    EXPECT_GE(logPos("Data encryption success return buffer size is 32"), 0);
    EXPECT_EQ(out, out.toLower());
    // Latin-1 form: a character outside it becomes "?".
    EXPECT_EQ(opensslDecrypt("-aes-128-cbc", kKey128, QByteArray::fromHex(out.toLatin1())),
              QByteArray(16, 12) + "abc?" + QByteArray(12, 12));

    out = "untouched";
    EXPECT_TRUE(CGlobal::encryptDataToHex("data", out, "2b7e1516")) << "key shorter than 32 digits";
    EXPECT_EQ(out, "untouched");
}

// --- codecs ---

TEST(CryptoCodecs, HexDecodeAndEncode)
{
    struct Case {
        const char* text;
        QByteArray bytes;
    };
    // Decoding does not fail on bad digits: "g" counts as 0, so "g1" is 0x01, and the odd last
    // digit of "0102f" is dropped. Empty text still gives a non-null array, with length 0.
    for (const Case& c : {Case{"aB", QByteArray("\xab")}, Case{"g1", QByteArray("\x01")},
                          Case{"0102f", QByteArray("\x01\x02")}, Case{"", QByteArray()}}) {
        qint64 len = static_cast<qint64>(std::strlen(c.text));
        std::unique_ptr<unsigned char[]> out(CGlobal::hexDecode(c.text, len));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(bytesOf(out.get(), len), c.bytes) << c.text;
    }
    const unsigned char raw[] = {0x00, 0xab, 0x7f, 0xff};
    // Goes in as the number of raw bytes and comes back as the number of digits, 8 here.
    qint64 len = 4;
    std::unique_ptr<char[]> hex(CGlobal::hexEncode(raw, len));
    EXPECT_EQ(QByteArray(hex.get(), static_cast<int>(len)), QByteArray("00ab7fff"));
    EXPECT_EQ(CGlobal::hexDigitValue('F'), 15);
    // Same value as for '0', so the result cannot tell an invalid character from a zero digit.
    EXPECT_EQ(CGlobal::hexDigitValue('z'), 0);
    EXPECT_EQ(CGlobal::hexDigitChar(10), 'a');
}

TEST(CryptoCodecs, Base64EncodeAndItsSizeRule)
{
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{"foob", "Zm9vYg=="}, Case{"foobar", "Zm9vYmFy"}}) {
        const size_t n = std::strlen(c.in);
        const auto* src = reinterpret_cast<const unsigned char*>(c.in);
        size_t written = 0;
        char dst[16];
        // Asking with no buffer returns -1 and stores the size needed. For "f" that is 4
        // characters plus the terminator, 5.
        ASSERT_EQ(CGlobal::base64Encode(nullptr, 0, &written, src, n), -1);
        EXPECT_EQ(written, std::strlen(c.out) + 1) << "size needed, terminating zero included";
        EXPECT_EQ(CGlobal::base64Encode(dst, std::strlen(c.out), &written, src, n), -1)
            << "one too small";
        ASSERT_EQ(CGlobal::base64Encode(dst, sizeof dst, &written, src, n), 0);
        EXPECT_STREQ(dst, c.out);
        // On success the count leaves out the terminator, so it is one less than the size reported
        // by the failed call.
        EXPECT_EQ(written, std::strlen(c.out));
        MallocPtr alloc(CGlobal::base64EncodeAlloc(src, n, "Basic "));
        EXPECT_EQ(QByteArray(alloc.get()), QByteArray("Basic ") + c.out);
    }
    size_t written = 7;
    // Empty input needs no room at all, so even a null buffer succeeds. The starting 7 proves that
    // the count is written.
    EXPECT_EQ(
        CGlobal::base64Encode(nullptr, 0, &written, reinterpret_cast<const unsigned char*>(""), 0),
        0);
    EXPECT_EQ(written, 0u);
    // No text is made for empty input, so null here is not only a sign of failure.
    EXPECT_EQ(CGlobal::base64EncodeAlloc(reinterpret_cast<const unsigned char*>(""), 0, nullptr),
              nullptr);
}

TEST(CryptoCodecs, Base64DecodeValidatesLinesBlanksAndPadding)
{
    struct Case {
        const char* name;
        QByteArray text;
        bool valid;
        QByteArray bytes;
    };
    // Blanks are allowed only before a line end or the end of the text, a carriage return only
    // before a line feed, and at most two pads with no data after them. Line ends alone are valid
    // and decode to zero bytes.
    const Case cases[] = {
        {"plain", "Zm9vYmFy", true, "foobar"},
        {"padded", "Zm9vYg==", true, "foob"},
        {"line then blanks and CRLF", "Zm9v  \r\nYmFy", true, "foobar"},
        {"LF lines", "Zm9v\nYmFy\n", true, "foobar"},
        {"trailing blanks", "Zm9v   ", true, "foo"},
        {"only line ends", "\r\n\n", true, ""},
        {"blank inside a line", "Zm 9v", false, ""},
        {"three pads", "Zg===", false, ""},
        {"data after pad", "Zg=a", false, ""},
        {"lone carriage return", "Zm9v\rYmFy", false, ""},
        {"outside the alphabet", "Zm9v*mFy", false, ""},
        {"high byte", "Zm9v\xc3\xa4", false, ""},
    };
    for (const Case& c : cases) {
        unsigned char dst[32];
        size_t written = 99;
        const int rc = CGlobal::base64Decode(dst, sizeof dst, &written, c.text.constData(),
                                             static_cast<size_t>(c.text.size()));
        EXPECT_EQ(rc, c.valid ? 0 : -1) << c.name;
        if (c.valid) {
            EXPECT_EQ(bytesOf(dst, static_cast<qint64>(written)), c.bytes) << c.name;
        }
        // The starting 99 shows that the count is set to 0 on failure too. For "only line ends" it
        // is also 0, so callers must tell success by the pointer, which is not null there.
        size_t count = 99;
        MallocPtr alloc(reinterpret_cast<char*>(CGlobal::base64DecodeAlloc(
            c.text.constData(), static_cast<size_t>(c.text.size()), &count)));
        EXPECT_EQ(alloc != nullptr, c.valid) << c.name;
        EXPECT_EQ(count, c.valid ? static_cast<size_t>(c.bytes.size()) : 0u) << c.name;
    }
    // Size rule: 6 × (n div 8) + ((n mod 8) × 6 + 7) div 8 − pads.
    size_t needed = 0;
    // n counts the pads too: 6 × 1 + 0 − 2 = 4 bytes. As with encoding, a missing or short buffer
    // gives -1 and the size needed, but no terminator is added to it.
    EXPECT_EQ(CGlobal::base64Decode(nullptr, 0, &needed, "Zm9vYg==", 8), -1);
    EXPECT_EQ(needed, 4u);
    unsigned char small[3];
    EXPECT_EQ(CGlobal::base64Decode(small, sizeof small, &needed, "Zm9vYg==", 8), -1);
    EXPECT_EQ(needed, 4u);
}

// --- scrambler ---

TEST(CryptoScrambler, RoundTripsAndDetectsChanges)
{
    const char* text = "Administrator:p@ss";
    MallocPtr a(CGlobal::scrambleText(text));
    MallocPtr b(CGlobal::scrambleText(text));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STRNE(a.get(), b.get()) << "fresh random bytes on each call";
    const QByteArray form(a.get());
    // The form carries 8 bytes beyond the text, so these 18 characters become 26 bytes.
    EXPECT_EQ(QByteArray::fromBase64(form).size(), static_cast<int>(std::strlen(text)) + 8);
    EXPECT_FALSE(form.contains("Administrator"));
    MallocPtr back(CGlobal::unscrambleText(a.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back.get(), text);

    const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    const QByteArray decoded = QByteArray::fromBase64(form);
    int rejected = 0;
    for (int i = 0; i < form.size(); ++i) {
        if (form[i] == '=')
            continue;
        QByteArray changed = form;
        // Takes the next character of the alphabet, the last one wrapping to the first, so the
        // form stays valid base64 and a rejection must come from the content.
        changed[i] = alphabet[(alphabet.indexOf(form[i]) + 1) % 64];
        if (QByteArray::fromBase64(changed) == decoded)
            continue; // only unused low bits of the last character changed
        MallocPtr r(CGlobal::unscrambleText(changed.constData()));
        EXPECT_EQ(r, nullptr) << "position " << i;
        ++rejected;
    }
    // 26 bytes are 36 characters with one pad. The last character before the pad has two unused
    // bits and its change decodes the same, which leaves 34 rejections. The lower bound keeps the
    // loop from passing by skipping everything.
    EXPECT_GT(rejected, 30);

    EXPECT_EQ(CGlobal::scrambleText(nullptr), nullptr);
    EXPECT_EQ(CGlobal::scrambleText(""), nullptr);
    // Valid base64, but it decodes to the 3 bytes "ABC", too few for the 8 extra bytes.
    EXPECT_EQ(CGlobal::unscrambleText("QUJD"), nullptr) << "shorter than 8 bytes";
    EXPECT_EQ(CGlobal::unscrambleText("*not base64*"), nullptr);
}

TEST(CryptoScrambler, RandomBytesAreNeverZeroAndVary)
{
    QSet<int> seen;
    for (int i = 0; i < 200; ++i) {
        const int v = CGlobal::randomNonZeroByte();
        EXPECT_NE(v & 0xff, 0);
        // Only the low byte is compared, so only that byte is known to be non-zero and varied.
        seen.insert(v & 0xff);
    }
    // 200 even draws from 255 values would give about 139 different ones, so 50 leaves ample room
    // for chance while still catching a stuck source.
    EXPECT_GT(seen.size(), 50);
    EXPECT_EQ(CGlobal::getAuditGuid(), "2d1b86eb-8ac0-67b8-461a-8423f8bee946");
}
