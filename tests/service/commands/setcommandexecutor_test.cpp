// SET over the controller stand-in: the options of a command line as the parser hands them
// over, what the operator reads, what reaches the pages and the local copies, the Mode rules,
// the service actions and the backup (recording executors stand in for REGISTER, DEREGISTER
// and the settings export).
#include "setcommandexecutor.h"

#include "commandlineparser.h"
#include "globalconstants.h"
#include "logger.h"
#include "metadata/metadatatestsupport.h"
#include "stagingpathrules.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace metadatatest;
using servicetest::agentLog;
using servicetest::countInLog;

namespace
{

// Plays a command that SET may start, without doing its work. A test reads runs to learn whether
// and how often SET called it, and m_result is what SET gets back: Recording(1) plays a command
// that fails.
class Recording : public CCommandExecutor
{
public:
    explicit Recording(int result = 0) : CCommandExecutor(false, true, nullptr), m_result(result) {}
    // The comma operator counts the run first and yields m_result after it, so a scripted failure
    // is counted like a success.
    int execute() override { return ++runs, m_result; }
    int runs = 0;

private:
    int m_result;
};

// One execution as its caller and the operator see it: the value execute() returned and the text
// written to standard output meanwhile.
struct Output {
    int result;
    std::string printed;
};

// The parameter records of a command line, as the runner takes them from the parser.
QList<HSharedPtr> commandLine(const QStringList& options)
{
    // The parser's own output is captured and dropped, so that it stays out of the test's log.
    // GoogleTest allows one stdout capture at a time, so this one has to end before Fixture::run()
    // begins its own; it does, because the list is built as an argument of that call.
    CCommandLineParser parser(nullptr);
    ::testing::internal::CaptureStdout();
    const bool parsed = parser.parse(QStringList{"-set"} + options);
    ::testing::internal::GetCapturedStdout();
    // EXPECT and not ASSERT: a fatal assertion returns without a value and compiles only in a void
    // function. After a failed parse the helper therefore goes on with whatever command the parser
    // holds.
    EXPECT_TRUE(parsed) << options.join(' ').toStdString();
    QList<HSharedPtr> list;
    // Without a command, or without its "parameters" holder, the list stays empty. The pointers
    // decide this; the ok flag is filled for the calls' sake and not looked at.
    const HSharedPtr command = parser.getCommand();
    if (!command)
        return list;
    bool ok = false;
    const HSharedPtr holder = command->getHIntent("parameters", ok);
    if (holder)
        list = holder->getHIntentList("parameter", ok);
    return list;
}

// A record as a settings file gives it (internal options have no command-line form).
HSharedPtr record(int index, const QString& value)
{
    HSharedPtr p(new CHIntent(QStringLiteral("parameter")));
    p->setString("parameter_name", QString::number(index));
    p->setString("parameter_value", value);
    p->setLongLong("parameter_index", index);
    return p;
}

// The simulated controller, one agent and the recorders of one test. Members are destroyed in
// reverse order, so the agent goes while the simulator it talks to still exists; keep sim declared
// before agent.
struct Fixture {
    VexaSim sim;
    std::unique_ptr<Agent> agent;
    // The recorders outlive the single commands: run() hands the same three to each new executor,
    // so their counts add up over a test. Checks after the first command compare with the running
    // total or with a value saved before.
    QSharedPointer<Recording> reg = QSharedPointer<Recording>::create();
    QSharedPointer<Recording> dereg = QSharedPointer<Recording>::create();
    QSharedPointer<Recording> backup = QSharedPointer<Recording>::create();

