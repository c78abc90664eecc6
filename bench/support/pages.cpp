// The pages and the round trip, apart from the rest of the support (see bench/CMakeLists.txt).
#include "benchsupport.h"
#include "kvradapter.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace bench
{

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    r->parse(text.data(), text.data() + text.size(), &v, &errs);
    return v;
}

bool putPage(const std::string& path, const Json::Value& body)
{
    return control("rest.put allow=GET,PUT,PATCH " + path + " " + compact(body)) == "ok";
}

double roundTrip(int runs)
{
    CKVRAdapter adapter(QString(), false, true);
    HSharedPtr record;
    QString etag;
    adapter.getJsonResource(QStringLiteral("/redfish/v1/"), record, etag);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        adapter.getJsonResource(QStringLiteral("/redfish/v1/"), record, etag);
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace bench
