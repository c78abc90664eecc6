// The stand-in's REST engine and data service as strict as a controller, seen through the
// host's Redfish client over the BLOB carriage: status, Allow and message id of what a real
// service refuses, and what is stored afterwards.
#include "localtransport.h"
#include "nexo.h"
#include "nexosec.h"
#include "redfishclient.h"
#include "sandboxtest.h"
#include "vexasim.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace
{

using zuvotest::VexaSim;

const char kDevice[] = "/redfish/v1/Managers/1/VirtualMedia/2/";

struct Answer {
    int status = 0;
    std::string allow;
    std::string messageId;
    QJsonObject body;
};

class VexaRest : public ::testing::Test
{
protected:
    void SetUp() override { ZUVO_REQUIRE_VEXASIM(); }
    void start(QStringList profile = QStringList())
    {
        // Plain channels: the engine is what is looked at here.
        profile.prepend("set zark.generation 4");
        ASSERT_TRUE(sim.start(profile)) << sim.error().toStdString();
        ASSERT_EQ(NexoInitialize(nullptr), 0);
        NexoEnableSecurity();
        m_started = true;
    }
    void TearDown() override
    {
        if (!m_started)
            return;
        for (auto& c : clients)
            c->Close();
        holder.Close();
        NexoTerminate();
    }
    void control(const QString& line) { ASSERT_EQ(sim.control(line), "ok") << line.toStdString(); }
    // A client with a session of its own; null when the login failed.
    redfish::Client* session()
    {
        clients.push_back(std::make_unique<redfish::Client>());
        redfish::Client* c = clients.back().get();
        if (c->UseLocalServer(&holder) != 0 || c->Login("zuvo", "zuvo-pass") != 0)
            return nullptr;
        return c;
    }
    static Answer ask(redfish::Client* c, const char* method, const std::string& uri,
                      const std::string& body = std::string(), const char* type = nullptr,
                      const char* coding = nullptr)
    {
        HttpHeaderList extra;
        if (type)
            extra.Add("Content-Type", type);
        if (coding)
            extra.Add("Content-Encoding", coding);
        wzsrv::HttpResponse r;
        c->Request(method, uri.c_str(), &extra, body.empty() ? nullptr : body.data(), body.size(),
                   &r);
        Answer a;
        a.status = int(r.status);
        a.allow = r.headers.Find("Allow").c_str();
        a.body = QJsonDocument::fromJson(QByteArray(r.body.data, int(r.body.length))).object();
        const QJsonArray info = a.body["error"].toObject()["@Message.ExtendedInfo"].toArray();
        if (!info.isEmpty())
            a.messageId = info[0].toObject()["MessageId"].toString().section('.', -1).toStdString();
        r.Release();
        extra.Destroy();
        return a;
    }
    QJsonObject stored(const QString& path)
    {
        return QJsonDocument::fromJson(sim.control("rest.get " + path).toUtf8()).object();
    }

    VexaSim sim;
    Vexa::Channel holder;
    std::vector<std::unique_ptr<redfish::Client>> clients;
    bool m_started = false;
};

} // namespace

