// The inventory of a controller-queued update from the stand-in's task queue and component
// repository: counts, the reboot answer and one block per queued component.
#include "brenmoorstatuscommandexecutor.h"

#include "reporttestsupport.h"

using namespace reporttest;
using servicetest::countInLog;

namespace
{

// Stored without a closing slash: putCollection adds "/" for the collection and "/1/", "/2/" for
// its members, and the expected requests add "/?$expand=." to the same text.
const QString kQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue");
const QString kRepository = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository");

// A collection whose members are the entries, each a resource of its own.
void putCollection(VexaSim& sim, const QString& path, const Json::Value& entries, int count = -1)
{
    // The collection carries nothing but links and a count; an entry's fields live in a resource
    // of its own, so a reader has to expand the collection to see them.
    Json::Value collection;
    collection["@odata.id"] = (path + "/").toStdString();
    collection["Members"] = Json::Value(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        // Members count from 1: entry 0 of the queue is stored at UpdateTaskQueue/1/.
        const QString member = QStringLiteral("%1/%2/").arg(path).arg(i + 1);
        // Copied because the entries are const and the stored member needs an address of its own.
        Json::Value entry = entries[i];
        entry["@odata.id"] = member.toStdString();
        putResource(sim, member, entry);
        collection["Members"][i]["@odata.id"] = member.toStdString();
    }
    // A negative count means the true size. Passing 0 makes a collection that claims to be empty
    // while its members are still there.
    collection["Members@odata.count"] = count < 0 ? int(entries.size()) : count;
    putResource(sim, path + "/", collection);
}

// The fillers come first and the given entries last, so a match is found only by going through the
// whole list: size 18 and two entries give 20, with the two at places 19 and 20. No filler shares
// a Filename with a queued component.
Json::Value repository(int size, const Json::Value& queued)
{
    Json::Value entries(Json::arrayValue);
    for (int i = 0; i < size; ++i) {
        Json::Value e;
        e["Filename"] = QStringLiteral("other-%1.fwpkg").arg(i).toStdString();
        e["Version"] = "1.0";
        e["Criticality"] = "Optional";
        e["Activates"] = "Immediately";
        entries.append(e);
    }
    for (const Json::Value& q : queued)
        entries.append(q);
    return entries;
}

// The expected text of one component. n counts from 1, and a field without a value is passed as
// "", since its label is expected even then.
std::string block(int n, const char* file, const char* name, const char* reboot,
                  const char* version, const char* state, const char* criticality, const char* by)
{
    return "\nComponent " + std::to_string(n) + ")\n\n" + line("ComponentFileName", file) + "\n" +
           line("ComponentName", name) + "\n" + line("RebootRequired", reboot) + "\n" +
           line("VersionInVexaTaskQueue", version) + "\n" + line("State", state) + "\n" +
           line("Criticality", criticality) + "\n" + line("UpdatableBy", by) + "\n";
}

// Both reads come before the report, which is built from what they collected. A new executor per
// call keeps one inventory from leaking into the next.
std::string inventory(MetadataInterface& facade)
{
    return captured([&] {
        CBrenmoorStatusCommandExecutor brenmoor(false, false, &facade, false, false);
        brenmoor.getExpandedUpdateTask();
        brenmoor.getExpandedComponentInfo();
        brenmoor.printInventoryReport();
    });
}

// The agent, UEFI and controller figures need not add up to the queued one: a component that names
// two updaters counts under both, one that names none under neither.
std::string counts(int queued, int agent, int uefi, int controller, const char* reboot)
{
    return "\n--------------------\n[ INVENTORY REPORT ]\n--------------------\n\n" +
           line("ComponentCountInVexaTaskQueue", std::to_string(queued).c_str()) + "\n" +
           line("ZUVOUpdateableComponents", std::to_string(agent).c_str()) + "\n" +
           line("UEFIUpdateableComponents", std::to_string(uefi).c_str()) + "\n" +
           line("VexaUpdateableComponents", std::to_string(controller).c_str()) + "\n" +
           line("RebootRequiredAfterDeploy", reboot) + "\n";
}

// Two of the three entries are components: ResetServer is not, while "applyupdate" shows that the
// command's case is ignored. UpdatableBy comes once as an array and once as a plain string.
const char* const kQueued = R"([
    {"Command":"ApplyUpdate","Filename":"nic.fwpkg","State":"Pending","Name":"NIC firmware",
     "UpdatableBy":["RuntimeAgent","Bmc"]},
    {"Command":"ResetServer","Name":"Reset"},
    {"Command":"applyupdate","Filename":"bios.fwpkg","State":"Pending","Name":"System BIOS",
     "UpdatableBy":"Uefi"}])";

} // namespace

