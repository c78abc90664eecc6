// The stop keys of an on-demand STAGE, DEPLOY, DEPLOYREBOOT, VERIFY and queued item, from the
// state each writes until its outcome: a terminal's Ctrl-C, Ctrl-\ and hang-up, a SIGTERM of the
// agent alone and the agent killed; before the tool starts, while it runs, just after it ended
// by itself, and a second time after the stop; at a terminal or into a pipe whose reader dies
// with the group. Each row checks the exit code, what the operator reads, the request's status,
// what is left running and what the next command meets.
#include "e2etestsupport.h"
#include "hangingmount.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

using namespace e2etest;
using namespace e2etest::deployworld;
using std::chrono::milliseconds;

namespace
{

const QStringList kComponents = {"a.scexe", "b.scexe"};
const QString kDvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");
const QString kPackage = QStringLiteral("fw.vmexe64");
const QString kFirmwareZip = QStringLiteral("fw_2.0.zip");
const QByteArray kListedUpdateManager =
    "1 /sbin/init\n4242 /opt/zuvo/tmp/stagingdirectory/x64/korm_bin_x64 -x\n";
constexpr milliseconds kRunLimit(180000);

enum class Command { Deploy, DeployReboot, Stage, Verify, Queued };
enum class Moment { Before, During, JustAfter, Second };
enum class Console { Terminal, Pipe };

// The program run as an operator runs it: at a terminal of its own (a session whose foreground
// group it leads), or in a group with a reader of its output ("zuvo -deploy | tee"), the
// reader's output kept in a file.
class ConsoleRun
{
public:
    ConsoleRun(Console console, const QStringList& args) : m_console(console)
    {
        std::vector<QByteArray> storage{kInstalled.toLocal8Bit()};
        for (const QString& a : args)
            storage.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        if (console == Console::Terminal)
            startOnTerminal(argv);
        else
            startIntoPipe(argv);
    }
    ~ConsoleRun()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_reader > 0) {
            ::kill(m_reader, SIGKILL);
            ::waitpid(m_reader, nullptr, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
    }
    ConsoleRun(const ConsoleRun&) = delete;
    ConsoleRun& operator=(const ConsoleRun&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // The key as the console gives it: Ctrl-C, Ctrl-\ and a hang-up reach the agent's group (a
    // pipe's reader dies of them); SIGTERM and SIGKILL go to the agent alone.
    void stop(int sig)
    {
        if (sig == SIGTERM || sig == SIGKILL) {
            ::kill(m_pid, sig);
        } else if (m_console == Console::Pipe) {
            ::kill(-m_reader, sig);
        } else if (sig == SIGHUP) {
            pump();
            ::close(m_master);
            m_master = -1;
        } else {
            const char key = sig == SIGINT ? '\x03' : '\x1c';
            EXPECT_EQ(::write(m_master, &key, 1), 1);
        }
    }

    // The exit code once ended within the limit (128 + the signal for one that killed it), else
    // -1.
    int waitEnd(milliseconds limit)
    {
        zuvotest::waitFor(
            [&] {
                pump();
                int status = 0;
                if (m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) != m_pid)
                    return m_pid <= 0;
                m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                m_pid = -1;
                return true;
            },
            limit);
        pump();
        return m_exitCode;
    }

    // What the operator saw: the terminal's screen, or what the pipe's reader got.
    QByteArray seen()
    {
        pump();
        if (m_console == Console::Pipe)
            return zuvotest::readFile(m_outPath);
        return QByteArray(m_screen).replace("\r\n", "\n");
    }

    // Reads what the terminal shows, so the program never waits on a full terminal.
    void pump()
    {
        char buffer[4096];
        while (m_master >= 0) {
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            m_screen.append(buffer, int(n));
        }
    }

private:
    static void resetSignals()
    {
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE})
            ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }

    void startOnTerminal(std::vector<char*>& argv)
    {
        // The sandbox's /dev holds no ptmx node: the mounted devpts's multiplexer serves then.
        for (const char* path : {"/dev/ptmx", "/dev/pts/ptmx"})
            if (m_master < 0)
                m_master = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        const QByteArray slave = ::ptsname(m_master);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls until exec.
            ::setsid();
            const int fd = ::open(slave.constData(), O_RDWR);
            ::ioctl(fd, TIOCSCTTY, 0);
            ::dup2(fd, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (fd > 2)
                ::close(fd);
            ::close(m_master);
            resetSignals();
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::fcntl(m_master, F_SETFL, O_NONBLOCK);
    }

    void startIntoPipe(std::vector<char*>& argv)
    {
        int fds[2];
        QDir().mkpath(kWork);
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const QByteArray out = m_outPath.toLocal8Bit();
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE})
            sigaddset(&defaults, sig);
        for (int role = 0; role < 2; ++role) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
            posix_spawnattr_setsigdefault(&attributes, &defaults);
            if (role == 0) {
                posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
                posix_spawn_file_actions_addopen(&actions, 1, out.constData(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
                posix_spawnattr_setpgroup(&attributes, 0);
                char cat[] = "cat";
                char* catArgv[] = {cat, nullptr};
                if (::posix_spawnp(&m_reader, cat, &actions, &attributes, catArgv, environ) != 0)
                    m_reader = -1;
            } else if (m_reader > 0) {
                posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
                posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
                posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
                posix_spawnattr_setpgroup(&attributes, m_reader);
                if (::posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), environ) !=
                    0)
                    m_pid = -1;
            }
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }

    Console m_console;
    pid_t m_pid = -1;
    pid_t m_reader = -1;
    int m_master = -1;
    int m_exitCode = -1;
    QByteArray m_screen;
    QString m_outPath = kWork + QStringLiteral("/console.out");
};

