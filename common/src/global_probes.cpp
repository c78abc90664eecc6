// Probes of the host: boot time, processes, hypervisor version, server generation, component
// packages, the service's pid file and the controller's virtual DVD.
#include "global.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextStream>

#include <algorithm>
#include <unistd.h>

namespace
{

// The host tools answer in well under a second; the bound only keeps a hung tool from
// stopping the agent for good.
constexpr int kToolLimitMs = 60000;
// Used for dmidecode alone: five minutes, where the other tools in these probes get one.
constexpr int kDmidecodeLimitMs = 300000;
constexpr qint64 kMicrosecondsPerSecond = 1000000;

const QString kPidFile = QStringLiteral("/var/run/vorodu/daemon-zuvo-zuvo.pid");
const QString kCdromInfoFile = QStringLiteral("/proc/sys/dev/cdrom/info");

// Empty output gives a list with one empty line, not an empty list, so loops over the result must
// cope with a line that matches nothing.
QStringList outputLines(const QByteArray& output)
{
    return QString::fromLocal8Bit(output).split(QLatin1Char('\n'));
}

} // namespace

// The boot time is worked out as the current time minus the uptime the tool reports, so it is only
// as exact as the moment the output is read.
bool CGlobal::getHostBootTime(QDateTime& bootTime)
{
    // runSystemCommand truncates this file when it starts the tool, so text of an earlier call is
    // not read again.
    const QString uptimeFile = g_tempDir.absoluteFilePath(QStringLiteral("uptime.txt"));
    const QStringList arguments = {QStringLiteral("system"), QStringLiteral("stats"),
                                   QStringLiteral("uptime"), QStringLiteral("get")};
    const QString command = QStringLiteral("esxcli ") + arguments.join(QLatin1Char(' '));
    ZUVO_LOG_INFO(QString("Executing the command %1").arg(command));
    // Both output streams go to the uptime file, as the tool's own redirection would do.
    if (runSystemCommand(QStringLiteral("esxcli"), arguments, true, uptimeFile) != 0) {
        ZUVO_LOG_ERROR(QString("system call failed to execute %1 command").arg(command));
        return false;
    }
    QString text;
    if (!readTextFile(text, uptimeFile)) {
        ZUVO_LOG_ERROR(QString("Failed to read contents from file %1").arg(uptimeFile));
        return false;
    }
    // The tool's answer is taken as microseconds: 93600000000 becomes 93600 seconds, a boot 26
    // hours ago. Text that is no number becomes 0.
    qint64 seconds = text.trimmed().toLongLong() / kMicrosecondsPerSecond;
    bootTime = QDateTime::currentDateTime().addSecs(-seconds);
    // An uptime of 0 seconds means the answer could not be used. bootTime has been overwritten
    // with about the current time by then, so callers must go by the return value.
    return seconds > 0;
}

// False also covers a process list that could not be read. Where that difference matters,
// updateManagerLiveness reports it separately.
bool CGlobal::isProcessRunning(const QString& name)
{
    QByteArray output;
    if (!runProcess(QString(), QStringLiteral("ps"), QStringList(), output, kToolLimitMs))
        return false;
    // Not anchored at the start: "korm_service_x86" also matches "wzkorm_service_x86". The
    // name is matched as plain text.
    const QRegularExpression pattern(QRegularExpression::escape(name) + QStringLiteral("($|\\s)"));
    // The name must be followed by white space or the line's end: "korm_service_x86" is not found
    // in "korm_service_x86_old".
    for (const QString& line : outputLines(output)) {
        if (pattern.match(line.trimmed()).hasMatch())
            return true;
    }
    return false;
}

namespace
{
// The update manager's services as the process list names them, and the program a deploy runs.
const char* const kKormServiceNames[] = {"wzkorm_service_x86", "korm_service_x86",
                                         "wzkorm_service_x64", "korm_service_x64"};
const char* const kKormProgramNames[] = {"wzkorm_bin_x64", "korm_bin_x64"};
} // namespace

// Runs "ps" again for each name until one is found, up to four times. It looks for the services
// only, not for the programs a deploy runs, and a failed "ps" reads as not running.
bool CGlobal::isKormServiceRunning()
{
    for (const char* name : kKormServiceNames) {
        if (isProcessRunning(QString::fromLatin1(name)))
            return true;
    }
    return false;
}

