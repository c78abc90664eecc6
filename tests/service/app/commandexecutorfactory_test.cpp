// The executor factory over recording makers: which objects each row builds, with which
// arguments and which of them are shared; the Verify property as the controller stand-in sees
// it; and the unsupported rows, which write and build nothing.
#include "commandexecutorfactory.h"

#include "command.h"
#include "configurationbackup.h"
#include "metadata/metadatatestsupport.h"
#include "recordingmakers.h"
#include "vexaqueuedupdateexecutor.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace metadatatest;
using namespace factorytest;
using servicetest::countInLog;

namespace
{

// Compared as a whole text, both in the error that build returns and against e.what(), so a change
// of the factory's wording has to be made here too.
const char kUnsupported[] = "Failed to initialize command execution object; unsupported command";

// "NAME" or "NAME=value" tokens as parameter records.
ParameterList params(const QStringList& tokens)
{
    // The records keep the order of the tokens, which matters because several rows accept a word
    // in one position and ignore it in another.
    ParameterList list;
    int index = 0;
    for (const QString& t : tokens) {
        HSharedPtr p(new CHIntent(QStringLiteral("parameter")));
        p->setString(QStringLiteral("parameter_name"), t.section(QLatin1Char('='), 0, 0));
        // A token without '=' gets no parameter_value at all, which is not the same as an empty
        // value. The value is all that follows the first '=', spaces included: "ZuvoReturnCode= 3
        // " gives the name "ZuvoReturnCode" and the value " 3 ", so the trimming that the
        // deployfinish row expects has to happen in the factory.
        if (t.contains(QLatin1Char('=')))
            p->setString(QStringLiteral("parameter_value"), t.section(QLatin1Char('='), 1));
        // Counts from 0, so the first token has index 0.
        p->setLongLong(QStringLiteral("parameter_index"), index++);
        list << p;
    }
    return list;
}

QStringList sorted(QStringList l)
{
    // Sorts the copy taken by value. Duplicates stay in the list, so an object built twice still
    // makes a comparison fail although the order no longer counts.
    std::sort(l.begin(), l.end());
    return l;
}

std::string text(const QStringList& l)
{
    // Used in failure messages, one call to a line with an indent of two spaces.
    return l.join(QStringLiteral("\n  ")).toStdString();
}

// The tables fill these fields by position, so their order must not change: {false, true, false,
// true} means service mode off, tarpon on, quiet off and queued on. An empty {} takes the
// defaults, where tarpon alone is on. The factory's constructor takes the four in the same order.
struct Flags {
    bool serviceMode = false;
    bool tarpon = true;
    bool quiet = false;
    bool queued = false;
};

// The calls of one create, or the exception's text.
struct Built {
    // Stays false when create throws, because the assignment is then not reached. A false result
    // with an empty error therefore means that create itself answered false.
    bool result = false;
    // One text per maker called, with its arguments, in the order of the calls.
    QStringList calls;
    // What was done to the recorded executors after they were built, such as the question to the
    // queue and the reboot flag set from its answer.
    QStringList events;
    // The label of the executor that create handed back, such as "INSTALL1", or "null" when the
    // pointer stayed empty.
    QString main;
    QString error;
};

// Runs one create on a factory of its own and returns what happened as plain texts. The executor
// pointer is local and goes with the return, so a caller that passes its own recorder can check
// afterwards that nothing built is still alive. Without one a local recorder is used, and each
// build starts with empty lists.
Built build(Agent& agent, const Flags& f, int index, const QStringList& tokens,
            bool installer = false, Recorder* shared = nullptr)
{
    Recorder local;
    Recorder& r = shared ? *shared : local;
    CCommandExecutorFactory factory(&agent.facade, &agent.adapter, &agent.kvr, f.serviceMode,
                                    f.tarpon, f.quiet, f.queued, r.makers());
    Built b;
    CommandExecutorPtr executor;
    try {
        // The pointer starts out null, so after a refusal the description shows whether the
        // factory left it alone.
        b.result = factory.create(index, params(tokens), executor, installer);
    } catch (const std::runtime_error& e) {
        // Catches the factory's refusals, which are runtime errors. Another exception, such as
        // std::bad_alloc, passes through to the test.
        b.error = QString::fromUtf8(e.what());
    }
    // Copied after a refusal as well, so a row that throws can still be checked for makers called
    // before the exception.
    b.calls = r.calls;
    b.events = r.events;
    b.main = Recorder::describe(executor);
    return b;
}

// The register and deregister objects every deploy chain carries.
QStringList serviceCalls(const char* reg, const char* queued = "f", const char* flags = "f,f")
{
    // QString's arg with two texts puts the first in place of %1 and the second in place of %2,
    // wherever they stand. With queued "f" and flags "f,t" the line becomes
    // START1(f,t,SM1,meta,adapter,f). The reg text holds the last two arguments of the register
    // object, and the deregister object ends in f,f here. Rows that need other endings, such as
    // register and deregister, spell out their calls.
    return {"SM1(kvr)", QStringLiteral("START1(%2,SM1,meta,adapter,%1)").arg(queued, flags),
            QStringLiteral("REG1(%2,SM1,START1,PATH,meta,%1)").arg(reg, flags),
            QStringLiteral("STOP1(%1,SM1,adapter,meta)").arg(flags),
            QStringLiteral("DEREG1(%1,SM1,STOP1,adapter,meta,f,f)").arg(flags)};
}

} // namespace