// The task queue: an update the controller carries out, running and complete at its next
// read, then the firmware package, a due ApplyUpdate the agent carries out. An on-demand run
// walks it where a new agent completes its installation (its marker there): the queued update
// is running.
QString queueFirmwareItem(VexaSim& sim)
{
    const QString running = sim.control(
        R"(taskqueue.add end=Complete after=1 {"Name":"Update bmc","Command":"ApplyUpdate",)"
        R"("State":"InProgress","Filename":"bmc.bin","UpdatableBy":["Bmc"]})");
    EXPECT_TRUE(running.startsWith("ok ")) << running.toStdString();
    return queuePackageItem(sim, kPackage, kFirmwareZip);
}

struct Row {
    const char* name;
    Command command;
    int signal;
    Moment moment;
    Console console;
    bool trapsCtrlC; // the update manager takes SIGINT and exits 0
    int exitCode;
    // What the operator reads; null: the console is gone by then, and the agent's log says a
    // console line could not be written.
    const char* text;
    // The request's status, or the queued item's state.
    const char* status;
    // Members of the tool page the run starts on, over the world's.
    const char* tools = nullptr;
};

const Row kRows[] = {
    {"DeployCtrlCWhileTheToolRuns", Command::Deploy, SIGINT, Moment::During, Console::Terminal,
     false, 1, "KORM was ended by signal 2; it did not run to its end", "InstallFailed"},
    {"DeployCtrlBackslashWhileTheToolRuns", Command::Deploy, SIGQUIT, Moment::During,
     Console::Terminal, false, 1, "KORM was ended by signal 3; it did not run to its end",
     "InstallFailed"},
    {"DeployHangUpWhileTheToolRuns", Command::Deploy, SIGHUP, Moment::During, Console::Terminal,
     false, 1, nullptr, "InstallFailed"},
    {"DeploySigtermWhileTheToolRunsIntoAPipe", Command::Deploy, SIGTERM, Moment::During,
     Console::Pipe, false, 1, "KORM was ended by signal 15; it did not run to its end",
     "InstallFailed"},
    {"DeployCtrlCBeforeTheToolStartsIntoAPipe", Command::Deploy, SIGINT, Moment::Before,
     Console::Pipe, false, 1, nullptr, "InstallFailed"},
    {"DeployCtrlCBeforeTheToolStarts", Command::Deploy, SIGINT, Moment::Before, Console::Terminal,
     false, 1, "Deployment was stopped by signal 2 before KORM started; Deployment Failed",
     "InstallFailed"},
    {"DeployCtrlCJustAfterTheToolEnded", Command::Deploy, SIGINT, Moment::JustAfter,
     Console::Terminal, false, 0, "Deployment successful", "InstalledPendingReboot"},
    {"DeployAToolThatTakesCtrlCAndExitsZero", Command::Deploy, SIGINT, Moment::During,
     Console::Terminal, true, 1, "KORM was ended by signal 2; it did not run to its end",
     "InstallFailed"},
    {"DeploySecondCtrlCAfterTheStop", Command::Deploy, SIGINT, Moment::Second, Console::Terminal,
     false, 1, "KORM was ended by signal 2; it did not run to its end", "InstallFailed"},
    // The agent puts a Mode whose service is disabled back to automatic staging first.
    {"DeployCtrlCWhileTheToolRunsAfterTheModeWentBackToAutostage", Command::Deploy, SIGINT,
     Moment::During, Console::Terminal, false, 1,
     "KORM was ended by signal 2; it did not run to its end", "InstallFailed",
     R"({"Mode":"autostage","ServiceState":"Disabled"})"},
    {"DeployAgentKilledWhileTheToolRuns", Command::Deploy, SIGKILL, Moment::During,
     Console::Terminal, false, 128 + SIGKILL, "", "Installing"},
    {"DeployRebootCtrlBackslashWhileTheToolRunsIntoAPipe", Command::DeployReboot, SIGQUIT,
     Moment::During, Console::Pipe, false, 1, nullptr, "InstallFailed"},
    {"DeployRebootCtrlCJustAfterTheToolEnded", Command::DeployReboot, SIGINT, Moment::JustAfter,
     Console::Terminal, false, 1, "The reboot was not started: the deploy was stopped by signal 2",
     "InstalledPendingReboot"},
    {"StageCtrlBackslashWhileTheToolRuns", Command::Stage, SIGQUIT, Moment::During,
     Console::Terminal, false, 1, "Staging was stopped by signal 3", "StageFailed"},
    {"StageCtrlCWhileTheToolRunsAfterTheModeWentBackToAutostage", Command::Stage, SIGINT,
     Moment::During, Console::Terminal, false, 1, "Staging was stopped by signal 2", "StageFailed",
     R"({"Mode":"autostage","ServiceState":"Disabled"})"},
    {"StageCtrlCJustAfterTheToolEnded", Command::Stage, SIGINT, Moment::JustAfter,
     Console::Terminal, false, 1, "Staging was stopped by signal 2", "StageFailed"},
    {"StageCtrlCInTheMountRetrySleepIntoAPipe", Command::Stage, SIGINT, Moment::Before,
     Console::Pipe, false, 1, nullptr, "StageFailed"},
    {"VerifyCtrlCWhileTheToolRuns", Command::Verify, SIGINT, Moment::During, Console::Terminal,
     false, 1, "Verification was stopped by signal 2; Verification failed", "ActivateFailed"},
    {"VerifyCtrlCWhileTheToolRunsAfterTheModeWentBackToAutostage", Command::Verify, SIGINT,
     Moment::During, Console::Terminal, false, 1,
     "Verification was stopped by signal 2; Verification failed", "ActivateFailed",
     R"({"Mode":"autostage","ServiceState":"Disabled"})"},
    {"VerifyAgentKilledWhileTheToolRuns", Command::Verify, SIGKILL, Moment::During,
     Console::Terminal, false, 128 + SIGKILL, "", "InstalledPendingReboot"},
    {"VerifySigtermBeforeTheToolStartsIntoAPipe", Command::Verify, SIGTERM, Moment::Before,
     Console::Pipe, false, 1, "Verification was stopped by signal 15; Verification failed",
     "ActivateFailed"},
    {"QueuedItemCtrlCWhileThePackageRuns", Command::Queued, SIGINT, Moment::During,
     Console::Terminal, false, 1,
     "The agent received signal 2; component fw_2.0.zip was not installed to its end", "Exception"},
    {"QueuedItemHangUpBeforeThePackageStartsIntoAPipe", Command::Queued, SIGHUP, Moment::Before,
     Console::Pipe, false, 1, nullptr, "Exception"},
    {"QueuedItemCtrlCWhileThePackageRunsAfterTheModeWentBackToAutostage", Command::Queued, SIGINT,
     Moment::During, Console::Terminal, false, 1,
     "The agent received signal 2; component fw_2.0.zip was not installed to its end", "Exception",
     R"({"Mode":"autostage","ServiceState":"Disabled"})"},
    {"QueuedItemAgentKilledWhileThePackageRuns", Command::Queued, SIGKILL, Moment::During,
     Console::Pipe, false, 128 + SIGKILL, "", "InProgress"},
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

const QString kInstallationMarker = QStringLiteral("/usr/local/zuvo/zuvo_recovery.dat");

QStringList argumentsOf(Command command)
{
    switch (command) {
    case Command::Queued:
        zuvotest::writeFile(kInstallationMarker, "");
        return {"-deployfinish"};
    case Command::DeployReboot:
        return {"-deployreboot"};
    case Command::Stage:
        return {"-stage"};
    case Command::Verify:
        return {"-verify"};
    default:
        return {"-deploy"};
    }
}

class StopSignals : public ::testing::TestWithParam<Row>
{
protected:
    // The world of the row's command, and how its tool is held while it runs.
    void arrange(const Row& row)
    {
        const auto toolPage = [&] {
            if (row.tools == nullptr)
                return;
            setMembers(m_sim, pages::kRoot, QByteArray(row.tools));
            // The registration that comes with the Mode starts no service beside the run.
            zuvotest::setSimState("esxcli", "daemon/start", "none");
        };
        switch (row.command) {
        case Command::Deploy:
        case Command::DeployReboot:
            ASSERT_TRUE(installAgent(toolTrust()));
            stagedBaseline(m_sim, kComponents);
            deployReport("1", {{"a.scexe", true}, {"b.scexe", true}});
            zuvotest::KormTool::setState("hold", "");
            if (row.trapsCtrlC)
                zuvotest::KormTool::setState("trapint", "");
            toolPage();
            break;
        case Command::Stage: {
            QByteArray spki;
            const QString key = makeKey(spki);
            ASSERT_TRUE(installAgent({{"NEWVEXA5.pem", spki}}));
            ASSERT_TRUE(signedImage(key, kComponents, false));
            analysisReport(kComponents);
            zuvotest::KormTool::setState("holdrun", "");
            setMembers(m_sim, pages::kSettingsPage,
                       QByteArray(R"({"RequestStatus":"Pending","StageRetryCount":1,
                                      "StageRetryDelay":600})"));
            // The mount fails: the stage sleeps before its retry.
            if (row.moment == Moment::Before) {
                ASSERT_EQ(m_sim.control("rest.fault PATCH " + kDvd + " 500 10"), "ok");
            }
            toolPage();
            break;
        }
        case Command::Verify: {
            ASSERT_TRUE(installAgent(toolTrust()));
            stagedBaseline(m_sim, kComponents);
            zuvotest::KormTool::setState("holdrun", "");
            // The host booted after the deploy asked for the reboot.
            rebootedAfterTheDeploy(m_sim);
            toolPage();
            break;
        }
        case Command::Queued:
            ASSERT_TRUE(installAgent(toolTrust()));
            setMembers(m_sim, pages::kRoot,
                       QByteArray(R"({"OperationRequestor":"OS Administrator"})"));
            setMembers(m_sim, pages::kSettingsPage,
                       QByteArray(R"({"EnableVexaQueuedUpdates":true,"RequestStatus":"Idle"})"));
            zuvotest::setSimState("vorodu", "version", "7.0.3");
            if (row.moment == Moment::During)
                zuvotest::setSimState("package", (kPackage + ".hang").toUtf8(), "");
            m_item = queueFirmwareItem(m_sim);
            toolPage();
            // The local copies as a run before left them: the deploy finish reads no page first.
            zuvotest::run(kInstalled, {"-isselfupdate"}, kRunLimit);
            break;
        }
    }

    QString status(const Row& row)
    {
        if (row.command == Command::Queued)
            return text(page(m_sim, m_item), "State");
        return requestStatus(m_sim);
    }

    // The moment of the row, watched while the program runs; false when it did not come.
    bool awaitMoment(const Row& row, ConsoleRun& run, int kormStarts)
    {
        const auto holds = [&] {
            switch (row.command) {
            case Command::Queued:
                return !packageProcesses(kPackage).isEmpty();
            case Command::Stage:
            case Command::Verify:
                return zuvotest::KormTool::values("holdrun").contains("waiting");
            default:
                return zuvotest::KormTool::values("hold").contains("waiting");
            }
        };
        const auto watch = [&](const std::function<bool()>& condition) {
            return zuvotest::waitFor(
                [&] {
                    run.pump();
                    return condition();
                },
                kRunLimit);
        };
        switch (row.moment) {
        case Moment::During:
        case Moment::Second:
            return watch(holds);
        case Moment::JustAfter:
            // The tool's own exit 0, the controller slowed meanwhile: the agent is still reading
            // its reports when the signal comes 100 ms later.
            if (!watch(holds))
                return false;
            EXPECT_EQ(m_sim.control("rest.delay 400 60"), "ok");
            zuvotest::KormTool::setState("release", "");
            if (!watch([] { return zuvotest::KormTool::values("exit").contains("0"); }))
                return false;
            ::usleep(100000);
            return true;
        case Moment::Before:
            break;
        }
        switch (row.command) {
        case Command::Stage:
            return watch([&] {
                return run.seen().contains("Mount attempt failed sleeping for 600 seconds") ||
                       logHas("zuvo", "Mount attempt failed sleeping for 600 seconds");
            });
        case Command::Verify:
            return watch([&] {
                return text(page(m_sim, pages::kRoot), "Verify") == "verifying" &&
                       zuvotest::KormTool::values("started").size() == kormStarts;
            });
        case Command::Queued:
            return watch([&] { return status(row) == "InProgress" && packageRuns() == 0; });
        default:
            return watch([&] {
                return requestStatus(m_sim) == "Installing" &&
                       zuvotest::KormTool::values("started").size() == kormStarts;
            });
        }
    }

    // The killed verification's mark holds while its run may live: its update manager, or a
    // process list that cannot be read. Once none lives, the next VERIFY verifies and records
    // the outcome, beside the service and other agent processes, none of which is that run.
    void verifyAfterTheAgentWasKilled()
    {
        EXPECT_GT(updateManagersAlive(), 0);
        EXPECT_EQ(text(page(m_sim, pages::kRoot), "Verify"), "verifying");
        const auto refused = [&](const char* name, const QByteArray& processes,
                                 const QByteArray& mode) {
            zuvotest::setSimState("ps", "processes", processes);
            zuvotest::setSimState("ps", "mode", mode);
            const RunResult held = zuvotest::run(kInstalled, {"-verify"}, kRunLimit);
            EXPECT_EQ(held.exitCode, 1) << name;
            EXPECT_TRUE(held.out.contains("Verify command is not allowed when verification is in "
                                          "progress"))
                << name << ":\n"
                << held.out.toStdString();
            EXPECT_EQ(requestStatus(m_sim), "InstalledPendingReboot") << name;
            EXPECT_EQ(text(page(m_sim, pages::kRoot), "Verify"), "verifying") << name;
        };
        const int starts = zuvotest::KormTool::values("started").size();
        refused("its update manager", kListedUpdateManager, "");
        EXPECT_GT(updateManagersAlive(), 0) << "left to its run";
        zuvotest::KormTool::setState("release", "");
        ASSERT_TRUE(zuvotest::waitFor([] { return updateManagersAlive() == 0; }, kRunLimit));
        const QByteArray init = "1 /sbin/init\n";
        refused("an unreadable process list", init, "plainfail");
        EXPECT_EQ(zuvotest::KormTool::values("started").size(), starts) << "nothing started";

        zuvotest::setSimState("ps", "processes",
                              init + "4343 /opt/zuvo/bin/zuvo -status\n" +
                                  "4344 /opt/zuvo/bin/zuvo /svc\n");
        zuvotest::setSimState("ps", "mode", "");
        const RunResult after = zuvotest::run(kInstalled, {"-verify"}, kRunLimit);
        EXPECT_TRUE(logHas("zuvo", "The verification mark was left by a run that has ended; "
                                   "verification starts again"));
        // The world's verify pass names components not in effect: a verification that ran.
        EXPECT_GT(zuvotest::KormTool::values("started").size(), starts) << "its verify pass ran";
        EXPECT_EQ(after.exitCode, 1) << after.out.toStdString();
        EXPECT_TRUE(after.out.contains("Verification failed")) << after.out.toStdString();
        EXPECT_EQ(requestStatus(m_sim), "ActivateFailed");
        EXPECT_EQ(text(page(m_sim, pages::kSettingsPage), "MessageID"), "ActivationFailed");
        EXPECT_EQ(text(page(m_sim, pages::kRoot), "Verify"), "noVerify");
    }

    VexaSim m_sim;
    QString m_item;
};

} // namespace