// An unreadable process list counts as alive, the opposite of isKormServiceRunning, so false means
// that a list was read and held none of the names.
bool CGlobal::isUpdateManagerAlive()
{
    return updateManagerLiveness() != Liveness::NoneAlive;
}

// Takes a single process list and tests it against the service and program names together, so the
// answer describes one moment. The list is first checked to be real, because an empty or foreign
// answer would otherwise read as NoneAlive.
CGlobal::Liveness CGlobal::updateManagerLiveness()
{
    QByteArray output;
    bool listed = runProcess(QString(), QStringLiteral("ps"), QStringList(), output, kToolLimitMs);
    QStringList lines;
    if (listed) {
        lines = outputLines(output);
        // Without its header the answer is no list ("ps" failed or printed another form).
        listed = std::any_of(lines.cbegin(), lines.cend(), [](const QString& line) {
            // simplified() removes the padding in front of the column title, so "    PID TTY" is
            // recognised as well.
            return line.simplified().startsWith(QLatin1String("PID "));
        });
    }
    if (!listed) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to read the process list; an update manager is "
                                      "taken as running"));
        return Liveness::Unreadable;
    }
    QStringList names;
    for (const char* name : kKormServiceNames)
        names << QRegularExpression::escape(QString::fromLatin1(name));
    for (const char* name : kKormProgramNames)
        names << QRegularExpression::escape(QString::fromLatin1(name));
    // The group around the alternatives makes the ending apply to every name; without it only the
    // last one would need to be followed by white space or the line's end.
    const QRegularExpression pattern(QStringLiteral("(%1)($|\\s)").arg(names.join('|')));
    return std::any_of(
               lines.cbegin(), lines.cend(),
               [&pattern](const QString& line) { return pattern.match(line.trimmed()).hasMatch(); })
               ? Liveness::Alive
               : Liveness::NoneAlive;
}

// Sorts the processes by what follows the last "zuvo" in their line: "zuvo/svc" is the service,
// "zuvo-" with any text is another instance, and a bare "zuvo" counts as neither.
bool CGlobal::countZuvoProcesses(int& serviceCount, int& otherCount)
{
    QByteArray output;
    bool listed = runProcess(QString(), QStringLiteral("ps"),
                             {QStringLiteral("-fC"), QStringLiteral("zuvo")}, output, kToolLimitMs);
    // Zeroed before the failure check, so a caller never goes on with counts from an earlier call.
    serviceCount = 0;
    otherCount = 0;
    if (!listed)
        return false;
    for (const QString& raw : outputLines(output)) {
        const QString line = raw.simplified();
        // The last occurrence is used because the name can also stand earlier in the line, for
        // example in a directory: "/opt/zuvo/bin/zuvo-x" leaves "zuvo-x". The header line has no
        // such text and is skipped.
        int at = line.lastIndexOf(QLatin1String("zuvo"), -1, Qt::CaseInsensitive);
        if (at < 0)
            continue;
        const QString tail = line.mid(at).trimmed();
        const QStringList bySlash = tail.split(QLatin1Char('/'));
        if (bySlash.size() >= 2) {
            if (bySlash[0].trimmed() == QLatin1String("zuvo") &&
                bySlash[1].trimmed() == QLatin1String("svc"))
                ++serviceCount;
            // A tail with a slash is settled here whether or not it was the service, so "zuvo/a-b"
            // does not reach the dash test.
            continue;
        }
        const QStringList byDash = tail.split(QLatin1Char('-'));
        if (byDash.size() >= 2 && byDash[0].trimmed() == QLatin1String("zuvo"))
            ++otherCount;
    }
    return true;
}

// A failed "ps" also gives false, so false does not prove that the service is stopped.
bool CGlobal::isServiceRunning()
{
    int service = 0;
    int other = 0;
    return countZuvoProcesses(service, other) && service > 0;
}

// product is set even when the call fails; version is written only on success. For "VOrodu ESXi
// 7.0.3 build-1" the third word, "7.0.3", is the version.
bool CGlobal::getEsxiVersion(QString& product, QString& version)
{
    product = QStringLiteral("VOrodu ESXi");
    QByteArray output;
    if (!runProcess(QString(), QStringLiteral("vorodu"), {QStringLiteral("-v")}, output,
                    kToolLimitMs))
        return false;
    const QString text = QString::fromLocal8Bit(output.constData()); // up to a zero byte
    if (text.isEmpty())
        return false;
    // Name, version and build word: "VOrodu ESXi 7.0.3 build-1".
    const QStringList words = text.split(QLatin1Char(' '));
    if (words.size() <= 2)
        return false;
    version = words[2];
    return true;
}

