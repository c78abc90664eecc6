/*
 * Imports saved settings. execute checks the deploy state, takes the path from the first parameter
 * record and has the reader turn the file into option records; the bytes are bounded, decoded and
 * parsed in full before applyThroughSet hands the records to the SET executor. That function reads
 * both namespaces before the run, so that after a failure it can put back the settings members SET
 * wrote, unless the tool namespace had already changed. Full restores and self-updates then also
 * load the inventory file from the staging directory; its outcome is logged and does not alter the
 * command's result.
 */
#include "importconfigcommandexecutor.h"

#include "command.h"
#include "exportconfigcommandexecutor.h"
#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "metadatainterface.h"
#include "stagingpathrules.h"
#include "wztoolsnames.h"
#include "wztoolsns.h"
#include "wztoolssettingsnames.h"
#include "wztoolssettingsns.h"
#include "wztoolssysteminventoryns.h"

#include <QDir>
#include <QFileInfo>
#include <QTextCodec>

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QString kFileNameParameter = QStringLiteral("FILENAME");
const QString kNameStart = QStringLiteral("[<");
const QString kNameEnd = QStringLiteral(">]");
// What the export writes in place of a URI's user name and password.
const QString kMaskedSecret = QStringLiteral("<********>");

bool same(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isOneOf(const QString& value, std::initializer_list<const char*> words)
{
    for (const char* word : words)
        if (same(value, QLatin1String(word)))
            return true;
    return false;
}

// Both tables are filled by one fillOptionTable call on first use and kept from then on; internal
// picks the second. Because the same object comes back each time, iterators taken from two calls
// can be compared, as lookupOptionIndex does.
const COptionRules::OptionTable& optionTable(bool internal)
{
    static const auto tables = [] {
        QPair<COptionRules::OptionTable, COptionRules::OptionTable> t;
        CCommand::fillOptionTable(t.first, t.second);
        return t;
    }();
    return internal ? tables.second : tables.first;
}

// Owns one descriptor, so that every early return of readBounded closes it. Copying is deleted
// because two owners would close the same number twice, the second time perhaps hitting a file
// opened since.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        // A failed open leaves a negative number here, and then there is nothing to close.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The file's bytes, or an empty reason why it is not read. A settings file is a small regular
// file: a device, a FIFO or a link to one would block or never end, and a huge file is no
// export.
QString readBounded(const QString& path, QByteArray& data)
{
    // Non-blocking, so a FIFO swapped in after the caller's look cannot hang the open.
    const FileDescriptor fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return QStringLiteral("it cannot be opened");
    // The check is made on the open descriptor, not on the path, so it judges the very file that
    // is read below even if the path is replaced meanwhile.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return QStringLiteral("it is not a regular file");
    const qint64 limit = CImportConfigCommandExecutor::kMaxFileBytes;
    if (st.st_size > limit)
        return QStringLiteral("it is larger than %1 bytes").arg(limit);
    // One byte more than the limit, 65537 for 65536, so that a file which grew after fstat ends
    // with total above the limit. A file of exactly 65536 bytes is accepted.
    data.resize(int(limit) + 1);
    qint64 total = 0;
    while (total < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + total, size_t(data.size() - total));
        // A signal that interrupts the read is no failure; the same position is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QStringLiteral("it cannot be read");
        if (n == 0)
            break;
        // A read may return fewer bytes than asked for, so the loop goes on until end of file or a
        // full buffer.
        total += n;
    }
    if (total > limit)
        return QStringLiteral("it is larger than %1 bytes").arg(limit);
    data.resize(int(total));
    return QString();
}

// Why the bytes are not a settings file's text; empty when they are.
QString textRefusal(const QByteArray& data, QString& text)
{
    if (data.contains('\0'))
        return QStringLiteral("it holds a NUL character");
    // The length counts raw bytes, a trailing carriage return included: 8192 pass, 8193 are
    // refused.
    for (const QByteArray& line : data.split('\n'))
        if (line.size() > CImportConfigCommandExecutor::kMaxLineBytes)
            return QStringLiteral("it has a line longer than %1 bytes")
                .arg(CImportConfigCommandExecutor::kMaxLineBytes);
    // MIB 106 is UTF-8. The state reports what decoding alone would hide behind replacement
    // characters: malformed sequences in invalidChars, and a sequence cut off by the end of the
    // data in remainingChars.
    QTextCodec::ConverterState state;
    text = QTextCodec::codecForMib(106)->toUnicode(data.constData(), data.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0)
        return QStringLiteral("it is not UTF-8 text");
    return QString();
}

