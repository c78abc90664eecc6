// The verifier of staged content against throwaway trust anchors: a bundle compiled at test
// time, gpg keys signing tiny RPMs through Debian's rpm behind the stand-in, an RSA key
// signing the update manager's hash files.
#include "securityutilitylinux.h"

#include "securitytestsupport.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace securitytest;
using cryptotest::logPos;
using zuvotest::readFile;
using zuvotest::writeFile;

namespace
{

const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
const QString kBundle = kWork + "/bundle";
// The order matters: the aggregate test changes korm_bin_x64 and expects korm_service_x64, which
// follows it, not to be reached.
const QStringList kKormFiles{"gatherlogs.sh",           "x64/wzoncfg",
                             "x64/korm_bin_x64",        "x64/korm_service_x64",
                             "x64/korm_drop_table_x64", "x64/libwzoncfg64.so",
                             "x64/korm_migration_x64"};

// Shared ground for the verifier's tests. A test stages files, collects the list lines that
// stage() returns, puts them with keys into a bundle through install(), and then asks the verifier
// for its verdict, where 0 means passed and 1 means failed.
class SecurityUtility : public ::testing::Test
{
public:
    void SetUp() override
    {
        REQUIRE_CRYPTO_LOADED();
        // The tests build and sign real packages, so without both tools they are skipped and not
        // failed.
        if (!QFileInfo("/usr/bin/rpm").isExecutable() ||
            !QFileInfo("/usr/bin/rpmbuild").isExecutable())
            GTEST_SKIP() << "needs Debian's rpm (scripts/setup.sh)";
        QDir().mkpath(kStaging);
    }
    // Registration goes through static functions and outlasts the verifier object. Without this, a
    // later test such as WithoutABundleEveryCheckFails would find the anchors of an earlier one.
    void TearDown() override { CSecurityUtilityLinux::unregisterTrustAnchors(); }

    // The staged file's name and content, and its line of a sha512sum list.
    static QByteArray stage(const QString& name, const QByteArray& content)
    {
        // The write and the list line use the same bytes, so the line is true when returned. Tests
        // that want a mismatch ignore it and keep an older line, or list another hash for the
        // name.
        writeFile(kStaging + "/" + name, content);
        return sha512Hex(content) + "  " + name.toUtf8() + "\n";
    }

    // Text of trust.index: a "#" line the reader has to skip, then one "id version" pair per key,
    // both as 8 hex digits.
    static QByteArray index(const QList<GpgKey>& keys)
    {
        QByteArray text = "# known keys\n";
        for (const GpgKey& k : keys)
            text += k.id.toUtf8() + " " + k.version.toUtf8() + "\n";
        return text;
    }

    // The assertions return only from this helper. A failure is recorded, but the calling test
    // goes on with whatever is registered.
    static void install(const QMap<QString, QByteArray>& files)
    {
        ASSERT_TRUE(makeBundle(kBundle, files));
        ASSERT_TRUE(CSecurityUtilityLinux::registerTrustAnchors(kBundle));
    }

    // Position of a message logged after the mark (a length of the squeezed log), -1 if none.
    static int logMark() { return cryptotest::squeezed(cryptotest::logText()).size(); }
    // The mark has to come from logMark(), since offsets into the raw log would not fit the
    // squeezed text. With a mark of 500, a message that starts at 480 gives -1, so an old message
    // can't satisfy a check on a later call.
    static int logPosAfter(int mark, const QString& text)
    {
        return cryptotest::squeezed(cryptotest::logText())
            .indexOf(cryptotest::squeezed(text), mark);
    }

    // Counts the recorded rpm calls whose argument text begins with the word; an option further
    // along the command does not count.
    static int rpmCalls(const QString& word)
    {
        int n = 0;
        for (const QString& call : zuvotest::simCalls("rpm"))
            n += call.startsWith(word) ? 1 : 0;
        return n;
    }

