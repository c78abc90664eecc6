// The component installer as the host sees it: the esxcli and package stand-ins' argument logs,
// the files left and removed, the results, message ids and log lines.
#include "installtestsupport.h"

using namespace installtest;
using cryptotest::logPos;

namespace
{

// The installer takes the name apart: "drv" before the first underscore is the component it
// queries, "1.2.3-1OEM.700" is the version it compares with the installed one, and the name
// without ".zip" begins the names of the log files.
const QString kBundle = "drv_1.2.3-1OEM.700_x.zip";

// The starting values are markers. deploy takes both texts by reference, so a run that ends before
// writing them leaves "caller's log" and "caller's id" in place, and a test can tell that from an
// empty answer.
struct Outcome {
    int result = -1;
    QString logText = "caller's log";
    QString messageId = "caller's id";
};

// Runs one deployment from kLocation. The default size of 1000 is far below the 104857600 bytes
// above which a firmware executable is given a --tmp argument.
Outcome deploy(CInstall& installer, const QString& component, const QStringList& parameters = {},
               qint64 size = 1000)
{
    Outcome o;
    o.result = installer.deploy(kLocation, component, parameters, o.logText, o.messageId, size);
    return o;
}

// The attempts of the latest installation of component.
int attempts(const QString& component)
{
    // The log and the sentence sought are squeezed alike, so differences in spacing cannot hide a
    // match.
    const QString log = cryptotest::squeezed(cryptotest::logText());
    auto last = [&](int n) {
        return log.lastIndexOf(
            cryptotest::squeezed(QString("Component %1 had been attempted to install %2 time(s)")
                                     .arg(component)
                                     .arg(n)));
    };
    const int once = last(1);
    const int twice = last(2);
    if (once < 0 && twice < 0)
        return 0;
    // The later message decides, because the log also holds earlier deployments of the same
    // component. After a run with two attempts and then one with a single attempt, "1 time(s)"
    // stands last and the answer is 1. A message that is absent has position -1 and loses the
    // comparison.
    return twice > once ? 2 : 1;
}

} // namespace

// The same bundle is deployed under two hypervisor versions. Only the last of the three esxcli
// calls differs: 7.0.3 installs with "component apply", 6.7.0 with "vib install".
TEST_F(InstallTest, InstallsASoftwareBundleByHypervisorVersion)
{
    const struct {
        const char* version;
        QString install;
    } rows[] = {{"7.0.3", "software component apply"}, {"6.7.0", "software vib install"}};
    for (const auto& row : rows) {
        zuvotest::setSimState("vorodu", "version", row.version);
        QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
        stage("x.zip", {{kBundle, bundleZip()}});
        CInstall installer;
        const Outcome o = deploy(installer, "x.zip");
        EXPECT_EQ(o.result, 0) << row.version;
        EXPECT_EQ(o.messageId, "Success");
        const QString path = kLocation + "/x/" + kBundle;
        // The order matters: the bundle is validated first, then the installed version is queried,
        // and only then is anything installed.
        EXPECT_EQ(esxcliCalls(), QStringList({"software sources component list -d " + path,
                                              "--formatter=keyvalue software component get -n drv",
                                              row.install + " -d " + path}))
            << row.version;
        EXPECT_TRUE(o.logText.startsWith(INSTALL_LOG_HEADER + "\nComponent name : " + kBundle +
                                         "\nInstallation Result\n"));
        EXPECT_TRUE(
            o.logText.endsWith("Reboot Required: false\nReturn Code : 0" + INSTALL_LOG_FOOTER));
        EXPECT_EQ(treeOf(kLocation), QStringList()) << "x.zip and x/ are removed";
        EXPECT_EQ(attempts(kBundle), 1);
    }
    const QList<AuditEntry> results = installationResults();
    // The audit entries are not cleared between rows, so the two deployments leave two. The ASSERT
    // guards the indexing below.
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].code, 0);
    EXPECT_EQ(results[0].detail, kBundle);
    EXPECT_EQ(results[0].mask, 3);
    EXPECT_EQ(results[0].extra, 1);
    EXPECT_TRUE(results[0].text.contains("Component name : " + kBundle));
    // The validation log stays for the operator; the query log is removed.
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/tmp/drv_1.2.3-1OEM.700_x_validate.log"));
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/tmp/drv_1.2.3-1OEM.700_x_componentDetails.log"));
}

