// The stand-in's REST engine. Resources live in a JSON tree keyed by path; paths match
// ignoring letter case and a trailing "/". Sessions by POST to the session collection (token
// in "X-Auth-Token", the session's path in "Location"), logout by DELETE of that path.
//
// As strict as a controller where the agent relies on it:
//   - a path that does not exist is 404 for every method; a method the resource does not
//     allow (HEAD, OPTIONS, PUT where only PATCH is, an unknown word) is 405 with "Allow",
//     before the body is looked at. The service root allows GET only.
//   - a body that is not "application/json" (or a coding other than gzip) is 415.
//   - a PATCH names members the resource has ("PropertyUnknown") and may write
//     ("PropertyNotWritable": annotations such as "@odata.id" and counts, "Id", "Members", and
//     what the resource's rules leave out); both 400.
//   - the one query option is "$expand" of one level ("." "*" "~"): a collection then holds
//     its members' resources, without it their links; any other option is 501.
//   - sessions end after the SessionService's "SessionTimeout" idle seconds; a new one beyond
//     the limit is 503 "SessionLimitExceeded".
//   - a resource's ETag is weak (W/"n") and changes with every write; a write or DELETE with
//     If-Match changes it only when a listed tag is the current one exactly as given (or "*"),
//     else 412 "PreconditionFailed".
//
// Settings:
//   rest.user / rest.password  the one account (defaults "zuvo" / "zuvo-pass")
//   rest.production            "1" or "0": the controller is (not) in Production, where empty
//                              credentials log in; unset: from zark.security (3 or below)
//   rest.channeltoken          a token taken as logged in on every node (a secured channel's
//                              session id)
//   rest.session.location      "absolute": the session's Location carries scheme and authority
//   rest.session.notoken       "1": the session answer carries no X-Auth-Token
//   rest.session.limit         open sessions at most (default 8)
//   rest.session.timeout       the SessionService's "SessionTimeout" at start (default 1800 s)
//   rest.auth                  "off": no request needs a token
//   rest.etag                  "strong": ETags without the weak prefix ("n" in quotes)
// GET "/html/login_cert.html" over the HTTPS listener with a verified client certificate opens a
// session named "CERT<n>" (token and Location, the Location's last segment in capitals).
// Controls (each answers "ok" unless noted):
//   rest.put [allow=M,M] [writable=A,B/C] PATH JSON
//                              seeds (replaces) a resource; the words give its rules (rest.h),
//                              without them it keeps those it had
//   rest.get PATH              the resource as compact JSON, or "none"
//   rest.dump                  every resource as "PATH JSON" lines into <log>/pages.log (what
//                              the controller holds at the end of a test, for its secret scan)
//   rest.delete PATH / rest.clear
//   rest.expire                every session ends (their tokens get 401)
//   rest.clock SECONDS         the stand-in's clock moves on (sessions idle that much longer)
//   rest.sessions              number of open sessions
//   rest.fault METHOD PATH STATUS [N]     the next N (default 1) matching requests answer
//                              STATUS with an error body; METHOD or PATH "*" match any
//   rest.fault clear           the faults not used up are dropped
//   rest.redirect METHOD PATH LOCATION [N] answer 308 with that Location
//   rest.delay MS [N]          the next N answers come after MS milliseconds
//   rest.malformed KIND [N]    KIND: "status" (no number), "http10", "noheaders"
// Log (rest.log): "METHOD PATH STATUS headers=Name,Name,... token=none|valid|invalid
// body=BYTES"; every request text is kept in <log>/rest/NNNN.http. session.log: "timed out
// <id>", "limit <n> reached".
#include "rest.h"

