// zuvo -status as an operator and an offline installer run it, against the controller
// stand-in: the report byte for byte, the exit code, and that the log holds none of its lines
// and no secret.
#include "e2etestsupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

using namespace e2etest;

namespace
{

const QString kFixtures = QStringLiteral(ZUVO_SOURCE_DIR "/tests/e2e/fixtures/status/");
const QString kTaskPage = QStringLiteral("/redfish/v1/systems/1/wzserversettings/tasksettings/");

QByteArray fixture(const QString& name)
{
    return zuvotest::readFile(kFixtures + name);
}

std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, value);
}

Json::Value parse(const QByteArray& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    r->parse(text.constData(), text.constData() + text.size(), &v, &errs);
    return v;
}

void putResource(VexaSim& sim, const QString& path, const QByteArray& json,
                 const QString& rules = QStringLiteral("allow=GET,PUT,PATCH "))
{
    ASSERT_EQ(sim.control(QStringLiteral("rest.put ") + rules + path + QLatin1Char(' ') +
                          QString::fromStdString(compact(parse(json)))),
              "ok");
}

// A local copy as the agent keeps it.
void seedLocal(const QString& className, const QByteArray& json)
{
    QDir().mkpath(kVitalDir);
    zuvotest::writeFile(kVitalDir + "/" + className + ".json", json);
}

// No line of the output reached the agent's log.
void expectUnlogged(const QByteArray& out)
{
    const QString log = agentLog("zuvo");
    for (const QByteArray& raw : out.split('\n')) {
        const QString text = QString::fromUtf8(raw).trimmed();
        if (text.contains(QStringLiteral(": "))) {
            EXPECT_FALSE(log.contains(cryptotest::squeezed(text))) << text.toStdString();
        }
    }
}

const QByteArray kConsoleRecord = R"({"BaselineUri":"https://ops:Pw7q@depot.example/b.iso",
    "ApplianceUri":"https://corlane.example/","InstallType":"FirmwareOnlyOffline",
    "ForceInstall":false,"InstallState":{"State":"%1","MessageID":"",
    "AdditionalMessageIDs":[]},"etag":"","isWriteSynced":true})";

} // namespace

TEST(StatusCommand, ConsoleSettingsTellTheInstallerWhetherAnUpdateIsPending)
{
    VexaSim sim;
    START_E2E(sim);
    putResource(sim, kTaskPage, R"({"TaskSettings":[]})");
    const struct {
        const char* state;
        const char* expected;
        int exitCode;
    } rows[] = {
        {"Staged", "serversettings-staged.txt", 0},
        {"Idle", "serversettings-idle.txt", 1},
    };
    for (const auto& r : rows) {
        seedLocal("CVZData", QByteArray(kConsoleRecord).replace("%1", r.state));
        const RunResult run = runAgent({"-status", "serversettings"});
        EXPECT_EQ(run.exitCode, r.exitCode) << r.state;
        EXPECT_EQ(run.out.toStdString(), fixture(r.expected).toStdString()) << r.state;
        expectUnlogged(run.out);
    }
    EXPECT_TRUE(logHas("zuvo", "Cannot proceed offline update wit Deploy: Idle, LocalStorage: , "
                               "Bios: "));
    EXPECT_EQ(filesHolding("/opt/zuvo/tmp", "Pw7q"), QStringList());
    EXPECT_TRUE(zuvotest::syslogRecords().filter("Pw7q").isEmpty());
}

TEST(StatusCommand, HighSecurityConsoleSettingsReadTheUsbInstallSet)
{
    ZUVO_REQUIRE_SANDBOX();
    ZUVO_REQUIRE_VEXASIM();
    if (!linkCrypto())
        GTEST_SKIP() << "no libcrypto.so.3 on this host";
    VexaSim sim;
    ASSERT_TRUE(sim.start({"set zark.security 5"})) << sim.error().toStdString();
    installDataFiles();

    RunResult run = runAgent({"-status", "SERVERSETTINGS"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.toStdString(), fixture("serversettings-fips.txt").toStdString());

    zuvotest::setSimState("mount", "mounted", "/dev/sdb /media/usb\n");
    QDir().mkpath("/media/usb");
    zuvotest::writeFile("/media/usb/installset.json", "{}");
    run = runAgent({"-status", "serversettings"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.toStdString(), fixture("serversettings-fips-usb.txt").toStdString());
    expectUnlogged(run.out);
}
