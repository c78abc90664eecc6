// The schemas the agent registers for its tool and settings pages (data/src) against the page
// checks: for the members the checks test, a console that checks its write against the schema
// is refused exactly what the agent refuses, in every form of the value.
#include "jsonschemacheck.h"
#include "servicetestsupport.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"

#include <cstring>
#include <gtest/gtest.h>

namespace
{

// Holds each schema and its page class to the same verdicts. A row changes one member of an
// otherwise valid page, so a refusal can be traced to that member. changed builds the page, and
// expectAgreement puts it to the class's invalidMembers and to the schema and compares both
// answers with the row's expectation. A row may also state that the schema alone refuses the
// value's type.
struct Row {
    const char* member; // a top-level member, or "RebootOptions.<member>"
    Json::Value value;  // null: the member left out
    bool taken;
    // The schema asks for the JSON type the agent writes, where the agent also reads a number
    // given as text: stricter, never more lenient.
    bool schemaRefusesTheType = false;
};

QByteArray schemaFile(const char* name)
{
    return zuvotest::readFile(QStringLiteral(ZUVO_SOURCE_DIR "/data/src/") + name);
}

Json::Value parsed(const char* text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    r->parse(text, text + std::strlen(text), &v, &errs);
    return v;
}

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    // An empty indentation puts everything on one line, which suits the trace text as well as the
    // page. A member that is left out appears in the trace as "null".
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// The page with the row's change: the member set, or left out.
Json::Value changed(Json::Value page, const Row& row)
{
    const std::string member = row.member;
    const size_t dot = member.find('.');
    // The page came in by value, so the shared valid page stays as it was. For
    // "RebootOptions.Action" the dot is at 13, so the owner is page["RebootOptions"] and the name
    // is "Action"; without a dot the owner is the page itself.
    Json::Value& owner = dot == std::string::npos ? page : page[member.substr(0, dot)];
    const std::string name = dot == std::string::npos ? member : member.substr(dot + 1);
    // Null stands for leaving the member out, so a row cannot express a member that is present
    // with the JSON value null.
    if (row.value.isNull())
        owner.removeMember(name);
    else
        owner[name] = row.value;
    return page;
}

// Whether the check and the schema take the page the row makes.
template <typename Page>
void expectAgreement(const Json::Value& valid, const Row& row, const char* schema)
{
    const Json::Value page = changed(valid, row);
    // The check is asked about the top-level member, so a bad "RebootOptions.Action" is looked up
    // as "RebootOptions". Without a dot, find gives npos and substr returns the whole name.
    const std::string top = std::string(row.member).substr(0, std::string(row.member).find('.'));
    Page checked;
    // The assignment brings in the members, while the checks remain those of the Page type.
    checked = *CHIntent::fromJson(QString::fromStdString(compact(page)));
    const bool agentTakes = !checked.invalidMembers().contains(QString::fromStdString(top));
    const QStringList refusals = zuvotest::schemaRefusals(schemaFile(schema), page, "page");
    EXPECT_EQ(agentTakes, row.taken);
    // For the interval "5" given as text, taken and schemaRefusesTheType are both true: the agent
    // accepts it and the schema must report a refusal.
    EXPECT_EQ(refusals.isEmpty(), row.taken && !row.schemaRefusesTheType)
        << refusals.join('\n').toStdString();
}

} // namespace