#include "blobstore.h"
#include "restredact.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace vexad
{

namespace
{

constexpr const char* kSessions = "/redfish/v1/sessionservice/sessions";
constexpr size_t kMaxHeaderLines = 256;

constexpr const char* kSessionService = "/redfish/v1/sessionservice";
// What a controller of this kind holds unless a profile says otherwise.
constexpr long kDefaultSessionLimit = 8;
constexpr long kDefaultSessionTimeout = 1800;

struct Resource {
    Json::Value body;
    unsigned long etag = 1;
    std::string allow; // empty: by the resource's shape
    bool writableDeclared = false;
    std::vector<std::string> writable;
};

struct Session {
    std::string id;
    std::string token;
    std::string user;
    double lastUsed = 0; // on the stand-in's clock
};

struct Fault {
    std::string method; // upper case or "*"
    std::string path;   // key or "*"
    int status = 0;
    std::string location; // for redirects
    int remaining = 0;
};

struct State {
    std::mutex mutex;
    std::map<std::string, Resource> tree;
    std::vector<Session> sessions;
    std::vector<Fault> faults;
    int delayMs = 0;
    int delayCount = 0;
    std::string malformed;
    int malformedCount = 0;
    unsigned long nextSession = 1;
    unsigned long requestCount = 0;
    unsigned long etagCounter = 1;
    double clockOffset = 0; // seconds the stand-in's clock was moved on
    std::function<std::string(int)> channelToken;
    bool seeded = false;
};

State& state()
{
    static State s;
    return s;
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// Lower case, no query or fragment, no trailing "/" (the root stays "/").
std::string keyOf(const std::string& target)
{
    std::string p = target.substr(0, target.find_first_of("?#"));
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return lower(p);
}

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

bool parseJson(const std::string& text, Json::Value* out)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    return r->parse(text.data(), text.data() + text.size(), out, &errs);
}

// --- services answering in place of the resource tree ---
struct ServiceSlot {
    RestService serve;
    std::function<void(RestTree&)> seed;
    RestAllow allow;
};

std::vector<ServiceSlot>& restServices()
{
    static std::vector<ServiceSlot> services;
    return services;
}

struct TreeAccess : RestTree {
    explicit TreeAccess(State& st) : s(st) {}
    const Json::Value* find(const std::string& key) override
    {
        auto it = s.tree.find(key);
        return it == s.tree.end() ? nullptr : &it->second.body;
    }
    unsigned long etagOf(const std::string& key) override
    {
        auto it = s.tree.find(key);
        return it == s.tree.end() ? 0 : it->second.etag;
    }
    unsigned long put(const std::string& key, const Json::Value& body) override
    {
        Resource& r = s.tree[key];
        r.body = body;
        r.etag = ++s.etagCounter;
        return r.etag;
    }
    bool erase(const std::string& key) override { return s.tree.erase(key) > 0; }
    void setRules(const std::string& key, const std::string& allow,
                  const std::vector<std::string>& writable) override
    {
        Resource& r = s.tree[key];
        r.allow = allow;
        r.writableDeclared = true;
        r.writable = writable;
    }
    std::vector<std::string> keys() override
    {
        std::vector<std::string> out;
        for (auto& e : s.tree)
            out.push_back(e.first);
        return out;
    }
    State& s;
};

void seedServices(State& s)
{
    TreeAccess tree(s);
    for (auto& slot : restServices())
        if (slot.seed)
            slot.seed(tree);
}
// --- end of services ---

void seedDefaults(State& s)
{
    if (s.seeded)
        return;
    s.seeded = true;
    Json::Value root;
    root["@odata.id"] = "/redfish/v1/";
    root["Id"] = "RootService";
    root["RedfishVersion"] = "1.6.0";
    root["SessionService"]["@odata.id"] = "/redfish/v1/SessionService/";
    root["Systems"]["@odata.id"] = "/redfish/v1/Systems/";
    Resource& r = s.tree["/redfish/v1"];
    r.body = root;
    r.allow = "GET";
    r.writableDeclared = true;
    Json::Value service;
    service["@odata.id"] = "/redfish/v1/SessionService/";
    service["Id"] = "SessionService";
    service["ServiceEnabled"] = true;
    service["SessionTimeout"] =
        Json::Int64(settingInt("rest.session.timeout", kDefaultSessionTimeout));
    service["Sessions"]["@odata.id"] = "/redfish/v1/SessionService/Sessions/";
    Resource& ss = s.tree[kSessionService];
    ss.body = service;
    ss.allow = "GET,PATCH";
    ss.writableDeclared = true;
    ss.writable = {"SessionTimeout"};
    seedServices(s);
}

const char* reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 304:
        return "Not Modified";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 412:
        return "Precondition Failed";
    case 415:
        return "Unsupported Media Type";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

std::string errorBody(const std::string& messageId, const std::string& message,
                      const std::vector<std::string>& args = {})
{
    Json::Value e;
    e["error"]["code"] = "Base.1.8.GeneralError";
    e["error"]["message"] = message;
    Json::Value info;
    info["MessageId"] = "Base.1.8." + messageId;
    info["Message"] = message;
    info["Severity"] = "Warning";
    if (!args.empty()) {
        info["MessageArgs"] = Json::Value(Json::arrayValue);
        for (const std::string& a : args)
            info["MessageArgs"].append(a);
    }
    e["error"]["@Message.ExtendedInfo"].append(info);
    return compact(e);
}

Answer errorAnswer(int status, const std::string& messageId, const std::string& message,
                   const std::vector<std::string>& args = {})
{
    Answer a;
    a.status = status;
    a.headers.push_back({"Content-Type", "application/json"});
    a.body = errorBody(messageId, message, args);
    return a;
}

Answer jsonAnswer(int status, const Json::Value& v, unsigned long etag)
{
    Answer a;
    a.status = status;
    a.headers.push_back({"Content-Type", "application/json"});
    if (etag)
        a.headers.push_back({"ETag", restEtagText(etag)});
    a.body = compact(v);
    return a;
}

std::string randomToken()
{
    static std::mt19937_64 rng(std::random_device{}());
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", (unsigned long long)rng(),
                  (unsigned long long)rng());
    return buf;
}

struct HttpRequestText {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(const std::string& name) const
    {
        for (auto& h : headers)
            if (lower(h.first) == lower(name))
                return h.second;
        return std::string();
    }
    bool has(const std::string& name) const
    {
        for (auto& h : headers)
            if (lower(h.first) == lower(name))
                return true;
        return false;
    }
};

// Strict: CRLF line ends, a colon in every header line, Content-Length equal to the bytes
// that follow the headers.
bool parseRequest(const Bytes& raw, HttpRequestText* rq, std::string* why)
{
    std::string text(raw.begin(), raw.end());
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        *why = "no end of headers";
        return false;
    }
    std::istringstream head(text.substr(0, end + 2));
    std::string line;
    if (!std::getline(head, line) || line.empty() || line.back() != '\r') {
        *why = "bad request line";
        return false;
    }
    line.pop_back();
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || a == b) {
        *why = "bad request line";
        return false;
    }
    rq->method = line.substr(0, a);
    rq->target = line.substr(a + 1, b - a - 1);
    rq->version = line.substr(b + 1);
    if (rq->version != "HTTP/1.1") {
        *why = "not HTTP/1.1";
        return false;
    }
    while (std::getline(head, line)) {
        if (line.empty() || line.back() != '\r') {
            *why = "header line without CRLF";
            return false;
        }
        line.pop_back();
        if (line.empty())
            break;
        size_t c = line.find(':');
        if (c == std::string::npos || c == 0) {
            *why = "header line without name";
            return false;
        }
        if (rq->headers.size() >= kMaxHeaderLines) {
            *why = "too many header lines";
            return false;
        }
        std::string v = line.substr(c + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        rq->headers.push_back({line.substr(0, c), v});
    }
    rq->body = text.substr(end + 4);
    if (rq->has("Content-Length")) {
        std::string cl = rq->header("Content-Length");
        char* stop = nullptr;
        unsigned long long n = std::strtoull(cl.c_str(), &stop, 10);
        if (cl.empty() || *stop || n != rq->body.size()) {
            *why = "Content-Length " + cl + " but " + std::to_string(rq->body.size()) + " bytes";
            return false;
        }
    } else if (!rq->body.empty()) {
        *why = "body without Content-Length";
        return false;
    }
    return true;
}