// The file holds 1.2.3-1OEM.700. An installed 1.2.4 is higher and is removed first; 1.2.2 is lower
// and stays. 1.2.3-2OEM differs only after the hyphen and is not treated as higher, so it stays as
// well.
TEST_F(InstallTest, UninstallsAHigherInstalledVersionFirst)
{
    const struct {
        const char* installed;
        const char* hypervisor;
        bool removed;
    } rows[] = {{"1.2.4-1OEM.700", "7.0.3", true},
                {"1.2.4-1OEM.700", "6.7.0", true}, // the component form of the removal all the same
                {"1.2.3-2OEM.700", "7.0.3", false},
                {"1.2.2-1OEM.700", "7.0.3", false}};
    for (const auto& row : rows) {
        QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
        zuvotest::setSimState("vorodu", "version", row.hypervisor);
        zuvotest::setSimState("esxcli", "installed/drv", row.installed);
        stage("x.zip", {{kBundle, bundleZip()}});
        CInstall installer;
        const Outcome o = deploy(installer, "x.zip");
        EXPECT_EQ(o.result, 0);
        const QStringList calls = esxcliCalls();
        // With a removal the calls are validate, query, remove, install; without one the remove is
        // missing. An ASSERT is needed because calls[2] and calls[3] are read next.
        ASSERT_EQ(calls.size(), row.removed ? 4 : 3) << row.installed;
        if (row.removed) {
            EXPECT_EQ(calls[2], "software component remove -n drv");
            EXPECT_TRUE(calls[3].endsWith("-d " + kLocation + "/x/" + kBundle));
        }
    }
    EXPECT_GE(
        logPos("Downgrade scenario is detected.Component drv will be uninstalled before upgrade"),
        0);
    EXPECT_TRUE(zuvotest::readFile("/opt/zuvo/tmp/drv_1.2.3-1OEM.700_x_uninstallOutput.log")
                    .contains("Removal Result"));

    // The agent's own package is never checked or removed.
    QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
    // 9.9.9 is above the file's 4.6.0, so any other component would be queried and removed here.
    // Two calls, validation and installation, show that both steps are left out.
    zuvotest::setSimState("esxcli", "installed/zuvoComponent", "9.9.9-1");
    stage("z.zip", {{"zuvoComponent_4.6.0-1_x.zip", bundleZip()}});
    CInstall installer;
    EXPECT_EQ(deploy(installer, "z.zip").result, 0);
    EXPECT_EQ(esxcliCalls().size(), 2);
    EXPECT_FALSE(esxcliCalls().join('\n').contains("component get"));
}

