// The controller's update task queue: a collection of queued updates at
// "/redfish/v1/UpdateService/UpdateTaskQueue/" (paths match ignoring case, so the agent's
// "/redfish/v1/updateService/updatetaskqueue/" reaches it too). As on a controller the
// collection holds its members' links only; "?$expand=." gives each task with its "State".
// "Members@odata.count" is a JSON integer. The queue is the controller's own: read only.
//
// Controls:
//   taskqueue.set [STATE ...]   replaces the queue with one task per STATE, in order; no
//                               STATE gives an empty queue ("Members" [] and count 0)
#include "registry.h"

#include <json/json.h>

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

std::string controlSet(const std::string& args)
{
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

struct Controls {
    Controls() { registerControl("taskqueue.set", &controlSet); }
} const g_controls;

} // namespace
} // namespace vexad