bool matches(const Fault& f, const std::string& method, const std::string& key)
{
    return (f.method == "*" || f.method == method) && (f.path == "*" || f.path == key);
}

double nowSeconds(const State& s)
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count() + s.clockOffset;
}

// The SessionService's timeout as a client may have set it, else the profile's.
long sessionTimeout(State& s)
{
    auto it = s.tree.find(kSessionService);
    if (it != s.tree.end() && it->second.body.isObject() &&
        it->second.body["SessionTimeout"].isIntegral())
        return long(it->second.body["SessionTimeout"].asInt64());
    return settingInt("rest.session.timeout", kDefaultSessionTimeout);
}

// Sessions idle for longer than the timeout end, as on a controller: their tokens get 401.
void expireSessions(State& s)
{
    const double now = nowSeconds(s);
    const long timeout = sessionTimeout(s);
    for (auto it = s.sessions.begin(); it != s.sessions.end();) {
        if (now - it->lastUsed > double(timeout)) {
            serviceLog("session", "timed out " + it->id);
            it = s.sessions.erase(it);
        } else {
            ++it;
        }
    }
}

// Token check; "none", "valid" or "invalid".
std::string tokenState(State& s, int node, const HttpRequestText& rq)
{
    if (!rq.has("X-Auth-Token"))
        return "none";
    expireSessions(s);
    std::string t = rq.header("X-Auth-Token");
    for (auto& ss : s.sessions)
        if (ss.token == t) {
            ss.lastUsed = nowSeconds(s);
            return "valid";
        }
    std::string channel = setting("rest.channeltoken");
    if (!channel.empty() && channel == t)
        return "valid";
    if (s.channelToken && node >= 0) {
        std::string id = s.channelToken(node);
        if (!id.empty() && id == t)
            return "valid";
    }
    return "invalid";
}

// A new session, unless the controller holds as many as it can.
bool openSession(State& s, Session& ss, Answer* refusal)
{
    expireSessions(s);
    const long limit = settingInt("rest.session.limit", kDefaultSessionLimit);
    if (long(s.sessions.size()) >= limit) {
        serviceLog("session", "limit " + std::to_string(limit) + " reached");
        *refusal = errorAnswer(503, "SessionLimitExceeded",
                               "The session establishment failed due to the number of "
                               "simultaneous sessions exceeding the limit of the implementation.");
        return false;
    }
    ss.token = randomToken();
    // The tests' secret scan counts every token handed out among the secrets.
    std::ofstream(logDir() + "/session-tokens", std::ios::app) << ss.token << "\n";
    ss.lastUsed = nowSeconds(s);
    s.sessions.push_back(ss);
    return true;
}