// A hypervisor component is installed with esxcli first, which provides the package's work
// directory. The package then runs there, and the component is removed again whatever the package
// answered.
TEST_F(InstallTest, RunsAHypervisorComponentFirmwareAndRemovesIt)
{
    const struct {
        const char* hypervisor;
        // --no-sig-check goes to esxcli and is taken out of the package's arguments. If nothing
        // remains the package gets "-s -f", so {"--no-sig-check"} still ends in the defaults; "-x"
        // and "-y z" replace them.
        QStringList parameters;
        QString apply;
        QString packageArguments;
        // The name to remove depends on the command family: "Trellis-Component-fw" for the
        // component form, plain "fw" for the vib form.
        QString remove;
    } rows[] = {
        {"7.0.3",
         {},
         "software component apply",
         "-s -f",
         "software component remove -n Trellis-Component-fw"},
        {"7.0.3",
         {"--no-sig-check"},
         "software component apply --no-sig-check",
         "-s -f",
         "software component remove -n Trellis-Component-fw"},
        {"6.7.0",
         {"-x", "--no-sig-check", "-y z"},
         "software vib install --no-sig-check",
         "-x -y z",
         "software vib remove -n fw"},
    };
    for (const auto& row : rows) {
        QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
        QFile::remove(zuvotest::simDir() + "/log/package.log");
        zuvotest::setSimState("vorodu", "version", row.hypervisor);
        // Status 3 means already up to date. It is returned as it is and counts as no failure.
        zuvotest::setSimState("package", "Execute_Component.rc", "3");
        stage("x.zip", {{"fw_VMw.zip", bundleZip()}});
        CInstall installer;
        const Outcome o = deploy(installer, "x.zip", row.parameters);
        EXPECT_EQ(o.result, 3) << "the package's status";
        EXPECT_EQ(o.messageId, "AlreadyUpToDate");
        const QString path = kLocation + "/x/fw_VMw.zip";
        // Here the version query follows the apply, whereas for a software bundle it comes before
        // the installation.
        EXPECT_EQ(
            esxcliCalls(),
            QStringList({"software sources component list -d " + path, row.apply + " -d " + path,
                         "--formatter=keyvalue software component get -n fw", row.remove}));
        // Each entry reads program|folder|arguments. The folder name "fw" is what remains of
        // fw_VMw.zip once "_VMw.zip" is cut off.
        EXPECT_EQ(packageCalls(), QStringList({"Execute_Component|/opt/Trellis_Component/fw|" +
                                               row.packageArguments}));
        EXPECT_FALSE(QFileInfo::exists(COMPONENT_WORK_DIR));
        EXPECT_EQ(treeOf(kLocation), QStringList());
        EXPECT_TRUE(o.logText.startsWith(INSTALL_LOG_HEADER + "Execute_Component: started with " +
                                         row.packageArguments));
    }
    EXPECT_GE(logPos("Trellis_Component folder Successfully removed "), 0);
    // Both output streams of the package follow esxcli's answer in the console log.
    const QString console = QString::fromUtf8(zuvotest::readFile("/opt/zuvo/tmp/fw_VMw.log"));
    EXPECT_TRUE(console.startsWith("Installation Result\n"));
    EXPECT_TRUE(console.contains("Execute_Component: flashing\n"));
    EXPECT_TRUE(console.contains("Execute_Component: note on standard error\n"));
    EXPECT_TRUE(console.endsWith("Removal Result\n   Message: Operation finished successfully.\n   "
                                 "Reboot Required: false\n"));
    ASSERT_EQ(installationResults().size(), 3);
    // The package's up-to-date answer, as the item's result says.
    EXPECT_EQ(installationResults()[0].code, 3);
    EXPECT_EQ(installationResults()[0].detail, "fw_VMw.zip");
}

// Each row stops at a different point after the esxcli apply, and no package may run. The clean-up
// is still due: the component removal is the last esxcli call and the location ends up empty.
TEST_F(InstallTest, HypervisorComponentFailuresRunNoPackage)
{
    const struct {
        const char* name;
        const char* answer;
        bool seedLower; // an installed version above the file's, under the name queried after the
                        // apply
        int result;
        const char* messageId;
        int attempts;
    } rows[] = {
        {"untrusted", "untrusted", false, 96, "UpdateInvalidFile", 1},
        {"downgrade found after the apply", "success", true, 96, "UpdateFailed", 1},
        // No work directory after a failed apply: nothing to run, and the error is retried.
        {"dependency error", "dependency", false, 96, "UpdateFailed", 2},
    };
    for (const auto& row : rows) {
        QFile::remove(zuvotest::simDir() + "/log/package.log");
        QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
        zuvotest::setSimState("esxcli", "answer/fw_VMw.zip", row.answer);
        // The version seeded by an earlier row would otherwise still be there and turn the
        // dependency row into a downgrade as well.
        QFile::remove(zuvotest::simDir() + "/state/esxcli/installed/fw");
        if (row.seedLower)
            zuvotest::setSimState("esxcli", "installed/fw", "2.0.0-1");
        stage("x.zip", {{"fw_VMw.zip", bundleZip()}});
        CInstall installer;
        const Outcome o = deploy(installer, "x.zip");
        EXPECT_EQ(o.result, row.result) << row.name;
        EXPECT_EQ(o.messageId, row.messageId) << row.name;
        EXPECT_EQ(packageCalls(), QStringList()) << row.name;
        EXPECT_EQ(attempts("fw_VMw.zip"), row.attempts) << row.name;
        EXPECT_TRUE(
            esxcliCalls().last().startsWith("software component remove -n Trellis-Component-fw"))
            << row.name;
        EXPECT_EQ(treeOf(kLocation), QStringList());
    }
    for (const AuditEntry& e : installationResults())
        EXPECT_EQ(e.code, -1);

    // The path is chosen ignoring letter case, the names are cut case-sensitively: the work
    // directory the name gives is not there, so nothing runs.
    QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
    stage("x.zip", {{"FW_VMW.ZIP", bundleZip()}});
    CInstall installer;
    const Outcome o = deploy(installer, "x.zip");
    EXPECT_EQ(o.result, 96);
    EXPECT_EQ(o.messageId, "UpdateFailed");
    // The case-sensitive cut finds no ".zip" in FW_VMW.ZIP, so the whole name is kept and "log"
    // follows it without a dot. For fw_VMw.zip the same file is called fw_VMw.log.
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/tmp/FW_VMW.ZIPlog"));
    EXPECT_GE(logPos("Component work directory /opt/Trellis_Component/FW_VMW.ZIP does not exist"),
              0);
    EXPECT_EQ(esxcliCalls().last(), "software component remove -n Trellis-Component-FW_VMW.ZIP");
    EXPECT_EQ(packageCalls(), QStringList());
    EXPECT_EQ(installationResults().last().code, -1);
}

