// Host operations of the commands against the stand-ins: virtual media, the self-update check
// and its caching, the package manager's version, build markers, free space, the update
// manager's temp directory, console input, markers and the hex dump.
#include "baselineimage.h"
#include "hosttestsupport.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace zuvotest;
using hosttest::HostTest;
using hosttest::logged;
using hosttest::logMessages;

namespace
{

const QString kMountPoint = "/media/wzzuvovmediaiso";

} // namespace

using VirtualMedia = HostTest;

TEST_F(VirtualMedia, MountAndUnmountThroughTheTools)
{
    setSimState("mount", "fixture/sp/readme.txt", "baseline");
    ASSERT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 0);
    EXPECT_EQ(readFile(kMountPoint + "/sp/readme.txt"), QByteArray("baseline"));
    EXPECT_EQ(simCalls("mount"),
              QStringList({"-o ro,nosuid,nodev /dev/sr0 /media/wzzuvovmediaiso"}));
    EXPECT_TRUE(logged("[INFO]", "Mounting virtual media using command [mount -o ro,nosuid,nodev "
                                 "/dev/sr0 /media/wzzuvovmediaiso]"));
    EXPECT_TRUE(logged("[INFO]", "System command completed with return code (0)"));

    writeFile(kMountPoint + "/sp/added.txt", "written while mounted");
    ASSERT_TRUE(CGlobal::unmountVirtualMedia(kMountPoint));
    EXPECT_EQ(simCalls("umount"), QStringList({"/media/wzzuvovmediaiso"}));
    EXPECT_EQ(readFile(simDir() + "/state/mount/fixture/sp/added.txt"),
              QByteArray("written while mounted")); // the stand-in keeps the medium's content
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
    EXPECT_TRUE(QFileInfo("/media").isDir()); // only the mount point itself goes
    EXPECT_TRUE(
        logged("[INFO]", "Unmounting virtual media using command [umount /media/wzzuvovmediaiso]"));
    EXPECT_TRUE(logged("[INFO]", "Unmount command returned 0"));

    ASSERT_EQ(CGlobal::mountIsoImage("/opt/zuvo/tmp/sp.iso"), 0);
    EXPECT_EQ(simCalls("mount").last(),
              QString("-o loop,ro,nosuid,nodev /opt/zuvo/tmp/sp.iso /media/wzzuvovmediaiso"));
    // The line is longer than the log's wrap: its first part.
    EXPECT_FALSE(logMessages("[INFO]")
                     .filter("Mounting ISO using command [mount -o loop,ro,nosuid,nodev "
                             "/opt/zuvo/tmp/sp.iso")
                     .isEmpty());
    EXPECT_TRUE(QFileInfo(kMountPoint + "/sp/readme.txt").exists());
}

TEST_F(VirtualMedia, FailedMountLeavesNoMountPoint)
{
    ASSERT_TRUE(QDir().mkpath("/media/keep"));
    setSimState("mount", "rc", "32");
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 1);
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
    EXPECT_TRUE(QFileInfo("/media/keep").isDir());
    EXPECT_TRUE(logged("[INFO]", "Mount command failed with status [32]"));
    EXPECT_EQ(CGlobal::mountIsoImage("/opt/zuvo/tmp/sp.iso"), 1);
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
}

