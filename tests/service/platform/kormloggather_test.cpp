// The update manager's log gathering: the script's archive gets the operation's prefix.
#include "kormloggather.h"

#include "cryptotestsupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

const QString kTool = QStringLiteral("/var/tmp/korm");

void writeScript(const QByteArray& body)
{
    QDir().mkpath(kTool);
    const QString path = kTool + "/gatherlogs.sh";
    zuvotest::writeFile(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

TEST(KORMLogGather, PrefixesTheArchiveTheScriptNames)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    writeScript("echo \"$@\" > args.txt\n: > KORM_ZUVO_Logs_7.tar.gz\necho 'packed KORM_ZUVO_Logs_7.tar.gz'\n");
    QString archive;
    ASSERT_TRUE(CKORMLogGather::gatherlogs("Error", true, false, kTool, archive, true, true));
    EXPECT_EQ(archive, kTool + "/Error_KORM_ZUVO_Logs_7.tar.gz");
    EXPECT_TRUE(QFile::exists(archive));
    EXPECT_EQ(zuvotest::readFile(kTool + "/args.txt").trimmed(), QByteArray("--debuglogdir /opt/zuvo/tmp/korm -zuvologs"));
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

    writeScript("echo '../WZKORM_Logs_x.zip'\n");
    EXPECT_TRUE(CKORMLogGather::gatherlogs("Stage", true, false, kTool, archive, false, false))
        << "the name part of the output is the archive";
    EXPECT_EQ(archive, kTool + "/Stage_WZKORM_Logs_x.zip");
}
