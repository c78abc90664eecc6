// The service's repair of an interrupted request: which processes of the host's list count as
// on-demand runs of the agent, and the one run of the recovery, deferred while one is alive.
#include "interruptedrequestrecovery.h"
#include "recovercommandexecutor.h"

#include "sandboxtest.h"

#include <QList>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace
{

const char kHeader[] = "UID          PID    PPID  C STIME TTY          TIME CMD\n";

QByteArray listing(const QByteArray& lines)
{
    return QByteArray(kHeader) + lines;
}

} // namespace

TEST(InterruptedRequestRecovery, OnDemandRunsAreOtherAgentProcessesStartedWithACommandWord)
{
    const struct {
        const char* name;
        QByteArray lines;
        bool onDemand;
    } rows[] = {
        {"header only", "", false},
        {"the service", "root 77 1 0 10:00 ? 00:00:00 /opt/zuvo/bin/zuvo /svc\n", false},
        {"the service started without arguments", "root 77 1 0 10:00 ? 00:00:00 zuvo\n", false},
        {"a deploy", "root 78 1 0 10:00 ? 00:00:00 /opt/zuvo/bin/zuvo -deploy\n", true},
        {"a deploy written with a slash",
         "root 78 1 0 10:00 ? 00:00:00 /opt/zuvo/bin/zuvo /deploy\n", true},
        {"a stage in capitals", "root 78 1 0 10:00 ? 00:00:00 zuvo /STAGE\n", true},
        {"a command word with blanks around it", "root 78 1 0 10:00 ? 00:00:00 zuvo   /stage  \n",
         true},
        {"the service named in capitals", "root 77 1 0 10:00 ? 00:00:00 zuvo /SVC\n", false},
        {"a wait for an upgrade",
         "root 82 1 0 10:00 ? 00:00:00 /opt/zuvo/bin/zuvo /waitforupgrade\n", false},
        {"a command whose arguments hold a path",
         "root 79 1 0 10:00 ? 00:00:00 zuvo -set stagingdirectory=/opt/zuvo/tmp/x\n", true},
        {"this process itself", "root 4000 1 0 10:00 ? 00:00:00 zuvo -deploy\n", false},
        {"among others",
         "root 77 1 0 10:00 ? 00:00:00 zuvo /svc\nroot 80 1 0 10:00 ? 00:00:00 zuvo -status\n",
         true},
        {"a short line", "root 81\n", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CInterruptedRequestRecovery::listsOnDemandProcess(listing(row.lines), 4000),
                  row.onDemand)
            << row.name;
}

TEST(InterruptedRequestRecovery, RunsOnceAtTheFirstStepWithoutAnOnDemandProcess)
{
    // Alive, then not to be told, then gone: the recovery runs at the third step and never
    // again.
    using Listing = CInterruptedRequestRecovery::Listing;
    QList<Listing> alive{Listing::OnDemandAlive, Listing::Unreadable, Listing::NoneAlive,
                         Listing::NoneAlive, Listing::NoneAlive};
    int checks = 0;
    int runs = 0;
    CInterruptedRequestRecovery recovery(
        {[&] { return alive.value(checks++, Listing::NoneAlive); }, [&] { return ++runs, 58; }});
    QList<bool> ran;
    for (int i = 0; i < 5; ++i)
        ran << recovery.step();
    EXPECT_EQ(ran, (QList<bool>{false, false, true, false, false}));
    EXPECT_EQ(runs, 1);
    // Once run, the process list is not read again.
    EXPECT_EQ(checks, 3);
    EXPECT_TRUE(recovery.done());

    // A recovery that throws has run all the same: the next step does not repeat it.
    int thrown = 0;
    CInterruptedRequestRecovery failing(
        {[] { return CInterruptedRequestRecovery::Listing::NoneAlive; },
         [&]() -> int { throw std::runtime_error(std::to_string(++thrown)); }});
    EXPECT_THROW(failing.step(), std::runtime_error);
    EXPECT_FALSE(failing.step());
    EXPECT_EQ(thrown, 1);

    // One that waits for a live update manager is not decided: it runs at every step until it
    // decides.
    QList<int> results{CRecoverCommandExecutor::kRecoveryWaits,
                       CRecoverCommandExecutor::kRecoveryWaits, 58, 58};
    int waited = 0;
    CInterruptedRequestRecovery waiting(
        {[] { return CInterruptedRequestRecovery::Listing::NoneAlive; },
         [&] { return results.value(waited++, 58); }});
    ran.clear();
    for (int i = 0; i < 4; ++i)
        ran << waiting.step();
    EXPECT_EQ(ran, (QList<bool>{true, true, true, false}));
    EXPECT_EQ(waited, 3);
    EXPECT_TRUE(waiting.done());
}

TEST(InterruptedRequestRecovery, ReadsTheHostsProcessList)
{
    ZUVO_REQUIRE_SANDBOX();
    const struct {
        const char* table;
        bool alive;
    } rows[] = {
        {"1 /sbin/init\n", false},
        {"1 /sbin/init\n77 /opt/zuvo/bin/zuvo /svc\n", false},
        {"1 /sbin/init\n77 /opt/zuvo/bin/zuvo /svc\n4242 /opt/zuvo/bin/zuvo -deploy\n", true},
    };
    for (const auto& row : rows) {
        zuvotest::setSimState("ps", "processes", row.table);
        EXPECT_EQ(CInterruptedRequestRecovery::onDemandProcessAlive(), row.alive) << row.table;
    }
    // The list's own process is not an on-demand run.
    zuvotest::setSimState("ps", "processes",
                          QByteArray("1 /sbin/init\n") + QByteArray::number(qint64(::getpid())) +
                              " /opt/zuvo/bin/zuvo -deploy\n");
    EXPECT_FALSE(CInterruptedRequestRecovery::onDemandProcessAlive());
}

TEST(InterruptedRequestRecovery, TakesAnUnreadableProcessListAsARunningOnDemandProcess)
{
    ZUVO_REQUIRE_SANDBOX();
    // No on-demand run in the table: only the list's failure or form can make the answer true.
    zuvotest::setSimState("ps", "processes", "1 /sbin/init\n77 /opt/zuvo/bin/zuvo /svc\n");
    for (const char* mode : {"fail", "bare"}) {
        zuvotest::setSimState("ps", "mode", mode);
        EXPECT_TRUE(CInterruptedRequestRecovery::onDemandProcessAlive()) << mode;
    }
    zuvotest::setSimState("ps", "mode", "listing");
    EXPECT_FALSE(CInterruptedRequestRecovery::onDemandProcessAlive());

    EXPECT_FALSE(CInterruptedRequestRecovery::isProcessListing(""));
    EXPECT_FALSE(
        CInterruptedRequestRecovery::isProcessListing("4242 /opt/zuvo/bin/zuvo /deploy\n"));
    EXPECT_TRUE(CInterruptedRequestRecovery::isProcessListing(kHeader));
}
