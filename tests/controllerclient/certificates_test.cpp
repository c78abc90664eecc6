// Certificates and private keys, with keys and certificates made by the openssl command-line
// tool in the test's private /tmp (no key material is kept in the tree).
#include "certificates.h"
#include "peervalues.h"
#include "sandboxtest.h"

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace wzsrv::crypto;
using namespace zuvotest;

namespace
{

// Tests certificate and private-key handling by checking it against an independent implementation,
// the openssl tool. Helpers create keys and certificates as files in one directory, and the tests
// load those files into PublicKeyContext objects. A context takes its certificate first and then a
// matching private key, or both at once from a PKCS#12 bundle, and refuses to replace either.
// Since contexts cannot be reused for a second import, nearly each case builds a new one.
// Signatures and encrypted data are passed in both directions between the code and the tool.
const QString kDir = "/tmp/pki";

// A failing command is reported with its arguments and error text, but the function still returns
// what was printed. The test goes on, and later checks may fail as a result.
QByteArray opensslTool(const QStringList& args, const QByteArray& input = QByteArray())
{
    RunResult r = run("openssl", args, std::chrono::milliseconds(60000), input);
    EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
    return r.out;
}

QString path(const QString& name)
{
    return kDir + "/" + name;
}

// Key and certificate files by name: <name>.key (PEM) and <name>.crt (PEM).
void makeKey(const QString& name, const QStringList& algorithm)
{
    opensslTool(QStringList{"genpkey"} + algorithm + QStringList{"-out", path(name + ".key")});
}

// The certificate is signed with its own key, so issuer and subject are the same name. The digest
// can be chosen because the import test checks the signature algorithm as well as the key.
void makeSelfSigned(const QString& name, const QStringList& algorithm, const QString& subject,
                    const QString& digest = "-sha256")
{
    makeKey(name, algorithm);
    opensslTool({"req", "-new", "-x509", "-key", path(name + ".key"), "-out", path(name + ".crt"),
                 "-days", "30", "-subj", subject, digest});
}

// A leaf certificate signed by the CA "ca".
void makeSigned(const QString& name, const QStringList& algorithm, const QString& subject)
{
    // Needs ca.crt and ca.key to exist, so a test must make the certificate named "ca" before it
    // calls this.
    makeKey(name, algorithm);
    opensslTool({"req", "-new", "-key", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
                 subject});
    // The tool writes a serial-number file next to the CA certificate when there is none yet,
    // which the first signing needs.
    opensslTool({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.crt"), "-CAkey",
                 path("ca.key"), "-CAcreateserial", "-out", path(name + ".crt"), "-days", "30",
                 "-sha256"});
}

const QStringList kRsa2048 = {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
const QStringList kEcP384 = {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"};

// The files are PEM; this gives the binary form, which tests import directly and also compare with
// exported bytes.
QByteArray der(const QString& name)
{
    return opensslTool({"x509", "-in", path(name + ".crt"), "-outform", "DER"});
}

class Certificates : public ::testing::Test
{
protected:
    // The library must be initialised before a context is used, and the directory must exist
    // before the tool can write to it. Both steps can be repeated for each test.
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        ASSERT_EQ(EnsureInitialized(), 0);
        QDir().mkpath(kDir);
    }
};

} // namespace

TEST_F(Certificates, ImportIdentifiesPublicKeyAndSignatureAlgorithms)
{
    struct {
        const char* name;
        QStringList algorithm;
        const char* digest;
        int rc;
        uint32_t algorithmId;
        uint32_t sigKey;
        uint32_t sigDigest;
    } cases[] = {
        {"rsa1024",
         {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"},
         "-sha1",
         0,
         kAlgRsa1024,
         kSignatureKeyRsa,
         kAlgSha1},
        {"rsa2048", kRsa2048, "-sha256", 0, kAlgRsa2048, kSignatureKeyRsa, kAlgSha256},
        {"rsa3072",
         {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"},
         "-sha256",
         -19,
         0,
         0,
         0},
        {"ec384", kEcP384, "-sha384", 0, kAlgEcP384, kSignatureKeyEcdsa, kAlgSha384},
        {"ec256",
         {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"},
         "-sha256",
         -19,
         0,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeSelfSigned(c.name, c.algorithm, QString("/CN=%1").arg(c.name), c.digest);
        const QByteArray d = der(c.name);
        PublicKeyContext ctx;
        EXPECT_EQ(ctx.ImportCertificate(d.constData(), d.size(), kFormatDer), c.rc);
        EXPECT_EQ(ctx.GetAlgorithm(), c.algorithmId);
        EXPECT_TRUE(ctx.HasCertificate()) << "an unknown key type leaves the certificate";
        // The unsupported keys stop here, because the signature checks below expect values that
        // their rows do not give.
        if (c.rc != 0)
            continue;
        uint32_t key = 99;
        uint32_t digest = 99;
        EXPECT_EQ(ctx.GetSignatureAlgorithm(&key, &digest), 0);
        EXPECT_EQ(key, c.sigKey);
        EXPECT_EQ(digest, c.sigDigest);
        EXPECT_TRUE(ctx.IsSelfSigned());
        EXPECT_FALSE(ctx.IsDefaultCertificate());
    }

    PublicKeyContext empty;
    uint32_t key = 99;
    uint32_t digest = 99;
    // A context without a certificate fails and also sets both outputs to 0, so a caller that
    // ignores the result does not see old values.
    EXPECT_EQ(empty.GetSignatureAlgorithm(&key, &digest), -1);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(digest, 0u);
}

TEST_F(Certificates, FormatDetectionAndExport)
{
    makeSelfSigned("s", kRsa2048, "/CN=fmt");
    const QByteArray pem = readFile(path("s.crt"));
    const QByteArray d = der("s");

    PublicKeyContext fromPem;
    ASSERT_EQ(fromPem.ImportCertificate(pem.constData(), pem.size(), kFormatDetect), 0);
    EXPECT_EQ(fromPem.ImportCertificate(d.constData(), d.size(), kFormatDer), -20)
        << "nothing is ever replaced";

    // "-----BEGIN" must be the first ten bytes for detection.
    const QByteArray padded = "\n\n" + pem;
    PublicKeyContext a;
    // The two leading newlines hide the marker, so detection does not take the data for PEM and
    // the import fails with -3. Naming the format skips detection, and the PEM reader passes over
    // the blank lines.
    EXPECT_EQ(a.ImportCertificate(padded.constData(), padded.size(), kFormatDetect), -3);
    PublicKeyContext b;
    EXPECT_EQ(b.ImportCertificate(padded.constData(), padded.size(), kFormatPem), 0);
    PublicKeyContext garbage;
    EXPECT_EQ(garbage.ImportCertificate("not a certificate", 17, kFormatDetect), -3);

    // Export gives the same DER as the tool; the room is checked first.
    QByteArray out(d.size(), '\0');
    // The length is the available room on entry and the size written on return. One byte too few
    // gives -17, and the value is set again before the next try.
    size_t len = out.size() - 1;
    EXPECT_EQ(fromPem.ExportCertificate(out.data(), &len, kFormatDer), -17);
    len = out.size();
    ASSERT_EQ(fromPem.ExportCertificate(out.data(), &len, kFormatDer), 0);
    EXPECT_EQ(len, static_cast<size_t>(d.size()));
    EXPECT_EQ(out, d);
    // Only DER can be exported, even from a context that was filled from PEM.
    EXPECT_EQ(fromPem.ExportCertificate(out.data(), &len, kFormatPem), -3);
    PublicKeyContext none;
    EXPECT_EQ(none.ExportCertificate(out.data(), &len, kFormatDer), -1);
}

TEST_F(Certificates, ValidationOrderAndCaChain)
{
    makeSelfSigned("ca", kRsa2048, "/CN=Zuvo Test CA");
    makeSigned("leaf", kRsa2048, "/CN=controller");
    makeSelfSigned("self", kRsa2048, "/CN=self");
    makeSelfSigned("factory", kRsa2048,
                   "/CN=Default Issuer (Do not trust)/O=Vexa Works/OU=Controller Firmware"
                   "/L=Tarrow/ST=Calder/C=ZZ");

    // GoogleTest's ASSERT macros return without a value, so they need a function that returns
    // void; the context is therefore filled through a reference.
    auto load = [](PublicKeyContext& ctx, const QString& name) {
        const QByteArray d = der(name);
        ASSERT_EQ(ctx.ImportCertificate(d.constData(), d.size(), kFormatDer), 0)
            << name.toStdString();
    };

    // The factory name in certificate order is exactly the shared constant.
    PublicKeyContext factory;
    load(factory, "factory");
    EXPECT_TRUE(factory.IsDefaultCertificate());
    EXPECT_TRUE(factory.IsSelfSigned());
    // This certificate is both self-signed and the factory default. The default check comes first,
    // so the result is -26 and not the -25 that the plain self-signed one gets below.
    EXPECT_EQ(factory.ValidateCertificate(), -26) << "default wins over self-signed";

    PublicKeyContext self;
    load(self, "self");
    EXPECT_EQ(self.ValidateCertificate(), -25);

    // A fresh CA is known to no CA file and to none of OpenSSL's default locations.
    PublicKeyContext leaf;
    load(leaf, "leaf");
    EXPECT_FALSE(leaf.IsSelfSigned());
    // The leaf is neither default nor self-signed, so validation gets as far as looking for its
    // issuer, and -27 says that none was found.
    EXPECT_EQ(leaf.ValidateCertificate(), -27);

    // OpenSSL's default locations are consulted too (its SSL_CERT_FILE names the test CA here).
    setenv("SSL_CERT_FILE", path("ca.crt").toUtf8().constData(), 1);
    // The same context that failed above now passes, so the result is worked out on each call and
    // not remembered.
    EXPECT_EQ(leaf.ValidateCertificate(), 0);
    // The variable belongs to the whole process and would make the test CA trusted in later tests
    // too.
    unsetenv("SSL_CERT_FILE");
}

TEST_F(Certificates, PrivateKeysFromPemPkcs8AndPkcs12)
{
    makeSelfSigned("c", kRsa2048, "/CN=client");
    makeKey("other", kRsa2048);
    const QByteArray cert = der("c");
    const QByteArray key = readFile(path("c.key"));
    const QByteArray otherKey = readFile(path("other.key"));
    // Converts the same key to password-protected binary PKCS#8, so all forms tested here can be
    // matched with the one certificate.
    const QByteArray pkcs8 =
        opensslTool({"pkcs8", "-topk8", "-in", path("c.key"), "-outform", "DER", "-v2",
                     "aes-256-cbc", "-passout", "pass:kp-secret"});
    opensslTool({"pkcs12", "-export", "-in", path("c.crt"), "-inkey", path("c.key"), "-out",
                 path("c.pfx"), "-passout", "pass:pfx-secret"});
    const QByteArray pfx = readFile(path("c.pfx"));

    PublicKeyContext early;
    // The key cannot come first: it is checked against the certificate, and without one the import
    // is refused with -20.
    EXPECT_EQ(early.ImportPrivateKey(key.constData(), key.size(), nullptr, kFormatDetect), -20);

    PublicKeyContext pem;
    ASSERT_EQ(pem.ImportCertificate(cert.constData(), cert.size(), kFormatDer), 0);
    EXPECT_FALSE(pem.HasPrivateKey());
    ASSERT_EQ(pem.ImportPrivateKey(key.constData(), key.size(), nullptr, kFormatDetect), 0);
    EXPECT_TRUE(pem.HasPrivateKey());
    // Even the identical key is refused the second time, the same rule that applies to
    // certificates.
    EXPECT_EQ(pem.ImportPrivateKey(key.constData(), key.size(), nullptr, kFormatDetect), -20);

    PublicKeyContext mismatch;
    // The other key is valid in itself and fails only because it does not belong to this
    // certificate.
    ASSERT_EQ(mismatch.ImportCertificate(cert.constData(), cert.size(), kFormatDer), 0);
    EXPECT_EQ(
        mismatch.ImportPrivateKey(otherKey.constData(), otherKey.size(), nullptr, kFormatDetect),
        -3);

    struct {
        const char* password;
        int rc;
    } p8cases[] = {{"kp-secret", 0}, {"wrong", -3}, {nullptr, -3}};
    // A wrong password and a missing one both give -3, the code used for unreadable data, so a
    // caller cannot tell these cases apart by the result.
    for (const auto& c : p8cases) {
        PublicKeyContext ctx;
        ASSERT_EQ(ctx.ImportCertificate(cert.constData(), cert.size(), kFormatDer), 0);
        EXPECT_EQ(ctx.ImportPrivateKey(pkcs8.constData(), pkcs8.size(), c.password, kFormatDetect),
                  c.rc)
            << (c.password ? c.password : "(none)");
    }

    PublicKeyContext bundle;
    // A bundle goes into an empty context and brings the certificate and its key together, so no
    // earlier certificate import is needed.
    ASSERT_EQ(bundle.ImportPFX(pfx.constData(), pfx.size(), "pfx-secret", kFormatDer), 0);
    EXPECT_TRUE(bundle.HasCertificate());
    EXPECT_TRUE(bundle.HasPrivateKey());
    EXPECT_EQ(bundle.GetAlgorithm(), kAlgRsa2048);
    EXPECT_EQ(bundle.ImportPFX(pfx.constData(), pfx.size(), "pfx-secret", kFormatDer), -20);

    PublicKeyContext wrong;
    EXPECT_EQ(wrong.ImportPFX(pfx.constData(), pfx.size(), "nope", kFormatDer), -3);
    // A failed bundle import leaves nothing behind in the context.
    EXPECT_FALSE(wrong.HasCertificate());

    // A PEM-armoured bundle is refused before OpenSSL sees it.
    const QByteArray armoured =
        "-----BEGIN PKCS12-----\n" + pfx.toBase64() + "\n-----END PKCS12-----\n";
    PublicKeyContext pemPfx;
    EXPECT_EQ(pemPfx.ImportPFX(armoured.constData(), armoured.size(), "pfx-secret", kFormatDetect),
              -3);

    PublicKeyContext chip;
    // Both ways of getting a key from elsewhere answer -4, which is also the result of encrypting
    // with an EC key in the next test.
    EXPECT_EQ(chip.UseChipCard(), -4);
    EXPECT_EQ(chip.ImportNamedCertificate("any"), -4);
}

TEST_F(Certificates, SignaturesAndRsaEncryptionInteroperateWithOpenSslTool)
{
    struct {
        const char* name;
        QStringList algorithm;
        size_t signatureSize;
    } keys[] = {{"rsa", kRsa2048, 256}, {"ec", kEcP384, 104}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        makeSelfSigned(k.name, k.algorithm, QString("/CN=%1").arg(k.name));
        const QByteArray cert = der(k.name);
        const QByteArray key = readFile(path(QString(k.name) + ".key"));
        PublicKeyContext ctx;
        ASSERT_EQ(ctx.ImportCertificate(cert.constData(), cert.size(), kFormatDer), 0);
        EXPECT_EQ(ctx.GetSignatureSize(), k.signatureSize);
        opensslTool({"x509", "-in", path(QString(k.name) + ".crt"), "-pubkey", "-noout", "-out",
                     path(QString(k.name) + ".pub")});

        // The tool signs SHA-512 of a message; we verify over the digest.
        const QByteArray message("controller ECDH public key bytes");
        writeFile(path("msg"), message);
        opensslTool({"dgst", "-sha512", "-sign", path(QString(k.name) + ".key"), "-out",
                     path("msg.sig"), path("msg")});
        QByteArray sig = readFile(path("msg.sig"));
        uint8_t digest[64];
        // The tool hashes the message itself, whereas VerifyMsgDigest expects the finished digest,
        // so it is computed here first.
        ASSERT_EQ(ComputeDigest(kAlgSha512, message.constData(), message.size(), digest, 64), 0);
        EXPECT_EQ(ctx.VerifyMsgDigest(kAlgSha512, digest, 64, sig.constData(), sig.size()), 0);
        // One changed bit must be enough to fail; -22 marks a signature that does not match.
        digest[0] ^= 1;
        EXPECT_EQ(ctx.VerifyMsgDigest(kAlgSha512, digest, 64, sig.constData(), sig.size()), -22);

        // We sign a SHA-384 digest; the tool verifies it.
        uint8_t d384[48];
        ASSERT_EQ(ComputeDigest(kAlgSha384, message.constData(), message.size(), d384, 48), 0);
        uint8_t ours[512];
        size_t oursLen = sizeof ours;
        // Verifying needed just the certificate, but signing needs the private key, which is
        // imported on the next line.
        EXPECT_EQ(ctx.SignMsgDigest(kAlgSha384, d384, 48, ours, &oursLen), -20) << "no key yet";
        ASSERT_EQ(ctx.ImportPrivateKey(key.constData(), key.size(), nullptr, kFormatDetect), 0);
        ASSERT_EQ(ctx.SignMsgDigest(kAlgSha384, d384, 48, ours, &oursLen), 0);
        writeFile(path("ours.sig"), QByteArray(reinterpret_cast<char*>(ours), oursLen));
        // Called directly and not through opensslTool, so that a rejected signature is reported
        // together with the tool's normal output, where it prints the outcome.
        RunResult v = run("openssl", {"dgst", "-sha384", "-verify", path(QString(k.name) + ".pub"),
                                      "-signature", path("ours.sig"), path("msg")});
        EXPECT_EQ(v.exitCode, 0) << v.out.toStdString() << v.err.toStdString();
        EXPECT_EQ(ctx.VerifyMsgDigest(kAlgSha384, d384, 48, ours, oursLen), 0);
    }

    // RSA key transport: we encrypt with the certificate, the tool decrypts with the key.
    PublicKeyContext rsa;
    // Reuses the RSA files that the loop above made, so this part has to come after it.
    const QByteArray cert = der("rsa");
    ASSERT_EQ(rsa.ImportCertificate(cert.constData(), cert.size(), kFormatDer), 0);
    const QByteArray secret =
        QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    uint8_t enc[256];
    // RSA output is as long as the key, 256 bytes here, so room for 255 is refused with -18 before
    // the real call.
    size_t encLen = 255;
    EXPECT_EQ(rsa.Encrypt(secret.constData(), secret.size(), enc, &encLen), -18);
    encLen = sizeof enc;
    ASSERT_EQ(rsa.Encrypt(secret.constData(), secret.size(), enc, &encLen), 0);
    ASSERT_EQ(encLen, 256u);
    writeFile(path("enc.bin"), QByteArray(reinterpret_cast<char*>(enc), encLen));
    // No padding option is given, so the tool uses its default, PKCS#1 v1.5; Encrypt has to use
    // the same padding for this to succeed.
    EXPECT_EQ(
        opensslTool({"pkeyutl", "-decrypt", "-inkey", path("rsa.key"), "-in", path("enc.bin")}),
        secret);
    uint8_t dec[256];
    size_t decLen = sizeof dec;
    // The certificate alone is enough to encrypt but not to decrypt, so this fails until the key
    // is imported below.
    EXPECT_EQ(rsa.Decrypt(enc, encLen, dec, &decLen), -20) << "no private key";
    const QByteArray key = readFile(path("rsa.key"));
    ASSERT_EQ(rsa.ImportPrivateKey(key.constData(), key.size(), nullptr, kFormatDetect), 0);
    ASSERT_EQ(rsa.Decrypt(enc, encLen, dec, &decLen), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(dec), decLen), secret);

    PublicKeyContext ec;
    const QByteArray ecCert = der("ec");
    ASSERT_EQ(ec.ImportCertificate(ecCert.constData(), ecCert.size(), kFormatDer), 0);
    encLen = sizeof enc;
    // An EC key can sign but cannot encrypt data directly, hence -4. The empty context below gives
    // -20 instead, because there is no key at all.
    EXPECT_EQ(ec.Encrypt(secret.constData(), secret.size(), enc, &encLen), -4);
    PublicKeyContext empty;
    EXPECT_EQ(empty.Encrypt(secret.constData(), secret.size(), enc, &encLen), -20);
    EXPECT_EQ(empty.GetSignatureSize(), 0u);
}