// A firmware executable runs directly in the unpacked folder, without esxcli. The hypervisor
// version picks the form: .vmexe64 on 7.0.3, .vmexe on 6.7.0.
TEST_F(InstallTest, RunsAFirmwareExecutableInItsFolder)
{
    const struct {
        const char* hypervisor;
        const char* file;
        QStringList parameters;
        // The limit is 100 * 1024 * 1024 = 104857600 bytes. One byte more adds --tmp with the
        // unpacked folder in front of the other arguments; exactly the limit does not.
        qint64 size;
        QString arguments;
    } rows[] = {
        {"7.0.3", "fw.vmexe64", {}, 104857601, "--tmp=" + kLocation + "/x -s -f"},
        {"7.0.3", "fw.vmexe64", {}, 104857600, "-s -f"},
        {"7.0.3", "fw.vmexe64", {"--no-sig-check"}, 10, ""}, // emptied by the removal: no defaults
        {"6.7.0", "fw.vmexe", {"-a", "--no-sig-check"}, 10, "-a"},
    };
    for (const auto& row : rows) {
        QFile::remove(zuvotest::simDir() + "/log/package.log");
        zuvotest::setSimState("vorodu", "version", row.hypervisor);
        // Status 1 is a success that needs a reboot, so deploy returns 1 and not the failure value
        // 96.
        zuvotest::setSimState("package", QString(row.file) + ".rc", "1");
        // The other form beside it is not chosen on this hypervisor.
        stage("x.zip", {{row.file, packageScript()},
                        {"other.vmexe", packageScript()},
                        {"other.vmexe64", packageScript()}});
        CInstall installer;
        const Outcome o = deploy(installer, "x.zip", row.parameters, row.size);
        EXPECT_EQ(o.result, 1) << row.file;
        EXPECT_EQ(o.messageId, "SystemResetRequired");
        // Exactly one entry: of the three executables in the archive, a single one is run.
        EXPECT_EQ(packageCalls(),
                  QStringList({QString(row.file) + "|" + kLocation + "/x|" + row.arguments}));
        // With an empty argument list the line still ends in "started with " and its trailing
        // space.
        const QString section = INSTALL_LOG_HEADER + row.file + ": started with " + row.arguments +
                                "\n" + row.file + ": finished with status 1\n";
        EXPECT_EQ(o.logText, section);
        EXPECT_EQ(treeOf(kLocation), QStringList());
        EXPECT_EQ(esxcliCalls(), QStringList()) << "nothing is validated or installed with esxcli";
    }
    // The console log holds the package's section of the component log, header first.
    EXPECT_EQ(
        zuvotest::readFile("/opt/zuvo/tmp/fw_vmexe64.log"),
        (INSTALL_LOG_HEADER + "fw.vmexe64: started with \nfw.vmexe64: finished with status 1\n")
            .toUtf8());
    // The component log is appended to, one header for each of the four rows. The console log
    // checked above holds a single run, that of the third row with no arguments; the fourth row
    // ran fw.vmexe and so wrote elsewhere.
    EXPECT_EQ(QString::fromUtf8(zuvotest::readFile(COMPONENT_LOG_FILE)).count(INSTALL_LOG_HEADER),
              4);
}