// Each row runs one command and compares the complete set of objects built. An argument such as
// SEC1 is the label of an object from another call, so the texts also pin what is shared: in the
// deploy chain STAGE1, VERIFY1 and INSTALL1 all take the one SEC1, and a second SEC call would
// fail the row.
TEST(CommandExecutorFactory, EveryRowBuildsItsExecutorsWithTheirArguments)
{
    cryptotest::startLogging();
    prepareAgent();
    Agent agent;
    // The schedule row depends on this mode. With it the install object gets t,t before the
    // backup, and the check after the table sets another mode and expects f,t.
    ASSERT_EQ(agent.json.setString("CZUVOData", "Mode", "AutoDeployReboot", "", false), 0);
    // Shared by the set and importconfig rows, whose chains begin alike. The importconfigfromtrv
    // row cannot use it, because there the second flag of the service objects is t although quiet
    // is off.
    const QStringList set =
        QStringList(serviceCalls("f,f")) +
        QStringList{"EXPORT1(f,t,t,meta,[FILENAME=/opt/zuvo/vital/backup_cfg.dat],f)"};
    // Shared by the two deployfinish rows outside the queued mode, which differ in the return code
    // handed to FINISH1. The recover row writes out its own list, since its start, register,
    // reboot, verify and clear-staging objects get other flags.
    const QStringList finish = QStringList(serviceCalls("t,t")) +
                               QStringList{"REBOOT1(f,f,meta,f,f)",
                                           "REGPROVIDER1(f,f,meta)",
                                           "VERIFY1(f,f,meta,DEREG1,SM1,SEC1,t,f)",
                                           "SEC1()",
                                           "CS1(f,f,meta,t,f)",
                                           "STAGE1(f,f,adapter,meta,CS1,SEC1,f,f)",
                                           "INSTALL1(f,f,meta,adapter,kvr,STAGE1,REBOOT1,REG1,"
                                           "VERIFY1,SEC1,t,f,backup)"};
    const struct {
        const char* name;
        // Left as {} where the defaults apply. Rows with the last flag on show what the
        // controller-queued mode changes: deploy then builds QUEUED1 with four objects in all
        // instead of the install chain.
        Flags flags;
        int index;
        // Position and case are part of what is tested. "SerVerSettings" counts as the second
        // token of status, while "short" as the second token of version does not. For deployfinish
        // a return code of " 3 " arrives as "3", without one it is "1", and in the queued row
        // "zuvoreturncode=5" in second place is passed over and leaves "1". The recover row's
        // "zuvoreturncode=9" does not reach FINISH1 either, which gets "1".
        QStringList tokens;
        // The executor that the caller would run. The other objects in the row exist to be handed
        // to it or to one another, as in importconfig, where SET1 is built and passed to IMPORT1.
        QString main;
        // The full list, not a sample: an object too many fails the row just as a missing one
        // does.
        QStringList calls;
    } rows[] = {
        {"help", {}, CCommand::Help, {}, "HELP1", {"HELP1(f,f,meta)"}},
        {"status", {}, CCommand::Status, {}, "STATUS1", {"STATUS1(f,f,meta,t,f)"}},
        {"status serversettings",
         {},
         CCommand::Status,
         {"x", "SerVerSettings"},
         "STATUS1",
         {"STATUS1(f,f,meta,t,t)"}},
        {"stage queued, service mode",
         {true, false, false, true},
         CCommand::Stage,
         {},
         "STAGE1",
         {"CS1(t,f,meta,t,t)", "SEC1()", "STAGE1(t,f,adapter,meta,CS1,SEC1,f,t)"}},
        {"deploy offline",
         {},
         CCommand::Deploy,
         {"noautoverify", "OfflineHighSecurity"},
         "HSOFFLINE1",
         {"HSOFFLINE1(f,f,meta,t)"}},
        {"deploy chain",
         {},
         CCommand::Deploy,
         {},
         "INSTALL1",
         QStringList(serviceCalls("t,t")) +
             QStringList{"SEC1()", "CS1(f,f,meta,t,f)", "STAGE1(f,f,adapter,meta,CS1,SEC1,t,f)",
                         "REBOOT1(f,f,meta,t,f)", "VERIFY1(f,f,meta,DEREG1,SM1,SEC1,t,f)",
                         "INSTALL1(f,f,meta,adapter,kvr,STAGE1,REBOOT1,REG1,VERIFY1,SEC1,f,t,"
                         "backup)"}},
        {"deploy queued",
         {false, true, false, true},
         CCommand::Deploy,
         {},
         "QUEUED1",
         {"SEC1()", "CS1(f,f,meta,t,t)", "REBOOT1(f,f,meta,f,t)",
          "QUEUED1(f,f,meta,adapter,CS1,REBOOT1,SEC1,f,t,\"\")"}},
        {"deployreboot",
         {},
         CCommand::DeployReboot,
         {},
         "INSTALL1",
         QStringList(serviceCalls("t,t")) +
             QStringList{"SEC1()", "CS1(f,f,meta,t,f)", "STAGE1(f,f,adapter,meta,CS1,SEC1,f,f)",
                         "REBOOT1(f,f,meta,f,f)", "VERIFY1(f,f,meta,DEREG1,SM1,SEC1,t,f)",
                         "INSTALL1(f,f,meta,adapter,kvr,STAGE1,REBOOT1,REG1,VERIFY1,SEC1,t,f,"
                         "backup)"}},
        {"deployreboot queued",
         {false, true, false, true},
         CCommand::DeployReboot,
         {},
         "QUEUED1",
         {"SEC1()", "CS1(f,f,meta,t,t)", "REBOOT1(f,f,meta,f,t)",
          "QUEUED1(f,f,meta,adapter,CS1,REBOOT1,SEC1,t,f,\"\")"}},
        {"set",
         {},
         CCommand::Set,
         {"mode=manual"},
         "SET1",
         QStringList(set) + QStringList{"SET1(f,f,meta,[mode=manual],REG1,DEREG1,EXPORT1,PATH,f)"}},
        {"importconfig",
         {},
         CCommand::ImportConfig,
         {"filename=/a", "ImportEverything"},
         "IMPORT1",
         QStringList(set) +
             QStringList{"SET1(f,f,meta,[filename=/a,ImportEverything],REG1,DEREG1,EXPORT1,PATH,t)",
                         "IMPORT1(f,f,meta,[filename=/a,ImportEverything],SET1,t,t)"}},
        {"importconfigfromtrv is always silent",
         {},
         CCommand::ImportConfigFromTrv,
         {},
         "IMPORTTRV1",
         QStringList(serviceCalls("f,f", "f", "f,t")) +
             QStringList{"EXPORT1(f,t,t,meta,[FILENAME=/opt/zuvo/vital/backup_cfg.dat],f)",
                         "SET1(f,t,meta,[],REG1,DEREG1,EXPORT1,PATH,t)",
                         "IMPORTTRV1(f,t,meta,adapter,kvr,[],SET1)"}},
        {"exportconfig",
         {},
         CCommand::ExportConfig,
         {"filename=/b"},
         "EXPORT1",
         {"EXPORT1(f,f,f,meta,[filename=/b],f)"}},
        {"register",
         {},
         CCommand::Register,
         {},
         "REG1",
         {"SM1(kvr)", "START1(f,f,SM1,meta,adapter,f)", "REG1(f,f,SM1,START1,PATH,meta,f,f)"}},
        {"deregister",
         {},
         CCommand::Deregister,
         {},
         "DEREG1",
         {"SM1(kvr)", "STOP1(f,f,SM1,adapter,meta)", "DEREG1(f,f,SM1,STOP1,adapter,meta,t,f)"}},
        {"clearstaging",
         {false, true, false, true},
         CCommand::ClearStaging,
         {},
         "CS1",
         {"CS1(f,f,meta,f,f)"}},
        {"stop, quiet",
         {false, true, true, false},
         CCommand::Stop,
         {},
         "STOP1",
         {"SM1(kvr)", "STOP1(f,t,SM1,adapter,meta)"}},
        {"start queued",
         {false, true, false, true},
         CCommand::Start,
         {},
         "START1",
         {"SM1(kvr)", "START1(f,f,SM1,meta,adapter,t)"}},
        {"version short", {}, CCommand::Version, {"SHORT"}, "VERSION1", {"VERSION1(f,f,meta,t)"}},
        {"version short second",
         {},
         CCommand::Version,
         {"x", "short"},
         "VERSION1",
         {"VERSION1(f,f,meta,f)"}},
        {"deployfinish",
         {},
         CCommand::DeployFinish,
         {},
         "FINISH1",
         QStringList(finish) + QStringList{"FINISH1(f,f,meta,adapter,kvr,REBOOT1,REG1,VERIFY1,"
                                           "REGPROVIDER1,INSTALL1,\"1\",t,f,f,backup)"}},
        {"deployfinish return code",
         {},
         CCommand::DeployFinish,
         {"ZuvoReturnCode= 3 "},
         "FINISH1",
         QStringList(finish) + QStringList{"FINISH1(f,f,meta,adapter,kvr,REBOOT1,REG1,VERIFY1,"
                                           "REGPROVIDER1,INSTALL1,\"3\",t,f,f,backup)"}},
        {"deployfinish queued",
         {false, true, false, true},
         CCommand::DeployFinish,
         {"x", "zuvoreturncode=5"},
         "QUEUED1",
         {"SEC1()", "CS1(f,f,meta,t,t)", "REBOOT1(f,f,meta,f,t)",
          "QUEUED1(f,f,meta,adapter,CS1,REBOOT1,SEC1,f,f,\"1\")"}},
        {"queued update",
         {false, true, false, true},
         CCommand::VexaQueuedUpdate,
         {"zuvoreturncode= 7"},
         "QUEUED1",
         {"SEC1()", "CS1(f,f,meta,t,t)", "REBOOT1(f,f,meta,f,t)",
          "QUEUED1(f,f,meta,adapter,CS1,REBOOT1,SEC1,f,f,\"7\")"}},
        {"verify forced",
         {},
         CCommand::Verify,
         {"x", "FORCE"},
         "VERIFY1",
         {"SM1(kvr)", "STOP1(f,f,SM1,adapter,meta)", "DEREG1(f,f,SM1,STOP1,adapter,meta,f,f)",
          "SEC1()", "VERIFY1(f,f,meta,DEREG1,SM1,SEC1,f,t)"}},
        {"recover",
         {false, true, false, true},
         CCommand::Recovery,
         {"zuvoreturncode=9"},
         "RECOVER1",
         QStringList(serviceCalls("f,f", "t")) +
             QStringList{"REBOOT1(f,f,meta,f,t)", "REGPROVIDER1(f,f,meta)",
                         "VERIFY1(f,f,meta,DEREG1,SM1,SEC1,f,f)", "SEC1()", "CS1(f,f,meta,t,t)",
                         "STAGE1(f,f,adapter,meta,CS1,SEC1,f,f)",
                         "INSTALL1(f,f,meta,adapter,kvr,STAGE1,REBOOT1,REG1,VERIFY1,SEC1,t,f,"
                         "backup)",
                         "FINISH1(f,f,meta,adapter,kvr,REBOOT1,REG1,VERIFY1,REGPROVIDER1,INSTALL1,"
                         "\"1\",f,f,f,backup)",
                         "RECOVER1(f,f,meta,adapter,FINISH1)"}},
        {"isselfupdate",
         {},
         CCommand::IsSelfUpdate,
         {},
         "ISSELFUPDATE1",
         {"ISSELFUPDATE1(f,f,meta)"}},
        {"configure serversettings",
         {},
         CCommand::Configure,
         {"SERVERSETTINGS"},
         "CONFIGURE1",
         {"CONFIGURE1(f,f,[SERVERSETTINGS],meta,kvr,adapter,t,t)"}},
        {"schedule",
         {},
         CCommand::ScheduledDeploy,
         {"x"},
         "SCHEDULE1",
         QStringList(serviceCalls("t,t")) +
             QStringList{"SEC1()", "CS1(f,f,meta,t,f)", "STAGE1(f,f,adapter,meta,CS1,SEC1,t,f)",
                         "REBOOT1(f,f,meta,t,f)", "VERIFY1(f,f,meta,DEREG1,SM1,SEC1,t,f)",
                         "INSTALL1(f,f,meta,adapter,kvr,STAGE1,REBOOT1,REG1,VERIFY1,SEC1,t,t,"
                         "backup)",
                         "SCHEDULE1(f,f,meta,STAGE1,INSTALL1,t)"}},
        {"importkeys",
         {},
         CCommand::ImportKeys,
         {"file=/k"},
         "IMPORTKEYS1",
         {"SEC1()", "IMPORTKEYS1(f,f,meta,kvr,SEC1,[file=/k])"}},
        {"clearvexacreds",
         {},
         CCommand::ClearVexaCreds,
         {},
         "CLEARCREDS1",
         {"CLEARCREDS1(f,f,meta)"}},
        {"addcertificate",
         {},
         CCommand::AddCertificate,
         {"file=/c"},
         "ADDCERT1",
         {"ADDCERT1(f,f,meta,adapter,[file=/c])"}},
        {"clearcertificate",
         {},
         CCommand::ClearCertificate,
         {},
         "DELCERT1",
         {"DELCERT1(f,f,meta,adapter)"}},
    };
    for (const auto& r : rows) {
        // No recorder is passed, so the numbering in the labels starts afresh and a row can expect
        // names ending in 1 whatever ran before it.
        const Built b = build(agent, r.flags, r.index, r.tokens);
        // Checked first because the text of a refusal explains the failures that would follow from
        // it below.
        EXPECT_EQ(b.error, "") << r.name;
        EXPECT_TRUE(b.result) << r.name;
        EXPECT_EQ(b.main, r.main) << r.name;
        // Both sides are sorted, so the order in which the factory calls its makers is left free.
        // The arguments still force a part of it, since an object must exist before it can be
        // passed on.
        EXPECT_EQ(sorted(b.calls), sorted(r.calls)) << r.name << "\n  " << text(sorted(b.calls))
                                                    << "\n expected\n  " << text(sorted(r.calls));
    }

    // DEREGISTER alone hears of the installer.
    EXPECT_EQ(build(agent, {}, CCommand::Deregister, {}, true).calls.last(),
              "DEREG1(f,f,SM1,STOP1,adapter,meta,t,t)");
    // A schedule outside the reboot mode deploys without the reboot.
    ASSERT_EQ(agent.json.setString("CZUVOData", "Mode", "autodeploy", "", false), 0);
    // Only the install object's line is looked for, as this is where the mode shows: SEC1,f,t here
    // against SEC1,t,t in the table's schedule row.
    EXPECT_TRUE(build(agent, {}, CCommand::ScheduledDeploy, {"x"})
                    .calls.contains("INSTALL1(f,f,meta,adapter,kvr,STAGE1,REBOOT1,REG1,VERIFY1,"
                                    "SEC1,f,t,backup)"));
}

