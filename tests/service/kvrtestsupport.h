// Helpers of the page, registration and virtual-media tests: the controller stand-in in
// Production (empty credentials log in), the agent's data files where the program finds them,
// and the requests the stand-in's REST engine answered.
#pragma once

#include "global.h"
#include "globalconstants.h"
#include "kvradapter.h"
#include "servicetestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <json/json.h>

namespace kvrtest
{

using servicetest::VexaSim;

const QString kDataDir = QStringLiteral("/opt/zuvo/data");
const QString kRoot = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
const QString kSettings = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
const QString kInventory = QStringLiteral("/redfish/v1/systems/1/wzzuvo/systeminventory/");
const QString kTaskSettings = QStringLiteral("/redfish/v1/systems/1/wzzuvo/tasksettings/");
const QString kProvider = QStringLiteral("/redfish/v1/Providers/ZUVO-PROVIDER/");
// The console's pages are data-service pages of the console's own provider: a seed of one says
// that they take PUT beside PATCH (of the members they have).
const QString kConsolePageRules = QStringLiteral("allow=GET,PUT,PATCH ");

// The generated data folder of the build, copied to /opt/zuvo/data beside /opt/zuvo/bin.
inline void installDataFiles()
{
    QDir().mkpath(QStringLiteral("/opt/zuvo/bin"));
    QDir().mkpath(kDataDir);
    const QDir from(QStringLiteral(ZUVO_BUILD_DIR) + QStringLiteral("/data"));
    for (const QString& name : from.entryList(QDir::Files))
        QFile::copy(from.filePath(name), QDir(kDataDir).filePath(name));
}

inline void prepareAgent()
{
    CGlobal::initDirectories();
    installDataFiles();
}

// A controller with no queued update: without the page every read of the queue waits out the
// adapter's retries. The stand-in's answer ("ok").
inline QString emptyTaskQueue(VexaSim& sim)
{
    return sim.control(QStringLiteral("rest.put /redfish/v1/updateService/updatetaskqueue/ "
                                      "{\"Members\":[],\"Members@odata.count\":0}"));
}

// "METHOD PATH STATUS" lines of the stand-in's REST log from index `from` on.
inline QStringList requestsFrom(int from)
{
    return servicetest::restRequests().mid(from);
}

inline int requestCount()
{
    return servicetest::restRequests().size();
}

// Body of the n-th (0-based) logged request.
inline QByteArray bodyOfRequest(int index)
{
    return servicetest::bodyOf(servicetest::received(index + 1));
}

// The stand-in's resource as JSON; null when it has none.
inline Json::Value resource(VexaSim& sim, const QString& path)
{
    const QString text = sim.control(QStringLiteral("rest.get ") + path);
    Json::Value v;
    if (text == QLatin1String("none"))
        return v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    const std::string s = text.toStdString();
    std::string errs;
    if (!r->parse(s.data(), s.data() + s.size(), &v, &errs))
        return Json::Value();
    return v;
}

inline Json::Value parse(const QByteArray& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    if (!r->parse(text.constData(), text.constData() + text.size(), &v, &errs))
        return Json::Value();
    return v;
}

// A record read from one of the data files.
inline HSharedPtr dataRecord(const QString& name)
{
    QString text;
    CGlobal::readTextFile(text, QDir(kDataDir).filePath(name));
    return CHIntent::fromJson(text);
}

} // namespace kvrtest

// The stand-in in Production with the agent's directories and data files in place.
#define START_KVR(sim, ...)                                                                        \
    do {                                                                                           \
        START_CONTROLLER(sim, "set zark.security 3", "set rest.production 1", ##__VA_ARGS__);      \
        kvrtest::prepareAgent();                                                                   \
    } while (0)
