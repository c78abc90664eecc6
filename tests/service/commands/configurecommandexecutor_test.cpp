// CONFIGURE over the controller stand-in: task pages seeded with BIOS and STORAGE tasks, a
// configuration program (a zip whose __main__.py exits as told or sleeps) stored in pieces in
// the BLOB store, its detached signature by a gpg key the test makes and puts on the trust
// bundle's signer list; the staging run with a USB medium that is already there.
#include "configurecommandexecutor.h"

#include "globalconstants.h"
#include "isomounter.h"
#include "metadata/metadatatestsupport.h"
#include "platform/securitytestsupport.h"
#include "securityutilitylinux.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace metadatatest;
using servicetest::countInLog;

namespace
{

// Ends with a slash because file names are appended to it directly, unlike kFiles.
const QString kKeys = QStringLiteral("/opt/zuvo/signature_files/");
const QString kHome = QStringLiteral("/var/tmp/configure/gnupg");
const QString kFiles = QStringLiteral("/var/tmp/configure/files");
// Where the joined program is expected before it runs; it serves to check the recorded call and to
// find leftover processes by their command line.
const QString kProgram = QStringLiteral("/opt/zuvo/tmp/stagingdirectory/configure/biosActuatorZIP");

// Batch mode, loopback and an empty passphrase keep gpg from asking for anything, and the home
// given keeps its keys apart from those of the user who runs the tests.
zuvotest::RunResult gpg(const QString& home, const QStringList& args)
{
    return zuvotest::run("gpg",
                         QStringList{"--homedir", home, "--batch", "--pinentry-mode", "loopback",
                                     "--passphrase", ""} +
                             args,
                         std::chrono::milliseconds(60000));
}

// A signing key in its own home; its full fingerprint.
QString makeKey(const QString& home, const QString& name)
{
    QDir().mkpath(home);
    // gpg complains about a home that others can read, so it is narrowed to the owner before the
    // first call.
    QFile::setPermissions(home, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const zuvotest::GpgAgentStop agent(home);
    const QString uid = name + " <" + name + "@example.com>";
    EXPECT_EQ(gpg(home, {"--quick-gen-key", uid, "ed25519", "sign", "never"}).exitCode, 0);
    // In the colon format an fpr line holds the fingerprint in its tenth field, index 9. The first
    // such line belongs to the primary key, so the search stops there; value() gives an empty
    // field on short lines instead of reading past the end.
    for (const QByteArray& line :
         gpg(home, {"--with-colons", "--list-keys", uid}).out.split('\n')) {
        const QList<QByteArray> f = line.split(':');
        if (f.value(0) == "fpr")
            return QString::fromLatin1(f.value(9));
    }
    return QString();
}

// A zip program whose __main__.py is the code.
QByteArray zipProgram(const QString& code)
{
    // Python runs a zip as a program when __main__.py lies at its root, so the one entry is all it
    // takes.
    QDir().mkpath(kFiles);
    const QString out = kFiles + "/program.zip";
    // The code travels as an argument and not inside the script text, so its quotes and line
    // breaks need no escaping.
    const zuvotest::RunResult r =
        zuvotest::run("python3", {"-c",
                                  "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                                  "z.writestr('__main__.py',sys.argv[2])\nz.close()",
                                  out, code});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return zuvotest::readFile(out);
}

// One task of the page. The order is a field of its own and need not follow the place in the list:
// one test puts order 5 before order 1.
struct Task {
    QString type;
    int order;
    QString programName;
    QString state;
};

struct Fixture {
    VexaSim sim;
    std::unique_ptr<Agent> agent;
    QString fingerprint;
    // The anchors are registered through a static call and would outlast the fixture, so that the
    // next test would start with this one's signer list.
    ~Fixture() { CSecurityUtilityLinux::unregisterTrustAnchors(); }

    // Gives false at the first step that fails. The key is made before trust() because the signer
    // list needs its fingerprint.
    bool start()
    {
        cryptotest::startLogging();
        if (!sim.start({"set zark.security 3", "set rest.production 1"}))
            return false;
        kvrtest::prepareAgent();
        // Lives only until this function returns; it prepares the namespaces, and run() makes an
        // agent of its own.
        Agent first;
        if (first.facade.initNamespaces(false) != 0)
            return false;
        fingerprint = makeKey(kHome, "signer");
        return trust({fingerprint});
    }
    // The bundle's signer list holds one fingerprint per line. A key that is not passed here stays
    // untrusted, however valid its signatures are.
    bool trust(const QStringList& signers)
    {
        const QString dir = "/var/tmp/configure/bundle";
        if (!securitytest::makeBundle(
                dir, {{"configurationSigners.list", signers.join('\n').toLatin1() + "\n"}}))
            return false;
        return CSecurityUtilityLinux::registerTrustAnchors(dir);
    }
    // The program's pieces under the keys, and its signature by the key of the home.
    void publish(const QByteArray& program, const QStringList& keys, const QString& home = kHome)
    {
        QDir().mkpath(kFiles);
        QDir().mkpath(kKeys);
        // Rounded up so that no byte is left over: 200 bytes under three keys give (200 + 2) / 3 =
        // 67, hence pieces of 67, 67 and 66. The list of keys must not be empty, since it is the
        // divisor.
        const int size = (program.size() + keys.size() - 1) / keys.size();
        for (int i = 0; i < keys.size(); ++i) {
            const QString piece = kFiles + "/" + keys[i];
            zuvotest::writeFile(piece, program.mid(i * size, size));
            // The pieces go into the namespace tmp, which is why the tasks name their program as
            // /tmp/...; a test that wants another namespace has to put the blob there itself.
            ASSERT_EQ(sim.control("blob.put tmp " + keys[i] + " " + piece), "ok");
        }
        // The signature covers the whole program, so it holds only when the pieces are joined
        // completely and in the right order.
        zuvotest::writeFile(kFiles + "/whole", program);
        // In batch mode gpg does not overwrite an existing output file, so the signature of an
        // earlier round has to go first.
        QFile::remove(kKeys + "biosActuatorZIP.sig");
        const zuvotest::GpgAgentStop agent(home);
        ASSERT_EQ(
            gpg(home, {"--detach-sign", "-o", kKeys + "biosActuatorZIP.sig", kFiles + "/whole"})
                .exitCode,
            0);
        // The same bytes serve as either program, so one signature does for both names.
        QFile::copy(kKeys + "biosActuatorZIP.sig", kKeys + "localStorageActuatorZIP.sig");
        // The public key of the home that signed. With a stranger's home the signature can
        // therefore be checked, and what remains to refuse it is the signer list.
        zuvotest::writeFile(kKeys + "signer.pub", gpg(home, {"--armor", "--export"}).out);
    }
    void tasks(const QList<Task>& list)
    {
        Json::Value page;
        page["@odata.type"] = "#ZUVOTaskSettings.v4_6_0.ZUVOTaskSettings";
        page["TaskSettings"] = Json::arrayValue;
        for (const Task& t : list) {
            Json::Value task;
            // A reference into the task, so the lines below fill the nested settings in place;
            // jsoncpp creates the missing levels on the way.
            Json::Value& b = task["Properties"]["BaselineSettings"];
            b["Type"] = t.type.toStdString();
            b["Order"] = t.order;
            b["ProgramName"] = t.programName.toStdString();
            b["SourceUri"] = "http://h/floppy.img";
            task["Properties"]["TaskResults"]["TaskState"] = t.state.toStdString();
            // Starts empty, so a task nobody wrote to reads as "Pending/" in results(), with
            // nothing after the slash.
            task["Properties"]["TaskResults"]["MessageID"] = "";
            page["TaskSettings"].append(task);
        }
        Json::StreamWriterBuilder w;
        // Without indentation the page is written on a single line, as it becomes part of one
        // control command.
        w["indentation"] = "";
        ASSERT_EQ(sim.control("rest.put " + kTaskSettings + " " +
                              QString::fromStdString(Json::writeString(w, page))),
                  "ok");
    }
    // State and MessageID of each task on the agent's page.
    QStringList results()
    {
        QStringList out;
        const Json::Value page = resource(sim, kTaskSettings);
        for (const Json::Value& t : page["TaskSettings"]) {
            const Json::Value& r = t["Properties"]["TaskResults"];
            out << QString::fromStdString(r["TaskState"].asString() + "/" +
                                          r["MessageID"].asString());
        }
        return out;
    }
    struct Output {
        int result;
        std::string printed;
    };
    // tarpon false stands for a run that the command recognises as Online. The last argument
    // limits the configuration program and is shortened by the test that lets it run too long.
    Output run(const QList<QPair<QString, QString>>& parameters, bool tarpon = true,
               int pythonLimitMs = 60000)
    {
        QList<HSharedPtr> records;
        for (const auto& p : parameters) {
            // The command takes its parameters as records with a name and a value, so the pairs
            // are turned into one record each.
            HSharedPtr r(new CHIntent(QStringLiteral("parameter")));
            r->setString("parameter_name", p.first);
            r->setString("parameter_value", p.second);
            records << r;
        }
        // A new agent for each run, so that nothing an earlier run kept in memory answers for the
        // controller.
        agent.reset(new Agent());
        CConfigureCommandExecutor configure(false, false, records, &agent->facade, &agent->kvr,
                                            &agent->adapter, tarpon, false);
        configure.setChildLimits(60000, pythonLimitMs);
        ::testing::internal::CaptureStdout();
        const int result = configure.execute();
        return {result, ::testing::internal::GetCapturedStdout()};
    }
};

// A macro because ASSERT_TRUE returns from the function it stands in: inside a helper it would end
// the helper and let the test go on without a controller.
#define START_CONFIGURE(f)                                                                         \
    do {                                                                                           \
        ZUVO_REQUIRE_VEXASIM();                                                                    \
        ASSERT_TRUE((f).start()) << (f).sim.error().toStdString();                                 \
    } while (0)

const QPair<QString, QString> kBoth{"OPTIONS", "BIOS,LOCALSTORAGE"};

// One entry per recorded start of the interpreter. A missing or empty log gives an empty list,
// which is how a test shows that no program ran.
QStringList pythonCalls()
{
    return QString::fromUtf8(zuvotest::readFile("/sim/log/python.log"))
        .split('\n', Qt::SkipEmptyParts);
}

// Processes whose command line names the file.
int processesRunning(const QString& file)
{
    int n = 0;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        // Names that are not numbers turn into 0 and are skipped; the test's own process is left
        // out so that it cannot count itself.
        if (pid.toInt() <= 0 || pid.toInt() == int(::getpid()))
            continue;
        n += zuvotest::readFile("/proc/" + pid + "/cmdline").contains(file.toUtf8()) ? 1 : 0;
    }
    return n;
}

} // namespace

