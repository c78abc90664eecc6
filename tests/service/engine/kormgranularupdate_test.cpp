// The progress watcher: which codes of the tool's execution details reach AdditionalMessageIDs
// (each change once, in order), what a bad or missing file does, and the last pass after stop
// that ends the thread promptly. Periods run on virtual time.
#include "kormgranularupdate.h"

#include "clock.h"
#include "kormtestsupport.h"
#include "wzkormadapter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using kormtest::FakeMetadata;

namespace
{

const QString kDetails = QStringLiteral("/var/log/korm/KORM_Execution_Details_1.xml");

// An execution-details document; a null part is left out.
QByteArray details(const QString& node, const QString& baseline = QString())
{
    QString x = "<executiondetails><time>t</time>";
    if (!node.isNull())
        x += "<noderesults>" + node + "</noderesults>";
    if (!baseline.isNull())
        x += "<baselineresults><baseline><status_code>" + baseline +
             "</status_code></baseline></baselineresults>";
    return (x + "</executiondetails>\n").toUtf8();
}

QString node(const QString& code, const QString& args = QString())
{
    QString x = "<node><name>localhost</name><status_code>" + code + "</status_code>";
    if (!args.isNull())
        x += "<status_args>" + args + "</status_args>";
    return x + "</node>";
}

// Puts the file in place whole, with the given modification time, so the watcher never sees
// a half-written file or one dated by the real clock.
void writeDetails(const QString& path, const QByteArray& content, const QDateTime& modified)
{
    const QString part = path + ".part";
    zuvotest::writeFile(part, content);
    const qint64 ms = modified.toMSecsSinceEpoch();
    const timespec times[2] = {{time_t(ms / 1000), long(ms % 1000) * 1000000L},
                               {time_t(ms / 1000), long(ms % 1000) * 1000000L}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(part).constData(), times, 0), 0);
    ASSERT_EQ(::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()),
              0);
}

class KormWatcher : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        cryptotest::startLogging();
        QFile::remove(kDetails);
        clock.reset(new CVirtualClock(start));
        // A virtual period costs a few real milliseconds, not a busy loop; a held clock keeps
        // the watcher inside its wait until it is stopped.
        clock->onSleep = [this](int) {
            while (hold && !(watcher && watcher->isStopped())) {
                inWait = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        };
    }
    void TearDown() override
    {
        if (watcher) {
            watcher->stop();
            watcher->wait(5000);
        }
        watcher.reset();
        clock.reset();
    }

    void startWatcher(const QStringList& existing = QStringList())
    {
        watcher.reset(new CKormGranularUpdate(existing, &meta));
        watcher->start();
    }
    // Lets the watcher make at least n more looks.
    bool morePasses(int n)
    {
        const int target = watcher->passes() + n;
        return zuvotest::waitFor([&] { return watcher->passes() >= target; });
    }
    QDateTime later(int minutes) const { return start.addSecs(60 * minutes); }

    const QDateTime start = QDateTime::currentDateTimeUtc();
    std::unique_ptr<CVirtualClock> clock;
    std::atomic<bool> hold{false};
    std::atomic<bool> inWait{false};
    FakeMetadata meta;
    std::unique_ptr<CKormGranularUpdate> watcher;
};