TEST_F(VexaRest, RefusesWhatAControllerRefusesBeforeStoringAnything)
{
    start();
    control("rest.put allow=GET,POST,PATCH /redfish/v1/Things "
            "{\"@odata.id\":\"/redfish/v1/Things\",\"Members\":[],"
            "\"Members@odata.count\":0}");
    control("rest.put allow=GET writable= /redfish/v1/Fixed {\"Name\":\"fixed\"}");
    redfish::Client* c = session();
    ASSERT_NE(c, nullptr);

    struct Row {
        const char* method;
        std::string uri;
        std::string body;
        const char* type; // null: the client's application/json
        int status;
        const char* allow;
        const char* messageId;
    };
    const std::string image = "{\"Image\":\"http://h/a.iso\"}";
    const Row rows[] = {
        // Where a write may go at all: a resource or a missing collection takes no POST.
        {"POST", "/redfish/v1/", "{\"Id\":\"x\"}", nullptr, 405, "GET", "OperationNotAllowed"},
        {"POST", kDevice, "{\"Id\":\"x\"}", nullptr, 405, "GET,PATCH", "OperationNotAllowed"},
        {"POST", "/redfish/v1/NoSuchThings/", "{\"Id\":\"x\"}", nullptr, 404, "",
         "ResourceMissingAtURI"},
        {"DELETE", "/redfish/v1/", "", nullptr, 405, "GET", "OperationNotAllowed"},
        {"PATCH", "/redfish/v1/Fixed", "{\"Name\":\"x\"}", nullptr, 405, "GET",
         "OperationNotAllowed"},
        // The method is looked at before the body.
        {"HEAD", kDevice, "", nullptr, 405, "GET,PATCH", ""},
        {"OPTIONS", kDevice, "", nullptr, 405, "GET,PATCH", "OperationNotAllowed"},
        {"PUT", kDevice, "{not json", nullptr, 405, "GET,PATCH", "OperationNotAllowed"},
        {"FROB", kDevice, "{not json", nullptr, 405, "GET,PATCH", "OperationNotAllowed"},
        // The body's type before its content.
        {"PATCH", kDevice, image, "text/plain", 415, "", "UnsupportedMediaType"},
        {"PATCH", kDevice, image, "application/x-www-form-urlencoded", 415, "",
         "UnsupportedMediaType"},
        {"PATCH", kDevice, "{not json", nullptr, 400, "", "MalformedJSON"},
        // Members: unknown, read-only, another maker's OEM object.
        {"PATCH", kDevice, "{\"Bogus\":1}", nullptr, 400, "", "PropertyUnknown"},
        {"PATCH", kDevice, "{\"@odata.id\":\"/x\"}", nullptr, 400, "", "PropertyNotWritable"},
        {"PATCH", kDevice, "{\"MediaTypes\":[\"CD\"]}", nullptr, 400, "", "PropertyNotWritable"},
        {"PATCH", kDevice, "{\"Image\":\"i\",\"Oem\":{\"Wz\":{\"BootOnNextServerReset\":false}}}",
         nullptr, 400, "", "PropertyUnknown"},
        {"PATCH", kDevice, "{\"Oem\":{\"Wze\":{\"Other\":1}}}", nullptr, 400, "",
         "PropertyUnknown"},
        {"PATCH", "/redfish/v1/Things", "{\"Members@odata.count\":3}", nullptr, 400, "",
         "PropertyNotWritable"},
        {"PATCH", "/redfish/v1/Things", "{\"Members\":[]}", nullptr, 400, "",
         "PropertyNotWritable"},
        {"PATCH", "/redfish/v1/SessionService/", "{\"Id\":\"x\"}", nullptr, 400, "",
         "PropertyNotWritable"},
    };
    const QJsonObject before = stored(kDevice);
    for (const Row& r : rows) {
        const Answer a = ask(c, r.method, r.uri, r.body, r.type);
        const std::string what = std::string(r.method) + " " + r.uri + " " + r.body;
        EXPECT_EQ(a.status, r.status) << what;
        EXPECT_EQ(a.allow, r.allow) << what;
        if (*r.messageId) {
            EXPECT_EQ(a.messageId, r.messageId) << what;
        }
    }
    EXPECT_EQ(stored(kDevice), before) << "no refused write was stored";
    EXPECT_EQ(stored("/redfish/v1/")["Id"].toString(), "RootService");
    EXPECT_EQ(sim.control("rest.get /redfish/v1/NoSuchThings/x"), "none");

    // What a controller takes: its own members and the profile's OEM object, JSON with a
    // charset, a member of a collection and its removal.
    Answer a =
        ask(c, "PATCH", kDevice,
            "{\"Image\":\"http://h/a.iso\",\"Oem\":{\"Wze\":{\"BootOnNextServerReset\":false}}}",
            "application/json; charset=utf-8");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(stored(kDevice)["Image"].toString(), "http://h/a.iso");
    EXPECT_TRUE(stored(kDevice)["Inserted"].toBool());
    EXPECT_EQ(ask(c, "POST", "/redfish/v1/Things/", "{\"Id\":\"a\",\"Name\":\"n\"}").status, 201);
    EXPECT_EQ(stored("/redfish/v1/Things")["Members@odata.count"].toInt(), 1);
    EXPECT_EQ(ask(c, "PATCH", "/redfish/v1/Things/a", "{\"Name\":\"m\"}").status, 200);
    EXPECT_EQ(ask(c, "PUT", "/redfish/v1/Things/a", "{\"Name\":\"m\"}").allow, "GET,PATCH,DELETE");
    EXPECT_EQ(ask(c, "DELETE", "/redfish/v1/Things/a").status, 204);
    // The session is not opened with a body of another type.
    EXPECT_EQ(ask(c, "POST", "/redfish/v1/SessionService/Sessions/",
                  "{\"UserName\":\"zuvo\",\"Password\":\"zuvo-pass\"}", "text/plain")
                  .status,
              415);
}

