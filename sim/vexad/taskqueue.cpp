// The controller's update task queue: a collection of queued updates at
// "/redfish/v1/UpdateService/UpdateTaskQueue/" (paths match ignoring case, so the agent's
// "/redfish/v1/updateService/updatetaskqueue/" reaches it too). As on a controller the
// collection holds its members' links only; "?$expand=." gives each task with its "State".
// "Members@odata.count" is a JSON integer. The queue is the controller's own: read only, there
// from the start (empty) on the Redfish generations (zark.generation 5 and later).
//
// Items added whole (taskqueue.add) take a PATCH of "State" (one of the state words),
// "ResultLog" (text) and "Result" (an object of texts, "MessageId"), as the agent writes them
// back; any other member is 400 "PropertyUnknown", a word outside the states 400
// "PropertyValueNotInList". An item's component lies in the component repository at
// "/redfish/v1/UpdateService/ComponentRepository/<n>/"; its file is the agent's to download
// from the repository folder (zark.repo).
//
// Controls:
//   taskqueue.set [STATE ...]   replaces the queue with one task per STATE, in order; no
//                               STATE gives an empty queue ("Members" [] and count 0)
//   taskqueue.add [end=STATE] [after=N] [result=MESSAGEID] [gone=N] ITEM-JSON
//                               appends the item document; an object under "Component" is the
//                               component document, stored in the repository and replaced by
//                               its link. Without "@odata.id" the item is "<queue>/<n>/".
//                               end: after N reads (GETs answered) the item holds STATE, with
//                               "Result" {"MessageId": MESSAGEID} when result is given (the
//                               controller carrying it out); gone: from read N+1 on the item
//                               answers 404 (gone=0: at every read). Answers "ok <item link>".
//   taskqueue.reads PATH        the GETs the item has answered
#include "registry.h"
#include "rest.h"
#include "service.h"

