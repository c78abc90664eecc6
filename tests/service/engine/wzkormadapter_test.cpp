// The update manager's runs as the tool (the stand-in of sim/korm) sees them: arguments,
// working directory, root variable, key and the decrypted input file; exit codes; time limits;
// the progress watcher around every run; and the credentials kept out of every log.
#include "wzkormadapter.h"

#include "kormtestsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace kormtest;
using zuvotest::KormTool;

namespace
{

// Runs the adapter's stage, install and verify against a simulated tool, then compares what the
// tool logged about its call with what the adapter returned and logged. The fixture lays out the
// tool directory, and adapter() does the version check first, so the tool's argument log starts
// with "-v" and a run's own arguments are the last entry. Settings made with setState stay in
// force for the runs that follow. The order of events is proved by positions in the log, where a
// text that is absent has the position -1. The last two tests call the adapter's conversions and
// file contents directly, without running the tool.
const QString kStaging = QStringLiteral("/var/tmp/stage");
const QString kPassword = QStringLiteral("Pa55-w0rd!secret");

class KormRuns : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_CRYPTO_LOADED();
        QDir().mkpath(kSource);
        ASSERT_TRUE(KormTool::layout(kUm, true));
        meta.strings.insert(NS_ZUVO + "/StagingDirectory", kStaging);
        // Not part of the fixture, so a value left by another test would carry over without this.
        g_supportedPlatform = false;
    }

    // The adapter after its version check against the stand-in's "-v".
    std::unique_ptr<CWZKORMAdapter> adapter(const QString& version, bool newLayout = true)
    {
        // Has to be set before the check below, since the adapter picks its TPM handling by the
        // version it reads there.
        KormTool::setState("version", version.toUtf8());
        std::unique_ptr<CWZKORMAdapter> a(
            new CWZKORMAdapter(kUm, kSource, &meta, false, newLayout));
        EXPECT_EQ(a->checkWZKORMVersion(), 0);
        return a;
    }

    // For tests that need only the result: the component list and the own-package outputs are
    // dropped.
    static int stage(CWZKORMAdapter& a, int limitMs = 60000)
    {
        HIntentList components;
        bool own = false;
        QString ownFile;
        return a.stage(components, own, ownFile, limitMs);
    }

    // The adapter gets a pointer to this, so a test may change values after creating the adapter
    // and the next run sees them.
    FakeMetadata meta;
};

// The simulated tool logs a password as "sha256:" and this hex digest, so tests can compare it
// without the plain text. Characters outside Latin-1 would be lost before hashing.
QString sha256(const QString& text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toLatin1(), QCryptographicHash::Sha256).toHex());
}

} // namespace