// The request texts the stand-in keeps for the tests hold no password: a login's, and the one
// in a URI's user info (the image to insert, in JSON's "\/" form too), while the user, the host
// and what the stand-in stored stay whole.
TEST_F(VexaRest, KeptRequestTextsHoldNoPassword)
{
    start();
    redfish::Client* c = session();
    ASSERT_NE(c, nullptr);
    // Passwords as operators type them: "/", "?", "#", "@", ":" and a blank unencoded.
    const char* const images[] = {"https://op:Pw-9x@depot.example/b.iso",
                                  "https:\\/\\/op:Pw-9x@depot.example\\/b.iso",
                                  "https://op:Qv/8?k#m@n:p q@depot.example/c.iso",
                                  "https:\\/\\/op:Qv\\/8?k#m@n:p q@depot.example\\/c.iso"};
    for (const char* image : images)
        EXPECT_EQ(ask(c, "PATCH", kDevice,
                      std::string("{\"Image\":\"") + image +
                          "\",\"Oem\":{\"Wze\":{\"BootOnNextServerReset\":false}}}",
                      "application/json")
                      .status,
                  200);
    EXPECT_EQ(stored(kDevice)["Image"].toString(), "https://op:Qv/8?k#m@n:p q@depot.example/c.iso");
    QByteArray kept;
    const QDir dir(VexaSim::stateDir() + "/rest");
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name))
        kept += zuvotest::readFile(dir.filePath(name));
    EXPECT_FALSE(kept.contains("zuvo-pass"));
    EXPECT_FALSE(kept.contains("Pw-9x"));
    for (const char* part : {"Qv", "k#m", "n:p q"})
        EXPECT_FALSE(kept.contains(part)) << part;
    EXPECT_TRUE(kept.contains("\"https://op:(redacted)@depot.example/c.iso\"")) << kept.constData();
    EXPECT_TRUE(kept.contains("\"https://op:(redacted)@depot.example/b.iso\"")) << kept.constData();
    EXPECT_TRUE(kept.contains("\"https:\\/\\/op:(redacted)@depot.example\\/b.iso\""))
        << kept.constData();
}

TEST_F(VexaRest, OemKeyIsTheProfiles)
{
    start({"set kvr.oemkey Wz"});
    redfish::Client* c = session();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(
        ask(c, "PATCH", kDevice, "{\"Oem\":{\"Wze\":{\"BootOnNextServerReset\":false}}}").messageId,
        "PropertyUnknown");
    EXPECT_EQ(
        ask(c, "PATCH", kDevice, "{\"Oem\":{\"Wz\":{\"BootOnNextServerReset\":false}}}").status,
        200);
}

TEST_F(VexaRest, CollectionsGiveLinksUnlessExpanded)
{
    start();
    control("taskqueue.set Completed Pending");
    redfish::Client* c = session();
    ASSERT_NE(c, nullptr);
    const std::string queue = "/redfish/v1/UpdateService/UpdateTaskQueue/";

    Answer bare = ask(c, "GET", queue);
    ASSERT_EQ(bare.status, 200);
    ASSERT_EQ(bare.body["Members"].toArray().size(), 2);
    EXPECT_EQ(bare.body["Members"].toArray()[1].toObject().keys(), QStringList({"@odata.id"}));
    EXPECT_EQ(bare.body["Members@odata.count"].toInt(), 2);

    for (const char* option :
         {"?$expand=.", "?$expand=*", "?%24expand=.", "?$expand=.($levels=1)"}) {
        Answer full = ask(c, "GET", queue + option);
        ASSERT_EQ(full.status, 200) << option;
        const QJsonArray members = full.body["Members"].toArray();
        ASSERT_EQ(members.size(), 2) << option;
        EXPECT_EQ(members[0].toObject()["State"].toString(), "Completed") << option;
        EXPECT_EQ(members[1].toObject()["State"].toString(), "Pending") << option;
    }
    for (const char* option : {"?$select=State", "?$filter=State eq 'Pending'", "?$top=1",
                               "?$expand=.($levels=2)", "?only", "?$expand=.&$skip=1"}) {
        Answer refused = ask(c, "GET", queue + option);
        EXPECT_EQ(refused.status, 501) << option;
        EXPECT_EQ(refused.messageId, "QueryParameterUnsupported") << option;
    }
    // The queue is the controller's own.
    EXPECT_EQ(ask(c, "POST", queue, "{\"State\":\"Pending\"}").status, 405);
    EXPECT_EQ(ask(c, "PATCH", queue + "1/", "{\"State\":\"Pending\"}").status, 405);
}

