// Host probes against the stand-in tools and kernel-file fixtures: boot time, processes,
// hypervisor version, server generation, component choice, the pid file, the virtual DVD.
#include "hosttestsupport.h"
#include "peervalues.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

using namespace zuvotest;
using hosttest::HostTest;
using hosttest::logged;
using hosttest::logMessages;

namespace
{

// Kernel files are replaced by fixtures: a tmpfs over the kernel's directory, in the test's
// own mount namespace.
void overlayKernelDir(const char* dir)
{
    // ASSERT_EQ returns only from this helper, so after a failed mount the calling test is marked
    // failed but still runs its next line. The new tmpfs starts empty and hides whatever the
    // kernel shows in that directory.
    ASSERT_EQ(::mount("zuvo-fixture", dir, "tmpfs", 0, "mode=755"), 0)
        << dir << ": " << std::strerror(errno);
}

// Replaces the whole table rather than adding to it. Tests rely on that when a second call has to
// make a process from the first one disappear.
void setProcesses(const QByteArray& table)
{
    setSimState("ps", "processes", table);
}

// The result is positive for a time in the past: a boot time five seconds ago gives 5.
qint64 secondsFromNow(const QDateTime& t)
{
    return t.secsTo(QDateTime::currentDateTime());
}

} // namespace

using HostProbes = HostTest;

// The uptime is divided down to whole seconds, so 3600123456 gives 3600. That row also exceeds a
// signed 32-bit integer. Unusable output makes the probe return false, yet it still leaves a valid
// time close to now in its argument, hence 0 seconds ago for those rows.
TEST_F(HostProbes, BootTimeFromTheUptimeInMicroseconds)
{
    struct Row {
        const char* uptime;
        bool ok;
        qint64 secondsAgo;
    } rows[] = {
        {"5000000\n", true, 5},
        {"3600123456", true, 3600},
        {"999999", false, 0}, // less than one second: not a boot time
        {"not a number", false, 0},
    };
    for (const Row& row : rows) {
        setSimState("esxcli", "uptime", row.uptime);
        QDateTime boot;
        EXPECT_EQ(CGlobal::getHostBootTime(boot), row.ok) << row.uptime;
        ASSERT_TRUE(boot.isValid()) << row.uptime;
        // The tolerance of one second covers rounding to whole seconds and a clock tick between
        // the probe and this check.
        EXPECT_NEAR(double(secondsFromNow(boot)), double(row.secondsAgo), 1.0) << row.uptime;
    }
    // One tool call for each of the four rows: the probe asks again every time instead of keeping
    // an earlier answer.
    EXPECT_EQ(simCalls("esxcli").size(), 4);
    EXPECT_EQ(simCalls("esxcli").first(), QString("system stats uptime get"));
    // The capture file holds only the last row's output, so each probe overwrites what the one
    // before it left.
    EXPECT_EQ(readFile("/opt/zuvo/tmp/uptime.txt"), QByteArray("not a number"));
    EXPECT_TRUE(logged("[INFO]", "Executing the command esxcli system stats uptime get"));
    EXPECT_TRUE(logged("[INFO]", "The operation return code is : (0)"));
}

TEST_F(HostProbes, BootTimeFailsWhenTheToolFails)
{
    setSimState("esxcli", "uptime.rc", "1");
    // A recognisable old value. When the tool itself fails the argument must stay untouched,
    // unlike the case of unusable output, where it is set to about now.
    QDateTime boot = QDateTime::fromSecsSinceEpoch(1000);
    EXPECT_FALSE(CGlobal::getHostBootTime(boot));
    EXPECT_EQ(boot, QDateTime::fromSecsSinceEpoch(1000));
    EXPECT_TRUE(
        logged("[ERROR]", "system call failed to execute esxcli system stats uptime get command"));
    // This is the raw wait status, not the exit code: Linux keeps the exit code in the second
    // byte, so exit code 1 shows up as 1 * 256 = 256.
    EXPECT_TRUE(logged("[INFO]", "System command completed with return code (256)"));
}

