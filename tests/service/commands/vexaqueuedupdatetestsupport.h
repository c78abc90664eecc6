// Set-up of the queued-update executor tests: the controller stand-in with the agent's pages,
// items and their components added to its task queue, component files in its repository
// folder, recording doubles for the clear-staging and reboot executors (built elsewhere), the
// PATCH bodies the stand-in received per item, and a recording audit writer.
#pragma once

#include "engine/installtestsupport.h"
#include "metadata/metadatatestsupport.h"
#include "vexaqueuedupdateexecutor.h"

#include <json/json.h>

#include <memory>

namespace queuedtest
{

using namespace metadatatest;

// Both collection links end in a slash, because itemLink and componentLink append the number
// directly.
const QString kQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/");
const QString kRepository = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/");
const QString kStaging = QStringLiteral("/var/tmp/zuvostaging");

// The closing slash is part of the link, so itemLink(1) cannot be mistaken for the start of
// itemLink(12) when requests are matched.
inline QString itemLink(int n)
{
    return kQueue + QString::number(n) + "/";
}
inline QString componentLink(int n)
{
    return kRepository + QString::number(n) + "/";
}

// Stands for an executor of another command: records its calls in order.
class RecordingExecutor : public CCommandExecutor
{
public:
    // The list is held by reference and must outlive the executor. Doubles given the same list
    // write into one sequence, which lets a test check the order of calls across executors, for
    // example "clearstaging.execute" before "reboot.execute".
    RecordingExecutor(QStringList& calls, const QString& name, int result = 0)
        : CCommandExecutor(true, true, nullptr), m_calls(calls), m_name(name), m_result(result)
    {
    }
    int execute() override
    {
        m_calls << m_name + ".execute";
        return m_result;
    }
    void setOverrideFlag(bool value) override
    {
        // The flag value is part of the entry, as in "reboot.override(true)", so a test sees both
        // that it was set and to what.
        m_calls << m_name + ".override(" + (value ? "true" : "false") + ")";
    }

private:
    QStringList& m_calls;
    QString m_name;
    int m_result;
};

inline std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    // An empty indentation keeps the JSON on one line, which lets add() send the item as part of a
    // single control command.
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// An item the agent installs: a due ApplyUpdate of the component file.
inline Json::Value agentItem(const QString& fileName, const QString& command = "ApplyUpdate")
{
    Json::Value item;
    item["Name"] = "Item " + fileName.toStdString();
    item["Command"] = command.toStdString();
    item["State"] = "Pending";
    item["Filename"] = fileName.toStdString();
    // Appending to a member that does not exist yet turns it into a JSON array with this one
    // entry.
    item["UpdatableBy"].append("RuntimeAgent");
    item["ExecutionTimeoutMinutes"] = 30;
    item["ResultLog"] = "";
    // Other commands carry no component, so only an ApplyUpdate item gets one. The component
    // repeats the item's file name and updater so that the two agree.
    if (command == "ApplyUpdate") {
        Json::Value component;
        component["Name"] = "Driver " + fileName.toStdString();
        component["Filename"] = fileName.toStdString();
        component["Version"] = "1.0.0";
        component["UpdatableBy"].append("RuntimeAgent");
        component["SizeBytes"] = 4096;
        item["Component"] = component;
    }
    return item;
}

// An item the controller carries out.
inline Json::Value controllerItem(const QString& fileName, const QString& state = "Pending",
                                  const QStringList& updaters = {"Bmc"})
{
    Json::Value item;
    item["Name"] = "Firmware " + fileName.toStdString();
    item["Command"] = "ApplyUpdate";
    item["State"] = state.toStdString();
    item["Filename"] = fileName.toStdString();
    // With an empty updaters list the loop never touches the member, so the item has no
    // UpdatableBy at all instead of an empty array.
    for (const QString& u : updaters)
        item["UpdatableBy"].append(u.toStdString());
    return item;
}

// A component file holding one software bundle, as the repository serves it.
inline void putRepositoryFile(const QString& name, const QByteArray& bytes)
{
    zuvotest::writeFile(VexaSim::stateDir() + "/repo/" + name, bytes);
}

inline QByteArray bundleComponent(const QString& bundleName)
{
    // The bundle is itself an archive, stored as one entry of an outer zip under the given name.
    return installtest::zipOf({{bundleName, installtest::bundleZip()}});
}

// Each PATCH the stand-in received for the link, as JSON, in order.
inline QList<Json::Value> patchesOf(const QString& link, int from = 0)
{
    QList<Json::Value> out;
    const QStringList requests = servicetest::restRequests();
    // The loop keeps the index into the full request list, because bodyOfRequest needs that same
    // index; filtering the list first would pair links with the wrong bodies. The space after the
    // link demands an exact match and leaves out requests for resources below it.
    for (int i = from; i < requests.size(); ++i)
        if (requests[i].startsWith("PATCH " + link + " "))
            out << parse(bodyOfRequest(i));
    return out;
}

inline int getsOf(const QString& link, int from = 0)
{
    // Passing the number of requests seen so far as from counts only the later ones. The link is
    // escaped so that it matches literally, and the space after it excludes longer links.
    return servicetest::restRequests()
        .mid(from)
        .filter(QRegularExpression("^GET " + QRegularExpression::escape(link) + " "))
        .size();
}

class QueuedUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        START_KVR(m_sim);
        // The writer fills m_audit through the captured fixture pointer, so the factory must be
        // cleared in TearDown before the fixture goes away.
        CLogger::setAuditWriterFactory(
            [this] { return std::make_unique<installtest::RecordingWriter>(m_audit); });
        zuvotest::setSimState("vorodu", "version", "7.0.3");
        m_agent = std::make_unique<Agent>();
        // Namespaces have to be initialised before the settings below are written into them; each
        // ASSERT ends SetUp at the first step that fails.
        ASSERT_EQ(m_agent->facade.initNamespaces(false), 0);
        ASSERT_EQ(facade().setString("WZZUVO", "StagingDirectory", kStaging), 0);
        ASSERT_EQ(facade().setString("WZZUVO", "OperationRequestor", "OS Administrator"), 0);
        ASSERT_EQ(facade().setString("Settings", "RequestStatus", "Idle"), 0);
        ASSERT_EQ(facade().setBool("Settings", "EnableVexaQueuedUpdates", true), 0);
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
    }
    void TearDown() override
    {
        // The agent goes first, while the logger and the lists it may write to still exist.
        // Members are destroyed in reverse order, so without this reset m_audit and m_calls would
        // be gone before the agent.
        m_agent.reset();
        CGlobal::deleteGlobalLogger();
        CLogger::setAuditWriterFactory(nullptr);
    }

    MetadataInterface& facade() { return m_agent->facade; }

    std::unique_ptr<CVEXAQueuedUpdateExecutor>
    executor(bool rebootAllowed = false, int rebootResult = 0, const QString& code = QString())
    {
        // Both doubles write to m_calls, and rebootResult becomes the return value of the reboot
        // double. The executor keeps pointers into m_agent, so it must be destroyed before
        // TearDown resets the agent.
        return std::make_unique<CVEXAQueuedUpdateExecutor>(
            true, false, &m_agent->facade, &m_agent->adapter,
            CommandExecutorPtr(new RecordingExecutor(m_calls, "clearstaging")),
            CommandExecutorPtr(new RecordingExecutor(m_calls, "reboot", rebootResult)),
            QSharedPointer<CSecurityUtilityLinux>(), rebootAllowed, false, code);
    }

    // "ok <link>" from the stand-in; the link.
    QString add(const Json::Value& item, const QString& words = QString())
    {
        // The command is "taskqueue.add", then the optional words and a space, then the item as
        // one-line JSON.
        const QString answer =
            m_sim.control("taskqueue.add " + words + (words.isEmpty() ? "" : " ") +
                          QString::fromStdString(compact(item)));
        EXPECT_TRUE(answer.startsWith("ok ")) << answer.toStdString();
        // Dropping the three characters of "ok " leaves the new item's link.
        return answer.mid(3);
    }

    Json::Value item(int n) { return resource(m_sim, itemLink(n)); }
    Json::Value settings() { return resource(m_sim, kSettings); }
    Json::Value tools() { return resource(m_sim, kRoot); }

    bool audited(const QString& text) const
    {
        // The whole text must be equal; a message that only contains the wanted text does not
        // count.
        for (const installtest::AuditEntry& e : m_audit)
            if (e.text == text)
                return true;
        return false;
    }

    VexaSim m_sim;
    std::unique_ptr<Agent> m_agent;
    QStringList m_calls;
    QList<installtest::AuditEntry> m_audit;
};

} // namespace queuedtest
