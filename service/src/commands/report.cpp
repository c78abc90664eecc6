// CReport: output rules, the collection of the values, the settings summary and the message
// lookup. The inventory report and the user-action texts are in reportinventory.cpp and
// reportuseraction.cpp.
#include "report.h"

#include "global.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "stagingpathrules.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QMap>
#include <QRegularExpression>

#include <exception>

namespace
{

const QString kTools = QStringLiteral("CZUVOData");
const QString kSettings = QStringLiteral("CZUVOSettingsData");
const QString kSettingsNs = QStringLiteral("Settings");
const QString kConsole = QStringLiteral("WzServerSettings");
const QString kTaskSettings = QStringLiteral("tasksettings");

// From here on the strings serve twice, as the keys of m_fields and as the labels printed in the
// report. Rewording one changes the output, and a field has to be set and written through the same
// constant.
const QString kSystemUpdateManager = QStringLiteral("System Update Manager");
const QString kUpdateManagerUrl = QStringLiteral("Update Manager URL");
const QString kDeployType = QStringLiteral("Deploy Type");
const QString kTaskStatus = QStringLiteral("Task Status");
const QString kStagingDirectory = QStringLiteral("Staging Directory");
const QString kBaselineUri = QStringLiteral("Baseline URI");
const QString kBaselineVersion = QStringLiteral("Baseline Version");
const QString kModeOfOperation = QStringLiteral("Mode of Operation");
const QString kPollingInterval = QStringLiteral("Polling Interval In Minutes");
const QString kForceDeploy = QStringLiteral("Force Deploy");
const QString kDowngrade = QStringLiteral("Downgrade");
const QString kRewrite = QStringLiteral("Rewrite");
const QString kOptionalComponents = QStringLiteral("Optional Components");
const QString kSchedule = QStringLiteral("Schedule");
const QString kScheduledStatus = QStringLiteral("Scheduled Status");
const QString kScheduledTime = QStringLiteral("Scheduled Time in UTC");
const QString kCurrentVexaTime = QStringLiteral("Current Vexa Time in UTC");
// Also the name of the metadata property that is read for this field, so the label cannot be
// reworded without breaking that read.
const QString kEnableQueued = QStringLiteral("EnableVexaQueuedUpdates");
const QString kUserActionNeeded = QStringLiteral("User Action Needed");
const QString kCurrentOperation = QStringLiteral("Current Operation Status");
const QString kSecurityMode = QStringLiteral("Vexa Security Mode");
const QString kCacAuthentication = QStringLiteral("Vexa CAC Smartcard Authentication");
const QString kCacStrictMode = QStringLiteral("Vexa CAC Strict Mode");

// printSettingsSummary compares the stored value with this same text, written there as a literal,
// to decide on the URL and deploy type lines. Change both together.
const QString kWzeCorlane = QStringLiteral("WZE Corlane");
const QString kCorlaneRequestor = QStringLiteral("WZCorlane");

bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

QString onOff(bool value)
{
    return value ? QStringLiteral("On") : QStringLiteral("Off");
}

// Gives an empty string for a null record and for a failed read alike, so lookups can be chained
// without a test at each step.
QString text(const HSharedPtr& record, const QString& name)
{
    if (!record)
        return QString();
    bool ok = false;
    const QString value = record->getString(name, ok);
    return ok ? value : QString();
}

// Null in gives null out: child(child(task, a), b) is fine when a is missing, and text() on the
// result then reads as empty.
HSharedPtr child(const HSharedPtr& record, const QString& name)
{
    if (!record)
        return HSharedPtr();
    bool ok = false;
    const HSharedPtr value = record->getHIntent(name, ok);
    return ok ? value : HSharedPtr();
}

} // namespace

