// Helpers of the end-to-end tests: the agent binary of the build run in the sandbox as an
// operator runs it, with the host's crypto library where the agent looks for it, and what it
// leaves behind: its log files, the local copies and the stand-ins' logs.
#pragma once

#include "cryptointerfacelinux.h"
#include "global.h"
#include "messagearguments.h"
#include "secretscan.h"
#include "servicetestsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <cstdio>
#include <json/json.h>
#include <memory>
#include <signal.h>
#include <unistd.h>

namespace e2etest
{

using zuvotest::RunResult;
using zuvotest::VexaSim;

const QString kLogDir = QStringLiteral("/opt/zuvo/tmp");
const QString kVitalDir = QStringLiteral("/opt/zuvo/vital");
const QString kPidFile = QStringLiteral("/var/run/vorodu/daemon-zuvo-zuvo.pid");

// The build tree whose programs the tests run (the sandbox may name another).
inline QString buildDir()
{
    return qEnvironmentVariable("ZUVO_BUILD_DIR", QStringLiteral(ZUVO_BUILD_DIR));
}

inline QString agentPath()
{
    return buildDir() + QStringLiteral("/service/zuvo");
}

// The crypto library under the name the agent searches in /usr/lib64.
inline bool linkCrypto()
{
    return cryptotest::linkLibrary(QStringLiteral("libcrypto.so.3"),
                                   QStringLiteral("libcrypto.so.3"));
}

inline RunResult runAgent(const QStringList& arguments,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    return zuvotest::run(agentPath(), arguments, limit);
}

// Every log file of the base name ("zuvo" or "zuvoservice"), white space removed (the logger
// slices long lines).
inline QString agentLog(const QString& base)
{
    QString all;
    const QDir dir(kLogDir);
    for (const QString& name : dir.entryList({base + QStringLiteral("_*.log")}, QDir::Files))
        all += QString::fromUtf8(zuvotest::readFile(dir.filePath(name)));
    return cryptotest::squeezed(all);
}

inline bool logHas(const QString& base, const QString& text)
{
    return agentLog(base).contains(cryptotest::squeezed(text));
}

// Every file below the directory whose bytes hold the text (the paths).
inline QStringList filesHolding(const QString& root, const QByteArray& text)
{
    QStringList hits;
    const QDir dir(root);
    for (const QFileInfo& fi :
         dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (fi.isSymLink())
            continue;
        // The project's own trees hold the tests' texts (a clone may lie below a scanned root).
        if (fi.isDir() && (fi.absoluteFilePath() == QDir(ZUVO_SOURCE_DIR).absolutePath() ||
                           fi.absoluteFilePath() == QDir(ZUVO_BUILD_DIR).absolutePath()))
            continue;
        if (fi.isDir())
            hits += filesHolding(fi.filePath(), text);
        else if (zuvotest::readFile(fi.filePath()).contains(text))
            hits << fi.filePath();
    }
    return hits;
}

inline QJsonObject jsonObject(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// A controller page as the stand-in holds it.
inline QJsonObject pageObject(VexaSim& sim, const QString& path)
{
    return jsonObject(sim.control(QStringLiteral("rest.get ") + path).toUtf8());
}

// The agent's local copy of the page of the class.
inline QJsonObject localCopy(const QString& className)
{
    return jsonObject(zuvotest::readFile(kVitalDir + QLatin1Char('/') + className + ".json"));
}

// The page and its local copy both changed, as a console's write and the next pull (or the
// process that ran before) leave them.
inline void seedPageAndCopy(VexaSim& sim, const QString& path, const QString& className,
                            const QJsonObject& change)
{
    QJsonObject remote = pageObject(sim, path);
    QJsonObject local = localCopy(className);
    for (auto it = change.begin(); it != change.end(); ++it) {
        remote[it.key()] = it.value();
        local[it.key()] = it.value();
    }
    ASSERT_EQ(sim.control(QStringLiteral("rest.put ") + path + QLatin1Char(' ') +
                          QJsonDocument(remote).toJson(QJsonDocument::Compact)),
              "ok");
    zuvotest::writeFile(kVitalDir + QLatin1Char('/') + className + ".json",
                        QJsonDocument(local).toJson());
}

// One record of the stand-in's black-box log: its code and bytes. Texts of the log types
// (1, 6, 7, 8) begin with two flag bytes; events (2, 3, 4) do not. Then the GUID, a zero byte
// and the data.
struct BlackboxRecord {
    int code = 0;
    QByteArray bytes;
    bool isEvent() const { return code >= 2 && code <= 4; }
    QList<QByteArray> parts() const { return (isEvent() ? bytes : bytes.mid(2)).split('\0'); }
    QByteArray guid() const { return parts().value(0); }
    QByteArray data() const { return parts().value(1); }
};

inline QList<BlackboxRecord> blackboxRecords()
{
    static const QRegularExpression re(
        QStringLiteral("^record handle=\\d+ code=(\\d+) op=\\d+ .* size=\\d+ data=([0-9a-f]*)$"));
    QList<BlackboxRecord> out;
    const QStringList lines =
        QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/blackbox.log"))
            .split('\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = re.match(line);
        if (m.hasMatch())
            out.append({m.captured(1).toInt(), QByteArray::fromHex(m.captured(2).toLatin1())});
    }
    return out;
}

// Records of the code whose data holds the text.
inline int blackboxCount(int code, const QByteArray& text)
{
    int n = 0;
    for (const BlackboxRecord& r : blackboxRecords())
        n += r.code == code && r.data().contains(text);
    return n;
}

inline bool blackboxHolds(const QByteArray& text)
{
    for (const BlackboxRecord& r : blackboxRecords())
        if (r.bytes.contains(text))
            return true;
    return false;
}

// The run-time data where an installed agent has it, "../data/" beside "/opt/zuvo/bin".
inline void installDataFiles()
{
    QDir().mkpath(QStringLiteral("/opt/zuvo/bin"));
    EXPECT_TRUE(zuvotest::installBuild(buildDir(), QStringLiteral("/opt/zuvo"), "data"));
}

// The profile of a controller in Production, where the empty stored credentials log in.
inline QStringList productionProfile()
{
    return {QStringLiteral("set zark.security 3"), QStringLiteral("set rest.production 1")};
}

// The profile of a controller out of Production (High Security): a login needs the account the
// stand-in holds ("zuvo" / "zuvo-pass").
inline QStringList highSecurityProfile()
{
    return {QStringLiteral("set zark.security 4")};
}

// The controller's pages as a test seeds them, JSON through the stand-in's control channel.
namespace pages
{

const QString kRoot = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
const QString kSettingsPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
const QString kInventoryPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/systeminventory/");
const QString kConsolePage =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");

inline std::string compact(const Json::Value& value)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, value);
}

inline Json::Value parse(const QByteArray& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    r->parse(text.constData(), text.constData() + text.size(), &v, &errs);
    return v;
}

inline Json::Value dataFile(const char* name)
{
    return parse(zuvotest::readFile(QStringLiteral("/opt/zuvo/data/") + name));
}

inline Json::Value merged(Json::Value base, const QByteArray& changes)
{
    const Json::Value c = parse(changes);
    for (const std::string& name : c.getMemberNames())
        base[name] = c[name];
    return base;
}

inline void putJson(VexaSim& sim, const QString& path, const Json::Value& body,
                    const QString& rules = QStringLiteral("allow=GET,PUT,PATCH "))
{
    ASSERT_EQ(sim.control(QStringLiteral("rest.put ") + rules + path + QLatin1Char(' ') +
                          QString::fromStdString(compact(body))),
              "ok");
}

// The controller's pages of a registered agent: the data files' defaults with the changes, an
// inventory page, the console's page and an empty task queue. A service that runs: the
// runner's automatic-mode check leaves the Mode alone.
struct Pages {
    QByteArray tools = "{}";
    QByteArray settings = "{}";
    QByteArray inventory = "{}";
    QByteArray console = R"({"InstallState":{"State":"Uninitialized","MessageID":"",
        "AdditionalMessageIDs":[]},"BaselineUri":"","InstallType":"","ForceInstall":false})";
};