// A real image is unpacked, whatever the fixture holds, and only emptied again.
TEST_F(VirtualMedia, ImageIsUnpackedAndEmptiedOnUnmount)
{
    BaselineTree tree;
    tree.withKorm = false;
    tree.files["a.scexe"] = "fw";
    ASSERT_FALSE(BaselineImage::buildTree("/var/tmp/tree", tree).isEmpty());
    ASSERT_TRUE(BaselineImage::makeIso("/var/tmp/tree", "/opt/zuvo/tmp/sp.iso"));
    setSimState("mount", "fixture/other.txt", "fixture");
    ASSERT_EQ(CGlobal::mountIsoImage("/opt/zuvo/tmp/sp.iso"), 0);
    EXPECT_EQ(readFile(kMountPoint + "/packages/a.scexe"), "fw");
    EXPECT_TRUE(QFileInfo::exists(kMountPoint + "/packages/bp1.xml"));
    EXPECT_FALSE(QFileInfo::exists(kMountPoint + "/other.txt"));
    ASSERT_TRUE(CGlobal::unmountVirtualMedia(kMountPoint));
    EXPECT_EQ(readFile(simDir() + "/state/mount/fixture/other.txt"), "fixture");
    EXPECT_FALSE(QFileInfo::exists(simDir() + "/state/mount/fixture/packages"));

    // Not an image: refused like a real mount would.
    writeFile("/opt/zuvo/tmp/bad.iso", "not an image");
    EXPECT_EQ(CGlobal::mountIsoImage("/opt/zuvo/tmp/bad.iso"), 1);
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
}

TEST_F(VirtualMedia, FailedUnmountKeepsTheMountPoint)
{
    ASSERT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 0);
    setSimState("umount", "rc", "16");
    EXPECT_FALSE(CGlobal::unmountVirtualMedia(kMountPoint));
    EXPECT_TRUE(QFileInfo(kMountPoint).isDir());
    EXPECT_TRUE(logged("[INFO]", "Unmount command returned 16"));
    // Unmounting what is not mounted fails too.
    QFile::remove(simDir() + "/state/umount/rc");
    EXPECT_FALSE(CGlobal::unmountVirtualMedia("/media/other"));
}

TEST_F(VirtualMedia, CallerTextReachesTheToolAsOneArgument)
{
    const QString device = "/opt/zuvo/tmp/img; touch /opt/zuvo/tmp/injected";
    CGlobal::mountIsoImage(device);
    EXPECT_EQ(simCalls("mount").last(),
              "-o loop,ro,nosuid,nodev " + device + " /media/wzzuvovmediaiso");
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/tmp/injected"));

    // A leading "-" would be read as an option: the path goes in its absolute form.
    ASSERT_TRUE(QDir::setCurrent("/opt/zuvo/tmp"));
    CGlobal::mountVirtualMedia("-oremount");
    EXPECT_EQ(simCalls("mount").last(),
              QString("-o ro,nosuid,nodev /opt/zuvo/tmp/-oremount /media/wzzuvovmediaiso"));
}

using SelfUpdate = HostTest;

TEST_F(SelfUpdate, PackageBuildAgainstTheInstalledRelease)
{
    struct Row {
        const char* package;
        const char* installedRelease;
        bool available;
    } rows[] = {
        {"/opt/zuvo/tmp/stagingdirectory/zuvo-4.6.0-150.linux.x86_64.rpm", "120.esx", true},
        {"zuvo-4.6.1-150.linux.x86_64.rpm", "120.esx", false}, // not the current version
        {"zuvo-4.6.0-120.linux.x86_64.rpm", "120.esx", false}, // same build
        {"zuvo-4.6.0-99.linux.x86_64.rpm", "120", false},
        {"zuvo-4.6.0-121-7.linux.rpm", "120.esx", true},
    };
    for (const Row& row : rows) {
        CGlobal::resetSelfUpdateCheck();
        setSimState("rpm", "packages/zuvo/version", "4.6.0");
        setSimState("rpm", "packages/zuvo/release", row.installedRelease);
        EXPECT_EQ(CGlobal::isSelfUpdateAvailable(row.package), row.available) << row.package;
    }
    EXPECT_TRUE(logged("[INFO]", "Component version is 4.6.0-150 and available Build is 150"));
    EXPECT_TRUE(logged("[INFO]", "Current Component version is 4.6.0 and current Build is 120"));
    EXPECT_EQ(simCalls("rpm").last(), QString("-q --qf %{VERSION}\\n%{RELEASE}\\n zuvo"));
}