TEST_F(VexaRest, SessionsHaveALimitAndRunOut)
{
    start({"set rest.session.limit 2", "set rest.session.timeout 60"});
    redfish::Client* a = session();
    redfish::Client* b = session();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(session(), nullptr) << "a third session is one too many";
    EXPECT_TRUE(zuvotest::readFile(VexaSim::stateDir() + "/rest.log")
                    .contains("POST /redfish/v1/SessionService/Sessions/ 503"));
    EXPECT_EQ(sim.control("rest.sessions"), "2");
    Answer service = ask(a, "GET", "/redfish/v1/SessionService/");
    EXPECT_EQ(service.body["SessionTimeout"].toInt(), 60);

    // Only idle time counts: a's requests keep it, b runs out.
    control("rest.clock 40");
    EXPECT_EQ(ask(a, "GET", "/redfish/v1/Managers/").status, 200);
    control("rest.clock 30");
    EXPECT_EQ(ask(a, "GET", "/redfish/v1/Managers/").status, 200);
    EXPECT_EQ(ask(b, "GET", "/redfish/v1/Managers/").status, 401);
    EXPECT_TRUE(zuvotest::readFile(VexaSim::stateDir() + "/session.log").contains("timed out 2"));
    EXPECT_NE(session(), nullptr) << "room for one again";

    // The timeout the SessionService is given is the one kept.
    EXPECT_EQ(ask(a, "PATCH", "/redfish/v1/SessionService/", "{\"SessionTimeout\":30}").status,
              200);
    control("rest.clock 31");
    EXPECT_EQ(ask(a, "GET", "/redfish/v1/Managers/").status, 401);
    EXPECT_EQ(sim.control("rest.sessions"), "0");
}

TEST_F(VexaRest, DataServicePagesTakeOnlyTheirProvidersWrites)
{
    start();
    redfish::Client* c = session();
    ASSERT_NE(c, nullptr);
    const std::string page = "/redfish/v1/systems/1/wzzuvo/";
    ASSERT_EQ(ask(c, "POST", "/redfish/v1/Providers/",
                  "{\"Id\":\"ZUVO-PROVIDER\",\"Resources\":[{\"href\":\"" + page + "\"}]}")
                  .status,
              201);
    auto write = [&](const char* method, const char* provider, const std::string& body) {
        HttpHeaderList extra;
        if (provider)
            extra.Add("X-TWYN-KVR-PROVIDER-ID", provider);
        wzsrv::HttpResponse r;
        c->Request(method, page.c_str(), &extra, body.empty() ? nullptr : body.data(), body.size(),
                   &r);
        const int status = int(r.status);
        r.Release();
        extra.Destroy();
        return status;
    };
    EXPECT_EQ(write("PUT", nullptr, "{\"Mode\":\"auto\"}"), 400);
    EXPECT_EQ(write("PUT", "WZZUVO-PROVIDER", "{\"Mode\":\"auto\"}"), 400);
    EXPECT_EQ(sim.control("rest.get " + QString::fromStdString(page)), "none");
    EXPECT_EQ(write("PUT", "ZUVO-PROVIDER", "{\"Mode\":\"auto\"}"), 200);
    EXPECT_EQ(write("PATCH", "OTHER", "{\"Mode\":\"manual\"}"), 400);
    EXPECT_EQ(write("DELETE", nullptr, ""), 400);
    EXPECT_EQ(write("DELETE", "OTHER", ""), 400);
    EXPECT_EQ(stored(QString::fromStdString(page))["Mode"].toString(), "auto");
    EXPECT_EQ(write("DELETE", "ZUVO-PROVIDER", ""), 204);
    EXPECT_EQ(ask(c, "GET", page).status, 204) << "registered, not written";
    const QByteArray log = zuvotest::readFile(VexaSim::stateDir() + "/kvr.log");
    EXPECT_TRUE(
        log.contains("refused PATCH " + QByteArray::fromStdString(page) + " from provider OTHER"));
    EXPECT_TRUE(
        log.contains("refused DELETE " + QByteArray::fromStdString(page) + " without provider id"));
    EXPECT_EQ(write("HEAD", "ZUVO-PROVIDER", ""), 405);

    // The stores take what the agent sends, a gzip stream typed as JSON, and no other type.
    const QByteArray gz =
        zuvotest::readFile(QString(ZUVO_BUILD_DIR) + "/data/ZUVOSchema_Redfish_zipped.json_gz");
    ASSERT_FALSE(gz.isEmpty());
    const std::string bytes(gz.constData(), size_t(gz.size()));
    const std::string schema = "/redfish/v1/schemastore/en/ZUVO.v4_6_0.json/";
    EXPECT_EQ(ask(c, "PUT", schema, bytes, "application/json", "gzip").status, 200);
    EXPECT_EQ(ask(c, "PUT", schema, bytes, "application/gzip", "gzip").status, 415);
    EXPECT_EQ(ask(c, "PUT", schema, bytes, "application/json", "br").status, 415);
    EXPECT_EQ(ask(c, "POST", schema, bytes, "application/json", "gzip").allow, "GET,PUT");
}