    CSecurityUtilityLinux verifier;
};

// Only xa.scexe has its true hash in the bundle. The name a.scexe is also the tail of xa.scexe, so
// a plain search for "a.scexe: OK" would hit the line about the other file and pass a component
// whose hash is wrong.
TEST_F(SecurityUtility, ComponentsPassOnlyByTheBundlesHashList)
{
    const QByteArray wrong = sha512Hex("something else");
    QByteArray bundleList = stage("xa.scexe", "xa");
    stage("a.scexe", "a");
    stage("b.scexe", "b");
    bundleList += wrong + "  a.scexe\n" + wrong + "  b.scexe\n";
    // The image's own list vouches for everything and must not count.
    writeFile(kStaging + "/trvUnsignedComponents.sha512", sha512Hex("xa") + "  xa.scexe\n" +
                                                              sha512Hex("a") + "  a.scexe\n" +
                                                              sha512Hex("b") + "  b.scexe\n");
    install({{"trvUnsignedComponents.sha512", bundleList}});

    // Listed names are relative to the staging directory, yet the check must not change directory
    // for the whole process to resolve them.
    const QString before = QDir::currentPath();
    EXPECT_EQ(verifier.verifyStagedComponents(kStaging), 1);
    EXPECT_GE(
        logPos("The verification failed. The components not verified are=[a.scexe##b.scexe]."), 0)
        << "\"xa.scexe: OK\" passes xa.scexe only";
    EXPECT_GE(logPos("SHA512SUM verification of SCEXEs has failed."), 0);
    EXPECT_EQ(QDir::currentPath(), before) << "the process's working directory stays where it was";

    // A component the report does not name stays unverified; listed and good ones pass.
    EXPECT_EQ(verifier.verifyByChecksum({"xa.scexe", "c.scexe"}), 1);
    EXPECT_GE(logPos("The component [c.scexe] was not found in the RPM checksig command output."),
              0);
    // Succeeds right after a failed run on the same object, so an earlier failure does not stick
    // to the verifier.
    EXPECT_EQ(verifier.verifyByChecksum({"xa.scexe"}), 0);
    EXPECT_GE(logPos("The verification of the entire component list has succeeded."), 0);
}

// Everything staged here agrees with the lists staged beside it, so a check that fell back on the
// image's own lists would pass. Each one has to fail for want of a registered bundle.
TEST_F(SecurityUtility, WithoutABundleEveryCheckFails)
{
    stage("a.scexe", "a");
    writeFile(kStaging + "/trvUnsignedComponents.sha512", sha512Hex("a") + "  a.scexe\n");
    writeFile(kStaging + "/korm800_b1.txt", "");
    // The inner stage() call runs first: it writes gatherlogs.sh and returns the line that becomes
    // the staged list.
    writeFile(kStaging + "/korm800.sha512", stage("gatherlogs.sh", "#!/bin/sh\n"));
    EXPECT_FALSE(CSecurityUtilityLinux::registerTrustAnchors(kWork + "/none"));

    EXPECT_EQ(verifier.verifyStagedComponents(kStaging), 1);
    EXPECT_GE(logPos("The SHA512 file=[trvUnsignedComponents.sha512] could not be copied to the "
                     "stagingDirectory=[" +
                     kStaging + "]. Verification will fail."),
              0);
    EXPECT_EQ(verifier.verifyUpdateManagerFiles(kStaging), 1);
    EXPECT_EQ(verifier.importKnownKeys(), 1);
    const QString rpm = makeRpm(kStaging, "x", nullptr);
    EXPECT_EQ(verifier.checkComponentKnownKey(rpm), 1) << "no known key, no match";
    EXPECT_EQ(verifier.rpmChecksig(rpm), 1);
}

// Three packages take three routes: good.rpm passes by its signer, plain.rpm by the bundle's hash
// list, and other.rpm by neither until its key is brought in as the operator's.
TEST_F(SecurityUtility, RpmsPassByTrustedSignerOrHashList)
{
    const GpgKey k1 = makeGpgKey("known1");
    const GpgKey k2 = makeGpgKey("known2");
    const GpgKey k3 = makeGpgKey("known3");
    const GpgKey k4 = makeGpgKey("known4");
    const GpgKey stranger = makeGpgKey("stranger");
    const QString good = makeRpm(kStaging, "good", &k2);
    const QString unsignedRpm = makeRpm(kStaging, "plain", nullptr);
    const QString untrusted = makeRpm(kStaging, "other", &stranger);
    // The helpers stop the gpg agent they started: none outlives them (an agent asked to stop
    // ends a moment later).
    EXPECT_TRUE(zuvotest::waitFor([] { return zuvotest::processesNamed("gpg-agent").isEmpty(); }))
        << zuvotest::processesNamed("gpg-agent").join(' ').toStdString();
    // The hash covers the finished package file, so the package must be built before the bundle is
    // put together.
    QMap<QString, QByteArray> files{
        {"trust.index", index({k1, k2, k3, k4})},
        {"trvUnsignedComponents.sha512", sha512Hex(readFile(unsignedRpm)) + "  plain.rpm\n"}};
    // Key files are named by the id in capitals, while the index and the package names carry it in
    // small letters.
    for (const GpgKey& k : {k1, k2, k3, k4})
        files.insert(k.id.toUpper() + ".pub", k.publicKey);
    install(files);
    // The file has to exist, even empty, before keys can be recorded. When it is missing, no key
    // is trusted, as ImportedKeysFileAndKnownKeyCopies shows.
    writeFile(CSecurityUtilityLinux::importedKeysFile(), "");

    EXPECT_EQ(verifier.verifyStagedComponents(kStaging), 1);
    EXPECT_GE(logPos("Keys [" + k1.id.toUpper() + ".pub, " + k2.id.toUpper() + ".pub, " +
                     k3.id.toUpper() + ".pub, " + k4.id.toUpper() +
                     ".pub] are not installed on the system, will be imported."),
              0);
    EXPECT_GE(logPos("Signer information for the component=[good.rpm] verified."), 0);
    // The two are plain.rpm and other.rpm; good.rpm has already passed and is not hashed.
    EXPECT_GE(
        logPos(
            "2 components could not be verified through signature; verifying them using checksum"),
        0);
    EXPECT_GE(logPos("The verification failed. The components not verified are=[other.rpm]."), 0);
    EXPECT_EQ(readFile(CSecurityUtilityLinux::importedKeysFile()),
              (k1.packageName() + ";" + k2.packageName() + ";" + k3.packageName() + ";" +
               k4.packageName() + ";")
                  .toUtf8());
    // All four keys go in with a single rpm call.
    EXPECT_EQ(rpmCalls("--import"), 1);
    EXPECT_TRUE(QFileInfo(kStaging + "/keys").isDir());
    EXPECT_TRUE(QDir("/opt/zuvo/tmp").entryList({".trust-*"}, QDir::Files | QDir::Hidden).isEmpty())
        << "the private copies of the anchors are removed";

    // Keys in place: no second import. The self-update check wants a trusted signer.
    EXPECT_EQ(verifier.importKnownKeys(), 0);
    EXPECT_EQ(rpmCalls("--import"), 1);
    EXPECT_EQ(verifier.rpmChecksig(good), 0);
    EXPECT_EQ(verifier.rpmChecksig(unsignedRpm), 1) << "\"digests OK\" is no signature";
    EXPECT_EQ(verifier.rpmChecksig(untrusted), 1);
    EXPECT_EQ(verifier.checkComponentKnownKey(good), 0);
    EXPECT_EQ(verifier.checkComponentKnownKey(untrusted), 1);

    // The stranger's key in the package database but not trusted: a good signature is not enough.
    writeFile(kWork + "/stranger.pub", stranger.publicKey);
    // This import reaches the package database only and leaves the verifier's own file of imported
    // keys as it was. The two must stay distinct for the next check to mean anything.
    ASSERT_EQ(tool("rpm", {"--import", kWork + "/stranger.pub"}).exitCode, 0);
    EXPECT_EQ(verifier.rpmChecksig(untrusted), 1);
    EXPECT_GE(
        logPos("Signer information for the component=[" + untrusted +
               "] not available in the list of verified WZE public keys. Verification failed."),
        0);

    // Imported as the operator's key, it passes like the known ones.
    const QString keyDir = kWork + "/operatorkeys";
    writeFile(keyDir + "/" + stranger.id.toUpper() + ".pub", stranger.publicKey);
    writeFile(keyDir + "/" + k1.id.toUpper() + ".pub", k1.publicKey);
    // The directory holds one key already known and one new one. k1 is dropped from the list, and
    // only the stranger's key is imported and recorded.
    EXPECT_EQ(verifier.copyPublicKeyTarball(keyDir, true), 0);
    EXPECT_GE(logPos("Removed the key=[" + k1.id.toUpper() + ".pub] from the list"), 0);
    EXPECT_GE(logPos("Successfully written key=[" + stranger.packageName() + "] into GPG key file"),
              0);
    EXPECT_EQ(verifier.rpmChecksig(untrusted), 0);
    // Now all three pass: good.rpm and other.rpm by their signers, plain.rpm still by its hash.
    EXPECT_EQ(verifier.verifyStagedComponents(kStaging), 0);
    EXPECT_EQ(verifier.copyPublicKeyTarball(keyDir, true), 0);
    EXPECT_GE(logPos("Found no new keys to import from the input set of public keys"), 0);
}

// A package counts as signed only by a good signature of a trusted key, whatever its own
// information says; the hash list vouches for none of these.
TEST_F(SecurityUtility, OnlyAGoodSignatureOfATrustedKeyPasses)
{
    const GpgKey known = makeGpgKey("known1");
    const QString packages = kWork + "/packages";
    QDir().mkpath(packages);
    const QList<SignatureCase> cases = makeSignatureCases(packages, known);
    install({{"trust.index", index({known})},
             {known.id.toUpper() + ".pub", known.publicKey},
             {"trvUnsignedComponents.sha512", sha512Hex("other") + "  other.rpm\n"}});
    writeFile(CSecurityUtilityLinux::importedKeysFile(), "");
    // The known key imported first, so that the trusted package's signature can be checked.
    ASSERT_EQ(verifier.importKnownKeys(), 0);

    // Each package gets a staging directory of its own, because verifyStagedComponents gives one
    // result for the whole directory and a single bad package would hide the verdict on the
    // others. All four entry points have to agree on every case.
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const int expected = c.trusted ? 0 : 1;
        const QString staging = "/opt/zuvo/tmp/staging-" + c.name;
        QDir().mkpath(staging);
        const QString staged = staging + "/" + c.name + ".rpm";
        ASSERT_TRUE(QFile::copy(c.path, staged));
        EXPECT_EQ(verifier.verifyStagedComponents(staging), expected);
        EXPECT_EQ(verifier.rpmChecksig(staged), expected);
        EXPECT_EQ(verifier.checkComponentKnownKey(staged), expected);
        // The signer alone, from the signature header whatever the tool's report said.
        EXPECT_EQ(verifier.verifyRpmSigner(staged), expected);
    }
    // The forged package's description contains the words "signature Key ID" followed by the
    // trusted id. A search through all the printed package information would take that text for a
    // signer.
    EXPECT_GE(logPos("Unable to determine Signer Information for component [/opt/zuvo/tmp/"
                     "staging-forged/forged.rpm]. Could not find KEY ID to parse."),
              0)
        << "the forged description is no signature";
}

