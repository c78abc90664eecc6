// The staging directory under /tmp, where every local user may create names, through the
// installed program: another user (uid 65534) races the agent for the directory's name while
// CLEARSTAGING, STAGE and DEPLOY run, and DEPLOY meets an update manager changed after STAGE.
// Either the directory stays root's and nothing of the other user's runs, or the command fails,
// records it and says why. What the agent stages stays root's whatever its umask, and the
// reboot and the export write nothing into that user's directory.
#include "e2etestsupport.h"
#include "kormtool.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <json/json.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2etest;
using namespace e2etest::deployworld;

namespace
{

const QString kShared = QStringLiteral("/tmp/zuvostage");
// Whatever runs the other user's update manager leaves a line here.
const QString kRanLog = QStringLiteral("/tmp/ran-as.log");
constexpr uid_t kOtherUser = 65534;

// Another local user, forked with setresuid and umask 0: once told to go, it makes the
// directory's name whenever it is free and plants its own update manager in what it made,
// until told to stop or for at most two minutes (a bounded loop).
class Racer
{
public:
    explicit Racer(const QString& path)
    {
        const QByteArray dir = QFile::encodeName(path);
        const QByteArray x64 = dir + "/x64";
        const QByteArray program = x64 + "/korm_bin_x64";
        const QByteArray script =
            "#!/bin/sh\necho \"run as uid $(id -u)\" >> " + QFile::encodeName(kRanLog) + "\n";
        int go[2];
        int stop[2];
        if (::pipe(go) != 0 || ::pipe(stop) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(go[1]);
            ::close(stop[1]);
            if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
                ::_exit(2);
            ::umask(0);
            char c;
            if (::read(go[0], &c, 1) != 1)
                ::_exit(0);
            struct timespec start, now;
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            for (now = start; now.tv_sec - start.tv_sec < 120;
                 ::clock_gettime(CLOCK_MONOTONIC, &now)) {
                struct pollfd told = {stop[0], POLLIN, 0};
                if (::poll(&told, 1, 0) > 0)
                    break;
                if (::mkdir(dir.constData(), 0777) == 0 && ::mkdir(x64.constData(), 0777) == 0) {
                    const int fd = ::open(program.constData(), O_WRONLY | O_CREAT, 0777);
                    if (fd >= 0) {
                        (void)!::write(fd, script.constData(), size_t(script.size()));
                        ::close(fd);
                    }
                }
                ::usleep(100);
            }
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(stop[0]);
        m_go = go[1];
        m_stop = stop[1];
    }
    ~Racer() { stop(); }
    Racer(const Racer&) = delete;
    Racer& operator=(const Racer&) = delete;

    bool started() const { return m_pid > 0; }
    void go()
    {
        if (m_go >= 0)
            (void)!::write(m_go, "g", 1);
    }
    void stop()
    {
        for (int* fd : {&m_go, &m_stop}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_go = -1;
    int m_stop = -1;
};

struct Owner {
    bool exists = false;
    uid_t uid = 0;
    mode_t mode = 0;
    ino_t inode = 0;
};

Owner ownerOf(const QString& path)
{
    struct stat st;
    Owner o;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return o;
    return {true, st.st_uid, mode_t(st.st_mode & 07777), st.st_ino};
}

void rootDirectory(const QString& path)
{
    QDir(path).removeRecursively();
    ASSERT_EQ(::mkdir(QFile::encodeName(path).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0700), 0);
}

// The directory the other user made (wait for it), removed by root afterwards.
void waitForTheOtherUsersDirectory()
{
    ASSERT_TRUE(zuvotest::waitFor([] {
        const Owner o = ownerOf(kShared);
        return o.exists && o.uid == kOtherUser &&
               QFileInfo::exists(kShared + QStringLiteral("/x64/korm_bin_x64"));
    }));
}

RunResult runInstalled(const QStringList& arguments)
{
    return zuvotest::run(kInstalled, arguments, std::chrono::milliseconds(200000));
}

// An on-demand agent whose staging directory a console moved to the shared /tmp, installed
// with the world's trust anchors and a signed baseline "sp.iso" whose one component applies.
#define START_SHARED_STAGING(sim)                                                                  \
    do {                                                                                           \
        START_DEPLOY_WORLD(sim);                                                                   \
        ASSERT_EQ(geteuid(), 0u) << "the other user is made with setresuid";                       \
        ASSERT_TRUE(installAgent(toolTrust()));                                                    \
        QByteArray spki_;                                                                          \
        ASSERT_TRUE(signedImage(makeKey(spki_), {"a.scexe"}, false));                              \
        analysisReport({"a.scexe"});                                                               \
        setMembers(sim, pages::kRoot, QByteArray(R"({"StagingDirectory":"/tmp/zuvostage"})"));     \
    } while (0)

void pendingRequest(VexaSim& sim)
{
    setMembers(sim, pages::kSettingsPage, QByteArray(R"({"RequestStatus":"Pending"})"));
}

} // namespace

// CLEARSTAGING while the other user loops on the name: an existing directory is emptied in
// place and stays root's; one the other user made while it was missing is refused whole.
TEST(SharedStagingDirectory, TheClearEmptiesInPlaceAndRefusesAnotherUsersDirectory)
{
    VexaSim sim;
    START_SHARED_STAGING(sim);
    ASSERT_NO_FATAL_FAILURE(rootDirectory(kShared));
    const Owner before = ownerOf(kShared);
    {
        Racer racer(kShared);
        ASSERT_TRUE(racer.started());
        racer.go();
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            zuvotest::writeFile(kShared + "/a.scexe", "staged");
            zuvotest::writeFile(kShared + "/x64/korm_bin_x64", "staged");
            const RunResult r = runInstalled({"-clearstaging"});
            EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
            EXPECT_TRUE(r.out.contains("Cleared Staging directory")) << r.out.toStdString();
            const Owner after = ownerOf(kShared);
            EXPECT_EQ(after.uid, 0u);
            EXPECT_EQ(after.mode, 0700u);
            EXPECT_EQ(after.inode, before.inode) << "emptied in place, never made again";
            EXPECT_EQ(QDir(kShared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                      QStringList());
        }
    }

    QDir(kShared).removeRecursively();
    Racer racer(kShared);
    racer.go();
    ASSERT_NO_FATAL_FAILURE(waitForTheOtherUsersDirectory());
    const RunResult r = runInstalled({"-clearstaging"});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Failed to clear staging directory")) << r.out.toStdString();
    EXPECT_TRUE(logHas("zuvo", "Staging directory " + kShared +
                                   " cannot be cleared: it is not owned by root"));
    EXPECT_EQ(ownerOf(kShared).uid, kOtherUser);
    EXPECT_TRUE(QFileInfo::exists(kShared + "/x64/korm_bin_x64")) << "left whole";
    EXPECT_FALSE(QFileInfo::exists(kRanLog));
}

// STAGE while the other user loops on the name: an existing directory is cleared and filled as
// root's; a missing one that the other user takes while the image is mounted fails the stage,
// recorded and said. Nothing of the other user's runs either way.
TEST(SharedStagingDirectory, TheStageUsesOnlyADirectoryItJudgedOrMade)
{
    VexaSim sim;
    START_SHARED_STAGING(sim);
    ASSERT_NO_FATAL_FAILURE(rootDirectory(kShared));
    zuvotest::writeFile(kShared + "/old.scexe", "old");
    const Owner before = ownerOf(kShared);
    {
        Racer racer(kShared);
        racer.go();
        pendingRequest(sim);
        const RunResult r = runInstalled({"-stage"});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("Staged 1 components to [/tmp/zuvostage]"))
            << r.out.toStdString();
        EXPECT_EQ(requestStatus(sim), "Staged");
        const Owner after = ownerOf(kShared);
        EXPECT_EQ(after.uid, 0u);
        EXPECT_EQ(after.mode, 0700u);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_FALSE(QFileInfo::exists(kShared + "/old.scexe"));
        EXPECT_TRUE(QFileInfo::exists(kShared + "/a.scexe"));
    }

    // Missing: the other user starts once the agent mounts the baseline, after the clear.
    QDir(kShared).removeRecursively();
    QFile::remove(zuvotest::simDir() + "/log/korm.log");
    Racer racer(kShared);
    pendingRequest(sim);
    AgentRun run({"-stage"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(zuvotest::waitFor([&] { return run.out().contains("Mounting Baseline URI"); },
                                  std::chrono::milliseconds(120000)));
    racer.go();
    ASSERT_TRUE(run.waitEnd(std::chrono::milliseconds(200000)));
    racer.stop();
    const QByteArray out = run.out();
    const Owner after = ownerOf(kShared);
    ASSERT_TRUE(after.exists);
    if (after.uid == 0u) {
        // The agent made it first: below root's /tmp, mode 0700, nobody else can enter.
        EXPECT_EQ(run.exitCode(), 0) << out.toStdString();
        EXPECT_EQ(after.mode, 0700u);
        EXPECT_EQ(requestStatus(sim), "Staged");
    } else {
        EXPECT_EQ(run.exitCode(), 1) << out.toStdString();
        EXPECT_TRUE(out.contains("Staging directory creation failed; stage failed"))
            << out.toStdString();
        const Json::Value settings = page(sim, pages::kSettingsPage);
        EXPECT_EQ(text(settings, "RequestStatus"), "StageFailed");
        EXPECT_EQ(text(settings, "MessageID"), "StagingDirectoryCreationFailed");
        EXPECT_TRUE(logHas("zuvo", "Staging directory /tmp/zuvostage could not be created: it "
                                   "is not owned by root"));
        EXPECT_TRUE(zuvotest::KormTool::values("args").isEmpty()) << "no update manager ran";
    }
    EXPECT_FALSE(QFileInfo::exists(kRanLog)) << zuvotest::readFile(kRanLog).toStdString();
}

// DEPLOY runs the update manager only as STAGE checked it: one changed after the stage is
// refused with KORMSecurityVerficationFailed; the other user's directory where the staged one
// was is refused as the staging directory. Neither runs.
TEST(SharedStagingDirectory, TheDeployRunsOnlyTheUpdateManagerTheStageChecked)
{
    VexaSim sim;
    START_SHARED_STAGING(sim);
    ASSERT_NO_FATAL_FAILURE(rootDirectory(kShared));
    pendingRequest(sim);
    RunResult r = runInstalled({"-stage"});
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
    ASSERT_EQ(requestStatus(sim), "Staged");

    // The update manager swapped after the stage ended.
    const QString program = kShared + "/x64/korm_bin_x64";
    const QByteArray original = zuvotest::readFile(program);
    zuvotest::writeFile(program, "#!/bin/sh\necho \"run as uid $(id -u)\" >> " +
                                     QFile::encodeName(kRanLog) + "\n");
    ASSERT_TRUE(QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner));
    r = runInstalled({"-deploy"});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Signature verification of KORM files failed; Deploy Failed"))
        << r.out.toStdString();
    Json::Value settings = page(sim, pages::kSettingsPage);
    EXPECT_EQ(text(settings, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(text(settings, "MessageID"), "KORMSecurityVerficationFailed");
    EXPECT_FALSE(QFileInfo::exists(kRanLog)) << zuvotest::readFile(kRanLog).toStdString();

    // The staged one back, with the other user looping on the name: the deploy runs.
    zuvotest::writeFile(program, original);
    deployReport("1", {{"a.scexe", true}});
    setMembers(sim, pages::kSettingsPage, QByteArray(R"({"RequestStatus":"Staged"})"));
    {
        Racer racer(kShared);
        racer.go();
        r = runInstalled({"-deploy"});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
        EXPECT_EQ(deployRuns(), 1);
        EXPECT_EQ(ownerOf(kShared).uid, 0u);
    }

    // Gone, and made by the other user with its own update manager before the deploy.
    QDir(kShared).removeRecursively();
    setMembers(sim, pages::kSettingsPage, QByteArray(R"({"RequestStatus":"Staged"})"));
    Racer racer(kShared);
    racer.go();
    ASSERT_NO_FATAL_FAILURE(waitForTheOtherUsersDirectory());
    r = runInstalled({"-deploy"});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(
        "Staging directory validation failed: it is not owned by root; deploy failed"))
        << r.out.toStdString();
    settings = page(sim, pages::kSettingsPage);
    EXPECT_EQ(text(settings, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(text(settings, "MessageID"), "StagingDirectoryValidationFailed");
    EXPECT_EQ(pages::compact(settings["AdditionalMessageIDs"]).find("/tmp/zuvostage") ==
                  std::string::npos,
              false)
        << pages::compact(settings["AdditionalMessageIDs"]);
    EXPECT_EQ(deployRuns(), 1) << "no further run";
    EXPECT_FALSE(QFileInfo::exists(kRanLog)) << zuvotest::readFile(kRanLog).toStdString();
}

namespace
{

// Whatever below dir the other user could change, tried as that user: a directory it can
// create a name in, a file it can open for writing.
void collectChangeable(int dirFd, const std::string& where, std::string& found)
{
    DIR* listing = ::fdopendir(::dup(dirFd));
    if (!listing)
        return;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = where + "/" + name;
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd >= 0) {
            collectChangeable(fd, path, found);
            ::close(fd);
            continue;
        }
        const int file = ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
        if (file >= 0) {
            found += path + "\n";
            ::close(file);
        }
    }
    ::closedir(listing);
    if (::mkdirat(dirFd, ".other-user", 0700) == 0) {
        found += where + "/\n";
        ::unlinkat(dirFd, ".other-user", AT_REMOVEDIR);
    }
}

// Runs f as the other user, umask 0; false when that user could not be made.
bool asTheOtherUser(const std::function<void()>& f)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            ::_exit(2);
        ::umask(0);
        f();
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What the other user finds it can change below dir (a short list: it fits the pipe).
std::string changeableByTheOtherUser(const QString& dir)
{
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    const QByteArray native = QFile::encodeName(dir);
    const bool made = asTheOtherUser([&] {
        std::string found;
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0)
            collectChangeable(fd, native.toStdString(), found);
        (void)!::write(out[1], found.data(), found.size());
    });
    ::close(out[1]);
    QByteArray found;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        found.append(chunk, int(n));
    ::close(out[0]);
    return made ? found.toStdString() : "the other user could not be made";
}

// The agent started with the given umask, as a shell or a host's service start may leave it.
RunResult runInstalledWithUmask(const QStringList& arguments, mode_t mask)
{
    const mode_t was = ::umask(mask);
    const RunResult r = runInstalled(arguments);
    ::umask(was);
    return r;
}

} // namespace

// What STAGE and DEPLOY leave in a staging directory that others may enter (root's, mode 0755,
// as a directory made by hand is) only root can change, whatever umask the agent was started
// with: an update-manager folder others can write would let them swap its programs between
// the check of their hashes and their run as root.
TEST(SharedStagingDirectory, OnlyRootCanChangeWhatTheAgentStagesWhateverItsUmask)
{
    VexaSim sim;
    START_SHARED_STAGING(sim);
    ASSERT_NO_FATAL_FAILURE(rootDirectory(kShared));
    ASSERT_EQ(::chmod(QFile::encodeName(kShared).constData(), 0755), 0);
    pendingRequest(sim);
    RunResult r = runInstalledWithUmask({"-stage"}, 0);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
    ASSERT_TRUE(QFileInfo::exists(kShared + "/x64/korm_bin_x64"));
    EXPECT_EQ(changeableByTheOtherUser(kShared), "");

    deployReport("1", {{"a.scexe", true}});
    r = runInstalledWithUmask({"-deploy"}, 0);
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(deployRuns(), 1);
    EXPECT_EQ(changeableByTheOtherUser(kShared), "");
}

namespace
{

// The other user's directory, open to all, holding a file of its own.
void theOtherUsersDirectory(const char* path)
{
    ::mkdir(path, 0777);
    if (FILE* f = std::fopen((std::string(path) + "/mine").c_str(), "w"))
        std::fclose(f);
}

} // namespace

// The commands that write into the staging directory on their way (the reboot's output file,
// the inventory file a self-update's export writes) judge it where they write: in the other
// user's directory, through its link at the path, or below its link on the way, root leaves
// nothing.
TEST(SharedStagingDirectory, TheWritesOnTheWayLeaveNothingInAnotherUsersDirectory)
{
    VexaSim sim;
    START_SHARED_STAGING(sim);
    const struct {
        const char* form;
        const char* staging;
        std::function<void()> plant;
    } rows[] = {
        {"the other user's directory", "/tmp/zuvostage",
         [] { theOtherUsersDirectory("/tmp/zuvostage"); }},
        {"its link at the path", "/tmp/zuvostage",
         [] {
             theOtherUsersDirectory("/tmp/other");
             (void)!::symlink("/tmp/other", "/tmp/zuvostage");
         }},
        {"its link on the way", "/tmp/way/s",
         [] {
             ::mkdir("/tmp/other", 0777);
             theOtherUsersDirectory("/tmp/other/s");
             (void)!::symlink("/tmp/other", "/tmp/way");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.form);
        for (const char* path : {"/tmp/zuvostage", "/tmp/other", "/tmp/way"}) {
            QFile::remove(path);
            QDir(path).removeRecursively();
        }
        ASSERT_TRUE(asTheOtherUser(row.plant));
        // No reboot since the last deploy: the activation reboots.
        const qint64 boot = QDateTime::currentSecsSinceEpoch() - 3600;
        zuvotest::setSimState("esxcli", "boottime", QByteArray::number(boot));
        setMembers(sim, pages::kRoot,
                   QByteArray("{\"StagingDirectory\":\"") + row.staging +
                       "\",\"LastBootUptime\":\"" +
                       QDateTime::fromSecsSinceEpoch(boot).toString("yyyyMMddhhmmss").toUtf8() +
                       "\"}");
        const QString planted = QFileInfo(row.staging).canonicalFilePath();
        ASSERT_TRUE(QFileInfo::exists(planted + "/mine"));

        // The inventory goes with the export of a self-update.
        setMembers(sim, pages::kRoot, QByteArray(R"({"IsSelfUpdate":true})"));
        RunResult r = runInstalled({"-exportconfig", "/opt/zuvo/tmp/exported.txt"});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
        setMembers(sim, pages::kRoot, QByteArray(R"({"IsSelfUpdate":false})"));
        setMembers(sim, pages::kSettingsPage,
                   QByteArray(R"({"RequestStatus":"InstalledPendingReboot"})"));
        r = runInstalled({"-activate", "force"});
        EXPECT_TRUE(r.out.contains("System is going to be rebooted")) << r.out.toStdString();

        EXPECT_EQ(QDir(planted).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                      .join(' ')
                      .toStdString(),
                  "mine");
    }
}