// The record starts without a parameter_value; parseConfigData adds it once the value has passed
// its check, and only then lists the record.
HSharedPtr parameterRecord(const QString& word, int index)
{
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("parameter_name"), word);
    record->setLongLong(QStringLiteral("parameter_index"), index);
    return record;
}

// A record without a readable index gives -1, which validateParameter also treats as no option.
int indexOf(const HSharedPtr& record)
{
    bool ok = false;
    const qlonglong index = record->getLongLong(QStringLiteral("parameter_index"), ok);
    return ok ? int(index) : -1;
}

QString valueOf(const HSharedPtr& record)
{
    bool ok = false;
    return record->getString(QStringLiteral("parameter_value"), ok);
}

// A settings file's FORCE and OPTIONALCOMPONENTS name the whole set, but SET only adds the
// words it is given: each goes to SET after a "None" of its own, so a word the file leaves out
// is cleared.
QList<HSharedPtr> wholeLists(const QList<HSharedPtr>& records)
{
    QList<HSharedPtr> out;
    for (const HSharedPtr& record : records) {
        const int index = indexOf(record);
        // FORCE "A" becomes FORCE "None" followed by FORCE "A", while a plain "None" passes
        // through once. If a file names FORCE twice, the second "None" also clears the first
        // entry's words, so the last entry wins.
        if ((index == COptionRules::Force || index == COptionRules::OptionalComponents) &&
            !same(valueOf(record), QStringLiteral("None"))) {
            // The records are shared pointers, so "None" goes into a clone; written into the
            // record itself it would overwrite the value that has to follow.
            const HSharedPtr none(record->clone());
            none->setString(QStringLiteral("parameter_value"), QStringLiteral("None"));
            out << none;
        }
        out << record;
    }
    return out;
}

} // namespace

const QString CImportConfigCommandExecutor::kProgramRestore = QStringLiteral("programrestore");

// setExecutor must not be null, since execute dereferences it once the file has parsed.
CImportConfigCommandExecutor::CImportConfigCommandExecutor(bool serviceMode, bool quiet,
                                                           MetadataInterface* metadata,
                                                           const QList<HSharedPtr>& parameters,
                                                           CommandExecutorPtr setExecutor,
                                                           bool importEverything, bool tarponMode)
    : CCommandExecutor(serviceMode, quiet, metadata), m_parameters(parameters),
      m_setExecutor(setExecutor), m_importEverything(importEverything), m_tarponMode(tarponMode)
{
}

// A "Staged" request passes during a self-update; without one it passes only in offline operation
// mode with tarponMode false. That last rule does not look at the status at all, so an empty or
// unknown status is accepted there too.
bool CImportConfigCommandExecutor::isStateAllowed(const QString& requestStatus, bool selfUpdate,
                                                  bool tarponMode, const QString& operationMode)
{
    if (selfUpdate && isOneOf(requestStatus, {"Staged", "Scheduled", "Installing"}))
        return true;
    if (isOneOf(requestStatus, {"Idle", "Pending", "StageFailed", "InstallFailed", "Activated",
                                "ActivateFailed", "InstalledPendingReboot"}))
        return true;
    return !tarponMode && same(operationMode, SettingsNames::kOffline);
}

// Reads the current values on each call and leaves the decision to isStateAllowed. The refusal is
// printed here, so execute just returns 1.
bool CImportConfigCommandExecutor::isCommandAllowed()
{
    const QString status = m_metadata->getString(NS_SETTINGS, SettingsNames::kRequestStatus);
    const bool selfUpdate = m_metadata->getBool(NS_ZUVO, ZuvoNames::kIsSelfUpdate);
    const QString operationMode = m_metadata->getString(NS_SETTINGS, SettingsNames::kOperationMode);
    if (isStateAllowed(status, selfUpdate, m_tarponMode, operationMode))
        return true;
    printMessage(QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed")
                     .arg(status),
                 true, true, Information, 0);
    return false;
}

// --- reader ---