// A body is JSON by its media type (parameters such as charset aside); gzip is the one
// coding the controller takes.
bool bodyTypeTaken(const HttpRequestText& rq)
{
    if (rq.body.empty())
        return true;
    auto trimmed = [](std::string v) {
        v = lower(v.substr(0, v.find(';')));
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t") + 1);
        return v;
    };
    const std::string coding = trimmed(rq.header("Content-Encoding"));
    return trimmed(rq.header("Content-Type")) == "application/json" &&
           (coding.empty() || coding == "identity" || coding == "gzip");
}

Answer unsupportedType(const HttpRequestText& rq)
{
    const std::string type = rq.has("Content-Type") ? rq.header("Content-Type") : "(none)";
    return errorAnswer(415, "UnsupportedMediaType",
                       "The media type " + type + " of the request body is not supported.", {type});
}

std::string percentDecoded(const std::string& in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && std::isxdigit((unsigned char)in[i + 1]) &&
            std::isxdigit((unsigned char)in[i + 2])) {
            out += char(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// The query options of a target. The service takes one: "$expand" of one level of members
// (".", "*" or "~", optionally "($levels=1)"); false with the first option it does not take.
bool readQuery(const std::string& target, bool* expand, std::string* unsupported)
{
    *expand = false;
    size_t q = target.find('?');
    if (q == std::string::npos)
        return true;
    std::string query = target.substr(q + 1, target.find('#', q) - q - 1);
    std::istringstream in(query);
    for (std::string part; std::getline(in, part, '&');) {
        if (part.empty())
            continue;
        const std::string name = percentDecoded(part.substr(0, part.find('=')));
        const std::string value = part.find('=') == std::string::npos
                                      ? ""
                                      : percentDecoded(part.substr(part.find('=') + 1));
        static const char* const kLevels[] = {
            ".", "*", "~", ".($levels=1)", "*($levels=1)", "~($levels=1)"};
        if (name == "$expand" &&
            std::find(std::begin(kLevels), std::end(kLevels), value) != std::end(kLevels)) {
            *expand = true;
            continue;
        }
        *unsupported = name;
        return false;
    }
    return true;
}

// A collection with each member's resource in place of its link.
Json::Value expanded(State& s, const Json::Value& collection)
{
    if (!collection.isObject() || !collection["Members"].isArray())
        return collection;
    Json::Value out = collection;
    for (Json::Value& m : out["Members"]) {
        if (!m.isObject() || !m["@odata.id"].isString())
            continue;
        auto it = s.tree.find(keyOf(m["@odata.id"].asString()));
        if (it != s.tree.end())
            m = it->second.body;
    }
    return out;
}

Answer createSession(State& s, const HttpRequestText& rq)
{
    if (!bodyTypeTaken(rq))
        return unsupportedType(rq);
    Json::Value body;
    if (!parseJson(rq.body, &body) || !body.isObject() || !body["UserName"].isString() ||
        !body["Password"].isString())
        return errorAnswer(400, "MalformedJSON", "The request body could not be parsed.");
    std::string user = body["UserName"].asString(), password = body["Password"].asString();
    std::string p = setting("rest.production");
    bool production = p.empty() ? settingInt("zark.security", 0) <= 3 : p == "1";
    bool ok = (user == setting("rest.user", "zuvo") &&
               password == setting("rest.password", "zuvo-pass")) ||
              (production && user.empty() && password.empty());
    if (!ok)
        return errorAnswer(401, "NoValidSession", "Invalid user name or password.");
    Session ss;
    ss.id = std::to_string(s.nextSession);
    ss.user = user;
    Answer refusal;
    if (!openSession(s, ss, &refusal))
        return refusal;
    ++s.nextSession;
    std::string path = "/redfish/v1/SessionService/Sessions/" + ss.id;
    Json::Value v;
    v["@odata.id"] = path;
    v["Id"] = ss.id;
    v["UserName"] = user;
    Answer a = jsonAnswer(201, v, 0);
    if (setting("rest.session.notoken") != "1")
        a.headers.push_back({"X-Auth-Token", ss.token});
    a.headers.push_back({"Location", setting("rest.session.location") == "absolute"
                                         ? "https://127.0.0.1" + path
                                         : path});
    return a;
}

Answer sessionsCollection(State& s)
{
    Json::Value v;
    v["@odata.id"] = "/redfish/v1/SessionService/Sessions";
    v["Members"] = Json::arrayValue;
    for (auto& ss : s.sessions) {
        Json::Value m;
        m["@odata.id"] = "/redfish/v1/SessionService/Sessions/" + ss.id;
        v["Members"].append(m);
    }
    v["Members@odata.count"] = Json::UInt(s.sessions.size());
    return jsonAnswer(200, v, 0);
}

bool etagMatches(const HttpRequestText& rq, const Resource& r)
{
    return restIfMatchHolds(rq.header("If-Match"), rq.has("If-Match"), r.etag, true);
}

void mergeInto(Json::Value& target, const Json::Value& patch)
{
    for (const auto& name : patch.getMemberNames()) {
        if (patch[name].isObject() && target[name].isObject())
            mergeInto(target[name], patch[name]);
        else
            target[name] = patch[name];
    }
}

bool allows(const std::string& allow, const std::string& method)
{
    std::istringstream in(allow);
    for (std::string m; std::getline(in, m, ',');)
        if (m == method)
            return true;
    return false;
}

std::string allowOf(const Resource& r)
{
    if (!r.allow.empty())
        return r.allow;
    return r.body.isObject() && r.body["Members"].isArray() ? "GET,POST" : "GET,PATCH";
}

// Annotations ("@odata.id", "Members@odata.count"), the id and the member list are the
// service's own.
bool readOnlyName(const std::string& name, bool top)
{
    return name.find('@') != std::string::npos || (top && (name == "Id" || name == "Members"));
}

bool writablePath(const Resource& r, const std::string& path)
{
    if (!r.writableDeclared) {
        std::istringstream in(path);
        bool top = true;
        for (std::string seg; std::getline(in, seg, '/'); top = false)
            if (readOnlyName(seg, top))
                return false;
        return true;
    }
    for (const std::string& w : r.writable)
        if (path == w || path.compare(0, w.size() + 1, w + "/") == 0)
            return true;
    return false;
}

// A PATCH names members the resource has and may be written; else the refusal a real
// service gives.
bool patchTaken(const Resource& r, const Json::Value& current, const Json::Value& patch,
                const std::string& prefix, Answer* refusal)
{
    for (const std::string& name : patch.getMemberNames()) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        if (!current.isObject() || !current.isMember(name)) {
            *refusal = errorAnswer(400, "PropertyUnknown",
                                   "The property " + path +
                                       " is not in the list of valid properties for the resource.",
                                   {path});
            return false;
        }
        if (patch[name].isObject() && current[name].isObject()) {
            if (!patchTaken(r, current[name], patch[name], path, refusal))
                return false;
        } else if (!writablePath(r, path)) {
            *refusal = errorAnswer(400, "PropertyNotWritable",
                                   "The property " + path +
                                       " is a read only property and cannot be assigned a value.",
                                   {path});
            return false;
        }
    }
    return true;
}

Answer notAllowed(const std::string& allow)
{
    Answer a = errorAnswer(405, "OperationNotAllowed", "The operation is not allowed.");
    a.headers.push_back({"Allow", allow});
    return a;
}

Answer serve(State& s, int node, const HttpRequestText& rq, const std::string& key,
             const std::string& token)
{
    const std::string method = upper(rq.method);
    if (method == "POST" && key == kSessions)
        return createSession(s, rq);
    if (method == "GET" && key == "/html/login_cert.html") {
        // Only the HTTPS listener vouches for a verified client certificate.
        if (node != kNodeClientCertificate)
            return errorAnswer(401, "NoValidSession", "No client certificate.");
        Session ss;
        ss.id = "CERT" + std::to_string(s.nextSession);
        ss.user = "certificate";
        Answer refusal;
        if (!openSession(s, ss, &refusal))
            return refusal;
        ++s.nextSession;
        Answer a;
        a.status = 200;
        a.headers.push_back({"X-Auth-Token", ss.token});
        a.headers.push_back({"Location", "/redfish/v1/SessionService/Sessions/" + ss.id + "/"});
        return a;
    }
    bool open = (method == "GET" && key == "/redfish/v1") || setting("rest.auth") == "off";
    if (!open && token != "valid")
        return errorAnswer(401, "NoValidSession",
                           "There is no valid session established with the implementation.");

    bool expand = false;
    std::string option;
    if (!readQuery(rq.target, &expand, &option))
        return errorAnswer(501, "QueryParameterUnsupported",
                           "Querying is not supported with the query parameter " + option + ".",
                           {option});

    if (key == kSessions) {
        if (method != "GET")
            return notAllowed("GET,POST");
        return sessionsCollection(s);
    }
    if (key.compare(0, std::strlen(kSessions) + 1, std::string(kSessions) + "/") == 0) {
        std::string id = key.substr(std::strlen(kSessions) + 1);
        auto it = std::find_if(s.sessions.begin(), s.sessions.end(),
                               [&](const Session& ss) { return lower(ss.id) == id; });
        if (it == s.sessions.end())
            return errorAnswer(404, "ResourceMissingAtURI", "The session does not exist.");
        if (method == "DELETE") {
            s.sessions.erase(it);
            Answer a;
            a.status = 204;
            return a;
        }
        if (method == "GET") {
            Json::Value v;
            v["@odata.id"] = "/redfish/v1/SessionService/Sessions/" + it->id;
            v["Id"] = it->id;
            v["UserName"] = it->user;
            return jsonAnswer(200, v, 0);
        }
        return notAllowed("GET,DELETE");
    }

    // What may be done here: a service's own keys say it, else the resource does.
    TreeAccess tree(s);
    std::string allow;
    for (auto& slot : restServices())
        if (slot.allow && !(allow = slot.allow(tree, key)).empty())
            break;
    const bool served = !allow.empty();
    auto it = s.tree.find(key);
    if (!served) {
        if (it == s.tree.end())
            return errorAnswer(404, "ResourceMissingAtURI", "The resource does not exist.");
        allow = allowOf(it->second);
    }
    // The method is looked at before the body: an unknown one never reads as a bad body.
    if (!allows(allow, method))
        return notAllowed(allow);
    if ((method == "POST" || method == "PATCH" || method == "PUT") && !bodyTypeTaken(rq))
        return unsupportedType(rq);

    // A PATCH of the engine's own resource names members it has and may write; a service's
    // keys check their own members.
    Json::Value body;
    const bool parsed = parseJson(rq.body, &body);
    if (!served && method == "PATCH") {
        if (!parsed || !body.isObject())
            return errorAnswer(400, "MalformedJSON", "The request body could not be parsed.");
        if (!etagMatches(rq, it->second))
            return errorAnswer(412, "PreconditionFailed", "The ETag does not match.");
        Answer refusal;
        if (!patchTaken(it->second, it->second.body, body, "", &refusal))
            return refusal;
    }

    { // services answering in place of the tree
        RestCall call{method, key, rq.target, rq.body,
                      [&rq](const std::string& name) { return rq.header(name); }};
        for (auto& slot : restServices()) {
            RestReply reply;
            if (slot.serve && slot.serve(tree, call, reply)) {
                Answer a;
                a.status = reply.status;
                a.headers = reply.headers;
                a.body = reply.body;
                return a;
            }
        }
    }
    it = s.tree.find(key);
    if (it == s.tree.end())
        return errorAnswer(404, "ResourceMissingAtURI", "The resource does not exist.");
    if (method == "GET")
        return jsonAnswer(200, expand ? expanded(s, it->second.body) : it->second.body,
                          it->second.etag);
    if (method == "DELETE") {
        if (!etagMatches(rq, it->second))
            return errorAnswer(412, "PreconditionFailed", "The ETag does not match.");
        s.tree.erase(it);
        Answer a;
        a.status = 204;
        return a;
    }
    if (!parsed)
        return errorAnswer(400, "MalformedJSON", "The request body could not be parsed.");
    if (method == "PATCH" || method == "PUT") {
        if (!etagMatches(rq, it->second))
            return errorAnswer(412, "PreconditionFailed", "The ETag does not match.");
        if (!body.isObject())
            return errorAnswer(400, "MalformedJSON", "The request body is not an object.");
        if (method == "PATCH")
            mergeInto(it->second.body, body);
        else
            it->second.body = body;
        it->second.etag = ++s.etagCounter;
        return jsonAnswer(200, it->second.body, it->second.etag);
    }
    // POST: a member of the collection at the path; its id is the body's "Id" or a number.
    if (!body.isObject())
        return errorAnswer(400, "MalformedJSON", "The request body is not an object.");
    std::string id =
        body["Id"].isString() ? body["Id"].asString() : std::to_string(s.etagCounter + 1);
    std::string prefix = rq.target.substr(0, rq.target.find_first_of("?#"));
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    std::string path = prefix + "/" + id;
    std::string memberKey = keyOf(path);
    if (s.tree.count(memberKey))
        return errorAnswer(409, "ResourceAlreadyExists", "The resource already exists.");
    Resource r;
    r.body = body;
    r.body["@odata.id"] = path;
    r.etag = ++s.etagCounter;
    r.allow = "GET,PATCH,DELETE";
    s.tree[memberKey] = r;
    it = s.tree.find(key);
    if (it != s.tree.end() && it->second.body.isObject()) {
        Json::Value m;
        m["@odata.id"] = path;
        it->second.body["Members"].append(m);
        it->second.body["Members@odata.count"] = it->second.body["Members"].size();
    }
    Answer a = jsonAnswer(201, r.body, r.etag);
    a.headers.push_back({"Location", path});
    return a;
}

std::string render(const Answer& a, const std::string& malformed)
{
    std::string out;
    if (malformed == "status")
        out = "HTTP/1.1 ABC Broken\r\n";
    else if (malformed == "http10")
        out = "HTTP/1.0 " + std::to_string(a.status) + " " + reasonOf(a.status) + "\r\n";
    else
        out = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonOf(a.status) + "\r\n";
    if (malformed != "noheaders") {
        out += "OData-Version: 4.0\r\n";
        for (auto& h : a.headers)
            out += h.first + ": " + h.second + "\r\n";
        out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    }
    out += "\r\n";
    out += a.body;
    return out;
}

void keepRequest(unsigned long n, const Bytes& raw)
{
    std::string dir = logDir() + "/rest";
    ::mkdir(dir.c_str(), 0755);
    char name[32];
    std::snprintf(name, sizeof name, "/%04lu.http", n);
    std::ofstream out(dir + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
}

std::vector<std::string> words(const std::string& args)
{
    std::istringstream in(args);
    std::vector<std::string> w;
    std::string x;
    while (in >> x)
        w.push_back(x);
    return w;
}

int countArg(const std::vector<std::string>& w, size_t i)
{
    return w.size() > i ? std::max(1, std::atoi(w[i].c_str())) : 1;
}

// "rest.put [allow=M,M] [writable=A,B/C] PATH JSON": without rules a resource keeps those it
// had (a new one allows by its shape).
std::string controlPut(const std::string& line)
{
    std::string args = line;
    bool ruled = false, declared = false;
    std::string allow;
    std::vector<std::string> writable;
    while (args.compare(0, 6, "allow=") == 0 || args.compare(0, 9, "writable=") == 0) {
        size_t sp = args.find(' ');
        if (sp == std::string::npos)
            return "error: rest.put [allow=M,M] [writable=A,B] PATH JSON";
        const std::string word = args.substr(0, sp);
        const std::string value = word.substr(word.find('=') + 1);
        if (word[0] == 'a') {
            allow = upper(value);
            ruled = true;
        } else {
            std::istringstream in(value);
            for (std::string w; std::getline(in, w, ',');)
                if (!w.empty())
                    writable.push_back(w);
            declared = true;
        }
        args.erase(0, sp + 1);
    }
    size_t sp = args.find(' ');
    if (sp == std::string::npos)
        return "error: rest.put PATH JSON";
    Json::Value v;
    if (!parseJson(args.substr(sp + 1), &v))
        return "error: bad JSON";
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    seedDefaults(s);
    Resource& r = s.tree[keyOf(args.substr(0, sp))];
    r.body = v;
    r.etag = ++s.etagCounter;
    if (ruled)
        r.allow = allow;
    if (declared) {
        r.writableDeclared = true;
        r.writable = writable;
    }
    return "ok";
}

std::string controlGet(const std::string& args)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    seedDefaults(s);
    auto it = s.tree.find(keyOf(args));
    return it == s.tree.end() ? "none" : compact(it->second.body);
}

std::string controlDump(const std::string&)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    seedDefaults(s);
    std::ofstream out(logDir() + "/pages.log", std::ios::binary | std::ios::trunc);
    for (const auto& r : s.tree)
        out << r.first << ' ' << compact(r.second.body) << '\n';
    return out ? std::string("ok") : std::string("error: cannot write pages.log");
}