// The queue is asked when two things hold together: the controller-queued mode and a requestor
// that is the operating system's administrator, in either case of letters. The first row has the
// administrator without the mode and the fourth has the mode with another requestor, and both
// build the reboot object alone.
TEST(CommandExecutorFactory, ActivateAsksTheQueueOnlyForTheOperatingSystemAdministrator)
{
    cryptotest::startLogging();
    prepareAgent();
    Agent agent;
    const struct {
        const char* name;
        // Goes into the factory's queued flag, and comes back as the last argument of the reboot
        // object.
        bool queued;
        const char* requestor;
        // "FORCE" counts as the first token, where it turns the fourth argument of REBOOT1 from t
        // to f. As the second token it changes nothing.
        QStringList tokens;
        // The answer the recorded queue executor gives to isActivationPending. It matters in the
        // two administrator rows of the queued mode and is passed on unchanged as the
        // reboot-allowed flag.
        bool pending;
        QStringList calls;
        QStringList events;
    } rows[] = {
        {"on demand", false, "OS Administrator", {}, false, {"REBOOT1(f,f,meta,t,f)"}, {}},
        {"force first", false, "", {"FORCE"}, false, {"REBOOT1(f,f,meta,f,f)"}, {}},
        {"force second", false, "", {"x", "force"}, false, {"REBOOT1(f,f,meta,t,f)"}, {}},
        {"queued, console", true, "WZCorlane", {}, false, {"REBOOT1(f,f,meta,t,t)"}, {}},
        {"queued, administrator, pending",
         true,
         "os administrator",
         {"force"},
         true,
         {"REBOOT1(f,f,meta,f,t)", "SEC1()", "CS1(f,f,meta,t,t)",
          "QUEUED1(f,f,meta,adapter,CS1,REBOOT1,SEC1,t,f,\"\")"},
         {"QUEUED1.isActivationPending", "REBOOT1.setIsRebootAllowedFlag(t)"}},
        {"queued, administrator, nothing pending",
         true,
         "OS Administrator",
         {},
         false,
         {"REBOOT1(f,f,meta,t,t)", "SEC1()", "CS1(f,f,meta,t,t)",
          "QUEUED1(f,f,meta,adapter,CS1,REBOOT1,SEC1,t,f,\"\")"},
         {"QUEUED1.isActivationPending", "REBOOT1.setIsRebootAllowedFlag(f)"}},
    };
    for (const auto& r : rows) {
        // The requestor reaches the factory through the agent's stored record and not as an
        // argument, so it is written before each build.
        ASSERT_EQ(agent.json.setString("CZUVOData", "OperationRequestor", r.requestor, "", false),
                  0);
        Recorder recorder;
        recorder.activationPending = r.pending;
        Flags flags;
        flags.queued = r.queued;
        // The recorder is handed in so that its references to the executors can still be looked at
        // once build has returned.
        const Built b = build(agent, flags, CCommand::Activate, r.tokens, false, &recorder);
        // The reboot executor is what the caller gets in each row. The queue executor serves the
        // question and is not returned.
        EXPECT_EQ(b.main, "REBOOT1") << r.name;
        EXPECT_EQ(sorted(b.calls), sorted(r.calls)) << r.name << "\n  " << text(b.calls);
        // Compared unsorted, unlike the calls, because the order matters: the queue has to be
        // asked before its answer can set the reboot flag.
        EXPECT_EQ(b.events, r.events) << r.name;
        // Nothing outlives the caller's pointer: the decision's objects hold no cycle.
        int alive = 0;
        // build's own pointer is gone by now, so an entry that is not null would be an executor
        // kept alive by another one or by a handler that captured it.
        for (const auto& w : recorder.executors)
            alive += w.isNull() ? 0 : 1;
        EXPECT_EQ(alive, 0) << r.name;
    }
}