    // The order matters: the simulator has to be up before the agent is constructed and loads its
    // namespaces. A failure of the simulator returns early and leaves agent null, so nothing may
    // use the fixture after a false result.
    bool start()
    {
        cryptotest::startLogging();
        if (!sim.start({"set zark.security 3", "set rest.production 1"}))
            return false;
        kvrtest::prepareAgent();
        agent.reset(new Agent());
        return agent->facade.initNamespaces(false) == 0;
    }
    // Writes the two values the Mode and status rules look at straight through the facade, past
    // SET and its rules. A failed ASSERT leaves this helper alone; the test goes on with the
    // failure recorded.
    void state(const QString& mode, const QString& status)
    {
        ASSERT_EQ(agent->facade.setString("WZZUVO", "Mode", mode), 0);
        ASSERT_EQ(agent->facade.setString("Settings", "RequestStatus", status), 0);
    }
    // Builds a new executor for each command, as separate calls of the program would. What one
    // command leaves for the next is therefore in the controller, the local copies, the globals
    // and the recorders, not in the executor.
    Output run(const QList<HSharedPtr>& parameters, bool importMode = false)
    {
        CSetCommandExecutor set(false, false, &agent->facade, parameters, reg, dereg, backup,
                                QStringLiteral("/opt/zuvo/bin/zuvo"), importMode);
        ::testing::internal::CaptureStdout();
        // The result is taken in a statement of its own, since the captured text is complete once
        // execute() has returned and not before.
        const int result = set.execute();
        return {result, ::testing::internal::GetCapturedStdout()};
    }
};

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in: here
// that has to be the test body, which must not go on with a null agent. The do/while(0) makes it
// one statement that takes a semicolon.
#define START_SET(f)                                                                               \
    do {                                                                                           \
        ZUVO_REQUIRE_VEXASIM();                                                                    \
        ASSERT_TRUE((f).start()) << (f).sim.error().toStdString();                                 \
    } while (0)

// Reads the page from the simulator and not through the agent's facade, so a check on it tells
// what reached the controller. The value is a snapshot; take a new one after each command.
Json::Value settingsPage(Fixture& f)
{
    return resource(f.sim, kSettings);
}

// mkpath() creates missing parents under the process's umask, and chmod() then fixes the last
// directory alone at 0700. The mode is set outright because SET judges owners and modes, which
// must not depend on the caller's umask.
void makeDirectory(const QString& path)
{
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), 0700);
}

} // namespace

// Three options over two pages in one command: FORCE and ACTION belong to the settings page, the
// polling interval to the root page. The interval is typed first but printed last, so the printed
// order follows the pages and not the command line.
TEST(SetCommandExecutor, AppliesACommandLineAndBacksUp)
{
    Fixture f;
    START_SET(f);
    f.state("onDemand", "Idle");
    const Output out = f.run(
        commandLine({"POLLINGINTERVALINMINUTES=30", "FORCE=DOWNGRADE,None", "ACTION=Always"}));
    EXPECT_EQ(out.result, 0);
    // Settings messages first, each buffer once.
    EXPECT_EQ(out.printed, "Set ForceOptions: DOWNGRADE,None\n"
                           "Force options will take effect during next stage/deploy operation\n"
                           "Set RebootAction: Always\n"
                           "RebootOptions settings will take effect during the next activation "
                           "operation\n\n"
                           "Set PollingIntervalInMinutes : 30\n\n");
    const Json::Value page = settingsPage(f);
    EXPECT_EQ(page["RebootOptions"]["Action"].asString(), "Always");
    EXPECT_EQ(page["RebootOptions"]["DelaySeconds"].asInt(), 60) << "unchanged";
    EXPECT_EQ(page["RebootOptions"]["RebootMessage"].asString(), "Rebooting this server");
    // None outweighs DOWNGRADE beside it: all four members have to be false, although the printed
    // line repeats the list as typed.
    for (const char* m : {"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"})
        EXPECT_FALSE(page["InstallationOptions"][m].asBool()) << m;
    EXPECT_EQ(resource(f.sim, kRoot)["PollingIntervalInMinutes"].asInt(), 30);
    // Each page has a local copy under its own class name, and a write has to reach both sides: 30
    // is expected on the root page and in CZUVOData, Always on the settings page and in
    // CZUVOSettingsData.
    EXPECT_EQ(local("CZUVOData")["PollingIntervalInMinutes"].asInt(), 30);
    EXPECT_EQ(local("CZUVOSettingsData")["RebootOptions"]["Action"].asString(), "Always");
    // One backup for the whole command, not one per option: three options were written and the
    // recorder ran once.
    EXPECT_EQ(f.backup->runs, 1);
    EXPECT_EQ(f.reg->runs + f.dereg->runs, 0);
}