struct Controls {
    Controls()
    {
        registerControl("rest.put", &controlPut);
        registerControl("rest.get", &controlGet);
        registerControl("rest.dump", &controlDump);
        registerControl("rest.delete", [](const std::string& args) {
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            return s.tree.erase(keyOf(args)) ? std::string("ok") : std::string("none");
        });
        registerControl("rest.clear", [](const std::string&) {
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.tree.clear();
            s.sessions.clear();
            s.faults.clear();
            s.seeded = true;
            return std::string("ok");
        });
        registerControl("rest.expire", [](const std::string&) {
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.sessions.clear();
            return std::string("ok");
        });
        registerControl("rest.clock", [](const std::string& args) {
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.clockOffset += std::atof(args.c_str());
            return std::string("ok");
        });
        registerControl("rest.sessions", [](const std::string&) {
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            expireSessions(s);
            return std::to_string(s.sessions.size());
        });
        registerControl("rest.fault", [](const std::string& args) {
            std::vector<std::string> w = words(args);
            if (w.size() == 1 && w[0] == "clear") {
                State& s = state();
                std::lock_guard<std::mutex> lock(s.mutex);
                s.faults.clear();
                return std::string("ok");
            }
            if (w.size() < 3)
                return std::string("error: rest.fault METHOD PATH STATUS [N]");
            Fault f;
            f.method = upper(w[0]);
            f.path = w[1] == "*" ? "*" : keyOf(w[1]);
            f.status = std::atoi(w[2].c_str());
            f.remaining = countArg(w, 3);
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.faults.push_back(f);
            return std::string("ok");
        });
        registerControl("rest.redirect", [](const std::string& args) {
            std::vector<std::string> w = words(args);
            if (w.size() < 3)
                return std::string("error: rest.redirect METHOD PATH LOCATION [N]");
            Fault f;
            f.method = upper(w[0]);
            f.path = w[1] == "*" ? "*" : keyOf(w[1]);
            f.status = 308;
            f.location = w[2];
            f.remaining = countArg(w, 3);
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.faults.push_back(f);
            return std::string("ok");
        });
        registerControl("rest.delay", [](const std::string& args) {
            std::vector<std::string> w = words(args);
            if (w.empty())
                return std::string("error: rest.delay MS [N]");
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.delayMs = std::atoi(w[0].c_str());
            s.delayCount = countArg(w, 1);
            return std::string("ok");
        });
        registerControl("rest.malformed", [](const std::string& args) {
            std::vector<std::string> w = words(args);
            if (w.empty())
                return std::string("error: rest.malformed KIND [N]");
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.malformed = w[0];
            s.malformedCount = countArg(w, 1);
            return std::string("ok");
        });
    }
} const g_controls;

} // namespace