// Which deploy commands write the controller's Verify property, and with what. Deploy finds
// "noautoverify" in third place, deployreboot heeds it in first place and with it in second place
// sends no write, and a schedule writes when it has no parameters. The offline deploy writes
// nothing, even with "noautoverify" beside it.
TEST(CommandExecutorFactory, VerifyPropertyOfTheDeployRows)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    const struct {
        const char* name;
        bool queued;
        int index;
        QStringList tokens;
        // Chosen so that a mistake shows. Where a write is expected it differs from the value
        // afterwards, and where none is expected it is the opposite of what a wrong write would
        // most likely leave.
        const char* before;
        const char* after;
        // Null marks a row that must not write: it then expects no PATCH of the root resource. The
        // texts differ between deploy and deployreboot, "noAutoVerify" against "noautoverify", as
        // the factory logs them.
        const char* logged;
    } rows[] = {
        {"deploy noautoverify",
         false,
         CCommand::Deploy,
         {"a", "b", "NOAUTOVERIFY"},
         "autoVerify",
         "noAutoVerify",
         "successfully set verify field to noAutoVerify"},
        {"deploy",
         true,
         CCommand::Deploy,
         {"a"},
         "noAutoVerify",
         "autoVerify",
         "successfully set verify field to autoVerify"},
        {"deploy offline",
         false,
         CCommand::Deploy,
         {"noautoverify", "offlinehighsecurity"},
         "autoVerify",
         "autoVerify",
         nullptr},
        {"deployreboot",
         false,
         CCommand::DeployReboot,
         {},
         "noAutoVerify",
         "autoVerify",
         "successfully set verify field to autoverify"},
        {"deployreboot noautoverify",
         true,
         CCommand::DeployReboot,
         {"NoAutoVerify"},
         "autoVerify",
         "noAutoVerify",
         "successfully set verify field to noautoverify"},
        {"deployreboot noautoverify second",
         false,
         CCommand::DeployReboot,
         {"x", "noautoverify"},
         "autoVerify",
         "autoVerify",
         nullptr},
        {"schedule",
         false,
         CCommand::ScheduledDeploy,
         {},
         "noAutoVerify",
         "autoVerify",
         "successfully set verify field to autoverify"},
        {"schedule with parameters",
         false,
         CCommand::ScheduledDeploy,
         {"x"},
         "noAutoVerify",
         "noAutoVerify",
         nullptr},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(agent.facade.setString("WZZUVO", "Verify", r.before), 0);
        // The log is not restarted between rows, and deployreboot and schedule share one text, so
        // the count is taken before the build and has to grow by exactly one.
        const int logged = r.logged ? countInLog(r.logged) : 0;
        // Taken after the property was put to its starting value, so that the requests of this
        // preparation are not counted as the factory's.
        const int from = requestCount();
        Flags flags;
        flags.queued = r.queued;
        const Built b = build(agent, flags, r.index, r.tokens);
        EXPECT_TRUE(b.result) << r.name;
        // Read from the simulator's own resource and not through the facade, so it shows what
        // reached the controller.
        EXPECT_EQ(resource(sim, kRoot)["Verify"].asString(), r.after) << r.name;
        if (r.logged) {
            EXPECT_EQ(countInLog(r.logged), logged + 1) << r.name;
            // One write and no more: a property set twice to the same value would pass the check
            // of the value but not this one.
            EXPECT_EQ(countRequests(from, "PATCH", kRoot), 1) << r.name;
        } else {
            EXPECT_EQ(countRequests(from, "PATCH", kRoot), 0) << r.name;
        }
    }
    // The offline deploy sends nothing at all.
    const int from = requestCount();
    build(agent, {}, CCommand::Deploy, {"offlinehighsecurity"});
    // Stricter than the rows above, which count PATCH requests of the root: here a mere read would
    // fail too.
    EXPECT_EQ(requestCount(), from);
}

