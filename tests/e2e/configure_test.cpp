// CONFIGURE as the operator runs it, installed under /opt/zuvo/bin so that its trust bundle is
// the test's: the offline-only refusal, the staging run against the controller stand-in's
// virtual floppy, and a BIOS program in pieces with a signature by a listed signer.
#include "e2etestsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <gtest/gtest.h>

using namespace e2etest;

namespace
{

const QString kAgent = QStringLiteral("/opt/zuvo/bin/zuvo");
const QString kKeys = QStringLiteral("/opt/zuvo/signature_files/");
const QString kWork = QStringLiteral("/var/tmp/configure");
const QString kHome = kWork + "/gnupg";
const QString kFloppy = kWork + "/floppy";
const QString kTaskPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/tasksettings/");

RunResult tool(const QString& program, const QStringList& args)
{
    return zuvotest::run(program, args, std::chrono::milliseconds(120000));
}

RunResult gpg(const QStringList& args)
{
    // Batch mode, loopback entry and an empty passphrase keep gpg from asking anything, and a home
    // folder of its own keeps the user's keyring out of the test.
    return tool("gpg", QStringList{"--homedir", kHome, "--batch", "--pinentry-mode", "loopback",
                                   "--passphrase", ""} +
                           args);
}

// The signer's key, its fingerprint on the signer list of the agent's trust bundle.
bool installAgentWithSigner()
{
    QDir().mkpath("/opt/zuvo/bin");
    // QFile::copy does not overwrite, so a copy left by an earlier test would make it fail.
    QFile::remove(kAgent);
    if (!QFile::copy(agentPath(), kAgent))
        return false;
    QDir().mkpath(kHome);
    // gpg warns about a home folder that others can access.
    QFile::setPermissions(kHome, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // gpg starts a gpg-agent in the background for this home folder; this object lives until the
    // function returns and so spans each gpg call below.
    const zuvotest::GpgAgentStop agent(kHome);
    if (gpg({"--quick-gen-key", "signer <signer@example.com>", "ed25519", "sign", "never"})
            .exitCode != 0)
        return false;
    QByteArray fingerprint;
    // In the colon format the fingerprint is the tenth field of an "fpr" record, index 9 after the
    // split: "fpr:::::::::AB12:" gives "AB12". If there were several such records, the last would
    // win.
    for (const QByteArray& line : gpg({"--with-colons", "--list-keys"}).out.split('\n'))
        if (line.startsWith("fpr:"))
            fingerprint = line.split(':').value(9);
    zuvotest::writeFile(kWork + "/configurationSigners.list", fingerprint + "\n");
    // The alias fixes the name inside the bundle, so the list is found there wherever the source
    // file lies.
    zuvotest::writeFile(kWork + "/trust.qrc",
                        "<!DOCTYPE RCC><RCC version=\"1.0\"><qresource prefix=\"/\"><file "
                        "alias=\"configurationSigners.list\">" +
                            kWork.toUtf8() +
                            "/configurationSigners.list</file></qresource></RCC>\n");
    // Removed first so that a failed rcc run cannot leave an older bundle with another signer in
    // place.
    QFile::remove("/opt/zuvo/data/trust.rcc");
    return tool(QStringLiteral(ZUVO_RCC),
                {"--binary", "-o", "/opt/zuvo/data/trust.rcc", kWork + "/trust.qrc"})
               .exitCode == 0;
}

// The floppy's files: the program's signature and the signer's public key.
void signProgram(const QByteArray& program, const QString& into)
{
    QDir().mkpath(into);
    zuvotest::writeFile(kWork + "/program", program);
    // In batch mode gpg refuses to write over an existing output file.
    QFile::remove(into + "/biosActuatorZIP.sig");
    const zuvotest::GpgAgentStop agent(kHome);
    EXPECT_EQ(
        gpg({"--detach-sign", "-o", into + "/biosActuatorZIP.sig", kWork + "/program"}).exitCode,
        0);
    zuvotest::writeFile(into + "/signer.pub", gpg({"--armor", "--export"}).out);
}

QByteArray zipProgram(const QString& code)
{
    const QString out = kWork + "/program.zip";
    // Python can run a zip archive directly if it holds __main__.py. The code travels as an
    // argument, so it needs no quoting inside the script.
    EXPECT_EQ(tool("python3", {"-c",
                               "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                               "z.writestr('__main__.py',sys.argv[2])\nz.close()",
                               out, code})
                  .exitCode,
              0);
    return zuvotest::readFile(out);
}

void seedTasks(VexaSim& sim, const QString& biosProgram)
{
    // arg() fills the lowest-numbered marker first, so the calls below must give type, order and
    // program in that sequence.
    const QString task = "{\"Properties\":{\"BaselineSettings\":{\"Type\":\"%1\",\"Order\":%2,"
                         "\"ProgramName\":\"%3\",\"SourceUri\":\"http://depot/cfg.img\"},"
                         "\"TaskResults\":{\"TaskState\":\"Pending\",\"MessageID\":\"\"}}}";
    const QString page =
        "{\"@odata.type\":\"#ZUVOTaskSettings.v4_6_0.ZUVOTaskSettings\",\"TaskSettings\":[" +
        task.arg("BIOS").arg(1).arg(biosProgram) + "," +
        task.arg("STORAGE").arg(2).arg("/tmp/localStorageActuatorZIP") + "]}";
    ASSERT_EQ(sim.control("rest.put " + kTaskPage + " " + page), "ok");
}

QStringList taskResults(VexaSim& sim)
{
    const QJsonObject page = jsonObject(sim.control("rest.get " + kTaskPage).toUtf8());
    QStringList out;
    for (const QJsonValue& t : page.value("TaskSettings").toArray()) {
        const QJsonObject r =
            t.toObject().value("Properties").toObject().value("TaskResults").toObject();
        // A task without a message ends in the slash, as in "Pending/".
        out << r.value("TaskState").toString() + "/" + r.value("MessageID").toString();
    }
    return out;
}

RunResult configure(const QStringList& arguments)
{
    // The child inherits the variable. It is removed after the run so that it does not reach later
    // runs, such as one that must be taken as online.
    qputenv("TARPON", "1");
    const RunResult r = zuvotest::run(kAgent, QStringList{"-configure"} + arguments,
                                      std::chrono::milliseconds(120000));
    qunsetenv("TARPON");
    return r;
}

// A macro and not a function, so that a failing ASSERT leaves the test itself and not just a
// helper.
#define START_CONFIGURE(sim)                                                                       \
    do {                                                                                           \
        START_E2E(sim);                                                                            \
        ASSERT_TRUE(installAgentWithSigner());                                                     \
        /* A first prepared run registers the agent's pages, which the test then fills. */         \
        qputenv("TARPON", "1");                                                                    \
        ASSERT_EQ(zuvotest::run(kAgent, {"-exportconfig", "/var/tmp/first.dat"}).exitCode, 0);     \
        qunsetenv("TARPON");                                                                       \
    } while (0)

} // namespace

TEST(Configure, RunsOnlyInTheOfflineEnvironment)
{
    VexaSim sim;
    START_E2E(sim);
    const RunResult r = runAgent({"-configure", "options=BIOS"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        r.out.contains("Configure Command, Mode is recognised as Online. Will not continue"))
        << r.out.toStdString();
}

TEST(Configure, StagingInsertsTheFloppyCopiesItAndEjectsIt)
{
    VexaSim sim;
    START_CONFIGURE(sim);
    seedTasks(sim, "/tmp/biosActuatorZIP");
    QDir().mkpath("/sim/state/vmedia/images");
    // The image has the name at the end of the tasks' SourceUri, cfg.img.
    zuvotest::writeFile("/sim/state/vmedia/images/cfg.img", "image");
    ASSERT_EQ(sim.control("vmedia.usb " + kFloppy), "ok");
    QDir().mkpath(kFloppy);

    RunResult r = configure({"stage"});
    EXPECT_EQ(r.exitCode, 1) << "no marker file on the floppy";
    const QString vmedia =
        QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/vmedia.log"));
    // The floppy must be ejected even though staging failed on the empty folder.
    EXPECT_EQ(vmedia.count("ejected"), 1) << vmedia.toStdString();

    signProgram("program", kFloppy);
    r = configure({"stage"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(QDir(kKeys).entryList(QDir::Files),
              QStringList({"biosActuatorZIP.sig", "signer.pub"}));
    // The log keeps growing, so 2 means one eject for each of the two runs.
    EXPECT_EQ(
        QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/vmedia.log")).count("ejected"),
        2);
}

TEST(Configure, RunsTheSignedBiosProgramFromItsPieces)
{
    VexaSim sim;
    START_CONFIGURE(sim);
    const QByteArray program = zipProgram("import sys\nsys.exit(0)\n");
    // The signature goes straight to the folder that staging would fill, so this test needs no
    // floppy.
    signProgram(program, kKeys);
    const int third = program.size() / 3;
    // The numbers 1, 2 and 10 tell numeric order from text order: sorted as text, piece 10 would
    // come before piece 2 and the joined program would not match its signature.
    const QStringList keys{"biosActuatorZIP1", "biosActuatorZIP2", "biosActuatorZIP10"};
    for (int i = 0; i < 3; ++i) {
        const QString piece = kWork + "/" + keys[i];
        // The last piece takes the remainder of the division: 200 bytes give a third of 66 and
        // pieces of 66, 66 and 68.
        zuvotest::writeFile(piece, i < 2 ? program.mid(i * third, third) : program.mid(2 * third));
        ASSERT_EQ(sim.control("blob.put tmp " + keys[i] + " " + piece), "ok");
    }
    seedTasks(sim, "/tmp/biosActuatorZIP");
    RunResult r = configure({"options=BIOS"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    // Only BIOS was asked for, so the STORAGE task must stay untouched.
    EXPECT_EQ(taskResults(sim), QStringList({"Activated/Success", "Pending/"}));
    EXPECT_EQ(QString::fromUtf8(zuvotest::readFile("/sim/log/python.log")),
              "/opt/zuvo/tmp/stagingdirectory/configure "
              "/opt/zuvo/tmp/stagingdirectory/configure/biosActuatorZIP\n");

    // A program the signer did not sign is not run.
    seedTasks(sim, "/tmp/biosActuatorZIP");
    // Piece 2 now repeats piece 1. Both have the same length, so the joined size is unchanged and
    // only the content gives the change away.
    ASSERT_EQ(sim.control("blob.put tmp biosActuatorZIP2 " + kWork + "/biosActuatorZIP1"), "ok");
    r = configure({"options=BIOS,LOCALSTORAGE"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("SignatureValidationFailed")) << r.out.toStdString();
    // LOCALSTORAGE was asked for as well, but the failed BIOS task must end the run before the
    // second task starts.
    EXPECT_EQ(taskResults(sim), QStringList({"Failed/SignatureValidationFailed", "Pending/"}));
    // Still the single line of the first run, so Python was not started for the altered program.
    EXPECT_EQ(QString::fromUtf8(zuvotest::readFile("/sim/log/python.log")).count('\n'), 1);
}