Bytes restAnswer(int node, const Bytes& raw)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    seedDefaults(s);
    unsigned long n = ++s.requestCount;
    // The kept request texts hold no password values unless a test turns that off.
    keepRequest(n, setting("rest.redact") != "0" ? redactSecrets(raw) : raw);

    HttpRequestText rq;
    std::string why;
    Answer a;
    std::string method = "-", key = "-", token = "none";
    if (!parseRequest(raw, &rq, &why)) {
        a = errorAnswer(400, "MalformedRequest", "Malformed request: " + why);
    } else {
        method = upper(rq.method);
        key = keyOf(rq.target);
        token = tokenState(s, node, rq);
        bool faulted = false;
        for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
            if (!matches(*it, method, key))
                continue;
            if (it->status == 308) {
                a = Answer();
                a.status = 308;
                a.headers.push_back({"Location", it->location});
            } else {
                a = errorAnswer(it->status, "InternalError", "Injected failure.");
            }
            if (--it->remaining <= 0)
                s.faults.erase(it);
            faulted = true;
            break;
        }
        if (!faulted)
            a = serve(s, node, rq, key, token);
        if (method == "HEAD")
            a.body.clear(); // never a body after a HEAD
    }
    std::string headerNames;
    for (auto& h : rq.headers)
        headerNames += (headerNames.empty() ? "" : ",") + h.first;
    serviceLog("rest", method + " " + (rq.target.empty() ? "-" : rq.target) + " " +
                           std::to_string(a.status) + " headers=" + headerNames +
                           " token=" + token + " body=" + std::to_string(rq.body.size()) +
                           (why.empty() ? "" : " error=" + why));
    std::string malformed;
    if (s.malformedCount > 0) {
        malformed = s.malformed;
        --s.malformedCount;
    }
    int delay = 0;
    if (s.delayCount > 0) {
        delay = s.delayMs;
        --s.delayCount;
    }
    lock.unlock();
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::string out = render(a, malformed);
    return Bytes(out.begin(), out.end());
}