bool CImportConfigCommandExecutor::lookupOptionIndex(const QString& word, int& index)
{
    // The non-internal table is searched first, so a word found in both gets its index from there.
    // When neither holds the word, index keeps the caller's value.
    for (bool internal : {false, true}) {
        const auto found = optionTable(internal).constFind(word);
        if (found != optionTable(internal).constEnd()) {
            index = found.value();
            return true;
        }
    }
    return false;
}

// value is handed on as a modifiable reference, and the parser stores whatever it holds after the
// check.
bool CImportConfigCommandExecutor::validateParameter(int index, QString& value, bool quiet)
{
    if (index == -1)
        return false;
    return CCommand::validateOptionValue(index, value, quiet);
}

bool CImportConfigCommandExecutor::parseConfigFile(const QString& path, QList<HSharedPtr>& records,
                                                   bool quiet)
{
    records.clear();
    QByteArray data;
    const QString refusal = readBounded(path, data);
    if (!refusal.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("Config file %1 is not read: %2").arg(path, refusal));
        ZUVO_LOG_INFO(QStringLiteral("File read operation failed"));
        return false;
    }
    return parseConfigData(data, path, records, quiet);
}

// A name line starts a record and sets valueExpected; the next value line completes it and clears
// the flag. "[<FORCE>]" followed by "A" gives one record, while a second value line, or a value
// before any name, refuses the file. A name without a value gives no record. On false, records may
// still hold the options accepted so far, so callers must not apply them.
bool CImportConfigCommandExecutor::parseConfigData(const QByteArray& data, const QString& path,
                                                   QList<HSharedPtr>& records, bool quiet)
{
    records.clear();
    QString text;
    const QString refusal = textRefusal(data, text);
    if (!refusal.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("Config file %1 is not read: %2").arg(path, refusal));
        ZUVO_LOG_INFO(QStringLiteral("File read operation failed"));
        return false;
    }

    HSharedPtr current;
    QString currentWord;
    int currentIndex = -1;
    bool valueExpected = false;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        // Trimming also removes a carriage return, so files with CRLF line ends read the same.
        const QString line = raw.trimmed();
        // Blank and comment lines are skipped in either state, so they may stand between a name
        // and its value.
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) ||
            line.startsWith(QStringLiteral("//")))
            continue;
        // A name needs both markers; a line that has only one of them is taken as a value.
        if (line.startsWith(kNameStart) && line.endsWith(kNameEnd)) {
            QString word = line;
            if (!CGlobal::stripMarkers(word, kNameStart, kNameEnd)) {
                ZUVO_LOG_INFO(
                    QStringLiteral("Parameter name is an empty string; config file incorrect"));
                return false;
            }
            // Lets a file write "[<force>]" for FORCE; the lookup itself does not fold case.
            word = word.toUpper();
            int index = currentIndex;
            if (!lookupOptionIndex(word, index)) {
                ZUVO_LOG_INFO(QStringLiteral("Parameter name %1 is invalid").arg(word));
                return false;
            }
            current = parameterRecord(word, index);
            currentWord = word;
            currentIndex = index;
            valueExpected = true;
            continue;
        }
        if (!valueExpected) {
            ZUVO_LOG_INFO(QStringLiteral("Parameter followed by multiple values"));
            return false;
        }
        QString value = line;
        if (!validateParameter(currentIndex, value, quiet)) {
            // The text of a refused value stays out of the log: it may be a password.
            const bool secret = currentIndex == COptionRules::VexaPassword;
            // Both texts go into a single arg call, so a "%2" inside the value is not taken for a
            // placeholder.
            ZUVO_LOG_INFO(QStringLiteral("Parameter value %1 for parameter %2 is invalid")
                              .arg(secret ? QStringLiteral("<********>") : value, currentWord));
            return false;
        }
        // Cleared before the test for a masked value, so that a second value after a masked one
        // still refuses the file.
        valueExpected = false;
        // A masked export's placeholder is no value: applied, it would replace the stored
        // user name and password of the URI.
        if (value.contains(kMaskedSecret)) {
            ZUVO_LOG_INFO(
                QStringLiteral("The value of %1 holds a masked secret; the stored value is kept")
                    .arg(currentWord));
            continue;
        }
        current->setString(QStringLiteral("parameter_value"), value);
        // The list shares this record with current, but the next name line points current at a new
        // record, so listed ones are not altered later.
        records << current;
    }
    return true;
}