TEST(ConfigureCommandExecutor, PieceListingNamespaceAndExitCodeRules)
{
    // A piece is the exact name followed by digits, so the signature, the name with a leading x
    // and the other program drop out, and the repeated piece 2 counts once. The order is by
    // number: by text, piece 10 would come before piece 2 and the program would be joined wrongly.
    EXPECT_EQ(CConfigureCommandExecutor::pieceKeys(
                  "biosActuatorZIP10\nbiosActuatorZIP.sig\nxbiosActuatorZIP1\nbiosActuatorZIP2\n"
                  "biosActuatorZIP1\nbiosActuatorZIP2\nlocalStorageActuatorZIP1\n",
                  "biosActuatorZIP"),
              QStringList({"biosActuatorZIP1", "biosActuatorZIP2", "biosActuatorZIP10"}));
    // The namespace is the directory right before the file name, so /a/b_1/ gives b_1. An empty
    // one means refused: no directory, a name that does not fit the type or carries a piece
    // number, an empty directory, a space, or "..". Without the leading slash the namespace is
    // still found, but noListing is set.
    const struct {
        const char* program;
        const char* type;
        const char* nameSpace;
        bool noListing;
    } rows[] = {
        {"/tmp/biosActuatorZIP", "BIOS", "tmp", false},
        {"tmp/biosActuatorZIP", "BIOS", "tmp", true},
        {"/a/b_1/localStorageActuatorZIP", "STORAGE", "b_1", false},
        {"biosActuatorZIP", "BIOS", "", false},
        {"/tmp/localStorageActuatorZIP", "BIOS", "", false},
        {"/tmp/biosActuatorZIP1", "BIOS", "", false},
        {"//biosActuatorZIP", "BIOS", "", false},
        {"/t mp/biosActuatorZIP", "BIOS", "", false},
        {"/../biosActuatorZIP", "BIOS", "", false},
    };
    for (const auto& r : rows) {
        // Set anew in each round, so a true from the row before cannot stand in for this one.
        bool noListing = false;
        EXPECT_EQ(CConfigureCommandExecutor::programNamespace(r.program, r.type, noListing),
                  QString(r.nameSpace))
            << r.program;
        EXPECT_EQ(noListing, r.noListing) << r.program;
    }
    // The type is matched without regard to case.
    EXPECT_EQ(CConfigureCommandExecutor::exitCodeToErrorName(3, "bios"),
              "BiosSettingFailApplySettings");
    // The meaning of a code depends on the type: 16 is no known BIOS code, 12 no known STORAGE
    // code, and both end in the general name. That 16 is a success for STORAGE is decided
    // elsewhere, as a later test shows.
    EXPECT_EQ(CConfigureCommandExecutor::exitCodeToErrorName(16, "BIOS"),
              "IncorrectExitCodeForConfigure");
    EXPECT_EQ(CConfigureCommandExecutor::exitCodeToErrorName(12, "STORAGE"),
              "IncorrectExitCodeForConfigure");
    EXPECT_EQ(CConfigureCommandExecutor::exitCodeToErrorName(173, "STORAGE"),
              "LssUnableDeleteLogicalDrive");
}