// The rows run in order against one controller, so a row starts from the settings that the rows
// above it left. Keep that in mind when adding or moving one.
TEST(SetCommandExecutor, SetterTextsAndRecords)
{
    Fixture f;
    START_SET(f);
    f.state("onDemand", "Idle");
    const struct {
        QStringList options;
        const char* printed;
        const char* member; // of the settings page, "a/b" for a child
        const char* expected;
    } rows[] = {
        {{"FORCE=ALL"},
         "Set ForceOptions: ALL\nForce options will take effect during next stage/deploy "
         "operation\n\n",
         "InstallationOptions/SoftwareOnly",
         "true"},
        {{"FORCE=REWRITE"}, nullptr, "InstallationOptions/Downgrade", "true"},
        {{"OPTIONALCOMPONENTS=SNMP,WBEM"},
         "Set OptionalComponents: SNMP,WBEM\nOptionalComponents settings will take effect during "
         "next stage/deploy operation\n\n",
         "OptionalComponents/WBEM",
         "true"},
        {{"REBOOTDELAY=90"},
         "Set RebootDelay: 90\nRebootOptions settings will take effect during the next "
         "activation operation\n\n",
         "RebootOptions/DelaySeconds",
         "90"},
        {{"SAVELOGS=false"}, "Set SaveLogs: False\n\n", "SaveLogs", "false"},
        {{"STAGERETRYCOUNT=10"}, "Set StageRetryCount: 10\n\n", "StageRetryCount", "10"},
        {{"REBOOTALLOWED=YES"},
         "Successfully set reboot allowed flag to : true\n",
         "RebootAllowed",
         "true"},
    };
    for (const auto& r : rows) {
        const Output out = f.run(commandLine(r.options));
        const QString name = r.options.join(' ');
        EXPECT_EQ(out.result, 0) << name.toStdString();
        // A null text in the table means that the row checks the stored value and not the message.
        if (r.printed) {
            EXPECT_EQ(out.printed, r.printed) << name.toStdString();
        }
        // Walks the member path one step per part: "RebootOptions/DelaySeconds" reads
        // page["RebootOptions"] and then ["DelaySeconds"], while "SaveLogs" is a single step. The
        // value found is then turned into text, so that one column can expect "90" as well as
        // "true".
        Json::Value v = settingsPage(f);
        for (const QString& part : QString(r.member).split('/'))
            v = v[part.toStdString()];
        const std::string got = v.isBool() ? (v.asBool() ? "true" : "false") : v.asString();
        EXPECT_EQ(got, r.expected) << name.toStdString();
    }
    // OPTIONALCOMPONENTS=SNMP,WBEM names what is switched on; DKM is not in that list and has to
    // be off.
    EXPECT_TRUE(settingsPage(f)["OptionalComponents"]["DKM"].asBool() == false);
}

