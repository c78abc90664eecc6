// The stand-in's REST engine. Resources live in a JSON tree keyed by path; paths match
// ignoring letter case and a trailing "/". Sessions by POST to the session collection (token
// in "X-Auth-Token", the session's path in "Location"), logout by DELETE of that path.
//
// Settings:
//   rest.user / rest.password  the one account (defaults "zuvo" / "zuvo-pass")
//   rest.production            "1" or "0": the controller is (not) in Production, where empty
//                              credentials log in; unset: from zark.security (3 or below)
//   rest.channeltoken          a token taken as logged in on every node (a secured channel's
//                              session id)
//   rest.session.location      "absolute": the session's Location carries scheme and authority
//   rest.session.notoken       "1": the session answer carries no X-Auth-Token
//   rest.auth                  "off": no request needs a token
// GET "/html/login_cert.html" over the HTTPS listener with a verified client certificate opens a
// session named "CERT<n>" (token and Location, the Location's last segment in capitals).
// Controls (each answers "ok" unless noted):
//   rest.put PATH JSON         seeds (replaces) a resource
//   rest.get PATH              the resource as compact JSON, or "none"
//   rest.delete PATH / rest.clear
//   rest.expire                every session ends (their tokens get 401)
//   rest.sessions              number of open sessions
//   rest.fault METHOD PATH STATUS [N]     the next N (default 1) matching requests answer
//                              STATUS with an error body; METHOD or PATH "*" match any
//   rest.redirect METHOD PATH LOCATION [N] answer 308 with that Location
//   rest.delay MS [N]          the next N answers come after MS milliseconds
//   rest.malformed KIND [N]    KIND: "status" (no number), "http10", "noheaders"
// Log (rest.log): "METHOD PATH STATUS headers=Name,Name,... token=none|valid|invalid
// body=BYTES"; every request text is kept in <log>/rest/NNNN.http.
#include "rest.h"

#include "blobstore.h"
#include "restredact.h"

#include <json/json.h>

#include <algorithm>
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

namespace vexad {

namespace {

constexpr const char* kSessions = "/redfish/v1/sessionservice/sessions";
constexpr size_t kMaxHeaderLines = 256;

struct Resource {
    Json::Value body;
    unsigned long etag = 1;
};

struct Session {
    std::string id;
    std::string token;
    std::string user;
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
    s.tree["/redfish/v1"].body = root;
    seedServices(s);
}

const char* reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

Answer errorAnswer(int status, const std::string& messageId, const std::string& message)
{
    Json::Value e;
    e["error"]["code"] = "Base.1.8.GeneralError";
    e["error"]["message"] = message;
    Json::Value info;
    info["MessageId"] = "Base.1.8." + messageId;
    info["Message"] = message;
    info["Severity"] = "Warning";
    e["error"]["@Message.ExtendedInfo"].append(info);
    Answer a;
    a.status = status;
    a.headers.push_back({"Content-Type", "application/json"});
    a.body = compact(e);
    return a;
}

Answer jsonAnswer(int status, const Json::Value& v, unsigned long etag)
{
    Answer a;
    a.status = status;
    a.headers.push_back({"Content-Type", "application/json"});
    if (etag)
        a.headers.push_back({"ETag", "\"" + std::to_string(etag) + "\""});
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

// Token check; "none", "valid" or "invalid".
std::string tokenState(State& s, int node, const HttpRequestText& rq)
{
    if (!rq.has("X-Auth-Token"))
        return "none";
    std::string t = rq.header("X-Auth-Token");
    for (auto& ss : s.sessions)
        if (ss.token == t)
            return "valid";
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

Answer createSession(State& s, const HttpRequestText& rq)
{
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
    ss.id = std::to_string(s.nextSession++);
    ss.token = randomToken();
    ss.user = user;
    s.sessions.push_back(ss);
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
    if (!rq.has("If-Match"))
        return true;
    std::string want = rq.header("If-Match");
    return want == "*" || want == "\"" + std::to_string(r.etag) + "\"" ||
           want == std::to_string(r.etag) || want == "W/\"" + std::to_string(r.etag) + "\"";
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
        ss.id = "CERT" + std::to_string(s.nextSession++);
        ss.token = randomToken();
        ss.user = "certificate";
        s.sessions.push_back(ss);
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
    (void)node;

    if (key == kSessions && method == "GET")
        return sessionsCollection(s);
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
        return errorAnswer(405, "OperationNotAllowed", "The operation is not allowed.");
    }

    {   // services answering in place of the tree
        RestCall call{method, key, rq.target, rq.body,
                      [&rq](const std::string& name) { return rq.header(name); }};
        TreeAccess tree(s);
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
    auto it = s.tree.find(key);
    if (method == "GET") {
        if (it == s.tree.end())
            return errorAnswer(404, "ResourceMissingAtURI", "The resource does not exist.");
        return jsonAnswer(200, it->second.body, it->second.etag);
    }
    if (method == "DELETE") {
        if (it == s.tree.end())
            return errorAnswer(404, "ResourceMissingAtURI", "The resource does not exist.");
        if (!etagMatches(rq, it->second))
            return errorAnswer(412, "PreconditionFailed", "The ETag does not match.");
        s.tree.erase(it);
        Answer a;
        a.status = 204;
        return a;
    }
    Json::Value body;
    if (!parseJson(rq.body, &body))
        return errorAnswer(400, "MalformedJSON", "The request body could not be parsed.");
    if (method == "PATCH" || method == "PUT") {
        if (it == s.tree.end())
            return errorAnswer(404, "ResourceMissingAtURI", "The resource does not exist.");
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
    if (method == "POST") {
        // A member of the collection at the path; its id is the body's "Id" or a number.
        std::string id = body.isObject() && body["Id"].isString() ? body["Id"].asString()
                                                                   : std::to_string(s.etagCounter + 1);
        std::string prefix = rq.target.substr(0, rq.target.find_first_of("?#"));
        while (prefix.size() > 1 && prefix.back() == '/')
            prefix.pop_back();
        std::string path = prefix + "/" + id;
        std::string memberKey = keyOf(path);
        if (s.tree.count(memberKey))
            return errorAnswer(409, "ResourceAlreadyExists", "The resource already exists.");
        Resource r;
        r.body = body;
        if (r.body.isObject())
            r.body["@odata.id"] = path;
        r.etag = ++s.etagCounter;
        s.tree[memberKey] = r;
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
    return errorAnswer(405, "OperationNotAllowed", "The operation is not allowed.");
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

std::string controlPut(const std::string& args)
{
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

struct Controls {
    Controls()
    {
        registerControl("rest.put", &controlPut);
        registerControl("rest.get", &controlGet);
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
        registerControl("rest.sessions", [](const std::string&) {
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            return std::to_string(s.sessions.size());
        });
        registerControl("rest.fault", [](const std::string& args) {
            std::vector<std::string> w = words(args);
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

void registerRestService(RestService service, std::function<void(RestTree& tree)> seed)
{
    restServices().push_back(ServiceSlot{std::move(service), std::move(seed)});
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

namespace {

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

std::string restLower(std::string s) { return lower(std::move(s)); }
std::string restKeyOf(const std::string& target) { return keyOf(target); }
std::string restCompactJson(const Json::Value& v) { return compact(v); }
bool restParseJson(const std::string& text, Json::Value* out) { return parseJson(text, out); }

} // namespace vexad
