// JsonInterface: the files, their lazy initialisation, typed member access and the settings
// record's fixed operations.
#include "jsoninterface.h"

#include "jsoninterfacenames.h"
#include "kvrconsolerules.h"
#include "logger.h"
#include "metadatafilelock.h"
#include "operatingsystemsettingsns.h"
#include "systeminventory.h"
#include "vzdata.h"
#include "wztoolsnames.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"
#include "zuvodata.h"
#include "zuvosettingsdata.h"

#include <climits>

namespace
{

using namespace JsonInterfaceNames;

const QString kStartingScheduleOptions = QStringLiteral("StageImmediatelyAndRetryAtDeployTime");

HSharedPtr loadClass(const QString& className)
{
    bool hasText = false;
    return loadMetadataRecord(className, hasText);
}

// What stands in for a tool copy set aside: its Mode is unknown, so a run cut short before the
// pages are published in its place leaves the agent on demand, never automatic.
HSharedPtr toolsStandIn()
{
    HSharedPtr record(new CZUVOData());
    record->setString(ZuvoNames::kMode, ZuvoNames::kModeOnDemand);
    return record;
}

} // namespace

JsonInterface::JsonInterface() : m_initialised{false, false, false, false}, m_scheduleState(1) {}

JsonInterface::~JsonInterface() = default;

// ---------------------------------------------------------------------------------------------
// Files and initialisation

int JsonInterface::classIndex(const QString& className) const
{
    if (className == kTools)
        return 0;
    if (className == kSettings)
        return 1;
    if (className == kInventory)
        return 2;
    if (className == kVZ)
        return 3;
    return -1;
}

void JsonInterface::ensureInitialised(const QString& className)
{
    const int index = classIndex(className);
    if (index < 0)
        return;
    // The mark belongs to the class's lock: writers of one class meet here one at a time.
    const CMetadataFileLock lock(className);
    if (!lock.isLocked() || m_initialised[index])
        return;
    // Set before the initialiser runs, and kept even when it could not write.
    m_initialised[index] = true;
    initialise(className);
}

void JsonInterface::initialise(const QString& className)
{
    const CMetadataFileLock lock(className);
    if (!lock.isLocked())
        return;
    bool hasText = false;
    if (loadMetadataRecord(className, hasText)) {
        if (className == kTools)
            ZUVO_LOG_INFO(QStringLiteral("ZUVO DB already initialised"));
        else if (className == kSettings)
            ZUVO_LOG_INFO(QStringLiteral("ZUVOSettings DB already initialised"));
        else if (className == kInventory)
            ZUVO_LOG_INFO(QStringLiteral("The System Inventory DB has already been initialized"));
        else
            ZUVO_LOG_INFO(QStringLiteral("VZ DB already initialised"));
        return;
    }
    HSharedPtr defaults;
    if (className == kTools) {
        defaults = hasText ? toolsStandIn() : HSharedPtr(new CZUVOData());
    } else if (className == kSettings) {
        defaults.reset(new CZUVOSettingsData());
        bool ok = false;
        ZUVO_LOG_INFO(QStringLiteral("baseline URI: %1")
                          .arg(defaults->getString(QStringLiteral("UriBaseline"), ok)));
    } else if (className == kInventory) {
        defaults.reset(new CSystemInventory());
    } else {
        defaults.reset(new CVZData());
    }
    // Text that does not load is kept aside before the defaults take its place.
    if (hasText && !moveAside(className, QStringLiteral("could not be read")))
        return;
    rewrite(defaults, className);
}

void JsonInterface::initTools()
{
    initialise(kTools);
}

void JsonInterface::initToolsSettings()
{
    initialise(kSettings);
}

void JsonInterface::initSystemInventory()
{
    initialise(kInventory);
}

void JsonInterface::initVZData()
{
    initialise(kVZ);
}

void JsonInterface::resetClass(const QString& className)
{
    const CMetadataFileLock lock(className);
    if (!lock.isLocked())
        return;
    const int index = classIndex(className);
    if (index >= 0)
        m_initialised[index] = false;
    if (!CHIntent::removeMetadataFile(className))
        ZUVO_LOG_ERROR(
            QStringLiteral("Failed to delete %1").arg(CHIntent::metadataFilePath(className)));
}

JsonInterface::Judged
JsonInterface::setAsideInvalidRecord(const QString& className,
                                     const std::function<bool(const CHIntent&)>& refuses)
{
    // Judged and moved under one lock: a copy another process writes in between is neither
    // moved by this judgement nor missed by it.
    const CMetadataFileLock lock(className);
    if (!lock.isLocked())
        return Judged::Failed;
    bool hasText = false;
    const HSharedPtr record = loadMetadataRecord(className, hasText);
    if (!hasText || (record && !refuses(*record)))
        return Judged::Kept;
    if (!moveAside(className, record ? QStringLiteral("does not pass its page's checks")
                                     : QStringLiteral("could not be read")))
        return Judged::Failed;
    const int index = classIndex(className);
    if (index >= 0)
        m_initialised[index] = false;
    return Judged::SetAside;
}