// The rule is a static function of three texts, so the table needs no controller. Neighbouring
// rows differ in what decides: from ondemand to autostage is refused while Staging but allowed
// while Pending, and InstalledPendingReboot lets autodeploy go to ondemand but not
// autodeployreboot. Asking for the Mode already set is allowed even while Staging, letter case
// does not count, and "auto" as the current Mode is refused.
TEST(SetCommandExecutor, ModeRulesTable)
{
    const struct {
        const char* current;
        const char* status;
        const char* requested;
        bool allowed;
    } rows[] = {
        {"autostage", "Staging", "AutoStage", true},
        {"ondemand", "Staging", "autostage", false},
        {"ondemand", "Pending", "autostage", true},
        {"OnDemand", "Staged", "autodeploy", true},
        {"autodeploy", "Idle", "ondemand", true},
        {"autostage", "Staging", "ondemand", false},
        {"autostage", "Installing", "ondemand", true},
        {"autostage", "Staging", "autodeployreboot", true},
        {"autodeploy", "InstalledPendingReboot", "ondemand", true},
        {"autodeployreboot", "InstalledPendingReboot", "ondemand", false},
        {"autodeployreboot", "Scheduled", "autostage", true},
        {"autodeploy", "Installing", "autostage", false},
        {"auto", "Staged", "ondemand", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CSetCommandExecutor::modeChangeRule(r.current, r.status, r.requested), r.allowed)
            << r.current << " " << r.status << " " << r.requested;
}

TEST(SetCommandExecutor, RefusedModeFailsTheCommandButOtherOptionsAreWritten)
{
    Fixture f;
    START_SET(f);
    f.state("autodeployreboot", "InstalledPendingReboot");
    // Taken after state(), whose own writes would otherwise be counted as requests of the command
    // under test.
    const int before = requestCount();
    Output out = f.run(commandLine({"MODE=ondemand"}));
    EXPECT_EQ(out.result, CSetCommandExecutor::kRefused);
    EXPECT_EQ(out.printed, "Mode cannot be set from autodeployreboot to ondemand in the "
                           "InstalledPendingReboot state\n");
    // Both ways of writing the page are counted: the refusal has to send nothing, which an
    // unchanged Mode alone would not show.
    EXPECT_EQ(countRequests(before, "PUT", kRoot) + countRequests(before, "PATCH", kRoot), 0);
    EXPECT_EQ(f.backup->runs, 0);

    out = f.run(commandLine({"MODE=ondemand", "POLLINGINTERVALINMINUTES=30"}));
    EXPECT_EQ(out.result, CSetCommandExecutor::kRefused) << "the refusal is not overwritten";
    EXPECT_EQ(resource(f.sim, kRoot)["PollingIntervalInMinutes"].asInt(), 30);
    EXPECT_EQ(resource(f.sim, kRoot)["Mode"].asString(), "autodeployreboot");
    EXPECT_EQ(f.backup->runs, 1) << "the backup follows the writes";
    // A refused change to ondemand must not take the service down either, so DEREGISTER has not
    // run in either command.
    EXPECT_EQ(f.dereg->runs, 0);

    // An import keeps the older rule: the later write decides.
    out = f.run({record(2, "ondemand"), record(1, "40")}, true);
    EXPECT_EQ(out.result, 0);
}

// Follows one agent through a series of Modes, each command starting from what the one before
// stored. The expected counts of reg are running totals: 1 after the first change, still 1 when
// the Mode is repeated under a running service, 2 once the service was disabled.
TEST(SetCommandExecutor, ModeChangesAskForTheServiceAction)
{
    Fixture f;
    START_SET(f);
    f.state("onDemand", "Idle");
    Output out = f.run(commandLine({"MODE=AutoStage"}));
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "Set Mode: AutoStage\nService will be registered and started\n");
    EXPECT_EQ(f.reg->runs, 1);
    // The recorder that stands in for REGISTER just counts, so the global flag has to come from
    // SET itself.
    EXPECT_TRUE(g_serviceMode);
    EXPECT_EQ(resource(f.sim, kRoot)["Mode"].asString(), "AutoStage");
    EXPECT_EQ(countInLog("ZUVO's mode of operation is changing from OnDemand to Automatic"), 1);

    // Same Mode while the service runs: nothing to do.
    ASSERT_EQ(f.agent->facade.setString("WZZUVO", "ServiceState", "Running"), 0);
    out = f.run(commandLine({"MODE=AutoStage"}));
    EXPECT_EQ(out.result, 0) << "no failure";
    EXPECT_EQ(out.printed, "Mode already set to AutoStage\n");
    EXPECT_EQ(f.reg->runs, 1);
    // A disabled service in the automatic Mode is started again.
    ASSERT_EQ(f.agent->facade.setString("WZZUVO", "ServiceState", "Disabled"), 0);
    out = f.run(commandLine({"MODE=autostage"}));
    EXPECT_EQ(f.reg->runs, 2);

    out = f.run(commandLine({"MODE=ondemand"}));
    EXPECT_EQ(out.printed, "Set Mode: ondemand\nService will be stopped and unregistered\n");
    EXPECT_EQ(f.dereg->runs, 1);
    EXPECT_FALSE(g_serviceMode);

    // The deregistration's failure is the command's.
    f.dereg = QSharedPointer<Recording>::create(1);
    // The command above left the Mode at ondemand, so an automatic one is put back directly;
    // without it the next command would have no change to make. The failing recorder takes effect
    // because run() passes on the pointer the fixture holds at that moment.
    f.state("autodeploy", "Idle");
    const int backups = f.backup->runs;
    out = f.run(commandLine({"MODE=ondemand"}));
    EXPECT_EQ(out.result, 1);
    // A failed deregistration ends the command without a backup, although the backup follows a
    // Mode change that succeeds.
    EXPECT_EQ(f.backup->runs, backups);

    // On the restricted host version the state is recorded instead.
    g_isEsxi700 = true;
    f.state("onDemand", "Idle");
    out = f.run(commandLine({"MODE=AutoDeploy"}));
    // The flag is global to the process, so it is put back right after the command; left set, it
    // would change how later tests run.
    g_isEsxi700 = false;
    EXPECT_EQ(out.printed, "Set Mode: AutoDeploy\n\n");
    // Still 2: nothing was registered here. The automatic Mode shows up as ServiceState "Running"
    // on the root page instead.
    EXPECT_EQ(f.reg->runs, 2);
    EXPECT_EQ(resource(f.sim, kRoot)["ServiceState"].asString(), "Running");
}