TEST(ConfigureCommandExecutor, RefusesOutsideTheOfflineEnvironment)
{
    Fixture f;
    START_CONFIGURE(f);
    // Counted after the start, which talks to the controller itself.
    const int before = requestCount();
    auto out = f.run({kBoth}, false);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.printed, "Configure Command, Mode is recognised as Online. Will not continue\n");
    EXPECT_EQ(requestCount(), before) << "nothing is read from the controller";
    // In the right mode but without OPTIONS or STAGE, so there is nothing to carry out; that
    // counts as a failure too.
    out = f.run({{"SERVERSETTINGS", ""}});
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(countInLog("None of the flags are set. Configure operation will not do anything."),
              1);
}

TEST(ConfigureCommandExecutor, RunsTheSignedProgramFromItsPieces)
{
    Fixture f;
    START_CONFIGURE(f);
    // Three pieces, numbered 1, 2 and 10: joined in text order they would not match the signature,
    // so the run succeeds only if the numbers decide.
    f.publish(zipProgram("import sys\nsys.exit(0)\n"),
              {"biosActuatorZIP1", "biosActuatorZIP2", "biosActuatorZIP10"});
    // "pending" in lower case still makes the BIOS task run, while the STORAGE task is already
    // Activated and is passed over with a message, without failing the command.
    f.tasks({{"BIOS", 1, "/tmp/biosActuatorZIP", "pending"},
             {"STORAGE", 2, "/tmp/localStorageActuatorZIP", "Activated"}});
    // A link where the work directory goes is removed, not followed.
    QDir().mkpath("/var/tmp/configure/victim");
    // The file would be lost if clearing the work directory followed the link.
    zuvotest::writeFile("/var/tmp/configure/victim/keep", "keep");
    QDir().mkpath("/opt/zuvo/tmp/stagingdirectory");
    ASSERT_TRUE(
        QFile::link("/var/tmp/configure/victim", "/opt/zuvo/tmp/stagingdirectory/configure"));
    const int before = requestCount();
    const auto out = f.run({kBoth});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed,
              "No configuration requested for STORAGE; skipping configuration for STORAGE\n");
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/configure/victim/keep"));
    // The command has put a directory of its own where the link was.
    EXPECT_FALSE(QFileInfo("/opt/zuvo/tmp/stagingdirectory/configure").isSymLink());
    // The skipped task keeps its empty MessageID, so it was not written as a success.
    EXPECT_EQ(f.results(), QStringList({"Activated/Success", "Activated/"}));
    // Exactly one start, recorded with the work directory and the program in it; the skipped
    // STORAGE program left no entry.
    EXPECT_EQ(pythonCalls(), QStringList({"/opt/zuvo/tmp/stagingdirectory/configure " + kProgram}));
    // The Running state went out before the result.
    int running = 0;
    // The final page shows only the last state, so the passing Running state has to be looked for
    // in the bodies of the requests sent during the run.
    for (int i = before; i < requestCount(); ++i)
        running += bodyOfRequest(i).contains("\"Running\"") ? 1 : 0;
    EXPECT_GE(running, 1);
    const QFileInfo log(CConfigureCommandExecutor::childLogFile("BIOS"));
    EXPECT_TRUE(log.isFile());
    // The program's output is kept from group and others; the work directory below is held to the
    // same, and for writing too.
    EXPECT_EQ(log.permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_EQ(QFileInfo("/opt/zuvo/tmp/stagingdirectory/configure").permissions() &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              0);
}