TEST_F(HostProbes, ProcessRunningMatchesTheEndOfANameOrANameBeforeABlank)
{
    setProcesses("1 /sbin/init\n"
                 "200 /opt/korm/wzkorm_service_x86 --daemon\n"
                 "300 /usr/bin/zuvod\n"
                 "400 /usr/bin/wzXkorm\n");
    // A name matches when it is followed by a blank or by the end of the line. "init" ends its
    // line and "wzkorm_service_x86" is followed by " --daemon", while "wzkorm_service" is followed
    // by "_x86" and fails. Process 400, "wzXkorm", is what "wz.korm" would hit if the dot were a
    // wildcard.
    struct Row {
        const char* name;
        bool running;
    } rows[] = {
        {"wzkorm_service_x86", true},
        {"korm_service_x86", true}, // not anchored at the start
        {"init", true},
        {"zuvo", false},    // "zuvod" is another name
        {"wz.korm", false}, // the name is plain text, not a pattern
        {"wzkorm_service", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(CGlobal::isProcessRunning(row.name), row.running) << row.name;
    // Plain "ps", once per probe.
    QStringList calls = simCalls("ps");
    EXPECT_EQ(calls.size(), int(std::size(rows)));
    // A call without arguments is recorded as an empty string, so counting empty strings proves
    // that no probe passed an option.
    EXPECT_EQ(calls.count(QString()), calls.size());
}

TEST_F(HostProbes, UpdateManagerServiceIsLookedForUnderItsFourNames)
{
    setProcesses("1 /sbin/init\n");
    EXPECT_FALSE(CGlobal::isKormServiceRunning());
    // With no match, each of the four names costs one ps call. The count is taken here, before the
    // second lookup adds its own calls.
    EXPECT_EQ(simCalls("ps").size(), 4);
    setProcesses("1 /sbin/init\n77 /opt/korm/bin/korm_service_x64\n");
    EXPECT_TRUE(CGlobal::isKormServiceRunning());
}

TEST_F(HostProbes, CountsServiceAndOnDemandProcesses)
{
    setProcesses("1 /sbin/init\n"
                 "100 /opt/zuvo/bin/zuvo /svc\n"
                 "101 /opt/zuvo/bin/zuvo -status\n"
                 "102 zuvo -stage\n"
                 "103 /opt/zuvo/bin/zuvo -stage -uri /vmfs/volumes/iso\n" // a "/" in its arguments
                 "104 /bin/sh /opt/zuvo/bin/zuvo-helper\n");
    // Starting at -1 keeps a counter that was never written from passing as a real count.
    int service = -1, other = -1;
    ASSERT_TRUE(CGlobal::countZuvoProcesses(service, other));
    EXPECT_EQ(service, 1);
    EXPECT_EQ(other, 2);
    // Both counts come from a single ps call. This must be checked before isServiceRunning(),
    // which reads the process table again.
    EXPECT_EQ(simCalls("ps"), QStringList({"-fC zuvo"}));
    EXPECT_TRUE(CGlobal::isServiceRunning());

    // Only an on-demand process is left, and that alone does not make the service count as
    // running.
    setProcesses("101 /opt/zuvo/bin/zuvo -status\n");
    EXPECT_FALSE(CGlobal::isServiceRunning());
}

TEST_F(HostProbes, HypervisorVersionIsTheThirdWord)
{
    struct Row {
        const char* version; // state/vorodu/version, nullptr: default
        const char* output;  // state/vorodu/output, nullptr: none
        bool ok;
        const char* expected; // version text afterwards
    } rows[] = {
        {nullptr, nullptr, true, "7.0.3"},
        {"7.0.0", nullptr, true, "7.0.0"},
        {nullptr, "VOrodu ESXi\n", false, "before"},
        {nullptr, "", false, "before"},
    };
    for (const Row& row : rows) {
        // State files outlast a loop pass. Without the removal, the "7.0.0" of the second row
        // would still be in force where a later row asks for the default.
        QFile::remove(simDir() + "/state/vorodu/version");
        QFile::remove(simDir() + "/state/vorodu/output");
        if (row.version)
            setSimState("vorodu", "version", row.version);
        if (row.output)
            setSimState("vorodu", "output", row.output);
        QString product, version = "before";
        EXPECT_EQ(CGlobal::getEsxiVersion(product, version), row.ok);
        // The product name is set in every row, even for empty output, whereas the version keeps
        // its old text when there is no third word.
        EXPECT_EQ(product, QString("VOrodu ESXi"));
        EXPECT_EQ(version, QString(row.expected));
    }
    EXPECT_EQ(simCalls("vorodu").first(), QString("-v"));
}

TEST_F(HostProbes, ServerGenerationFromTheProductName)
{
    // The generation is taken as written, so "Ryn 11" keeps its blank. Without a product name the
    // search fails even though the Family line holds "Ryn10". On failure the result is 1 and the
    // argument is left alone.
    struct Row {
        const char* type1; // nullptr: the stand-in's default
        int result;
        const char* generation;
    } rows[] = {
        {nullptr, 0, "Ryn10"},
        {"System Information\n\tProduct Name: ProServe DL20 Ryn 11\n", 0, "Ryn 11"},
        // The product capture runs to the end of the output.
        {"\tProduct Name: Box\n\tFamily: Ryn9\n", 0, "Ryn9"},
        {"\tProduct Name: Box\n\tFamily: Box\n", 1, "before"},
        {"\tManufacturer: Wze\n\tFamily: Ryn10\n", 1, "before"}, // no product name
    };
    for (const Row& row : rows) {
        QFile::remove(simDir() + "/state/dmidecode/type1");
        if (row.type1)
            setSimState("dmidecode", "type1", row.type1);
        QString generation = "before";
        EXPECT_EQ(CGlobal::getServerGeneration(generation), row.result) << row.type1;
        EXPECT_EQ(generation, QString(row.generation)) << row.type1;
    }
    EXPECT_EQ(simCalls("dmidecode").first(), QString("-t 1"));
}

TEST_F(HostProbes, ComponentFileChoice)
{
    // At level 1 the hypervisor decides: 7.0.0 takes the vmexe64 file and 6.7.0 the vmexe file. At
    // level 0 a zip is wanted, metadata.zip does not qualify, and two candidates are as bad as
    // none. A name ending in "-VMw.zip" qualifies only when acceptVmwZip is set. The extension
    // matches in either letter case.
    struct Row {
        QStringList files;
        const char* hypervisor;
        int level;
        bool acceptVmwZip;
        int result;
        const char* chosen;
    } rows[] = {
        {{"a.vmexe", "a.vmexe64", "metadata.zip"}, "7.0.0", 1, true, 0, "a.vmexe64"},
        {{"a.vmexe", "a.vmexe64", "metadata.zip"}, "6.7.0", 1, true, 0, "a.vmexe"},
        {{"a.vmexe", "a.vmexe64", "metadata.zip"}, "7.0.0", 0, true, 1, ""},
        {{"x-VMw.zip"}, "7.0.3", 1, false, 1, ""},
        {{"x-VMw.zip"}, "7.0.3", 1, true, 0, "x-VMw.zip"},
        {{"x-VMw.zip", "a.vmexe64"}, "7.0.3", 1, false, 0, "a.vmexe64"},
        {{"c.zip", "a.vmexe64"}, "7.0.3", 0, true, 0, "c.zip"},
        {{"c.zip", "d.zip"}, "7.0.3", 0, true, 1, ""},
        {{"B.VMEXE64", "a.txt"}, "7.0.3", 1, true, 0, "B.VMEXE64"},
    };
    int i = 0;
    for (const Row& row : rows) {
        // A new directory for each row, so files written for earlier rows cannot become extra
        // candidates.
        const QString dir = QString("/opt/zuvo/tmp/comp%1").arg(i++);
        for (const QString& f : row.files)
            writeFile(dir + "/" + f, "x");
        ASSERT_TRUE(QDir().mkpath(dir + "/sub.zip")); // directories never count
        setSimState("vorodu", "version", row.hypervisor);
        // This is a global that the search reads, so every row sets it; otherwise the value of the
        // row before would carry over.
        g_acceptVmwZip = row.acceptVmwZip;
        QString file = "before";
        int errorsBefore = logMessages("[ERROR]").size();
        EXPECT_EQ(CGlobal::findComponentFile(dir, file, row.level), row.result) << dir;
        EXPECT_EQ(file, row.result == 0 ? QString(row.chosen) : QString("before")) << dir;
        // The log grows over the whole loop. Cutting off the messages counted before the call
        // leaves just those of this row.
        QStringList errors = logMessages("[ERROR]").mid(errorsBefore);
        EXPECT_EQ(errors, row.result == 0
                              ? QStringList()
                              : QStringList({"No Firmware or Software component found"}))
            << dir;
    }
}

TEST_F(HostProbes, ExactlyOneExecutablePackage)
{
    const QString dir = "/opt/zuvo/tmp/vmexe";
    // The upper-case extension counts as a vmexe file, but the vmexe64 file beside it does not.
    // That is why the error further down reports 2 files and not 3.
    writeFile(dir + "/fw.VMEXE", "x");
    writeFile(dir + "/fw.vmexe64", "x");
    QString file;
    ASSERT_EQ(CGlobal::findVmexeFile(dir, file), 0);
    EXPECT_EQ(file, QString("fw.VMEXE"));
    writeFile(dir + "/second.vmexe", "x");
    EXPECT_EQ(CGlobal::findVmexeFile(dir, file), 1);
    EXPECT_TRUE(logged("[ERROR]", QString("One vmexe file is expected in path %1, but 2 number "
                                          "vmexe files found")
                                      .arg(dir)));
}

TEST_F(HostProbes, ServicePidFile)
{
    const QString pidFile = "/var/run/vorodu/daemon-zuvo-zuvo.pid";
    int pid = -1;
    EXPECT_FALSE(CGlobal::readLinuxServicePidFromFile(pid));
    EXPECT_EQ(pid, -1);

    // The old content is deliberately long: a write that did not truncate the file would leave
    // some of these digits behind the new pid.
    writeFile(pidFile, "12345678901234\n");
    ASSERT_TRUE(CGlobal::writeLinuxServicePidToFile());
    EXPECT_EQ(readFile(pidFile), QByteArray::number(qint64(getpid())));
    ASSERT_TRUE(CGlobal::readLinuxServicePidFromFile(pid));
    EXPECT_EQ(pid, int(getpid()));
    EXPECT_TRUE(logged("[INFO]", "WZTools: writeLinuxServicePidToFile"));

    // Text that is no number still reads successfully and yields pid 0, so a caller has to check
    // the value as well as the result.
    writeFile(pidFile, "not a pid\n");
    ASSERT_TRUE(CGlobal::readLinuxServicePidFromFile(pid));
    EXPECT_EQ(pid, 0);

    // /var/run is commonly a link to /run, so this takes away the pid file's directory. Writing
    // then fails, as the directory is not created on demand.
    ASSERT_TRUE(QDir("/run/vorodu").removeRecursively());
    EXPECT_FALSE(CGlobal::writeLinuxServicePidToFile());
}

TEST_F(HostProbes, ReadLinesCollapsesWhiteSpaceAndSkipsEmptyLines)
{
    writeFile("/opt/zuvo/tmp/lines", "  first\t line  \n\n   \nsecond\n");
    // The existing entry shows that lines are appended and the list is not cleared first.
    QStringList lines = {"earlier"};
    ASSERT_EQ(CGlobal::readLines("/opt/zuvo/tmp/lines", lines), 0);
    EXPECT_EQ(lines, QStringList({"earlier", "first line", "second"}));

    writeFile("/opt/zuvo/tmp/blank", " \n\t\n");
    QStringList empty;
    // The result depends on whether the list is empty after reading, so a file with nothing but
    // white space gives 1 here and 0 below, where the list already has entries.
    EXPECT_EQ(CGlobal::readLines("/opt/zuvo/tmp/blank", empty), 1);
    EXPECT_TRUE(logged("[INFO]", "Failed to read file [/opt/zuvo/tmp/blank] or file is empty"));
    EXPECT_EQ(CGlobal::readLines("/opt/zuvo/tmp/blank", lines), 0); // earlier entries count
    EXPECT_EQ(CGlobal::readLines("/opt/zuvo/tmp/missing", empty), 1);
    EXPECT_TRUE(logged("[INFO]", "Failed to open file [/opt/zuvo/tmp/missing] in read only mode"));
}

TEST_F(HostProbes, CdromDrivesFromTheKernelList)
{
    // The overlay has to come first: files cannot be created in the real /proc. It starts empty,
    // so the first probe finds no cdrom/info.
    overlayKernelDir("/proc/sys/dev");
    QStringList drives = {"old1", "old2"};
    CGlobal::listCdromDrives(drives); // no kernel list at all
    EXPECT_EQ(drives, QStringList({"old1", "old2"}));
    EXPECT_TRUE(logged("[INFO]", "Found [2] number of CDROm devices"));

    writeFile("/proc/sys/dev/cdrom/info", "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\n"
                                          "drive speed:\t\t24\n");
    // The file now exists but has no "Drive Name:" line, and the caller's list is still kept.
    CGlobal::listCdromDrives(drives);
    EXPECT_EQ(drives, QStringList({"old1", "old2"}));

    writeFile("/proc/sys/dev/cdrom/info", "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\n"
                                          "Drive Name:\t\tsr1\tsr0\n"
                                          "drive speed:\t\t24\t1\n");
    CGlobal::listCdromDrives(drives);
    // Once names are found they replace the old entries, in the order of the kernel's line and not
    // sorted.
    EXPECT_EQ(drives, QStringList({"sr1", "sr0"}));
    EXPECT_TRUE(logged("[INFO]", "Searching file [/proc/sys/dev/cdrom/info] contents"));
    EXPECT_TRUE(logged("[INFO]", "Line Drive Name: sr1 sr0"));
    EXPECT_TRUE(logged("[INFO]", "Found [2] number of CDROm devices"));
}

TEST_F(HostProbes, VirtualDvdFromTheDeviceVendorAndModel)
{
    overlayKernelDir("/sys/block");
    // Vendor and model must both match, after the padding is stripped. The vendor is one of the
    // four exact texts in the first rows; the model is "Virtual DVD-ROM".
    struct Row {
        const char* vendor; // nullptr: no vendor file
        const char* model;
        int result;
    } rows[] = {
        {"WZ      \n", "Virtual DVD-ROM \n", 0}, // padded, as the kernel prints it
        {"WZE\n", "Virtual DVD-ROM\n", 0},
        {"Vexa\n", "Virtual DVD-ROM\n", 0},
        {"BMC\n", "Virtual DVD-ROM\n", 0},
        {"wz\n", "Virtual DVD-ROM\n", 1}, // letter case matters
        {"WZ\n", "Virtual CD-ROM\n", 1},
        {"Other\n", "Virtual DVD-ROM\n", 1},
        {nullptr, "Virtual DVD-ROM\n", 1},
    };
    int i = 0;
    for (const Row& row : rows) {
        // Each row gets its own device, sr0 to sr7, so the row without a vendor file cannot pick
        // up one written earlier.
        const QString name = QString("sr%1").arg(i++);
        if (row.vendor)
            writeFile("/sys/block/" + name + "/device/vendor", row.vendor);
        writeFile("/sys/block/" + name + "/device/model", row.model);
        // The argument works both ways: a bare name goes in, "/dev/sr0" comes out on a match, and
        // the name stays as it was otherwise.
        QString device = name;
        int errorsBefore = logMessages("[ERROR]").size();
        EXPECT_EQ(CGlobal::findVexaVirtualDvd(device), row.result) << name;
        EXPECT_EQ(device, row.result == 0 ? "/dev/" + name : name);
        if (row.result == 0) {
            EXPECT_TRUE(
                logged("[INFO]", "Found Vexa virtual media created device at /dev/" + name));
        } else if (row.vendor) {
            // A mismatch logs exactly these two errors, in this order. For sr4 the second reads
            // "CDROM device sr4 vendor wz model Virtual DVD-ROM".
            EXPECT_EQ(logMessages("[ERROR]").mid(errorsBefore),
                      QStringList({"Mounted devices does not match Vexa virtual media",
                                   QString("CDROM device %1 vendor %2 model %3")
                                       .arg(name, QString(row.vendor).simplified(),
                                            QString(row.model).simplified())}));
        }
    }
    // Below /sys/block this name resolves to /opt, which is no block device entry, so the lookup
    // has to fail.
    QString escape = "../../opt";
    EXPECT_EQ(CGlobal::findVexaVirtualDvd(escape), 1);
}

// The stand-in's default PCI table and the agent's pattern come from two places (a script and
// the shared header): they must agree, and a table without the controller must not match.
TEST_F(HostProbes, LspciStandInListsTheControllerByDefault)
{
    RunResult table = run("lspci", {"-p"});
    ASSERT_EQ(table.exitCode, 0);
    // The captured PCI table is grep's standard input. The timeout is spelled out because the
    // input comes after it in the argument list.
    RunResult grep = run("grep", {QString::fromLatin1(peer::kControllerPciIdPattern)},
                         std::chrono::milliseconds(10000), table.out);
    EXPECT_EQ(grep.exitCode, 0);
    EXPECT_EQ(grep.out.count('\n'), 2) << grep.out.constData(); // the controller's two functions

    setSimState("lspci", "devices",
                "0000:02:00.0 14e4:165f 1f2f:22e8 11/ 11/0x38 A V ntg3 vmnic0\n");
    RunResult other = run("lspci", {"-p"});
    RunResult none = run("grep", {QString::fromLatin1(peer::kControllerPciIdPattern)},
                         std::chrono::milliseconds(10000), other.out);
    // grep exits with 1 when nothing matches and with 2 on an error, so this also rules out a
    // broken pattern.
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(simCalls("lspci"), QStringList({"-p", "-p"}));
}