// --- applying ---

int CImportConfigCommandExecutor::applyThroughSet(CCommandExecutor& set,
                                                  MetadataInterface* metadata,
                                                  const QList<HSharedPtr>& records)
{
    // Both copies must be read before SET runs: they are what the comparisons below measure
    // against and the source of the restored values.
    const CWZToolsNS tools = metadata->readToolsFromDB();
    const CWZToolsSettingsNS settings = metadata->readToolsSettingsFromDB();
    set.setParameterList(wholeLists(records));
    const int result = set.execute();
    if (result == 0)
        return result;

    // SET stops at a failed namespace write and keeps what it wrote before it; an import is
    // one change or none. The tool namespace is SET's last write: once it took, both writes
    // did, and what failed after it (REGISTER, the service start) already acted on them (the
    // staged components moved, the previous staging directory removed). Those stay.
    if (metadata->readToolsFromDB().toJson() != tools.toJson())
        return result;
    // With no difference, or with an empty copy from before the run, there is nothing to write
    // back.
    if (metadata->readToolsSettingsFromDB().toJson() == settings.toJson() ||
        settings.getMemberNames().isEmpty())
        return result;
    // Only what SET wrote goes back: the copy's other changes are a console's, taken by SET's
    // reads of the page.
    const QStringList written = set.settingsWritten();
    // Keeps the members that both differ now and were written by SET. If SET wrote A and B and the
    // namespace differs in A and C, only A is restored: B already has its old value and C was
    // changed by someone else.
    QStringList changed;
    for (const QString& name :
         MetadataInterface::changedMembers(settings, metadata->readToolsSettingsFromDB()))
        if (written.contains(name))
            changed << name;
    if (changed.isEmpty())
        return result;
    ZUVO_LOG_INFO(QStringLiteral("Restoring the settings as they were before the import"));
    CWZToolsSettingsNS before(settings);
    // A restore that fails is only logged; the caller gets SET's result either way, since the
    // import has failed in both cases.
    if (metadata->setToolsSettings(before, changed) != 0)
        ZUVO_LOG_ERROR(QStringLiteral("Failed to restore the ZUVO settings namespace"));
    return result;
}

// The marker is a parameter's name, found at any position and in any letter case; its value is not
// looked at. Null entries are skipped.
bool CImportConfigCommandExecutor::isProgramRestore() const
{
    for (const HSharedPtr& parameter : m_parameters) {
        bool ok = false;
        if (parameter &&
            same(parameter->getString(QStringLiteral("parameter_name"), ok), kProgramRestore))
            return true;
    }
    return false;
}

// Any one of the three signs rules out an operator: the restore marker, a full import or a
// self-update in progress.
bool CImportConfigCommandExecutor::isOperatorRun()
{
    return !isProgramRestore() && !m_importEverything &&
           !m_metadata->getBool(NS_ZUVO, ZuvoNames::kIsSelfUpdate);
}

// ISSELFUPDATE "true" unlocks RequestStatus, OperationRequestor and the other state options in
// SET; from an operator's file it would claim a self-update that is not happening.
void CImportConfigCommandExecutor::dropSelfUpdateFlag(QList<HSharedPtr>& records)
{
    // Runs backwards because removeAt moves later records down, and a forward loop would skip the
    // one after a removal. ISSELFUPDATE with another value, such as "false", stays.
    for (int i = records.size() - 1; i >= 0; --i) {
        if (indexOf(records.at(i)) == COptionRules::IsSelfUpdate &&
            same(valueOf(records.at(i)), QStringLiteral("true"))) {
            ZUVO_LOG_INFO(QStringLiteral("ISSELFUPDATE true is not applied: no self-update is in "
                                         "progress"));
            records.removeAt(i);
        }
    }
}

