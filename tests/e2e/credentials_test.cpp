// Controller credentials on the command line: SET checks them against the controller and
// stores them for the service, a missing password is asked for without echo, and no password
// is left in a log, on the console or in the process's command line.
#include "e2etestsupport.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace e2etest;

namespace
{

const QString kDetails = kVitalDir + QStringLiteral("/CZUVOVexaDetails.json");
const QString kRefused =
    QStringLiteral("Vexa cannot be accessed with the username and password supplied.");
const QString kSaved = QStringLiteral("Successfully saved Vexa credentials. Use the command zuvo "
                                      "-clearvexacreds to clear stored Vexa credentials.");
const QString kPrompt = QStringLiteral("Provide Vexa password for Vexa username: ");

QStringList outputLines(const RunResult& r)
{
    return QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
}

int modeOf(const QString& path)
{
    struct stat st {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A password the test's end scan looks for everywhere (the agent's files, the stand-ins' files
// and logs, syslog, the black-box log), with what the agent showed on a terminal or a pipe
// of this test's own making.
void expectNowhere(const QByteArray& secret, const QByteArray& console)
{
    zuvotest::registerSecret(QStringLiteral("password"), secret);
    zuvotest::recordConsole(QStringLiteral("agent run by the test"), console);
}

// The agent on a terminal of its own: once it asks with the prompt and has turned the echo
// off, the answer is typed. All the terminal showed, and the exit code.
struct TerminalRun {
    bool started = false;
    int exitCode = -1;
    QByteArray shown;
    bool echoWasOff = false;
};

// A pseudo-terminal pair; the sandbox's /dev has the pty multiplexer only inside /dev/pts.
bool openTerminal(int& master, int& slave)
{
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0)
        return true;
    master = ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return false;
    const char* name =
        (::grantpt(master) == 0 && ::unlockpt(master) == 0) ? ::ptsname(master) : nullptr;
    slave = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
    if (slave < 0) {
        ::close(master);
        return false;
    }
    return true;
}

TerminalRun runOnTerminal(const QStringList& arguments, const QByteArray& prompt,
                          const QByteArray& answer)
{
    TerminalRun r;
    int master = -1;
    int slave = -1;
    if (!openTerminal(master, slave))
        return r;
    const QByteArray program = QFile::encodeName(agentPath());
    QList<QByteArray> args{program};
    for (const QString& a : arguments)
        args << a.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    r.started = true;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        ::close(slave);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);
    bool answered = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (!answered && r.shown.contains(prompt)) {
            struct termios t {
            };
            if (::tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO)) {
                r.echoWasOff = true;
                (void)::write(master, answer.constData(), size_t(answer.size()));
                answered = true;
            }
        }
        struct pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the agent and its terminal are gone
        r.shown.append(buffer, int(n));
    }
    ::close(master);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    return r;
}

} // namespace