// The repository lists bios before nic and the queue nic before bios, so the order of the blocks
// tells which of the two lists leads.
TEST(BrenmoorStatusCommandExecutor, QueuedComponentsInQueueOrder)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    putCollection(sim, kQueue, json(kQueued));
    putCollection(sim, kRepository, repository(18, json(R"([
        {"Filename":"bios.fwpkg","Version":"3.2","Criticality":"Critical","Activates":"AfterReboot"},
        {"Filename":"nic.fwpkg","Version":"22.1","Criticality":"Recommended",
         "Activates":"immediately"}])")));
    // Taken after the setup, so that only the requests of the inventory itself are compared below.
    const int from = kvrtest::requestCount();
    // The nic counts for the agent and the controller, the bios for UEFI, hence 2, 1, 1, 1. One
    // AfterReboot component is enough for the overall "yes"; "immediately" in lower case still
    // reads as no reboot.
    EXPECT_EQ(inventory(agent.facade), counts(2, 1, 1, 1, "yes") +
                                           block(1, "nic.fwpkg", "NIC firmware", "no", "22.1",
                                                 "Pending", "Recommended", "RuntimeAgent,Bmc") +
                                           block(2, "bios.fwpkg", "System BIOS", "yes", "3.2",
                                                 "Pending", "Critical", "Uefi"));
    // Two requests in total: the expanded collections bring their members along, where single
    // reads would add 3 for the queue and 20 for the repository.
    EXPECT_EQ(kvrtest::requestsFrom(from), QStringList({"GET " + kQueue + "/?$expand=. 200",
                                                        "GET " + kRepository + "/?$expand=. 200"}));
    // The log counts raw entries, ResetServer among them, so it says 3 where the report says 2.
    EXPECT_EQ(countInLog("Number of entries in the task queue is 3"), 1);
    EXPECT_EQ(countInLog("Number of entries in the component repository is 20"), 1);
    EXPECT_EQ(countInLog("The component mentioned in the update queue is not present in the "
                         "component repository"),
              0);
}

TEST(BrenmoorStatusCommandExecutor, MissingAndUnreadableRepositoryLeaveFieldsEmpty)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    // Same file twice, a word in lower case that does not count.
    putCollection(sim, kQueue, json(R"([
        {"Command":"ApplyUpdate","Filename":"a.fwpkg","State":"Pending","Name":"A1",
         "UpdatableBy":["runtimeagent"]},
        {"Command":"ApplyUpdate","Filename":"a.fwpkg","State":"Complete","Name":"A2",
         "UpdatableBy":["Bmc"]},
        {"Command":"ApplyUpdate","Filename":"b.fwpkg","State":"Pending","Name":"B",
         "UpdatableBy":[]}])"));
    putCollection(sim, kRepository, json(R"([{"Filename":"a.fwpkg","Version":"2",
        "Criticality":"Optional","Activates":"Immediately"}])"));
    // Blocks 1 and 2 both show A2: the later entry with the same Filename supplies the fields of
    // both, yet the queued count stays 3. The controller count is 1 although Bmc is printed twice.
    // The b component has no repository entry, so its reboot, version and criticality are empty,
    // and an empty reboot answer does not turn the overall "no".
    EXPECT_EQ(inventory(agent.facade),
              counts(3, 0, 0, 1, "no") +
                  block(1, "a.fwpkg", "A2", "no", "2", "Complete", "Optional", "Bmc") +
                  block(2, "a.fwpkg", "A2", "no", "2", "Complete", "Optional", "Bmc") +
                  block(3, "b.fwpkg", "B", "", "", "Pending", "", ""));
    EXPECT_EQ(countInLog("The component mentioned in the update queue is not present in the "
                         "component repository"),
              1);

    // The repository cannot be read: the blocks keep the queue's fields only; the result is 0.
    ASSERT_EQ(sim.control("rest.delete " + kRepository + "/"), "ok");
    CBrenmoorStatusCommandExecutor brenmoor(false, false, &agent.facade, false, false);
    // Starts at -1 so that a 0 below can only come from execute().
    int result = -1;
    const std::string out = captured([&] { result = brenmoor.execute(); });
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find(block(3, "b.fwpkg", "B", "", "", "Pending", "", "")), std::string::npos)
        << out;

    // A count of 0 with members: nothing collected.
    putCollection(sim, kQueue, json(kQueued), 0);
    // The comparison is of the whole text, so it also proves that no component block follows the
    // zero counts.
    EXPECT_EQ(inventory(agent.facade), counts(0, 0, 0, 0, "no"));
}