TEST(SetCommandExecutor, BaselineUriIsShownMaskedAndStoredWhole)
{
    Fixture f;
    START_SET(f);
    f.state("onDemand", "Idle");
    const Output out = f.run(commandLine({"BASELINEURI=https://u:Pw7q@h/b.iso"}));
    EXPECT_EQ(out.result, 0);
    // The user, the password and the @ sign give way to the mask as one piece, so "u:Pw7q@h" is
    // shown as "<********>h". The pages checked below keep the full URI.
    EXPECT_EQ(out.printed, "Set Baseline URI: https://<********>h/b.iso\n"
                           "Issue stage/deploy/deployreboot command for the new baseline setting "
                           "to take effect\n\n");
    const Json::Value page = settingsPage(f);
    EXPECT_EQ(page["UriBaseline"].asString(), "https://u:Pw7q@h/b.iso");
    EXPECT_EQ(page["RequestStatus"].asString(), "Pending");
    EXPECT_FALSE(page["EnableVexaQueuedUpdates"].asBool()) << "a baseline ends queued updates";
    EXPECT_EQ(page["UpdateSubOperationAllowed"].asString(), "Ignore");
    EXPECT_EQ(resource(f.sim, kRoot)["OperationRequestor"].asString(), "OS Administrator");
    EXPECT_EQ(local("CZUVOSettingsData")["UriBaseline"].asString(), "https://u:Pw7q@h/b.iso");
    EXPECT_FALSE(agentLog().contains("Pw7q"));
    EXPECT_EQ(f.backup->runs, 1);
    // Registered with the logger: an entry that quotes the password later, wherever, is masked.
    ZUVO_LOG_INFO(QStringLiteral("quoted later: Pw7q"));
    EXPECT_FALSE(agentLog().contains("Pw7q"));
    // Proves that the entry was written at all; without it, the absence of the password would also
    // hold for an empty log. The log text is matched without its blanks, hence "quotedlater:".
    EXPECT_TRUE(agentLog().contains("quotedlater:<********>"));

    // Invalid values are refused with the option's number; pending is not marked twice.
    const Output bad = f.run({record(10, "ftp://h/b.iso")});
    // The record goes to SET directly, so the ftp scheme is judged by SET itself and not by the
    // command line parser before it.
    EXPECT_EQ(bad.result, CSetCommandExecutor::kInvalidValue);
    EXPECT_EQ(bad.printed, "Argument value provided is invalid 10\n");
    const Output again = f.run(commandLine({"BASELINEURI=http://h/c.iso"}));
    // The sentence asking for a stage or deploy command is missing this time, because the first
    // command had already moved the status from Idle to Pending.
    EXPECT_EQ(again.printed, "Set Baseline URI: http://h/c.iso\n\n");
}

TEST(SetCommandExecutor, StagingDirectoryMovesWithTheStagedComponents)
{
    Fixture f;
    START_SET(f);
    const QString old = "/var/tmp/set/old";
    const QString target = "/var/tmp/set/new";
    // Just the old directory is made. The target does not exist yet, so SET has to create it
    // before it can move anything.
    makeDirectory(old);
    zuvotest::writeFile(old + "/component.rpm", "payload");
    ASSERT_EQ(f.agent->facade.setString("WZZUVO", "StagingDirectory", old), 0);
    f.state("onDemand", "Staged");
    // Stored, shown and used in the one spelling the staging rules judge.
    const Output out = f.run(commandLine({"STAGINGDIRECTORY=/var/tmp//set//new//"}));
    EXPECT_EQ(out.result, 0);
    // The texts come in the order move, stored setting, deletion: the operator reads of the old
    // directory's end after the new one is in place.
    EXPECT_EQ(out.printed, ("Staged components moved to " + target + "\nSet StagingDirectory: " +
                            target + "\n\nPrevious staging directory " + old + " deleted\n")
                               .toStdString());
    EXPECT_EQ(zuvotest::readFile(target + "/component.rpm"), QByteArray("payload"));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_EQ(resource(f.sim, kRoot)["StagingDirectory"].asString(), target.toStdString());
}