TEST_P(StopSignals, AreRecordedFromTheStateWriteToTheOutcome)
{
    const Row row = GetParam();
    START_DEPLOY_WORLD(m_sim);
    arrange(row);
    if (HasFatalFailure())
        return;
    // The controller answers slowly: the moment between the state write and the tool's start
    // lasts long enough to be met.
    if (row.moment == Moment::Before && row.command != Command::Stage) {
        ASSERT_EQ(m_sim.control("rest.delay 200 1000"), "ok");
    }
    const int kormStarts = zuvotest::KormTool::values("started").size();
    const int deploysBefore = deployRuns();

    ConsoleRun run(row.console, argumentsOf(row.command));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(awaitMoment(row, run, kormStarts)) << row.name << ": the moment did not come:\n"
                                                   << run.seen().toStdString();
    const QList<pid_t> package = packageProcesses(kPackage);
    run.stop(row.signal);
    if (row.moment == Moment::Second) {
        // The stopped update manager is gone, and the operator presses the key again while the
        // agent records the outcome (the controller answers slowly).
        ASSERT_EQ(m_sim.control("rest.delay 400 60"), "ok");
        ASSERT_TRUE(zuvotest::waitFor([] { return updateManagersAlive() == 0; }, kRunLimit));
        ::usleep(100000);
        run.stop(row.signal);
    }
    const int code = run.waitEnd(kRunLimit);
    const QByteArray seen = run.seen();
    EXPECT_EQ(code, row.exitCode) << row.name << ":\n"
                                  << seen.toStdString() << "\nthe agent's log ends:\n"
                                  << agentLog("zuvo").right(3000).toStdString();
    if (row.text == nullptr) {
        EXPECT_TRUE(logHas("zuvo", "A console line could not be written")) << row.name;
    } else {
        EXPECT_TRUE(seen.contains(row.text)) << row.name << ":\n" << seen.toStdString();
    }
    EXPECT_EQ(status(row), row.status) << row.name << ":\n" << seen.toStdString();
    if (row.command == Command::Deploy && row.moment == Moment::Before) {
        EXPECT_EQ(deployRuns(), deploysBefore) << "no deploy run started";
    }

    if (row.signal == SIGKILL) {
        // The agent alone is gone; its tool, in a group of its own, runs on.
        if (row.command == Command::Queued) {
            EXPECT_TRUE(anyAlive(package));
            RunResult held = zuvotest::run(kInstalled, argumentsOf(row.command), kRunLimit);
            EXPECT_EQ(held.exitCode, 1);
            EXPECT_TRUE(held.out.contains("Component fw_2.0.zip is still being installed by an "
                                          "earlier run; try again later"))
                << held.out.toStdString();
            EXPECT_EQ(status(row), "InProgress");
            EXPECT_TRUE(anyAlive(package)) << "left to its run";
            EXPECT_EQ(packageRuns(), 1) << "never run beside itself";
            ASSERT_FALSE(package.isEmpty());
            ::kill(-package.first(), SIGKILL);
            ASSERT_TRUE(zuvotest::waitFor([&] { return !anyAlive(package); }, kRunLimit));
            const RunResult after = zuvotest::run(kInstalled, argumentsOf(row.command), kRunLimit);
            EXPECT_EQ(status(row), "Exception") << after.out.toStdString();
            EXPECT_EQ(text(page(m_sim, m_item)["Result"], "MessageId"), "UpdateFailed");
            EXPECT_EQ(packageRuns(), 1);
        } else if (row.command == Command::Verify) {
            verifyAfterTheAgentWasKilled();
        } else {
            EXPECT_GT(updateManagersAlive(), 0);
            // The process list shows it: the next deploy leaves the request to it.
            zuvotest::setSimState("ps", "processes", kListedUpdateManager);
            const RunResult held = zuvotest::run(kInstalled, {"-deploy"}, kRunLimit);
            EXPECT_TRUE(held.out.contains("Current deploy status is Installing. Deployment not "
                                          "allowed"))
                << held.out.toStdString();
            EXPECT_TRUE(logHas("zuvo", "KORM is running; recovery waits"));
            EXPECT_GT(updateManagersAlive(), 0) << "left to its run";
            // It ends by itself; the next deploy records what it reported.
            zuvotest::KormTool::setState("release", "");
            ASSERT_TRUE(zuvotest::waitFor([] { return updateManagersAlive() == 0; }, kRunLimit));
            zuvotest::setSimState("ps", "processes", "1 /sbin/init\n");
            const RunResult after = zuvotest::run(kInstalled, {"-deploy"}, kRunLimit);
            EXPECT_EQ(requestStatus(m_sim), "InstalledPendingReboot") << after.out.toStdString();
            EXPECT_FALSE(QFileInfo::exists(kInstallingBackup)) << "consumed by the restore";
        }
        return;
    }

    // Nothing is left running, and the next command meets a decided request.
    EXPECT_EQ(updateManagersAlive(), 0) << row.name;
    EXPECT_FALSE(anyAlive(package)) << row.name;
    if (row.command == Command::Deploy || row.command == Command::DeployReboot) {
        EXPECT_FALSE(QFileInfo::exists(kInstallingBackup)) << "consumed by the restore";
    }
    if (row.command == Command::DeployReboot) {
        for (const QString& call : zuvotest::simCalls("esxcli"))
            EXPECT_FALSE(call.startsWith("system shutdown reboot")) << call.toStdString();
    }
    if (row.command == Command::Stage) {
        EXPECT_FALSE(page(m_sim, kDvd)["Inserted"].asBool()) << "the image is ejected";
    }
    if (row.command == Command::Queued) {
        EXPECT_TRUE(text(page(m_sim, m_item), "ResultLog")
                        .contains(QString("The agent received signal %1").arg(row.signal)))
            << pages::compact(page(m_sim, m_item));
        if (row.moment == Moment::Before) {
            EXPECT_EQ(packageRuns(), 0) << "the package never started";
        }
    }
    const bool verify = row.command == Command::Verify;
    const RunResult next =
        zuvotest::run(kInstalled,
                      row.command == Command::Queued ? argumentsOf(row.command)
                                                     : QStringList{verify ? "-verify" : "-deploy"},
                      kRunLimit);
    EXPECT_FALSE(next.out.contains("status is Installing") ||
                 next.out.contains("status is Staging") ||
                 next.out.contains("when verification is in progress"))
        << next.out.toStdString();
    if (row.command == Command::Queued) {
        EXPECT_EQ(status(row), row.status) << "not taken up again";
        EXPECT_EQ(packageRuns(), row.moment == Moment::Before ? 0 : 1);
    } else if (row.command == Command::Stage ||
               QString(row.status) == QLatin1String("InstallFailed")) {
        EXPECT_TRUE(next.out.contains(QString("status is %1").arg(row.status).toUtf8()))
            << next.out.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(EachKeyAndMoment, StopSignals, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

namespace
{

// Two VERIFY runs started together, at terminals of their own, the controller slowed so that
// both read the mark before either writes it.
class VerifyBesideItself : public StopSignals
{
};

} // namespace

TEST_F(VerifyBesideItself, OnlyOneRunsTheToolAndTheOtherIsRefusedAsInProgress)
{
    START_DEPLOY_WORLD(m_sim);
    const Row row{"", Command::Verify, SIGINT, Moment::During, Console::Terminal, false, 0, "", ""};
    arrange(row);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(m_sim.control("rest.delay 200 1000"), "ok");
    ConsoleRun first(Console::Terminal, {"-verify"});
    ConsoleRun second(Console::Terminal, {"-verify"});
    ASSERT_TRUE(first.started() && second.started());
    const auto held = [] { return zuvotest::KormTool::values("holdrun").count("waiting"); };
    ASSERT_TRUE(zuvotest::waitFor(
        [&] {
            first.pump();
            second.pump();
            return held() > 0;
        },
        kRunLimit));
    // The other one ends at its gate, while the tool still runs.
    ConsoleRun* refused = nullptr;
    int code = -1;
    zuvotest::waitFor(
        [&] {
            for (ConsoleRun* run : {&first, &second}) {
                code = run->waitEnd(milliseconds(100));
                if (code >= 0) {
                    refused = run;
                    return true;
                }
            }
            return false;
        },
        milliseconds(60000));
    EXPECT_EQ(held(), 1) << "the tool runs once";
    ASSERT_NE(refused, nullptr) << "both passed the gate";
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(refused->seen().contains("Verify command is not allowed when verification is in "
                                         "progress"))
        << refused->seen().toStdString();
    EXPECT_EQ(text(page(m_sim, pages::kRoot), "Verify"), "verifying");

    ASSERT_EQ(m_sim.control("rest.delay 0 0"), "ok");
    zuvotest::KormTool::setState("release", "");
    ConsoleRun& ran = refused == &first ? second : first;
    EXPECT_EQ(ran.waitEnd(kRunLimit), 1);
    // The world's verify pass names components not in effect.
    EXPECT_TRUE(ran.seen().contains("Verification failed")) << ran.seen().toStdString();
    EXPECT_EQ(requestStatus(m_sim), "ActivateFailed");
    EXPECT_EQ(text(page(m_sim, pages::kRoot), "Verify"), "noVerify");
    EXPECT_EQ(held(), 1);
}

namespace
{

// An update manager the kernel holds (a read of a hung mount) or one that runs on after a good
// report, stopped by Ctrl-C or at its deploy limit (8 s through the build's seam program, in the
// agent's place).
struct HeldRow {
    const char* name;
    bool hungRead;
    int limitMs; // 0: the agent's own
    const char* text;
};

const HeldRow kHeldRows[] = {
    {"CtrlCWhileItReadsAHungMount", true, 0,
     "KORM was ended by signal 2; it did not run to its end"},
    {"ItsLimitWhileItReadsAHungMount", true, 8000,
     "KORM process is still running after 6 hour; timeout happened"},
    {"ItsLimitAfterAGoodReport", false, 8000,
     "KORM process is still running after 6 hour; timeout happened"},
};

void PrintTo(const HeldRow& row, std::ostream* os)
{
    *os << row.name;
}

class HeldUpdateManager : public ::testing::TestWithParam<HeldRow>
{
};

} // namespace

TEST_P(HeldUpdateManager, EndsTheDeployWithinItsBound)
{
    const HeldRow row = GetParam();
    VexaSim sim;
    START_DEPLOY_WORLD(sim);
    HangingMount mount("/var/tmp/hung");
    if (row.hungRead && !mount.mounted())
        GTEST_SKIP() << "FUSE is not usable here: " << mount.error().toStdString();
    ASSERT_TRUE(installAgent(toolTrust()));
    if (row.limitMs > 0) {
        QFile::remove(kInstalled);
        ASSERT_TRUE(QFile::copy(buildDir() + "/tests/zuvo-limits-driver", kInstalled));
        QFile::setPermissions(kInstalled, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("ZUVO_DRIVER_DEPLOY_LIMIT_MS", QByteArray::number(row.limitMs));
    }
    stagedBaseline(sim, kComponents);
    deployReport("1", {{"a.scexe", true}, {"b.scexe", true}});
    if (row.hungRead) {
        zuvotest::KormTool::setState("readpath", mount.filePath().toUtf8());
    } else {
        zuvotest::KormTool::setState("hang", "");
    }

    ConsoleRun run(Console::Terminal, {"-deploy"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(zuvotest::waitFor(
        [&] {
            run.pump();
            return row.hungRead ? mount.readsTaken() >= 1
                                : zuvotest::KormTool::values("hang").contains("yes");
        },
        kRunLimit))
        << run.seen().toStdString();
    QElapsedTimer clock;
    clock.start();
    if (row.limitMs == 0)
        run.stop(SIGINT);
    const int code = run.waitEnd(kRunLimit);
    const qint64 took = clock.elapsed();
    const QByteArray seen = run.seen();
    qunsetenv("ZUVO_DRIVER_DEPLOY_LIMIT_MS");
    mount.abort();
    EXPECT_EQ(code, 1) << seen.toStdString();
    // The group's TERM, 2 s of grace, SIGKILL and 5 s for the reap; the limit before them.
    EXPECT_LT(took, row.limitMs + 15000) << seen.toStdString();
    EXPECT_TRUE(seen.contains(row.text)) << seen.toStdString();
    EXPECT_FALSE(seen.contains("Deployment successful")) << seen.toStdString();
    EXPECT_EQ(requestStatus(sim), "InstallFailed");
    EXPECT_EQ(text(page(sim, pages::kSettingsPage), "MessageID"), "KORMDeploymentFailed");
    if (row.hungRead) {
        EXPECT_TRUE(logHas("zuvo", "it is held in the kernel and is reaped later"));
    }
    EXPECT_TRUE(zuvotest::waitFor([] { return updateManagersAlive() == 0; }, milliseconds(20000)));
}

INSTANTIATE_TEST_SUITE_P(StopSignalsE2E, HeldUpdateManager, ::testing::ValuesIn(kHeldRows),
                         [](const ::testing::TestParamInfo<HeldRow>& info) {
                             return std::string(info.param.name);
                         });