// The status command has two executors, and the choice follows the update mode that the agent's
// controller object has decided. build is called with the queued flag off, yet two rows expect
// BSTATUS1, so that flag is not what decides.
TEST(CommandExecutorFactory, StatusVariantFollowsTheDecidedUpdateMode)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.facade.setBool("Settings", "EnableVexaQueuedUpdates", true), 0);
    const struct {
        const char* queue;
        // What checkUpdateMode has to answer for the queue contents set in the same row.
        int mode;
        const char* main;
    } rows[] = {
        {"taskqueue.set Pending", 86, "BSTATUS1"},
        {"taskqueue.set Completed InProgress", 88, "BSTATUS1"},
        {"taskqueue.set", 84, "STATUS1"},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(sim.control(r.queue), "ok");
        // The call comes before the build because the factory goes by the mode decided here. It
        // stops the test when the mode is another one, as the expected executor would then mean
        // nothing.
        ASSERT_EQ(agent.kvr.checkUpdateMode(), r.mode) << r.queue;
        const Built b = build(agent, {}, CCommand::Status, {"serversettings"});
        EXPECT_EQ(b.main, r.main) << r.queue;
        EXPECT_EQ(b.calls, QStringList(QString(r.main) + "(f,f,meta,t,t)")) << r.queue;
    }
}