TEST_F(SelfUpdate, DecisionIsCachedUntilReset)
{
    const QString package = "zuvo-4.6.0-150.linux.x86_64.rpm";
    ASSERT_TRUE(CGlobal::isSelfUpdateAvailable(package));
    EXPECT_EQ(simCalls("rpm").size(), 1);
    // The answer stands for the run, even for another package and a changed installation.
    setSimState("rpm", "packages/zuvo/release", "200.esx");
    setSimState("rpm", "packages/zuvo/version", "4.6.0");
    EXPECT_TRUE(CGlobal::isSelfUpdateAvailable("zuvo-4.6.0-1.linux.x86_64.rpm"));
    EXPECT_EQ(simCalls("rpm").size(), 1);

    CGlobal::resetSelfUpdateCheck();
    EXPECT_FALSE(CGlobal::isSelfUpdateAvailable(package));
    EXPECT_EQ(simCalls("rpm").size(), 2);
    EXPECT_FALSE(CGlobal::isSelfUpdateAvailable(package));
    EXPECT_EQ(simCalls("rpm").size(), 2);
}

TEST_F(SelfUpdate, UndetectedBuildsAreNotCached)
{
    EXPECT_FALSE(CGlobal::isSelfUpdateAvailable("/opt/zuvo/tmp/other-package-1.rpm"));
    EXPECT_TRUE(logged("[INFO]", "Could not detect the component build numbers"));
    EXPECT_FALSE(CGlobal::isSelfUpdateAvailable("/opt/zuvo/tmp/other-package-1.rpm"));
    EXPECT_EQ(simCalls("rpm").size(), 2);

    // The package manager does not know the agent: installed build 0, checked again next time.
    setSimState("rpm", "removed/zuvo", "");
    EXPECT_FALSE(CGlobal::isSelfUpdateAvailable("zuvo-4.6.0-150.linux.x86_64.rpm"));
    EXPECT_TRUE(logged("[ERROR]", "Failed to run the command rpm -q --qf '%{VERSION}"));
    QFile::remove(simDir() + "/state/rpm/removed/zuvo");
    EXPECT_TRUE(CGlobal::isSelfUpdateAvailable("zuvo-4.6.0-150.linux.x86_64.rpm"));
    EXPECT_EQ(simCalls("rpm").size(), 4);
}

TEST_F(SelfUpdate, PackageManagerVersion)
{
    struct Row {
        const char* version; // nullptr: rpm not installed
        bool atLeast412;
    } rows[] = {{"4.14.3", true}, {"4.12", true}, {"4.11.9", false}, {"5.0", true},
                {"3.99", false},  {"4", false},   {nullptr, false}};
    for (const Row& row : rows) {
        if (row.version) {
            QFile::remove(simDir() + "/state/rpm/removed/rpm");
            setSimState("rpm", "packages/rpm/version", row.version);
        } else {
            QDir(simDir() + "/state/rpm/packages/rpm").removeRecursively();
            setSimState("rpm", "removed/rpm", "");
        }
        EXPECT_EQ(CGlobal::isRpm412OrLater(), row.atLeast412)
            << (row.version ? row.version : "none");
    }
    EXPECT_TRUE(logged("[INFO]", "rpm major version: 4."));
    EXPECT_TRUE(logged("[INFO]", "rpm minor version: 14."));
    EXPECT_EQ(simCalls("rpm").first(), QString("-q --qf %{VERSION} rpm"));
}

TEST_F(SelfUpdate, CurrentVersion)
{
    struct Row {
        const char* version;
        bool current;
    } rows[] = {{"4.6.0", true},  {"4.6.0-77", true}, {"4.6", true},    {"4.6.1", false},
                {"4.7.0", false}, {"5.0", false},     {"4.5.9", false}, {"3.9.9", false},
                {"", false},      {"x.y.z", false}};
    for (const Row& row : rows)
        EXPECT_EQ(CGlobal::isCurrentVersion(row.version), row.current) << row.version;
}

using BuildMarkers = HostTest;