bool JsonInterface::moveAside(const QString& className, const QString& reason)
{
    // The tool copy is replaced in place by its on-demand stand-in: a run killed in between
    // leaves the broken copy or the stand-in, never no copy, which a next run would take for a
    // first registration in an automatic Mode.
    if (className == kTools) {
        if (!moveMetadataFileAside(className, reason, true) ||
            rewrite(toolsStandIn(), kTools) != Written)
            return false;
        m_toolsSetAside = true;
        return true;
    }
    return moveMetadataFileAside(className, reason);
}

void JsonInterface::tookControllerPage(const QString& className, int rc)
{
    // The copy holds the controller's page now: its Mode is known again.
    if (className == kTools && rc == Written)
        m_toolsSetAside = false;
}

bool JsonInterface::isToolsRecordSetAside() const
{
    return m_toolsSetAside;
}

void JsonInterface::markToolsRecordReplaced()
{
    m_toolsSetAside = false;
    m_toolsReplaced = true;
}

bool JsonInterface::takeToolsRecordReplaced()
{
    return m_toolsReplaced.exchange(false);
}

bool JsonInterface::hasToolsRecord(const QString& className) const
{
    bool hasText = false;
    loadMetadataRecord(className, hasText);
    return hasText;
}

HSharedPtr JsonInterface::loadForWrite(const QString& className) const
{
    const HSharedPtr record = loadClass(className);
    if (!record)
        ZUVO_LOG_ERROR(QStringLiteral("The local copy %1 cannot be read, nothing was written")
                           .arg(CHIntent::metadataFilePath(className)));
    return record;
}

int JsonInterface::rewrite(const HSharedPtr& record, const QString& className) const
{
    // A failed write logs its own error line; the temporary file is gone and the old file
    // stays.
    bool written = false;
    CHIntent::writeToMetadataFile(record, className, written);
    return written ? Written : NotWritten;
}

void JsonInterface::storeRecordList(CHIntent& record, const QString& name, const HIntentList& list)
{
    // An empty array loads as an empty text list; a record list takes its place.
    if (record.getMemberType(name) == HMemberType::StringList)
        record.removeMember(name);
    record.setHIntentList(name, list, true);
}

bool JsonInterface::readRecordList(const CHIntent& record, const QString& name, HIntentList& list)
{
    bool ok = false;
    list = record.getHIntentList(name, ok);
    if (ok)
        return true;
    // The JSON form cannot tell an empty record list from an empty text list.
    const QStringList texts = record.getStringList(name, ok);
    return ok && texts.isEmpty();
}

// ---------------------------------------------------------------------------------------------
// Typed reads

bool JsonInterface::hasProperty(const QString& className, const QString& name) const
{
    const HSharedPtr record = loadClass(className);
    return record && record->hasMember(name);
}

int JsonInterface::getInt(const QString& className, const QString& name) const
{
    const HSharedPtr record = loadClass(className);
    if (!record)
        return 0;
    bool ok = false;
    const qlonglong value = record->getLongLong(name, ok);
    // A value its low 32 bits would misrepresent counts as not read.
    if (!ok || value < INT_MIN || value > INT_MAX)
        return int(HFailure::LongLong);
    return int(value);
}

QString JsonInterface::getString(const QString& className, const QString& name) const
{
    const HSharedPtr record = loadClass(className);
    if (!record)
        return QString::fromLatin1("");
    bool ok = false;
    return record->getString(name, ok);
}

bool JsonInterface::getBool(const QString& className, const QString& name) const
{
    const HSharedPtr record = loadClass(className);
    bool ok = false;
    return record ? record->getBool(name, ok) : false;
}

HIntentList JsonInterface::getHIntentList(const QString& className, const QString& name) const
{
    const HSharedPtr record = loadClass(className);
    HIntentList list;
    if (record)
        readRecordList(*record, name, list);
    return list;
}

// ---------------------------------------------------------------------------------------------
// Typed writes

int JsonInterface::rewriteLocked(const QString& className,
                                 const std::function<bool(CHIntent&)>& change)
{
    const CMetadataFileLock lock(className);
    if (!lock.isLocked())
        return NotWritten;
    ensureInitialised(className);
    const HSharedPtr record = loadForWrite(className);
    if (!record)
        return NotWritten;
    if (!change(*record))
        return Written;
    return rewrite(record, className);
}

template <typename Change>
int JsonInterface::typedWrite(const QString& className, const QString& etag, bool isWriteSynced,
                              Change change)
{
    return rewriteLocked(className, [&](CHIntent& record) {
        // A member stored with another type keeps its value (the setters' rule), unreported.
        change(record);
        if (isWriteSynced)
            record.setBool(kWriteSynced, true);
        if (!etag.isEmpty())
            record.setString(kEtag, etag);
        return true;
    });
}