TEST_F(KormRuns, StageHandsTheToolItsEncryptedInstructions)
{
    meta.tpm = 0;
    meta.username = "zuvoadmin";
    meta.password = kPassword;
    auto a = adapter("8.1.0");
    KormTool::setState("reportdir/KORM_Combined_Report_1.xml",
                       combinedReport(component("fw.zip", "BIOS", "<version>2.0</version>")));
    HIntentList components;
    bool own = false;
    QString ownFile;
    EXPECT_EQ(a->stage(components, own, ownFile, 60000), CWZKORMAdapter::RunSuccess);
    EXPECT_EQ(components.size(), 1);

    EXPECT_EQ(KormTool::values("args").last(),
              "-overridedb -inputfileenc " + kUm + "/stageinputfile.txt");
    EXPECT_EQ(KormTool::values("cwd"), QStringList{kUm + "/x64"});
    EXPECT_EQ(KormTool::values("root"), QStringList{"KORM_ROOT=" + kSource});
    // The tool logs only the form of the key it received, 32 hexadecimal digits, and not the key.
    EXPECT_EQ(KormTool::values("key"), QStringList{"hex32"});
    // Compared as a whole, so order counts too. From 8.0.0 on, the TPM bypass is the first line of
    // the file instead of a command-line switch, and the credentials follow in a [TARGETS] part
    // after an empty line.
    const QStringList expected = {"TPMBYPASS=YES",
                                  "DEBUGLOGDIR=" + kStaging + "/kormdebuglogdir",
                                  "SILENT=YES",
                                  "SOURCEPATH=" + kSource,
                                  "DRYRUN=YES",
                                  "COMBINED_REPORT=YES",
                                  "ONFAILEDDEPENDENCY=OMITCOMPONENT",
                                  "REPORTDIR=" + kUm,
                                  "",
                                  "[TARGETS]",
                                  "HOST=localhost",
                                  "USECURRENTCREDENTIAL=YES",
                                  "VEXA_USERNAME=zuvoadmin",
                                  "VEXA_PASSWORD=sha256:" + sha256(kPassword),
                                  "[END]"};
    EXPECT_EQ(KormTool::values("line"), expected);

    // The file holds only cipher text, readable by root alone.
    struct stat st;
    ASSERT_EQ(stat((kUm + "/stageinputfile.txt").toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const QByteArray file = zuvotest::readFile(kUm + "/stageinputfile.txt");
    // SILENT occurs in the plain contents, so finding it here would mean that the file was written
    // unencrypted.
    EXPECT_FALSE(file.contains("SILENT"));

    EXPECT_FALSE(logText().contains(kPassword));
    EXPECT_FALSE(zuvotest::syslogRecords().join("\n").contains(kPassword));
    EXPECT_FALSE(KormTool::log().join("\n").contains(kPassword));
    // The watcher ends before the run reports the tool's output.
    const int stopped = logPos("Stopped File Watcher");
    const int ended = logPos("File watcher ended");
    // An absent text has position -1, so without this check the comparison below could hold with
    // no stop line in the log.
    EXPECT_GE(stopped, 0);
    EXPECT_GT(ended, stopped);
    EXPECT_GT(logPos("output = ["), ended);
}

TEST_F(KormRuns, TpmRuleFollowsTheToolVersion)
{
    meta.tpm = 0;
    struct Case {
        const char* version;
        QString args;
        bool line;
    } cases[] = {
        {"7.4.0", "-tpmbypass -overridedb -inputfileenc " + kUm + "/stageinputfile.txt", false},
        {"7.5.1", "-ignore_tpm -overridedb -inputfileenc " + kUm + "/stageinputfile.txt", false},
        {"8.0.0", "-overridedb -inputfileenc " + kUm + "/stageinputfile.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The log collects entries over all runs; removing it makes the first "line" entry below
        // belong to this version's run.
        QFile::remove(zuvotest::simDir() + "/log/korm.log");
        auto a = adapter(c.version);
        stage(*a);
        EXPECT_EQ(KormTool::values("args").last(), c.args);
        EXPECT_EQ(KormTool::values("line").value(0) == "TPMBYPASS=YES", c.line);
    }
    // Without the module nothing is added.
    meta.tpm = 1;
    QFile::remove(zuvotest::simDir() + "/log/korm.log");
    // 7.4.0 is a version that got a switch above, so its absence now comes from the module's
    // answer alone.
    auto a = adapter("7.4.0");
    stage(*a);
    EXPECT_EQ(KormTool::values("args").last(),
              "-overridedb -inputfileenc " + kUm + "/stageinputfile.txt");
}

TEST_F(KormRuns, ExitCodesMapToRunResults)
{
    auto a = adapter("8.0.0");
    // Pairs of exit code and run result. An exit status has eight bits, so 255, 254 and 253 are
    // the tool's -1, -2 and -3. 252, which is -4, and the unknown code 2 both end in 1.
    const int codes[][2] = {{0, 2}, {1, 3}, {3, 4}, {2, 1}, {255, 5}, {254, 6}, {253, 7}, {252, 1}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c[0]);
        KormTool::setState("exitcode", QByteArray::number(c[0]));
        EXPECT_EQ(a->install(), c[1]);
    }
    EXPECT_EQ(KormTool::values("exit").size(), 8);
    // One stop line for each of the eight runs: the watcher is ended after failures as well as
    // after successes.
    EXPECT_EQ(logText().count("Stopped File Watcher"), 8);
}

TEST_F(KormRuns, ToolEndedBySignalDidNotRunToItsEnd)
{
    auto a = adapter("8.0.0");
    // With a report ready to be read, an empty component list shows that the adapter skipped it,
    // not that there was none.
    KormTool::setState("reportdir/KORM_Combined_Report_1.xml",
                       combinedReport(component("a.zip", "A")));
    // Their numbers are the exit codes of success with reboot and of up to date.
    for (const char* sig : {"HUP", "QUIT"}) {
        SCOPED_TRACE(sig);
        KormTool::setState("signal", sig);
        // SIGHUP is 1 and SIGQUIT is 3. Taken for exit codes, they would give the results 3 and 4
        // of the table above instead of a failure.
        EXPECT_EQ(a->install(), CWZKORMAdapter::RunFailed);
        HIntentList components;
        bool own = false;
        QString ownFile;
        EXPECT_EQ(a->stage(components, own, ownFile, 60000), CWZKORMAdapter::RunFailed);
        EXPECT_TRUE(components.isEmpty());
    }
    EXPECT_EQ(KormTool::values("signal"), QStringList({"HUP", "HUP", "QUIT", "QUIT"}));
    EXPECT_LT(logPos("Reading the report xml file"), 0) << "the report is not read";
}

TEST_F(KormRuns, HangingToolEndsAtTheLimit)
{
    auto a = adapter("8.0.0");
    KormTool::setState("hang", "1");
    // What the tool started goes with it: a helper left running would make the next run fail.
    KormTool::setState("leavechild", "1");
    KormTool::setState("reportdir/KORM_Combined_Report_1.xml",
                       combinedReport(component("a.zip", "A")));
    HIntentList components;
    bool own = false;
    QString ownFile;
    // The limit is 1.5 s, and the hanging tool would not end by itself, so the adapter has to end
    // it.
    EXPECT_EQ(a->stage(components, own, ownFile, 1500), CWZKORMAdapter::RunFailed);
    const QStringList children = KormTool::values("child");
    // Must stop the test on a mismatch, because first() below may not be called on an empty list.
    ASSERT_EQ(children.size(), 1);
    EXPECT_TRUE(zuvotest::waitForProcessEnd(children.first().toLongLong()));
    EXPECT_TRUE(components.isEmpty());
    EXPECT_LT(logPos("Reading the report xml file"), 0) << "the report is not read";
    EXPECT_GE(logPos("Timeout occurred"), 0);
    const int ended = logPos("File watcher ended");
    EXPECT_GT(ended, logPos("Stopped File Watcher"));
    // Even after a timeout the watcher is ended first and the output line follows.
    EXPECT_GT(logPos("output = ["), ended);
}

TEST_F(KormRuns, AToolReadingItsInputToTheEndMeetsTheEndAfterTheKey)
{
    auto a = adapter("8.0.0");
    // The tool now reads until its input ends. If the adapter left the input open after the key,
    // both would wait for each other until the 20 s limit.
    KormTool::setState("readall", "1");
    KormTool::setState("reportdir/KORM_Combined_Report_1.xml",
                       combinedReport(component("a.zip", "A")));
    HIntentList components;
    bool own = false;
    QString ownFile;
    EXPECT_EQ(a->stage(components, own, ownFile, 20000), CWZKORMAdapter::RunSuccess);
    // The key is the only line that arrives on the input.
    EXPECT_EQ(KormTool::values("input"), QStringList{"1 lines"});
    EXPECT_LT(logPos("Timeout occurred"), 0);
}

TEST_F(KormRuns, StageWithTwoReportsFails)
{
    auto a = adapter("8.0.0");
    KormTool::setState("reportdir/KORM_Combined_Report_1.xml",
                       combinedReport(component("a.zip", "A")));
    KormTool::setState("reportdir/KORM_Combined_Report_2.xml",
                       combinedReport(component("b.zip", "B")));
    // The tool itself ends normally here; the failure comes from the adapter finding two reports
    // and not choosing between them.
    EXPECT_EQ(stage(*a), CWZKORMAdapter::RunGeneralFailure);
    EXPECT_GE(logPos("There are multiple reports found, Staging will fail."), 0);
    EXPECT_GE(logPos("KORM return code while stage is : 5"), 0);
}

TEST_F(KormRuns, LineBreakInAValueStopsTheRunBeforeItStarts)
{
    // Created while the values are still good, so the version check is the one call that reaches
    // the tool.
    auto a = adapter("8.1.0");
    meta.strings.insert(NS_ZUVO + "/StagingDirectory", kStaging + "\nDOWNGRADE=YES");
    EXPECT_EQ(stage(*a), CWZKORMAdapter::RunFailed);
    EXPECT_EQ(KormTool::values("args"), QStringList{"-v"})
        << "only the version check reached the tool";
    EXPECT_GE(logPos("The value of DEBUGLOGDIR holds a line break"), 0);
    // The message names the setting but must not repeat its value.
    EXPECT_LT(logPos("DOWNGRADE=YES"), 0);

    // The same for a stored password.
    meta.strings.insert(NS_ZUVO + "/StagingDirectory", kStaging);
    meta.username = "zuvoadmin";
    // The break would otherwise add a line of its own to the input file, here one that closes the
    // [TARGETS] part early.
    meta.password = "pw\r\n[END]";
    EXPECT_EQ(a->install(), CWZKORMAdapter::RunFailed);
    EXPECT_GE(logPos("The value of VEXA_PASSWORD holds a line break"), 0);
    EXPECT_EQ(KormTool::values("args").size(), 1);
}

TEST_F(KormRuns, InputFileThatCannotBeWrittenStopsTheRun)
{
    auto a = adapter("8.0.0");
    // A directory that is not empty takes the name of the input file, so the name can neither be
    // opened for writing nor cleared by removing a plain file.
    QDir().mkpath(kUm + "/deployinputfile.txt/x");
    EXPECT_EQ(a->install(), CWZKORMAdapter::RunFailed);
    EXPECT_GE(logPos("Failed to create the encrypted KORM input file"), 0);
    // Only the entry of the version check: the tool was not started for the deployment.
    EXPECT_EQ(KormTool::values("args").size(), 1);
}

TEST_F(KormRuns, EchoedSecretsAreMaskedInTheOutputLine)
{
    meta.username = "zuvoadmin";
    meta.password = kPassword;
    auto a = adapter("8.1.0");
    KormTool::setState("echo", "1");
    EXPECT_EQ(a->install(), CWZKORMAdapter::RunSuccess);
    const int at = logPos("output = [");
    ASSERT_GE(at, 0);
    // Searching from the start of the output line on shows that the password's place is kept there
    // with the mask in it.
    EXPECT_GE(logPos("VEXA_PASSWORD=" + PASSWORD_MASK), at);
    EXPECT_FALSE(logText().contains(kPassword));
    // The key was masked as well: no 32-digit hexadecimal word in the log.
    EXPECT_FALSE(QRegularExpression("\\b[0-9a-f]{32}\\b").match(logText()).hasMatch());
}

TEST_F(KormRuns, DeployAndVerifyFilesAndArguments)
{
    meta.bools.insert(NS_SETTINGS + "/IgnoreWarnings", true);
    meta.bools.insert(NS_SETTINGS + "/DirectDeploy", true);
    // Both kinds selected at once give FORCEALL=YES below, not a software and a firmware filter
    // side by side.
    meta.setOptions(true, true, true, true);
    ASSERT_TRUE(KormTool::layout(kUm, false));
    // The older layout changes names as well: the root variable becomes WZKORM_ROOT, and the
    // reports begin with WZKORM_Combined_Report.
    auto a = adapter("8.0.0", false);
    EXPECT_EQ(a->install(), CWZKORMAdapter::RunSuccess);
    EXPECT_EQ(KormTool::values("args").last(),
              "-ignore_warnings -inputfileenc " + kUm + "/deployinputfile.txt");
    EXPECT_EQ(KormTool::values("root").last(), "WZKORM_ROOT=" + kSource);
    EXPECT_EQ(
        KormTool::values("line"),
        (QStringList{"SILENT=YES", "SOURCEPATH=" + kSource, "ONFAILEDDEPENDENCY=OMITCOMPONENT",
                     "FORCEALL=YES", "REWRITE=YES", "DOWNGRADE=YES"}));

    // Otherwise the lines of the deployment would come before those of the verify run in the
    // comparison below.
    QFile::remove(zuvotest::simDir() + "/log/korm.log");
    // Leftovers of an earlier run, one a file and one a directory. Both must be gone after verify,
    // since a stale report could be taken for the new one.
    zuvotest::writeFile(kUm + "/WZKORM_Combined_Report_old.xml", "<old/>");
    QDir().mkpath(kUm + "/WZKORM_Combined_Report_folder");
    KormTool::setState("reportdir/WZKORM_Combined_Report_1.xml", combinedReport(QString()));
    // Starts with one entry, so the empty list afterwards shows that verify clears what the caller
    // passed in.
    HIntentList components{HSharedPtr(new CHIntent())};
    EXPECT_EQ(a->verify(components), 0);
    EXPECT_TRUE(components.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(kUm + "/WZKORM_Combined_Report_old.xml"));
    EXPECT_FALSE(QFileInfo::exists(kUm + "/WZKORM_Combined_Report_folder"));
    // The warning switch is not passed on here, although the setting is still on.
    EXPECT_EQ(KormTool::values("args").last(), "-inputfileenc " + kUm + "/verifyinputfile.txt");
    EXPECT_EQ(
        KormTool::values("line"),
        (QStringList{"SILENT=YES", "SOURCEPATH=" + kSource, "DRYRUN=YES", "COMBINED_REPORT=YES",
                     "ONFAILEDDEPENDENCY=OMITCOMPONENT", "REPORTDIR=" + kUm}));
}

TEST_F(KormRuns, VerifyCountsSataDriversAsInstalled)
{
    auto a = adapter("8.0.0");
    const QString sata = CWZKORMAdapter::sataDriverPackages().first();
    KormTool::setState("reportdir/KORM_Combined_Report_1.xml",
                       combinedReport(component(sata, "SATA")));
    HIntentList components;
    // The driver package is still listed as a component, but it does not count as open, so verify
    // succeeds with a list of one.
    EXPECT_EQ(a->verify(components), 0);
    EXPECT_EQ(components.size(), 1);

    KormTool::setState("reportdir/KORM_Combined_Report_1.xml",
                       combinedReport(component(sata, "SATA") + component("nic.zip", "NIC")));
    // Now one real package is open as well. Both components are listed, yet needsInstallNames
    // leaves out the driver package.
    EXPECT_EQ(a->verify(components), ActivationFailed);
    EXPECT_EQ(components.size(), 2);
    EXPECT_EQ(a->needsInstallNames(), QStringList{"nic.zip"});

    // A failed run: the report is not read and the caller's list is emptied.
    KormTool::setState("exitcode", "253");
    EXPECT_EQ(a->verify(components), CWZKORMAdapter::RunComponentFailed);
    EXPECT_TRUE(components.isEmpty());
}

TEST(KormNodeStatus, CodesAndTexts)
{
    // These conversions work on the number alone, so the adapter needs no metadata here.
    CWZKORMAdapter a(kUm, kSource, nullptr, false, true);
    // A negative code and its eight-bit form must give the same text, for example -1 and 255, as
    // 256 - 1 = 255.
    const std::pair<int, const char*> cases[] = {
        {0, "Success"},         {1, "SuccessRebootRequired"}, {3, "UptoDate"},
        {-1, "GeneralFailure"}, {255, "GeneralFailure"},      {-2, "BadParameter"},
        {254, "BadParameter"},  {-3, "FailedToRunComponent"}, {253, "FailedToRunComponent"},
        {-4, "CommandFailed"},  {252, "CommandFailed"},       {2, "Unknown"}};
    for (const auto& c : cases)
        EXPECT_EQ(a.convertToKVRNodeStatus(c.first), QString(c.second)) << c.first;
    EXPECT_EQ(a.validateCommandResponse(-1), 5);
    EXPECT_EQ(a.validateCommandResponse(-4), 1);
}

TEST(KormInputFile, ContentsByOperationAndOptions)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    FakeMetadata meta;
    meta.setOptions(true, false, true, true);
    CWZKORMAdapter a(kUm, kSource, &meta, false, true);
    const QString head = "DEBUGLOGDIR=" + kUm + "\nSILENT=YES\nSOURCEPATH=" + kSource;
    const QString dry =
        "\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\nREPORTDIR=" + kUm;
    // Stage is a dry run with a report, and it carries the filter and both options.
    EXPECT_EQ(a.prepareInputFileContents("Stage"),
              head + dry + "\nSOFTWAREONLY=YES\nREWRITE=YES\nDOWNGRADE=YES");
    // Verify keeps the software filter but drops REWRITE and DOWNGRADE; deploy below keeps them
    // and drops the dry-run lines.
    EXPECT_EQ(a.prepareInputFileContents("Verify"), head + dry + "\nSOFTWAREONLY=YES");
    EXPECT_EQ(a.prepareInputFileContents("Deploy"),
              head + "\nSOFTWAREONLY=YES\nREWRITE=YES\nDOWNGRADE=YES");
    // No staging directory is set in this test, so the debug directory falls back to the tool's
    // own directory.
    EXPECT_GE(logPos("TEMP path is empty passing " + kUm + " as debuglogdir"), 0);

    // Both kinds: everything at stage and deploy, no filter at verify.
    meta.setOptions(true, true, false, false);
    EXPECT_TRUE(a.prepareInputFileContents("Stage").endsWith("\nFORCEALL=YES"));
    EXPECT_EQ(a.prepareInputFileContents("Verify"), head + dry);
}