// Works in two steps: the product name is cut out of the dmidecode output, then the generation is
// searched in that capture alone. Returns 0 on success and 1 otherwise, with generation left
// unchanged.
int CGlobal::getServerGeneration(QString& generation)
{
    QByteArray output;
    if (!runProcess(QString(), QStringLiteral("dmidecode"),
                    {QStringLiteral("-t"), QStringLiteral("1")}, output, kDmidecodeLimitMs))
        return 1;
    // "." also matches line feeds: the product name capture runs to the end of the output.
    const QRegularExpression product(PRODUCT_NAME_PATTERN,
                                     QRegularExpression::DotMatchesEverythingOption);
    QRegularExpressionMatch productMatch = product.match(QString::fromLocal8Bit(output));
    if (!productMatch.hasMatch())
        return 1;
    const QRegularExpression generationPattern(SERVER_GENERATION_PATTERN);
    QRegularExpressionMatch match = generationPattern.match(productMatch.captured(1));
    if (!match.hasMatch())
        return 1;
    generation = match.captured(1);
    return 0;
}

// Level 1 prefers an accepted VMw zip, then the vmexe kind that fits the host version, then a sole
// zip; other levels go straight to the sole zip. Returns 0 with file set, or 1 with file
// untouched.
int CGlobal::findComponentFile(const QString& dir, QString& file, int level)
{
    QString product;
    QString version;
    getEsxiVersion(product, version);
    // "7.0.3" is cut to "7.0" and gives 7. When the version could not be read the text is empty
    // and gives 0, which selects "*.vmexe" below like a host before 7.
    int major = int(version.left(3).toDouble());

    QStringList entries = QDir(dir).entryList(
        {QStringLiteral("*.zip"), QStringLiteral("*.vmexe64"), QStringLiteral("*.vmexe")},
        QDir::Files, QDir::Name | QDir::IgnoreCase);
    // Must happen before the zips are counted: "a.zip" beside "metadata.zip" has to count as one
    // zip, or the component would be turned down as ambiguous.
    entries.removeAll(QStringLiteral("metadata.zip"));
    // Returns the first hit in the case-insensitive name order of entries, or an empty string. The
    // pattern must cover the whole name, so "*.vmexe" does not pick up a "*.vmexe64" file.
    auto firstMatching = [&entries](const QString& pattern) {
        for (const QString& e : entries) {
            if (QDir::match(pattern, e))
                return e;
        }
        return QString();
    };
    int zipCount = 0;
    for (const QString& e : entries) {
        if (QDir::match(QStringLiteral("*.zip"), e))
            ++zipCount;
    }

    QString chosen;
    // Remembers that the only zip is a VMw zip that g_acceptVmwZip rules out. Without it the
    // sole-zip fallback below would pick that same file after all.
    bool vmwZipRefused = false;
    if (level == 1) {
        const QString vmwZip = firstMatching(QStringLiteral("*VMw.zip"));
        if (zipCount == 1 && !vmwZip.isEmpty()) {
            if (g_acceptVmwZip)
                chosen = vmwZip;
            else
                vmwZipRefused = true;
        }
        if (chosen.isEmpty())
            chosen =
                firstMatching(major < 7 ? QStringLiteral("*.vmexe") : QStringLiteral("*.vmexe64"));
    }
    if (chosen.isEmpty()) {
        // With several zips there is no rule to choose by, so the search fails. At levels other
        // than 1 the flag stays false and g_acceptVmwZip has no say.
        if (zipCount == 1 && !vmwZipRefused) {
            chosen = firstMatching(QStringLiteral("*.zip"));
        } else {
            ZUVO_LOG_ERROR(QStringLiteral("No Firmware or Software component found"));
            return 1;
        }
    }
    file = chosen;
    return 0;
}

// Several matches are an error here, while findComponentFile takes the first vmexe in name order.
// file is written only when exactly one is found.
int CGlobal::findVmexeFile(const QString& dir, QString& file)
{
    const QStringList entries =
        QDir(dir).entryList({QStringLiteral("*.vmexe"), QStringLiteral("*.VMEXE")}, QDir::Files);
    if (entries.size() == 1) {
        file = entries.first();
        return 0;
    }
    ZUVO_LOG_ERROR(QString("One vmexe file is expected in path %1, but %2 number vmexe files found")
                       .arg(dir)
                       .arg(entries.size()));
    return 1;
}

