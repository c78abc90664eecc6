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

ChannelTrip channelTrip(int runs)
{
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t0) {
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    ChannelTrip trip;
    HSharedPtr record;
    QString etag;
    const auto t0 = Clock::now();
    CKVRAdapter adapter(QString(), false, true);
    adapter.getJsonResource(QStringLiteral("/redfish/v1/"), record, etag);
    const double first = since(t0);
    std::vector<double> times;
    for (int i = 0; i < std::max(1, runs); ++i) {
        const auto t1 = Clock::now();
        adapter.getJsonResource(QStringLiteral("/redfish/v1/"), record, etag);
        times.push_back(since(t1));
    }
    std::sort(times.begin(), times.end());
    trip.roundTrip = times[times.size() / 2];
    trip.preparation = std::max(0.0, first - trip.roundTrip);
    return trip;
}

double roundTrip(int runs)
{
    return channelTrip(runs).roundTrip;
}

} // namespace bench
