// EXPORTCONFIG as the operator runs it: the settings file's bytes and mode, the console listing,
// the default name beside the program, and a directory that can't be written.
#include "e2etestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace e2etest;

namespace
{

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(ExportConfig, DefaultsGoToTheNamedFileWithTheListing)
{
    VexaSim sim;
    START_E2E(sim);
    const QString path = QStringLiteral("/var/tmp/x/cfg.dat");
    const RunResult r = runAgent({"-exportconfig", path});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QByteArray written = readAll(path);
    EXPECT_TRUE(written.startsWith("[<ZUVOCOMPNAME>]\n")) << written.toStdString();
    EXPECT_TRUE(written.endsWith("[<REBOOTALLOWED>]\nfalse\n")) << written.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const QString out = QString::fromUtf8(r.out);
    EXPECT_TRUE(out.startsWith("Exporting configuration setting to /var/tmp/x/cfg.dat\n"))
        << r.out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("PollingIntervalInMinutes") +
                             QString(50 - 24, QLatin1Char('.')) + ":  "))
        << r.out.toStdString();
    EXPECT_TRUE(out.contains("Exported to /var/tmp/x/cfg.dat successfully\n"))
        << r.out.toStdString();
}

TEST(ExportConfig, WithoutAPathTheFileLiesBesideTheProgram)
{
    VexaSim sim;
    START_E2E(sim);
    const RunResult r = runAgent({"-exportconfig"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    const QString dir = QFileInfo(agentPath()).absolutePath();
    const QStringList files =
        QDir(dir).entryList({"KelvaneToolsConfiguration_*.dat"}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << r.out.toStdString();
    EXPECT_TRUE(QRegularExpression("^KelvaneToolsConfiguration_\\d\\d-\\d\\d-\\d{4}_"
                                   "\\d\\d-\\d\\d-\\d\\d\\.dat$")
                    .match(files.first())
                    .hasMatch())
        << files.first().toStdString();
    EXPECT_TRUE(readAll(dir + "/" + files.first()).startsWith("[<ZUVOCOMPNAME>]\n"));
    QFile::remove(dir + "/" + files.first());
}

TEST(ExportConfig, UnwritableDirectoryFailsWithoutListing)
{
    VexaSim sim;
    START_E2E(sim);
    // A directory where the file should be: the rename over it fails.
    ASSERT_TRUE(QDir().mkpath("/var/tmp/y/cfg.dat"));
    const RunResult r = runAgent({"-exportconfig", "/var/tmp/y/cfg.dat"});
    EXPECT_EQ(r.exitCode, 1);
    const QString out = QString::fromUtf8(r.out);
    EXPECT_TRUE(out.contains("Failed to export: Unable to create /var/tmp/y/cfg.dat file"))
        << r.out.toStdString();
    EXPECT_FALSE(out.contains("Exporting configuration setting to")) << r.out.toStdString();
    EXPECT_TRUE(QFileInfo("/var/tmp/y/cfg.dat").isDir());
}