// A refused command must leave no trace: no maker called, no request sent, the stored record
// unchanged and the caller's pointer null. The factory therefore has to find out that a maker is
// missing before it calls the first one or writes the Verify property.
TEST(CommandExecutorFactory, UnsupportedRowsWriteAndBuildNothing)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    // Gives the later checks a known value. The first row of the table asks for "noautoverify", so
    // a write made before the refusal would show as "noAutoVerify".
    ASSERT_EQ(agent.facade.setString("WZZUVO", "Verify", "autoVerify"), 0);
    const QString toolsBefore = QString::fromStdString(local("CZUVOData").toStyledString());

    // Expects the request count from before the build, which the caller must therefore take first.
    // The stored record is compared as one text, so a change in a single field is noticed.
    const auto expectNothing = [&](const Built& b, const char* name, int from) {
        EXPECT_EQ(b.error, kUnsupported) << name;
        EXPECT_EQ(b.main, "null") << name;
        EXPECT_EQ(b.calls, QStringList()) << name;
        EXPECT_EQ(requestCount(), from) << name;
        EXPECT_EQ(QString::fromStdString(local("CZUVOData").toStyledString()), toolsBefore) << name;
    };

    // Indexes without a row.
    for (int index : {0, 24, 29, -1, 100}) {
        const int from = requestCount();
        expectNothing(build(agent, {}, index, {}), "no row", from);
    }

    // Rows that lack one maker, the Verify writers among them.
    const struct {
        const char* name;
        int index;
        QStringList tokens;
        bool queued;
        // Empties one maker in the row's own copy. The missing one need not be called by create
        // itself: a deploy without the export maker is refused although the deploy chain lists no
        // export call, because its backup is built with that maker later on.
        std::function<void(CCommandExecutorMakers&)> drop;
    } rows[] = {
        {"deploy without verify",
         CCommand::Deploy,
         {"noautoverify"},
         false,
         [](CCommandExecutorMakers& m) { m.verify = nullptr; }},
        {"deploy without the export of the backup",
         CCommand::Deploy,
         {},
         false,
         [](CCommandExecutorMakers& m) { m.exportConfig = nullptr; }},
        {"deploy queued without the queue",
         CCommand::Deploy,
         {},
         true,
         [](CCommandExecutorMakers& m) { m.queuedUpdate = nullptr; }},
        {"offline deploy",
         CCommand::Deploy,
         {"offlinehighsecurity"},
         false,
         [](CCommandExecutorMakers& m) { m.highSecurityOfflineDeploy = nullptr; }},
        {"deployreboot without stop",
         CCommand::DeployReboot,
         {},
         false,
         [](CCommandExecutorMakers& m) { m.stop = nullptr; }},
        {"schedule without its executor",
         CCommand::ScheduledDeploy,
         {},
         false,
         [](CCommandExecutorMakers& m) { m.schedule = nullptr; }},
        {"activate, administrator, without the queue",
         CCommand::Activate,
         {},
         true,
         [](CCommandExecutorMakers& m) { m.queuedUpdate = nullptr; }},
        {"set without the service manager",
         CCommand::Set,
         {},
         false,
         [](CCommandExecutorMakers& m) { m.serviceManager = nullptr; }},
        {"status",
         CCommand::Status,
         {},
         false,
         [](CCommandExecutorMakers& m) { m.status = nullptr; }},
        {"recover without register provider",
         CCommand::Recovery,
         {},
         false,
         [](CCommandExecutorMakers& m) { m.registerProvider = nullptr; }},
    };
    // Needed for the activate row, which uses the queue only for this requestor. In the other case
    // the missing queue maker would not be noticed.
    ASSERT_EQ(
        agent.json.setString("CZUVOData", "OperationRequestor", "OS Administrator", "", false), 0);
    // A second snapshot, because the write just above changes the record and the first one no
    // longer fits.
    const QString requestorSet = QString::fromStdString(local("CZUVOData").toStyledString());
    for (const auto& r : rows) {
        Recorder recorder;
        // A fresh set for each row, so a maker dropped in one row is there again in the next.
        CCommandExecutorMakers makers = recorder.makers();
        r.drop(makers);
        CCommandExecutorFactory factory(&agent.facade, &agent.adapter, &agent.kvr, false, false,
                                        false, r.queued, makers);
        CommandExecutorPtr executor;
        const int from = requestCount();
        try {
            factory.create(r.index, params(r.tokens), executor, false);
            // Reached when create returns at all, whether with true or false, since a row without
            // its maker has to throw. The failure does not end the loop, and the checks below
            // still run.
            ADD_FAILURE() << r.name << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kUnsupported) << r.name;
        }
        EXPECT_TRUE(executor.isNull()) << r.name;
        // An empty list shows that the check of the makers covers the entire chain in advance and
        // does not stop half way through building it.
        EXPECT_EQ(recorder.calls, QStringList()) << r.name;
        EXPECT_EQ(requestCount(), from) << r.name;
        EXPECT_EQ(QString::fromStdString(local("CZUVOData").toStyledString()), requestorSet)
            << r.name;
        EXPECT_EQ(resource(sim, kRoot)["Verify"].asString(), "autoVerify") << r.name;
    }

    // The agent's own makers: a row either builds its executor or, while one of its classes is
    // missing, is unsupported, and then has sent nothing. HELP, STOP, START and VERSION always
    // build.
    CCommandExecutorFactory factory(&agent.facade, &agent.adapter, &agent.kvr, false, false, false,
                                    false);
    for (int index = 1; index <= 28; ++index) {
        CommandExecutorPtr executor;
        // Outside the queued mode this command is answered with false and no exception, so it fits
        // neither branch below.
        if (index == CCommand::VexaQueuedUpdate) {
            EXPECT_FALSE(factory.create(index, {}, executor, false));
            continue;
        }
        const bool always = index == CCommand::Help || index == CCommand::Stop ||
                            index == CCommand::Start || index == CCommand::Version;
        const int from = requestCount();
        try {
            // The token makes an early write visible: a deploy row that sent its Verify value and
            // was then refused would fail the request count in the handler.
            EXPECT_TRUE(factory.create(index, params({"noautoverify"}), executor, false)) << index;
            EXPECT_FALSE(executor.isNull()) << index;
        } catch (const std::runtime_error& e) {
            // For the four commands that must build, arriving in this handler is itself the
            // failure.
            EXPECT_FALSE(always) << index;
            EXPECT_STREQ(e.what(), kUnsupported) << index;
            EXPECT_TRUE(executor.isNull()) << index;
            EXPECT_EQ(requestCount(), from) << index;
        }
    }
}