// The tool's result lines are bound to the packages by their whole paths: a staged name that
// prints a good line for another package is refused, a package passes only when no line about
// it says otherwise, and ".rpm" is matched in any case.
TEST_F(SecurityUtility, ResultLinesAreBoundToTheWholePackageName)
{
    const GpgKey known = makeGpgKey("known1");
    const QString packages = kWork + "/packages";
    QDir().mkpath(packages);
    const QString good = makeRpm(packages, "good", &known);
    // Signed, then changed: the tool reports its digests as not OK.
    const QString changed = makeRpm(packages, "changed", &known);
    {
        // Changes the last byte in place and keeps the size. Reading moves the position on, hence
        // the second seek, and XOR with a nonzero value is sure to alter the byte: 0x00 becomes
        // 0x55. The enclosing block closes the file, so the change is on disk before the package
        // is copied.
        QFile f(changed);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(f.size() - 1));
        const char last = f.read(1).at(0);
        ASSERT_TRUE(f.seek(f.size() - 1));
        f.write(QByteArray(1, char(last ^ 0x55)));
    }
    install({{"trust.index", index({known})},
             {known.id.toUpper() + ".pub", known.publicKey},
             {"trvUnsignedComponents.sha512", sha512Hex("other") + "  other.rpm\n"}});
    writeFile(CSecurityUtilityLinux::importedKeysFile(), "");
    ASSERT_EQ(verifier.importKnownKeys(), 0);

    // The message that would show the changed x.rpm had been accepted. The first two rows require
    // that it is never logged.
    const QString passedChecksig = "Checksig verification of x.rpm has been completed successfully";
    // Each row fills a fresh staging directory. In the first, the tool's output for the second
    // package would begin with "x.rpm: digests signatures OK" on a line of its own, which reads as
    // a good result for the changed x.rpm. In the third, the line about "x.rpm: y.rpm" also starts
    // with "x.rpm: " but must not count against x.rpm.
    const struct {
        const char* name;
        QMap<QString, QString> staged; // name in the staging directory -> package
        int expected;
        QString logged;
        QString notLogged;
    } cases[] = {
        {"a name printing a good line for another",
         {{"x.rpm", changed}, {"x.rpm: digests signatures OK\ny.rpm", good}},
         1,
         "The package name [x.rpm: digests signatures OK\\x0ay.rpm] holds a control character. "
         "Verification failed.",
         passedChecksig},
        {"a changed package", {{"x.rpm", changed}}, 1, QString(), passedChecksig},
        {"names that begin alike",
         {{"x.rpm", good}, {"x.rpm: y.rpm", good}},
         0,
         "Signer information for the component=[x.rpm: y.rpm] verified.",
         QString()},
        {"capitals",
         {{"UP.RPM", good}},
         0,
         "Signer information for the component=[UP.RPM] verified.",
         QString()},
        {"mixed case",
         {{"Up.Rpm", good}},
         0,
         "Signer information for the component=[Up.Rpm] verified.",
         QString()},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString staging = QString("/opt/zuvo/tmp/staging-%1").arg(++row);
        QDir().mkpath(staging);
        for (auto it = c.staged.begin(); it != c.staged.end(); ++it)
            ASSERT_TRUE(QFile::copy(it.value(), staging + "/" + it.key()));
        // Several rows use the name x.rpm, so each one searches only what was logged after its own
        // mark.
        const int mark = logMark();
        EXPECT_EQ(verifier.verifyStagedComponents(staging), c.expected);
        if (!c.logged.isEmpty()) {
            EXPECT_GE(logPosAfter(mark, c.logged), 0);
        }
        if (!c.notLogged.isEmpty()) {
            EXPECT_LT(logPosAfter(mark, c.notLogged), 0);
        }
    }
    // The check of a single package has to reach the same verdicts as the staged run.
    EXPECT_EQ(verifier.rpmChecksig(changed), 1);
    EXPECT_EQ(verifier.rpmChecksig(good), 0);
}