TEST(Credentials, SetChecksStoresAndHandsThemToTheRunningService)
{
    VexaSim sim;
    START_E2E_WITH(sim, highSecurityProfile());

    // A refused password stores nothing.
    RunResult r = runAgent({"-set", "VEXAUSERNAME=zuvo", "VEXAPASSWORD=Wr0ngPw"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(outputLines(r).contains(kRefused)) << r.out.toStdString();
    EXPECT_FALSE(outputLines(r).contains(kSaved));
    EXPECT_TRUE(logHas("zuvo", kRefused));
    EXPECT_EQ(jsonObject(zuvotest::readFile(kDetails)).value("username").toString(), "");
    EXPECT_EQ(jsonObject(zuvotest::readFile(kDetails)).value("password").toString(), "");
    expectNowhere("Wr0ngPw", r.out);

    // The right one, with the service running: stored 0600, isread false until the service's
    // next tick takes them up.
    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start(agentPath(), {"/svc"});
    ASSERT_TRUE(service.waitForStarted(10000));
    ASSERT_TRUE(zuvotest::waitFor([] { return logHas("zuvoservice", "Starting polling loop"); }));
    const int takeUpsBefore =
        agentLog("zuvoservice").count(cryptotest::squeezed("Successfully set the isread flag"));

    r = runAgent({"-set", "VEXAUSERNAME=zuvo", "VEXAPASSWORD=zuvo-pass"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(outputLines(r).contains(kSaved)) << r.out.toStdString();
    EXPECT_TRUE(logHas("zuvo", kSaved));
    const QJsonObject stored = jsonObject(zuvotest::readFile(kDetails));
    EXPECT_EQ(stored.value("username").toString(), "zuvo");
    EXPECT_FALSE(stored.value("password").toString().isEmpty());
    EXPECT_EQ(modeOf(kDetails), 0600);

    EXPECT_TRUE(zuvotest::waitFor(
        [&] {
            return agentLog("zuvoservice")
                       .count(cryptotest::squeezed("Successfully set the isread flag to true")) >
                   takeUpsBefore;
        },
        std::chrono::milliseconds(60000)))
        << agentLog("zuvoservice").right(2000).toStdString();
    EXPECT_TRUE(zuvotest::waitFor(
        [] { return jsonObject(zuvotest::readFile(kDetails)).value("isread").toBool(false); },
        std::chrono::milliseconds(60000)));
    ::kill(pid_t(service.processId()), SIGTERM);
    ASSERT_TRUE(service.waitForFinished(30000));
    expectNowhere("zuvo-pass", r.out);
}

TEST(Credentials, AMissingPasswordIsAskedForWithoutEcho)
{
    VexaSim sim;
    START_E2E_WITH(sim, highSecurityProfile());
    const TerminalRun r =
        runOnTerminal({"-set", "VEXAUSERNAME=zuvo"}, kPrompt.toUtf8(), "zuvo-pass\n");
    if (!r.started)
        GTEST_SKIP() << "no pseudo-terminal in this sandbox";
    EXPECT_TRUE(r.echoWasOff) << r.shown.constData();
    EXPECT_TRUE(r.shown.contains(kSaved.toUtf8())) << r.shown.constData();
    EXPECT_EQ(jsonObject(zuvotest::readFile(kDetails)).value("username").toString(), "zuvo");
    expectNowhere("zuvo-pass", r.shown);
}

// Passwords holding a blank, given with SET, after "-installer" and in an invalid line.
TEST(Credentials, APasswordHoldingABlankIsShownMaskedWhole)
{
    VexaSim sim;
    START_E2E(sim);
    const struct {
        QStringList arguments;
        QString logged;
    } cases[] = {
        {{"-set VEXAUSERNAME=zuvo VEXAPASSWORD=Qz9 Kw7x"},
         "Arguments=-set VEXAUSERNAME=zuvo VEXAPASSWORD=<********>"},
        {{"-installer", "-set", "VEXAUSERNAME=zuvo", "VEXAPASSWORD=Qz9 Kw7x"},
         "Detected Installer parameter, truncating it to -set VEXAUSERNAME=zuvo "
         "VEXAPASSWORD=<********>"},
        {{"set", "VEXAPASSWORD=Qz9 Kw7x"}, "Command set VEXAPASSWORD=<********> is invalid"},
    };
    for (const auto& c : cases) {
        const RunResult r = runAgent(c.arguments);
        EXPECT_EQ(r.exitCode, 1) << c.logged.toStdString();
        EXPECT_TRUE(logHas("zuvo", c.logged)) << c.logged.toStdString() << "\n"
                                              << agentLog("zuvo").right(3000).toStdString();
        for (const QByteArray& part : {QByteArray("Qz9"), QByteArray("Kw7x")})
            expectNowhere(part, r.out + r.err);
    }
}

// While the agent waits for an answer, its command line shows the password's name only.
TEST(Credentials, TheCommandLineNoLongerHoldsThePassword)
{
    VexaSim sim;
    START_E2E(sim);
    QProcess agent;
    agent.start(agentPath(), {"-status", "VEXAPASSWORD=Vv8mm", "VEXACERTIFICATE=/etc/hostname"});
    ASSERT_TRUE(agent.waitForStarted(10000));
    QByteArray shown;
    ASSERT_TRUE(zuvotest::waitFor(
        [&] {
            agent.waitForReadyRead(100);
            shown += agent.readAllStandardOutput();
            return shown.contains("Enter private key path :");
        },
        std::chrono::milliseconds(30000)))
        << shown.constData();
    const QByteArray cmdline =
        zuvotest::readFile(QStringLiteral("/proc/%1/cmdline").arg(agent.processId()));
    EXPECT_TRUE(cmdline.contains(QByteArray("VEXAPASSWORD=*****\0", 19)))
        << QString::fromLatin1(cmdline).replace(QChar('\0'), ' ').toStdString();
    EXPECT_FALSE(cmdline.contains("Vv8mm"));
    EXPECT_TRUE(cmdline.contains("VEXACERTIFICATE=/etc/hostname"));
    agent.closeWriteChannel();
    ASSERT_TRUE(agent.waitForFinished(60000));
    shown += agent.readAllStandardOutput();
    expectNowhere("Vv8mm", shown);
}