// Covers both ways of running a package, the executable and Execute_Component. A failing status is
// never passed on: 9, 5 and 6 all return 96 and differ in the message id, and only 6 is tried a
// second time.
TEST_F(InstallTest, FirmwarePackageFailuresFailTheInstallation)
{
    const struct {
        const char* name;
        QString file;    // the installable file in x.zip
        // Left empty for the package that cannot be started, since no call is logged for it; the
        // check on packageCalls() then expects 0 although one attempt is counted.
        QString program; // the name the package runs under
        QByteArray content;
        const char* rc;     // its exit status, nullptr: none set
        const char* signal; // the signal it ends by, "" none
        int result;
        const char* messageId;
        int attempts;
    } rows[] = {
        {"failure status", "fw.vmexe64", "fw.vmexe64", packageScript(), "9", "", 96, "UpdateFailed",
         1},
        {"cancelled", "fw.vmexe64", "fw.vmexe64", packageScript(), "5", "", 96, "UpdateCancelled",
         1},
        {"dependency, retried", "fw.vmexe64", "fw.vmexe64", packageScript(), "6", "", 96,
         "UpdateDependencyFailure", 2},
        {"the packages' up-to-date answer", "fw.vmexe64", "fw.vmexe64", packageScript(), "3", "", 3,
         "AlreadyUpToDate", 1},
        {"cannot be started", "fw.vmexe64", "", "#!/nonexistent/interpreter\n", nullptr, "", 96,
         "UpdateFailed", 1},
        // SIGHUP's number is the status of success with a reboot.
        {"ended by a signal", "fw.vmexe64", "fw.vmexe64", packageScript(), "0", "HUP", 96,
         "UpdateFailed", 1},
        {"component package failure status", "fw_VMw.zip", "Execute_Component", bundleZip(), "9",
         "", 96, "UpdateFailed", 1},
        {"component package up-to-date answer", "fw_VMw.zip", "Execute_Component", bundleZip(), "3",
         "", 3, "AlreadyUpToDate", 1},
        {"component package ended by a signal", "fw_VMw.zip", "Execute_Component", bundleZip(), "0",
         "QUIT", 96, "UpdateFailed", 1},
    };
    for (const auto& row : rows) {
        QFile::remove(zuvotest::simDir() + "/log/package.log");
        if (row.rc)
            zuvotest::setSimState("package", row.program + ".rc", row.rc);
        // A signal left by an earlier row would end this run too. The status file needs no such
        // removal, because a row that starts a package writes its own.
        QFile::remove(zuvotest::simDir() + "/state/package/" + row.program + ".signal");
        if (*row.signal)
            zuvotest::setSimState("package", row.program + ".signal", row.signal);
        stage("x.zip", {{row.file, row.content}});
        CInstall installer;
        const Outcome o = deploy(installer, "x.zip");
        EXPECT_EQ(o.result, row.result) << row.name;
        EXPECT_EQ(o.messageId, row.messageId) << row.name;
        EXPECT_EQ(attempts(row.file), row.attempts) << row.name;
        EXPECT_EQ(packageCalls().size(), row.program.isEmpty() ? 0 : row.attempts) << row.name;
        // The up-to-date answer is no failure in the audit either.
        EXPECT_EQ(installationResults().last().code, row.result == 3 ? 3 : -1) << row.name;
        EXPECT_EQ(treeOf(kLocation), QStringList()) << row.name;
    }
    EXPECT_GE(logPos("Unable to start " + kLocation + "/x/fw.vmexe64"), 0);
    // 3 is SIGQUIT's number and also the status for up to date. A run ended by that signal must be
    // reported as a failure and not be mistaken for that answer.
    EXPECT_GE(logPos("./Execute_Component was ended by signal 3"), 0);
}