TEST_F(SecurityUtility, ImportedKeysFileAndKnownKeyCopies)
{
    const GpgKey k1 = makeGpgKey("known1");
    // Four entries made from one real key. The last three get the invented ids 01000000, 02000000
    // and 03000000, for which the bundle has no key file.
    QList<GpgKey> keys{k1, k1, k1, k1};
    for (int i = 1; i < 4; ++i)
        keys[i].id = QString("%1").arg(0x1000000 * i, 8, 16, QChar('0'));
    // Only the first key file is in the bundle: the second copy fails, nothing is imported.
    install({{"trust.index", index(keys)}, {k1.id.toUpper() + ".pub", k1.publicKey}});
    // Reading without the file gives an empty list and does not create the file as a side effect.
    EXPECT_EQ(verifier.readImportedKeys(), QStringList()) << "no file, no trusted key";
    EXPECT_FALSE(QFile::exists(CSecurityUtilityLinux::importedKeysFile()));

    writeFile(CSecurityUtilityLinux::importedKeysFile(), "");
    // The empty file splits into one empty string, and the known keys' package names are appended
    // behind it. On the next read the text is "n1;n2;n3;n4;", so the empty piece has moved to the
    // end. The expected list is changed below to match.
    QStringList expected{""};
    for (const GpgKey& k : keys)
        expected << k.packageName();
    EXPECT_EQ(verifier.readImportedKeys(), expected);
    expected.removeFirst();
    expected << "";
    EXPECT_EQ(verifier.readImportedKeys(), expected) << "appended once";
    EXPECT_EQ(readFile(CSecurityUtilityLinux::importedKeysFile()), (expected.join(";")).toUtf8());

    // keys[0] can be copied and keys[1] cannot. The whole import is given up before rpm is called,
    // and the copy already made is cleaned away.
    EXPECT_EQ(verifier.importKnownKeys(), 1);
    EXPECT_GE(logPos("Unable to copy source file [:/" + keys[1].id.toUpper() + ".pub" + "]"), 0);
    EXPECT_EQ(rpmCalls("--import"), 0);
    EXPECT_TRUE(
        QDir("/opt/zuvo/tmp").entryList({".trust-*"}, QDir::Files | QDir::Hidden).isEmpty());
}