bool CGlobal::writeLinuxServicePidToFile()
{
    ZUVO_LOG_INFO(QStringLiteral("WZTools: writeLinuxServicePidToFile\n"));
    // The stop command reads this file at any moment: it is replaced whole, never truncated
    // in place.
    QSaveFile file(kPidFile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The result needs no check here: QSaveFile remembers a failed write, and commit() then
    // returns false and leaves the old file in place.
    file.write(QByteArray::number(qint64(::getpid())));
    return file.commit();
}

// True says only that the file could be opened. Content that is no number gives pid 0, so callers
// must check pid too; when the open fails, pid keeps its old value.
bool CGlobal::readLinuxServicePidFromFile(int& pid)
{
    QFile file(kPidFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool ok = false;
    int value = QString::fromLocal8Bit(file.readLine()).trimmed().toInt(&ok);
    pid = ok ? value : 0;
    return true;
}

// lines should come in empty: the file's lines are appended, and success is judged by the whole
// list. Blank lines are dropped and runs of white space become one space, so callers can compare
// with plain text.
int CGlobal::readLines(const QString& path, QStringList& lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ZUVO_LOG_INFO(QString("Failed to open file [%1] in read only mode").arg(path));
        return 1;
    }
    // Kernel files report a size of 0: read until the end instead of trusting the size.
    QByteArray data = file.readAll();
    QTextStream stream(&data);
    QString line;
    while (stream.readLineInto(&line)) {
        const QString simple = line.simplified();
        if (!simple.isEmpty())
            lines.append(simple);
    }
    if (lines.isEmpty()) {
        ZUVO_LOG_INFO(QString("Failed to read file [%1] or file is empty").arg(path));
        return 1;
    }
    return 0;
}

void CGlobal::listCdromDrives(QStringList& drives)
{
    QStringList lines;
    if (readLines(kCdromInfoFile, lines) == 0) {
        ZUVO_LOG_INFO(QString("Searching file [%1] contents").arg(kCdromInfoFile));
        for (const QString& line : lines) {
            ZUVO_LOG_INFO(QString("Line %1").arg(line));
            if (line.startsWith(QLatin1String("drive name:"), Qt::CaseInsensitive)) {
                // readLines has already turned the tabs into single spaces: "drive name: sr1 sr0"
                // leaves "sr1 sr0", which splits into two drives.
                const QString names = line.mid(line.indexOf(QLatin1Char(':')) + 1).simplified();
                drives = names.split(QLatin1Char(' '));
                break;
            }
        }
    }
    ZUVO_LOG_INFO(QString("Found [%1] number of CDROm devices").arg(drives.size()));
}

// device is both input and result: "sr0" becomes "/dev/sr0" on a match and stays as it was
// otherwise. A converted name cannot be passed in again, since its slashes are refused.
int CGlobal::findVexaVirtualDvd(QString& device)
{
    // A device name is one path component below /sys/block.
    if (device.isEmpty() || device.contains(QLatin1Char('/')) || device == QLatin1String(".."))
        return 1;
    QStringList vendor;
    QStringList model;
    if (readLines(QString("/sys/block/%1/device/vendor").arg(device), vendor) != 0 ||
        readLines(QString("/sys/block/%1/device/model").arg(device), model) != 0)
        return 1;
    const QString description =
        QString("CDROM device %1 vendor %2 model %3")
            .arg(device, vendor.join(QLatin1Char(' ')), model.join(QLatin1Char(' ')));
    ZUVO_LOG_INFO(description);
    static const QStringList vendors = {QStringLiteral("WZ"), QStringLiteral("WZE"),
                                        QStringLiteral("Vexa"), QStringLiteral("BMC")};
    // first() needs a non-empty list, which the successful readLines calls above guarantee. The
    // comparison is exact and case-sensitive, and works on padded values because readLines strips
    // the padding.
    if (vendors.contains(vendor.first()) && model.first() == QLatin1String("Virtual DVD-ROM")) {
        device = QStringLiteral("/dev") + QLatin1Char('/') + device;
        ZUVO_LOG_INFO(QString("Found Vexa virtual media created device at %1").arg(device));
        return 0;
    }
    ZUVO_LOG_ERROR(QStringLiteral("Mounted devices does not match Vexa virtual media"));
    ZUVO_LOG_ERROR(description);
    return 1;
}
