// The update manager's log gathering: the script's archive gets the operation's prefix.
#include "kormloggather.h"

#include "cryptotestsupport.h"
#include "kormtool.h"

#include <QDir>
#include <QFile>
#include <utime.h>

#include <gtest/gtest.h>

namespace
{

// The directory passed to gatherlogs as the tool's own. The script is looked up here and the
// prefixed archive path is reported under it.
const QString kTool = QStringLiteral("/var/tmp/korm");

void writeScript(const QByteArray& body)
{
    QDir().mkpath(kTool);
    const QString path = kTool + "/gatherlogs.sh";
    zuvotest::writeFile(path, "#!/bin/sh\n" + body);
    // The execute bit has to be set after the write, because a newly written file can't be started
    // through its #! line.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

TEST(KORMLogGather, PrefixesTheArchiveTheScriptNames)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    // The script saves its arguments, creates an empty archive and names it within a longer line
    // of output. Its relative names end up in kTool only if it runs with that as its working
    // directory, which the checks below depend on.
    writeScript("echo \"$@\" > args.txt\n: > KORM_ZUVO_Logs_7.tar.gz\necho 'packed "
                "KORM_ZUVO_Logs_7.tar.gz'\n");
    QString archive;
    // The two closing flags add "--debuglogdir" with its path and "-zuvologs". With both false, as
    // in the move test, the script gets no arguments.
    ASSERT_TRUE(CKORMLogGather::gatherlogs("Error", true, false, kTool, archive, true, true));
    EXPECT_EQ(archive, kTool + "/Error_KORM_ZUVO_Logs_7.tar.gz");
    EXPECT_TRUE(QFile::exists(archive));
    EXPECT_EQ(zuvotest::readFile(kTool + "/args.txt").trimmed(),
              QByteArray("--debuglogdir /opt/zuvo/tmp/korm -zuvologs"));
    EXPECT_GE(cryptotest::logPos("Logs file name: " + archive), 0);
}

TEST(KORMLogGather, FailsWithoutScriptOrArchiveName)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QString archive;
    QDir(kTool).removeRecursively();
    EXPECT_FALSE(CKORMLogGather::gatherlogs("Stage", true, false, kTool, archive, false, false));
    EXPECT_GE(cryptotest::logPos("Unable to collect logs ; gatherlogs file doesn't exist"), 0);

    writeScript("echo 'nothing packed'\n");
    EXPECT_FALSE(CKORMLogGather::gatherlogs("Stage", true, false, kTool, archive, false, false));
    EXPECT_GE(cryptotest::logPos("Error while locating logs file"), 0);

    // This script creates no such file, so the call succeeds on the printed name alone. The
    // leading "../" is dropped before the prefix goes on.
    writeScript("echo '../WZKORM_Logs_x.zip'\n");
    EXPECT_TRUE(CKORMLogGather::gatherlogs("Stage", true, false, kTool, archive, false, false))
        << "the name part of the output is the archive";
    EXPECT_EQ(archive, kTool + "/Stage_WZKORM_Logs_x.zip");
}

TEST(KORMLogGather, MovesTheOperationsArchiveAndKeepsTheNewestSix)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QDir(kTool).removeRecursively();
    ASSERT_TRUE(zuvotest::KormTool::layout(kTool, true));
    const QString logs = "/opt/zuvo/tmp/logs";
    QDir().mkpath(logs);
    // Six older archives of both kinds and any prefix; the first is the oldest.
    for (int i = 0; i < 6; ++i) {
        const QString path = logs + QString(i % 2 ? "/Stage_KORM_ZUVO_Logs_%1.zip"
                                                  : "/Verify_KORM_ZUVO_Logs_%1.tar.gz")
                                        .arg(i);
        zuvotest::writeFile(path, "old");
        // Times one second apart fix the order of age whatever the names or the speed of writing;
        // i = 0 is the oldest.
        struct utimbuf t = {1000000000 + i, 1000000000 + i};
        ASSERT_EQ(utime(path.toUtf8().constData(), &t), 0);
    }
    zuvotest::KormTool::setState("gather_name", "x");
    QString archive;
    ASSERT_TRUE(CKORMLogGather::gatherlogs("Deploy", true, true, kTool, archive, false, false));
    // The reported path still points into the tool's directory although the file itself has gone
    // to the logs directory.
    EXPECT_EQ(archive, kTool + "/Deploy_KORM_ZUVO_Logs_x.tar.gz");
    EXPECT_FALSE(QFile::exists(archive)) << "moved, not copied";
    EXPECT_TRUE(QFile::exists(logs + "/Deploy_KORM_ZUVO_Logs_x.tar.gz"));
    const QStringList kept = QDir(logs).entryList(QDir::Files);
    // Six old archives and the new one make seven, so exactly one is removed.
    EXPECT_EQ(kept.size(), 6);
    EXPECT_FALSE(kept.contains("Verify_KORM_ZUVO_Logs_0.tar.gz")) << "the oldest goes";
    EXPECT_GE(cryptotest::logPos("Gatherlogs copied to " + logs + " directory successfully"), 0);
    EXPECT_EQ(zuvotest::simCalls("gatherlogs").last().trimmed(), "cwd=" + kTool);

    // A zip archive gets its prefix but stays where the script wrote it.
    zuvotest::KormTool::setState("gather_output", "WZKORM_Logs_1.zip\n");
    zuvotest::writeFile(kTool + "/WZKORM_Logs_1.zip", "zip");
    ASSERT_TRUE(CKORMLogGather::gatherlogs("Deploy", true, true, kTool, archive, true, true));
    EXPECT_TRUE(QFile::exists(kTool + "/Deploy_WZKORM_Logs_1.zip"));
    // Still six: the zip neither joined the logs directory nor pushed another archive out.
    EXPECT_EQ(QDir(logs).entryList(QDir::Files).size(), 6);
    EXPECT_EQ(zuvotest::simCalls("gatherlogs").last(),
              "--debuglogdir /opt/zuvo/tmp/korm -zuvologs cwd=" + kTool);
}

TEST(KORMLogGather, RefusesAnArchiveNameThatLeavesTheDirectory)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QDir(kTool).removeRecursively();
    ASSERT_TRUE(zuvotest::KormTool::layout(kTool, true));
    zuvotest::writeFile("/var/tmp/KORM_ZUVO_Logs_a.tar.gz", "outside");
    zuvotest::KormTool::setState("gather_output", "KORM_ZUVO_Logs_../../KORM_ZUVO_Logs_a.tar.gz\n");
    // A preset value shows that a refused call leaves the caller's string alone.
    QString archive = "unchanged";
    EXPECT_FALSE(CKORMLogGather::gatherlogs("Deploy", true, true, kTool, archive, false, false));
    EXPECT_EQ(archive, QString("unchanged"));
    EXPECT_TRUE(QFile::exists("/var/tmp/KORM_ZUVO_Logs_a.tar.gz"));
    // The logs directory is still absent, so the refusal came before anything was prepared for a
    // move.
    EXPECT_FALSE(QDir("/opt/zuvo/tmp/logs").exists());
}
