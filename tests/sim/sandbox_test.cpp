// The sandbox itself: fresh agent directories, stand-in tools first on PATH, syslog recorded.
#include "sandboxtest.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <syslog.h>

using namespace zuvotest;

TEST(Sandbox, AgentDirectoriesAreFreshAndWritable)
{
    // The directory checks below, and the write under /opt/zuvo, are meant for the sandbox's view
    // of these paths, so this line stays first.
    ZUVO_REQUIRE_SANDBOX();
    for (const char* d : {"/opt/zuvo", "/usr/local/zuvo", "/vmfs", "/tmp", "/run/vorodu"}) {
        QDir dir(d);
        ASSERT_TRUE(dir.exists()) << d;
        // Only the way to the build and source trees may show (a clone below /tmp).
        for (const QString& e : dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries)) {
            // The added slash makes the prefix test compare whole path components: "/tmp/ab/" is
            // no prefix of "/tmp/abc/build/", while "/tmp/ab" would be.
            QString p = dir.filePath(e) + "/";
            EXPECT_TRUE(QString(ZUVO_BUILD_DIR "/").startsWith(p) ||
                        QString(ZUVO_SOURCE_DIR "/").startsWith(p))
                << p.toStdString();
        }
    }
    // Written after the loop, because the loop would count a leftover entry under /opt/zuvo as a
    // failure.
    writeFile("/opt/zuvo/tmp/probe", "x");
    EXPECT_EQ(readFile("/opt/zuvo/tmp/probe"), QByteArray("x"));
    EXPECT_TRUE(QFileInfo(QString(ZUVO_BUILD_DIR)).isDir()) << "build tree stays visible";
}

TEST(Sandbox, SyslogStandInRecordsEachMessage)
{
    ZUVO_REQUIRE_SANDBOX();
    ASSERT_TRUE(waitFor([] { return QFileInfo("/dev/log").exists(); }));
    openlog("zuvo", 0, LOG_USER);
    syslog(LOG_INFO, "%s", "first entry");
    syslog(LOG_INFO, "%s", "second entry");
    closelog();
    // Both records must be in before the list is fetched, as r[0] and r[1] are indexed unchecked.
    ASSERT_TRUE(waitFor([] { return syslogRecords().size() >= 2; }));
    QStringList r = syslogRecords();
    // The priority is facility plus severity: LOG_USER is 8 and LOG_INFO is 6, giving 14.
    EXPECT_TRUE(r[0].startsWith("<14>")) << r[0].toStdString();
    EXPECT_TRUE(r[0].endsWith("zuvo: first entry")) << r[0].toStdString();
    EXPECT_TRUE(r[1].endsWith("zuvo: second entry"));
}
