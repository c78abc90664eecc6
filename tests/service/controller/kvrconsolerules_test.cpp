// The console page's vocabularies and checks, and the gates of taking a console request over.
#include "kvrconsolerules.h"

#include "cryptotestsupport.h"

#include <gtest/gtest.h>

namespace
{

// Runs tables of small JSON pages and inputs through the static rules of CKVRConsoleRules and
// compares each result with the one in the row. page() turns a row's literal into an intent and
// falls back to an empty one when parsing yields null, so callers can dereference the result at
// once. Where a rule reports its reason in the log, countInLog() is read as well, because the
// return value alone doesn't show which reason applied. The log keeps growing while a table runs,
// so loops compare counts from before and after a call. Tests that read the log start logging
// first.
HSharedPtr page(const char* json)
{
    HSharedPtr p = CHIntent::fromJson(QString::fromUtf8(json));
    return p ? p : HSharedPtr(new CHIntent());
}

// Log and searched text both go through squeezed(), so they are compared in the same form. The
// count covers the whole log text so far, not just the last call.
int countInLog(const QString& text)
{
    return cryptotest::squeezed(cryptotest::logText()).count(cryptotest::squeezed(text));
}

} // namespace

// Checks the verdict on a page together with the log line that names the refused member. Member
// names and their words match without regard to case, as "forceinstall" and "firmwareonly" pass,
// but a flag must be a real JSON boolean: "true" in quotes is refused.
TEST(ConsolePageCheck, RejectsWhatTheAgentDoesNotUnderstand)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    struct Case {
        const char* name;
        const char* json;
        const char* rejected; // page member named in the final error, or null
    };
    // The state vocabulary is the console's: "activationfailed" passes while "ActivateFailed" is
    // refused. A fault inside InstallState is reported under InstallState at page level, so three
    // rows here expect the same page member.
    const Case cases[] = {
        {"empty page", "{}", nullptr},
        {"every known member",
         R"({"ForceInstall":true,"Downgrade":false,"Rewrite":false,"InstallType":"FirmwareOnlyOffline",
             "ApplianceUri":"a","BaselineUri":"b","BaselineUriTimestamp":"t","InstallSchedule":{"DateTime":"x"},
             "EnableVexaQueuedUpdates":true,"Modified":"m","Name":"n","Type":"t","@odata.type":"#x",
             "InstallState":{"State":"activationfailed","MessageID":"","AdditionalMessageIDs":[],
             "InstalledStateTimestamp":"","UpdateSubOperationAllowed":"","InstallOrStageOccurredViaMode":""}})",
         nullptr},
        {"names ignore case", R"({"forceinstall":true,"installtype":"firmwareonly"})", nullptr},
        {"unknown member", R"({"Name":"n","Colour":"blue"})", "Colour"},
        {"flag stored as text", R"({"ForceInstall":"true"})", "ForceInstall"},
        {"software only", R"({"InstallType":"SoftwareOnly"})", "InstallType"},
        {"agent's ActivateFailed", R"({"InstallState":{"State":"ActivateFailed"}})",
         "InstallState"},
        {"unknown InstallState member", R"({"InstallState":{"State":"Staged","Extra":1}})",
         "InstallState"},
        {"InstallState not an object", R"({"InstallState":"Staged"})", "InstallState"},
    };
    for (const Case& c : cases) {
        // Accepted rows have no member to name; the "?" only keeps the null pointer out of
        // fromUtf8, and the resulting line is not asserted for them.
        const QString line = QStringLiteral("ZUVO cannot understand member %1 on wzserversettings")
                                 .arg(QString::fromUtf8(c.rejected ? c.rejected : "?"));
        // Needed because rows share a line: the InstallState text is expected three times over the
        // table, so each row can only ask for one more than before.
        const int before = countInLog(line);
        EXPECT_EQ(CKVRConsoleRules::rejectsConsolePage(*page(c.json)), c.rejected != nullptr)
            << c.name;
        if (c.rejected) {
            EXPECT_EQ(countInLog(line), before + 1) << c.name;
        }
    }
    // Besides the page-level line, the nested member is named in a line of its own. Extra comes
    // from the row with the unknown member, State from the row with the word ActivateFailed.
    EXPECT_EQ(countInLog("ZUVO cannot understand member Extra in InstallState on wzserversettings"),
              1);
    EXPECT_EQ(countInLog("ZUVO cannot understand member State in InstallState on wzserversettings"),
              1);
}