void registerRestService(RestService service, std::function<void(RestTree& tree)> seed,
                         RestAllow allow)
{
    restServices().push_back(ServiceSlot{std::move(service), std::move(seed), std::move(allow)});
}

void withRestTree(const std::function<void(RestTree& tree)>& fn)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    seedDefaults(s);
    TreeAccess tree(s);
    fn(tree);
}

void setChannelTokenSource(std::function<std::string(int node)> source)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.channelToken = std::move(source);
}

namespace
{

// A fixed answer file that a test placed for the carriage itself wins over the engine.
Bytes carriedAnswer(int node, const Bytes& raw)
{
    std::string path = setting("blob.redfish.answer", stateDir() + "/redfish/answer");
    std::ifstream in(path, std::ios::binary);
    if (in)
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return restAnswer(node, raw);
}

// The BLOB carriage takes its handler at run time: the first packet installs it, after every
// static object of the stand-in exists.
struct Install {
    Install()
    {
        PacketFilter f;
        f.inbound = [](int, Bytes&, Reply&) {
            static std::once_flag once;
            std::call_once(once, [] { setRedfishHandler(&carriedAnswer); });
            return true;
        };
        registerPacketFilter(f);
    }
} const g_install;

} // namespace

std::string restLower(std::string s)
{
    return lower(std::move(s));
}
std::string restKeyOf(const std::string& target)
{
    return keyOf(target);
}
std::string restCompactJson(const Json::Value& v)
{
    return compact(v);
}
bool restParseJson(const std::string& text, Json::Value* out)
{
    return parseJson(text, out);
}
std::string restErrorBody(const std::string& messageId, const std::string& message,
                          const std::vector<std::string>& args)
{
    return errorBody(messageId, message, args);
}

std::string restEtagText(unsigned long etag)
{
    const std::string quoted = "\"" + std::to_string(etag) + "\"";
    return setting("rest.etag") == "strong" ? quoted : "W/" + quoted;
}

bool restIfMatchHolds(const std::string& ifMatch, bool present, unsigned long etag, bool exists)
{
    if (!present)
        return true;
    const std::string current = restEtagText(etag);
    std::istringstream in(ifMatch);
    for (std::string tag; std::getline(in, tag, ',');) {
        const size_t begin = tag.find_first_not_of(" \t");
        const size_t end = tag.find_last_not_of(" \t");
        if (begin == std::string::npos)
            continue;
        tag = tag.substr(begin, end - begin + 1);
        if (exists && (tag == "*" || tag == current))
            return true;
    }
    return false;
}

} // namespace vexad
