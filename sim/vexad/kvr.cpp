/*
 * Answers REST calls on a Redfish-style resource tree: provider registration, the pages providers
 * own, registry and schema uploads, and virtual media changes. The install object at the end hooks
 * in three callbacks: seed fills the tree, allowAt names the methods a key takes, and serve either
 * fills a reply and returns true or returns false to leave the call alone. Page ownership has no
 * table of its own; it is worked out from the Resources lists of the provider documents whenever
 * it is needed. The one piece of state kept outside the tree is the busy counter, set by a control
 * word and used up by virtual media PATCHes.
 */
#include "kvr.h"

#include "rest.h"
#include "service.h"
#include "vmedia.h"

#include <json/json.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

namespace vexad
{

namespace
{

// Lower case and without a trailing slash because it is compared with tree keys; the paths sent to
// clients keep their capitals and end in a slash.
constexpr const char* kProviders = "/redfish/v1/providers";
constexpr const char* kBusyText = "Maximum number of connections are already established";
// 32 MiB, or 33,554,432 bytes: the most unpacked data gunzip accepts.
constexpr size_t kMaxInflated = 32u << 20;

// A string shorter than the prefix compares unequal, so no length check is needed first.
bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// An etag of 0 means there is none, and the ETag header is then left out.
RestReply json(int status, const Json::Value& v, unsigned long etag)
{
    RestReply r;
    r.status = status;
    r.headers.push_back({"Content-Type", "application/json"});
    if (etag)
        r.headers.push_back({"ETag", restEtagText(etag)});
    r.body = restCompactJson(v);
    return r;
}

// The outer code stays the same for every error; callers tell cases apart by MessageId, so id
// "HeaderMissing" becomes "Base.1.8.HeaderMissing". The message text appears both at the top and
// in the extended info.
RestReply error(int status, const std::string& id, const std::string& message)
{
    Json::Value e;
    e["error"]["code"] = "Base.1.8.GeneralError";
    e["error"]["message"] = message;
    Json::Value info;
    info["MessageId"] = "Base.1.8." + id;
    info["Message"] = message;
    info["Severity"] = "Warning";
    e["error"]["@Message.ExtendedInfo"].append(info);
    return json(status, e, 0);
}

// Recurses only where both sides hold an object; anything else in the patch, arrays and null
// included, replaces the old value whole. Patching {"Oem":{"a":1}} with {"Oem":{"b":2}} keeps both
// a and b, while a null is stored as null and does not remove the member.
void mergeInto(Json::Value& target, const Json::Value& patch)
{
    for (const auto& name : patch.getMemberNames()) {
        if (patch[name].isObject() && target[name].isObject())
            mergeInto(target[name], patch[name]);
        else
            target[name] = patch[name];
    }
}

struct Switches {
    std::mutex mutex;
    // How many coming virtual media PATCHes are still to be refused; 0 means they are served. Read
    // and change it only with the mutex held.
    int busy = 0;
};

// A function-local static is built on first use, so it doesn't depend on the order in which static
// objects are initialized.
Switches& switches()
{
    static Switches s;
    return s;
}

// Takes only direct children of the collection: "/redfish/v1/providers/1" counts,
// "/redfish/v1/providers/1/x" does not. The keys are returned as copies, so a caller may erase
// providers while walking the list.
std::vector<std::string> providerKeys(RestTree& tree)
{
    std::vector<std::string> out;
    const std::string prefix = std::string(kProviders) + "/";
    for (const std::string& k : tree.keys())
        if (startsWith(k, prefix) && k.find('/', prefix.size()) == std::string::npos)
            out.push_back(k);
    return out;
}

// Turns each href into a tree key, so that pages compare equal to the key of a call. Entries
// without a string href are skipped, and a provider without a Resources array has no pages.
std::vector<std::string> pagesOf(const Json::Value& provider)
{
    std::vector<std::string> out;
    const Json::Value& resources = provider["Resources"];
    if (!resources.isArray())
        return out;
    for (const Json::Value& r : resources)
        if (r.isObject() && r["href"].isString())
            out.push_back(restKeyOf(r["href"].asString()));
    return out;
}

// A page is listed here from registration on, even if nothing has been written to it, so a key in
// this set may still be absent from the tree.
std::set<std::string> registeredPages(RestTree& tree)
{
    std::set<std::string> pages;
    for (const std::string& k : providerKeys(tree))
        if (const Json::Value* p = tree.find(k))
            for (const std::string& page : pagesOf(*p))
                pages.insert(page);
    return pages;
}

// The id of the provider that registered a page.
std::string ownerOf(RestTree& tree, const std::string& page)
{
    for (const std::string& k : providerKeys(tree))
        if (const Json::Value* p = tree.find(k))
            for (const std::string& owned : pagesOf(*p))
                if (owned == page)
                    return (*p)["Id"].isString() ? (*p)["Id"].asString() : std::string();
    return std::string();
}

// Where the registries and the schemas are kept.
bool isStore(const std::string& key)
{
    return key.find("/registrystore/") != std::string::npos ||
           key.find("/schemastore/") != std::string::npos;
}

// The tests run from specific to general, and the first match decides. Empty text means that none
// of these rules covers the key; virtual media devices get theirs through setRules in seed.
std::string allowAt(RestTree& tree, const std::string& key)
{
    if (key == kProviders)
        return "GET,POST";
    if (startsWith(key, std::string(kProviders) + "/") && tree.find(key))
        return "GET,DELETE";
    if (registeredPages(tree).count(key))
        return "GET,PUT,PATCH,DELETE";
    if (isStore(key))
        return "GET,PUT";
    return std::string();
}

// Only the page's provider writes or removes it: the data service knows it by this header.
bool providerMayWrite(RestTree& tree, const RestCall& call, RestReply& reply)
{
    const std::string sent = call.header("X-TWYN-KVR-PROVIDER-ID");
    if (sent.empty()) {
        serviceLog("kvr", "refused " + call.method + " " + call.target + " without provider id");
        reply = error(400, "HeaderMissing", "The provider id header is missing.");
        return false;
    }
    // The owner is empty for a page nobody registered, and since an empty header was refused
    // above, the two can't match by both being empty.
    const std::string owner = ownerOf(tree, call.key);
    if (sent != owner) {
        serviceLog("kvr", "refused " + call.method + " " + call.target + " from provider " + sent);
        reply = error(400, "HeaderInvalid", "The provider id " + sent + " does not own the page.");
        return false;
    }
    return true;
}

// A conditional write goes over the page only as its writer read it: the page's current ETag
// exactly as given, or "*" for a page that has been written.
bool preconditionHolds(RestTree& tree, const RestCall& call, const Json::Value* page,
                       RestReply& reply)
{
    // An empty If-Match is passed on as an absent one.
    const std::string ifMatch = call.header("If-Match");
    if (restIfMatchHolds(ifMatch, !ifMatch.empty(), tree.etagOf(call.key), page != nullptr))
        return true;
    serviceLog("kvr", "refused " + call.method + " " + call.target + " If-Match " + ifMatch);
    reply = error(412, "PreconditionFailed", "The ETag does not match.");
    return false;
}

// Rebuilds the member list without memberKey and sets the count from the result. Links are
// converted with restKeyOf before comparing, because they are stored as client paths and memberKey
// is a tree key.
void removeMember(RestTree& tree, const std::string& collectionKey, const std::string& memberKey)
{
    const Json::Value* c = tree.find(collectionKey);
    if (!c || !c->isObject())
        return;
    Json::Value copy = *c;
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& m : copy["Members"])
        if (!(m["@odata.id"].isString() && restKeyOf(m["@odata.id"].asString()) == memberKey))
            kept.append(m);
    copy["Members"] = kept;
    copy["Members@odata.count"] = kept.size();
    tree.put(collectionKey, copy);
}

// Removes a provider with everything it registered: its pages, its document and its link in the
// collection. An unknown key changes nothing.
void deregister(RestTree& tree, const std::string& providerKey)
{
    const Json::Value* p = tree.find(providerKey);
    if (!p)
        return;
    // Copied because the document is erased below, while its Id is still needed for the log line.
    const Json::Value provider = *p;
    for (const std::string& page : pagesOf(provider))
        tree.erase(page);
    tree.erase(providerKey);
    removeMember(tree, kProviders, providerKey);
    serviceLog("kvr", "deregister " + provider["Id"].asString());
}

// Does all its checks before the first put, so a refused registration leaves the tree as it was.
// The pages themselves are not created here; the stored Resources list alone makes them known to
// registeredPages.
RestReply registerProvider(RestTree& tree, const RestCall& call)
{
    Json::Value body;
    if (!restParseJson(call.body, &body) || !body.isObject())
        return error(400, "MalformedJSON", "The request body could not be parsed.");
    if (!body["Resources"].isArray() || body["Resources"].empty())
        return error(400, "PropertyMissing", "The provider has no Resources.");
    const std::string id = body["Id"].isString() ? body["Id"].asString()
                                                 : std::to_string(providerKeys(tree).size() + 1);
    const std::string path = "/redfish/v1/Providers/" + id + "/";
    const std::string key = restKeyOf(path);
    if (tree.find(key))
        return error(409, "ResourceAlreadyExists", "The provider is already registered.");
    body["@odata.id"] = path;
    const unsigned long etag = tree.put(key, body);
    // Works on a copy of the collection and puts it back whole; if there is none yet, the new
    // member starts one with a count of 1.
    Json::Value collection;
    if (const Json::Value* c = tree.find(kProviders))
        collection = *c;
    collection["@odata.id"] = "/redfish/v1/Providers/";
    Json::Value member;
    member["@odata.id"] = path;
    collection["Members"].append(member);
    collection["Members@odata.count"] = collection["Members"].size();
    tree.put(kProviders, collection);
    serviceLog("kvr", "register " + id);
    RestReply r = json(201, body, etag);
    r.headers.push_back({"Location", path});
    return r;
}

std::string oemKey()
{
    // Used by seed for both the device members and the rule paths, so the two agree. A changed
    // setting shows in the tree only when seed runs again.
    return setting("kvr.oemkey", "Wze");
}

// The collection's own key ends in "/virtualmedia" and so fails the first test; the MediaTypes
// array then tells a device from other resources below it.
bool isVirtualMediaDevice(RestTree& tree, const std::string& key)
{
    if (key.find("/virtualmedia/") == std::string::npos)
        return false;
    const Json::Value* d = tree.find(key);
    return d && d->isObject() && (*d)["MediaTypes"].isArray();
}

// The order of the branches matters: uploads, provider changes and device changes are settled
// before the page lookup, and only the page branches ask for a provider id. False means the reply
// was not filled.
bool serve(RestTree& tree, const RestCall& call, RestReply& reply)
{
    const std::string& m = call.method;
    if (m == "PUT" && isStore(call.key)) {
        // Starts as the raw body, and gunzip replaces it only on success, so plain and compressed
        // uploads share the parsing below.
        std::string text = call.body;
        Json::Value v;
        if (restLower(call.header("Content-Encoding")) == "gzip" && !gunzip(call.body, &text)) {
            reply = error(400, "MalformedJSON", "The compressed body is not gzip-compressed JSON.");
            return true;
        }
        if (!restParseJson(text, &v)) {
            reply = error(400, "MalformedJSON", "The request body could not be parsed.");
            return true;
        }
        // Logs the size after unpacking, not the number of bytes sent.
        serviceLog("kvr", "upload " + call.target + " " + std::to_string(text.size()));
        reply = json(200, v, tree.put(call.key, v));
        return true;
    }
    if (m == "POST" && call.key == kProviders) {
        reply = registerProvider(tree, call);
        return true;
    }
    if (m == "DELETE" && startsWith(call.key, std::string(kProviders) + "/") &&
        tree.find(call.key)) {
        deregister(tree, call.key);
        Json::Value done;
        done["Deleted"] = call.target;
        reply = json(200, done, 0);
        return true;
    }
    if (m == "PATCH" && isVirtualMediaDevice(tree, call.key)) {
        {
            // The counter is checked before the body is parsed, so a malformed PATCH uses up a
            // refusal too. With busy at 2, two PATCHes get the busy error and the third is
            // applied.
            std::lock_guard<std::mutex> lock(switches().mutex);
            if (switches().busy > 0) {
                --switches().busy;
                serviceLog("kvr", "busy " + call.target);
                reply = error(400, "GeneralError", kBusyText);
                return true;
            }
        }
        Json::Value patch;
        if (!restParseJson(call.body, &patch) || !patch.isObject()) {
            reply = error(400, "MalformedJSON", "The request body could not be parsed.");
            return true;
        }
        // The pointer can be followed without a check because isVirtualMediaDevice has just found
        // this key.
        Json::Value device = *tree.find(call.key);
        mergeInto(device, patch);
        // Derived from Image after the merge, so it overrides any Inserted value the client sent:
        // "a.iso" gives true, an empty or null Image gives false.
        device["Inserted"] = device["Image"].isString() && !device["Image"].asString().empty();
        reply = json(200, device, tree.put(call.key, device));
        // Comes after the put, so the tree already holds the new state when the change is
        // announced.
        vmediaChanged(call.key, device);
        return true;
    }
    const std::set<std::string> pages = registeredPages(tree);
    if (!pages.count(call.key))
        return false;
    // Null for a page that is registered but not written; the branches below each deal with that
    // case.
    const Json::Value* page = tree.find(call.key);
    if (m == "GET") {
        // An unwritten page answers 204 without a body, which sets it apart from a key no provider
        // registered.
        if (!page) {
            reply = RestReply();
            reply.status = 204;
        } else {
            reply = json(200, *page, tree.etagOf(call.key));
        }
        return true;
    }
    if (m == "DELETE") {
        // Ownership comes first, so a foreign writer gets 400 whatever its If-Match says.
        // Whichever check fails has already filled the reply.
        if (!providerMayWrite(tree, call, reply) || !preconditionHolds(tree, call, page, reply))
            return true;
        if (!page) {
            reply = error(404, "ResourceMissingAtURI", "The page has not been written.");
            return true;
        }
        // Only the content goes; the provider still lists the page, so a GET then answers 204 and
        // a later PUT can write it again.
        tree.erase(call.key);
        reply = RestReply();
        reply.status = 204;
        return true;
    }
    if (m == "PUT" || m == "PATCH") {
        if (!providerMayWrite(tree, call, reply) || !preconditionHolds(tree, call, page, reply))
            return true;
        Json::Value body;
        if (!restParseJson(call.body, &body) || !body.isObject()) {
            reply = error(400, "MalformedJSON", "The request body is not a JSON object.");
            return true;
        }
        // A PATCH to an unwritten page merges into an empty object, while a PUT drops whatever was
        // stored before.
        Json::Value stored = page ? *page : Json::Value(Json::objectValue);
        if (m == "PATCH")
            mergeInto(stored, body);
        else
            stored = body;
        reply = json(200, stored, tree.put(call.key, stored));
        return true;
    }
    return false;
}

// gmtime_r gives UTC, which is why the offset can be fixed text. The result has 25 characters, so
// it fits the buffer with its terminator.
std::string isoNow()
{
    char buf[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

Json::Value link(const std::string& path)
{
    Json::Value v;
    v["@odata.id"] = path;
    return v;
}

// Keeps an existing providers collection and the other members of the root, but writes the
// manager, clock, certificate and media resources anew, which puts them back to their starting
// values.
void seed(RestTree& tree)
{
    // A controller answers its providers collection before any provider registered.
    if (!tree.find(kProviders)) {
        Json::Value providers;
        providers["@odata.id"] = "/redfish/v1/Providers/";
        providers["Members"] = Json::Value(Json::arrayValue);
        providers["Members@odata.count"] = 0;
        tree.put(kProviders, providers);
    }

    // Starts from a copy of the present root, since put stores the whole document and members set
    // elsewhere would otherwise be lost.
    Json::Value root = tree.find("/redfish/v1") ? *tree.find("/redfish/v1") : Json::Value();
    root["Managers"] = link("/redfish/v1/Managers/");
    root["Oem"][oemKey()]["Manager"] = Json::Value(Json::arrayValue);
    tree.put("/redfish/v1", root);

    Json::Value managers;
    managers["@odata.id"] = "/redfish/v1/Managers/";
    managers["Members"].append(link("/redfish/v1/Managers/1/"));
    managers["Members@odata.count"] = 1;
    tree.put("/redfish/v1/managers", managers);
    tree.setRules("/redfish/v1/managers", "GET", {});

    Json::Value manager;
    manager["@odata.id"] = "/redfish/v1/Managers/1/";
    manager["Id"] = "1";
    manager["VirtualMedia"] = link("/redfish/v1/Managers/1/VirtualMedia/");
    manager["DateTime"] = link("/redfish/v1/Managers/1/DateTime/");
    tree.put("/redfish/v1/managers/1", manager);
    tree.setRules("/redfish/v1/managers/1", "GET", {});

    Json::Value clock;
    clock["@odata.id"] = "/redfish/v1/Managers/1/DateTime/";
    // Taken once when seeding; nothing here moves it forward afterwards.
    clock["DateTime"] = isoNow();
    tree.put("/redfish/v1/managers/1/datetime", clock);
    tree.setRules("/redfish/v1/managers/1/datetime", "GET,PATCH", {"DateTime"});

    Json::Value cert;
    cert["@odata.id"] = "/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/";
    cert["CertificateLoginEnabled"] = false;
    cert["StrictCACModeEnabled"] = false;
    tree.put("/redfish/v1/managers/1/securityservice/certificateauthentication", cert);
    tree.setRules("/redfish/v1/managers/1/securityservice/certificateauthentication", "GET,PATCH",
                  {"CertificateLoginEnabled", "StrictCACModeEnabled"});

    Json::Value media;
    media["@odata.id"] = "/redfish/v1/Managers/1/VirtualMedia/";
    // Each row holds the device id and its two media types. The id forms the last part of the
    // path.
    const char* const kDevices[][3] = {{"1", "Floppy", "USBStick"}, {"2", "CD", "DVD"}};
    for (const auto& d : kDevices) {
        const std::string path = std::string("/redfish/v1/Managers/1/VirtualMedia/") + d[0] + "/";
        media["Members"].append(link(path));
        Json::Value device;
        device["@odata.id"] = path;
        device["Id"] = d[0];
        device["MediaTypes"].append(d[1]);
        device["MediaTypes"].append(d[2]);
        // A null Image goes with Inserted being false, the same rule serve applies after a PATCH.
        device["Image"] = Json::Value();
        device["Inserted"] = false;
        device["WriteProtected"] = true;
        device["Oem"][oemKey()]["BootOnNextServerReset"] = false;
        tree.put(restKeyOf(path), device);
        // A device takes its own members and the maker's OEM object, nothing else.
        tree.setRules(
            restKeyOf(path), "GET,PATCH",
            {"Image", "Inserted", "WriteProtected", "Oem/" + oemKey() + "/BootOnNextServerReset"});
    }
    // Must equal the number of rows in kDevices.
    media["Members@odata.count"] = 2;
    tree.put("/redfish/v1/managers/1/virtualmedia", media);
    tree.setRules("/redfish/v1/managers/1/virtualmedia", "GET", {});
}

// The constructor does the wiring while static objects are initialized, through the g_install
// object defined with the type.
struct Install {
    Install()
    {
        registerRestService(&serve, &seed, &allowAt);
        // Deregisters every provider in the tree, pages included.
        registerControl("kvr.forget", [](const std::string&) {
            withRestTree([](RestTree& tree) {
                for (const std::string& k : providerKeys(tree))
                    deregister(tree, k);
            });
            return std::string("ok");
        });
        // Anything but "on" or "off" is read as a number and raised to at least 1: "3" refuses
        // three writes, while "0", "abc" or no argument refuses one. Only "off" sets the counter
        // to 0.
        registerControl("kvr.vmbusy", [](const std::string& args) {
            // "on": every virtual-media write stays busy until "off".
            const int n = args.compare(0, 2, "on") == 0    ? std::numeric_limits<int>::max()
                          : args.compare(0, 3, "off") == 0 ? 0
                                                           : std::max(1, std::atoi(args.c_str()));
            std::lock_guard<std::mutex> lock(switches().mutex);
            switches().busy = n;
            return std::string("ok");
        });
        // Lists the registered pages in sorted order, separated by spaces, including those not yet
        // written.
        registerControl("kvr.pages", [](const std::string&) {
            std::string out;
            withRestTree([&out](RestTree& tree) {
                for (const std::string& p : registeredPages(tree))
                    out += (out.empty() ? "" : " ") + p;
            });
            return out.empty() ? std::string("none") : out;
        });
    }
} const g_install;

} // namespace

// Inflates into a local string in 16 KiB steps and hands it over only once the stream has ended
// properly, so out keeps its old value on failure.
bool gunzip(const std::string& in, std::string* out)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept only the gzip format; zlib-wrapped or raw
    // deflate data fails.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string result;
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        result.append(buf, sizeof buf - z.avail_out);
        // Checked after each append, so the result can pass the limit by at most one buffer before
        // it is refused. Overwriting rc makes this fail even if the stream has just ended.
        if (result.size() > kMaxInflated) {
            rc = Z_MEM_ERROR;
            break;
        }
        // With the input used up and room left in the buffer, inflate has nothing more to give, so
        // the end of the stream is absent. A full buffer may mean output is still pending, and the
        // loop then goes on.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            rc = Z_DATA_ERROR; // truncated stream
            break;
        }
    }
    // Reached by every way out of the loop, so the zlib state is released on failure as well.
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        return false;
    *out = std::move(result);
    return true;
}

} // namespace vexad