TEST(ConfigureCommandExecutor, FailuresNameThemselvesAndLeaveLaterTasksPending)
{
    const struct {
        const char* name;
        const char* programName;
        const char* code; // of __main__.py
        QStringList pieces;
        // Signs with a key that makes a correct signature but is not on the signer list.
        bool foreignSigner;
        const char* failure;
        // Separates the refusals, which must come before the program starts, from the failure of a
        // program that did run.
        bool pythonRuns;
        const char* blobStatus; // forced answer of the BLOB reads
    } rows[] = {
        {"no slash",
         "biosActuatorZIP",
         "",
         {"biosActuatorZIP1"},
         false,
         "InvalidConfigureScript",
         false,
         ""},
        {"another file",
         "/tmp/localStorageActuatorZIP",
         "",
         {"biosActuatorZIP1"},
         false,
         "InvalidConfigureScript",
         false,
         ""},
        {"no piece",
         "/tmp/biosActuatorZIP",
         "",
         {"otherZIP1"},
         false,
         "ScriptReadFromBlobFailed",
         false,
         ""},
        {"foreign signer",
         "/tmp/biosActuatorZIP",
         "",
         {"biosActuatorZIP1"},
         true,
         "SignatureValidationFailed",
         false,
         ""},
        {"exit 3",
         "/tmp/biosActuatorZIP",
         "import sys\nsys.exit(3)\n",
         {"biosActuatorZIP1"},
         false,
         "BiosSettingFailApplySettings",
         true,
         ""},
        {"failed read",
         "/tmp/biosActuatorZIP",
         "",
         {"biosActuatorZIP1", "biosActuatorZIP2"},
         false,
         "ScriptReadFromBlobFailed",
         false,
         "5"},
    };
    Fixture f;
    START_CONFIGURE(f);
    const QString stranger = "/var/tmp/configure/foreign";
    // Made after the bundle was registered and never passed to trust(), so it stays a stranger.
    makeKey(stranger, "stranger");
    for (const auto& r : rows) {
        ASSERT_EQ(f.sim.control("blob.clear"), "ok");
        // An empty code becomes "pass", a program that would succeed, so in those rows the failure
        // can only come from the steps before it.
        f.publish(zipProgram(*r.code ? r.code : "pass\n"), r.pieces,
                  r.foreignSigner ? stranger : kHome);
        // Both tasks are pending and both are asked for, so the STORAGE task stays Pending only
        // because the first failure ends the run.
        f.tasks({{"BIOS", 1, r.programName, "Pending"},
                 {"STORAGE", 2, "/tmp/localStorageActuatorZIP", "Pending"}});
        ASSERT_EQ(f.sim.control(QStringLiteral("set blob.status.read ") + r.blobStatus), "ok");
        const auto out = f.run({kBoth});
        // Taken back before the checks, so that a forced answer does not reach into the next
        // round.
        ASSERT_EQ(f.sim.control("set blob.status.read "), "ok");
        EXPECT_EQ(out.result, 1) << r.name;
        EXPECT_EQ(out.printed, std::string(r.failure) + "\n") << r.name;
        // The failure name appears in two places, on the console and as the MessageID of the
        // failed task.
        EXPECT_EQ(f.results(), QStringList({QString("Failed/") + r.failure, "Pending/"})) << r.name;
        EXPECT_EQ(pythonCalls().size(), r.pythonRuns ? 1 : 0) << r.name;
        if (r.foreignSigner) {
            EXPECT_EQ(countInLog("The signer of biosActuatorZIP is not trusted"), 1);
        }
        // Removed so that the count of calls is that of one row and not of the table so far.
        QFile::remove("/sim/log/python.log");
    }
}