// The file is written whole and renamed over, never changed in place; processes adding at the
// same time take turns, so no entry is lost.
TEST_F(SecurityUtility, ImportedKeysFileIsRewrittenWholeAndNoEntryIsLost)
{
    const QString file = CSecurityUtilityLinux::importedKeysFile();
    QDir().mkpath(QFileInfo(file).path());
    // The link's target starts with one entry, which shows both that existing entries are read
    // through the link and that the target itself is never written.
    writeFile(kWork + "/elsewhere", "gpg-pubkey-11111111-00000001;");
    ASSERT_EQ(::symlink(QFile::encodeName(kWork + "/elsewhere").constData(),
                        QFile::encodeName(file).constData()),
              0);
    ASSERT_TRUE(verifier.appendImportedKey("gpg-pubkey-0a1b2c3d-00000001"));
    EXPECT_FALSE(QFileInfo(file).isSymLink()) << "a link is replaced, not followed";
    EXPECT_EQ(readFile(kWork + "/elsewhere"), "gpg-pubkey-11111111-00000001;");
    EXPECT_EQ(readFile(file), "gpg-pubkey-11111111-00000001;gpg-pubkey-0a1b2c3d-00000001;");
    // The permission bits of the file, or 0 if it can't be examined, which never equals the
    // expected 0600.
    const auto mode = [&] {
        struct stat st;
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    };

    writeFile(file, "");
    // Starting from a wider mode makes the later check for 0600 show that rewriting sets the mode
    // and does not carry over the old one.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    constexpr int kProcesses = 4;
    constexpr int kEach = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child works with its own verifier and leaves through _exit, so it neither goes
            // on with the test nor runs the parent's exit handlers. Its exit code is the only
            // result it hands back.
            CSecurityUtilityLinux own;
            bool ok = true;
            // The append stands before "&& ok", so it still runs after an earlier one has failed.
            for (int i = 0; i < kEach; ++i)
                ok = own.appendImportedKey(QString("gpg-pubkey-%1-%2").arg(p).arg(i)) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        // Every child must have ended before the file is read, or entries still being written
        // would look lost.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    QStringList entries = QString::fromLatin1(readFile(file)).split(';');
    EXPECT_EQ(entries.takeLast(), "") << "every entry ends with \";\"";
    // 4 processes with 25 entries each give 100. A lost update would leave fewer.
    EXPECT_EQ(entries.size(), kProcesses * kEach);
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kEach; ++i)
            EXPECT_TRUE(entries.contains(QString("gpg-pubkey-%1-%2").arg(p).arg(i))) << p << i;
    EXPECT_EQ(mode(), 0600u);
    // Process 0 wrote this entry in its first round. The count stays at 101 pieces: 100 entries
    // and the empty one after the last ";".
    ASSERT_TRUE(verifier.appendImportedKey("gpg-pubkey-0-0"));
    EXPECT_EQ(QString::fromLatin1(readFile(file)).split(';').size(), kProcesses * kEach + 1)
        << "an entry already there is not added twice";
}

