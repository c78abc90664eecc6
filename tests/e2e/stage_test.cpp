// STAGE, CLEARSTAGING and ISSELFUPDATE through the program against the stand-ins: what the
// operator reads, the exit code, the controller's pages and the staging directory.
#include "baselineimage.h"
#include "e2etestsupport.h"
#include "kormtool.h"
#include "platform/securitytestsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <json/json.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace e2etest;

namespace
{

const QString kRoot = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
const QString kSettings = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
using deployworld::kStaging;
// The console's baseline page: present, so that no read of it waits out its retries.
const QString kConsolePage =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");

using deployworld::page;
using deployworld::setMembers;
using deployworld::text;

// The agent's first run makes its pages on the controller.
#define START_STAGE_E2E(sim)                                                                       \
    do {                                                                                           \
        START_E2E(sim);                                                                            \
        ASSERT_EQ(sim.control("rest.put allow=GET,PUT,PATCH " + kConsolePage + " {}"), "ok");      \
        const RunResult first = runAgent({"-isselfupdate"});                                       \
        ASSERT_FALSE(page(sim, kSettings).isNull()) << first.out.toStdString();                    \
        Json::Value onDemand;                                                                      \
        onDemand["Mode"] = "OnDemand";                                                             \
        onDemand["StagingDirectory"] = kStaging.toStdString();                                     \
        setMembers(sim, kRoot, onDemand);                                                          \
        Json::Value legacy;                                                                        \
        legacy["EnableVexaQueuedUpdates"] = false;                                                 \
        setMembers(sim, kSettings, legacy);                                                        \
    } while (0)

// The agent installed where it finds its data, with trust anchors of the test's own: the
// update manager's files are checked against a key the test made.
using deployworld::kInstalled;
const QString kWork = QStringLiteral("/var/tmp/stage-e2e");

// A key pair of the test; its public half as SubjectPublicKeyInfo or PKCS #1.
QByteArray makeKey(const QString& name, bool spki, QString& privatePath)
{
    QDir().mkpath(kWork);
    privatePath = kWork + "/" + name + ".key";
    cryptotest::openssl({"genrsa", "-out", privatePath, "2048"});
    return cryptotest::openssl({"rsa", "-in", privatePath, spki ? "-pubout" : "-RSAPublicKey_out"})
        .out;
}

bool installWithKey(QByteArray& privateKeyPath)
{
    QString path;
    const QByteArray spki = makeKey("maker", true, path);
    privateKeyPath = path.toUtf8();
    return deployworld::installAgent({{"NEWVEXA5.pem", spki}});
}

QStringList stagedEntries()
{
    return QDir(kStaging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

// The older layout with a self-discovery database: a.scexe is marked for self-discovery,
// c.scexe is unknown to the database (both selected), b.scexe is known and not selected; the
// packages given are unknown to it too. The update manager's files are signed the older way,
// a.scexe and c.scexe vouched for by the bundle's hash list; the analysis asks for a.scexe,
// c.scexe and the packages. The agent is installed with the extra trust anchors given, and
// the console asks for a stage.
void olderLayoutStage(VexaSim& sim, const QMap<QString, QByteArray>& packages,
                      const QMap<QString, QByteArray>& trust)
{
    zuvotest::BaselineTree tree;
    tree.newLayout = false;
    for (const char* f : {"a.scexe", "b.scexe", "c.scexe"})
        tree.files[f] = QByteArray("firmware ") + f;
    for (auto it = packages.begin(); it != packages.end(); ++it)
        tree.files[it.key()] = it.value();
    tree.files["x64/wzkorm_drop_table_x64"] = "drop table";
    tree.files["x64/wzkorm_migration_x64"] = "migration";
    tree.files["assets/KORMRegistryEN.json"] = "{}";
    const QString db = kWork + "/BaselineDB.pdb";
    QDir().mkpath(kWork);
    QFile::remove(db);
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.toUtf8().constData(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle,
                           "CREATE TABLE CComponent (h_id_h_LONGLONG INTEGER, "
                           "component_file_name_h_STRING TEXT);"
                           "CREATE TABLE CSWKey (attachable_id_h_LONGLONG INTEGER, "
                           "sw_key_expected_path_h_STRING TEXT);"
                           "INSERT INTO CComponent VALUES (1, 'a.scexe'), (2, 'b.scexe');"
                           "INSERT INTO CSWKey VALUES (1, 'x:sd:1'), (2, 'software');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(handle);
    tree.files["db/BaselineDB.pdb"] = zuvotest::readFile(db);
    const QString dir = kWork + "/image";
    QDir(dir).removeRecursively();
    const QString pkg = zuvotest::BaselineImage::buildTree(dir, tree);
    ASSERT_FALSE(pkg.isEmpty());

    // The older hash file: the digest of the tool's listing of its files.
    const RunResult listing =
        zuvotest::run("/bin/sh", {"-c", "cd '" + pkg +
                                            "' && sha512sum -- gatherlogs.sh "
                                            "x64/wzoncfg x64/wzkorm_bin_x64 x64/wzkorm_service_x64 "
                                            "x64/wzkorm_drop_table_x64 x64/libwzoncfg64.so "
                                            "x64/wzkorm_migration_x64"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err.toStdString();
    const QByteArray hashFile =
        QCryptographicHash::hash(listing.out.trimmed() + '\n', QCryptographicHash::Sha512).toHex() +
        "  -\n";
    QString keyPath;
    const QByteArray pkcs1 = makeKey("older", false, keyPath);
    zuvotest::writeFile(pkg + "/assets/signature/korm_linux64.hash", hashFile);
    zuvotest::writeFile(pkg + "/assets/signature/korm_linux64.compsig",
                        deployworld::compsig(keyPath, hashFile));
    QByteArray hashList;
    for (const char* f : {"a.scexe", "c.scexe"})
        hashList += QCryptographicHash::hash(tree.files[f], QCryptographicHash::Sha512).toHex() +
                    "  " + f + "\n";
    QMap<QString, QByteArray> anchors = trust;
    anchors.insert("VEXA5.rsa", pkcs1);
    anchors.insert("trv" + QString("UnsignedComponents") + ".sha512", hashList);
    ASSERT_TRUE(deployworld::installAgent(anchors));
    ASSERT_TRUE(zuvotest::BaselineImage::makeIso(
        dir, zuvotest::BaselineImage::insertedImagePath("sp.iso")));

    QByteArray needs;
    for (const QString& f : QStringList{"a.scexe", "c.scexe"} + packages.keys())
        needs += "<component><filename>" + f.toUtf8() + "</filename><name>Firmware " + f.toUtf8() +
                 "</name><version>2.0</version><installedversion>1.0</installedversion>"
                 "<reboot_required>No</reboot_required></component>";
    zuvotest::KormTool::setState(
        "reportdir/WZKORM_Combined_Report_1.xml",
        "<combinedreport><updatetobeappliedreport><system><needs_install>" + needs +
            "</needs_install><has_failed_dependencies>false</has_failed_dependencies>"
            "<has_omitted_components>false</has_omitted_components></system>"
            "</updatetobeappliedreport></combinedreport>\n");
    Json::Value s;
    s["RequestStatus"] = "Pending";
    s["UriBaseline"] = "http://depot/dir/sp.iso";
    setMembers(sim, kSettings, s);
}

} // namespace

TEST(StageE2E, IsSelfUpdateAnswersWithOneAndSilentChangesNothing)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    RunResult r = runAgent({"-isselfupdate"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "no\n") << r.err.toStdString();
    Json::Value tools;
    tools["IsSelfUpdate"] = true;
    setMembers(sim, kRoot, tools);
    r = runAgent({"-isselfupdate"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "yes\n");
    // "--silent" is only taken off the line.
    r = runAgent({"-isselfupdate", "--silent"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "yes\n");
}

// The settings page's writes of the runs from request `from` on.
int settingsWrites(int from)
{
    int n = 0;
    for (const QString& line : servicetest::restRequests().mid(from))
        n += line.startsWith("PATCH " + kSettings) || line.startsWith("PUT " + kSettings);
    return n;
}

TEST(StageE2E, GateRefusesIdleAndWaitsForTheConsole)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    // With a baseline named: without one the runner itself has nothing to stage.
    Json::Value s;
    s["RequestStatus"] = "Idle";
    s["UriBaseline"] = "http://depot/sp.iso";
    setMembers(sim, kSettings, s);
    int from = servicetest::restRequests().size();
    RunResult r = runAgent({"-stage"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Current deploy status is Idle. Staging not allowed\n"))
        << r.out.toStdString();
    EXPECT_EQ(settingsWrites(from), 0);
    EXPECT_EQ(text(page(sim, kSettings), "RequestStatus"), "Idle");

    Json::Value tools;
    tools["Mode"] = "autodeploy";
    tools["ServiceState"] = "Enabled";
    setMembers(sim, kRoot, tools);
    s["RequestStatus"] = "Pending";
    s["UpdateSubOperationAllowed"] = "";
    setMembers(sim, kSettings, s);
    r = runAgent({"-stage"});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    const Json::Value after = page(sim, kSettings);
    EXPECT_EQ(text(after, "MessageID"), "WaitingForUpdateManagerInstruction")
        << r.out.toStdString();
    EXPECT_EQ(text(after, "RequestStatus"), "Pending");
}

TEST(StageE2E, BusyMediaIsTriedThreeTimes)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    ASSERT_EQ(sim.control("kvr.vmbusy on"), "ok");
    Json::Value s;
    s["RequestStatus"] = "Pending";
    s["UriBaseline"] = "http://depot/sp.iso";
    s["StageRetryCount"] = 2;
    s["StageRetryDelay"] = 1;
    setMembers(sim, kSettings, s);
    const int from = servicetest::restRequests().size();
    const RunResult r = runAgent({"-stage"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.count("Vexa Virtual Media is busy"), 3) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(
        "Mount attempt failed sleeping for 1 seconds before retry 1 out of total 2 retries."));
    EXPECT_TRUE(r.out.contains(
        "Mount attempt failed sleeping for 1 seconds before retry 2 out of total 2 retries."));
    EXPECT_EQ(text(page(sim, kSettings), "MessageID"), "VirtualMediaBusy");
    const QStringList requests = servicetest::restRequests();
    const QString retry =
        zuvotest::agentRegistry().prefix + QStringLiteral("VirtualMediaMountRetry");
    int retriesTold = 0;
    for (int i = from; i < requests.size(); ++i) {
        const QByteArray body = servicetest::bodyOf(servicetest::received(i + 1));
        if (requests[i].startsWith("PATCH /redfish/v1/Managers/1/VirtualMedia/2/")) {
            EXPECT_FALSE(body.contains("null"));
        }
        // Each retry is told on the settings page with the arguments its registry declares.
        if (!requests[i].contains(" " + kSettings))
            continue;
        for (const QJsonValue& m :
             QJsonDocument::fromJson(body).object().value("AdditionalMessageIDs").toArray()) {
            if (m.toObject().value("MessageID").toString() != retry)
                continue;
            ++retriesTold;
            EXPECT_EQ(m.toObject().value("MessageArgs").toArray().size(),
                      zuvotest::agentRegistry().declared.value("VirtualMediaMountRetry"))
                << body.toStdString();
        }
    }
    EXPECT_EQ(retriesTold, 2);
    ASSERT_EQ(sim.control("kvr.vmbusy off"), "ok");
}

TEST(StageE2E, ClearStagingByState)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    zuvotest::writeFile(kStaging + "/a.scexe", "pkg");
    Json::Value s;
    s["RequestStatus"] = "Staged";
    setMembers(sim, kSettings, s);
    RunResult r = runAgent({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Current deploy status is Staged. Staging directory cannot be "
                               "cleared in this state"))
        << r.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/a.scexe"));

    s["RequestStatus"] = "Idle";
    setMembers(sim, kSettings, s);
    r = runAgent({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Cleared Staging directory")) << r.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/a.scexe"));
    EXPECT_TRUE(QFileInfo(kStaging).isDir());

    Json::Value tools;
    tools["StagingDirectory"] = "/etc";
    setMembers(sim, kRoot, tools);
    r = runAgent({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Failed to clear staging directory")) << r.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists("/etc/passwd"));

    // Another user's link where the console's path ends, hidden by a trailing "/": what it
    // leads to is root's and stays whole.
    const QStringList precious = {"one", "two", "three"};
    for (const QString& name : precious)
        zuvotest::writeFile("/var/tmp/rootowned/" + name, "keep");
    ASSERT_EQ(::chmod("/var/tmp/rootowned", 0755), 0);
    ASSERT_EQ(::symlink("/var/tmp/rootowned", "/tmp/zuvostage"), 0);
    ASSERT_EQ(::lchown("/tmp/zuvostage", 65534, 65534), 0);
    for (const char* written : {"/tmp/zuvostage/", "/tmp//zuvostage//"}) {
        tools["StagingDirectory"] = written;
        setMembers(sim, kRoot, tools);
        r = runAgent({"-clearstaging"});
        EXPECT_EQ(r.exitCode, 1) << written;
        EXPECT_TRUE(r.out.contains("Failed to clear staging directory"))
            << written << r.out.toStdString();
        EXPECT_EQ(QDir("/var/tmp/rootowned").entryList(QDir::Files, QDir::Name),
                  QStringList({"one", "three", "two"}))
            << written;
    }
}

TEST(StageE2E, SignedBaselineStagesTheApplicablePackages)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    QByteArray key;
    ASSERT_TRUE(installWithKey(key));
    ASSERT_TRUE(deployworld::signedImage(QString::fromUtf8(key), {"a.scexe", "b.scexe"}, false));
    zuvotest::KormTool::setState(
        "reportdir/KORM_Combined_Report_1.xml",
        "<combinedreport><updatetobeappliedreport><system><needs_install><component>"
        "<filename>a.scexe</filename><name>Firmware A</name><version>2.0</version>"
        "<installedversion>1.0</installedversion><reboot_required>No</reboot_required>"
        "</component></needs_install><has_failed_dependencies>false</has_failed_dependencies>"
        "<has_omitted_components>false</has_omitted_components></system>"
        "</updatetobeappliedreport><inventoryreport><component><filename>a.scexe</filename>"
        "<name>Firmware A</name><typeofcomponent>Firmware</typeofcomponent></component>"
        "</inventoryreport></combinedreport>\n");
    // A depot that asks for a login: the URI's password goes to the controller in the image to
    // insert and nowhere else (the test's end scan).
    Json::Value s;
    s["RequestStatus"] = "Pending";
    s["UriBaseline"] = "http://op:Pw-Stage1@depot/dir/sp.iso";
    setMembers(sim, kSettings, s);
    zuvotest::registerSecret(QStringLiteral("URI password"), "Pw-Stage1");
    const int from = servicetest::restRequests().size();

    const RunResult r = zuvotest::run(kInstalled, {"-stage"}, std::chrono::milliseconds(200000));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Staging in progress..."));
    EXPECT_TRUE(r.out.contains("Analyzing applicable components..."));
    EXPECT_TRUE(r.out.contains("Staged 1 components to [" + kStaging.toUtf8() + "]"));
    const Json::Value after = page(sim, kSettings);
    EXPECT_EQ(text(after, "RequestStatus"), "Staged");
    EXPECT_EQ(text(after, "MessageID"), "Success");

    QStringList media;
    const QStringList requests = servicetest::restRequests();
    for (int i = from; i < requests.size(); ++i) {
        if (requests[i].startsWith("PATCH /redfish/v1/Managers/1/VirtualMedia/2/"))
            media << QString::fromUtf8(servicetest::bodyOf(servicetest::received(i + 1)));
    }
    ASSERT_EQ(media.size(), 2) << media.join('\n').toStdString();
    // The stand-in keeps the request with the password masked.
    EXPECT_TRUE(media[0].contains("http://op:(redacted)@depot/dir/sp.iso"))
        << media[0].toStdString();
    EXPECT_EQ(media[1], "{\"Image\":null}");

    const QStringList staged = stagedEntries();
    for (const char* f : {"a.scexe", "bp1.xml", "KORMRegistryEN.json", "korm_aggr_linux64.hash",
                          "x64", "gatherlogs.sh"})
        EXPECT_TRUE(staged.contains(f)) << f << " in " << staged.join(' ').toStdString();
    EXPECT_FALSE(staged.contains("b.scexe"));
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/x64/nexodriver/drv/n.ko"));
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/x64/rest/vexarest"));

    const Json::Value inventory =
        page(sim, QStringLiteral("/redfish/v1/systems/1/wzzuvo/systeminventory/"));
    EXPECT_FALSE(text(inventory, "StageStartTime").isEmpty());
    EXPECT_TRUE(inventory.isMember("TotalStageTimeInSecs"));
    EXPECT_TRUE(text(inventory, "VexaVersion").startsWith("Vexa")) << pages::compact(inventory);
}

// User info a console wrote where no word-wise mask of the log ends it: a blank in its token,
// a blank or a tab between the scheme and "://", in the baseline or the additional baseline.
// STAGE knows it as a secret before it logs the URI, or logs the URI masked as it refuses it.
TEST(StageE2E, UserInfoTheLogCannotTellByWordsIsMaskedWhereTheStageShowsTheUri)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    QByteArray key;
    ASSERT_TRUE(installWithKey(key));
    const struct {
        const char* member;
        const char* uri;
        QByteArray secret;
        QByteArray shown; // in the output, or in the log when the URI is refused
        bool refused;
    } rows[] = {
        {"UriBaseline", "https://to k1234ab@depot/b.iso", "k1234ab",
         "Mounting Baseline URI https://<********>depot/b.iso...", false},
        {"UriBaseline", "https\t://u:Lx9tab77@depot/b.iso", "Lx9tab77",
         "Baseline uri value https\t://<********>depot/b.iso is invalid", true},
        {"AdditionalBaseline", "https ://Qy4blank7@depot/b.iso", "Qy4blank7",
         "Additional Baseline uri value https ://<********>depot/b.iso is invalid", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.member);
        Json::Value s;
        s["RequestStatus"] = "Pending";
        s["UriBaseline"] = "https://depot/b.iso";
        s["AdditionalBaseline"] = "None";
        s[row.member] = row.uri;
        s["StageRetryCount"] = 0;
        setMembers(sim, kSettings, s);
        zuvotest::registerSecret(QStringLiteral("URI user info"), row.secret);
        const RunResult r =
            zuvotest::run(kInstalled, {"-stage"}, std::chrono::milliseconds(200000));
        if (row.refused) {
            EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
            EXPECT_TRUE(logHas("zuvo", QString::fromUtf8(row.shown)));
        } else {
            EXPECT_TRUE(r.out.contains(row.shown)) << r.out.toStdString();
            EXPECT_TRUE(logHas("zuvo", "https://<********>depot/b.iso"));
        }
        EXPECT_FALSE(r.out.contains(row.secret));
        EXPECT_FALSE(logHas("zuvo", QString::fromUtf8(row.secret)));
        EXPECT_FALSE(zuvotest::readFile(zuvotest::simDir() + "/log/syslog.log").contains(row.secret));
    }
    // The end scan looks for the user info in every log, output and file.
}

TEST(StageE2E, TamperedUpdateManagerLeavesStagingEmpty)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    QByteArray key;
    ASSERT_TRUE(installWithKey(key));
    ASSERT_TRUE(deployworld::signedImage(QString::fromUtf8(key), {"a.scexe", "b.scexe"}, true));
    Json::Value s;
    s["RequestStatus"] = "Pending";
    s["UriBaseline"] = "http://depot/dir/sp.iso";
    setMembers(sim, kSettings, s);
    const RunResult r = zuvotest::run(kInstalled, {"-stage"}, std::chrono::milliseconds(200000));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Signature verification of KORM files failed; Staging Failed"))
        << r.out.toStdString();
    const Json::Value after = page(sim, kSettings);
    EXPECT_EQ(text(after, "RequestStatus"), "StageFailed");
    EXPECT_EQ(text(after, "MessageID"), "KORMSecurityVerficationFailed");
    EXPECT_EQ(stagedEntries(), QStringList());
}

// The packages vouched for by the hash list are staged, b.scexe and the database are not.
TEST(StageE2E, SelfDiscoveryBaselineStagesExactlyTheApplicablePackages)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    ASSERT_NO_FATAL_FAILURE(olderLayoutStage(sim, {}, {}));

    const RunResult r = zuvotest::run(kInstalled, {"-stage"}, std::chrono::milliseconds(200000));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Staged 2 components to [" + kStaging.toUtf8() + "]"));
    const Json::Value after = page(sim, kSettings);
    EXPECT_EQ(text(after, "RequestStatus"), "Staged");
    EXPECT_EQ(text(after, "MessageID"), "Success");
    const QStringList staged = stagedEntries();
    for (const char* f : {"a.scexe", "c.scexe", "bp1.xml", "korm_linux64.hash", "x64"})
        EXPECT_TRUE(staged.contains(f)) << f << " in " << staged.join(' ').toStdString();
    for (const char* f : {"b.scexe", "db"})
        EXPECT_FALSE(staged.contains(f)) << f;
    EXPECT_TRUE(agentLog("zuvo").contains(
        cryptotest::squeezed("The verification of the component=[c.scexe] succeeded")));
}

// A package signed by a trusted key and also by a key that the package database knows and
// nobody trusts: the package tool calls its signatures good, the second signer fails the stage.
TEST(StageE2E, APackageAlsoSignedByAnUntrustedKeyFailsTheStage)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    if (!QFileInfo("/usr/bin/rpmbuild").isExecutable())
        GTEST_SKIP() << "needs Debian's rpm (scripts/setup.sh)";
    const securitytest::GpgKey known = securitytest::makeGpgKey("known1");
    const QString packages = securitytest::kWork + "/packages";
    QDir().mkpath(packages);
    QString doubly;
    for (const securitytest::SignatureCase& c : securitytest::makeSignatureCases(packages, known)) {
        if (c.name == "doubly")
            doubly = c.path;
    }
    ASSERT_FALSE(doubly.isEmpty());
    zuvotest::writeFile(securitytest::kWork + "/known.pub", known.publicKey);
    ASSERT_EQ(zuvotest::run("rpm", {"--import", securitytest::kWork + "/known.pub"}).exitCode, 0);
    ASSERT_NO_FATAL_FAILURE(
        olderLayoutStage(sim, {{"d.rpm", zuvotest::readFile(doubly)}},
                         {{"trust.index", known.id.toUtf8() + " " + known.version.toUtf8() + "\n"},
                          {known.id.toUpper() + ".pub", known.publicKey}}));
    zuvotest::writeFile(CSecurityUtilityLinux::importedKeysFile(), "");

    const RunResult r = zuvotest::run(kInstalled, {"-stage"}, std::chrono::milliseconds(200000));
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    const Json::Value after = page(sim, kSettings);
    EXPECT_EQ(text(after, "RequestStatus"), "StageFailed");
    EXPECT_EQ(text(after, "MessageID"), "CompSecurityVerficationFailed");
    const QString log = agentLog("zuvo");
    EXPECT_TRUE(log.contains(
        cryptotest::squeezed("Checksig verification of d.rpm has been completed successfully")));
    EXPECT_TRUE(log.contains(cryptotest::squeezed(
        "Signer information for the component=[d.rpm] not available in the list of verified WZE "
        "public keys. Verification failed.")));
}

TEST(StageE2E, TooLittleSpaceCopiesNoUpdateManagerFile)
{
    VexaSim sim;
    START_STAGE_E2E(sim);
    QByteArray key;
    ASSERT_TRUE(installWithKey(key));
    ASSERT_TRUE(deployworld::signedImage(QString::fromUtf8(key), {"a.scexe", "b.scexe"}, false));
    zuvotest::setSimState("df", "available", "1000");
    Json::Value s;
    s["RequestStatus"] = "Pending";
    s["UriBaseline"] = "http://depot/dir/sp.iso";
    setMembers(sim, kSettings, s);
    const RunResult r = zuvotest::run(kInstalled, {"-stage"}, std::chrono::milliseconds(200000));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        r.out.contains("Insufficient available disk space to copy KORM files; Staging Failed"))
        << r.out.toStdString();
    const Json::Value after = page(sim, kSettings);
    EXPECT_EQ(text(after, "MessageID"), "InsufficientDiskSpace");
    // The controller's own last error id may come first: the detail is looked up by its id.
    Json::Value detail;
    for (const Json::Value& record : after["AdditionalMessageIDs"])
        if (record["MessageID"].asString() == "ZUVO.4.6.0.InsufficientDiskSpaceDetail")
            detail = record;
    ASSERT_FALSE(detail.isNull()) << pages::compact(after["AdditionalMessageIDs"]);
    EXPECT_EQ(QString::fromStdString(detail["MessageArgs"][0].asString()), kStaging);
    EXPECT_GT(QString::fromStdString(detail["MessageArgs"][1].asString()).toLongLong(),
              1000000000LL);
    const QStringList staged = stagedEntries();
    EXPECT_FALSE(staged.contains("x64"));
    EXPECT_FALSE(staged.contains("gatherlogs.sh"));
}