TEST(ConfigureCommandExecutor, StorageExitSixteenIsSuccessAndTheLimitEndsTheProgram)
{
    Fixture f;
    START_CONFIGURE(f);
    // A single key without a number: a program may also be stored whole under its plain name.
    f.publish(zipProgram("import sys\nsys.exit(16)\n"), {"localStorageActuatorZIP"});
    f.tasks({{"STORAGE", 5, "/cfg/localStorageActuatorZIP", "Pending"},
             {"BIOS", 1, "/tmp/biosActuatorZIP", "Pending"}});
    // publish() fills only the namespace tmp, while this task names /cfg/, so the same bytes are
    // put there as well.
    ASSERT_EQ(f.sim.control("blob.put cfg localStorageActuatorZIP " + kFiles + "/whole"), "ok");
    auto out = f.run({{"OPTIONS", "LOCALSTORAGE"}});
    // Exit code 16 counts as success for STORAGE, whereas the table of names treats it as an
    // incorrect code for BIOS.
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(f.results(), QStringList({"Activated/Success", "Pending/"}))
        << "the BIOS task is neither run nor written";

    // Sleeps 60 seconds against a limit of 1500 ms, so the program cannot end by itself before it
    // is stopped.
    f.publish(zipProgram("import time\ntime.sleep(60)\n"), {"biosActuatorZIP"});
    out = f.run({{"OPTIONS", "BIOS"}}, true, 1500);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.printed, "UnableToRunScript\n");
    // The BIOS task is second on the page although its Order is 1, hence index 1.
    EXPECT_EQ(f.results().value(1), "Failed/UnableToRunScript");
    // The killed group's last member may still be on its way out.
    EXPECT_TRUE(zuvotest::waitFor([] { return processesRunning(kProgram) == 0; },
                                  std::chrono::milliseconds(10000)));
}