// The metadata pointer must be valid already here, because initFields asks it for the controller
// interface. A file that cannot be opened does not stop the construction: the error is logged, and
// writeLine then drops each line without sending it to the console instead.
CReport::CReport(MetadataInterface* metadata, const QString& fileName, bool toFile)
    : m_metadata(metadata), m_filename(fileName), m_tofile(toFile), m_file(fileName)
{
    initFields();
    if (m_tofile && !m_file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        ZUVO_LOG_ERROR(QStringLiteral("Failed to open %1 for writing").arg(m_filename));
}

CReport::~CReport()
{
    if (m_tofile && m_file.isOpen())
        m_file.close();
}

// ---------------------------------------------------------------------------------------------
// Output rules

QString CReport::printable(const QString& text)
{
    // Each control character becomes one question mark, so a value holding a line break cannot
    // start a report line of its own: "a", newline, "b" is printed as "a?b". The length stays the
    // same, which keeps the padding in formatLine right.
    QString out = text;
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    return out;
}

QString CReport::formatLine(const QString& label, const QString& value)
{
    // One pass over the format: a "%1" inside a value stays as it is.
    return QStringLiteral("%1: %2").arg(label.leftJustified(kFieldWidth, QLatin1Char('.')),
                                        printable(value).leftJustified(kFieldWidth));
}

// The two targets exclude each other. In file mode the flush after each line keeps what was
// written so far on disk if the process ends in the middle of the report.
void CReport::writeLine(const QString& text)
{
    if (!m_tofile) {
        CGlobal::printToConsole(text, true);
        return;
    }
    if (!m_file.isOpen())
        return;
    m_file.write(text.toUtf8());
    m_file.write("\n");
    m_file.flush();
}

// Null means the property is absent, and collectTaskStatus relies on that to keep a field's
// default apart from a record whose flags are all off.
HSharedPtr CReport::subRecord(const QString& name) const
{
    // The settings' sub-records always read as a record, missing or not.
    return m_metadata->hasProperty(kSettings, name) ? m_metadata->getHIntent(kSettings, name)
                                                    : HSharedPtr();
}

QString CReport::fieldText(const QString& label) const
{
    // An unset label reads as empty, so writeField prints it with a blank value, and
    // printSettingsSummary can use an empty text as a sign that nothing was collected.
    if (!m_fields || !m_fields->hasMember(label))
        return QString();
    bool ok = false;
    // The polling interval is stored as a number and the queued-updates flag as a boolean, while
    // the other fields are strings; each has to be read by its own type to become text.
    const int type = m_fields->getMemberType(label);
    if (type == HMemberType::LongLong)
        return QString::number(m_fields->getLongLong(label, ok));
    if (type == HMemberType::Bool)
        return m_fields->getBool(label, ok) ? QStringLiteral("true") : QStringLiteral("false");
    const QString value = m_fields->getString(label, ok);
    return ok ? value : QString();
}

void CReport::writeField(const QString& label)
{
    writeLine(formatLine(label, fieldText(label)));
}

void CReport::writeLabelValue(const QString& label, const QString& value, bool separatorFirst)
{
    if (separatorFirst)
        writeLine(QStringLiteral("--------------------"));
    writeLine(formatLine(label, value));
}

// ---------------------------------------------------------------------------------------------
// Placeholders and the schedule's status

QString CReport::fillPlaceholders(const QString& text, const QStringList& arguments)
{
    // One or two digits, taken greedily: "%12" is placeholder 12 and not placeholder 1 followed by
    // a 2. The expression is built once and shared by later calls.
    static const QRegularExpression placeholder(QStringLiteral("%(\\d{1,2})"));
    // The distinct placeholder numbers, lowest first: the i-th argument fills the i-th.
    QMap<int, QString> values;
    // The first pass collects the numbers. The map sorts them and merges repeats, so "%3 of %1,
    // %3" gives the keys 1 and 3.
    QRegularExpressionMatchIterator it = placeholder.globalMatch(text);
    while (it.hasNext())
        values.insert(it.next().captured(1).toInt(), QString());
    QMap<int, QString> filled;
    int i = 0;
    // Arguments go by rank and not by number: with "a" and "b" for the keys 1 and 3, placeholder 1
    // gets "a" and 3 gets "b", and the text becomes "b of a, b". Surplus arguments are ignored,
    // and placeholders without an argument get no entry.
    for (auto n = values.constBegin(); n != values.constEnd() && i < arguments.size(); ++n, ++i)
        filled.insert(n.key(), arguments.at(i));

    // The second pass walks the original text and copies into a new string, so a "%1" that arrives
    // inside an argument is not filled in turn.
    QString out;
    int from = 0;
    it = placeholder.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const int n = m.captured(1).toInt();
        out += text.mid(from, m.capturedStart() - from);
        // A placeholder with no argument left is kept as written, which makes the gap visible in
        // the report.
        out += filled.contains(n) ? filled.value(n) : m.captured(0);
        from = m.capturedEnd();
    }
    // The tail after the last placeholder; with no placeholder at all this is the whole text.
    out += text.mid(from);
    return out;
}