// Runs the gate and the comparison on the same pair of pages, because neither follows from the
// other. Two Uninitialized pages compare as 0 yet the gate stays shut, while Installing against
// Staged differs and still passes.
TEST(ConsolePageCheck, InstallStateGateAndComparison)
{
    struct Case {
        const char* name;
        const char* page;
        const char* console;
        bool gate;
        int compare; // 0 same, -1 unreadable, 1 differs
    };
    // Pending passes only over a console page that is itself pending. An unreadable state counts
    // differently by side: missing on the first page it gives -1 and a shut gate, missing on the
    // console page it is taken as empty, so Staged against it passes and differs.
    const Case cases[] = {
        {"uninitialized never passes", R"({"InstallState":{"State":"Uninitialized"}})",
         R"({"InstallState":{"State":"Uninitialized"}})", false, 0},
        {"installing always passes", R"({"InstallState":{"State":"Installing"}})",
         R"({"InstallState":{"State":"Staged"}})", true, 1},
        {"pending over pending", R"({"InstallState":{"State":"Pending"}})",
         R"({"InstallState":{"State":"pending"}})", true, 0},
        {"pending over staged", R"({"InstallState":{"State":"Pending"}})",
         R"({"InstallState":{"State":"Staged"}})", false, 1},
        {"pending over a page without state", R"({"InstallState":{"State":"Pending"}})", "{}",
         false, -1},
        {"staged against staged", R"({"InstallState":{"State":"Staged"}})",
         R"({"InstallState":{"State":"staged"}})", true, 0},
        {"console state unreadable compares as empty", R"({"InstallState":{"State":"Staged"}})",
         R"({"InstallState":{}})", true, 1},
        {"no state on the page", R"({"InstallState":{}})", R"({"InstallState":{"State":"Staged"}})",
         false, -1},
        {"no InstallState on the page", "{}", R"({"InstallState":{"State":"Staged"}})", false, -1},
    };
    for (const Case& c : cases) {
        const HSharedPtr p = page(c.page), v = page(c.console);
        EXPECT_EQ(CKVRConsoleRules::installStateGate(*p, *v), c.gate) << c.name;
        const int cmp = CKVRConsoleRules::compareInstallStates(*p, *v, false);
        // The size and sign of a difference are not fixed, so a row with 1 asks only for a nonzero
        // result; 0 and -1 are matched exactly.
        if (c.compare == 1) {
            EXPECT_NE(cmp, 0) << c.name;
        } else {
            EXPECT_EQ(cmp, c.compare) << c.name;
        }
        // With the third argument true the result is 0 for every row, even those where the first
        // page has no state and the plain comparison gives -1.
        EXPECT_EQ(CKVRConsoleRules::compareInstallStates(*p, *v, true), 0)
            << c.name << ": a controller-queued update pending counts as the same state";
    }
}

