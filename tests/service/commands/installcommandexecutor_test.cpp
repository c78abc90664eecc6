// DEPLOY's request-status gate: a deploy that cannot lock it within its bound refuses before it
// reads the state, and nothing is staged or written.
#include "installcommandexecutor.h"

#include "globalconstants.h"
#include "metadata/metadatatestsupport.h"
#include "requestgatelock.h"
#include "servicecommandtestsupport.h"

#include <QDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using namespace metadatatest;
using namespace servicecommandtest;
using servicetest::virtualClock;

// The gate is contested from inside the test process: flock treats a second open file description
// as a separate holder, so no child process is needed.
TEST(InstallCommand, ADeployThatCannotLockTheGateIsRefused)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(emptyTaskQueue(sim), "ok");
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    // Staged is a state a deploy may normally run in, so the refusal below can come from the lock
    // and not from the state.
    ASSERT_EQ(agent.facade.setString("Settings", "RequestStatus", "Staged"), 0);
    const QByteArray lockFile =
        QFile::encodeName(ZUVO_TEMP_DIR + QStringLiteral("/requestgate.lock"));
    // Another deploy holds the gate throughout.
    const int other = ::open(lockFile.constData(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    // LOCK_NB turns a lock already held elsewhere into a failed setup instead of a hang.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    auto stage = QSharedPointer<CountingExecutor>::create(0);
    auto reboot = QSharedPointer<CountingExecutor>::create(0);
    CInstallCommandExecutor deploy(false, false, &agent.facade, &agent.adapter, &agent.kvr, stage,
                                   reboot, CommandExecutorPtr(), CommandExecutorPtr(), {}, false,
                                   false, {});
    // Read before the run so that only the deploy's own sleep is measured.
    const qint64 slept = virtualClock().sleptMs();
    const Output out = run(deploy);
    ::close(other);
    EXPECT_EQ(out.result, 1);
    EXPECT_NE(out.printed.find("The request status could not be locked; another deploy may be "
                               "running. Deployment not allowed"),
              std::string::npos)
        << out.printed;
    EXPECT_GE(virtualClock().sleptMs() - slept, CRequestGateLock::kWaitLimitMs);
    // One sum covers both counters: a single run of either executor makes it non-zero.
    EXPECT_EQ(stage->runs + reboot->runs, 0);
    EXPECT_EQ(agent.facade.getString("Settings", "RequestStatus"), "Staged");
}