// A dependency error and output that cannot be understood are tried a second time; an untrusted
// bundle and a downgrade fail at once. Two failed attempts end in 96, with a separate message id
// for the acceptance-level dependency.
TEST_F(InstallTest, RetriesOnceOnDependencyAndUnreadableOutput)
{
    const struct {
        const char* answer;
        int attempts;
        int result;
        const char* messageId;
        // The audit has codes of its own: "notchanged" and "reboot" are recorded as 2 and 1 while
        // deploy returns 0 for both. The "Return Code" line in the log text shows the audit's code
        // and not the returned result.
        int audit;
    } rows[] = {
        {"dependency", 2, 96, "UpdateFailed", -1},
        {"garbage", 2, 96, "UpdateFailed", -1},
        {"unknownheader", 2, 96, "UpdateFailed", -1},
        {"dependency-acceptance", 2, 96, "UpdateDependencyFailure", -1},
        {"untrusted", 1, 96, "UpdateInvalidFile", -1},
        {"downgrade", 1, 96, "UpdateFailed", -1},
        {"notchanged", 1, 0, "Success", 2},
        {"reboot", 1, 0, "SystemResetRequired", 1},
    };
    for (const auto& row : rows) {
        QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
        // The answer is part of the file name, so each row has its own bundle and attempts()
        // cannot pick up messages from another row.
        const QString bundle = QString("drv%1_1.0-1_x.zip").arg(row.answer);
        zuvotest::setSimState("esxcli", "answer/" + bundle, row.answer);
        stage("x.zip", {{bundle, bundleZip()}});
        CInstall installer;
        const Outcome o = deploy(installer, "x.zip");
        EXPECT_EQ(o.result, row.result) << row.answer;
        EXPECT_EQ(o.messageId, row.messageId) << row.answer;
        EXPECT_EQ(attempts(bundle), row.attempts) << row.answer;
        EXPECT_EQ(esxcliCalls().filter("software component apply").size(), row.attempts)
            << row.answer;
        EXPECT_EQ(installationResults().last().code, row.audit) << row.answer;
        EXPECT_TRUE(o.logText.contains(QString("Return Code : %1").arg(row.audit))) << row.answer;
        if (row.attempts == 2) {
            EXPECT_GE(logPos("Retrying the deployment of " + bundle), 0);
        }
    }
    // A reboot-requiring software installation stops hypervisor-component firmware choices.
    EXPECT_FALSE(g_acceptVmwZip);
    stage("x.zip", {{"fw_VMw.zip", bundleZip()}});
    CInstall installer;
    Outcome o = deploy(installer, "x.zip");
    EXPECT_EQ(o.result, 96);
    EXPECT_GE(
        logPos("Failed to get the bundle zip from the component x.zip located at " + kLocation), 0);
}

// A run that reaches the time limit is ended together with the processes it started, is reported
// as a plain failure and is not tried again.
TEST_F(InstallTest, EndsAHungRunAtTheLimit)
{
    struct {
        const char* name;
        QString file;
        QByteArray content;
        QString pidsFile;
    } rows[] = {
        {"package", "fw.vmexe64", packageScript(),
         zuvotest::simDir() + "/state/package/fw.vmexe64.pids"},
        {"esxcli", kBundle, bundleZip(), zuvotest::simDir() + "/state/esxcli/hang.pids"},
    };
    // Both hang states are set before the loop; they cannot disturb each other because each row
    // uses only its own program.
    zuvotest::setSimState("package", "fw.vmexe64.hang", "");
    zuvotest::setSimState("esxcli", "answer/" + kBundle, "hang");
    for (const auto& row : rows) {
        stage("x.zip", {{row.file, row.content}});
        CInstall installer;
        installer.setTimeLimit(1000);
        const Outcome o = deploy(installer, "x.zip");
        EXPECT_EQ(o.result, 96) << row.name;
        EXPECT_EQ(o.messageId, "UpdateFailed") << row.name;
        EXPECT_EQ(attempts(row.file), 1) << row.name;
        // simplified() turns line breaks and repeated spaces into single spaces, so one split on '
        // ' gives the process ids.
        const QStringList pids = QString::fromUtf8(zuvotest::readFile(row.pidsFile))
                                     .simplified()
                                     .split(' ', Qt::SkipEmptyParts);
        // Two processes are expected for each run; checking only one could miss a process that was
        // left running.
        ASSERT_EQ(pids.size(), 2) << row.name;
        for (const QString& pid : pids)
            EXPECT_TRUE(zuvotest::waitFor([&] {
                const QByteArray stat = zuvotest::readFile("/proc/" + pid + "/stat");
                // An empty stat means that the process is gone. In /proc the state letter follows
                // the name in parentheses, so ") Z " marks a zombie, which has ended and only
                // waits to be collected by its parent.
                return stat.isEmpty() || stat.contains(") Z ");
            })) << row.name
                << " process " << pid.toStdString() << " is left";
        EXPECT_EQ(treeOf(kLocation), QStringList());
    }
    EXPECT_GE(logPos("Timeout occurred = 1000"), 0);
}