int JsonInterface::setString(const QString& className, const QString& name, const QString& value,
                             const QString& etag, bool isWriteSynced)
{
    return typedWrite(className, etag, isWriteSynced,
                      [&](CHIntent& r) { r.setString(name, value); });
}

int JsonInterface::setInt(const QString& className, const QString& name, int value,
                          const QString& etag, bool isWriteSynced)
{
    return typedWrite(className, etag, isWriteSynced,
                      [&](CHIntent& r) { r.setLongLong(name, qlonglong(value)); });
}

int JsonInterface::setBool(const QString& className, const QString& name, bool value,
                           const QString& etag, bool isWriteSynced)
{
    return typedWrite(className, etag, isWriteSynced, [&](CHIntent& r) { r.setBool(name, value); });
}

int JsonInterface::setHIntentList(const QString& className, const QString& name,
                                  const HIntentList& value, const QString& etag, bool isWriteSynced)
{
    return typedWrite(className, etag, isWriteSynced,
                      [&](CHIntent& r) { storeRecordList(r, name, value); });
}

// ---------------------------------------------------------------------------------------------
// Namespace pages

namespace
{

void readPage(CHIntent& page, const QString& className, const QString& message)
{
    const HSharedPtr record = loadClass(className);
    if (record)
        page = *record;
    else
        ZUVO_LOG_ERROR(message);
}

} // namespace

void JsonInterface::readTools(CWZToolsNS& page) const
{
    readPage(page, kTools, QStringLiteral("Could not get the WZ Tools values from DB"));
}

void JsonInterface::readToolsSettings(CWZToolsSettingsNS& page) const
{
    readPage(page, kSettings, QStringLiteral("Could not get the WZ Tools Settings values from DB"));
}

void JsonInterface::readVZData(COperatingSystemSettingsNS& page) const
{
    readPage(page, kVZ, QStringLiteral("Could not get the VZ NS values from DB"));
}

// ---------------------------------------------------------------------------------------------
// Settings record

int JsonInterface::resetRequestStatus()
{
    // One lock for the five writes: no other writer sees them half done.
    const CMetadataFileLock lock(kSettings);
    if (!lock.isLocked())
        return NotWritten;
    const QString noEtag = QString::fromLatin1("");
    int result = Written;
    const auto keep = [&result](int rc) {
        if (rc != Written)
            result = rc;
    };
    keep(setString(kSettings, QStringLiteral("RequestStatus"), QStringLiteral("Idle"), noEtag,
                   false));
    keep(setString(kSettings, QStringLiteral("MessageID"), QString::fromLatin1(""), noEtag, false));
    keep(setHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"), HIntentList(), noEtag,
                        false));
    keep(
        setString(kSettings, QStringLiteral("UriBaseline"), QStringLiteral("None"), noEtag, false));
    keep(setString(kSettings, QStringLiteral("UriBaselineVersion"), QString::fromLatin1(""), noEtag,
                   false));
    return result;
}

void JsonInterface::addAdditionalMessageID(const QString& messageId, const QString& arguments,
                                           bool split)
{
    const QString name = QStringLiteral("AdditionalMessageIDs");
    const CMetadataFileLock lock(kSettings);
    if (!lock.isLocked())
        return;
    const HSharedPtr record = loadClass(kSettings);
    if (!record)
        return;
    // The entry as the controller gets it, arguments and all: a republication of this copy sends
    // the id as the progress write did, and another process's status fills its text from it.
    const HSharedPtr entry =
        CKVRConsoleRules::additionalMessageList(messageId, arguments, split).first();
    // Replaced, not appended to; whatever type the member had before.
    record->removeMember(name);
    record->setHIntentList(name, HIntentList{entry}, true);
    rewrite(record, kSettings);
}

QString JsonInterface::getScheduleOptions() const
{
    const HSharedPtr record = loadClass(kSettings);
    bool ok = false;
    const HSharedPtr schedule =
        record ? record->getHIntent(QStringLiteral("Schedule"), ok) : HSharedPtr();
    if (!schedule)
        return kStartingScheduleOptions;
    return schedule->getString(QStringLiteral("ScheduleOptions"), ok);
}

// ---------------------------------------------------------------------------------------------
// Schedule-deploy state

QString JsonInterface::scheduleStatusTextOf(int code)
{
    switch (code) {
    case 2:
    case 4:
    case 5:
    case 6:
        return QStringLiteral("Waiting");
    case 3:
        return QStringLiteral("Missed");
    case 7:
        return QStringLiteral("In Progress");
    case 8:
        return QStringLiteral("Completed");
    default:
        return QStringLiteral("Idle");
    }
}

bool JsonInterface::isSchedulePendingCode(int code)
{
    return code == 2 || (code >= 4 && code <= 7);
}

int JsonInterface::getScheduleState() const
{
    return m_scheduleState;
}

bool JsonInterface::isSchedulePending() const
{
    return isSchedulePendingCode(m_scheduleState);
}

QString JsonInterface::scheduleStatusText() const
{
    return scheduleStatusTextOf(m_scheduleState);
}