TEST_F(KormWatcher, RecordsEachChangedCodeOnceInOrder)
{
    const QString done = QStringLiteral("KORM.Deploy.DeploymentCompleted");
    const QString rewritten = QStringLiteral("KORM.Deploy.ComponentDeploymentInProgress");
    struct Step {
        const char* what;
        QByteArray content;
        QStringList added;
    } steps[] = {
        {"first node code",
         details(node("KORM.Node.Started"), "KORM.Base.B1"),
         {"KORM.Node.Started"}},
        {"same node code without arguments: the baseline part",
         details(node("KORM.Node.Started"), "KORM.Base.B1"),
         {"KORM.Base.B1"}},
        {"nothing changed", details(node("KORM.Node.Started"), "KORM.Base.B1"), {}},
        {"arguments",
         details(node("KORM.Node.Comp", "a.rpm,1"), "KORM.Base.B1"),
         {"KORM.Node.Comp|a.rpm,1"}},
        {"same code, new arguments",
         details(node("KORM.Node.Comp", "b.rpm,2")),
         {"KORM.Node.Comp|b.rpm,2"}},
        {"same code and arguments", details(node("KORM.Node.Comp", "b.rpm,2"), "KORM.Base.B1"), {}},
        {"completed with new arguments",
         details(node(done, "c.rpm"), "KORM.Base.B2"),
         {rewritten + "|c.rpm"}},
        {"completed again: handled, nothing recorded",
         details(node(done, "c.rpm"), "KORM.Base.B2"),
         {}},
        {"completed unchanged: the baseline part",
         details(node(done, "c.rpm"), "KORM.Base.B2"),
         {"KORM.Base.B2"}},
        {"several nodes: the baseline part decides",
         details(node("KORM.Node.X") + node("KORM.Node.Y"), "KORM.Base.B3"),
         {"KORM.Base.B3"}},
        {"no node part", details(QString(), "KORM.Base.B4"), {"KORM.Base.B4"}},
        {"node without its code",
         details("<node><name>localhost</name></node>", "KORM.Base.B4"),
         {}},
    };
    startWatcher();
    QStringList expected;
    int minute = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        writeDetails(kDetails, s.content, later(++minute));
        expected << s.added;
        EXPECT_TRUE(zuvotest::waitFor([&] { return meta.messages().size() >= expected.size(); }));
        ASSERT_TRUE(morePasses(3));
        ASSERT_EQ(meta.messages(), expected);
    }
    EXPECT_GE(cryptotest::logPos("KORM Granular status update Node Status Code is  KORM.Node.Comp"),
              0);
    EXPECT_GE(cryptotest::logPos("KORM Granular status update Node Args are is  b.rpm,2"), 0);
    EXPECT_GE(
        cryptotest::logPos("KORM Granular status update Baseline Status Code is  KORM.Base.B4"), 0);
}

TEST_F(KormWatcher, ReadsOnlyWhenTheModificationTimeAdvances)
{
    // A file of an earlier run is the newest one: watched, but not read until rewritten.
    writeDetails(kDetails, details(node("KORM.Old")), start.addSecs(-3600));
    startWatcher({QFileInfo(kDetails).fileName()});
    ASSERT_TRUE(morePasses(5));
    EXPECT_GE(cryptotest::logPos("KORM_Execution_Details xml " + kDetails + " exists."), 0);
    EXPECT_TRUE(meta.messages().isEmpty());

    // New content under an unchanged time is not looked at.
    writeDetails(kDetails, details(node("KORM.Same")), start.addSecs(-3600));
    ASSERT_TRUE(morePasses(3));
    EXPECT_TRUE(meta.messages().isEmpty());

    writeDetails(kDetails, details(node("KORM.New")), later(1));
    EXPECT_TRUE(zuvotest::waitFor([&] { return !meta.messages().isEmpty(); }));
    EXPECT_EQ(meta.messages(), QStringList{"KORM.New"});
}

TEST_F(KormWatcher, BadOrMissingFileRecordsNothingAndIsReadAgainOnItsNextChange)
{
    startWatcher();
    ASSERT_TRUE(morePasses(3)) << "no file yet: the watcher keeps looking";
    EXPECT_EQ(cryptotest::logPos("Error in reading the file"), -1);

    writeDetails(kDetails, "<executiondetails><noderesults><node>", later(1));
    EXPECT_TRUE(zuvotest::waitFor(
        [&] { return cryptotest::logPos("Error in reading the file " + kDetails) >= 0; }));
    ASSERT_TRUE(morePasses(3));
    EXPECT_TRUE(meta.messages().isEmpty());

    // A deleted file is skipped; once back with a newer time it is read.
    QFile::remove(kDetails);
    ASSERT_TRUE(morePasses(3));
    writeDetails(kDetails, details(node("KORM.Back")), later(2));
    EXPECT_TRUE(zuvotest::waitFor([&] { return !meta.messages().isEmpty(); }));
    EXPECT_EQ(meta.messages(), QStringList{"KORM.Back"});
}