QString CReport::decorateScheduleStatus(const QString& status, const QString& scheduled,
                                        const QString& now)
{
    // Other states are returned undecorated, whatever the times are. Past this test the status is
    // known to be the word "Waiting", so the chained arg calls below cannot meet a placeholder
    // inside it.
    if (status.compare(QLatin1String("Waiting"), Qt::CaseInsensitive) != 0)
        return status;
    // Qt reads an ISO time without a zone suffix as local time, so both strings have to come in
    // the same form; otherwise the difference is off by the zone's offset.
    const QDateTime at = QDateTime::fromString(scheduled, Qt::ISODate);
    const QDateTime current = QDateTime::fromString(now, Qt::ISODate);
    // Positive while the schedule lies ahead. If either time does not parse the difference is
    // taken as 0, which ends in the text for 0 minutes passed.
    const qint64 seconds = at.isValid() && current.isValid() ? current.secsTo(at) : 0;
    // With 150 seconds to go this gives 2 minutes remaining. With 59 seconds to go it gives 0, and
    // the status already reads as 0 minutes passed.
    const qint64 minutes = seconds / 60; // truncated toward zero
    if (minutes > 0)
        return QStringLiteral("%1 (%2 minutes remaining until deployment)")
            .arg(status)
            .arg(minutes);
    const qint64 passed = -minutes;
    // Matches the 15-minute window that collectTaskStatus prints beside the scheduled time.
    // Truncation makes the limit a full sixteenth minute: 959 seconds late is 15 and still waits
    // for the next poll, 960 seconds late is 16 and is reported as missed.
    if (passed > 15)
        return QStringLiteral("%1 (More than 15 minutes have passed since the scheduled time, "
                              "schedule could not be honored)")
            .arg(QStringLiteral("Missed"));
    return QStringLiteral("%1 (%2 minutes have passed since the scheduled time, schedule will be "
                          "executed in next polling interval)")
        .arg(status)
        .arg(passed);
}

// ---------------------------------------------------------------------------------------------
// The report

void CReport::initFields()
{
    // These defaults exist so that a field the collection does not reach still has a defined
    // value. The scheduled time and the current operation are left out on purpose of the preset
    // list: printSettingsSummary takes their presence as the sign that there is something to
    // print.
    m_fields = HSharedPtr(new CHIntent());
    for (const QString& label :
         {kSystemUpdateManager, kUpdateManagerUrl, kTaskStatus, kBaselineUri, kBaselineVersion,
          kModeOfOperation, kOptionalComponents, kSchedule, kScheduledStatus, kCurrentVexaTime})
        m_fields->setString(label, QString::fromLatin1(""));
    // Stays "No" when the request has no installation options, since collectTaskStatus changes it
    // only from that record.
    m_fields->setString(kForceDeploy, QStringLiteral("No"));
    if (m_metadata->kvrInterface()->getDowngradeRewrite()) {
        m_fields->setString(kDowngrade, QStringLiteral("No"));
        m_fields->setString(kRewrite, QStringLiteral("No"));
    }
}