TEST(SetCommandExecutor, StagingDirectoryRefusesPlacesAndNesting)
{
    Fixture f;
    START_SET(f);
    // One level deeper than in the other tests, so that the table below can offer both a child and
    // the parent of the current directory.
    const QString old = "/var/tmp/set/a/old";
    makeDirectory(old);
    // An ordinary directory of the same owner and mode as the others. The targets that lead here
    // are refused for the link on the way, not for the place they reach.
    makeDirectory("/var/tmp/set/elsewhere");
    zuvotest::writeFile(old + "/component.rpm", "payload");
    ASSERT_TRUE(QFile::link("/var/tmp/set/elsewhere", "/var/tmp/set/link"));
    // Another user's link in a sticky directory: its owner may repoint it at will.
    ASSERT_TRUE(QFile::link("/var/tmp/set", "/tmp/setuserlink"));
    // lchown() changes the link itself; chown() would follow it and give /var/tmp/set away. It
    // takes root to do this.
    ASSERT_EQ(::lchown("/tmp/setuserlink", 65534, 65534), 0);
    ASSERT_EQ(f.agent->facade.setString("WZZUVO", "StagingDirectory", old), 0);
    f.state("onDemand", "Staged");
    // The link is spelled with and without trailing and doubled slashes, since a trailing slash
    // makes the system follow a link where the bare name would show the link. A refusal writes and
    // moves nothing, so each round starts from the same state.
    for (const char* target :
         {"/", "/etc", "/var/tmp/set/link", "/var/tmp/set/link/", "/var/tmp//set//link//",
          "/tmp/setuserlink/elsewhere", "/var/tmp/set/a/old/child", "/var/tmp/set/a"}) {
        const Output out = f.run(commandLine({QStringLiteral("STAGINGDIRECTORY=") + target}));
        EXPECT_EQ(out.printed,
                  "Failed to set StagingDirectory: Target directory is not allowed\n\n")
            << target;
        EXPECT_EQ(resource(f.sim, kRoot)["StagingDirectory"].asString(), old.toStdString());
        EXPECT_TRUE(QFileInfo::exists(old + "/component.rpm")) << target;
    }
    EXPECT_FALSE(QFileInfo::exists("/var/tmp/set/a/old/child"));

    // The same directory is no move; a busy state refuses; a full target refuses.
    Output out = f.run(commandLine({"STAGINGDIRECTORY=" + old + "/"}));
    // The message repeats the directory with the slash as typed, while the stored value stays
    // without it and no move is reported.
    EXPECT_EQ(out.printed, ("Set StagingDirectory: " + old + "/\n").toStdString());
    EXPECT_EQ(resource(f.sim, kRoot)["StagingDirectory"].asString(), old.toStdString());
    makeDirectory("/var/tmp/set/full");
    zuvotest::writeFile("/var/tmp/set/full/x", "x");
    out = f.run(commandLine({"STAGINGDIRECTORY=/var/tmp/set/full"}));
    EXPECT_EQ(out.printed, "Failed to set StagingDirectory: Target directory is not empty\n\n");
    f.state("onDemand", "Installing");
    out = f.run(commandLine({"STAGINGDIRECTORY=/var/tmp/set/b"}));
    EXPECT_EQ(out.result, CSetCommandExecutor::kRefused);
    // The target is an unused path of the accepted kind, so the Installing status is the one thing
    // that can stand against it.
    EXPECT_EQ(out.printed, "Failed to set StagingDirectory: Current deploy status is Installing. "
                           "Staging directory cannot be changed in this state.\n");
}