// Adds a signing key and a complete set of staged update manager files to the base fixture. The
// listing matches the files as first staged; each test decides how it is vouched for: signed
// directly, signed through its hash, or placed in the bundle.
class UpdateManagerFiles : public SecurityUtility
{
public:
    void SetUp() override
    {
        SecurityUtility::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be looked for here before more work is done.
        if (IsSkipped() || HasFatalFailure())
            return;
        key = makeRsaKey("maker");
        // The listing has one line per file in the order of kKormFiles, and the signatures cover
        // exactly these bytes.
        for (const QString& name : kKormFiles)
            listing += stage(name, "content of " + name.toUtf8());
    }
    RsaKey key;
    QByteArray listing;
};

TEST_F(UpdateManagerFiles, AggregateHashFileSignedByTheBundlesKey)
{
    install({{"NEWVEXA5.pem", key.spki}});
    // toUpper changes the names as well as the hashes, and the signature is made over the changed
    // text. The verifier must therefore check the signature on the bytes as they are and ignore
    // letter case only when it compares.
    writeFile(kStaging + "/korm_aggr_linux64.hash", listing.toUpper());
    writeFile(kStaging + "/korm_aggr_linux64.compsig", compsig(key, listing.toUpper()));
    writeFile(kStaging + "/korm_linux64.hash", "not looked at");
    EXPECT_EQ(verifier.verifyUpdateManagerFiles(kStaging), 0)
        << "names and hashes in any letter case";
    EXPECT_GE(logPos("Verification of x64/korm_migration_x64 has succeeded"), 0);

    // The returned line is ignored, so the signed list keeps the hash of the former content.
    stage("x64/korm_bin_x64", "tampered");
    const int mark = logMark();
    EXPECT_EQ(verifier.verifyUpdateManagerFiles(kStaging), 1);
    EXPECT_GE(logPosAfter(mark, "Verification failed for x64/korm_bin_x64"), 0);
    EXPECT_LT(logPosAfter(mark, "Verification of x64/korm_service_x64 has succeeded"), 0)
        << "no later name hashed";

    // A list signed by another key, with that key staged beside it, is refused.
    const RsaKey other = makeRsaKey("other");
    // The forged list keeps the old line for korm_bin_x64 and adds one that matches the changed
    // file. Its signature is sound, but the key is not the bundle's.
    const QByteArray forged = listing + sha512Hex("tampered") + "  x64/korm_bin_x64\n";
    writeFile(kStaging + "/korm_aggr_linux64.hash", forged);
    writeFile(kStaging + "/korm_aggr_linux64.compsig", compsig(other, forged));
    // The staged key has the same file name as the bundle's, so a lookup in the staging directory
    // would accept the forged list.
    writeFile(kStaging + "/NEWVEXA5.pem", other.spki);
    EXPECT_EQ(verifier.verifyUpdateManagerFiles(kStaging), 1);
}