namespace
{

// A data-service page takes a conditional write only under its ETag exactly as it was given;
// another form of the same tag, an older tag, or "*" on a page never written is 412 and changes
// nothing. storedMode: the page's "Mode" as the stand-in holds it.
void expectConditionalWrites(redfish::Client* c, bool strong,
                             const std::function<QString()>& storedMode)
{
    const std::string page = "/redfish/v1/systems/1/wzzuvo/";
    HttpHeaderList none;
    wzsrv::HttpResponse created;
    const std::string provider =
        "{\"Id\":\"ZUVO-PROVIDER\",\"Resources\":[{\"href\":\"" + page + "\"}]}";
    c->Request("POST", "/redfish/v1/Providers/", &none, provider.data(), provider.size(), &created);
    ASSERT_EQ(int(created.status), 201);
    created.Release();
    // The status and ETag of a write with the If-Match given (none when null).
    auto write = [&](const char* method, const char* ifMatch, std::string* etag) {
        HttpHeaderList extra;
        extra.Add("X-TWYN-KVR-PROVIDER-ID", "ZUVO-PROVIDER");
        if (ifMatch)
            extra.Add("If-Match", ifMatch);
        const bool hasBody = std::string(method) != "DELETE";
        const std::string body = "{\"Mode\":\"" + std::string(method) + "\"}";
        wzsrv::HttpResponse r;
        c->Request(method, page.c_str(), &extra, hasBody ? body.data() : nullptr,
                   hasBody ? body.size() : 0, &r);
        const int status = int(r.status);
        if (etag)
            *etag = r.headers.Find("ETag").c_str();
        r.Release();
        extra.Destroy();
        return status;
    };
    EXPECT_EQ(write("PUT", "*", nullptr), 412) << "no page written yet";
    std::string old;
    ASSERT_EQ(write("PUT", nullptr, &old), 200);
    std::string current;
    ASSERT_EQ(write("PATCH", old.c_str(), &current), 200);
    ASSERT_EQ(current.rfind(strong ? "\"" : "W/\"", 0), 0u) << current;
    const size_t open = current.find('"');
    const std::string bare = current.substr(open + 1, current.rfind('"') - open - 1);
    const std::string otherForm = strong ? "W/" + current : "\"" + bare + "\"";
    for (const char* method : {"PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        for (const std::string& refused : {old, otherForm, bare}) {
            EXPECT_EQ(write(method, refused.c_str(), nullptr), 412) << refused;
            EXPECT_EQ(storedMode(), "PATCH");
        }
    }
    const std::string list = "W/\"998\", " + current;
    EXPECT_EQ(write("PUT", list.c_str(), &current), 200) << "one tag of a list";
    EXPECT_EQ(write("PATCH", "*", &current), 200);
    EXPECT_EQ(write("DELETE", current.c_str(), nullptr), 204);
    EXPECT_TRUE(zuvotest::readFile(VexaSim::stateDir() + "/kvr.log")
                    .contains("refused PUT " + QByteArray::fromStdString(page) + " If-Match"));
}

} // namespace

TEST_F(VexaRest, DataServicePagesTakeAConditionalWriteOnlyAtTheirWeakETag)
{
    start();
    redfish::Client* c = session();
    ASSERT_NE(c, nullptr);
    expectConditionalWrites(
        c, false, [this] { return stored("/redfish/v1/systems/1/wzzuvo/")["Mode"].toString(); });
}

TEST_F(VexaRest, DataServicePagesTakeAConditionalWriteOnlyAtTheirStrongETag)
{
    start({"set rest.etag strong"});
    redfish::Client* c = session();
    ASSERT_NE(c, nullptr);
    expectConditionalWrites(
        c, true, [this] { return stored("/redfish/v1/systems/1/wzzuvo/")["Mode"].toString(); });
}