TEST_F(BuildMarkers, BuildAbove799MeansTheDebrandedManager)
{
    struct Row {
        QStringList files;
        int result;
        QStringList versions;
    } rows[] = {
        {{"wzkorm801_b12.txt"}, KORMDebrandedVersion, {"801"}},
        {{"wzkorm799_b5.txt"}, KORMPreviousVersion, {"799"}},
        {{}, KORMPreviousVersion, {}},
        {{"WZKORM801_B1.TXT"}, KORMPreviousVersion, {}}, // listed, but "korm" is case-sensitive
        {{"wzkorm799_b5.txt", "wzkorm800_b1.txt", "notes.txt"},
         KORMDebrandedVersion,
         {"799", "800"}},
    };
    int i = 0;
    for (const Row& row : rows) {
        const QString dir = QString("/opt/zuvo/tmp/staging%1").arg(i++);
        ASSERT_TRUE(QDir().mkpath(dir));
        for (const QString& f : row.files)
            writeFile(dir + "/" + f, "build");
        QStringList versions = {"stale"};
        EXPECT_EQ(CGlobal::readKORMVersion(dir, versions), row.result) << dir;
        EXPECT_EQ(versions, row.versions) << dir;
        EXPECT_TRUE(
            logged("[INFO]", QString("RetCode from readKORMVersion is: %1").arg(row.result)));
    }
    EXPECT_TRUE(logged("[INFO]", "Staging directory: /opt/zuvo/tmp/staging4 and fileList is "
                                 "[wzkorm799_b5.txt||wzkorm800_b1.txt]"));
    EXPECT_TRUE(logged("[INFO]", "Number of build files available are: 2"));
    QStringList none;
    EXPECT_EQ(CGlobal::readKORMVersion("/opt/zuvo/tmp/missing", none), 78);
}

TEST_F(BuildMarkers, CleansTheUpdateManagerTempDirectory)
{
    EXPECT_TRUE(CGlobal::cleanKormTempDirectory(true)); // nothing there
    writeFile("/tmp/WZKORM/logs/run.log", "x");
    writeFile("/tmp/other/keep", "k");
    EXPECT_TRUE(CGlobal::cleanKormTempDirectory(false));
    EXPECT_FALSE(QFileInfo::exists("/tmp/WZKORM"));
    EXPECT_TRUE(QFileInfo::exists("/tmp/other/keep"));

    // "/tmp" is everyone's: a WZKORM that is a link or another user's directory is theirs.
    const QString left = "/tmp/WZKORM is not a directory owned by root; it is left alone";
    writeFile("/opt/zuvo/tmp/victim/data", "precious");
    ASSERT_TRUE(QFile::link("/opt/zuvo/tmp/victim", "/tmp/WZKORM"));
    EXPECT_FALSE(CGlobal::cleanKormTempDirectory(true));
    EXPECT_TRUE(QFileInfo("/tmp/WZKORM").isSymLink());
    EXPECT_EQ(readFile("/opt/zuvo/tmp/victim/data"), QByteArray("precious"));
    EXPECT_TRUE(logged("[WARN]", left));
    ASSERT_TRUE(QFile::remove("/tmp/WZKORM"));

    writeFile("/tmp/WZKORM/theirs", "t");
    ASSERT_EQ(::chown("/tmp/WZKORM", 65534, 65534), 0);
    EXPECT_FALSE(CGlobal::cleanKormTempDirectory(false));
    EXPECT_EQ(readFile("/tmp/WZKORM/theirs"), QByteArray("t"));
    EXPECT_EQ(logMessages("[WARN]").count(left), 2);
}