#include <json/json.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vexad
{
namespace
{

constexpr const char* kQueue = "/redfish/v1/UpdateService/UpdateTaskQueue";

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

bool put(const std::string& path, const Json::Value& body, std::string* error)
{
    std::string answer;
    if (!runControl("rest.put", "allow=GET writable= " + path + " " + compact(body), &answer) ||
        answer != "ok") {
        *error = "error: " + answer;
        return false;
    }
    return true;
}

constexpr const char* kRepository = "/redfish/v1/UpdateService/ComponentRepository";

// What the controller does with an item it carries out.
struct Script {
    std::string end;    // state reached, empty: none
    long after = 0;     // reads before it is reached
    std::string result; // MessageId of its "Result", empty: no "Result"
    long gone = -1;     // reads answered before 404, -1: never
    long reads = 0;
};

// Items added whole, by key; reached only with the engine's lock held.
std::map<std::string, Script>& scripts()
{
    static std::map<std::string, Script> s;
    return s;
}

bool isStateWord(const std::string& word)
{
    for (const char* w : {"Pending", "InProgress", "Complete", "Expired", "Exception"})
        if (word == w)
            return true;
    return false;
}

RestReply jsonReply(int status, const Json::Value& v, unsigned long etag)
{
    RestReply r;
    r.status = status;
    r.headers.push_back({"Content-Type", "application/json"});
    if (etag)
        r.headers.push_back({"ETag", "\"" + std::to_string(etag) + "\""});
    r.body = compact(v);
    return r;
}

RestReply errorReply(int status, const std::string& id, const std::string& message,
                     const std::string& arg)
{
    RestReply r;
    r.status = status;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = restErrorBody(id, message, {arg});
    return r;
}

// Refusal of a PATCH body that names what an item does not take; empty when taken.
std::string patchRefusal(const Json::Value& body, std::string* arg, std::string* id)
{
    for (const std::string& name : body.getMemberNames()) {
        const Json::Value& v = body[name];
        *arg = name;
        if (name == "State") {
            if (!v.isString() || !isStateWord(v.asString())) {
                *id = "PropertyValueNotInList";
                return "The value for the property State is not in the list of acceptable values.";
            }
        } else if (name == "ResultLog") {
            if (!v.isString()) {
                *id = "PropertyValueTypeError";
                return "The value for the property ResultLog is of a different type.";
            }
        } else if (name == "Result") {
            if (!v.isObject()) {
                *id = "PropertyValueTypeError";
                return "The value for the property Result is of a different type.";
            }
            for (const std::string& inner : v.getMemberNames()) {
                *arg = "Result/" + inner;
                if (inner != "MessageId" || !v[inner].isString()) {
                    *id = "PropertyUnknown";
                    return "The property " + *arg +
                           " is not in the list of valid properties for the resource.";
                }
            }
        } else {
            *id = "PropertyUnknown";
            return "The property " + name +
                   " is not in the list of valid properties for the resource.";
        }
    }
    return std::string();
}

bool serveItem(RestTree& tree, const RestCall& call, RestReply& reply)
{
    auto it = scripts().find(call.key);
    if (it == scripts().end() || !tree.find(call.key))
        return false;
    Script& script = it->second;
    if (call.method == "GET") {
        if (script.gone >= 0 && script.reads >= script.gone) {
            // The controller dropped the item: the engine answers 404 from here on.
            tree.erase(call.key);
            return false;
        }
        ++script.reads;
        if (!script.end.empty() && script.reads > script.after) {
            Json::Value item = *tree.find(call.key);
            if (item["State"].asString() != script.end) {
                item["State"] = script.end;
                if (!script.result.empty())
                    item["Result"]["MessageId"] = script.result;
                tree.put(call.key, item);
            }
        }
        return false; // the engine answers with the item as it now is
    }
    if (call.method != "PATCH")
        return false;
    const std::string ifMatch = call.header("If-Match");
    if (!ifMatch.empty() && ifMatch != "*" &&
        ifMatch != "\"" + std::to_string(tree.etagOf(call.key)) + "\"") {
        reply = errorReply(412, "PreconditionFailed", "The ETag does not match.", call.key);
        return true;
    }
    Json::Value body;
    if (!restParseJson(call.body, &body) || !body.isObject()) {
        reply = errorReply(400, "MalformedJSON", "The request body could not be parsed.", "");
        return true;
    }
    std::string arg, id;
    const std::string refusal = patchRefusal(body, &arg, &id);
    if (!refusal.empty()) {
        reply = errorReply(400, id, refusal, arg);
        return true;
    }
    Json::Value item = *tree.find(call.key);
    for (const std::string& name : body.getMemberNames()) {
        if (name == "Result" && item["Result"].isObject())
            for (const std::string& inner : body[name].getMemberNames())
                item[name][inner] = body[name][inner];
        else
            item[name] = body[name];
    }
    const unsigned long etag = tree.put(call.key, item);
    reply = jsonReply(200, item, etag);
    return true;
}

std::string itemAllow(RestTree& tree, const std::string& key)
{
    return scripts().count(key) && tree.find(key) ? "GET,PATCH" : "";
}

// "word=value" words before the JSON.
bool takeWord(std::string& args, const std::string& name, std::string* value)
{
    if (args.compare(0, name.size() + 1, name + "=") != 0)
        return false;
    const size_t sp = args.find(' ');
    *value = args.substr(name.size() + 1,
                         sp == std::string::npos ? std::string::npos : sp - name.size() - 1);
    args.erase(0, sp == std::string::npos ? args.size() : sp + 1);
    return true;
}

std::string controlAdd(const std::string& line)
{
    std::string args = line;
    Script script;
    for (bool more = true; more;) {
        std::string v;
        more = false;
        if (takeWord(args, "end", &v)) {
            if (!isStateWord(v))
                return "error: end=STATE, a state word";
            script.end = v;
            more = true;
        } else if (takeWord(args, "after", &v)) {
            script.after = std::atol(v.c_str());
            more = true;
        } else if (takeWord(args, "result", &v)) {
            script.result = v;
            more = true;
        } else if (takeWord(args, "gone", &v)) {
            script.gone = std::atol(v.c_str());
            more = true;
        }
    }
    Json::Value item;
    if (!restParseJson(args, &item) || !item.isObject())
        return "error: taskqueue.add [end=STATE] [after=N] [result=ID] [gone=N] ITEM-JSON";
    std::string answer;
    withRestTree([&](RestTree& tree) {
        const std::string queueKey = restKeyOf(kQueue);
        Json::Value queue = tree.find(queueKey) ? *tree.find(queueKey) : Json::Value();
        if (!queue.isObject()) {
            queue["@odata.id"] = std::string(kQueue) + "/";
            queue["Name"] = "Update Task Queue";
        }
        if (!queue["Members"].isArray())
            queue["Members"] = Json::Value(Json::arrayValue);
        const std::string n = std::to_string(queue["Members"].size() + 1);
        if (!item["@odata.id"].isString())
            item["@odata.id"] = std::string(kQueue) + "/" + n + "/";
        if (!item["Id"].isString())
            item["Id"] = n;
        if (item.isMember("Component") && item["Component"].isObject()) {
            Json::Value component = item["Component"];
            if (!component["@odata.id"].isString())
                component["@odata.id"] = std::string(kRepository) + "/" + n + "/";
            tree.put(restKeyOf(component["@odata.id"].asString()), component);
            tree.setRules(restKeyOf(component["@odata.id"].asString()), "GET", {});
            item["Component"] = component["@odata.id"];
        }
        const std::string key = restKeyOf(item["@odata.id"].asString());
        tree.put(key, item);
        scripts()[key] = script;
        Json::Value link;
        link["@odata.id"] = item["@odata.id"];
        queue["Members"].append(link);
        queue["Members@odata.count"] = Json::Value::Int(queue["Members"].size());
        tree.put(queueKey, queue);
        tree.setRules(queueKey, "GET", {});
        answer = "ok " + item["@odata.id"].asString();
    });
    return answer;
}

std::string controlReads(const std::string& args)
{
    std::string answer = "none";
    withRestTree([&](RestTree&) {
        auto it = scripts().find(restKeyOf(args));
        if (it != scripts().end())
            answer = std::to_string(it->second.reads);
    });
    return answer;
}

std::string controlSet(const std::string& args)
{
    withRestTree([](RestTree&) { scripts().clear(); });
    std::istringstream in(args);
    std::vector<std::string> states;
    for (std::string s; in >> s;)
        states.push_back(s);
    Json::Value queue;
    queue["@odata.id"] = std::string(kQueue) + "/";
    queue["Name"] = "Update Task Queue";
    queue["Members"] = Json::Value(Json::arrayValue);
    std::string error;
    for (size_t i = 0; i < states.size(); ++i) {
        Json::Value task;
        const std::string id = std::to_string(i + 1);
        task["@odata.id"] = std::string(kQueue) + "/" + id + "/";
        task["Id"] = id;
        task["State"] = states[i];
        if (!put(std::string(kQueue) + "/" + id, task, &error))
            return error;
        Json::Value link;
        link["@odata.id"] = task["@odata.id"];
        queue["Members"].append(link);
    }
    queue["Members@odata.count"] = Json::Value::Int(states.size());
    if (!put(kQueue, queue, &error))
        return error;
    return "ok";
}

// A controller of the Redfish generations keeps its queue from the start, empty until something
// is queued; older ones have none.
void seedQueue(RestTree& tree)
{
    if (settingInt("zark.generation", 5) < 5)
        return;
    const std::string key = restKeyOf(kQueue);
    if (tree.find(key))
        return;
    Json::Value queue;
    queue["@odata.id"] = std::string(kQueue) + "/";
    queue["Name"] = "Update Task Queue";
    queue["Members"] = Json::Value(Json::arrayValue);
    queue["Members@odata.count"] = 0;
    tree.put(key, queue);
    tree.setRules(key, "GET", {});
}

struct Controls {
    Controls()
    {
        registerControl("taskqueue.set", &controlSet);
        registerControl("taskqueue.add", &controlAdd);
        registerControl("taskqueue.reads", &controlReads);
        registerRestService(&serveItem, &seedQueue, &itemAllow);
    }
} const g_controls;

} // namespace
} // namespace vexad
