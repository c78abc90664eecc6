// Throwaway trust anchors for the verifier's tests: a resource bundle built with rcc from files
// the test makes, gpg keys that sign tiny RPMs, and an RSA key that signs hash files. Nothing
// is taken from elsewhere; everything lives in the test's sandbox.
#pragma once

#include "cryptotestsupport.h"
#include "securityutilitylinux.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QMap>

#include <gtest/gtest.h>

namespace securitytest
{

const QString kWork = QStringLiteral("/var/tmp/verifier");
const QString kGnupg = kWork + "/gnupg";
const QByteArray kSignatureMarker("RIZEVAV\0", 8);

inline zuvotest::RunResult tool(const QString& program, const QStringList& args)
{
    return zuvotest::run(program, args, std::chrono::milliseconds(120000));
}

// Compiles the files (name -> content) into <dir>/trust.rcc, as the data target does.
inline bool makeBundle(const QString& dir, const QMap<QString, QByteArray>& files)
{
    QDir().mkpath(dir + "/src");
    QByteArray qrc = "<!DOCTYPE RCC><RCC version=\"1.0\"><qresource prefix=\"/\">\n";
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QString path = dir + "/src/" + it.key();
        zuvotest::writeFile(path, it.value());
        qrc += "<file alias=\"" + it.key().toUtf8() + "\">" + path.toUtf8() + "</file>\n";
    }
    qrc += "</qresource></RCC>\n";
    zuvotest::writeFile(dir + "/trust.qrc", qrc);
    const zuvotest::RunResult r =
        tool(QStringLiteral(ZUVO_RCC), {"--binary", "-o", dir + "/trust.rcc", dir + "/trust.qrc"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return r.exitCode == 0;
}

inline QByteArray sha512Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
}

// A gpg signing key: its 8-digit short id, the version rpm gives its key package, the
// exported public half.
struct GpgKey {
    QString uid;
    QString id;
    QString version;
    QByteArray publicKey;
    QString packageName() const { return "gpg-pubkey-" + id + "-" + version; }
};

inline GpgKey makeGpgKey(const QString& name)
{
    QDir().mkpath(kGnupg);
    QFile::setPermissions(kGnupg, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const zuvotest::GpgAgentStop agent(kGnupg);
    GpgKey key;
    key.uid = name + " <" + name + "@example.com>";
    const QStringList base{"--homedir", kGnupg,         "--batch", "--pinentry-mode",
                           "loopback",  "--passphrase", ""};
    zuvotest::RunResult r =
        tool("gpg", base + QStringList{"--quick-gen-key", key.uid, "rsa2048", "sign", "never"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = tool("gpg", base + QStringList{"--with-colons", "--list-keys", key.uid});
    for (const QByteArray& line : r.out.split('\n')) {
        const QList<QByteArray> f = line.split(':');
        if (f.value(0) == "pub" && f.size() > 5) {
            key.id = QString::fromLatin1(f[4].right(8)).toLower();
            key.version = QString("%1").arg(f[5].toULongLong(), 8, 16, QChar('0'));
        }
    }
    key.publicKey = tool("gpg", base + QStringList{"--armor", "--export", key.uid}).out;
    EXPECT_FALSE(key.id.isEmpty());
    return key;
}

// gpg for rpmsign that makes every signature after the first with another key: rpmsign
// --rpmv3 then writes a header signature of the first key and a header-and-payload signature of
// the second.
inline QString secondSignerGpg(const GpgKey& second)
{
    const QString script = kWork + "/gpg-second-signer";
    const QByteArray secondUid = "'" + second.uid.toUtf8() + "'";
    zuvotest::writeFile(script, "#!/bin/sh\n"
                                "count=$(cat \"$0.count\" 2>/dev/null || echo 0)\n"
                                "echo $((count + 1)) > \"$0.count\"\n"
                                "first=1\n"
                                "for a in \"$@\"; do\n"
                                "    if [ \"$first\" = 1 ]; then set --; first=0; fi\n"
                                "    if [ \"$prev\" = -u ] && [ \"$count\" -gt 0 ]; then\n"
                                "        a=" +
                                    secondUid +
                                    "\n"
                                    "    fi\n"
                                    "    set -- \"$@\" \"$a\"\n"
                                    "    prev=$a\n"
                                    "done\n"
                                    "exec /usr/bin/gpg \"$@\"\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::remove(script + ".count");
    return script;
}

// A tiny package, signed by the key when one is given, and also by a second one when given.
inline QString makeRpm(const QString& dir, const QString& name, const GpgKey* signer,
                       const QByteArray& description = "t", const GpgKey* second = nullptr)
{
    const QString top = kWork + "/rpmbuild-" + name;
    QDir().mkpath(top + "/SPECS");
    zuvotest::writeFile(
        top + "/SPECS/p.spec",
        "Name: " + name.toUtf8() +
            "\nVersion: 1\nRelease: 1\nSummary: t\nLicense: none\nBuildArch: noarch\n"
            "%description\n" +
            description + "\n%files\n");
    zuvotest::RunResult r =
        tool("/usr/bin/rpmbuild", {"--define", "_topdir " + top, "-bb", top + "/SPECS/p.spec"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString out = dir + "/" + name + ".rpm";
    QFile::remove(out);
    EXPECT_TRUE(QFile::copy(top + "/RPMS/noarch/" + name + "-1-1.noarch.rpm", out));
    if (signer) {
        const zuvotest::GpgAgentStop agent(kGnupg);
        const QString gpg = second ? secondSignerGpg(*second) : QString("/usr/bin/gpg");
        QStringList arguments{
            "--define", "__gpg " + gpg,
            "--define", "_gpg_path " + kGnupg,
            "--define", "_gpg_name " + signer->uid,
            "--define", "_gpg_sign_cmd_extra_args --batch --pinentry-mode loopback --passphrase ''",
            "--addsign"};
        if (second)
            arguments << "--rpmv3";
        r = tool("/usr/bin/rpmsign", arguments << out);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    }
    return out;
}

// The packages a signature check must tell apart, in dir as "<case>.rpm": only the last is
// signed by the trusted key alone. "doubly" is signed by it and by a key in the package
// database that is not trusted, so the package tool calls it good.
struct SignatureCase {
    QString name;
    QString path;
    bool trusted;
};

inline QList<SignatureCase> makeSignatureCases(const QString& dir, const GpgKey& trusted)
{
    const GpgKey stranger = makeGpgKey("unknown");
    const GpgKey cosigner = makeGpgKey("cosigner");
    zuvotest::writeFile(kWork + "/cosigner.pub", cosigner.publicKey);
    EXPECT_EQ(tool("rpm", {"--import", kWork + "/cosigner.pub"}).exitCode, 0);
    QList<SignatureCase> cases{
        {"doubly", makeRpm(dir, "doubly", &trusted, "t", &cosigner), false},
        {"unsigned", makeRpm(dir, "unsigned", nullptr), false},
        {"forged",
         makeRpm(dir, "forged", nullptr,
                 "Nothing here is signed. signature Key ID 00000000" + trusted.id.toUtf8()),
         false},
        {"stranger", makeRpm(dir, "stranger", &stranger), false},
        {"trusted", makeRpm(dir, "trusted", &trusted), true}};
    // Signing started the key agent; it must not outlive the helper.
    tool("gpgconf", {"--homedir", kGnupg, "--kill", "gpg-agent"});
    return cases;
}

// An RSA key pair for the signed hash files; the public half as SubjectPublicKeyInfo and as
// PKCS #1.
struct RsaKey {
    QString privatePath;
    QByteArray spki;
    QByteArray pkcs1;
};

inline RsaKey makeRsaKey(const QString& name)
{
    RsaKey key;
    QDir().mkpath(kWork);
    key.privatePath = kWork + "/" + name + ".key";
    EXPECT_EQ(cryptotest::openssl({"genrsa", "-out", key.privatePath, "2048"}).exitCode, 0);
    key.spki = cryptotest::openssl({"rsa", "-in", key.privatePath, "-pubout"}).out;
    key.pkcs1 = cryptotest::openssl({"rsa", "-in", key.privatePath, "-RSAPublicKey_out"}).out;
    return key;
}

// The signature file of the signed layout over the file's content.
inline QByteArray compsig(const RsaKey& key, const QByteArray& content)
{
    const QByteArray tail("signed tail\n");
    zuvotest::writeFile(kWork + "/signed.bin", kSignatureMarker + tail + content);
    const zuvotest::RunResult r =
        cryptotest::openssl({"dgst", "-sha512", "-sign", key.privatePath, "-out",
                             kWork + "/signature.bin", kWork + "/signed.bin"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return "Component: x\nSignature: " + zuvotest::readFile(kWork + "/signature.bin").toBase64() +
           "\nFingerprint Length: 64\nFingerprint: 0a1b2c3d\n" + kSignatureMarker + tail;
}

} // namespace securitytest
