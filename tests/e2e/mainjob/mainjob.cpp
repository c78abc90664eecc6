#include "mainjob.h"

#include "baselineimage.h"
#include "kormtool.h"
#include "sandboxtest.h"
#include "secretscan.h"
#include "vexasim.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <functional>
#include <signal.h>
#include <sys/stat.h>

namespace mainjob
{
namespace
{

using std::chrono::milliseconds;
using std::chrono::seconds;
using zuvotest::readFile;
using zuvotest::RunResult;
using zuvotest::VexaSim;
using zuvotest::writeFile;

// The end-to-end tests' places and readers (e2etestsupport.h) again: that header is for test
// programs (its secret scan copies the program's output through tee from start-up, and it needs
// the agent's libraries), and the run command is none.
const QString kBin = QStringLiteral("/opt/zuvo/bin");
const QString kProgram = kBin + QStringLiteral("/zuvo");
const QString kData = QStringLiteral("/opt/zuvo/data");
const QString kLogDir = QStringLiteral("/opt/zuvo/tmp");
// Written to the tools page as StagingDirectory and checked for emptiness after a bad signature,
// so both uses have to name the same place.
const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
const QString kPidFile = QStringLiteral("/var/run/vorodu/daemon-zuvo-zuvo.pid");
// Private to the run: keys and images are made here, never in /tmp.
const QString kWork = QStringLiteral("/var/tmp/zuvo-mainjob");

// These paths must be spelled as the agent requests them, closing slash included, because writesTo
// compares a logged path in full up to the space after it.
const QString kTools = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
const QString kSettings = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
const QString kConsole =
    QStringLiteral("/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/");
const QString kMedia = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");

// The controller's account in High Security, the only one the stand-in takes there.
const QString kVexaUser = QStringLiteral("zuvo");
// Registered with the secret scan in makeWorld before the agent first runs, as is the depot's
// password below.
const QString kVexaPassword = QStringLiteral("zuvo-pass");
// The depot's account of the baseline URI: it travels to the controller in the URI.
const QString kDepotUser = QStringLiteral("depot");
const QString kDepotPassword = QStringLiteral("Dp0t-s3cret");
const QString kComponent = QStringLiteral("zuvo-drv_1.0.0.zip");

// The baseline on the depot, the depot's account in the URI.
QString baselineUri()
{
    // Both values are filled in by one arg() call, so a percent sign inside the first could not be
    // taken for the second's place. They go in unescaped: a new password has to consist of
    // characters that may stand in the account part of a URI.
    return QString("https://%1:%2@depot.example/baselines/baseline.iso")
        .arg(kDepotUser, kDepotPassword);
}

// The explicit length keeps the closing NUL as part of the marker: seven letters and one zero byte
// make 8. Built from the literal alone, the array would end before the NUL and the signed bytes
// would differ.
const QByteArray kSignatureMarker("RIZEVAV\0", 8);
// Paths below the package root, in the order makeBaselineImage writes them into the hash listing.
// The badsignature variant changes x64/korm_service_x64, so that name has to stay here for the
// change to be noticed through the listing.
const QStringList kHashedNames = {"gatherlogs.sh",           "x64/wzoncfg",
                                  "x64/korm_bin_x64",        "x64/korm_service_x64",
                                  "x64/korm_drop_table_x64", "x64/libwzoncfg64.so",
                                  "x64/korm_migration_x64"};

// Dropping all white space from both sides of a comparison makes a search independent of how a log
// or console wraps and pads its lines.
QString squeezed(const QString& text)
{
    QString out;
    for (QChar c : text)
        if (!c.isSpace())
            out += c;
    return out;
}

// With fewer than n lines the start is held at 0: for 4 lines and n = 15 the difference is -11,
// and the whole list comes back.
QStringList lastOf(const QStringList& lines, int n)
{
    return lines.mid(qMax(0, int(lines.size()) - n));
}

// Text that does not parse, or whose top level is no object, gives an empty object. Lookups in it
// then read as empty strings, so a page that cannot be read looks to a probe like one that has not
// changed yet.
QJsonObject jsonObject(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// The compact form has no line breaks, which lets the object stand as the last part of a one-line
// control command.
QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. The check for a
// positive pid comes first because kill() takes 0 as the caller's own process group and -1 as
// every process it may signal. A child that has ended but was not waited for still counts as
// alive.
bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Gives -1 when the pid file is missing, empty or not a number, which alive() answers with false.
// A number read here may belong to a service that has already ended, since a killed one leaves its
// file, so callers test it with alive().
qint64 servicePid()
{
    bool ok = false;
    const qint64 pid = readFile(kPidFile).trimmed().toLongLong(&ok);
    return ok ? pid : -1;
}

// Lines of the agent's log files of the base name, oldest file first.
QStringList agentLogLines(const QString& base)
{
    // Sorting oldest first makes the result grow at its end, so a size taken now serves later as
    // the index of the first new line: after 120 lines, mid(120) holds what came since. That holds
    // as long as no earlier file is removed or shortened meanwhile. The underscore in the pattern
    // keeps the base "zuvo" from also picking up the "zuvoservice" files.
    QStringList lines;
    const QDir dir(kLogDir);
    for (const QFileInfo& fi : dir.entryInfoList({base + QStringLiteral("_*.log")}, QDir::Files,
                                                 QDir::Time | QDir::Reversed))
        lines += QString::fromUtf8(readFile(fi.filePath())).split('\n', Qt::SkipEmptyParts);
    return lines;
}

// One entry per request, in the order they arrived; writesTo relies on the position of an entry to
// find the request's full text.
QStringList restLog()
{
    return QString::fromUtf8(readFile(VexaSim::stateDir() + "/rest.log"))
        .split('\n', Qt::SkipEmptyParts);
}

// Requests are numbered from 1 and padded to four digits: number 7 is read from rest/0007.http.
QByteArray requestText(int n)
{
    return readFile(VexaSim::stateDir() + QString("/rest/%1.http").arg(n, 4, 10, QChar('0')));
}

// The text must hold the blank line that ends the headers; the 4 steps over its two CR LF pairs.
QByteArray bodyOf(const QByteArray& request)
{
    return request.mid(request.indexOf("\r\n\r\n") + 4);
}

// "PATCH PATH {body}" of every write to the path, in order.
QStringList writesTo(const QString& path)
{
    // The space at the end makes the path match as a whole. Without it, a search for the tools
    // page, whose path begins the settings page's, would also return the writes to the settings
    // page.
    const QString head = QStringLiteral("PATCH ") + path + ' ';
    QStringList out;
    const QStringList log = restLog();
    // Entry i of the log belongs to request file i + 1, because the list counts from 0 and the
    // files from 1.
    for (int i = 0; i < log.size(); ++i)
        if (log[i].startsWith(head))
            out << head + QString::fromUtf8(bodyOf(requestText(i + 1)));
    return out;
}

// The first write holding all the texts.
QString writeHolding(const QStringList& writes, const QStringList& texts)
{
    // All texts have to stand in the same write: "Complete" in one PATCH and "Success" in a later
    // one do not count. Unlike firstHolding, the comparison is exact, white space included. The
    // whole write comes back as the proof to print, or an empty string when none fits.
    for (const QString& w : writes) {
        bool all = true;
        for (const QString& t : texts)
            all = all && w.contains(t);
        if (all)
            return w;
    }
    return QString();
}

// Compares without white space but returns the line as it was written, trimmed, so that it can be
// printed as proof. An empty result means no line matched, which reach() takes as "not yet".
QString firstHolding(const QStringList& lines, const QString& text)
{
    const QString s = squeezed(text);
    for (const QString& line : lines)
        if (squeezed(line).contains(s))
            return line.trimmed();
    return QString();
}

// The service's log line holding the text; the text itself when the logger sliced it apart.
QString agentLine(const QString& text)
{
    // Searches the service's log from its beginning, so it suits only texts that cannot stem from
    // an earlier step; agentLineAfter is the one to use for a text that may recur.
    const QStringList lines = agentLogLines(QStringLiteral("zuvoservice"));
    const QString line = firstHolding(lines, text);
    if (!line.isEmpty())
        return line;
    // Joining the lines with nothing between them closes a cut in the middle of the text. There is
    // then no single line to quote, so the text itself serves as the proof.
    return squeezed(lines.join(QString())).contains(squeezed(text)) ? text : QString();
}

// The index is a line count taken with agentLogLines for the same base before the action under
// test. Without it, a line left by an earlier step would prove the new one at once.
QString agentLineAfter(int from, const QString& text, const QString& base)
{
    return firstHolding(agentLogLines(base).mid(from), text);
}

// Texts of the black-box records the controller stand-in logged (the data after the GUID).
QStringList auditTexts()
{
    // Anchored at both ends, so a line in another shape is passed over rather than half read. It
    // captures the record's code and its data as lower-case hex digits; being static, it is
    // compiled once although probes call this repeatedly.
    static const QRegularExpression re(
        QStringLiteral("^record handle=\\d+ code=(\\d+) op=\\d+ .* size=\\d+ data=([0-9a-f]*)$"));
    QStringList out;
    const QStringList lines = QString::fromUtf8(readFile(VexaSim::stateDir() + "/blackbox.log"))
                                  .split('\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = re.match(line);
        if (!m.hasMatch())
            continue;
        const int code = m.captured(1).toInt();
        // For codes 2 to 4 the data is used from its first byte, for others two bytes are dropped
        // first. The rest is split at NUL bytes and its second field taken: "id", NUL, "text", NUL
        // gives "text". A record with no second field adds an empty string.
        QByteArray bytes = QByteArray::fromHex(m.captured(2).toLatin1());
        if (!(code >= 2 && code <= 4))
            bytes = bytes.mid(2);
        out << QString::fromUtf8(bytes.split('\0').value(1));
    }
    return out;
}

// The run-time data and the program where an installed agent has them.
bool installAgent(const QString& buildDir)
{
    // Has to run before makeTrust, which writes trust.rcc into the data directory made here, and
    // before makeWorld reads the schema files from that directory.
    QDir().mkpath(kBin);
    QDir().mkpath(kData);
    const QDir from(buildDir + QStringLiteral("/data"));
    for (const QString& name : from.entryList(QDir::Files)) {
        // QFile::copy never replaces an existing file, so what an earlier run left is removed
        // first; otherwise the second run in the same place would fail here.
        QFile::remove(QDir(kData).filePath(name));
        if (!QFile::copy(from.filePath(name), QDir(kData).filePath(name)))
            return false;
    }
    // As with the data files, the old program has to go before the copy. The permissions are set
    // afterwards explicitly, so that the owner can run the copy whatever mode the built file had.
    QFile::remove(kProgram);
    if (!QFile::copy(buildDir + QStringLiteral("/service/zuvo"), kProgram) ||
        !QFile::setPermissions(kProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    // The host's daemon control starts the service through its script.
    const QString script = kBin + QStringLiteral("/zuvod.sh");
    writeFile(script, "#!/bin/sh\nexit 0\n");
    return QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The host's crypto library where the agent looks for it.
bool linkCrypto()
{
    // Takes the first directory that has the library. isFile() follows symbolic links, so a link
    // whose target is gone is passed over.
    for (const char* d :
         {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib"}) {
        const QString p = QDir(QString::fromLatin1(d)).filePath(QStringLiteral("libcrypto.so.3"));
        if (QFileInfo(p).isFile()) {
            QDir().mkpath(QStringLiteral("/usr/lib64"));
            // QFile::link fails when the name is taken, so an earlier link is removed first. The
            // new one points at the resolved file rather than at another link.
            QFile::remove(QStringLiteral("/usr/lib64/libcrypto.so.3"));
            return QFile::link(QFileInfo(p).canonicalFilePath(),
                               QStringLiteral("/usr/lib64/libcrypto.so.3"));
        }
    }
    return false;
}

// Callers judge success by an exit code of 0 and, where they need the result, read it from the
// output; each call is bounded to a minute.
RunResult openssl(const QStringList& args)
{
    return zuvotest::run(QStringLiteral("openssl"), args, milliseconds(60000));
}

// The working directory matters because zip stores names as they are given relative to it. The
// exit code is set only when the program ended normally within a minute; otherwise it keeps the
// default of a RunResult.
RunResult runIn(const QString& dir, const QString& program, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    RunResult r;
    if (p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit)
        r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// A command a road started, killed when it still runs as the road ends.
void endProcess(QProcess& p)
{
    // Does nothing for a process that has ended, so it may be called again by a guard after a road
    // has already waited. The wait after the kill collects the process, which keeps QProcess from
    // being destroyed while its child still runs.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(10000);
    }
}

// Holds a reference, so it must be declared after its process: locals are destroyed in reverse
// order, and the process is thus ended before its QProcess object goes. It covers a road's early
// returns.
struct Reaper {
    QProcess& p;
    ~Reaper() { endProcess(p); }
};

// One run of the job. The object keeps what one road leaves for a later one, and its lifetime
// bounds that of the service and of the work directory.
class Job
{
public:
    // Keeps a reference to the stream, which must outlive the job. The clock starts here, so the
    // printed times include the building of the world.
    Job(const Options& options, QTextStream& out) : m_options(options), m_out(out)
    {
        m_clock.start();
    }
    ~Job() { cleanUp(); }

    int run();

private:
    // --- output ---
    QString stamp() const { return QString("[%1s] ").arg(m_clock.elapsed() / 1000.0, 6, 'f', 1); }
    void line(const QString& milestone, const QString& proof)
    {
        // The proof is cut at 240 characters, enough to recognise a long PATCH. The flush at once
        // shows how far a run got while the next wait, which may last minutes, is still going on.
        m_out << stamp() << milestone << ": " << proof.left(240) << "\n";
        m_out.flush();
    }
    bool missed(const QString& milestone, const QString& awaited, seconds bound);
    // Waits, bounded, until the probe gives its proof line; prints the milestone.
    bool reach(const QString& milestone, const QString& awaited, seconds bound,
               const std::function<QString()>& probe)
    {
        // The probe runs before the time is checked, so it gets at least one try however short the
        // bound. With a bound of 1 s it is asked at about 0, 250, 500 and 750 ms and so on, and
        // the miss is reported after the first failed try past 1000 ms. A probe's own running time
        // counts too. A probe for something that must not have happened succeeds on its first try,
        // so it belongs after the step that would have caused it.
        QElapsedTimer t;
        t.start();
        for (;;) {
            const QString proof = probe();
            if (!proof.isEmpty()) {
                line(milestone, proof);
                return true;
            }
            if (t.elapsed() > qint64(bound.count()) * 1000)
                return missed(milestone, awaited, bound);
            QThread::msleep(250);
        }
    }
    // A command's run: its exit code and the output line proving the milestone.
    bool ran(const QString& milestone, const RunResult& r, int exitCode, const QString& text)
    {
        // Both the exit code and the text are required, because either alone could come from a run
        // that took another path. Only standard output is searched; standard error is added when
        // the output is printed for a miss. The bound of 0 tells missed() that nothing was waited
        // for.
        const QString proof = firstHolding(QString::fromUtf8(r.out).split('\n'), text);
        if (r.exitCode == exitCode && !proof.isEmpty()) {
            line(milestone, proof);
            return true;
        }
        m_out << "  its output (exit " << r.exitCode << "):\n"
              << QString::fromUtf8(r.out + r.err).trimmed().replace('\n', "\n    ") << "\n";
        return missed(milestone, QString("exit %1 and \"%2\"").arg(exitCode).arg(text), seconds(0));
    }

    bool variant(const char* name) const { return m_options.variant == QLatin1String(name); }

    // --- the agent and the stand-ins ---
    RunResult agent(const QStringList& args, const QByteArray& input = QByteArray(),
                    seconds limit = seconds(240))
    {
        // A run that hangs is bounded by the limit, 240 s unless the caller gives another, so it
        // ends as a missed milestone instead of blocking the job.
        return zuvotest::run(kProgram, args, milliseconds(limit), input);
    }
    QJsonObject page(const QString& path)
    {
        return jsonObject(m_sim.control("rest.get " + path).toUtf8());
    }
    bool putPage(const QString& path, const QJsonObject& changes,
                 const QString& rules = QStringLiteral("allow=GET,PUT,PATCH "))
    {
        QJsonObject p = page(path);
        for (auto it = changes.begin(); it != changes.end(); ++it)
            p[it.key()] = it.value();
        return m_sim.control("rest.put " + rules + path + ' ' + compact(p)) == "ok";
    }
    QString pageHolds(const QString& path, const QString& member, const QString& value)
    {
        // The page is read once and the proof built from that reading. A member that is missing or
        // not a string reads as "", so value should not be empty.
        const QJsonObject p = page(path);
        return p.value(member).toString() == value
                   ? QString("GET %1 %2=\"%3\"").arg(path, member, value)
                   : QString();
    }
    QString esxcliCall(const QString& text, int from = 0)
    {
        // Calls before the index are skipped, so one road does not take an earlier road's call for
        // its own. The prefix is added to a hit only: an empty result has to stay empty, or
        // reach() would take it for a proof.
        const QString hit = firstHolding(zuvotest::simCalls("esxcli").mid(from), text);
        return hit.isEmpty() ? hit : "esxcli " + hit;
    }
    QString daemonCall(const QString& text, int from = 0)
    {
        const QString hit = firstHolding(zuvotest::simCalls("esxcli-daemon").mid(from), text);
        return hit.isEmpty() ? hit : "daemon control: " + hit;
    }
    QString audit(const QString& text)
    {
        // The search runs twice: first for the record that holds the text, then for the line
        // within it. The part after the last " :: " is kept, so "a :: b :: Activated" is shown as
        // "Activated".
        const QString hit = firstHolding(auditTexts(), text);
        // A record may hold log lines: the one naming the text is shown, without its prefix.
        return hit.isEmpty()
                   ? hit
                   : "black-box: " +
                         firstHolding(hit.split('\n'), text).section(QStringLiteral(" :: "), -1);
    }

    bool makeWorld();
    bool makeTrust();
    bool makeBaselineImage();
    bool makeComponent();
    bool queueItems();
    bool queuedRoad();
    bool killedApply();
    bool killedDeploy();
    bool serviceGone(const QString& milestone, int signal);
    bool hostStartsService(const QString& milestone, int logAt);
    bool baselineRoad();
    bool stopRoad();
    bool records();
    // The host's reboot: the service stopped as the host goes down, started again by the daemon
    // control once the boot time has moved.
    bool rebootActivates(const QString& road, int esxcliFrom);
    void cleanUp();

    Options m_options;
    QTextStream& m_out;
    QElapsedTimer m_clock;
    // Lives as long as the job, so its pages, task queue and request log carry over from one road
    // to the next.
    VexaSim m_sim;
    QString m_key;
    // Set by queueItems, m_item1 to the path of the ApplyUpdate item and m_item2 to that of the
    // ResetServer item; writesTo finds their writes by these paths.
    QString m_item1;
    QString m_item2;
    QString m_mountedBefore;
    // Filled by stopRoad only, so it stays empty in the named variants and run() then prints no
    // status.
    QString m_status;
    // The length of the service's log just before a reboot, set by rebootActivates. What
    // queuedRoad reads after it was written from the reboot onwards.
    int m_serviceLogAt = 0;
};

// Returns false in every case, so that a caller can report and leave with one "return
// missed(...)". A bound of 0 marks a check that did not wait, and the "within" part is left out.
bool Job::missed(const QString& milestone, const QString& awaited, seconds bound)
{
    m_out << stamp() << "MISSED " << milestone;
    if (bound.count() > 0)
        m_out << " within " << bound.count() << " s";
    m_out << "\n  awaited: " << awaited << "\n  last agent log lines:\n";
    for (const QString& base : {QStringLiteral("zuvoservice"), QStringLiteral("zuvo")}) {
        for (const QString& l : lastOf(agentLogLines(base), 15))
            m_out << "    " << base << ": " << l.left(300) << "\n";
    }
    m_out << "  last stand-in requests:\n";
    // Only the first three fields of a request are printed, which is enough to see what was asked
    // for without the rest of the entry.
    for (const QString& l : lastOf(restLog(), 15))
        m_out << "    rest: " << l.section(' ', 0, 2) << "\n";
    for (const QString& tool : {QStringLiteral("esxcli"), QStringLiteral("esxcli-daemon"),
                                QStringLiteral("korm"), QStringLiteral("mount")}) {
        for (const QString& l : lastOf(zuvotest::simCalls(tool), 5))
            m_out << "    " << tool << ".log: " << l.left(300) << "\n";
    }
    m_out.flush();
    return false;
}

// A throwaway key of the run: the maker's keys aren't shipped. Its public half is the trust
// bundle's anchor for the update manager's signature.
bool Job::makeTrust()
{
    // The key lies in the work directory, which makeWorld closes to other users beforehand and
    // cleanUp removes. makeBaselineImage signs with it later, so this must have succeeded before a
    // baseline road starts.
    m_key = kWork + QStringLiteral("/maker.key");
    if (openssl({"genrsa", "-out", m_key, "2048"}).exitCode != 0)
        return false;
    ::chmod(QFile::encodeName(m_key).constData(), 0600);
    const RunResult pub = openssl({"rsa", "-in", m_key, "-pubout"});
    if (pub.exitCode != 0)
        return false;
    writeFile(kWork + "/trust/NEWVEXA5.pem", pub.out);
    // The alias puts the key at the root of the resource under its bare name, whatever directory
    // it was read from on disk.
    writeFile(kWork + "/trust.qrc",
              "<!DOCTYPE RCC><RCC version=\"1.0\"><qresource prefix=\"/\">\n<file "
              "alias=\"NEWVEXA5.pem\">" +
                  (kWork + "/trust/NEWVEXA5.pem").toUtf8() + "</file>\n</qresource></RCC>\n");
    // With --binary, rcc writes a resource file that a program loads at run time instead of source
    // code to compile in. That is how the agent built earlier can get a key made only now.
    return zuvotest::run(QStringLiteral(ZUVO_RCC),
                         {"--binary", "-o", kData + "/trust.rcc", kWork + "/trust.qrc"})
               .exitCode == 0;
}

// The update manager's signature file over the hash listing, signed with the run's key.
bool signListing(const QString& key, const QByteArray& listing, QByteArray* compsig)
{
    // The signature covers the marker, the tail and then the listing: 8 and 12 bytes stand before
    // the first hash. The signature file ends with the same marker and tail but leaves out the
    // listing, which is stored beside it, so these two must be the same in both places. The result
    // is written only when signing succeeded.
    const QByteArray tail("signed tail\n");
    writeFile(kWork + "/signed.bin", kSignatureMarker + tail + listing);
    if (openssl({"dgst", "-sha512", "-sign", key, "-out", kWork + "/signature.bin",
                 kWork + "/signed.bin"})
            .exitCode != 0)
        return false;
    *compsig = "Component: x\nSignature: " + readFile(kWork + "/signature.bin").toBase64() +
               "\nFingerprint Length: 64\nFingerprint: 0a1b2c3d\n" + kSignatureMarker + tail;
    return true;
}

// The baseline image on the depot (the virtual-media stand-in takes it by its name): a.scexe
// and b.scexe with an update manager signed by the run's key; the update-manager stand-in's
// reports for its stage, deploy and verify runs.
bool Job::makeBaselineImage()
{
    zuvotest::BaselineTree tree;
    tree.files["a.scexe"] = "firmware a";
    tree.files["b.scexe"] = "firmware b";
    tree.files["x64/korm_drop_table_x64"] = "drop table";
    tree.files["x64/korm_migration_x64"] = "migration";
    tree.files["x64/nexodriver/drv/n.ko"] = "driver";
    tree.files["assets/KORMRegistryEN.json"] = "{}";
    const QString dir = kWork + "/image";
    // The killed variant builds the image twice, in killedDeploy and again in baselineRoad;
    // clearing the directory keeps files of an earlier tree out of the new image.
    QDir(dir).removeRecursively();
    const QString pkg = zuvotest::BaselineImage::buildTree(dir, tree);
    if (pkg.isEmpty())
        return false;
    // Each line is the SHA-512 of a file as 128 hex digits, two spaces and the path below the
    // package root. The hashes are taken from the files as written to disk, so the tree has to be
    // complete before this loop.
    QByteArray listing;
    for (const QString& name : kHashedNames)
        listing += QCryptographicHash::hash(readFile(pkg + "/" + name), QCryptographicHash::Sha512)
                       .toHex() +
                   "  " + name.toUtf8() + "\n";
    QByteArray compsig;
    if (!signListing(m_key, listing, &compsig))
        return false;
    writeFile(pkg + "/assets/signature/korm_aggr_linux64.hash", listing);
    writeFile(pkg + "/assets/signature/korm_aggr_linux64.compsig", compsig);
    // This has to stay after the signing and before makeIso. The listing and its signature still
    // agree with each other, but the file no longer has the hash the listing gives for it, so the
    // check fails on the file and not on the signature.
    if (variant("badsignature"))
        writeFile(pkg + "/x64/korm_service_x64", "changed after signing\n");
    if (!zuvotest::BaselineImage::makeIso(
            dir, zuvotest::BaselineImage::insertedImagePath("baseline.iso")))
        return false;
    // The finished image lies outside this tree, so the tree is no longer needed.
    QDir(dir).removeRecursively();

    // The stage's analysis: a.scexe needs installing, b.scexe is current.
    zuvotest::KormTool::setState(
        "reportdir/KORM_Combined_Report_1.xml",
        "<combinedreport><updatetobeappliedreport><system><needs_install><component>"
        "<filename>a.scexe</filename><name>Firmware A</name><version>2.0</version>"
        "<installedversion>1.0</installedversion><reboot_required>Yes</reboot_required>"
        "</component></needs_install><has_failed_dependencies>false</has_failed_dependencies>"
        "<has_omitted_components>false</has_omitted_components></system>"
        "</updatetobeappliedreport><inventoryreport><component><filename>a.scexe</filename>"
        "<name>Firmware A</name><typeofcomponent>Firmware</typeofcomponent></component>"
        "</inventoryreport></combinedreport>\n");
    // The deploy: a.scexe installed, a reboot needed (node code 1).
    const bool failing = variant("failinginstall");
    // The three places take the node's code, the component's success and its return code: 1, true
    // and Success in the good case, -3, false and Failed for a failing install. IsInstallerSuccess
    // stays true in both, so the failure shows only through these three values.
    zuvotest::KormTool::setState(
        "installdetails.xml",
        QString("<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess>"
                "<HasOmittedComponents>false</HasOmittedComponents><ComponentCount>1"
                "</ComponentCount><NodeReturnCode>%1</NodeReturnCode><ComponentResults>"
                "<Component><ComponentName>a.scexe</ComponentName><ComponentDescription>Firmware "
                "A</ComponentDescription><InstalledVersion>2.0</InstalledVersion>"
                "<PreviousVersion>1.0</PreviousVersion><ResultCode>0</ResultCode>"
                "<IsComponentSuccess>%2</IsComponentSuccess><ComponentReturnCode>%3"
                "</ComponentReturnCode><ComponentSize>10</ComponentSize>"
                "<ComponentInstallTimeInSecs>3</ComponentInstallTimeInSecs></Component>"
                "</ComponentResults></InstallDetails>")
            .arg(failing ? "-3" : "1", failing ? "false" : "true", failing ? "Failed" : "Success")
            .toUtf8());
    return true;
}

// The repository's component: a zip holding one software bundle (a zip with a top-level
// metadata.zip), which esxcli applies.
bool Job::makeComponent()
{
    // Packs from the inside out: bundle.xml into metadata.zip, that and the vib20 folder into the
    // bundle, and the bundle into the component. Each step needs the file of the one before.
    // Running zip inside each folder puts the names at the top level of the archive, where
    // metadata.zip has to be.
    const QString dir = kWork + "/bundle";
    QDir(dir).removeRecursively();
    writeFile(dir + "/meta/bundle.xml", "<metadata/>");
    writeFile(dir + "/content/vib20/drv.vib", "VIB");
    QDir().mkpath(dir + "/outer");
    if (runIn(dir + "/meta", "zip", {"-q", dir + "/content/metadata.zip", "bundle.xml"}).exitCode !=
            0 ||
        runIn(dir + "/content", "zip",
              {"-qr", dir + "/outer/zuvo-drv-bundle.zip", "metadata.zip", "vib20"})
                .exitCode != 0)
        return false;
    const QString zip = VexaSim::stateDir() + "/repo/" + kComponent;
    QDir().mkpath(VexaSim::stateDir() + "/repo");
    // zip adds to an archive that already exists, so an old component is removed for the new one
    // to hold nothing but the bundle.
    QFile::remove(zip);
    if (runIn(dir + "/outer", "zip", {"-q", zip, "zuvo-drv-bundle.zip"}).exitCode != 0)
        return false;
    QDir(dir).removeRecursively();
    return true;
}

bool Job::makeWorld()
{
    // The environment variable wins over the directory fixed at build time, so a finished program
    // can test another build.
    const QString buildDir = qEnvironmentVariable("ZUVO_BUILD_DIR", QStringLiteral(ZUVO_BUILD_DIR));
    QDir().mkpath(kWork);
    ::chmod(QFile::encodeName(kWork).constData(), 0700);
    // What the run hands the agent in secret: none of it may show outside its own files.
    zuvotest::registerSecret(QStringLiteral("controller password"), kVexaPassword.toUtf8());
    zuvotest::registerSecret(QStringLiteral("URI password of the depot"), kDepotPassword.toUtf8());
    // Checked before anything is started, so a host without the library gets a clear reason
    // instead of an agent that fails at its first command.
    if (!linkCrypto()) {
        m_out << "no libcrypto.so.3 on this host: the agent cannot run\n";
        return false;
    }
    // A controller out of Production: the service logs in with the stored credentials.
    if (!m_sim.start({QStringLiteral("set zark.security 4")}, milliseconds(20000))) {
        m_out << "the controller stand-in did not start: " << m_sim.error() << "\n";
        return false;
    }
    // The order of the two matters: installAgent makes the data directory and copies the build's
    // files into it, and makeTrust then adds this run's own bundle, which a later copy could
    // replace.
    if (!installAgent(buildDir) || !makeTrust())
        return missed("world", "the agent installed in " + kBin + " with a trust bundle",
                      seconds(0));
    // The daemon control starts the service again once a requested reboot has happened.
    zuvotest::setSimState("esxcli", "daemon/boot", "start");
    // The pages of a registered agent in the on-demand Mode, from the shipped schema files, and
    // the console's baseline page, which a bare controller lacks (every read of a missing page
    // pays three retries; a first registration and the Mode change's service deregistration
    // cost over a minute of the host's waits).
    const auto dataFile = [](const char* name) { return jsonObject(readFile(kData + "/" + name)); };
    QJsonObject tools = dataFile("ZUVO_Ryn10.json");
    // The schedule as the agent writes it back (the shipped file lacks the delayed time).
    QJsonObject settings = dataFile("ZUVOSettings_Ryn10.json");
    // A QJsonObject taken out of another is a copy, so the changed schedule has to be put back
    // into the settings to have any effect.
    QJsonObject schedule = settings.value("Schedule").toObject();
    schedule["ScheduledDelayedDateTime"] = "";
    settings["Schedule"] = schedule;
    tools["Mode"] = "ondemand";
    tools["ServiceState"] = "Stopped";
    tools["StagingDirectory"] = kStaging;
    tools["OperationRequestor"] = "OS Administrator";
    const QString rules = QStringLiteral("rest.put allow=GET,PUT,PATCH ");
    // The chain stops at the first command not answered "ok". One message covers them all, so a
    // miss here means one of these pages or the task queue.
    if (m_sim.control(rules + kTools + ' ' + compact(tools)) != "ok" ||
        m_sim.control(rules + kSettings + ' ' + compact(settings)) != "ok" ||
        m_sim.control(rules + "/redfish/v1/systems/1/wzzuvo/systeminventory/ "
                              R"({"@odata.id":"/redfish/v1/systems/1/wzzuvo/systeminventory/"})") !=
            "ok" ||
        m_sim.control(rules + kConsole +
                      R"( {"InstallState":{"State":"Uninitialized","MessageID":"",)"
                      R"("AdditionalMessageIDs":[]},"BaselineUri":"","InstallType":"",)"
                      R"("ForceInstall":false})") != "ok" ||
        m_sim.control("taskqueue.set") != "ok")
        return missed("world", "the agent's pages, the console page and an empty task queue",
                      seconds(0));
    line("world", "installed " + kProgram + ", data in " + kData +
                      ", a trust bundle of a key made now; pages: Mode ondemand, requestor OS "
                      "Administrator");

    // The credentials come after the pages and before the roads, whose service has to log in with
    // them.
    if (!ran("credentials stored",
             agent({"-set", "VEXAUSERNAME=" + kVexaUser, "VEXAPASSWORD=" + kVexaPassword}), 0,
             "Successfully saved Vexa credentials"))
        return false;
    return reach("Mode ondemand", "Mode \"ondemand\" on the tools page", seconds(5),
                 [&] { return pageHolds(kTools, "Mode", "ondemand"); });
}

bool Job::rebootActivates(const QString& road, int esxcliFrom)
{
    QString reboot;
    // The index must have been taken before the road's own work began; in the run that does both
    // roads, the queued road's reboot would otherwise satisfy the baseline road at once.
    if (!reach(road + "activated: reboot requested", "esxcli system shutdown reboot", seconds(240),
               [&] { return reboot = esxcliCall("system shutdown reboot", esxcliFrom); }))
        return false;
    // The host goes down: its service gets SIGTERM.
    const qint64 before = servicePid();
    // Both lengths are taken before the signal, so that a start or log line following directly on
    // the service's end is not missed.
    const int daemonFrom = zuvotest::simCalls("esxcli-daemon").size();
    m_serviceLogAt = agentLogLines("zuvoservice").size();
    if (alive(before))
        ::kill(pid_t(before), SIGTERM);
    // When no service was running, the pid noted before is not alive and this milestone is reached
    // on the first try.
    if (!reach(road + "activated: the service stopped for the reboot",
               "the service (pid " + QString::number(before) + ") gone after SIGTERM", seconds(180),
               [&] {
                   return alive(before) ? QString()
                                        : "pid " + QString::number(before) + " ended on SIGTERM";
               }))
        return false;
    return reach(road + "activated: started after the boot", "the daemon control's start at boot",
                 seconds(120), [&] {
                     // A record of the start is not enough: the pid file must name another process
                     // than before and that one must be alive. This rules out the old number still
                     // standing in the file.
                     const QString start = daemonCall("boot", daemonFrom);
                     const qint64 pid = servicePid();
                     return !start.isEmpty() && pid != before && alive(pid)
                                ? start + ", pid " + QString::number(pid)
                                : QString();
                 });
}

// The console queues an update of the component and a reset of the server.
bool Job::queueItems()
{
    if (!makeComponent())
        return missed("queued", "the component bundle in the repository folder", seconds(0));
    // SizeBytes is read from the component just packed, which is why makeComponent has to come
    // first.
    QJsonObject component{
        {"Name", "Driver zuvo-drv"},
        {"Filename", kComponent},
        {"Version", "1.0.0"},
        {"UpdatableBy", QJsonArray{"RuntimeAgent"}},
        {"SizeBytes", int(QFileInfo(VexaSim::stateDir() + "/repo/" + kComponent).size())}};
    QJsonObject apply{{"Name", "Update zuvo-drv"},
                      {"Command", "ApplyUpdate"},
                      {"State", "Pending"},
                      {"Filename", kComponent},
                      {"UpdatableBy", QJsonArray{"RuntimeAgent"}},
                      {"ExecutionTimeoutMinutes", 30},
                      {"ResultLog", ""},
                      {"Component", component}};
    QJsonObject reset{{"Name", "Reset server"},
                      {"Command", "ResetServer"},
                      {"State", "Pending"},
                      {"UpdatableBy", QJsonArray{"RuntimeAgent"}},
                      {"ExecutionTimeoutMinutes", 30},
                      {"ResultLog", ""}};
    // The apply is added before the reset, and the roads count on the walk taking them in that
    // order: the reset's reboot has to come after the install.
    const QString a = m_sim.control("taskqueue.add " + compact(apply));
    const QString b = m_sim.control("taskqueue.add " + compact(reset));
    if (!a.startsWith("ok ") || !b.startsWith("ok "))
        return missed("queued", "the task queue's two items", seconds(0));
    // A reply has the form "ok PATH", so the path starts at index 3. It identifies the item in the
    // request log from here on.
    m_item1 = a.mid(3);
    m_item2 = b.mid(3);
    line("queued",
         "taskqueue: " + m_item1 + " ApplyUpdate " + kComponent + ", " + m_item2 + " ResetServer");
    return true;
}

bool Job::queuedRoad()
{
    if (!queueItems())
        return false;
    // esxcli answers by the bundle it applies: a failing install, or a signer it refuses.
    const QString refusal = variant("failinginstall") ? QStringLiteral("installerror")
                            : variant("badsignature") ? QStringLiteral("untrusted")
                                                      : QString();
    if (!refusal.isEmpty())
        zuvotest::setSimState("esxcli", "answer/zuvo-drv-bundle.zip", refusal.toUtf8());

    // Taken before the agent starts, so both the apply and the reboot looked for below are this
    // road's.
    const int esxcliFrom = zuvotest::simCalls("esxcli").size();
    // SET waits for the service it starts; the walk is watched meanwhile.
    QProcess set;
    // One stream for output and errors, so the text checked and recorded at the end holds both.
    set.setProcessChannelMode(QProcess::MergedChannels);
    set.start(kProgram, {"-set", "MODE=AutoDeploy", "ENABLEVEXAQUEUEDUPDATES=TRUE"});
    // Ends the command on the early returns below, where a missed milestone leaves it still
    // waiting.
    const Reaper reaper{set};
    if (!reach("queued: service started", "daemon control start and the service's pid file",
               seconds(30), [&] {
                   const QString start = daemonCall("daemon control start");
                   return !start.isEmpty() && alive(servicePid())
                              ? start + ", pid " + QString::number(servicePid())
                              : QString();
               }))
        return false;
    if (!reach("queued: picked up", "PATCH of " + m_item1 + " with \"InProgress\" and \"!ZUVO!\"",
               seconds(180), [&] {
                   // Only the first write with "InProgress" is looked at, and it must carry the
                   // "!ZUVO!" mark as well; a mark that came only in a later write would count as
                   // a miss.
                   const QString progress = firstHolding(writesTo(m_item1), "\"InProgress\"");
                   return progress.contains("!ZUVO!") ? progress : QString();
               }))
        return false;
    if (!reach("queued: staged", "the component downloaded to the staging directory", seconds(120),
               [&] {
                   return agentLine("Downloading component " + kComponent +
                                    " to staging directory successful");
               }))
        return false;
    if (!refusal.isEmpty()) {
        const QString name = refusal == QLatin1String("untrusted")
                                 ? QStringLiteral("bad signature")
                                 : QStringLiteral("failing install");
        // The step's end follows its download, however soon after the Exception it comes.
        const int logAt = agentLogLines("zuvoservice").size();
        // The checks run in this order and stop at the first miss. That the reset's item has no
        // write says something only once the step has ended: asked earlier, it would hold simply
        // because the walk had not got there yet.
        const bool failed =
            reach(name + ": item Exception", "PATCH of " + m_item1 + " \"Exception\"", seconds(120),
                  [&] { return firstHolding(writesTo(m_item1), "\"Exception\""); }) &&
            reach(
                name + ": the walk stopped", "the end of the service's step", seconds(60),
                [&] { return agentLineAfter(logAt, "PollingIntervalInMinutes", "zuvoservice"); }) &&
            reach(name + ": ResetServer untouched", "no write of " + m_item2, seconds(1), [&] {
                return writesTo(m_item2).isEmpty() ? "no PATCH of " + m_item2 : QString();
            });
        // The command is given time to finish so that its whole output reaches the secret scan.
        // Its exit code is not judged here, and the road's result is that of the three checks
        // above.
        set.waitForFinished(120000);
        zuvotest::recordConsole(QStringLiteral("zuvo -set MODE ENABLEVEXAQUEUEDUPDATES"),
                                set.readAll());
        return failed;
    }
    // Two separate proofs of the install: that esxcli was called, and that the agent reported the
    // outcome on the item in a single write.
    if (!reach("queued: deployed", "esxcli software component apply", seconds(120),
               [&] { return esxcliCall("software component apply", esxcliFrom); }) ||
        !reach("queued: deployed", "PATCH of " + m_item1 + " \"Complete\" with \"Success\"",
               seconds(60), [&] {
                   return writeHolding(writesTo(m_item1), {"\"Complete\"", "\"Success\""});
               }))
        return false;
    if (!rebootActivates("queued: ", esxcliFrom))
        return false;
    RunResult setRun;
    // A command that timed out or crashed gets -1, so it cannot pass for an exit code of 0 in the
    // check below.
    setRun.exitCode = set.waitForFinished(120000) && set.exitStatus() == QProcess::NormalExit
                          ? set.exitCode()
                          : -1;
    setRun.out = set.readAll();
    zuvotest::recordConsole(QStringLiteral("zuvo -set MODE ENABLEVEXAQUEUEDUPDATES"), setRun.out);
    if (!ran("queued: the Mode set", setRun, 0, "Set Mode: AutoDeploy"))
        return false;
    // The walk that requested the reset wrote "VexaQueuedUpdateCompleted"; the walk after the
    // boot finds it and closes the queued update (its Mode of update 89).
    if (!reach("queued: verified", "the settings' MessageID \"VexaQueuedUpdateCompleted\"",
               seconds(60),
               [&] { return writeHolding(writesTo(kSettings), {"VexaQueuedUpdateCompleted"}); }) ||
        !reach("queued: verified", "the walk after the boot: \"Mode of update is detected as 89.\"",
               seconds(180), [&] {
                   // Searches only what was logged since the reboot, with the index
                   // rebootActivates left; the same text from a walk before it would prove
                   // nothing.
                   return agentLineAfter(m_serviceLogAt, "Mode of update is detected as 89.",
                                         "zuvoservice");
               }))
        return false;
    return reach("queued: published", "the reset's item \"Complete\" with \"Success\"", seconds(60),
                 [&] {
                     // Looks for one write with both texts, so an earlier "Complete" alone is not
                     // enough.
                     return writeHolding(writesTo(m_item2), {"\"Complete\"", "\"Success\""});
                 }) &&
           reach("queued: published", "the settings page's MessageID", seconds(10),
                 [&] { return pageHolds(kSettings, "MessageID", "VexaQueuedUpdateCompleted"); }) &&
           reach("queued: published", "the black-box record of the reset's reboot", seconds(30),
                 [&] { return audit("in order to perform reset server task"); }) &&
           reach("queued: published", "the black-box record of the component's install",
                 seconds(30), [&] { return audit("zuvo-drv-bundle.zip"); });
}

// The host's process table without a process the run ended itself.
void forgetProcess(qint64 pid)
{
    const QString table = zuvotest::simDir() + "/state/ps/processes";
    QByteArray kept;
    // The space after the number keeps pid 12 from also removing the line of pid 123. The table is
    // written back whole, without empty lines.
    for (const QByteArray& l : readFile(table).split('\n'))
        if (!l.isEmpty() && !l.startsWith(QByteArray::number(pid) + ' '))
            kept += l + '\n';
    writeFile(table, kept);
}

// The service SIGKILLed while esxcli's apply of the queued item is held, then started: the
// item it left "InProgress" ends "Exception".
bool Job::killedApply()
{
    if (!queueItems())
        return false;
    // The reset the restarted walk goes on to asks a reboot: here the host only records it.
    zuvotest::setSimState("esxcli", "daemon/boot", "");
    // Has to be set before the agent starts, so that the very first apply is caught and held.
    zuvotest::setSimState("esxcli", "answer/zuvo-drv-bundle.zip", "hang");
    QProcess set;
    set.start(kProgram, {"-set", "MODE=AutoDeploy", "ENABLEVEXAQUEUEDUPDATES=TRUE"});
    const QString hangFile = zuvotest::simDir() + "/state/esxcli/hang.pids";
    QString hung;
    // Held means both that esxcli has noted its waiting processes and that the item was already
    // written as "InProgress". Killing the service before that write would leave nothing to
    // recover.
    const bool held =
        reach("killed: the apply held", "esxcli's apply running and the item \"InProgress\"",
              seconds(120), [&] {
                  hung = QString::fromUtf8(readFile(hangFile)).trimmed();
                  const QString progress = firstHolding(writesTo(m_item1), "\"InProgress\"");
                  return hung.isEmpty() || progress.isEmpty()
                             ? QString()
                             : "esxcli apply held (pids " + hung + "); " + progress;
              });
    if (held) {
        // Not a reboot: the host stays up, so nothing starts the service but the operator.
        zuvotest::setSimState("esxcli", "answer/zuvo-drv-bundle.zip", "success");
        // The held processes are ended one by one, as they do not end with the service. The answer
        // was set back to success just before, so an apply started from here on is not held again.
        for (const QString& p : hung.split(' ', Qt::SkipEmptyParts))
            ::kill(pid_t(p.toLongLong()), SIGKILL);
    }
    // The service is killed only when the apply was really held. The command is ended and its
    // output recorded in either case, before the result decides whether the road goes on.
    const bool killed = held && serviceGone("killed: the service SIGKILLed mid-apply", SIGKILL);
    endProcess(set);
    zuvotest::recordConsole(QStringLiteral("zuvo -set MODE ENABLEVEXAQUEUEDUPDATES"),
                            set.readAll());
    if (!killed)
        return false;
    // Taken while no service runs, so every line after it belongs to the new one.
    const int logAt = agentLogLines("zuvoservice").size();
    if (!hostStartsService("killed: the service started again", logAt) ||
        !reach("killed: the item left InProgress ends Exception",
               "PATCH of " + m_item1 + " \"Exception\" with \"UpdateFailed\"", seconds(120),
               [&] {
                   // Both texts must be in one write, which shows that the item was closed as a
                   // failed update by the restarted service.
                   return writeHolding(writesTo(m_item1), {"\"Exception\"", "UpdateFailed"});
               }) ||
        !reach("killed: the walk ended", "the end of the service's step", seconds(60),
               [&] { return agentLineAfter(logAt, "PollingIntervalInMinutes", "zuvoservice"); }))
        return false;
    return reach("killed: none left InProgress", "each item's last state other than \"InProgress\"",
                 seconds(1), [&] {
                     QStringList states;
                     // Looks at the last write of each item, since an earlier "InProgress" is
                     // expected. Section 2 onwards of "PATCH PATH BODY" is the body. An item
                     // without writes counts as untouched, which is fine here.
                     for (const QString& item : {m_item1, m_item2}) {
                         const QStringList writes = writesTo(item);
                         const QString last = writes.isEmpty() ? QStringLiteral("untouched")
                                                               : writes.last().section(' ', 2);
                         if (last.contains("\"InProgress\""))
                             return QString();
                         // Labels the state with the part of the path between its last two
                         // slashes: "/items/7/" gives "7".
                         states << item.section('/', -2, -2) + ": " + last.left(60);
                     }
                     return states.join(QStringLiteral("; "));
                 });
}

// The service ended by the signal (a killed one leaves its pid file).
bool Job::serviceGone(const QString& milestone, int signal)
{
    // The pid is read once, before the signal, and the probe keeps to it: the file may vanish or
    // name a new service while this waits. If the service has already ended, no signal is sent and
    // the first try succeeds.
    const qint64 pid = servicePid();
    if (alive(pid))
        ::kill(pid_t(pid), signal);
    return reach(milestone, "the service (pid " + QString::number(pid) + ") gone", seconds(60),
                 [&] {
                     if (!alive(pid))
                         forgetProcess(pid);
                     return alive(pid) ? QString()
                                       : QString("pid %1 ended on %2")
                                             .arg(pid)
                                             .arg(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
                 });
}

// The host's service manager starts the service (as an operator's "daemon control start").
bool Job::hostStartsService(const QString& milestone, int logAt)
{
    // The start runs once and the probe then waits for its effect. Success needs all three: exit
    // code 0, a live process in the pid file and a "Service started" line after logAt, which the
    // caller must take before this call.
    const RunResult start =
        zuvotest::run(QStringLiteral("esxcli"), {"daemon", "control", "start", "-s", "zuvo"},
                      milliseconds(30000));
    return reach(milestone, "the daemon control's start and a live service", seconds(60), [&] {
        const QString proof = agentLineAfter(logAt, "Service started", "zuvoservice");
        return start.exitCode == 0 && alive(servicePid()) && !proof.isEmpty()
                   ? "daemon control start -s zuvo; pid " + QString::number(servicePid()) + "; " +
                         proof.section(QStringLiteral(" :: "), -1)
                   : QString();
    });
}

// The processes whose parent is the pid, and theirs.
QList<qint64> descendants(qint64 pid)
{
    // Each level reads /proc anew, and a child is listed before its own children. The result is a
    // snapshot: a process started afterwards is not in it.
    QList<qint64> out;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 child = name.toLongLong(&ok);
        if (!ok)
            continue;
        const QByteArray stat = readFile("/proc/" + name + "/stat");
        // "pid (name) state ppid ...": the name may hold spaces, its last ")" ends it.
        const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        // For "12 (a b) S 7 ..." the text after the last ")" and one space is "S 7 ...", so index
        // 1 is the parent, 7. A process that ended since the listing gives an empty text and a
        // single field, which the size check passes over.
        if (rest.size() > 1 && rest[1].toLongLong() == pid)
            out << child << descendants(child);
    }
    return out;
}

// An on-demand deploy SIGKILLed with its update-manager child while the update manager is held;
// the service's first step after a start recovers the request.
bool Job::killedDeploy()
{
    // A service left from the killed apply is stopped first; the second half is evaluated only
    // when one is alive.
    if (alive(servicePid()) && !serviceGone("killed: the service stopped", SIGTERM))
        return false;
    if (m_sim.control("taskqueue.set") != "ok" || !makeBaselineImage())
        return missed("killed", "an empty task queue and the baseline on the depot", seconds(0));
    const QString uri = baselineUri();
    if (!ran("killed: baseline requested",
             agent({"-set", "ENABLEVEXAQUEUEDUPDATES=FALSE", "BASELINEURI=" + uri}), 0,
             "Set Baseline URI"))
        return false;
    // Set before the deploy starts, so that the update manager finds it and waits; the value then
    // shows "waiting", which the probe below looks for.
    zuvotest::KormTool::setState("hold", "");
    QProcess deploy;
    deploy.setProcessChannelMode(QProcess::MergedChannels);
    deploy.start(kProgram, {"-deploy"});
    const bool held = reach("killed: the update manager's deploy held",
                            "the update manager waiting", seconds(180), [&] {
                                deploy.waitForReadyRead(0);
                                return zuvotest::KormTool::values("hold").contains("waiting")
                                           ? "update manager: hold: waiting; RequestStatus " +
                                                 page(kSettings).value("RequestStatus").toString()
                                           : QString();
                            });
    QStringList pids;
    if (deploy.state() != QProcess::NotRunning) {
        const qint64 pid = deploy.processId();
        // The children are collected and killed while the parent lives. Once it is gone they get
        // another parent, and a search by its pid would no longer find them. They are killed
        // first, so the deploy has no time to go on without its update manager.
        for (qint64 child : descendants(pid)) {
            ::kill(pid_t(child), SIGKILL);
            pids << QString::number(child);
        }
        ::kill(pid_t(pid), SIGKILL);
        deploy.waitForFinished(10000);
        pids.prepend(QString::number(pid));
    }
    zuvotest::recordConsole(QStringLiteral("zuvo -deploy (killed)"), deploy.readAll());
    // Cleared whether or not the hold was reached: baselineRoad follows in this variant, and its
    // update manager would wait again. The next line likewise undoes the empty boot state of
    // killedApply, as that road needs the service back after its reboot.
    zuvotest::KormTool::clearState("hold");
    zuvotest::setSimState("esxcli", "daemon/boot", "start");
    if (!held)
        return false;
    line("killed: the deploy SIGKILLed with its update-manager child", "pids " + pids.join(' '));
    // A service already running would not look again: a start recovers.
    if (alive(servicePid()) && !serviceGone("killed: the service stopped", SIGTERM))
        return false;
    // (Its own start command refuses while the request shows "Installing".)
    const int logAt = agentLogLines("zuvoservice").size();
    if (!hostStartsService("killed: the service started again", logAt))
        return false;
    return reach("killed: recovered at the service's first step",
                 "\"Successfully recovered from installing; state set to InstallFailed\"",
                 seconds(120),
                 [&] {
                     // Only lines after the restart count, so the proof comes from the new
                     // service's first step.
                     return agentLineAfter(
                         logAt,
                         "Successfully recovered from installing; state set to InstallFailed",
                         "zuvoservice");
                 }) &&
           reach("killed: InstallFailed, RecoveryDeployFailed", "the settings page's result",
                 seconds(30), [&] {
                     // Both members are taken from one reading of the page, so the proof cannot
                     // mix two states.
                     const QJsonObject p = page(kSettings);
                     return p.value("RequestStatus").toString() == "InstallFailed" &&
                                    p.value("MessageID").toString() == "RecoveryDeployFailed"
                                ? "GET " + kSettings +
                                      " RequestStatus=\"InstallFailed\" "
                                      "MessageID=\"RecoveryDeployFailed\""
                                : QString();
                 });
}

bool Job::baselineRoad()
{
    // Without arguments the command leaves the queue empty, so the service has no queued item to
    // work on beside the baseline.
    if (m_sim.control("taskqueue.set") != "ok")
        return missed("baseline", "an empty task queue", seconds(0));
    if (!makeBaselineImage())
        return missed("baseline", "the signed baseline image on the depot", seconds(0));
    line("baseline", "task queue emptied; baseline.iso signed by the run's key on the depot");
    // Read before the agent mounts anything, for the comparison at the end of the run.
    m_mountedBefore = QString::fromUtf8(readFile(zuvotest::simDir() + "/state/mount/mounted"));
    const QString uri = baselineUri();
    if (!ran("baseline: requested",
             agent({"-set", "ENABLEVEXAQUEUEDUPDATES=FALSE", "BASELINEURI=" + uri}), 0,
             "Set Baseline URI"))
        return false;

    // DEPLOYREBOOT asks before the reboot; the run answers "yes" (CI has no input).
    const int esxcliFrom = zuvotest::simCalls("esxcli").size();
    // Deploy lines go to the log of the base "zuvo", not to the service's, so this index fits only
    // searches with that base.
    const int logFrom = agentLogLines("zuvo").size();
    QProcess deploy;
    deploy.setProcessChannelMode(QProcess::MergedChannels);
    deploy.start(kProgram, {"-deployreboot"});
    // No event loop runs here: the answer reaches the pipe through the waits.
    deploy.waitForStarted(30000);
    deploy.write("yes\n");
    deploy.waitForBytesWritten(10000);
    deploy.closeWriteChannel();
    QByteArray shown;
    // Reading empties the process's buffer, so the text is collected in shown and the whole of it
    // returned each time. The wait of 0 ms only moves along what has already arrived.
    const auto output = [&] {
        deploy.waitForReadyRead(0);
        shown += deploy.readAll();
        return QString::fromUtf8(shown).split('\n');
    };
    // Its output joins the secret scan however the road ends.
    struct Killer {
        QProcess& p;
        QByteArray& shown;
        ~Killer()
        {
            // The process is ended first and read afterwards, so that its last output is included.
            // Being declared after deploy and shown, this guard is destroyed before the two it
            // refers to.
            endProcess(p);
            shown += p.readAll();
            zuvotest::recordConsole(QStringLiteral("zuvo -deployreboot"), shown);
        }
    } killer{deploy, shown};
    const bool staged =
        reach("baseline: staged: inserted", "PATCH of the virtual media's Image", seconds(120),
              [&] {
                  // Keeps the method and the path and drops the body, whose image URI carries the
                  // depot's account.
                  const QString p = firstHolding(writesTo(kMedia), "baseline.iso");
                  return p.isEmpty() ? p : p.section(' ', 0, 1) + " Image .../baseline.iso";
              }) &&
        reach("baseline: staged: mounted", "the image shown and mounted", seconds(60),
              [&] { return agentLineAfter(logFrom, "Mounting ISO successful", "zuvo"); }) &&
        reach("baseline: staged: verified", "the update manager's files checked against the bundle",
              seconds(60), [&] {
                  return variant("badsignature")
                             ? firstHolding(output(), "Signature verification of KORM files failed")
                             : agentLineAfter(logFrom,
                                              "Verification of x64/korm_service_x64 has succeeded",
                                              "zuvo");
              });
    if (!staged)
        return false;
    if (variant("badsignature")) {
        // After the command has ended, one more read brings the rest of its output into shown for
        // the secret scan.
        deploy.waitForFinished(120000);
        output();
        return reach("bad signature: StageFailed", "RequestStatus \"StageFailed\"", seconds(30),
                     [&] { return pageHolds(kSettings, "RequestStatus", "StageFailed"); }) &&
               reach("bad signature: staging empty", kStaging + " empty", seconds(5),
                     [&] {
                         return QDir(kStaging).isEmpty() ? kStaging + " holds nothing" : QString();
                     }) &&
               reach("bad signature: no deploy", "no deploy run of the update manager", seconds(1),
                     [&] {
                         // A deploy run of the update manager is told from its other runs by a
                         // SOURCEPATH= line in its log. The check comes after the failure has been
                         // published, when a deploy would already have begun.
                         for (const QString& l : zuvotest::KormTool::values("line"))
                             if (l.startsWith("SOURCEPATH="))
                                 return QString();
                         return QStringLiteral("no deploy run in the update manager's log");
                     });
    }
    // The console output is the program's to flush at its end: the milestones come from its log.
    // (Its output is drained meanwhile, so that a full pipe never holds it.)
    const auto logged = [&](const QString& text) {
        output();
        return agentLineAfter(logFrom, text, "zuvo");
    };
    if (!reach("baseline: staged: the update manager's stage", "\"Staged 1 components\"",
               seconds(120), [&] { return logged("Staged 1 components"); }))
        return false;
    // Both members are awaited separately because the variant is complete only with the reason as
    // well as the state; nothing after this point applies to a failed install.
    if (variant("failinginstall"))
        return reach("failing install: InstallFailed", "RequestStatus \"InstallFailed\"",
                     seconds(120),
                     [&] {
                         output();
                         return pageHolds(kSettings, "RequestStatus", "InstallFailed");
                     }) &&
               reach("failing install: KORMDeploymentFailed", "MessageID \"KORMDeploymentFailed\"",
                     seconds(30),
                     [&] { return pageHolds(kSettings, "MessageID", "KORMDeploymentFailed"); });
    if (!reach("baseline: deployed", "\"Deployment successful\"", seconds(120),
               [&] { return logged("Deployment successful"); }) ||
        !reach("baseline: deployed: asking a reboot (the prompt answered \"yes\")",
               "the reboot asked for after the answer", seconds(60),
               [&] { return logged("System is going to be rebooted"); }))
        return false;
    // The host going down ends the command too, when it is still running by then.
    deploy.waitForFinished(15000);
    // A command ended by the signal is accepted as well as one that returned, as the reboot may
    // overtake it; what counts is the state checked after the boot.
    if (deploy.state() != QProcess::NotRunning) {
        ::kill(pid_t(deploy.processId()), SIGTERM);
        deploy.waitForFinished(30000);
        line("baseline: deployed: the command ended",
             "by the reboot's SIGTERM, still running 15 s after the request");
    } else {
        line("baseline: deployed: the command ended", QString("exit %1").arg(deploy.exitCode()));
    }
    // After the boot the firmware is current: the update manager's verify finds nothing left.
    zuvotest::KormTool::setState(
        "reportdir/KORM_Combined_Report_1.xml",
        "<combinedreport><updatetobeappliedreport><system><needs_install></needs_install>"
        "<has_failed_dependencies>false</has_failed_dependencies>"
        "<has_omitted_components>false</has_omitted_components></system>"
        "</updatetobeappliedreport><inventoryreport><component><filename>a.scexe</filename>"
        "<name>Firmware A</name><typeofcomponent>Firmware</typeofcomponent></component>"
        "</inventoryreport></combinedreport>\n");
    if (!rebootActivates("baseline: ", esxcliFrom))
        return false;
    // The command's own success and the state on the page are checked apart: the first could be
    // printed while the result never reached the controller.
    if (!ran("baseline: verified", agent({"-verify"}), 0, "Verification successful") ||
        !reach("baseline: verified", "the settings' RequestStatus \"Activated\"", seconds(30),
               [&] { return pageHolds(kSettings, "RequestStatus", "Activated"); }))
        return false;
    // The console's baseline page takes the agent's state only when the console asked for the
    // update; the operator did here, so the result is published on the agent's settings page,
    // which the console shows.
    return reach("baseline: published", "the settings page's MessageID after the activation",
                 seconds(30),
                 [&] {
                     const QJsonObject p = page(kSettings);
                     return p.value("RequestStatus").toString() == "Activated"
                                ? "GET " + kSettings + " RequestStatus=\"Activated\" MessageID=\"" +
                                      p.value("MessageID").toString() + "\""
                                : QString();
                 }) &&
           reach("baseline: published", "the black-box record of the activation", seconds(30),
                 [&] { return audit("Activated"); });
}

bool Job::stopRoad()
{
    // The status is asked for while the service still runs, and it must show "Activated", so this
    // road can only follow a finished baselineRoad.
    const RunResult status = agent({"-status"});
    if (!ran("status", status, 0, "Activated"))
        return false;
    m_status = QString::fromUtf8(status.out).trimmed();
    // Read before the stop, because the pid file is expected to be gone afterwards.
    const qint64 pid = servicePid();
    // "top" fits "Stopped" as well as "stopped", since the search minds upper and lower case.
    if (!ran("stopped", agent({"-stop"}), 0, "top"))
        return false;
    return reach("stopped", "the service ended and its pid file gone", seconds(120), [&] {
        return !alive(pid) && !QFileInfo::exists(kPidFile)
                   ? "pid " + QString::number(pid) + " ended, " + kPidFile + " gone"
                   : QString();
    });
}

// What the stand-ins recorded, in the order the run made it.
bool Job::records()
{
    // Faults are gathered instead of ending at the first, so one run shows everything that is
    // absent from the records.
    QStringList wrong;
    const QStringList esxcli = zuvotest::simCalls("esxcli");
    // Gives the index of the first call from the given one on, or -1, which lets the order of two
    // calls be compared by number.
    const auto at = [&](const QString& text, int from) {
        for (int i = from; i < esxcli.size(); ++i)
            if (esxcli[i].contains(text))
                return i;
        return -1;
    };
    const int apply = at("software component apply", 0);
    // Searching from the apply onwards proves the order. When there was none, -1 is raised to 0 to
    // keep the index valid, and the check below reports it anyway.
    const int reboot = at("system shutdown reboot", qMax(apply, 0));
    if (apply < 0 || reboot < 0)
        wrong << "esxcli: no apply followed by a reboot";
    const QString reason =
        QString::fromUtf8(readFile(zuvotest::simDir() + "/state/esxcli/reboot.reason"));
    if (reason.isEmpty())
        wrong << "esxcli: the reboot's reason is not one argument";
    const QStringList daemon = zuvotest::simCalls("esxcli-daemon");
    // The first start is compared with the last stop, so restarts in between do not matter. A
    // missing stop is -1 and thus smaller than a start that was found, which the same comparison
    // catches.
    const int start = daemon.indexOf(QRegularExpression(".*daemon control start -s zuvo$"));
    const int stop = daemon.lastIndexOf(QRegularExpression(".*daemon control stop -s zuvo$"));
    if (start < 0 || stop < start)
        wrong << "daemon control: no start followed by a stop";
    for (const QString& item : {m_item1, m_item2}) {
        const QStringList writes = writesTo(item);
        const int progress = writes.indexOf(QRegularExpression(".*\"InProgress\".*"));
        // A reset's item is "Complete" before the reboot and gets its "Success" after it.
        const int complete = writes.indexOf(
            QRegularExpression(".*\"Complete\".*\"Success\".*|.*\"Success\".*\"Complete\".*"));
        // With progress at 0 or more, a missing completion (-1) also counts as smaller, so one
        // comparison covers both a wrong order and no completion.
        if (progress < 0 || complete < progress)
            wrong << item + ": not \"InProgress\" then \"Complete\"/\"Success\"";
    }
    const QStringList media = writesTo(kMedia);
    const int insert = media.indexOf(QRegularExpression(".*baseline\\.iso.*"));
    // Looks from the insert onwards, because an eject before it would say nothing about this
    // image.
    const int eject = media.indexOf(QRegularExpression(".*\"Image\":null.*"), qMax(insert, 0));
    if (insert < 0 || eject < 0)
        wrong << "REST: no insert of the image followed by its eject";
    if (page(kSettings).value("RequestStatus").toString() != "Activated")
        wrong << "settings page: not \"Activated\"";
    const QString mounted =
        QString::fromUtf8(readFile(zuvotest::simDir() + "/state/mount/mounted"));
    // Compared as whole text with what was there before the baseline, so mounts the world had from
    // the start are no fault.
    if (mounted != m_mountedBefore)
        wrong << "mounts left: " + mounted.trimmed();
    for (const QString& l : wrong)
        m_out << "  record missing: " << l << "\n";
    if (!wrong.isEmpty())
        return missed("records", "the stand-ins' records of the run", seconds(0));
    line("records", QString("items Complete/Success in order; esxcli apply, reboot \"%1\"; daemon "
                            "control start, stop; the image inserted and ejected; settings "
                            "\"Activated\"; no mount left")
                        .arg(reason));
    return true;
}

void Job::cleanUp()
{
    // Asks the service to end and gives it 30 s before it is killed, so a normal stop can finish
    // its work. The directory removed last holds the run's private key.
    const qint64 pid = servicePid();
    if (alive(pid)) {
        ::kill(pid_t(pid), SIGTERM);
        if (!zuvotest::waitFor([&] { return !alive(pid); }, milliseconds(30000)))
            ::kill(pid_t(pid), SIGKILL);
    }
    QDir(kWork).removeRecursively();
}

// Returns 0 when the variant's milestones were all reached, 1 when one was missed or the variant
// is unknown, and 77 when the surroundings do not allow a run at all, so that a caller can tell
// that case from a failure.
int Job::run()
{
    if (!zuvotest::inSandbox()) {
        m_out << "the main job runs inside the test sandbox (tests/sandbox/sandbox.sh)\n";
        return 77;
    }
    const QString why = VexaSim::unavailableReason();
    if (!why.isEmpty()) {
        m_out << "the controller stand-in cannot run here: " << why << "\n";
        return 77;
    }
    const QString v = m_options.variant;
    if (!makeWorld())
        return 1;
    // The order is fixed. The queued road switches queued updates on and the baseline road off
    // again; stopRoad needs the "Activated" the baseline road ends with; records() reads what the
    // three left behind and therefore comes last.
    if (v.isEmpty()) {
        if (!queuedRoad() || !baselineRoad() || !stopRoad() || !records())
            return 1;
    } else if (v == QLatin1String("badsignature") || v == QLatin1String("failinginstall")) {
        // The queued road first (its apply fails, or esxcli refuses the signer), then the
        // baseline's.
        if (!queuedRoad() || !baselineRoad())
            return 1;
    } else if (v == QLatin1String("killed")) {
        // Both killed, then a new request carried to "Activated".
        if (!killedApply() || !killedDeploy() || !baselineRoad())
            return 1;
    } else {
        m_out << "unknown variant " << v << "; the variants:\n" << variants();
        return 1;
    }
    line("done", QString("in %1 s").arg(m_clock.elapsed() / 1000));
    if (!m_status.isEmpty())
        m_out << "zuvo -status (before the stop):\n  " << QString(m_status).replace('\n', "\n  ")
              << "\n";
    return 0;
}

} // namespace

// Printed as help by the program's main() and by run() for an unknown name. A variant added or
// renamed here has to be changed in Job::run and in the variant() checks of the roads too.
QString variants()
{
    return QStringLiteral(
        "badsignature    a component signer esxcli refuses; the baseline's update manager "
        "changed after signing\n"
        "failinginstall  the queued apply and the update manager's deploy fail\n"
        "killed          the service killed mid-apply, an on-demand deploy killed mid-install\n");
}

// An empty variant means the plain run. The job is a local, so its clean-up has finished by the
// time the caller gets the exit code.
int run(const Options& options, QTextStream& out)
{
    Job job(options, out);
    return job.run();
}

} // namespace mainjob
