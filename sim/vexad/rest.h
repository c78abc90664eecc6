// The controller stand-in's REST service: answers one HTTP/1.1 request text with a whole
// HTTP/1.1 answer text. It serves the requests carried through the BLOB store and those of
// the HTTPS listener alike.
#pragma once

#include "service.h"

#include <json/value.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vexad
{

// node: the device node the request came through, -1 for the network listener, or
// kNodeClientCertificate for a listener connection whose client certificate was verified.
constexpr int kNodeNetwork = -1;
constexpr int kNodeClientCertificate = -2;
Bytes restAnswer(int node, const Bytes& httpRequest);

// Where the channel security layer tells which session id a node's secured channel holds; a
// request carrying that id as token is taken as logged in.
void setChannelTokenSource(std::function<std::string(int node)> source);

// Text helpers the engine's services share with it.
std::string restLower(std::string s);
// The resource key of a request target: lower case, no query or fragment, no trailing "/".
std::string restKeyOf(const std::string& target);
std::string restCompactJson(const Json::Value& v);
bool restParseJson(const std::string& text, Json::Value* out);
// A Redfish error answer body with one extended message ("PropertyUnknown", ...) and its
// arguments.
std::string restErrorBody(const std::string& messageId, const std::string& message,
                          const std::vector<std::string>& args = {});
// A resource's ETag header as the controller gives it: weak ("W/\"12\""), or strong ("\"12\"")
// with the setting rest.etag "strong".
std::string restEtagText(unsigned long etag);
// A conditional request may change the resource: no If-Match, "*" on a resource that exists,
// or one of the listed tags exactly as the controller gave it (a tag in another form, with
// or without its weak prefix or quotes, is another tag).
bool restIfMatchHolds(const std::string& ifMatch, bool present, unsigned long etag, bool exists);

// --- services answering in place of the resource tree (the KVR service) ---
struct RestCall {
    std::string method; // upper case
    std::string key;    // lower case, no query, no trailing "/"
    std::string target; // as sent
    std::string body;   // raw bytes
    std::function<std::string(const std::string& name)> header; // empty when absent
};
struct RestReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
// The engine's resources, for a service while it answers (the engine's lock is held).
class RestTree
{
public:
    virtual ~RestTree() = default;
    virtual const Json::Value* find(const std::string& key) = 0;
    virtual unsigned long etagOf(const std::string& key) = 0;
    // Creates or replaces; the new ETag.
    virtual unsigned long put(const std::string& key, const Json::Value& body) = 0;
    virtual bool erase(const std::string& key) = 0;
    virtual std::vector<std::string> keys() = 0;
    // What a resource takes, as a real service tells: the methods it allows ("GET,PATCH") and
    // the member paths a PATCH may write ("Image", "Oem/Wze/BootOnNextServerReset"; a path
    // covers what lies under it). A resource without rules allows by its shape (a collection
    // GET,POST, others GET,PATCH) and takes every member it has that is not read-only.
    virtual void setRules(const std::string& key, const std::string& allow,
                          const std::vector<std::string>& writable) = 0;
};
// Asked first for every request that passed the token check, the method check and the body's
// type check; true when it answered. seed runs when the engine seeds its default resources.
// allow tells the methods the service takes at a key ("GET,PUT"), empty for a key that is not
// its own: the engine then answers 405 for the others, and leaves the members of what the
// service writes to it.
using RestService = std::function<bool(RestTree& tree, const RestCall& call, RestReply& reply)>;
using RestAllow = std::function<std::string(RestTree& tree, const std::string& key)>;
void registerRestService(RestService service, std::function<void(RestTree& tree)> seed,
                         RestAllow allow = RestAllow());
// Runs fn with the engine's lock held (for a service's own controls).
void withRestTree(const std::function<void(RestTree& tree)>& fn);
// --- end of services answering in place of the resource tree ---

} // namespace vexad