// What SET judged by path it judges again as opened: an ancestor handed to another user in
// between (who could then swap what lies below it) keeps the staged components where they are.
TEST(SetCommandExecutor, StagingDirectoryIsJudgedAgainAsOpened)
{
    Fixture f;
    START_SET(f);
    ASSERT_EQ(geteuid(), 0u) << "the ownership rules need root";
    const QString old = "/var/tmp/set/old";
    makeDirectory(old);
    zuvotest::writeFile(old + "/component.rpm", "payload");
    makeDirectory("/var/tmp/set/handed");
    // With root as owner and no write permission for others, the path passes the first judgement.
    // The owner is then all that the callback changes before the second.
    ASSERT_EQ(::chmod("/var/tmp/set/handed", 0755), 0);
    ASSERT_EQ(f.agent->facade.setString("WZZUVO", "StagingDirectory", old), 0);
    f.state("onDemand", "Staged");
    int opened = 0;
    CStagingPathRules::setBeforeOpen([&](const QString&) {
        ++opened;
        ASSERT_EQ(::chown("/var/tmp/set/handed", 65534, 65534), 0);
    });
    const Output out = f.run(commandLine({"STAGINGDIRECTORY=/var/tmp/set/handed/new"}));
    // The callback is static and refers to the local opened, so it has to be removed before this
    // test returns; a later SET would otherwise call into a dead variable.
    CStagingPathRules::setBeforeOpen(nullptr);
    // Shows that the callback ran. The refusal thus came after the path had passed its first
    // judgement, not from that judgement.
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(out.printed, "Failed to set StagingDirectory: Target directory is not allowed\n\n");
    EXPECT_EQ(zuvotest::readFile(old + "/component.rpm"), QByteArray("payload"));
    EXPECT_FALSE(QFileInfo::exists("/var/tmp/set/handed/new/component.rpm"));
    EXPECT_EQ(resource(f.sim, kRoot)["StagingDirectory"].asString(), old.toStdString());
}

TEST(SetCommandExecutor, InternalOptionsNeedASelfUpdateFirst)
{
    Fixture f;
    START_SET(f);
    f.state("onDemand", "Idle");
    Output out = f.run({record(22, "noVerify")}, true);
    EXPECT_EQ(out.result, CSetCommandExecutor::kRefused);
    EXPECT_EQ(out.printed, "");
    EXPECT_EQ(f.backup->runs, 0);

    // The order of the records counts. 19 comes before 15 has set IsSelfUpdate and is refused, so
    // the status stays Idle; 15 succeeds after it, and as the last result of an import its 0 is
    // the command's.
    out = f.run({record(19, "Staged"), record(15, "true")}, true);
    EXPECT_EQ(out.result, 0) << "the tool write succeeds";
    EXPECT_EQ(settingsPage(f)["RequestStatus"].asString(), "Idle");
    EXPECT_TRUE(resource(f.sim, kRoot)["IsSelfUpdate"].asBool());

    CSetCommandExecutor set(false, true, &f.agent->facade,
                            {record(15, "true"), record(19, "Staged"), record(28, "x"),
                             record(-3, "x"), record(25, "user"), record(26, "secret")},
                            f.reg, f.dereg, f.backup, QString(), true);
    EXPECT_EQ(set.execute(), 0) << "an import keeps the later write's result";
    // This time 15 stands before 19, and the flag is still stored from the command above, so the
    // status is taken over.
    EXPECT_EQ(settingsPage(f)["RequestStatus"].asString(), "Staged");
}

