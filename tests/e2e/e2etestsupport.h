// Helpers of the end-to-end tests: the agent binary of the build run in the sandbox as an
// operator runs it, with the host's crypto library where the agent looks for it, and what it
// leaves behind: its log files, the local copies and the stand-ins' logs.
#pragma once

#include "servicetestsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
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

inline QString agentPath()
{
    return qEnvironmentVariable("ZUVO_BUILD_DIR", QStringLiteral(ZUVO_BUILD_DIR)) +
           QStringLiteral("/service/zuvo");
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
    const QString target = QStringLiteral("/opt/zuvo/data");
    QDir().mkpath(QStringLiteral("/opt/zuvo/bin"));
    QDir().mkpath(target);
    const QDir from(qEnvironmentVariable("ZUVO_BUILD_DIR", QStringLiteral(ZUVO_BUILD_DIR)) +
                    QStringLiteral("/data"));
    for (const QString& name : from.entryList(QDir::Files))
        QFile::copy(from.filePath(name), QDir(target).filePath(name));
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
    QFile::remove(kProgram);
    ASSERT_TRUE(QFile::copy(agentPath(), kProgram));
    ASSERT_TRUE(QFile::setPermissions(kProgram, QFile::permissions(agentPath())));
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

} // namespace host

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