// In this layout the signature covers one hash, and that hash covers the listing of all the files.
// The bundle supplies the key in its PKCS #1 form.
TEST_F(UpdateManagerFiles, OlderSignedListingHash)
{
    install({{"VEXA5.rsa", key.pkcs1}});
    QByteArray older;
    // The loop variable is a copy because replace() changes it. Whether the content gets the old
    // or the new name depends on the order in which the arguments are evaluated, which does no
    // harm: stage() hashes the same bytes it writes.
    for (QString name : kKormFiles)
        older += stage(name.replace("/korm_", "/wzkorm_"), "old " + name.toUtf8());
    writeFile(kStaging + "/korm700_b1.txt", "");
    // The form sha512sum prints for standard input, with "-" in place of a file name.
    const QByteArray hash = sha512Hex(older) + "  -\n";
    writeFile(kStaging + "/korm_linux64.hash", hash);
    writeFile(kStaging + "/korm_linux64.compsig", compsig(key, hash));
    EXPECT_EQ(verifier.verifyUpdateManagerFiles(kStaging), 0);
    EXPECT_GE(logPos("Verification of korm hash has succeeded"), 0);

    // One changed file changes its line in the listing, and with it the single hash over the
    // whole.
    stage("x64/wzkorm_bin_x64", "tampered");
    EXPECT_EQ(verifier.verifyUpdateManagerFiles(kStaging), 1);
    EXPECT_GE(logPos("Hash strings of KORM files in TRV did not match with the hash strings "
                     "carried by ZUVO"),
              0);
}