// The collection must run first: it fills the fields that the summary prints and the request state
// that selects the inventory below. In queued-update mode the report ends after the summary.
void CReport::printStatus(bool tarponMode)
{
    collectTaskStatus(tarponMode);
    printSettingsSummary();
    if (m_metadata->isVexaQueuedUpdateMode()) {
        ZUVO_LOG_INFO(QStringLiteral("Brenmoor Mode : Fetch Vexa task queue directly"));
        return;
    }
    const QStringList ids = MetadataInterface::getMessageIDs(
        m_metadata->getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs")));
    QString retryAtSchedule;
    CGlobal::fullMessageId(RetryStageAtScheduleTime, retryAtSchedule);
    // With this message present, a "Scheduled" request is waiting to stage again, so it is kept
    // out of the inventory report below.
    const bool retry = ids.contains(retryAtSchedule, Qt::CaseInsensitive);
    const QString& status = m_requeststatus;

    // -1 prints no inventory. 0 covers staged, installing and normally scheduled requests, and 1
    // is the fallback for a state that neither list names, an empty one included. "Scheduled" with
    // the retry message fails the first test, is named in the second and so stays at -1. A new
    // state that should print no inventory has to be added to the second list.
    int mode = -1;
    if (same(status, "Staged") || same(status, "Installing") ||
        (same(status, "Scheduled") && !retry))
        mode = 0;
    else if (!same(status, "Idle") && !same(status, "Pending") && !same(status, "Staging") &&
             !same(status, "StageFailed") && !same(status, "Scheduled") &&
             !same(status, "ScheduleFailed"))
        mode = 1;
    // The read has to succeed before anything is printed; a failed one leaves the report at the
    // summary.
    if (mode >= 0 && readSystemInventory(mode))
        printInventoryReport(mode);
}

// Gathers the values into m_fields and prints nothing itself. It also stores the request state in
// m_requeststatus, which printStatus uses afterwards.
void CReport::collectTaskStatus(bool tarponMode)
{
    // 1-3: the task status text.
    QString taskStatus;
    if (tarponMode) {
        QString bios;
        QString storage;
        for (const HSharedPtr& task :
             m_metadata->getHIntentList(kTaskSettings, QStringLiteral("TaskSettings"))) {
            const HSharedPtr properties = child(task, QStringLiteral("Properties"));
            const HSharedPtr baseline = child(properties, QStringLiteral("BaselineSettings"));
            // Tasks without baseline settings or a type say nothing about BIOS or storage. Where
            // two tasks share a type, the later one in the list wins.
            if (!baseline || !baseline->hasMember(QStringLiteral("Type")))
                continue;
            const QString type = text(baseline, QStringLiteral("Type"));
            const QString state =
                text(child(properties, QStringLiteral("TaskResults")), QStringLiteral("TaskState"));
            if (same(type, "BIOS"))
                bios = state;
            else if (same(type, "STORAGE"))
                storage = state;
        }
        // Each part ends in "; " because the deploy state is appended behind it. With a BIOS task
        // "Completed", no storage task and a staged request, the line reads "Bios:Completed;
        // LocalStorage:N/A; Deploy:Staged".
        taskStatus = (bios.isEmpty() ? QStringLiteral("Bios:N/A; ")
                                     : QStringLiteral("Bios:%1; ").arg(bios)) +
                     (storage.isEmpty() ? QStringLiteral("LocalStorage:N/A; ")
                                        : QStringLiteral("LocalStorage:%1; ").arg(storage));
    } else {
        taskStatus = QStringLiteral("Bios:N/A; LocalStorage:N/A; ");
    }
    m_requeststatus = m_metadata->getString(kSettings, QStringLiteral("RequestStatus"));
    taskStatus += QStringLiteral("Deploy:") + m_requeststatus;
    const QString requestor = m_metadata->getString(kTools, QStringLiteral("OperationRequestor"));
    m_fields->setString(kTaskStatus, taskStatus);
    ZUVO_LOG_INFO(QStringLiteral("State = %1 Update Manager = %2").arg(m_requeststatus, requestor));

    // 4: who manages the update.
    if (same(requestor, "WZCorlane")) {
        // The requestor is tested before the Ferrow management, so this branch wins when both
        // apply. The deploy type is set in this branch alone, and the summary prints it under the
        // matching condition.
        m_fields->setString(kSystemUpdateManager, kWzeCorlane);
        const QString appliance = m_metadata->getString(kConsole, QStringLiteral("ApplianceUri"));
        if (!appliance.isEmpty())
            m_fields->setString(kUpdateManagerUrl, appliance);
        m_fields->setString(kDeployType,
                            m_metadata->getString(kConsole, QStringLiteral("InstallType")));
    } else if (m_metadata->isManagedByFerrow()) {
        m_fields->setString(kSystemUpdateManager, QStringLiteral("Ferrow"));
    } else {
        // No known manager: the stored requestor is shown as it is, possibly empty.
        m_fields->setString(kSystemUpdateManager, requestor);
    }

    // 5-8: staging directory, baseline, mode.
    m_fields->setString(kStagingDirectory,
                        m_metadata->getString(kTools, QStringLiteral("StagingDirectory")));
    QString uri = m_metadata->getString(kSettings, QStringLiteral("UriBaseline"));
    // Has to happen before the value is stored, because what is in m_fields is printed to the
    // console or the file as it stands.
    CGlobal::maskUriCredentials(uri);
    m_fields->setString(kBaselineUri, uri);
    const QString version = m_metadata->getString(kSettings, QStringLiteral("UriBaselineVersion"));
    m_fields->setString(kBaselineVersion,
                        version.isEmpty() ? QStringLiteral("Waiting for staging") : version);
    m_fields->setString(kModeOfOperation, m_metadata->getString(kTools, QStringLiteral("Mode")));
    m_fields->setLongLong(kPollingInterval,
                          m_metadata->getInt(kTools, QStringLiteral("PollingIntervalInMinutes")));

    // 9: installation options.
    const HSharedPtr options = subRecord(QStringLiteral("InstallationOptions"));
    if (options) {
        bool ok = false;
        const bool rewrite = options->getBool(QStringLiteral("Rewrite"), ok);
        const bool downgrade = options->getBool(QStringLiteral("Downgrade"), ok);
        // Where the controller interface has separate downgrade and rewrite options, each is
        // reported by itself and the force flag is fixed at "No". Otherwise either of the two
        // turns the single force flag to "Yes".
        if (m_metadata->kvrInterface()->getDowngradeRewrite()) {
            m_fields->setString(kDowngrade, yesNo(downgrade));
            m_fields->setString(kRewrite, yesNo(rewrite));
            m_fields->setString(kForceDeploy, QStringLiteral("No"));
        } else if (rewrite || downgrade) {
            m_fields->setString(kForceDeploy, QStringLiteral("Yes"));
        }
    }

    // 10: optional components.
    const HSharedPtr optional = subRecord(QStringLiteral("OptionalComponents"));
    if (optional) {
        QStringList names;
        for (const char* name : {"DKM", "SNMP", "WBEM"}) {
            bool ok = false;
            // Both the value and the success of the read must be true. DKM and WBEM switched on
            // give "DKM,WBEM"; a record with none on gives "None", while a missing record leaves
            // the field blank.
            if (optional->getBool(QLatin1String(name), ok) && ok)
                names << QLatin1String(name);
        }
        m_fields->setString(kOptionalComponents, names.isEmpty() ? QStringLiteral("None")
                                                                 : names.join(QLatin1Char(',')));
    }

    // 11: the schedule.
    const HSharedPtr schedule = subRecord(QStringLiteral("Schedule"));
    if (!schedule) {
        ZUVO_LOG_INFO(QStringLiteral("Schedule is null"));
    } else {
        const QString dateTime = text(schedule, QStringLiteral("DateTime"));
        // Without a date none of the schedule fields is filled, and the summary then leaves out
        // the whole schedule block.
        if (!dateTime.isEmpty()) {
            m_fields->setString(
                kScheduledTime,
                QStringLiteral("%1(+15 minutes window to execute the schedule)").arg(dateTime));
            // Read once and used for both the printed time and the status, so the minutes shown
            // agree with the two times beside them.
            const QString now = m_metadata->getCurrentVexaDateTime();
            m_fields->setString(kCurrentVexaTime, now);
            m_fields->setString(
                kScheduledStatus,
                decorateScheduleStatus(text(schedule, QStringLiteral("ScheduleStatus")), dateTime,
                                       now));
        }
    }

    // 12-13: queued updates and the user's next step.
    const bool queuedEnabled = m_metadata->getBool(kSettings, kEnableQueued);
    m_fields->setBool(kEnableQueued, queuedEnabled);
    const int updateMode = m_metadata->getUpdateModeCode();
    ZUVO_LOG_INFO(QStringLiteral("Update mode = %1").arg(updateMode));
    // The test is a range over the message codes, so it depends on the numeric order of the
    // enumeration: a code placed between these two ends would be treated as a queued-update state.
    if (updateMode >= VexaQueuedUpdatePending && updateMode <= VexaQueuedUpdateDisabled) {
        const QString name = CGlobal::messageIdName(updateMode);
        ZUVO_LOG_INFO(QStringLiteral("Message code = %1").arg(name));
        // Asks for the resolution without the message, from the registry installed with the agent.
        m_fields->setString(kUserActionNeeded, lookupMessage(name, false, false));
    } else {
        QString action = QString::fromLatin1("");
        if (!describeOperationStatus(tarponMode, action))
            m_fields->setString(kUserActionNeeded, action);
    }

    // 14: the running operation's progress.
    if (!queuedEnabled && !tarponMode &&
        (m_requeststatus == QLatin1String("Staging") ||
         m_requeststatus == QLatin1String("Installing") ||
         m_requeststatus == QLatin1String("Activating"))) {
        const HIntentList messages =
            m_metadata->getHIntentList(kSettingsNs, QStringLiteral("AdditionalMessageIDs"));
        // An empty list gives a null record, which text() turns into an empty ID. The test for an
        // empty ID below is therefore also what protects the use of the record there.
        const HSharedPtr first = messages.isEmpty() ? HSharedPtr() : messages.first();
        const QString id = text(first, QStringLiteral("MessageID"));
        bool own = false;
        const QString name = messageName(id, own);
        if (!id.isEmpty() && name != CGlobal::messageIdName(Success)) {
            bool ok = false;
            QStringList arguments = first->getStringList(QStringLiteral("MessageArgs"), ok);
            // Keeps the last three arguments when there are more: a, b, c, d, e becomes c, d, e,
            // and these fill the three lowest placeholder numbers of the text.
            if (name.contains(QLatin1String("ComponentDeploymentInProgress")) &&
                arguments.size() > 3)
                arguments = arguments.mid(arguments.size() - 3);
            // An ID with a foreign prefix is looked up in the staged catalogue, the agent's own in
            // the installed registry. A failed lookup gives an empty text, but the field now
            // exists and its line is printed blank.
            m_fields->setString(kCurrentOperation,
                                fillPlaceholders(lookupMessage(name, true, !own), arguments));
        }
    }

    // 15-16: the controller's security settings.
    CKVRAdapter& adapter = m_metadata->kvrInterface()->adapter();
    QString security = QStringLiteral("None");
    // The field is set only on success, so a failed query prints a blank value and not "None".
    if (adapter.getSecurityState(security) == 0)
        m_fields->setString(kSecurityMode, security);
    bool login = false;
    bool strict = false;
    // Both switches come from one query: if it fails neither field is set, which avoids reporting
    // the initial false values as "Off".
    if (adapter.getCertificateLoginSettings(login, strict) == 0) {
        m_fields->setString(kCacAuthentication, onOff(login));
        m_fields->setString(kCacStrictMode, onOff(strict));
    }
}

// The order of the calls is the order of the lines in the report. Values come from m_fields, so a
// line is right only after collectTaskStatus has run.
void CReport::printSettingsSummary()
{
    writeField(kSystemUpdateManager);
    if (same(fieldText(kSystemUpdateManager), "WZE Corlane")) {
        writeField(kUpdateManagerUrl);
        writeField(kDeployType);
    }
    writeField(kTaskStatus);
    writeField(kStagingDirectory);
    if (!m_metadata->isVexaQueuedUpdateMode()) {
        writeField(kBaselineUri);
        writeField(kBaselineVersion);
    }
    writeField(kModeOfOperation);
    writeField(kPollingInterval);
    writeField(kForceDeploy);
    // The same test as in initFields, so these two labels are printed exactly where they were
    // given a default.
    if (m_metadata->kvrInterface()->getDowngradeRewrite()) {
        writeField(kDowngrade);
        writeField(kRewrite);
    }
    writeField(kOptionalComponents);
    // The scheduled time decides for the whole block because it has no preset value, whereas the
    // status and the current time exist as empty fields from the start.
    if (!fieldText(kScheduledTime).isEmpty()) {
        writeField(kScheduledStatus);
        writeField(kScheduledTime);
        if (!fieldText(kCurrentVexaTime).isEmpty())
            writeField(kCurrentVexaTime);
    }
    writeField(kEnableQueued);
    writeField(kUserActionNeeded);
    // A presence test, since this field is set only while an operation's progress message was
    // found.
    if (m_fields->hasMember(kCurrentOperation))
        writeField(kCurrentOperation);
    writeField(kSecurityMode);
    if (g_supportedPlatform) {
        writeField(kCacAuthentication);
        writeField(kCacStrictMode);
    }
}

// ---------------------------------------------------------------------------------------------
// Message registries

QString CReport::messageName(const QString& messageId, bool& own)
{
    // The name is the part after the last dot and the owner is the part before the first:
    // "ZUVO.1.0.Success" gives "Success" and own as true. Splitting yields at least one part, so
    // an empty ID is allowed and gives an empty name that is not the agent's own.
    const QStringList parts = messageId.split(QLatin1Char('.'));
    own = parts.first() == QLatin1String("WZZUVO") || parts.first() == QLatin1String("ZUVO");
    return parts.last();
}

// Finds one entry in a JSON registry by its name. Each failure is logged and returned as an empty
// string, so callers cannot tell a missing file from a missing entry. Placeholders in the text are
// left for the caller to fill.
QString CReport::lookupMessage(const QString& name, bool includeMessage, bool fromStaging)
{
    const QString staging = m_metadata->getString(kTools, QStringLiteral("StagingDirectory"));
    const QString path = fromStaging ? QDir(staging).filePath(QStringLiteral("KORMRegistryEN.json"))
                                     : QDir::cleanPath(QDir(QCoreApplication::applicationDirPath())
                                                           .filePath(ZUVO_MESSAGE_REGISTRY_FILE));
    // The staged catalogue's words reach the operator as the update manager's: only from a
    // directory the staging rules pass.
    QString refusal;
    // On a refusal the catalogue is not read at all, and the path goes through the rules' own
    // printable form before it is logged.
    if (fromStaging && !CStagingPathRules::open(staging, refusal).isOpen()) {
        ZUVO_LOG_ERROR(QStringLiteral("Reading Contents from file %1 failed %2")
                           .arg(CStagingPathRules::printable(path), refusal));
        return QString();
    }
    QString content;
    if (!CGlobal::readTextFile(content, path)) {
        ZUVO_LOG_ERROR(QStringLiteral("Reading Contents from file %1 failed").arg(path));
        return QString();
    }
    HSharedPtr registry;
    try {
        registry = CHIntent::fromJson(content);
    } catch (const std::exception&) {
        // A number inside an array: the reader gives no record, like text that does not parse.
        registry.reset();
    }
    // Covers both ways of getting no record: a reader that returned null and one that threw.
    if (!registry) {
        ZUVO_LOG_ERROR(
            QStringLiteral("Could not convert JSON content from %1 to HIntent").arg(path));
        return QString();
    }
    const HSharedPtr messages = child(registry, QStringLiteral("Messages"));
    if (!messages) {
        ZUVO_LOG_ERROR(QStringLiteral("File %1 does not contain 'Messages' section").arg(path));
        return QString();
    }
    const HSharedPtr entry = child(messages, name);
    if (!entry) {
        ZUVO_LOG_ERROR(QStringLiteral("File %1 does not contain %2 code").arg(path, name));
        return QString();
    }
    // A missing resolution reads as empty. Without the message, a resolution of "None" is returned
    // as that word.
    QString result = text(entry, QStringLiteral("Resolution"));
    if (includeMessage) {
        const QString message = text(entry, QStringLiteral("Message"));
        // The two texts are joined with nothing between them. A resolution of "None" is dropped,
        // so "Done." with "None" gives just "Done.".
        result = same(result, "None") ? message : message + result;
    }
    ZUVO_LOG_INFO(QStringLiteral("Resolution message is%1").arg(result));
    return result;
}
