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
    // Empty indentation keeps the whole value on one line, which putPage needs since a line end
    // finishes a control command.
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
    // The clock starts before the adapter is built, so the first figure covers its construction as
    // well as the first GET.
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
    // For an even count this is the upper of the middle two: of 4 sorted times, the third.
    trip.roundTrip = times[times.size() / 2];
    // A first GET of 50 ms and a median of 4 ms give 46 ms of preparation; the floor at 0 covers a
    // first GET quicker than the median.
    trip.preparation = std::max(0.0, first - trip.roundTrip);
    return trip;
}

double roundTrip(int runs)
{
    return channelTrip(runs).roundTrip;
}

RequestsCost requestsCost(const std::vector<std::string>& logLines)
{
    using Clock = std::chrono::steady_clock;
    RequestsCost cost;
    CKVRAdapter adapter(QString(), false, true);
    HSharedPtr record;
    QString etag;
    // The channel's preparation, not counted.
    adapter.getJsonResource(QStringLiteral("/redfish/v1/"), record, etag);
    for (const std::string& line : logLines) {
        const size_t blank = line.find(' ');
        // For "GET /redfish/v1/Systems 200" blank is 3 and end is 23, so the path is the 19
        // characters from 4. A line without a second blank is skipped and counted nowhere.
        const size_t end = line.find(' ', blank + 1);
        if (blank == std::string::npos || end == std::string::npos)
            continue;
        const std::string method = line.substr(0, blank);
        const QString path = QString::fromStdString(line.substr(blank + 1, end - blank - 1));
        // A prefix match, so paths below the collection count as well as the collection itself.
        if (path.startsWith(QLatin1String("/redfish/v1/SessionService/Sessions"),
                            Qt::CaseInsensitive)) {
            ++cost.sessions;
            continue;
        }
        if (method == "GET") {
            const auto t0 = Clock::now();
            const int rc = adapter.getJsonResource(path, record, etag);
            cost.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
            ++cost.gets;
            cost.failed += rc != 0;
            continue;
        }
        if (method != "PATCH") {
            ++cost.failed;
            continue;
        }
        // Page and ETag are read anew for each PATCH, before the clock starts, so the write
        // carries the ETag of the page its value came from.
        HSharedPtr page;
        QString pageEtag;
        CHIntent one;
        if (adapter.getJsonResource(path, page, pageEtag) == 0 && page) {
            for (const QString& name : page->getMemberNames()) {
                bool ok = false;
                const QString value = page->getString(name, ok);
                // Takes the first real text member; names with a leading @, such as @odata.id, are
                // annotations rather than properties.
                if (ok && !name.startsWith(QLatin1Char('@')) &&
                    page->getMemberType(name) == HMemberType::String) {
                    one.setString(name, value);
                    break;
                }
            }
        }
        // Empty when the read failed or the page has no text member; no PATCH is sent or timed
        // then.
        if (one.getMemberNames().isEmpty()) {
            ++cost.failed;
            continue;
        }
        const auto t0 = Clock::now();
        const int rc = adapter.patchResource(one, path, QString(), pageEtag);
        cost.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        ++cost.writes;
        cost.failed += rc != 0;
    }
    return cost;
}

} // namespace bench
