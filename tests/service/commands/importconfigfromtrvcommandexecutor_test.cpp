// IMPORTCONFIGFROMTRV against the controller stand-in's virtual media and the mount stand-in:
// baseline images built by the tests' image builder carry (or lack) the configuration file;
// what is applied, what the REST log shows of the insert and the eject, and the refusals.
#include "importconfigfromtrvcommandexecutor.h"

#include "baselineimage.h"
#include "hosttestsupport.h"
#include "metadata/metadatatestsupport.h"
#include "setcommandexecutor.h"

#include <QDir>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

using namespace metadatatest;
using servicetest::countInLog;
using zuvotest::writeFile;

namespace
{

const QString kDvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");
const QString kImageUri = QStringLiteral("http://depot/sp.iso");
const QString kConfigPath = QStringLiteral("wzzuvo-1.0.1-9.linux.x86_64_conf/zuvo_cfg.dat");

class Recording : public CCommandExecutor
{
public:
    Recording() : CCommandExecutor(false, true, nullptr) {}
    int execute() override { return ++runs, 0; }
    int runs = 0;
};

QStringList dvdPatches(int from)
{
    QStringList out;
    const QStringList all = servicetest::restRequests();
    for (int i = from; i < all.size(); ++i)
        if (all[i].section(' ', 0, 1) == "PATCH " + kDvd)
            out << QString::fromUtf8(bodyOfRequest(i));
    return out;
}

class ImportConfigFromTrvTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        START_KVR(sim);
        for (const char* dir : {"/proc/sys/dev", "/sys/block"})
            ASSERT_EQ(::mount("zuvo-fixture", dir, "tmpfs", 0, "mode=755"), 0)
                << dir << ": " << std::strerror(errno);
        zuvotest::setSimState("mount", "mounted", "/dev/sda1 /boot\n");
        writeFile("/proc/sys/dev/cdrom/info",
                  "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\nDrive Name:\t\tsr0\n");
        writeFile("/sys/block/sr0/device/vendor", "Other\n");
        writeFile("/sys/block/sr0/device/model", "DVD-RW\n");
        ASSERT_EQ(agent.facade.initNamespaces(false), 0);
        state(true, "Installing");
        ASSERT_EQ(agent.json.setString("CZUVOSettingsData", "UriBaseline", kImageUri, "", false),
                  0);
    }
    void state(bool selfUpdate, const QString& status)
    {
        ASSERT_EQ(agent.json.setBool("CZUVOData", "IsSelfUpdate", selfUpdate, "", false), 0);
        ASSERT_EQ(agent.json.setString("CZUVOSettingsData", "RequestStatus", status, "", false), 0);
    }
    // An image at kImageUri whose package tree holds the given files.
    void stage(const QMap<QString, QByteArray>& files, bool underWz = false)
    {
        zuvotest::BaselineTree tree;
        tree.underWz = underWz;
        tree.newLayout = !underWz;
        tree.files = files;
        ASSERT_TRUE(zuvotest::BaselineImage::stage("sp.iso", tree));
    }
    int run()
    {
        const CommandExecutorPtr backup(new Recording);
        const CommandExecutorPtr set(new CSetCommandExecutor(
            false, true, &agent.facade, {}, reg, reg, backup, "/opt/zuvo/bin/zuvo", true));
        CImportConfigFromTRVCommandExecutor executor(false, true, &agent.facade, &agent.adapter,
                                                     &agent.kvr, {}, set);
        return executor.execute();
    }

    VexaSim sim;
    Agent agent;
    QSharedPointer<Recording> reg = QSharedPointer<Recording>::create();
};

} // namespace

TEST(ImportConfigFromTrvLayout, PackageDirectoryAndConfigurationFile)
{
    const QString root = QStringLiteral("/var/tmp/trvlayout");
    QDir(root).removeRecursively();
    QDir().mkpath(root + "/a");
    QDir().mkpath(root + "/b/wz/swpackages/wzzuvo-1.0.1-3.linux.x86_64_conf");
    QDir().mkpath(root + "/c/packages/wzzuvo-1.0.1-7.linux.x86_64_conf");
    QDir().mkpath(root + "/c/wz/swpackages");
    QDir().mkpath(root + "/d/packages/wzzuvo-1.0.2-1.linux.x86_64_conf");
    writeFile(root + "/d/packages/wzzuvo-1.0.1-1.linux.x86_64_conf", "a file, not a directory");

    using E = CImportConfigFromTRVCommandExecutor;
    // The first mount path with a package directory; "packages" before "wz/swpackages".
    EXPECT_EQ(E::findPackageDirectory({root + "/a", root + "/b", root + "/c"}),
              root + "/b/wz/swpackages");
    EXPECT_EQ(E::findPackageDirectory({root + "/c"}), root + "/c/packages");
    EXPECT_EQ(E::findPackageDirectory({root + "/a"}), QString());
    EXPECT_EQ(E::findPackageDirectory({}), QString());

    EXPECT_EQ(E::findConfigFile(root + "/c/packages"),
              root + "/c/packages/wzzuvo-1.0.1-7.linux.x86_64_conf/zuvo_cfg.dat");
    EXPECT_EQ(E::findConfigFile(root + "/d/packages"), QString());
    // No package directory: the working directory is not searched.
    ASSERT_TRUE(QDir::setCurrent(root + "/c/packages"));
    EXPECT_EQ(E::findConfigFile(QString()), QString());
}