// The page a managing console keeps, with no request on it: what the e2e world starts from
// (a server without a console has none, and pays the agent's retries of every read of it).
inline void seedConsolePage(VexaSim& sim)
{
    putJson(sim, kConsolePage, parse(Pages().console));
}

inline void seedPages(VexaSim& sim, const Pages& pages)
{
    Json::Value tools = merged(dataFile("ZUVO_Ryn10.json"), R"({"ServiceState":"Running",
        "StagingDirectory":"/opt/zuvo/tmp/stagingdirectory"})");
    putJson(sim, kRoot, merged(tools, pages.tools));
    putJson(sim, kSettingsPage, merged(dataFile("ZUVOSettings_Ryn10.json"), pages.settings));
    putJson(sim, kInventoryPage,
            merged(parse(R"({"@odata.id":"/redfish/v1/systems/1/wzzuvo/systeminventory/"})"),
                   pages.inventory));
    putJson(sim, kConsolePage, parse(pages.console));
    ASSERT_EQ(sim.control("taskqueue.set"), "ok");
}

} // namespace pages

// The agent installed as on a host, where the daemon control starts its service from.
namespace host
{

const QString kBin = QStringLiteral("/opt/zuvo/bin");
const QString kProgram = kBin + QStringLiteral("/zuvo");
const QString kScript = kBin + QStringLiteral("/zuvod.sh");

// The agent where an installed one is: the daemon control starts it from there.
inline void installAgent()
{
    ASSERT_TRUE(zuvotest::installBuild(buildDir(), QStringLiteral("/opt/zuvo"), "program"));
}

inline void installServiceScript()
{
    zuvotest::writeFile(kScript, "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(kScript, QFile::permissions(kScript) | QFile::ExeOwner);
}

inline qint64 servicePid()
{
    bool ok = false;
    const qint64 pid = zuvotest::readFile(kPidFile).trimmed().toLongLong(&ok);
    return ok ? pid : -1;
}

inline bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// A service the test started does not outlive it: the stand-in's nodes would stay open.
struct ServiceReaper {
    ~ServiceReaper()
    {
        const qint64 pid = servicePid();
        if (alive(pid) && pid != ::getpid()) {
            ::kill(pid_t(pid), SIGTERM);
            if (!zuvotest::waitFor([&] { return !alive(pid); }, std::chrono::milliseconds(30000)))
                ::kill(pid_t(pid), SIGKILL);
        }
    }
};

// The program as the host's daemon control starts its service ("/svc"), its output forwarded;
// killed when it outlives its scope.
class Service
{
public:
    explicit Service(const QString& program = kProgram) : m_program(program) {}
    ~Service()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Started, and its pid in the daemon control's pid file.
    bool start()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(m_program, QStringList{QStringLiteral("/svc")});
        return m_process.waitForStarted(10000) &&
               zuvotest::waitFor([&] { return servicePid() == pid(); },
                                 std::chrono::milliseconds(20000));
    }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }
    void terminate() { ::kill(pid_t(pid()), SIGTERM); }
    bool waitForEnd(int ms = 60000) { return m_process.waitForFinished(ms); }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }

private:
    QString m_program;
    QProcess m_process;
};

} // namespace host

// The secret scan every end-to-end test ends with: the secrets the test registered (through
// the run helpers, the stand-in's profile, the keys it made) and those the agent stored, in
// every file the test produced and every output it recorded.
namespace secrets
{

const QString kKeyFile = kVitalDir + QStringLiteral("/zuvo_aes");
const QString kRecordFile = kVitalDir + QStringLiteral("/CZUVOVexaDetails.json");

// The session key's hex digits: the cipher's zero padding may follow them.
inline QByteArray keyDigits(const QString& key)
{
    const QByteArray text = key.toLatin1();
    const int end = text.indexOf('\0');
    return end < 0 ? text : text.left(end);
}

// The agent's key of its stored secrets: the wrapped form belongs in its file, the pass
// phrase that unwraps it in the connection record, the key itself nowhere.
inline void registerStoredKeys()
{
    const QByteArray wrapped = zuvotest::readFile(kKeyFile).trimmed();
    const QString passphrase =
        jsonObject(zuvotest::readFile(kRecordFile)).value(QStringLiteral("passphrase")).toString();
    zuvotest::registerSecret(QStringLiteral("wrapped stored-secrets key"), wrapped, {kKeyFile});
    zuvotest::registerSecret(QStringLiteral("stored-secrets pass phrase"), passphrase.toUtf8(),
                             {kRecordFile});
    if (wrapped.isEmpty() || passphrase.isEmpty())
        return;
    CCryptoInterfaceLinux crypto;
    QString key;
    if (CGlobal::loadOpenSslLibrary() != 0 ||
        crypto.importKey(CCryptoInterface::PassphraseKey, passphrase, false) != 0 ||
        crypto.importKey(CCryptoInterface::SessionKey, QString::fromLatin1(wrapped), true) != 0 ||
        crypto.exportKey(CCryptoInterface::SessionKey, key, false) != 0) {
        std::fprintf(stderr, "the stored-secrets key does not unwrap: not looked for\n");
        return;
    }
    // The ciphers take the key's leading digits (16 or 32 bytes): its first 16 bytes are in
    // every form of it.
    const QByteArray digits = keyDigits(key).left(32);
    zuvotest::registerSecret(QStringLiteral("stored-secrets key"), digits);
    zuvotest::registerSecret(QStringLiteral("stored-secrets key bytes"),
                             QByteArray::fromHex(digits));
}

// The agent's own copy of the settings page keeps the baseline URI as set, credentials and
// all: the settings are read from there (to stage), and SET stores the value unmasked. A
// private file; the URI's password anywhere else in it is a hit.
inline void registerStoredUri()
{
    zuvotest::keptInMember(kVitalDir + QStringLiteral("/CZUVOSettingsData.json"),
                           QStringLiteral("UriBaseline"));
}

// One failure per hit: file and line, the secret masked.
inline void expectNoSecrets()
{
    registerStoredKeys();
    registerStoredUri();
    zuvotest::settleOwnConsole();
    for (const zuvotest::SecretHit& hit : zuvotest::scanForSecrets())
        ADD_FAILURE() << "a secret left where it does not belong: "
                      << zuvotest::describe(hit).toStdString();
}

// Runs the scan after each test's own tear-down (its stand-ins stopped, their pages written).
class ScanAtTestEnd : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override { zuvotest::clearSecretScan(); }
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        if (zuvotest::inSandbox() && !info.result()->Skipped())
            expectNoSecrets();
    }
};

inline bool installScan()
{
    // What the programs forward to this one's output is console output as well.
    if (zuvotest::inSandbox() && !zuvotest::keepOwnConsole())
        std::fprintf(stderr, "this program's own output is not kept for the secret scan\n");
    // Test-end events reach the listeners in reverse order: appended after the result printer,
    // the scan reports before the verdict is printed.
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScanAtTestEnd);
    return true;
}

inline const bool g_scanInstalled = installScan();

} // namespace secrets