// Covers how ForceInstall and InstallType become four separate flags. Force with
// FirmwareAndOSDrivers sets all four, force with FirmwareOnlyOffline leaves out SoftwareOnly, and
// force with SoftwareOnly sets none. Without force, only a firmware-only type sets anything,
// namely FirmwareOnly.
TEST(ConsolePageCheck, InstallTypeFlags)
{
    struct Case {
        const char* name;
        const char* json;
        // Passed to the rule as an argument, not read from the page. When true, the page's own
        // Downgrade and Rewrite are taken over and ForceInstall no longer switches both on:
        // Downgrade true with Rewrite false comes out just so.
        bool downgradeRewrite;
        bool rewrite, downgrade, firmware, software;
    };
    const Case cases[] = {
        {"force, firmware and drivers",
         R"({"ForceInstall":true,"InstallType":"FirmwareAndOSDrivers"})", false, true, true, true,
         true},
        {"force, firmware only offline",
         R"({"ForceInstall":true,"InstallType":"FirmwareOnlyOffline"})", false, true, true, true,
         false},
        {"force, software only", R"({"ForceInstall":true,"InstallType":"SoftwareOnly"})", false,
         false, false, false, false},
        {"no force, firmware only", R"({"InstallType":"firmwareonly"})", false, false, false, true,
         false},
        {"no force, drivers", R"({"InstallType":"FirmwareAndOSDrivers"})", false, false, false,
         false, false},
        {"downgrade and rewrite win over force",
         R"({"ForceInstall":true,"Downgrade":true,"Rewrite":false,"InstallType":"FirmwareAndOSDrivers"})",
         true, false, true, false, false},
        {"downgrade and rewrite, firmware only",
         R"({"ForceInstall":true,"Downgrade":false,"Rewrite":true,"InstallType":"FirmwareOnly"})",
         true, true, false, true, false},
    };
    for (const Case& c : cases) {
        // A fresh target for each row, so no flag carries over from the row before.
        CHIntent target;
        target.setBool("SoftwareOnly", true); // a stale value must not survive
        CKVRConsoleRules::installTypeFlags(*page(c.json), c.downgradeRewrite, target);
        bool ok = false;
        EXPECT_EQ(target.getBool("Rewrite", ok), c.rewrite) << c.name;
        EXPECT_EQ(target.getBool("Downgrade", ok), c.downgrade) << c.name;
        EXPECT_EQ(target.getBool("FirmwareOnly", ok), c.firmware) << c.name;
        EXPECT_EQ(target.getBool("SoftwareOnly", ok), c.software) << c.name;
    }
}

TEST(ConsolePageCheck, MessageIdsAndRequestorSpellings)
{
    const HSharedPtr p =
        page(R"({"L":[{"MessageID":"A"},{"MessageID":""},{"Other":1},{"MessageID":"B"}]})");
    bool ok = false;
    // Four entries give two ids: the empty MessageID and the entry without one are dropped, and
    // the order of the rest is kept.
    EXPECT_EQ(CKVRConsoleRules::messageIds(p->getHIntentList("L", ok)), (QStringList{"A", "B"}));

    // Two spellings count as the console, both without regard to case. The space is significant:
    // "WZE Corlane" matches but "WZECorlane" does not.
    for (const char* r : {"WZCorlane", "wzcorlane", "WZE Corlane", "wze corlane"})
        EXPECT_TRUE(CKVRConsoleRules::isConsoleRequestor(r)) << r;
    for (const char* r : {"OS Administrator", "", "WZECorlane"})
        EXPECT_FALSE(CKVRConsoleRules::isConsoleRequestor(r)) << r;
}