TEST_F(VexaRest, QueueItemsTakeTheAgentsWriteBackAndMoveOnByThemselves)
{
    start();
    redfish::Client* c = session();
    ASSERT_NE(c, nullptr);
    const std::string queue = "/redfish/v1/UpdateService/UpdateTaskQueue/";
    ASSERT_EQ(sim.control("taskqueue.add {\"State\":\"Pending\",\"Command\":\"ApplyUpdate\","
                          "\"Component\":{\"Filename\":\"a.zip\",\"Version\":\"1\"}}"),
              QString::fromStdString("ok " + queue + "1/"));
    ASSERT_EQ(sim.control("taskqueue.add end=Complete after=2 result=SystemResetRequired "
                          "{\"State\":\"Pending\"}"),
              QString::fromStdString("ok " + queue + "2/"));
    ASSERT_EQ(sim.control("taskqueue.add gone=1 {\"State\":\"InProgress\"}"),
              QString::fromStdString("ok " + queue + "3/"));

    const Answer list = ask(c, "GET", queue);
    EXPECT_EQ(list.body["Members@odata.count"].toInt(), 3);
    EXPECT_EQ(list.body["Members"].toArray().size(), 3);
    const Answer first = ask(c, "GET", queue + "1/");
    EXPECT_EQ(first.body["Component"].toString(),
              "/redfish/v1/UpdateService/ComponentRepository/1/");
    EXPECT_EQ(ask(c, "GET", "/redfish/v1/UpdateService/ComponentRepository/1/")
                  .body["Filename"]
                  .toString(),
              "a.zip");

    // The write-back: state words, a log text and a result; anything else is refused.
    const struct {
        const char* body;
        int status;
        const char* messageId;
    } patches[] = {
        {R"({"State":"InProgress","ResultLog":"!ZUVO!"})", 200, ""},
        {R"({"Result":{"MessageId":"Success"},"State":"Complete"})", 200, ""},
        {R"({"State":"Done"})", 400, "PropertyValueNotInList"},
        {R"({"Filename":"b.zip"})", 400, "PropertyUnknown"},
        {R"({"Result":{"Other":"x"}})", 400, "PropertyUnknown"},
        {R"({"ResultLog":7})", 400, "PropertyValueTypeError"},
    };
    for (const auto& p : patches) {
        const Answer a = ask(c, "PATCH", queue + "1/", p.body, "application/json");
        EXPECT_EQ(a.status, p.status) << p.body;
        EXPECT_EQ(a.messageId, p.messageId) << p.body;
    }
    const QJsonObject written = stored(QString::fromStdString(queue + "1"));
    EXPECT_EQ(written["State"].toString(), "Complete");
    EXPECT_EQ(written["ResultLog"].toString(), "!ZUVO!");
    EXPECT_EQ(written["Result"].toObject()["MessageId"].toString(), "Success");
    EXPECT_EQ(written["Filename"].toString(), "");

    // Carried out by the controller: two reads Pending, then Complete with its result.
    for (const char* state : {"Pending", "Pending", "Complete", "Complete"})
        EXPECT_EQ(ask(c, "GET", queue + "2/").body["State"].toString(), state);
    EXPECT_EQ(ask(c, "GET", queue + "2/").body["Result"].toObject()["MessageId"].toString(),
              "SystemResetRequired");
    EXPECT_EQ(sim.control("taskqueue.reads " + QString::fromStdString(queue + "2/")), "5");
    // Dropped after one read.
    EXPECT_EQ(ask(c, "GET", queue + "3/").status, 200);
    EXPECT_EQ(ask(c, "GET", queue + "3/").status, 404);
    EXPECT_EQ(ask(c, "GET", queue + "3/").status, 404);
    EXPECT_EQ(ask(c, "PATCH", queue + "3/", R"({"State":"Complete"})", "application/json").status,
              404);

    ASSERT_EQ(sim.control("taskqueue.set Pending"), "ok");
    EXPECT_EQ(stored(QString::fromStdString(queue))["Members@odata.count"].toInt(), 1);
    EXPECT_EQ(sim.control("taskqueue.reads " + QString::fromStdString(queue + "2/")), "none");
    EXPECT_TRUE(sim.control("taskqueue.add end=Done {}").startsWith("error"));
    EXPECT_TRUE(sim.control("taskqueue.add not json").startsWith("error"));
}
