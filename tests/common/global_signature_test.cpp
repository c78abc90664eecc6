// Signature check of component files against signatures made with the openssl tool over a hash
// list in the signed layout: a text header with the signature, then "RIZEVAV" and a zero byte
// opening the signed tail.
#include "cryptolib.h"
#include "cryptotestsupport.h"

#include <QFile>
#include <dlfcn.h>
#include <gtest/gtest.h>

using namespace cryptotest;
using zuvotest::readFile;
using zuvotest::writeFile;

namespace
{

const QString kDir = QStringLiteral("/tmp/sig");
const QString kHashList = kDir + "/korm_aggr_linux64.hash";
const QString kSigFile = kDir + "/korm_aggr_linux64.compsig";
const QString kSpkiKey = kDir + "/NEWVEXA5.pem";
const QString kPkcs1Key = kDir + "/VEXA5.rsa";
const QByteArray kMarker("RIZEVAV\0", 8);

QByteArray fixture(const char* name)
{
    return readFile(QStringLiteral(ZUVO_SOURCE_DIR "/tests/common/fixtures/signature/") + name);
}

class ComponentSignature : public ::testing::Test
{
public:
    void SetUp() override
    {
        REQUIRE_CRYPTO_LOADED();
        QDir().mkpath(kDir);
        // A fresh key pair for the test; the private half never leaves the sandbox's /tmp.
        ASSERT_EQ(openssl({"genrsa", "-out", kDir + "/private.pem", "2048"}).exitCode, 0);
        ASSERT_EQ(
            openssl({"rsa", "-in", kDir + "/private.pem", "-pubout", "-out", kSpkiKey}).exitCode,
            0);
        ASSERT_EQ(
            openssl({"rsa", "-in", kDir + "/private.pem", "-RSAPublicKey_out", "-out", kPkcs1Key})
                .exitCode,
            0);
        writeFile(kHashList, fixture("hashlist.txt"));
    }

    // SHA-512 RSA signature of data, base64.
    QByteArray sign(const QByteArray& data)
    {
        writeFile(kDir + "/signed.bin", data);
        zuvotest::RunResult r = openssl({"dgst", "-sha512", "-sign", kDir + "/private.pem", "-out",
                                         kDir + "/signature.bin", kDir + "/signed.bin"});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return readFile(kDir + "/signature.bin").toBase64();
    }

    // Header lines around the signature, then the marker and the tail (when given).
    static QByteArray signatureFile(const QByteArray& b64, const QByteArray& tail,
                                    const QByteArray& eol = "\n",
                                    const QByteArray& lead = QByteArray())
    {
        QByteArray s = lead + "Component: korm_aggr_linux64.hash" + eol + "Signature: " + b64 +
                       eol + "Fingerprint Length: 64" + eol + "Fingerprint: 0a1b2c3d" + eol;
        if (!tail.isEmpty())
            s += kMarker + tail;
        return s;
    }

    // The usual signed tail: marker, then binary data.
    static QByteArray tail() { return kMarker + QByteArray("\x01\x02\x00\xff tail data\n", 16); }

    // Writes a signature file over tail + the hash list's current content.
    void writeSigned(const QByteArray& eol = "\n", const QByteArray& lead = QByteArray())
    {
        const QByteArray t = tail();
        writeFile(kSigFile,
                  signatureFile(sign(t + readFile(kHashList)), t.mid(kMarker.size()), eol, lead));
    }

    bool verify(bool spki = true, const QString& key = QString())
    {
        return CGlobal::verifyHasSignature(
            kHashList, kSigFile, key.isEmpty() ? (spki ? kSpkiKey : kPkcs1Key) : key, spki);
    }
};

void flipByte(const QString& path, int at)
{
    QByteArray b = readFile(path);
    ASSERT_LT(at, b.size());
    b[at] = static_cast<char>(b[at] ^ 0x01);
    writeFile(path, b);
}

} // namespace

TEST_F(ComponentSignature, ValidSignatureVerifiesWithEitherKeyForm)
{
    writeSigned();
    EXPECT_TRUE(verify(true)) << logText().toStdString();
    EXPECT_TRUE(verify(false)) << logText().toStdString();
    EXPECT_GE(logPos(QString("Inside verifyHasSignature: filetobeverified=[%1], compSigpath=[%2]")
                         .arg(kHashList, kSigFile)),
              0);
    // A key of the other form than the flag says is not read.
    EXPECT_FALSE(verify(true, kPkcs1Key));
    EXPECT_FALSE(verify(false, kSpkiKey));
}