// Another user who owns a directory inside WZKORM swaps a sub-directory for a link to root's
// files, as fast as it can, while root cleans up. Bounded in rounds and time.
TEST_F(BuildMarkers, CleanUpNeverEntersALinkSwappedIn)
{
    // Root's files bear the names of those in the swapped directory: a removal by path through
    // the link takes them.
    const QString victim = "/opt/zuvo/tmp/victim";
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) {
        writeFile(QString("%1/f%2").arg(victim).arg(i), "precious");
        ::chmod(QFile::encodeName(QString("%1/f%2").arg(victim).arg(i)).constData(), 0444);
    }
    auto victimIntact = [&] {
        for (int i = 0; i < kFiles; ++i) {
            struct stat st;
            const QByteArray name = QFile::encodeName(QString("%1/f%2").arg(victim).arg(i));
            if (::lstat(name.constData(), &st) != 0 || (st.st_mode & 07777) != 0444)
                return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rounds = 0;
    for (; rounds < 400 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        for (int i = 0; i < kFiles; ++i)
            writeFile(QString("/tmp/WZKORM/u/d/f%1").arg(i), "x");
        ASSERT_EQ(::chown("/tmp/WZKORM/u", 65534, 65534), 0);
        ASSERT_EQ(::chown("/tmp/WZKORM/u/d", 65534, 65534), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            ::close(::open("/tmp/WZKORM/u/started", O_CREAT | O_WRONLY, 0644));
            const QByteArray target = QFile::encodeName(victim);
            for (long i = 0; i < 50000000; ++i) {
                ::rename("/tmp/WZKORM/u/d", "/tmp/WZKORM/u/x");
                ::symlink(target.constData(), "/tmp/WZKORM/u/d");
                ::unlink("/tmp/WZKORM/u/d");
                ::rename("/tmp/WZKORM/u/x", "/tmp/WZKORM/u/d");
            }
            ::_exit(0);
        }
        const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!QFileInfo::exists("/tmp/WZKORM/u/started") &&
               std::chrono::steady_clock::now() < started &&
               ::waitpid(child, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(QFileInfo::exists("/tmp/WZKORM/u/started")) << "the other user never ran";
        CGlobal::cleanKormTempDirectory(false);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(victimIntact()) << "root's files were touched in round " << rounds;
        QDir("/tmp/WZKORM").removeRecursively();
    }
    EXPECT_GT(rounds, 10);
}

using DiskSpace = HostTest;

TEST_F(DiskSpace, FreeBytesFromDf)
{
    setSimState("df", "available", "5000000000");
    quint64 bytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace("/opt/zuvo/tmp", bytes));
    EXPECT_EQ(bytes, quint64(5120000000000ULL));
    EXPECT_EQ(simCalls("df"), QStringList({"-P /opt/zuvo/tmp"}));
    EXPECT_TRUE(logged("[INFO]", "space available in bytes  is 5120000000000"));

    // The path is one argument that no shell interprets.
    const QString odd = "/opt/zuvo/tmp/a b;touch injected'$(id)";
    ASSERT_TRUE(QDir().mkpath(odd));
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(odd, bytes));
    EXPECT_EQ(simCalls("df").last(), "-P " + odd);
    EXPECT_FALSE(QFileInfo::exists("injected"));

    quint64 untouched = 42;
    EXPECT_FALSE(CGlobal::getFreeDiskSpace("/opt/zuvo/missing", untouched));
    setSimState("df", "rc", "1");
    EXPECT_FALSE(CGlobal::getFreeDiskSpace("/opt/zuvo/tmp", untouched));
    EXPECT_EQ(untouched, quint64(42));
    EXPECT_TRUE(logged("[ERROR]", "The command df -P /opt/zuvo/tmp failed with return code (1)"));
}

using Console = HostTest;

TEST_F(Console, LineEditingAndEcho)
{
    struct Row {
        QByteArray input;
        bool echo;
        QString line;
        QByteArray shown; // after the prompt line
    } rows[] = {
        {"ab\x7f"
         "c\n",
         true, "ac", "ab\b \bc\n"},
        {"\x7f\x7fx\n", true, "x", "x\n"}, // DEL on an empty line changes nothing
        {"ab\x7f"
         "c\n",
         false, "ac", "\n"},
        {"no line feed", true, "no line feed", "no line feed\n"}, // end of input ends the line
        {"", true, "", "\n"},
        {"first\nsecond\n", true, "first", "first\n"},
    };
    for (const Row& row : rows) {
        QString line;
        QByteArray out = hosttest::withConsole(
            row.input, [&] { line = CGlobal::readConsoleLine("Enter value:", row.echo); });
        EXPECT_EQ(line, row.line) << row.input.constData();
        EXPECT_EQ(out, "Enter value:\n" + row.shown) << row.input.constData();
    }
}