// Walks the gates between a console request and its take-over. A refusal yields ScheduleOnly, and
// most refusals are told apart by their log line.
TEST(ConsoleSync, TakeOverGates)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    using R = CKVRConsoleRules;
    struct Case {
        const char* name;
        R::TakeOverInputs in;
        R::TakeOver expected;
        // Expected value of the output argument, compared only in rows that end in
        // TakeOverRequest. In ScheduleOnly rows it plays no part in the outcome.
        bool writesFlag;
        // Null means the row makes no claim about the log, not that nothing is logged.
        const char* line;
    };
    // Fills the inputs by position, so the order of the three leading booleans and of the two
    // states matters: console state first, agent state second. Fields it does not set, such as
    // installTypeRead, keep their defaults.
    auto in = [](bool stateChange, bool redfish, bool tarpon, const char* v, const char* t,
                 const char* type, bool present, bool flag) {
        R::TakeOverInputs i;
        i.stateChange = stateChange;
        i.redfish = redfish;
        i.tarpon = tarpon;
        i.consoleState = v;
        i.agentState = t;
        i.installType = type;
        i.queuedFlagPresent = present;
        i.queuedFlag = flag;
        return i;
    };
    // Each refusal changes little from an accepted row. The Pending request with
    // FirmwareOnlyOffline is refused with tarpon false and taken with it true. An absent queued
    // flag stops a redfish request, while the same request with redfish false goes through.
    const Case cases[] = {
        {"new pending request",
         in(false, true, false, "Pending", "Idle", "FirmwareOnly", true, true), R::TakeOverRequest,
         true, nullptr},
        {"uninitialized: schedule only",
         in(false, true, false, "Uninitialized", "Idle", "", true, true), R::ScheduleOnly, false,
         nullptr},
        {"new request in another state", in(false, true, false, "Staged", "Idle", "", true, true),
         R::ScheduleOnly, true, "Could not sync the values as OS Settings State is: Staged"},
        {"offline outside tarpon",
         in(false, true, false, "Pending", "Idle", "FirmwareOnlyOffline", true, true),
         R::ScheduleOnly, false,
         "Not syncing the values from VZ, as Environment is Online but the request is Offline"},
        {"offline in tarpon",
         in(false, true, true, "Pending", "Idle", "FirmwareOnlyOffline", true, true),
         R::TakeOverRequest, true, nullptr},
        {"same state", in(true, true, false, "InstallFailed", "installfailed", "", true, true),
         R::ScheduleOnly, false,
         "Not syncing the values from VZ, as the State in ZUVO Settings and VZ namespace are "
         "same."},
        {"state change", in(true, true, false, "InstallFailed", "Installing", "", true, true),
         R::TakeOverRequest, true, nullptr},
        {"state change to idle", in(true, true, false, "Idle", "Installing", "", true, true),
         R::ScheduleOnly, true, "Could not sync the values as OS Settings State is: Idle"},
        {"queued updates off", in(false, true, false, "Pending", "Idle", "", true, false),
         R::ScheduleOnly, false,
         "Not syncing the values from VZ, as enable vexa queued update value is false in Brenmoor "
         "Mode in VZ namespace."},
        {"queued flag absent", in(false, true, false, "Pending", "Idle", "", false, false),
         R::ScheduleOnly, false, nullptr},
        {"pre-Ryn10 new request ignores the flag",
         in(false, false, false, "Pending", "Idle", "", false, false), R::TakeOverRequest, false,
         nullptr},
    };
    for (const Case& c : cases) {
        const int before = c.line ? countInLog(c.line) : 0;
        // Starts as the opposite of the expected value, so a take-over row passes only if the rule
        // really writes its output.
        bool writesFlag = !c.writesFlag;
        EXPECT_EQ(R::takeOverDecision(c.in, writesFlag), c.expected) << c.name;
        if (c.expected == R::TakeOverRequest) {
            EXPECT_EQ(writesFlag, c.writesFlag) << c.name;
        }
        if (c.line) {
            EXPECT_EQ(countInLog(c.line), before + 1) << c.name;
        }
    }
    // Same inputs as the pre-Ryn10 row that is taken over; only installTypeRead differs, so the
    // refusal must come from the unread install type.
    R::TakeOverInputs unread = in(false, false, false, "Pending", "Idle", "", false, false);
    unread.installTypeRead = false;
    bool flag = false;
    EXPECT_EQ(R::takeOverDecision(unread, flag), R::ScheduleOnly);

    // The word "null", an empty text and a false second argument each lead to "None"; a real URI
    // with true comes back unchanged.
    EXPECT_EQ(R::baselineUriForRequest("null", true), "None");
    EXPECT_EQ(R::baselineUriForRequest("", true), "None");
    EXPECT_EQ(R::baselineUriForRequest("x", false), "None");
    EXPECT_EQ(R::baselineUriForRequest("https://b/x.trv", true), "https://b/x.trv");
}
