// Initial values of the program-wide objects and the texts later code builds commands from.
#include "global.h"

#include <QRegExp>
#include <QSet>
#include <QThread>
#include <gtest/gtest.h>

// Runs first in its program, before anything re-points the objects.
TEST(GlobalConstants, ObjectsStartAtTheirInitialValues)
{
    // A QDir left at its default points at ".", so absolutePath() gives the working directory
    // until something re-points the object.
    const QString cwd = QDir::currentPath();
    EXPECT_EQ(g_tempDir.absolutePath(), cwd);
    EXPECT_EQ(g_tempPathDir.absolutePath(), cwd);
    EXPECT_EQ(g_legacyInstallDir.absolutePath(), cwd);
    EXPECT_EQ(g_appDir.absolutePath(), cwd);
    EXPECT_EQ(g_logChannel, "");
    // QString compares a null and an empty text as equal, so isNull() is what separates the
    // channel (empty, not null) from the log file name (null).
    EXPECT_FALSE(g_logChannel.isNull());
    EXPECT_TRUE(g_libraryLogFile.isNull());
    EXPECT_EQ(g_logger, nullptr);
    EXPECT_FALSE(g_isEsxi700);
    EXPECT_TRUE(g_acceptVmwZip);
    EXPECT_FALSE(g_serviceMode);
    EXPECT_TRUE(g_supportedPlatform);
    // An exact 0 means the clock does not run before its first restart().
    EXPECT_EQ(g_stageClock.elapsed(), 0);
    EXPECT_FALSE(CGlobal::isServiceMode());

    // The calls from here on overwrite the directories checked above, so they have to come after
    // those checks.
    EXPECT_EQ(CGlobal::initDirectories(), 1);
    EXPECT_EQ(g_tempDir.path(), "/opt/zuvo/tmp");
    EXPECT_EQ(g_tempPathDir.path(), "/opt/zuvo/tmp");
    EXPECT_EQ(CGlobal::initLegacyInstallDir(), 1);
    EXPECT_EQ(g_legacyInstallDir.path(), "/opt/wz/wzzuvo");
    QString tmp;
    EXPECT_EQ(CGlobal::getTempPath(tmp), 1);
    EXPECT_EQ(tmp, "/tmp");
    // Emptied so that the second call has to fill the text itself.
    tmp.clear();
    EXPECT_EQ(CGlobal::getSystemTempPath(tmp), 1);
    EXPECT_EQ(tmp, "/tmp");
    EXPECT_EQ(CGlobal::prepareAppDirectory(), 1);
    g_serviceMode = true;
    EXPECT_TRUE(CGlobal::isServiceMode());
    // The flag is shared by the whole program, so it goes back to false for whatever runs next.
    g_serviceMode = false;

    g_stageClock.restart();
    QThread::msleep(20);
    EXPECT_GE(g_stageClock.elapsed(), 20);
    // restart() returns the time since the previous start and counts again from zero, so the next
    // reading is below 20 unless the thread is held up that long in between.
    EXPECT_GE(g_stageClock.restart(), 20);
    EXPECT_LT(g_stageClock.elapsed(), 20);
}

TEST(GlobalConstants, TextsKeepTheirExactForm)
{
    // The blanks at both ends belong to the text; trimming them would change every command joined
    // from it.
    EXPECT_EQ(LEGACY_REST_ROOT, " /rest/v1 ");
    EXPECT_EQ(ESXCLI_COMPONENT_GET_COMMAND,
              " esxcli --formatter=keyvalue software component get -n ");
    // Both slashes come from the constant, since the directory in front has none at its end.
    EXPECT_EQ(QString("/opt/zuvo/vital") + AES_KEY_FILE_NAME, "/opt/zuvo/vital//zuvo_aes");
    EXPECT_EQ(INSTALL_LOG_HEADER.count('='), 30);
    EXPECT_TRUE(INSTALL_LOG_HEADER.startsWith('\n') && INSTALL_LOG_HEADER.endsWith('\n'));
    EXPECT_EQ(INSTALL_LOG_FOOTER, "\n" + QString(66, '=') + "\n");
    EXPECT_EQ(PROVIDER_PATH_ZUVO, PROVIDER_LINK_ZUVO);
    EXPECT_EQ(UPDATE_TASK_QUEUE_EXPAND_URI, TASK_QUEUE_EXPAND_LINK);
    EXPECT_EQ(REDFISH_OP_WZGOOEY, VEXAREST_WZGOOEY);

    ASSERT_EQ(g_installStates.size(), 12);
    EXPECT_EQ(g_installStates.first(), "Pending");
    EXPECT_EQ(g_installStates.last(), "Scheduled");
    // A set drops duplicates, so 12 entries here mean that no state name occurs twice.
    EXPECT_EQ(QSet<QString>(g_installStates.begin(), g_installStates.end()).size(), 12);

    // Patterns in their own syntax: blanks inside a generation are part of the capture.
    QRegExp generation(SERVER_GENERATION_PATTERN);
    // indexIn() gives -1 without a match; the assertion stops the test there, before a capture is
    // read.
    ASSERT_NE(generation.indexIn("ProLine Ryn  10 Server"), -1);
    EXPECT_EQ(generation.cap(1), "Ryn  10");
    QRegExp vexa(VEXA_VERSION_PATTERN);
    ASSERT_NE(vexa.indexIn("Vexa 5 version 2.65 Feb 2026"), -1);
    EXPECT_EQ(vexa.cap(1), "5");
    EXPECT_EQ(vexa.cap(2), "2.65");
    // exactMatch() needs the pattern to cover the whole text, not just a part of it.
    EXPECT_TRUE(QRegExp(CREDENTIAL_URI_PATTERN).exactMatch("https://user:pw@host/path"));
}