TEST_F(UpdateManagerFiles, PerVersionListOfTheBundleOnly)
{
    install({{"korm800.sha512", listing}});
    // Tried in the listing's order: 700 has no list, 800 passes, 900 is not tried.
    writeFile(kStaging + "/korm900_b1.txt", "");
    writeFile(kStaging + "/korm800_b2.txt", "");
    writeFile(kStaging + "/korm700_b1.txt", "");
    EXPECT_EQ(verifier.verifyUpdateManagerFiles(kStaging), 0);
    EXPECT_GE(logPos("The SHA512 file=[korm700.sha512] could not be copied"), 0);
    // The search stops at the first version that passes, so the list for 900 is never asked for.
    EXPECT_LT(logPos("korm900.sha512"), 0);
    EXPECT_GE(logPos("The verification of KORM Files for version=[800] has succeeded."), 0);

    // A staged list vouching for a changed file does not help.
    const QByteArray changed = stage("x64/korm_bin_x64", "tampered");
    // The staged list is true for the changed file, but the bundle's list of the same name still
    // holds the former hash and decides.
    writeFile(kStaging + "/korm800.sha512", changed);
    EXPECT_EQ(verifier.verifyUpdateManagerFiles(kStaging), 1);
    EXPECT_GE(logPos("The SHA512 verification of version=[800] has failed. KORM not verified."), 0);

    // A name with no digits after "korm" gives no version, and the match need not begin at the
    // start of the name: "xkorm7_b.txt" gives "7".
    EXPECT_EQ(verifier.getKORMVersions({"kormbad.txt", "korm800_b1.txt", "xkorm7_b.txt"}),
              QStringList({"800", "7"}));
    // With only a file that names no version, there is nothing to check against, and that must
    // count as failure and not as success.
    QDir(kStaging).removeRecursively();
    QDir().mkpath(kStaging);
    writeFile(kStaging + "/kormbad_b.txt", "");
    EXPECT_EQ(verifier.verifyUpdateManagerFiles(kStaging), 1);
}

} // namespace

// The data target compiles data/trust/ (its README left out) into the bundle the agent registers.
TEST(TrustBundle, DataTargetCompilesTheAnchorsFolder)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    // A local object, so that the bundle is unregistered even when an ASSERT leaves the test
    // early. This test has no fixture whose TearDown would do it.
    struct Unregister {
        ~Unregister() { CSecurityUtilityLinux::unregisterTrustAnchors(); }
    } unregister;
    const QString src = kWork + "/data";
    const QString out = kWork + "/out";
    QDir().mkpath(kWork);
    // Works on a copy, because the test adds an index to the folder. src must not exist yet: cp -r
    // would otherwise put the data one level deeper.
    ASSERT_EQ(tool("cp", {"-r", QStringLiteral(ZUVO_SOURCE_DIR "/data"), src}).exitCode, 0);
    // Runs the generator script on its own with -P. The same arguments serve three runs, between
    // which only trust.index changes.
    const QStringList generate{"-DSRC=" + src, "-DOUT=" + out, "-DRCC=" ZUVO_RCC, "-P",
                               src + "/generate.cmake"};
    ASSERT_EQ(tool("cmake", generate).exitCode, 0);
    EXPECT_FALSE(QFile::exists(out + "/trust.rcc")) << "no anchors, no bundle";

    writeFile(src + "/trust/trust.index", "0a1b2c3d 5e6f7a8b\n");
    const zuvotest::RunResult r = tool("cmake", generate);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_TRUE(CSecurityUtilityLinux::registerTrustAnchors(out));
    const QList<CSecurityUtilityLinux::KnownKey> keys = CSecurityUtilityLinux::knownKeys();
    // Fatal, since the lines below index the first element.
    ASSERT_EQ(keys.size(), 1);
    EXPECT_EQ(keys[0].packageName(), "gpg-pubkey-0a1b2c3d-5e6f7a8b");
    EXPECT_EQ(keys[0].fileName(), "0A1B2C3D.pub");
    EXPECT_FALSE(QFile::exists(":/README.md"));

    // A malformed index knows no key at all.
    writeFile(src + "/trust/trust.index", "0a1b2c3d 5e6f7a8b\nGPG-KEY\n");
    ASSERT_EQ(tool("cmake", generate).exitCode, 0);
    // Registers over the bundle still in place. The empty key list that follows shows that the new
    // content is the one being read.
    ASSERT_TRUE(CSecurityUtilityLinux::registerTrustAnchors(out));
    EXPECT_TRUE(CSecurityUtilityLinux::knownKeys().isEmpty());
    EXPECT_GE(
        logPos("The trust index line [GPG-KEY] is not a key id and version. No key is known."), 0);
    CSecurityUtilityLinux::unregisterTrustAnchors();
    // After unregistering, the resource path no longer resolves, so nothing can go on reading the
    // anchors.
    EXPECT_FALSE(QFile::exists(":/trust.index"));
}