TEST_F(ComponentSignature, OneChangedByteFails)
{
    writeSigned();
    ASSERT_TRUE(verify());
    flipByte(kHashList, 10);
    EXPECT_FALSE(verify());
    EXPECT_GE(logPos("[ERROR] :: "), 0);
    EXPECT_GE(logPos("EVP_DigestVerifyFinal failure"), 0);

    writeFile(kHashList, fixture("hashlist.txt"));
    ASSERT_TRUE(verify());
    const QByteArray sig = readFile(kSigFile);
    flipByte(kSigFile, sig.indexOf(kMarker) + kMarker.size() + 3); // inside the signed tail
    EXPECT_FALSE(verify());
}

TEST_F(ComponentSignature, LayoutVariants)
{
    struct Case {
        const char* name;
        std::function<void(ComponentSignature*)> write;
    };
    const Case cases[] = {
        {"CRLF line ends", [](ComponentSignature* t) { t->writeSigned("\r\n"); }},
        // The marker lies across the boundary of two 1,000-byte reads.
        {"marker across reads",
         [](ComponentSignature* t) {
             const int header =
                 signatureFile(QByteArray(344, 'A'), QByteArray()).size(); // 2048-bit key
             t->writeSigned("\n", QByteArray(996 - header - 1, '#') + "\n");
         }},
        {"no marker: the file alone is signed",
         [](ComponentSignature* t) {
             writeFile(kSigFile, signatureFile(t->sign(readFile(kHashList)), QByteArray()));
         }},
    };
    for (const Case& c : cases) {
        c.write(this);
        if (QByteArray(c.name) == "marker across reads") {
            const int at = readFile(kSigFile).indexOf(kMarker);
            ASSERT_LT(at, 1000) << "fixture layout";
            ASSERT_GT(at + kMarker.size(), 1000) << "fixture layout";
        }
        EXPECT_TRUE(verify()) << c.name << "\n" << logText().toStdString();
    }
}

TEST_F(ComponentSignature, MissingFilesAreReportedWithTheirPaths)
{
    writeSigned();
    EXPECT_FALSE(verify(true, "/usr/local/zuvo/none.pem"));
    EXPECT_GE(logPos("Unable to find VEXA.rsa public key file"), 0);
    EXPECT_FALSE(CGlobal::verifyHasSignature(kHashList, kDir + "/none.compsig", kSpkiKey, true));
    EXPECT_GE(logPos("Error opening the hash signature file at " + kDir + "/none.compsig"), 0);
    EXPECT_FALSE(CGlobal::verifyHasSignature(kDir + "/none.hash", kSigFile, kSpkiKey, true));
    EXPECT_GE(logPos("Error in opening " + kDir + "/none.hash"), 0);
}

// The signature covers the first 32 MiB: a file of exactly that size verifies, a longer one is
// refused, since its remaining bytes would be trusted unchecked.
TEST_F(ComponentSignature, FileLongerThanTheSignedLimitIsRefused)
{
    const qint64 limit = 33554432;
    QFile f(kHashList);
    ASSERT_TRUE(f.resize(limit));
    writeSigned();
    EXPECT_TRUE(verify()) << logText().toStdString();

    ASSERT_TRUE(f.resize(limit + 1));
    EXPECT_FALSE(verify());
    EXPECT_GE(
        logPos(
            QString(
                "Signature covers only the first %1 bytes, refusing the longer file %2 (%3 bytes)")
                .arg(limit)
                .arg(kHashList)
                .arg(limit + 1)),
        0)
        << logText().toStdString();
}

// A library without the digest-verify functions: the older digest init and verify final give
// the same answers.
TEST_F(ComponentSignature, OlderLibraryFunctionsGiveTheSameAnswers)
{
    g_OpenSSL_fptr_EVP_DigestVerifyInit = nullptr;
    g_OpenSSL_fptr_EVP_DigestVerifyFinal = nullptr;
    g_OpenSSL_fptr_EVP_DigestInit_ex = reinterpret_cast<decltype(g_OpenSSL_fptr_EVP_DigestInit_ex)>(
        dlsym(g_cryptoLibrary, "EVP_DigestInit_ex"));
    g_OpenSSL_fptr_EVP_VerifyFinal = reinterpret_cast<decltype(g_OpenSSL_fptr_EVP_VerifyFinal)>(
        dlsym(g_cryptoLibrary, "EVP_VerifyFinal"));
    ASSERT_NE(g_OpenSSL_fptr_EVP_DigestInit_ex, nullptr);
    ASSERT_NE(g_OpenSSL_fptr_EVP_VerifyFinal, nullptr);
    writeSigned();
    EXPECT_TRUE(verify()) << logText().toStdString();
    flipByte(kHashList, 0);
    EXPECT_FALSE(verify());
    EXPECT_GE(logPos("EVP_VerifyFinal failure"), 0);
}