TEST_F(KormWatcher, StopEndsTheWaitAndTheLastPassReadsAJustRewrittenFile)
{
    writeDetails(kDetails, details(node("KORM.One")), later(1));
    startWatcher();
    EXPECT_TRUE(zuvotest::waitFor([&] { return meta.messages() == QStringList{"KORM.One"}; }));

    // Held inside its wait, the watcher sees the rewrite only in its last pass.
    hold = true;
    ASSERT_TRUE(zuvotest::waitFor([&] { return inWait.load(); }));
    writeDetails(kDetails, details(node("KORM.Two")), later(2));
    const int before = watcher->passes();
    watcher->stop();
    ASSERT_TRUE(watcher->wait(5000));
    EXPECT_EQ(watcher->passes(), before + 1);
    EXPECT_EQ(meta.messages(), (QStringList{"KORM.One", "KORM.Two"}));
    EXPECT_LT(cryptotest::logPos("Stopped File Watcher"),
              cryptotest::logPos("KORM Granular status update Node Status Code is  KORM.Two"));
    EXPECT_LT(cryptotest::logPos("KORM.Two"), cryptotest::logPos("File watcher ended"));
}

} // namespace

// On the system clock: a run shorter than one period still has its file read, and stop does
// not wait for the 10 s period.
TEST(KormGranularUpdate, StopEndsTheThreadAfterOneLastPass)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    FakeMetadata meta;
    CKormGranularUpdate watcher(QStringList(), &meta);
    watcher.start();
    ASSERT_TRUE(zuvotest::waitFor([&] { return watcher.isRunning(); }));
    writeDetails(kDetails, details(node("KORM.Short"), "KORM.Base"),
                 QDateTime::currentDateTimeUtc().addSecs(1));
    EXPECT_EQ(watcher.passes(), 0) << "the first look comes after the first period";
    QElapsedTimer clock;
    clock.start();
    watcher.stop();
    ASSERT_TRUE(watcher.wait(5000));
    EXPECT_LT(clock.elapsed(), CKormGranularUpdate::kPollMs) << "stop does not wait for the period";
    EXPECT_EQ(watcher.passes(), 1);
    EXPECT_EQ(meta.messages(), QStringList{"KORM.Short"});
    EXPECT_LT(cryptotest::logPos("Stopped File Watcher"), cryptotest::logPos("File watcher ended"));
}

// Against the stand-in: a stage run shorter than one period still has the details the tool
// wrote (over a file of an earlier run) relayed, before the run goes on.
TEST(KormGranularUpdate, RunRelaysTheToolsExecutionDetails)
{
    REQUIRE_CRYPTO_LOADED();
    FakeMetadata meta;
    meta.strings.insert(NS_ZUVO + "/StagingDirectory", QStringLiteral("/var/tmp/stage"));
    QDir().mkpath(kormtest::kSource);
    ASSERT_TRUE(zuvotest::KormTool::layout(kormtest::kUm, true));
    writeDetails(kDetails, details(node("KORM.Earlier")),
                 QDateTime::currentDateTimeUtc().addDays(-1));
    zuvotest::KormTool::setState("version", "8.1.0");
    zuvotest::KormTool::setState("nodecode", "KORM.Stage.DeploymentCompleted");
    zuvotest::KormTool::setState("nodeargs", "fw.zip,BIOS");
    zuvotest::KormTool::setState("reportdir/KORM_Combined_Report_1.xml",
                                 kormtest::combinedReport(kormtest::component("fw.zip", "BIOS")));
    CWZKORMAdapter adapter(kormtest::kUm, kormtest::kSource, &meta, false, true);
    ASSERT_EQ(adapter.checkWZKORMVersion(), 0);
    HIntentList components;
    bool own = false;
    QString ownFile;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(adapter.stage(components, own, ownFile, 60000), CWZKORMAdapter::RunSuccess);
    EXPECT_LT(clock.elapsed(), CKormGranularUpdate::kPollMs);
    EXPECT_EQ(meta.messages(), QStringList{"KORM.Stage.ComponentDeploymentInProgress|fw.zip,BIOS"});
    const int code = cryptotest::logPos(
        "KORM Granular status update Node Status Code is  KORM.Stage.DeploymentCompleted");
    EXPECT_GT(code, cryptotest::logPos("Stopped File Watcher"));
    EXPECT_GT(cryptotest::logPos("KORM Granular status update Node Args are is  fw.zip,BIOS"),
              code);
    EXPECT_GT(cryptotest::logPos("output = ["), cryptotest::logPos("File watcher ended"));
}