// Returns 0 with inventory filled, or 1 with it untouched, because the assignment comes after the
// last check.
int CImportConfigCommandExecutor::importSystemInventory(CWZToolsSystemInventoryNS& inventory)
{
    const QString staging = m_metadata->getString(NS_ZUVO, ZuvoNames::kStagingDirectory);
    const QString path =
        staging + QLatin1Char('/') + CExportConfigCommandExecutor::kInventoryFileName;
    // Judged when the file is read: what it holds becomes the inventory pages.
    QString refusal;
    CStagingPathRules::open(staging, refusal);
    if (!refusal.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("Staging directory %1 cannot be used: %2")
                           .arg(CStagingPathRules::printable(staging), refusal));
        return 1;
    }
    if (!QFileInfo::exists(path)) {
        ZUVO_LOG_ERROR(QStringLiteral("File %1 does not exists").arg(path));
        return 1;
    }
    QString text;
    if (!CGlobal::readTextFile(text, path)) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to read from %1").arg(path));
        return 1;
    }
    HSharedPtr record;
    // A parse that throws is turned into a null record, so the one test below covers it together
    // with an object that has no members.
    try {
        record = CHIntent::fromJson(text);
    } catch (const std::exception&) {
        record.reset();
    }
    if (!record || record->getMemberNames().isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to create JSON out of %1").arg(path));
        return 1;
    }
    // OData annotations describe a resource and its address, not inventory data, so they are kept
    // out of the pages.
    for (const char* member : {"Type", "@odata.type", "@odata.id", "@odata.context"})
        if (record->hasMember(QLatin1String(member)))
            record->removeMember(QLatin1String(member));
    inventory = *record;
    return 0;
}

void CImportConfigCommandExecutor::restoreInventory()
{
    ZUVO_LOG_INFO(QStringLiteral("Importing system inventory content"));
    CWZToolsSystemInventoryNS inventory;
    // writeInventory is reached only when the import returned 0, so an unusable file leaves the
    // stored inventory alone.
    if (importSystemInventory(inventory) != 0 || writeInventory(*m_metadata, inventory) != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to import system inventory name space content"));
        return;
    }
    ZUVO_LOG_INFO(QStringLiteral("Successfully imported system inventory name space content"));
}

int CImportConfigCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    printMessage(QStringLiteral("Importing configuration settings"), true, true, Information, 0);

    QString path;
    if (!m_parameters.isEmpty() && m_parameters.first()) {
        bool ok = false;
        // The name must match exactly, and only the first record is looked at. Otherwise path
        // stays empty and the run ends in the "does not exist" branch.
        if (m_parameters.first()->getString(QStringLiteral("parameter_name"), ok) ==
            kFileNameParameter)
            path = valueOf(m_parameters.first());
    }
    ZUVO_LOG_INFO(QStringLiteral("Importing from config file %1").arg(path));

    // Starts as a failure, so the two branches that never reach SET return 1.
    int result = 1;
    QList<HSharedPtr> records;
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        printMessage(QStringLiteral("Config file %1 does not exist in TRV").arg(path), true, true,
                     Error, 0);
    } else if (!parseConfigFile(path, records, m_quiet)) {
        printMessage(QStringLiteral("Error while reading config file %1").arg(path), true, true,
                     Error, 0);
    } else {
        // Has to happen before applyThroughSet, which applies whatever is still in the list.
        if (isOperatorRun())
            dropSelfUpdateFlag(records);
        result = applyThroughSet(*m_setExecutor, m_metadata, records);
        // An option SET could not apply is no failed write: what took stays. The operator is
        // told which, and the command fails; the program's own restore goes on with the rest.
        const QStringList failed = result == 0 ? m_setExecutor->failedOptions() : QStringList();
        // In a program restore the failed options are passed over: the next branch prints the
        // success message and result stays 0.
        if (!failed.isEmpty() && !isProgramRestore()) {
            printMessage(QStringLiteral("Configuration settings imported, except the options "
                                        "that could not be applied: %1")
                             .arg(failed.join(QStringLiteral(", "))),
                         true, true, Error, 0);
            result = 1;
        } else if (result == 0)
            printMessage(QStringLiteral("Configuration settings imported successfully and will "
                                        "take effect during stage/deploy operation"),
                         true, true, Information, 0);
        else
            printMessage(QStringLiteral("Failed to import configuration settings"), true, true,
                         Error, 0);
    }

    // Runs whatever became of the settings, even when the config file was missing. The self-update
    // flag is read afresh here, after SET has run.
    if (m_importEverything || m_metadata->getBool(NS_ZUVO, ZuvoNames::kIsSelfUpdate))
        restoreInventory();
    return result;
}