// Two ways to end without an executor: create answers false for a command that does not apply, or
// an exception comes out of a maker. In both the caller's pointer must keep its old object, so the
// pointers start out holding one labelled "BEFORE" and not null.
TEST(CommandExecutorFactory, QueuedUpdateOutsideItsModeAndFailedBuilds)
{
    cryptotest::startLogging();
    prepareAgent();
    Agent agent;

    // Index 25 outside the controller-queued mode: false, nothing built, pointer untouched.
    {
        Recorder recorder;
        CCommandExecutorFactory factory(&agent.facade, &agent.adapter, &agent.kvr, false, false,
                                        false, false, recorder.makers());
        CommandExecutorPtr executor(new RecordingExecutor(recorder, "BEFORE"));
        EXPECT_FALSE(factory.create(CCommand::VexaQueuedUpdate, params({"zuvoreturncode=1"}),
                                    executor, false));
        EXPECT_EQ(Recorder::describe(executor), "BEFORE");
        EXPECT_EQ(recorder.calls, QStringList());
    }

    // A build that throws half way releases what it built and leaves the pointer alone.
    Recorder recorder;
    // Makes the recorded install maker throw. The finish command builds its install object on top
    // of several others, so there is something to release when it fails.
    recorder.failingKind = QStringLiteral("INSTALL");
    CCommandExecutorFactory factory(&agent.facade, &agent.adapter, &agent.kvr, false, false, false,
                                    false, recorder.makers());
    CommandExecutorPtr executor(new RecordingExecutor(recorder, "BEFORE"));
    // Called directly and not through build, which would hand in a null pointer and hide whether
    // an old object survives. The exception has to arrive as std::bad_alloc, not turned into the
    // text for unsupported commands.
    EXPECT_THROW(factory.create(CCommand::DeployFinish, {}, executor, false), std::bad_alloc);
    EXPECT_EQ(Recorder::describe(executor), "BEFORE");
    // Without this the loop below would pass on an empty list and prove nothing.
    EXPECT_FALSE(recorder.executors.isEmpty());
    for (const auto& w : recorder.executors)
        EXPECT_TRUE(w.isNull());
}

