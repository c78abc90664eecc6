// The agent's own makers as the factory uses them: SET with the register, deregister and
// backup executors the factory wires to it (counting stand-ins for the classes that come
// later), and CONFIGURE with the offline flag the runner hands over.
#include "commandexecutormakers.h"

#include "command.h"
#include "commandexecutorfactory.h"
#include "configurecommandexecutor.h"
#include "metadata/metadatatestsupport.h"
#include "recordingmakers.h"
#include "setcommandexecutor.h"

#include <gtest/gtest.h>

using namespace metadatatest;

namespace
{

// Logs its label when it is executed, not when it is made, so the log shows what ran and in which
// order. It returns 0, which lets the caller go on.
class Counting : public CCommandExecutor
{
public:
    Counting(QStringList& log, const QString& label)
        : CCommandExecutor(false, true, nullptr), m_log(log), m_label(label)
    {
    }
    int execute() override
    {
        m_log << m_label;
        return 0;
    }

private:
    // Held by reference, so the list has to outlive the executor.
    QStringList& m_log;
    QString m_label;
};

HSharedPtr option(int index, const QString& name, const QString& value)
{
    HSharedPtr p(new CHIntent(QStringLiteral("parameter")));
    p->setString("parameter_name", name);
    p->setString("parameter_value", value);
    p->setLongLong("parameter_index", index);
    return p;
}

} // namespace

TEST(CommandExecutorMakers, SetRunsTheRegistrationAndTheBackupItWasGiven)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    // The stored mode differs from the AutoStage given below, so the SET has a real change to
    // make.
    ASSERT_EQ(agent.facade.setString("WZZUVO", "Mode", "onDemand"), 0);
    ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", "Idle"), 0);

    factorytest::Recorder recorder;
    CCommandExecutorMakers makers = recorder.makers();
    makers.set = CCommandExecutorMakers::defaults().set;
    // The lambdas capture both by reference. They are declared before the factory and the
    // executor, and so are destroyed after them.
    QStringList runs;
    QString backupFile;
    makers.registerService = [&](auto...) -> CommandExecutorPtr {
        return CommandExecutorPtr(new Counting(runs, "REGISTER"));
    };
    // Wired only to show up in the log if SET ran it. The expected list below has no such entry.
    makers.deregisterService = [&](auto...) -> CommandExecutorPtr {
        return CommandExecutorPtr(new Counting(runs, "DEREGISTER"));
    };
    makers.exportConfig = [&](bool, bool quiet, bool, MetadataInterface*,
                              const ParameterList& parameters, bool) -> CommandExecutorPtr {
        bool ok = false;
        // The backup has to be given at least one parameter: value(0) of an empty list is a null
        // pointer, and this line dereferences it.
        backupFile = parameters.value(0)->getString("parameter_value", ok);
        EXPECT_TRUE(quiet);
        return CommandExecutorPtr(new Counting(runs, "BACKUP"));
    };

    CCommandExecutorFactory factory(&agent.facade, &agent.adapter, &agent.kvr, false, false, false,
                                    false, makers);
    CommandExecutorPtr executor;
    ASSERT_TRUE(factory.create(CCommand::Set, {option(2, "MODE", "AutoStage")}, executor, false));
    // Shows that the factory used the real maker, since the recorder's own would have given a
    // RecordingExecutor.
    ASSERT_TRUE(dynamic_cast<CSetCommandExecutor*>(executor.data()));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(executor->execute(), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(runs, QStringList({"REGISTER", "BACKUP"}));
    EXPECT_EQ(backupFile, "/opt/zuvo/vital/backup_cfg.dat");
}

TEST(CommandExecutorMakers, ConfigureTakesTheOfflineFlagOfTheFactory)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    // The factory below is handed no makers, so the test first makes sure that the default set has
    // one for CONFIGURE.
    ASSERT_TRUE(bool(CCommandExecutorMakers::defaults().configure));
    for (bool tarpon : {false, true}) {
        CCommandExecutorFactory factory(&agent.facade, &agent.adapter, &agent.kvr, false, tarpon,
                                        false, false);
        CommandExecutorPtr executor;
        ASSERT_TRUE(factory.create(CCommand::Configure, {option(0, "SERVERSETTINGS", "")}, executor,
                                   false));
        ASSERT_TRUE(dynamic_cast<CConfigureCommandExecutor*>(executor.data()));
        ::testing::internal::CaptureStdout();
        // Both rounds return 1, so the result cannot tell the flag's two values apart. Only the
        // printed text does: the message for false, nothing for true.
        EXPECT_EQ(executor->execute(), 1);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, tarpon ? ""
                                  : "Configure Command, Mode is recognised as Online. Will not "
                                    "continue\n");
    }
}