TEST(NamespacePageSchemas, TheSettingsSchemaRefusesWhatTheSettingsCheckRefuses)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    // Each member has to be valid here, because a row changes only one; a second bad member would
    // make the schema refuse rows that expect to be taken.
    const Json::Value valid = parsed(R"({"UriBaseline":"None","AdditionalBaseline":"None",
        "RequestStatus":"Idle","OperationMode":"Online","RebootAllowed":false,
        "RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"Bye"}})");
    // Exactly at the limit: 256 characters are taken, and the row that adds one more "m" is
    // refused.
    const std::string longMessage(256, 'm');
    std::string wideMessage;
    // Each of these takes four bytes in UTF-8 and two units in UTF-16, so 256 of them make 1024
    // bytes or 512 units. The row is taken, so both sides must count characters and not bytes or
    // units.
    for (int i = 0; i < 256; ++i)
        wideMessage += "\xF0\x9F\x98\x80"; // one character beyond the basic plane
    const Row rows[] = {
        {"UriBaseline", "None", true},
        {"UriBaseline", "nOnE", true},
        {"UriBaseline", "http://depot.example/b.iso", true},
        {"UriBaseline", "HTTPS://u:Pa/5s?w#rd@depot.example/B.ISO", true},
        {"UriBaseline", "http://.iso", true},
        {"UriBaseline", "", false},
        {"UriBaseline", "ftp://depot.example/other.iso", false},
        {"UriBaseline", "http://depot.example/b.iso.txt", false},
        {"UriBaseline", "http://depot.example/b.iso\n", false},
        {"UriBaseline", "Nonesuch", false},
        {"UriBaseline", 5, false},
        {"UriBaseline", Json::Value(), false},
        {"AdditionalBaseline", "https://depot.example/add.iso", true},
        {"AdditionalBaseline", "depot.example/add.iso", false},
        {"RequestStatus", "Idle", true},
        {"RequestStatus", "installedpendingreboot", true},
        {"RequestStatus", "STAGING", true},
        {"RequestStatus", "Uninitialized", false},
        {"RequestStatus", "", false},
        {"OperationMode", "offline", true},
        {"OperationMode", "Manual", false},
        {"OperationMode", Json::Value(), false},
        {"RebootOptions.Action", "Yes", true},
        {"RebootOptions.Action", "no", true},
        {"RebootOptions.Action", "ALWAYS", true},
        {"RebootOptions.Action", "ifneeded", true},
        {"RebootOptions.Action", "Maybe", false},
        {"RebootOptions.Action", Json::Value(), false},
        {"RebootOptions.DelaySeconds", 59, false},
        {"RebootOptions.DelaySeconds", 60, true},
        {"RebootOptions.DelaySeconds", 3600, true},
        {"RebootOptions.DelaySeconds", 3601, false},
        {"RebootOptions.RebootMessage", longMessage, true},
        {"RebootOptions.RebootMessage", longMessage + "m", false},
        {"RebootOptions.RebootMessage", wideMessage, true},
        {"RebootOptions.RebootMessage", Json::Value(), false},
        {"RebootOptions", Json::Value(), false},
        {"RebootAllowed", true, true},
        {"RebootAllowed", Json::Value(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.member) + " = " + compact(row.value));
        expectAgreement<CWZToolsSettingsNS>(valid, row, "ZUVOSettingsSchema.json");
    }
}

TEST(NamespacePageSchemas, TheToolSchemaRefusesWhatTheToolCheckRefuses)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const Json::Value valid = parsed(R"({"PollingIntervalInMinutes":5,
        "StagingDirectory":"/var/tmp/zuvo/stagingdirectory","Mode":"autostage",
        "OperationRequestor":"OS Administrator"})");
    // The interval includes both its ends, 2 and 1440. A relative staging directory is taken
    // because this check refuses only an empty or missing one and does not judge the location.
    // Mode words match in any case but must be whole: "auto" is refused although "autostage"
    // begins with it.
    const Row rows[] = {
        {"PollingIntervalInMinutes", 1, false},
        {"PollingIntervalInMinutes", 2, true},
        {"PollingIntervalInMinutes", 1440, true},
        {"PollingIntervalInMinutes", 1441, false},
        {"PollingIntervalInMinutes", "5", true, true},
        {"PollingIntervalInMinutes", Json::Value(), false},
        {"StagingDirectory", "", false},
        {"StagingDirectory", "relative/dir", true},
        {"StagingDirectory", Json::Value(), false},
        {"Mode", "OnDemand", true},
        {"Mode", "AUTODEPLOYREBOOT", true},
        {"Mode", "auto", false},
        {"Mode", Json::Value(), false},
        {"OperationRequestor", "os administrator", true},
        {"OperationRequestor", "wzcorlane", true},
        {"OperationRequestor", "VEXA SONDREL PACK", true},
        {"OperationRequestor", "Someone", false},
        {"OperationRequestor", "", false},
        {"OperationRequestor", Json::Value(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.member) + " = " + compact(row.value));
        // The page type and the schema name have to belong together; nothing else ties them, and a
        // wrong pair would compare unrelated rules.
        expectAgreement<CWZToolsNS>(valid, row, "ZUVOSchema.json");
    }
}
