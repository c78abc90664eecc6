// The local records created from the shipped schema files: a store that fails between the
// class's own record and the schema's values leaves nothing that passes for initialised.
#include "wztoolsapplication.h"

#include "cryptotestsupport.h"
#include "kvrtestsupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>

namespace
{

const QString kVital = QStringLiteral("/opt/zuvo/vital");

QJsonObject fileObject(const QString& path)
{
    return QJsonDocument::fromJson(zuvotest::readFile(path)).object();
}

} // namespace

TEST(LocalRecordDefaults, AFailedSchemaWriteIsFinishedByALaterStep)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    kvrtest::prepareAgent();
    g_appDir = QDir(QStringLiteral("/opt/zuvo/bin"));
    ASSERT_TRUE(QDir().mkpath(kVital));
    // One page: the class's own record fits, the schema's values beside it do not.
    if (::mount("tmpfs", "/opt/zuvo/vital", "tmpfs", 0, "size=4k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const QString staging = g_tempDir.absoluteFilePath(QStringLiteral("stagingdirectory"));

    JsonInterface store;
    CWZTOOLSApplication::initialiseDatabase(store);
    const QString tools = kVital + QStringLiteral("/CZUVOData.json");
    ASSERT_TRUE(cryptotest::squeezed(cryptotest::logText())
                    .contains(cryptotest::squeezed(
                        QStringLiteral("Failed to initialize DB with default Schema values"))))
        << "the store did not fail where the test needs it to";
    if (QFileInfo::exists(tools)) {
        EXPECT_EQ(fileObject(tools).value("StagingDirectory").toString(), staging)
            << "a record without the schema's values";
    }

    ASSERT_EQ(::mount(nullptr, "/opt/zuvo/vital", nullptr, MS_REMOUNT, "size=256k,mode=0700"), 0)
        << std::strerror(errno);
    JsonInterface next;
    CWZTOOLSApplication::initialiseDatabase(next);
    EXPECT_EQ(fileObject(tools).value("StagingDirectory").toString(), staging);
    EXPECT_EQ(fileObject(kVital + QStringLiteral("/CZUVOSettingsData.json"))
                  .value("UriBaseline")
                  .toString(),
              QStringLiteral("None"));
    ::umount2("/opt/zuvo/vital", MNT_DETACH);
}