// First how a backup's name becomes a path, then the backup object that a deploy receives. The
// name "backup_cfg.dat" goes to the vital directory, and the match minds the case of letters, as
// "Backup_cfg.dat" goes to tmp. Other relative names are put behind /opt/zuvo/tmp/ with "../" left
// as it is, and an absolute path is taken unchanged.
TEST(CommandExecutorFactory, ConfigurationBackupNamesAndTheDeploysBackup)
{
    cryptotest::startLogging();
    prepareAgent();
    const struct {
        const char* name;
        const char* path;
    } rows[] = {
        {"backup_cfg.dat", "/opt/zuvo/vital/backup_cfg.dat"},
        {"Backup_cfg.dat", "/opt/zuvo/tmp/Backup_cfg.dat"},
        {"../config/backup_cfg_installing.dat",
         "/opt/zuvo/tmp/../config/backup_cfg_installing.dat"},
        {"backup_cfg_selfupdate.dat", "/opt/zuvo/tmp/backup_cfg_selfupdate.dat"},
        {"/var/x.dat", "/var/x.dat"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CConfigurationBackup::filePath(r.name), r.path) << r.name;

    // The static form uses the agent's makers.
    EXPECT_FALSE(
        CCommandExecutorFactory::backupConfiguration(true, true, "x.dat", nullptr, true).isNull());

    // The deploy executor's backup builds the export executor, silent, not run.
    Agent agent;
    // Declared outside the block, so that the backup object it holds is used after the factory and
    // the deploy executor are gone. The backup must not lean on either of them.
    Recorder recorder;
    {
        CCommandExecutorFactory factory(&agent.facade, &agent.adapter, &agent.kvr, false, false,
                                        false, false, recorder.makers());
        CommandExecutorPtr executor;
        ASSERT_TRUE(factory.create(CCommand::Deploy, {}, executor, false));
    }
    // Stops the test here, since the next statement goes through this pointer.
    ASSERT_TRUE(recorder.backup);
    const CommandExecutorPtr backup = recorder.backup->backupConfiguration(
        true, true, "../config/backup_cfg_installing.dat", &agent.facade, true);
    EXPECT_EQ(Recorder::describe(backup), "EXPORT1");
    // The last call is the export made by the backup, because the deploy itself was built earlier.
    // The relative name shows up as a full path by the rule tested above.
    EXPECT_EQ(recorder.calls.last(),
              "EXPORT1(t,t,t,meta,[FILENAME=/opt/zuvo/tmp/../config/backup_cfg_installing.dat],t)");
}

// The maker is first called directly with null executors and then through the factory in the
// queued mode, where the chain supplies them.
TEST(CommandExecutorFactory, QueuedUpdateMakerWaitsForItsChainsExecutors)
{
    cryptotest::startLogging();
    prepareAgent();
    Agent agent;
    // The agent's own maker builds the queued-update executor itself.
    const CCommandExecutorMakers& makers = CCommandExecutorMakers::defaults();
    // Calling an empty std::function would throw std::bad_function_call, so the test stops here
    // with a clear message instead.
    ASSERT_TRUE(bool(makers.queuedUpdate));
    const CommandExecutorPtr built =
        makers.queuedUpdate(false, true, &agent.facade, &agent.adapter, CommandExecutorPtr(),
                            CommandExecutorPtr(), SecurityUtilityPtr(), false, false, QString());
    // The cast yields null both for an empty pointer and for an executor of another class, so one
    // check covers the two.
    EXPECT_NE(dynamic_cast<CVEXAQueuedUpdateExecutor*>(built.data()), nullptr);

    // With the clear-staging and reboot executors its rows build it.
    CCommandExecutorFactory factory(&agent.facade, &agent.adapter, &agent.kvr, false, false, false,
                                    true);
    // With the queued flag on, these three commands lead to the same executor class. The last of
    // them is the one that is answered with false when the flag is off.
    for (int index :
         {int(CCommand::Deploy), int(CCommand::DeployReboot), int(CCommand::VexaQueuedUpdate)}) {
        CommandExecutorPtr executor;
        EXPECT_TRUE(factory.create(index, {}, executor, false)) << index;
        EXPECT_NE(dynamic_cast<CVEXAQueuedUpdateExecutor*>(executor.data()), nullptr) << index;
    }
}
