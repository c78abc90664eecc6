// IMPORTKEYS against the package tool's stand-in: the keys of a directory, loose and in an
// archive, land in the key store and in the agent's key record; a second run imports nothing;
// an installation in progress and a file in place of the directory are refused.
#include "e2etestsupport.h"

#include <QFileInfo>
#include <gtest/gtest.h>

using namespace e2etest;
using namespace e2etest::pages;

namespace
{

const QString kWork = QStringLiteral("/var/tmp/importkeys");
const QString kGnupg = kWork + QStringLiteral("/gnupg");
const QString kKeyRecord = QStringLiteral("/opt/zuvo/.GPGimportkeys");
const QString kDone = QStringLiteral("The Import of the public keys has been successfully done.");
const QString kMalformed = QStringLiteral(
    "The Import of public keys has failed. The command was not structured correctly.");

RunResult tool(const QString& program, const QStringList& args)
{
    return zuvotest::run(program, args, std::chrono::milliseconds(120000));
}

// A signing key: its short id (8 hexadecimal digits, lower case) and its exported public half.
struct Key {
    QString id;
    QByteArray publicKey;
    QString package() const { return "gpg-pubkey-" + id; }
};

Key makeKey(const QString& name)
{
    QDir().mkpath(kGnupg);
    QFile::setPermissions(kGnupg, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const zuvotest::GpgAgentStop agent(kGnupg);
    const QStringList base{"--homedir", kGnupg,         "--batch", "--pinentry-mode",
                           "loopback",  "--passphrase", ""};
    const QString uid = name + " <" + name + "@example.com>";
    EXPECT_EQ(tool("gpg", base + QStringList{"--quick-gen-key", uid, "rsa2048", "sign", "never"})
                  .exitCode,
              0);
    Key key;
    for (const QByteArray& line :
         tool("gpg", base + QStringList{"--with-colons", "--list-keys", uid}).out.split('\n')) {
        const QList<QByteArray> f = line.split(':');
        if (f.value(0) == "pub" && f.size() > 4)
            key.id = QString::fromLatin1(f[4].right(8)).toLower();
    }
    key.publicKey = tool("gpg", base + QStringList{"--armor", "--export", uid}).out;
    return key;
}

int imports()
{
    return zuvotest::simCalls("rpm").filter(QRegularExpression("^--import ")).size();
}

QString out(const RunResult& r)
{
    return QString::fromUtf8(r.out).trimmed();
}

} // namespace

TEST(ImportKeys, LooseAndArchivedKeysOnceAndRefusals)
{
    VexaSim sim;
    START_E2E(sim);
    // A registered agent whose service runs: the runner's preparation leaves the Mode alone.
    seedPages(sim, Pages());
    if (!QFileInfo("/usr/bin/rpm").isExecutable() || !QFileInfo("/usr/bin/gpg").isExecutable())
        GTEST_SKIP() << "needs Debian's rpm and gpg (scripts/setup.sh)";
    const Key a = makeKey("loose");
    const Key b = makeKey("archived");
    ASSERT_FALSE(a.id.isEmpty());
    ASSERT_FALSE(b.id.isEmpty());
    const QString dir = kWork + "/keys";
    zuvotest::writeFile(dir + "/" + a.id.toUpper() + ".pub", a.publicKey);
    zuvotest::writeFile(kWork + "/pack/" + b.id.toUpper() + ".pub", b.publicKey);
    ASSERT_EQ(
        tool("tar", {"-czf", dir + "/keys.tar.gz", "-C", kWork + "/pack", b.id.toUpper() + ".pub"})
            .exitCode,
        0);

    RunResult r = runAgent({"-importkeys", "dir=" + dir});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(out(r), kDone);
    EXPECT_EQ(imports(), 2);
    const QString installed = QString::fromUtf8(tool("rpm", {"-q", "gpg-pubkey"}).out);
    EXPECT_TRUE(installed.contains(a.package())) << installed.toStdString();
    EXPECT_TRUE(installed.contains(b.package())) << installed.toStdString();
    const QString record = QString::fromUtf8(zuvotest::readFile(kKeyRecord));
    EXPECT_TRUE(record.contains(a.package())) << record.toStdString();
    EXPECT_TRUE(record.contains(b.package())) << record.toStdString();

    // Everything there already: success without an import.
    r = runAgent({"-importkeys", "dir=" + dir});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(out(r), kDone);
    EXPECT_EQ(imports(), 2);

    // Of two directories the last one counts; a staging request does not refuse.
    const QString empty = kWork + "/empty";
    QDir().mkpath(empty);
    Pages staging;
    staging.settings = R"({"RequestStatus":"Staging"})";
    seedPages(sim, staging);
    r = runAgent({"-importkeys", "dir=" + empty + " dir=" + dir});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(out(r), kDone);
    r = runAgent({"-importkeys", "dir=" + dir + " dir=" + empty});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(out(r), "The Import of public keys has failed. Check Logs for more details.");
    EXPECT_EQ(imports(), 2);

    // A file where the directory belongs.
    r = runAgent({"-importkeys", "dir=" + dir + "/keys.tar.gz"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(out(r), kMalformed);

    // An installation in progress.
    Pages installing;
    installing.settings = R"({"RequestStatus":"Installing"})";
    seedPages(sim, installing);
    r = runAgent({"-importkeys", "dir=" + dir});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(out(r), "The Import of public keys has failed since the status is Installing.\n" +
                          kMalformed);
    EXPECT_EQ(imports(), 2);
}