TEST(SetCommandExecutor, QueuedUpdatesAndTheBaselineExcludeEachOther)
{
    Fixture f;
    START_SET(f);
    f.state("onDemand", "Idle");
    ASSERT_EQ(f.agent->facade.setString("Settings", "UriBaseline", "http://h/b.iso"), 0);
    Output out = f.run(commandLine({"ENABLEVEXAQUEUEDUPDATES=TRUE"}));
    EXPECT_EQ(out.result, 0);
    // Searched for and not compared whole, because the text of the queued updates option is
    // printed in the same output.
    EXPECT_NE(out.printed.find("Set Baseline URI: None\n"), std::string::npos) << out.printed;
    EXPECT_EQ(settingsPage(f)["UriBaseline"].asString(), "None");
    EXPECT_EQ(settingsPage(f)["RequestStatus"].asString(), "Idle") << "no pending marking";

    // The flag is TRUE from the command above and FALSE is asked for, so a refusal that wrote all
    // the same would show in the last check of the round.
    for (const char* status : {"Pending", "Staging", "Installing"}) {
        f.state("onDemand", status);
        out = f.run(commandLine({"ENABLEVEXAQUEUEDUPDATES=FALSE"}));
        EXPECT_EQ(out.result, CSetCommandExecutor::kRefused) << status;
        EXPECT_EQ(out.printed,
                  std::string("Setting enable Vexa queued update flag is not allowed in state ") +
                      status + "\n");
        EXPECT_TRUE(settingsPage(f)["EnableVexaQueuedUpdates"].asBool()) << status;
    }
    ASSERT_EQ(f.agent->facade.setString("WZZUVO", "OperationRequestor", "WZCorlane"), 0);
    out = f.run(commandLine({"BASELINEURI=http://h/b.iso"}));
    // The status is still Installing from the loop, yet the answer names the Corlane control,
    // which comes from the OperationRequestor just set.
    EXPECT_EQ(out.printed, "Failed to set Baseline URI: Server is under Corlane control, Baseline "
                           "URI cannot be changed. Contact your Corlane administrator to change "
                           "baseline\n");
}

// Nesting counts in both directions and a directory nests in itself, with or without the trailing
// slash. It goes by path parts and not by leading text: /var/tmp/ab starts with /var/tmp/a but
// lies beside it. Letter case matters, and an empty path nests with nothing.
TEST(SetCommandExecutor, NestingOfStagingDirectories)
{
    const struct {
        const char* a;
        const char* b;
        bool nested;
    } rows[] = {
        {"/var/tmp/a", "/var/tmp/a/", true},
        {"/var/tmp/a/b", "/var/tmp/a", true},
        {"/var/tmp/a", "/var/tmp/a/b/c", true},
        {"/var/tmp/ab", "/var/tmp/a", false},
        {"/var/tmp/a", "", false},
        {"/var/tmp/A", "/var/tmp/a", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CSetCommandExecutor::isSameOrNested(r.a, r.b), r.nested) << r.a << " " << r.b;
}

// On the command line a setter that could not do what its option asked fails the command, the
// backup taken all the same; an import keeps its own rule.
TEST(SetCommandExecutor, AFailedSetterFailsACommandLineButNotAnImport)
{
    Fixture f;
    START_SET(f);
    f.state("onDemand", "Idle");
    ASSERT_EQ(f.agent->facade.setString("WZZUVO", "OperationRequestor", "OS Administrator"), 0);
    // The same agent on a controller served through the legacy resource table.
    Agent legacy(false);
    // Does what Fixture::run() does, but over the legacy agent's facade, and it shares the
    // fixture's recorders so that the backups are still counted in one place.
    const auto run = [&](const QList<HSharedPtr>& parameters, bool importMode) {
        CSetCommandExecutor set(false, false, &legacy.facade, parameters, f.reg, f.dereg, f.backup,
                                QString(), importMode);
        ::testing::internal::CaptureStdout();
        const int result = set.execute();
        return Output{result, ::testing::internal::GetCapturedStdout()};
    };
    // Set to a known false through the first agent, so that the check after the command can tell a
    // setter that gave up from one that wrote TRUE.
    ASSERT_EQ(f.agent->facade.setBool("Settings", "EnableVexaQueuedUpdates", false), 0);
    Output out = run(commandLine({"ENABLEVEXAQUEUEDUPDATES=TRUE"}), false);
    EXPECT_EQ(out.result, CSetCommandExecutor::kSetterFailed);
    EXPECT_EQ(out.printed,
              "Set enable Vexa queued flag is valid only on systems Ryn10 and above\n");
    EXPECT_EQ(f.backup->runs, 1);
    EXPECT_FALSE(settingsPage(f)["EnableVexaQueuedUpdates"].asBool());

    // The same option by its number, 24, now as an import: the setter meets the same controller,
    // but the command answers 0. The second backup makes the total 2.
    out = run({record(24, "TRUE")}, true);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(f.backup->runs, 2);
}
