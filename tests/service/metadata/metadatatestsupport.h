// Helpers of the facade tests: the agent's controller access, local store and facade over the
// controller stand-in, the local copies as JSON, and the ETag the stand-in gives a page now.
#pragma once

#include "jsoninterface.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "kvrtestsupport.h"
#include "metadatainterface.h"

#include <QFile>

namespace metadatatest
{

using namespace kvrtest;

// Built in the application object's order.
struct Agent {
    explicit Agent(bool redfish = true) : adapter(QString(), false, redfish) {}
    CKVRAdapter adapter;
    CKVRInterface kvr{adapter, false, false};
    JsonInterface json;
    MetadataInterface facade{&kvr, &json};
};

// The local copy of a record class; null when it has none.
inline Json::Value local(const QString& className)
{
    QFile file(CHIntent::metadataFilePath(className));
    if (!file.open(QIODevice::ReadOnly))
        return Json::Value();
    return parse(file.readAll());
}

// The ETag the stand-in answers for a page of the agent's namespace ("" the root page).
inline QString etagOf(CKVRAdapter& adapter, const QString& page)
{
    CHIntent read;
    QString etag;
    adapter.getNamespacePage(page, read, etag);
    return etag;
}

// Requests of the log from `from` on that start with the method and name the path.
inline int countRequests(int from, const QString& method, const QString& path)
{
    int n = 0;
    for (const QString& line : requestsFrom(from))
        n += line.startsWith(method + QLatin1Char(' ') + path + QLatin1Char(' ')) ? 1 : 0;
    return n;
}

inline int registrations(int from)
{
    return countRequests(from, QStringLiteral("POST"), QStringLiteral("/redfish/v1/Providers/"));
}

} // namespace metadatatest