namespace messages
{

// After each test: every message of the agent's registry that the controller stand-in received
// during it carries the arguments its registry entry declares.
class ArgumentsAtTestEnd : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override
    {
        m_start = QDateTime::currentDateTime();
    }
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        if (!zuvotest::inSandbox() || info.result()->Skipped())
            return;
        const QDir received(VexaSim::stateDir() + QStringLiteral("/rest"));
        for (const QFileInfo& fi : received.entryInfoList(QDir::Files, QDir::Name)) {
            if (fi.lastModified() < m_start)
                continue;
            const QByteArray request = zuvotest::readFile(fi.filePath());
            for (const QString& misfit : zuvotest::argumentMisfits(servicetest::bodyOf(request)))
                ADD_FAILURE() << "request " << fi.fileName().toStdString() << " ("
                              << request.left(request.indexOf('\r')).toStdString()
                              << "): " << misfit.toStdString();
        }
    }
    QDateTime m_start;
};

inline const bool g_argumentsChecked = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ArgumentsAtTestEnd);
    return true;
}();

} // namespace messages

} // namespace e2etest

// The sandbox, the controller stand-in in Production, the crypto library, the data files in
// place and the console's page of a managed server.
#define START_E2E(sim) START_E2E_WITH(sim, e2etest::productionProfile())

// The same with the controller stand-in started with the given profile lines.
#define START_E2E_WITH(sim, profile)                                                               \
    do {                                                                                           \
        ZUVO_REQUIRE_SANDBOX();                                                                    \
        ZUVO_REQUIRE_VEXASIM();                                                                    \
        if (!e2etest::linkCrypto())                                                                \
            GTEST_SKIP() << "no libcrypto.so.3 on this host";                                      \
        ASSERT_TRUE((sim).start(profile)) << (sim).error().toStdString();                          \
        e2etest::installDataFiles();                                                               \
        e2etest::pages::seedConsolePage((sim));                                                    \
    } while (0)

// A registered agent installed as on a host, in the on-demand Mode with no request running: a
// Mode change starts or stops the service through the daemon control. A build without the SET
// command's executors says so and the test is skipped.
#define START_ONDEMAND_AGENT(sim)                                                                  \
    e2etest::host::ServiceReaper reaper_;                                                          \
    do {                                                                                           \
        START_E2E(sim);                                                                            \
        e2etest::host::installAgent();                                                             \
        e2etest::host::installServiceScript();                                                     \
        /* A first run registers the agent's pages. */                                             \
        ASSERT_EQ(e2etest::runAgent({"-version"}).exitCode, 0);                                    \
        const zuvotest::RunResult first_ = e2etest::runAgent({"-set", "MODE=ondemand"});           \
        if (first_.out.contains("unsupported command"))                                            \
            GTEST_SKIP() << "this build has no REGISTER, DEREGISTER or EXPORTCONFIG executor";     \
        if (!QFileInfo::exists(e2etest::kVitalDir + "/CZUVOData.json"))                            \
            GTEST_SKIP() << "the on-demand runner of this build does not set up the namespaces";   \
        ASSERT_EQ(e2etest::pageObject(sim, e2etest::pages::kRoot).value("Mode").toString(),        \
                  "ondemand")                                                                      \
            << first_.out.toStdString();                                                           \
    } while (0)

// ---------------------------------------------------------------------------------------------
// A deploy's world: an on-demand agent installed where it finds its configuration directory,
// the controller's pages as its first run made them, a baseline either staged already (the
// update-manager stand-in laid out in the staging directory) or on a signed image that a
// Pending request stages; and a run of the program that is killed when an observation holds.
#include "baselineimage.h"
#include "kormtool.h"

#include <QCryptographicHash>
#include <QMap>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>

namespace e2etest
{
namespace deployworld
{

const QString kInstalled = host::kProgram;
const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
const QString kResults = QStringLiteral("/opt/zuvo/tmp/logs/zuvo_deploy_results.txt");
const QString kInstallingBackup = QStringLiteral("/opt/zuvo/config/backup_cfg_installing.dat");
const QString kWork = QStringLiteral("/var/tmp/deploy-world");
// The world's on-demand agent and its request's baseline, no waits for the console.
const QByteArray kWorldTools =
    R"({"Mode":"OnDemand","StagingDirectory":"/opt/zuvo/tmp/stagingdirectory"})";
const QByteArray kWorldSettings = R"({"EnableVexaQueuedUpdates":false,
    "UriBaselineVersion":"2026.12.0","UriBaseline":"http://depot/sp.iso","WaitTimeInSeconds":0})";

inline Json::Value page(VexaSim& sim, const QString& path)
{
    return pages::parse(sim.control(QStringLiteral("rest.get ") + path).toUtf8());
}

// Members of a controller page replaced as a console would.
inline void setMembers(VexaSim& sim, const QString& path, const Json::Value& members)
{
    Json::Value p = page(sim, path);
    for (const std::string& name : members.getMemberNames())
        p[name] = members[name];
    ASSERT_EQ(sim.control(QStringLiteral("rest.put ") + path + QLatin1Char(' ') +
                          QString::fromStdString(pages::compact(p))),
              "ok");
}