TEST_F(ImportConfigFromTrvTest, ImageConfigurationIsAppliedAndTheImageEjected)
{
    stage({{kConfigPath, "[<SAVELOGS>]\nfalse\n[<POLLINGINTERVALINMINUTES>]\n45\n"
                         "[<REQUESTSTATUS>]\nIdle\n"}});
    const int from = requestCount();
    EXPECT_EQ(run(), 0);
    EXPECT_FALSE(agent.facade.getBool("Settings", "SaveLogs"));
    EXPECT_EQ(agent.facade.getInt("WZZUVO", "PollingIntervalInMinutes"), 45);
    EXPECT_EQ(resource(sim, kRoot)["PollingIntervalInMinutes"].asInt(), 45);
    // No ISSELFUPDATE in the file: the state options stay out.
    EXPECT_EQ(agent.facade.getString("Settings", "RequestStatus"), "Installing");
    const QStringList patches = dvdPatches(from);
    ASSERT_EQ(patches.size(), 2) << patches.join('\n').toStdString();
    EXPECT_TRUE(patches[0].contains("\"Image\":\"" + kImageUri + "\"")) << patches[0].toStdString();
    EXPECT_EQ(patches[1], "{\"Image\":null}");
    EXPECT_GE(countInLog("Configuration settings imported successfully"), 1);
}

TEST_F(ImportConfigFromTrvTest, MissingOrRejectedFileChangesNothingAndEjects)
{
    struct Case {
        const char* name;
        QMap<QString, QByteArray> files;
        bool underWz;
        const char* logged;
    } cases[] = {
        {"no configuration directory", {}, false, "Config file  does not exist in TRV"},
        {"no file in it",
         {{"wzzuvo-1.0.1-9.linux.x86_64_conf/other.dat", "x"}},
         false,
         "does not exist in TRV"},
        {"rejected file",
         {{kConfigPath, "[<SAVELOGS>]\nfalse\n[<FOO>]\nbar\n"}},
         false,
         "Error while reading config file"},
        {"old layout, rejected file",
         {{kConfigPath, "[<SAVELOGS>]\nfalse\n[<REBOOTDELAY>]\nsoon\n"}},
         true,
         "Parameter value soon for parameter REBOOTDELAY is invalid"},
    };
    for (const Case& c : cases) {
        stage(c.files, c.underWz);
        const int from = requestCount();
        EXPECT_EQ(run(), 0) << c.name;
        EXPECT_GE(countInLog(c.logged), 1) << c.name;
        EXPECT_TRUE(agent.facade.getBool("Settings", "SaveLogs")) << c.name;
        EXPECT_EQ(dvdPatches(from).value(1), "{\"Image\":null}") << c.name;
        for (const QString& request : requestsFrom(from))
            EXPECT_FALSE(request.contains("/wzzuvo/")) << c.name << ": " << request.toStdString();
    }
}

TEST_F(ImportConfigFromTrvTest, RefusalsAndBusyMedia)
{
    stage({{kConfigPath, "[<SAVELOGS>]\nfalse\n"}});
    struct Case {
        bool selfUpdate;
        const char* status;
    } refused[] = {{false, "Installing"}, {true, "Staged"}, {true, "Idle"}};
    for (const Case& c : refused) {
        state(c.selfUpdate, c.status);
        const int from = requestCount();
        EXPECT_EQ(run(), 1) << c.status;
        EXPECT_GE(countInLog(QString("Current deploy status is %1. ImportConfig command is not "
                                     "allowed")
                                 .arg(c.status)),
                  1);
        EXPECT_TRUE(dvdPatches(from).isEmpty()) << c.status;
    }

    state(true, "installing");
    ASSERT_EQ(sim.control("kvr.vmbusy on"), "ok");
    const int from = requestCount();
    EXPECT_EQ(run(), 29);
    ASSERT_EQ(sim.control("kvr.vmbusy off"), "ok");
    EXPECT_GE(countInLog("Unable to mount TRV because Vexa virtual media is busy"), 1);
    EXPECT_FALSE(dvdPatches(from).contains("{\"Image\":null}"));
    EXPECT_EQ(countInLog("Dismounting ISO"), 0);
    EXPECT_TRUE(agent.facade.getBool("Settings", "SaveLogs"));
}