TEST_F(InstallTest, RefusesFourZipLevels)
{
    // Built from the inside out: c.zip lies in b.zip, b.zip in a.zip and a.zip in x.zip. With
    // x.zip as the first level that makes four, one more than the three allowed.
    const QByteArray c = zipOf({{"readme.txt", "no bundle"}});
    const QByteArray b = zipOf({{"c.zip", c}});
    stage("x.zip", {{"a.zip", zipOf({{"b.zip", b}})}});
    CInstall installer;
    const Outcome o = deploy(installer, "x.zip");
    EXPECT_EQ(o.result, 96);
    // The markers of Outcome are still in place: the refusal returns 96 without writing a message
    // id or a log text.
    EXPECT_EQ(o.messageId, "caller's id");
    EXPECT_EQ(o.logText, "caller's log");
    EXPECT_GE(logPos("Component x.zip at location " + kLocation +
                     " has 4 number zip nesting levels, expected zip nesting level is 3"),
              0);
    // Three validation calls, matching the three archives inside x.zip; none of them is accepted
    // as a bundle.
    EXPECT_EQ(esxcliCalls().filter("sources component list").size(), 3);
    EXPECT_EQ(treeOf(kLocation), QStringList());
    EXPECT_TRUE(installationResults().isEmpty());

    // Nothing installable in the first level: the finder fails, the file and folder still go.
    stage("y.zip", {{"readme.txt", "x"}});
    EXPECT_EQ(deploy(installer, "y.zip").result, 96);
    EXPECT_GE(logPos("Unable find bundle zip file at location[" + kLocation + "/y]"), 0);
    EXPECT_EQ(treeOf(kLocation), QStringList());
}

TEST_F(InstallTest, NamesNeverReachAShellOrLeaveTheLocation)
{
    // In a shell this name would run touch and create a file called pwned, with ${IFS} standing
    // for the space. Passed on as a plain argument it is just an unusual file name.
    const QString odd = "a$(touch${IFS}pwned).zip";
    stage("x.zip", {{odd, bundleZip()}});
    CInstall installer;
    const Outcome o = deploy(installer, "x.zip");
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(esxcliCalls().contains("software component apply -d " + kLocation + "/x/" + odd));
    // The name has no underscore to cut at, so all of it, ".zip" included, is used as the
    // component name.
    EXPECT_TRUE(esxcliCalls().contains("--formatter=keyvalue software component get -n " + odd));
    // A file created by a shell would lie in the working directory of whichever process started
    // it, so several likely folders are searched.
    for (const QString& dir : {QDir::currentPath(), QString("/"), QString("/opt/zuvo/tmp"),
                               kLocation, QString("/var/tmp"), QString("/tmp")})
        EXPECT_FALSE(QFileInfo::exists(dir + "/pwned")) << dir.toStdString();

    // Names that would take the clean-up outside the location are refused before anything.
    zuvotest::writeFile("/var/tmp/x.zip", zipOf({{kBundle, bundleZip()}}));
    // The folder to clean up is named after the file without ".zip". For ".zip" nothing remains
    // and for "..zip" a single dot, and either would name the location itself, which has to
    // survive along with this file.
    zuvotest::writeFile(kLocation + "/.zip", "keep");
    QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
    for (const QString& name :
         {QString("../x.zip"), QString(""), QString("."), QString(".."), QString(".zip"),
          QString("..zip"), QString("a\\b.zip"), QString("a") + QChar(0) + "b.zip"}) {
        const Outcome refused = deploy(installer, name);
        EXPECT_EQ(refused.result, 96) << name.toStdString();
        EXPECT_EQ(refused.messageId, "UpdateBadParameter") << name.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/x.zip"));
    EXPECT_TRUE(QFileInfo::exists(kLocation + "/.zip"));
    EXPECT_TRUE(QFileInfo::exists(kLocation));
    // The call log was removed before the loop, so an empty list shows that the names were refused
    // before esxcli was asked anything.
    EXPECT_EQ(esxcliCalls(), QStringList());
}