inline void setMembers(VexaSim& sim, const QString& path, const QByteArray& members)
{
    setMembers(sim, path, pages::parse(members));
}

inline QString text(const Json::Value& v, const char* name)
{
    return QString::fromStdString(v[name].asString());
}

inline QString requestStatus(VexaSim& sim)
{
    return text(page(sim, pages::kSettingsPage), "RequestStatus");
}

// The program at the installed place; with trust anchors of the test's own when files are given
// (a trust bundle of exactly these files), else with the build's.
inline bool installAgent(const QMap<QString, QByteArray>& trust = {})
{
    if (!trust.isEmpty()) {
        QDir().mkpath(kWork + QStringLiteral("/src"));
        QByteArray qrc = "<!DOCTYPE RCC><RCC version=\"1.0\"><qresource prefix=\"/\">\n";
        for (auto it = trust.begin(); it != trust.end(); ++it) {
            const QString path = kWork + QStringLiteral("/src/") + it.key();
            zuvotest::writeFile(path, it.value());
            qrc += "<file alias=\"" + it.key().toUtf8() + "\">" + path.toUtf8() + "</file>\n";
        }
        zuvotest::writeFile(kWork + QStringLiteral("/trust.qrc"), qrc + "</qresource></RCC>\n");
        const RunResult rcc = zuvotest::run(QStringLiteral(ZUVO_RCC),
                                            {QStringLiteral("--binary"), QStringLiteral("-o"),
                                             QStringLiteral("/opt/zuvo/data/trust.rcc"),
                                             kWork + QStringLiteral("/trust.qrc")});
        if (rcc.exitCode != 0)
            return false;
    }
    return zuvotest::installBuild(buildDir(), QStringLiteral("/opt/zuvo"), "program") &&
           QFile::setPermissions(kInstalled,
                                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The world's signing key, made on first use: the private key's path; the public half
// (SubjectPublicKeyInfo) into spki.
inline QString makeKey(QByteArray& spki)
{
    const QString path = kWork + QStringLiteral("/maker.key");
    if (!QFileInfo::exists(path)) {
        QDir().mkpath(kWork);
        cryptotest::openssl(
            {QStringLiteral("genrsa"), QStringLiteral("-out"), path, QStringLiteral("2048")});
    }
    spki = cryptotest::openssl(
               {QStringLiteral("rsa"), QStringLiteral("-in"), path, QStringLiteral("-pubout")})
               .out;
    return path;
}

// The update manager's signature file over the hash list, as the new layout signs it.
inline QByteArray compsig(const QString& keyPath, const QByteArray& content)
{
    const QByteArray marker("RIZEVAV\0", 8);
    const QByteArray tail("signed tail\n");
    zuvotest::writeFile(kWork + QStringLiteral("/signed.bin"), marker + tail + content);
    cryptotest::openssl({QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-sign"),
                         keyPath, QStringLiteral("-out"), kWork + QStringLiteral("/signature.bin"),
                         kWork + QStringLiteral("/signed.bin")});
    return "Component: x\nSignature: " +
           zuvotest::readFile(kWork + QStringLiteral("/signature.bin")).toBase64() +
           "\nFingerprint Length: 64\nFingerprint: 0a1b2c3d\n" + marker + tail;
}

// A new-layout image of the components, its update manager signed by the key, inserted as
// "sp.iso"; tampered: a program of the update manager changed after signing.
inline bool signedImage(const QString& keyPath, const QStringList& components, bool tampered)
{
    zuvotest::BaselineTree tree;
    for (const QString& c : components)
        tree.files[c] = "firmware " + c.toUtf8();
    tree.files[QStringLiteral("x64/korm_drop_table_x64")] = "drop table";
    tree.files[QStringLiteral("x64/korm_migration_x64")] = "migration";
    tree.files[QStringLiteral("x64/nexodriver/drv/n.ko")] = "driver";
    tree.files[QStringLiteral("assets/KORMRegistryEN.json")] = "{}";
    const QString dir = kWork + QStringLiteral("/image");
    QDir(dir).removeRecursively();
    const QString pkg = zuvotest::BaselineImage::buildTree(dir, tree);
    if (pkg.isEmpty())
        return false;
    QByteArray listing;
    for (const char* name :
         {"gatherlogs.sh", "x64/wzoncfg", "x64/korm_bin_x64", "x64/korm_service_x64",
          "x64/korm_drop_table_x64", "x64/libwzoncfg64.so", "x64/korm_migration_x64"})
        listing += QCryptographicHash::hash(zuvotest::readFile(pkg + QLatin1Char('/') + name),
                                            QCryptographicHash::Sha512)
                       .toHex() +
                   "  " + name + "\n";
    zuvotest::writeFile(pkg + QStringLiteral("/assets/signature/korm_aggr_linux64.hash"), listing);
    zuvotest::writeFile(pkg + QStringLiteral("/assets/signature/korm_aggr_linux64.compsig"),
                        compsig(keyPath, listing));
    if (tampered)
        zuvotest::writeFile(pkg + QStringLiteral("/x64/korm_service_x64"),
                            "changed after signing\n");
    return zuvotest::BaselineImage::makeIso(
        dir, zuvotest::BaselineImage::insertedImagePath(QStringLiteral("sp.iso")));
}

// The update manager's files in a directory as its signed hash list names them, hash and name
// per line, as sha512sum writes it.
inline QByteArray toolListing(const QString& dir, const QStringList& names)
{
    QByteArray listing;
    for (const QString& name : names)
        listing += QCryptographicHash::hash(zuvotest::readFile(dir + QLatin1Char('/') + name),
                                            QCryptographicHash::Sha512)
                       .toHex() +
                   "  " + name.toUtf8() + "\n";
    return listing;
}

const QStringList kNewToolFiles = {"gatherlogs.sh",           "x64/wzoncfg",
                                   "x64/korm_bin_x64",        "x64/korm_service_x64",
                                   "x64/korm_drop_table_x64", "x64/libwzoncfg64.so",
                                   "x64/korm_migration_x64"};
const QStringList kOldToolFiles = {"gatherlogs.sh", "x64/wzoncfg", "x64/wzkorm_bin_x64",
                                   "x64/wzkorm_service_x64", "x64/libwzoncfg64.so"};

// KormTool::layout and the programs it leaves out, with what the agent checks the update
// manager's files against before every run: the new layout's hash list signed with the
// world's key as a signed image's is; the older layout's build is vouched for by the trust
// bundle's list (toolTrust).
inline bool signedToolLayout(const QString& dir, bool newLayout)
{
    if (!zuvotest::KormTool::layout(dir, newLayout))
        return false;
    if (!newLayout)
        return true;
    zuvotest::writeFile(dir + QStringLiteral("/x64/korm_drop_table_x64"), "drop table\n");
    zuvotest::writeFile(dir + QStringLiteral("/x64/korm_migration_x64"), "migration\n");
    QByteArray spki;
    const QByteArray listing = toolListing(dir, kNewToolFiles);
    zuvotest::writeFile(dir + QStringLiteral("/korm_aggr_linux64.hash"), listing);
    zuvotest::writeFile(dir + QStringLiteral("/korm_aggr_linux64.compsig"),
                        compsig(makeKey(spki), listing));
    return true;
}

// The trust anchors the installed agent needs for signedToolLayout: the world's key, and the
// bundle's hash list of the older layout's build (its marker "korm760_b1.txt").
inline QMap<QString, QByteArray> toolTrust()
{
    QByteArray spki;
    makeKey(spki);
    const QString older = kWork + QStringLiteral("/oldertool");
    QDir(older).removeRecursively();
    zuvotest::KormTool::layout(older, false);
    return {{QStringLiteral("NEWVEXA5.pem"), spki},
            {QStringLiteral("korm760.sha512"), toolListing(older, kOldToolFiles)}};
}

// The stand-in's analysis for a stage: every component needs installing, no reboot.
inline void analysisReport(const QStringList& components)
{
    QByteArray needs;
    QByteArray inventory;
    for (const QString& c : components) {
        const QByteArray f = c.toUtf8();
        needs += "<component><filename>" + f + "</filename><name>" + f +
                 "</name><version>2.0</version><installedversion>1.0</installedversion>"
                 "<reboot_required>No</reboot_required></component>";
        inventory += "<component><filename>" + f + "</filename><name>" + f +
                     "</name><typeofcomponent>Firmware</typeofcomponent></component>";
    }
    zuvotest::KormTool::setState(
        QStringLiteral("reportdir/KORM_Combined_Report_1.xml"),
        "<combinedreport><updatetobeappliedreport><system><needs_install>" + needs +
            "</needs_install><has_failed_dependencies>false"
            "</has_failed_dependencies><has_omitted_components>false"
            "</has_omitted_components></system>"
            "</updatetobeappliedreport><inventoryreport>" +
            inventory + "</inventoryreport></combinedreport>\n");
}

// The stand-in's analysis after a deploy: nothing left to install, a.rpm in the inventory (what
// a verification finds once the deploy took).
inline void analysisUpToDate()
{
    zuvotest::KormTool::setState(
        QStringLiteral("reportdir/KORM_Combined_Report_1.xml"),
        "<combinedreport><updatetobeappliedreport><system><needs_install></needs_install>"
        "<has_failed_dependencies>false</has_failed_dependencies>"
        "<has_omitted_components>false</has_omitted_components></system>"
        "</updatetobeappliedreport><inventoryreport><component><filename>a.rpm</filename>"
        "<name>a.rpm</name><typeofcomponent>Software</typeofcomponent></component>"
        "</inventoryreport></combinedreport>\n");
}

// The install-details report the stand-in leaves for its deploy run: the node code and one
// result per component (name, success).
inline void deployReport(const QString& node, const QList<QPair<QString, bool>>& components)
{
    QByteArray x = "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess>"
                   "<HasOmittedComponents>false</HasOmittedComponents><ComponentCount>" +
                   QByteArray::number(components.size()) + "</ComponentCount>";
    if (!node.isNull())
        x += "<NodeReturnCode>" + node.toUtf8() + "</NodeReturnCode>";
    x += "<ComponentResults>";
    for (const auto& c : components) {
        const QByteArray f = c.first.toUtf8();
        const QByteArray ok = c.second ? "true" : "false";
        x += "<Component><ComponentName>" + f + "</ComponentName><ComponentDescription>" + f +
             " description</ComponentDescription><InstalledVersion>2.0</InstalledVersion>"
             "<PreviousVersion>1.0</PreviousVersion><ResultCode>0</ResultCode>"
             "<IsComponentSuccess>" +
             ok + "</IsComponentSuccess><ComponentReturnCode>" + (c.second ? "Success" : "Failed") +
             "</ComponentReturnCode><ComponentSize>10</ComponentSize>"
             "<ComponentInstallTimeInSecs>3</ComponentInstallTimeInSecs></Component>";
    }
    zuvotest::KormTool::setState(QStringLiteral("installdetails.xml"),
                                 x + "</ComponentResults></InstallDetails>");
}

// The stand-in's runs in deploy mode: every run's input names its source, the dry runs say so.
inline int deployRuns()
{
    int n = 0;
    for (const QString& line : zuvotest::KormTool::values(QStringLiteral("line")))
        n += line.startsWith(QLatin1String("SOURCEPATH=")) -
             line.startsWith(QLatin1String("DRYRUN="));
    return n;
}

// The components the inventory page reports installed ("Success..." as their result).
inline QStringList inventoryInstalled(VexaSim& sim)
{
    QStringList out;
    for (const Json::Value& c : page(sim, pages::kInventoryPage)["ComponentInventory"])
        if (QString::fromStdString(c["DeploymentResult"].asString())
                .startsWith(QLatin1String("Success"), Qt::CaseInsensitive))
            out << QString::fromStdString(c["ComponentFileName"].asString());
    return out;
}

// A baseline staged already: the update-manager stand-in (new layout) and the components in
// the staging directory, the stage's inventory, the request "Staged" on the update manager's
// own direct set.
inline void stagedBaseline(VexaSim& sim, const QStringList& components)
{
    ASSERT_TRUE(signedToolLayout(kStaging, true));
    Json::Value inventory;
    for (const QString& c : components) {
        zuvotest::writeFile(kStaging + QLatin1Char('/') + c, "package " + c.toUtf8());
        Json::Value record;
        record["ComponentFileName"] = c.toStdString();
        record["ComponentName"] = c.toStdString();
        record["DeploymentResult"] = "NotDeployed";
        inventory["ComponentInventory"].append(record);
    }
    setMembers(sim, pages::kInventoryPage, inventory);
    setMembers(sim, pages::kSettingsPage,
               QByteArray(R"({"RequestStatus":"Staged","DirectDeploy":true})"));
}

// A due ApplyUpdate item the agent carries out, appended to the task queue: the package
// stand-in as the firmware executable package (".vmexe64") in a zip of the repository; its
// state (state/package/<package>.*) says how it runs. The item's link.
inline QString queuePackageItem(VexaSim& sim, const QString& package, const QString& zipName)
{
    const QString dir = kWork + QStringLiteral("/package");
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    zuvotest::writeFile(
        dir + QLatin1Char('/') + package,
        zuvotest::readFile(buildDir() + QStringLiteral("/sim/bin/zuvo-sim-package")));
    QFile::setPermissions(dir + QLatin1Char('/') + package,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(VexaSim::stateDir() + QStringLiteral("/repo"));
    const QString zip = VexaSim::stateDir() + QStringLiteral("/repo/") + zipName;
    QFile::remove(zip);
    QProcess zipper;
    zipper.setWorkingDirectory(dir);
    zipper.start(QStringLiteral("zip"), {QStringLiteral("-q"), zip, package});
    zipper.waitForFinished(30000);
    QDir(dir).removeRecursively();
    const QString component =
        QStringLiteral(R"({"Name":"Firmware %1","Filename":"%1","Version":"2.0",)"
                       R"("UpdatableBy":["RuntimeAgent"],"SizeBytes":%2})")
            .arg(zipName)
            .arg(QFileInfo(zip).size());
    const QString answer = sim.control(
        QStringLiteral(R"(taskqueue.add {"Name":"Update %1","Command":"ApplyUpdate",)"
                       R"("State":"Pending","Filename":"%1","UpdatableBy":["RuntimeAgent"],)"
                       R"("ExecutionTimeoutMinutes":30,"ResultLog":"","Component":%2})")
            .arg(zipName, component));
    EXPECT_TRUE(answer.startsWith(QLatin1String("ok "))) << answer.toStdString();
    return answer.mid(3);
}

// The update-manager stand-in's processes alive in the sandbox.
inline int updateManagersAlive()
{
    int n = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        entry.toInt(&number);
        if (number &&
            zuvotest::readFile(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"))
                .contains("korm_bin_x64"))
            ++n;
    }
    return n;
}

// The processes a package stand-in that hangs recorded: its own and its child's.
inline QList<pid_t> packageProcesses(const QString& package)
{
    QList<pid_t> pids;
    const QString file =
        zuvotest::simDir() + QStringLiteral("/state/package/") + package + QStringLiteral(".pids");
    for (const QByteArray& word : zuvotest::readFile(file).simplified().split(' '))
        if (word.toInt() > 0)
            pids << pid_t(word.toInt());
    return pids;
}

// Whether any of them lives (a zombie does not).
inline bool anyAlive(const QList<pid_t>& pids)
{
    for (pid_t pid : pids)
        if (::kill(pid, 0) == 0 &&
            !zuvotest::readFile(QStringLiteral("/proc/%1/stat").arg(pid)).contains(") Z "))
            return true;
    return false;
}

// The runs of the package stand-ins, one log line each.
inline int packageRuns()
{
    return zuvotest::readFile(zuvotest::simDir() + QStringLiteral("/log/package.log")).count('\n');
}

// The installed program started in the background, output to a file, standard input from the
// given text.
class AgentRun
{
public:
    AgentRun(const QStringList& args, const QByteArray& input = QByteArray())
        : m_outPath(kWork + QStringLiteral("/run.out"))
    {
        zuvotest::registerArgumentSecrets(args);
        QDir().mkpath(kWork);
        const QByteArray inPath = (kWork + QStringLiteral("/run.in")).toLocal8Bit();
        const QByteArray outPath = m_outPath.toLocal8Bit();
        zuvotest::writeFile(QString::fromLocal8Bit(inPath), input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, inPath.constData(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const QByteArray program = kInstalled.toLocal8Bit();
        QList<QByteArray> storage{program};
        for (const QString& a : args)
            storage << a.toLocal8Bit();
        std::vector<char*> argv;
        for (QByteArray& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.constData(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~AgentRun() { kill(); }
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    bool started() const { return m_pid > 0; }
    // True once the program has ended (its exit code then in exitCode()).
    bool ended()
    {
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_pid = -1;
        }
        return m_pid <= 0;
    }
    bool waitEnd(std::chrono::milliseconds limit)
    {
        return zuvotest::waitFor([this] { return ended(); }, limit);
    }
    // SIGKILL, the process alone: what it started goes on, as on a host.
    void kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    int exitCode() const { return m_exitCode; }
    QByteArray out() const { return zuvotest::readFile(m_outPath); }
    // The program's command lines and environments as they are now, for the secret scan.
    void sample() const
    {
        zuvotest::sampleProcesses(m_pid, QStringLiteral("a deploy world's run"));
    }

private:
    QString m_outPath;
    pid_t m_pid = -1;
    int m_exitCode = -1;
};

// The program is killed as soon as the condition, polled while it runs, holds.
struct KilledRun {
    bool killed = false; // the condition held while the program ran
    int exitCode = -1;   // the program's own exit when it ended first
    QByteArray out;
};

inline KilledRun runUntil(const QStringList& args, const std::function<bool()>& condition,
                          const QByteArray& input = QByteArray(),
                          std::chrono::milliseconds limit = std::chrono::milliseconds(240000))
{
    KilledRun result;
    AgentRun run(args, input);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (run.started() && !run.ended() && std::chrono::steady_clock::now() < deadline) {
        run.sample();
        if (condition()) {
            run.kill();
            result.killed = true;
            break;
        }
        ::usleep(20000);
    }
    run.kill();
    result.exitCode = run.exitCode();
    result.out = run.out();
    return result;
}

// A deploy that asked for the reboot, and a host that booted since (two hours after the
// recorded boot): a VERIFY then runs the update manager's verify pass.
inline void rebootedAfterTheDeploy(VexaSim& sim)
{
    const QString before = QDateTime::currentDateTime().addSecs(-7200).toString("yyyyMMddhhmmss");
    setMembers(sim, pages::kRoot,
               QString(R"({"LastBootUptime":"%1","Verify":"autoVerify"})").arg(before).toUtf8());
    setMembers(sim, pages::kSettingsPage,
               QByteArray(R"({"RequestStatus":"InstalledPendingReboot"})"));
}

} // namespace deployworld
} // namespace e2etest

// The agent's first run makes its pages; then an on-demand agent whose staging directory is
// kStaging, with the request's baseline named and no waits for the console.
#define START_DEPLOY_WORLD(sim)                                                                    \
    do {                                                                                           \
        START_E2E(sim);                                                                            \
        /* The console's page and an empty task queue: no run waits out the adapter's retries */   \
        ASSERT_EQ((sim).control("taskqueue.set"), "ok");                                           \
        ASSERT_EQ(                                                                                 \
            (sim).control("rest.put allow=GET,PUT,PATCH " + e2etest::pages::kConsolePage + " {}"), \
            "ok");                                                                                 \
        const zuvotest::RunResult first = e2etest::runAgent({"-isselfupdate"});                    \
        ASSERT_FALSE(e2etest::deployworld::page(sim, e2etest::pages::kSettingsPage).isNull())      \
            << first.out.toStdString();                                                            \
        e2etest::deployworld::setMembers(sim, e2etest::pages::kRoot,                               \
                                         e2etest::deployworld::kWorldTools);                       \
        e2etest::deployworld::setMembers(sim, e2etest::pages::kSettingsPage,                       \
                                         e2etest::deployworld::kWorldSettings);                    \
    } while (0)