TEST(ConfigureCommandExecutor, StagingCopiesAMediumThatIsAlreadyThere)
{
    Fixture f;
    START_CONFIGURE(f);
    const QString floppy = "/var/tmp/configure/floppy";
    QDir().mkpath(floppy);
    zuvotest::writeFile(floppy + "/biosActuatorZIP.sig", "sig");
    zuvotest::writeFile(floppy + "/signer.pub", "key");
    QDir().mkpath("/sim/state/mount");
    // One line with the device and its mount point is what makes the medium appear mounted before
    // the command starts.
    zuvotest::writeFile("/sim/state/mount/mounted", ("/dev/usb0 " + floppy + "\n").toUtf8());
    QDir().mkpath(kKeys);
    // Must be gone afterwards: the staging run replaces the content of the key directory and does
    // not add to it.
    zuvotest::writeFile(kKeys + "stale.pub", "old");
    f.tasks({{"BIOS", 1, "/tmp/biosActuatorZIP", "Pending"}});
    const int before = requestCount();
    const auto out = f.run({{"STAGE", ""}, {"OPTIONS", "BIOS"}});
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(QDir(kKeys).entryList(QDir::Files),
              QStringList({"biosActuatorZIP.sig", "signer.pub"}));
    // The mounted medium is used as it is, so the controller is not asked to insert anything.
    EXPECT_EQ(countRequests(before, "PATCH", "/redfish/v1/Managers/1/VirtualMedia/1/"), 0);
    EXPECT_EQ(f.results(), QStringList({"Pending/"})) << "a staging run carries out no task";
}

TEST(ConfigureCommandExecutor, StagingInsertsTheFloppyAndEjectsItOnEveryWayOut)
{
    Fixture f;
    START_CONFIGURE(f);
    const QString floppy = "/var/tmp/configure/usbfloppy";
    QDir().mkpath(floppy);
    QDir().mkpath("/sim/state/vmedia/images");
    zuvotest::writeFile("/sim/state/vmedia/images/floppy.img", "image");
    // Names the directory whose content shows up as the floppy once the image is inserted.
    ASSERT_EQ(f.sim.control("vmedia.usb " + floppy), "ok");
    f.tasks({{"BIOS", 1, "/tmp/biosActuatorZIP", "Pending"}});
    const QString media = "/redfish/v1/Managers/1/VirtualMedia/1/";

    // No marker file on the inserted floppy: nothing to copy, but the floppy goes again.
    zuvotest::writeFile(floppy + "/readme.txt", "no signatures");
    int before = requestCount();
    auto out = f.run({{"STAGE", ""}});
    EXPECT_EQ(out.result, 1);
    // One request inserts the floppy and one ejects it, so 2 on a failed run proves that the
    // failure does not skip the ejection.
    EXPECT_EQ(countRequests(before, "PATCH", media), 2) << "inserted and ejected";
    // The device itself has to be gone too, not just the request sent.
    EXPECT_EQ(CIsoMounter::findFloppyDevicePath(), "");

    // With the signature file present the same floppy now counts as a staging medium.
    zuvotest::writeFile(floppy + "/biosActuatorZIP.sig", "sig");
    zuvotest::writeFile(floppy + "/signer.pub", "key");
    before = requestCount();
    out = f.run({{"STAGE", ""}});
    EXPECT_EQ(out.result, 0);
    // readme.txt arrives as well: once the medium is accepted its other files are copied along,
    // not only signatures and keys.
    EXPECT_EQ(QDir(kKeys).entryList(QDir::Files),
              QStringList({"biosActuatorZIP.sig", "readme.txt", "signer.pub"}));
    EXPECT_EQ(countRequests(before, "PATCH", media), 2);
    EXPECT_EQ(CIsoMounter::findFloppyDevicePath(), "");
    // One for the failed run and one for the successful one.
    EXPECT_EQ(countInLog("Floppy dismounted successfully"), 2);
}