TEST_F(Console, PasswordFromAPipeIsTrimmedAndNotShown)
{
    QString password;
    QByteArray out =
        hosttest::withConsole("  s3cret word \n", [&] { password = CGlobal::readPassword(""); });
    EXPECT_EQ(password, QString("s3cret word"));
    EXPECT_EQ(out, QByteArray("Password: \n\n"));
    EXPECT_FALSE(QString::fromUtf8(readFile(g_logChannel)).contains("s3cret"));

    out = hosttest::withConsole("pw\n", [&] { password = CGlobal::readPassword("Key phrase:"); });
    EXPECT_EQ(out, QByteArray("Key phrase:\n\n"));
}

TEST_F(Console, PasswordOnATerminalIsNotEchoed)
{
    // The sandbox's /dev holds no ptmx node; the pts file system has its own.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        master = ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
    if (master < 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    QString password;
    {
        hosttest::Redirect in(STDIN_FILENO, slave);
        hosttest::Redirect out(STDOUT_FILENO, slave);
        // Types only once the reader has switched echo off, as a person would after the prompt.
        std::thread typist([slave, master] {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            struct termios t;
            while (std::chrono::steady_clock::now() < end) {
                if (tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const char typed[] = " hunter2 \n";
            ssize_t w = ::write(master, typed, sizeof(typed) - 1);
            (void)w;
        });
        password = CGlobal::readPassword("");
        typist.join();
    }
    EXPECT_EQ(password, QString("hunter2"));

    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO); // the terminal is given back as it was
    EXPECT_TRUE(after.c_lflag & ICANON);

    ::fcntl(master, F_SETFL, O_NONBLOCK);
    QByteArray shown;
    char buf[256];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof(buf))) > 0)
        shown.append(buf, int(n));
    EXPECT_TRUE(shown.startsWith("Password: ")) << shown.constData();
    EXPECT_FALSE(shown.contains("hunter2")) << shown.constData();
    ::close(slave);
    ::close(master);
}

using TextHelpers = HostTest;

TEST_F(TextHelpers, StripMarkers)
{
    struct Row {
        const char* text;
        const char* stripped;
        bool ok;
    } rows[] = {
        {"[<KEY>]", "KEY", true},
        {"  [<  spaced key  >]  ", "spaced key", true},
        {"[<  >]", "", false},
        {"[<a>] and [<b>]", "a>] and [<b", true}, // first start, last end
        {"no markers", "no markers", true},       // a marker that does not occur stays out of it
        {"KEY>]", "KEY", true},
        {">]x[<", "x", true},
        {"", "", false},
    };
    for (const Row& row : rows) {
        QString text = row.text;
        EXPECT_EQ(CGlobal::stripMarkers(text, "[<", ">]"), row.ok) << row.text;
        EXPECT_EQ(text, QString(row.stripped)) << row.text;
        EXPECT_EQ(CGlobal::stripMarkersCopy(row.text, "[<", ">]"), QString(row.stripped));
    }
}

TEST_F(TextHelpers, HexDump)
{
    const unsigned char bytes[] = {0x00, 0xff, 0x10, 0x0a, 0x7f};
    CGlobal::logHexDump(bytes, 5);
    EXPECT_TRUE(logged("[INFO]", "0 ff 10 a 7f"));
    int before = logMessages().size();
    CGlobal::logHexDump(bytes, 0);
    CGlobal::logHexDump(bytes, -3);
    QStringList after = logMessages().mid(before);
    EXPECT_EQ(after, QStringList({"", ""}));
}
