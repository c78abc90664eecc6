// JsonInterface: whole-record writes under the synchronisation rule, the inventory, sub-records
// and the schedule status.
#include "jsoninterface.h"

#include "jsoninterfacenames.h"
#include "logger.h"
#include "metadatafilelock.h"
#include "operatingsystemsettingsns.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"

#include <json/reader.h>

#include <exception>
#include <memory>
#include <vector>

namespace
{

using namespace JsonInterfaceNames;

const QString kSchedule = QStringLiteral("Schedule");

// Selects the typed getter and setter copyField uses. Merge is the exception: copyField does
// nothing for it, and copySettingsPage handles it by merging the sub-record member by member.
enum class Kind { Text, Integer, Bool, TextList, Record, RecordList, Merge };

struct Field {
    const char* name;
    Kind kind;
};

// The members a tools page may change. A stored member missing from this table survives a page
// write untouched; the etag and the synchronisation members are left out because the writers set
// them separately.
const Field kToolsFields[] = {
    {"ServiceState", Kind::Text},
    {"ServiceVersion", Kind::Text},
    {"Mode", Kind::Text},
    {"PollingIntervalInMinutes", Kind::Integer},
    {"OperationRequestor", Kind::Text},
    {"StagingDirectory", Kind::Text},
    {"IsSelfUpdate", Kind::Bool},
    {"WZKORMPID", Kind::Integer},
    {"LastBootUptime", Kind::Text},
    {"LastOperationTime", Kind::Text},
    {"Verify", Kind::Text},
    {"SelfUpdateStatus", Kind::Text},
    {"ZUVOCompName", Kind::Text},
    {"ID", Kind::Text},
    {"Capabilities", Kind::TextList},
    {"IsStagingPathValid", Kind::Bool},
};

// IgnoreWarnings and AdditionalMessageIDs are the agent's own: a page never changes them.
const Field kSettingsFields[] = {
    {"AdditionalBaseline", Kind::Text},
    {"MessageID", Kind::Text},
    {"InstallOrStageOccurredViaMode", Kind::Text},
    {"InstallationOptions", Kind::Merge},
    {"RebootOptions", Kind::Merge},
    {"OptionalComponents", Kind::Merge},
    {"Schedule", Kind::Merge},
    {"RebootAllowed", Kind::Bool},
    {"RequestStatus", Kind::Text},
    {"SaveLogs", Kind::Bool},
    {"TpmByPassFlag", Kind::Bool},
    {"OperationMode", Kind::Text},
    {"UriBaseline", Kind::Text},
    {"StageRetryCount", Kind::Integer},
    {"StageRetryDelay", Kind::Integer},
    {"UriBaselineVersion", Kind::Text},
    {"InstallSet", Kind::RecordList},
    {"DirectDeploy", Kind::Bool},
    {"EnableVexaQueuedUpdates", Kind::Bool},
    {"WaitTimeInSeconds", Kind::Integer},
    {"UpdateSubOperationAllowed", Kind::Text},
};

const Field kVZFields[] = {
    {"ApplianceUri", Kind::Text},
    {"BaselineUri", Kind::Text},
    {"EnableVexaQueuedUpdates", Kind::Bool},
    {"InstallState", Kind::Record},
    {"InstallSchedule", Kind::Record},
    {"InstallType", Kind::Text},
};

// HasFailedDependencies is the flag the deploy writes and reads; hasFailedDependency the
// declared key of the stored format. Both travel.
const Field kInventoryFields[] = {
    {"FailedDependencyComponents", Kind::RecordList},
    {"ComponentInventory", Kind::RecordList},
    {"IsInstallerSuccess", Kind::Bool},
    {"hasFailedDependency", Kind::Bool},
    {"HasFailedDependencies", Kind::Bool},
    {"HasOmittedComponents", Kind::Bool},
    {"NodeStatus", Kind::Text},
    {"RebootRequiredAfterDeploy", Kind::Bool},
    {"ComponentCount", Kind::Integer},
    {"SoftwareAndDriverComponentCount", Kind::Integer},
    {"FirmwareComponentCount", Kind::Integer},
    // The stage's and the deploy's times and versions: a deploy reads the record back and
    // writes it whole, so what it does not carry would be lost.
    {"StageStartTime", Kind::Text},
    {"StageEndTime", Kind::Text},
    {"TotalStageTimeInSecs", Kind::Integer},
    {"BundleVersion", Kind::Text},
    {"VexaVersion", Kind::Text},
    {"OSVersion", Kind::Text},
    {"DeployStartTime", Kind::Text},
    {"DeployEndTime", Kind::Text},
    {"TotalDeployTimeInSecs", Kind::Integer},
};

// One settings sub-record and the members that are copied in and out of it.
struct SubRecordRow {
    const char* name;
    // Order matters: getHIntent takes the first field as the sign that the stored sub-record is
    // filled, so putting another field first changes which records it returns empty.
    std::vector<Field> fields;
    // Logged when the stored settings have no such sub-record: in the whole-record write, in
    // setHIntent.
    const char* missingInWrite;
    const char* missingInSet;
};

// Every Kind::Merge entry of kSettingsFields needs a row of the same name here, since
// copySettingsPage dereferences the lookup result without a null test.
const SubRecordRow kSubRecords[] = {
    {"InstallationOptions",
     {{"Downgrade", Kind::Bool},
      {"FirmwareOnly", Kind::Bool},
      {"Rewrite", Kind::Bool},
      {"SoftwareOnly", Kind::Bool}},
     "installOpts is null",
     "installOptionsPtr is null"},
    {"OptionalComponents",
     {{"DKM", Kind::Bool}, {"SNMP", Kind::Bool}, {"WBEM", Kind::Bool}},
     "optionalCompsPtr is null",
     "optionalPtr is null"},
    {"RebootOptions",
     {{"Action", Kind::Text}, {"DelaySeconds", Kind::Integer}, {"RebootMessage", Kind::Text}},
     "rebootPtr is null",
     "rebootPtr is null"},
    {"Schedule",
     {{"DateTime", Kind::Text},
      {"Recurrence", Kind::Integer},
      {"ScheduleType", Kind::Text},
      {"ScheduleStatus", Kind::Text},
      {"ScheduleOptions", Kind::Text}},
     "schedPtr is null",
     "schedPtr is null"},
};

// Null for a name outside the table; setHIntent and getHIntent test for that.
const SubRecordRow* subRecordRow(const QString& name)
{
    for (const SubRecordRow& row : kSubRecords) {
        if (name == QLatin1String(row.name))
            return &row;
    }
    return nullptr;
}

// For callers that need only the record: the hasText result is dropped. The pointer can be null,
// and the callers test it.
HSharedPtr loadClass(const QString& className)
{
    bool hasText = false;
    return loadMetadataRecord(className, hasText);
}

// Only what reads as its type is copied: a member the source lacks, or holds as another type,
// leaves the target's value as it was rather than storing a failure value. Integers keep all
// 64 bits.
void copyField(const CHIntent& from, CHIntent& to, const Field& field)
{
    const QString name = QLatin1String(field.name);
    bool ok = false;
    switch (field.kind) {
    case Kind::Text: {
        const QString v = from.getString(name, ok);
        if (ok)
            to.setString(name, v);
        break;
    }
    case Kind::Integer: {
        const qlonglong v = from.getLongLong(name, ok);
        if (ok)
            to.setLongLong(name, v);
        break;
    }
    case Kind::Bool: {
        const bool v = from.getBool(name, ok);
        if (ok)
            to.setBool(name, v);
        break;
    }
    case Kind::TextList: {
        const QStringList v = from.getStringList(name, ok);
        if (ok)
            to.setStringList(name, v);
        break;
    }
    case Kind::Record: {
        const HSharedPtr v = from.getHIntent(name, ok);
        // Here the pointer decides, not ok: a null sub-record is not copied over a stored one.
        if (v)
            to.setHIntent(name, v, true);
        break;
    }
    case Kind::RecordList: {
        HIntentList v;
        if (JsonInterface::readRecordList(from, name, v))
            JsonInterface::storeRecordList(to, name, v);
        break;
    }
    case Kind::Merge:
        break;
    }
}

// A template because the fields come both as plain arrays and as the vector of a SubRecordRow.
// Names in skip keep the target's value even when the source holds the member.
template <typename Fields>
void copyFields(const CHIntent& from, CHIntent& to, const Fields& fields,
                const QStringList& skip = QStringList())
{
    for (const Field& field : fields)
        if (!skip.contains(QLatin1String(field.name)))
            copyField(from, to, field);
}

// The stored sub-record takes the row's members that the source holds; its other members
// keep their values.
void merge(CHIntent& settings, const SubRecordRow& row, const CHIntent& source, bool wholeWrite)
{
    const QString name = QLatin1String(row.name);
    bool ok = false;
    HSharedPtr target = settings.getHIntent(name, ok);
    // With nothing stored yet, the merge starts from an empty record, so the result holds just
    // what the source has. Otherwise, a source with only Downgrade changes Downgrade and leaves a
    // stored FirmwareOnly alone.
    if (!target) {
        ZUVO_LOG_INFO(QLatin1String(wholeWrite ? row.missingInWrite : row.missingInSet));
        target.reset(new CHIntent(name));
    }
    copyFields(source, *target, row.fields);
    // Storing it back is what attaches a sub-record created above to the settings.
    settings.setHIntent(name, target, true);
}

void copySettingsPage(const CHIntent& page, CHIntent& record, const QStringList& skip)
{
    for (const Field& field : kSettingsFields) {
        // A skipped name shields a whole sub-record: with Schedule in skip, none of its members is
        // taken from the page, even if just one of them was changed locally.
        if (skip.contains(QLatin1String(field.name)))
            continue;
        if (field.kind != Kind::Merge) {
            copyField(page, record, field);
            continue;
        }
        // A page without the sub-record leaves the stored one as it is.
        bool ok = false;
        const HSharedPtr source = page.getHIntent(QLatin1String(field.name), ok);
        if (source)
            merge(record, *subRecordRow(QLatin1String(field.name)), *source, true);
    }
}

// A page taken into its record by the writer's table.
void copyPage(const QString& className, const CHIntent& page, CHIntent& record,
              const QStringList& skip)
{
    // Any other class falls through with nothing copied, so takePage would then update only its
    // etag and bookkeeping.
    if (className == kTools)
        copyFields(page, record, kToolsFields, skip);
    else if (className == kSettings)
        copySettingsPage(page, record, skip);
}

// The names of the members a record holds that are its data, not its bookkeeping.
QStringList dataMembers(const CHIntent& record)
{
    QStringList names;
    for (const QString& name : record.getMemberNames())
        if (!CHIntent::isBuiltInMember(name) && name != kEtag && name != kWriteSynced &&
            name != kMembersAhead)
            names << name;
    return names;
}

// The members whose local values the controller does not have yet. A true mark gives none; a false
// mark with the list [Mode] gives [Mode]; a false mark without a list gives all data members.
QStringList aheadOf(const CHIntent& record)
{
    bool ok = false;
    if (record.getBool(kWriteSynced, ok))
        return QStringList();
    // Without names there is no telling which member changed, so all count as ahead and a page
    // cannot silently overwrite the local change.
    const QStringList listed = record.getStringList(kMembersAhead, ok);
    return listed.isEmpty() ? dataMembers(record) : listed;
}

// A union that keeps order and adds no duplicate: [A, B] with [B, C] becomes [A, B, C].
void addNames(QStringList& to, const QStringList& names)
{
    for (const QString& name : names)
        if (!to.contains(name))
            to << name;
}

// Keeps the two bookkeeping members consistent: an empty list means no membersAhead and a true
// isWriteSynced, a filled one is stored with a false isWriteSynced. Change them together through
// here, because aheadOf reads both.
void storeAhead(CHIntent& record, const QStringList& ahead)
{
    // Removed first, since an empty list is not stored and the old names would otherwise stay
    // behind beside a true mark.
    record.removeMember(kMembersAhead);
    if (!ahead.isEmpty())
        record.setStringList(kMembersAhead, ahead);
    record.setBool(kWriteSynced, ahead.isEmpty());
}

// The page is assigned to its typed class because the validation lives there. Every class name
// other than the tools one is checked as settings.
bool pageIsValid(const QString& className, const CHIntent& page)
{
    if (className == kTools) {
        CWZToolsNS typed;
        typed = page;
        return typed.validate();
    }
    CWZToolsSettingsNS typed;
    typed = page;
    return typed.validate();
}

// A record's JSON form as a value, its object members in one order; null when it does not
// parse.
Json::Value jsonValueOf(const CHIntent& record)
{
    // Kept in a named variable because the reader gets raw pointers into these bytes, which must
    // live until the parse has ended.
    const QByteArray text = record.toJson().toUtf8();
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.constData(), text.constData() + text.size(), &root, &errors))
        return Json::Value();
    return root;
}

// A member as JSON.
Json::Value memberValue(const CHIntent& record, const QString& name)
{
    // The member is copied alone into an empty record, so only that part is turned into JSON. If
    // the record lacks it, the lookup gives a null value.
    CHIntent one;
    JsonInterface::copyMember(record, one, name);
    return jsonValueOf(one)[name.toStdString()];
}

// One-sided on purpose of the comparison: each member of local must be in sent with an equal
// value, while sent may hold more. Sent {a:1, b:2} holds local {a:1}, but not the other way round.
// The rule applies at each level of nested objects.
bool holds(const Json::Value& sent, const Json::Value& local)
{
    // Arrays and plain values must be equal as a whole, so extra members in an object inside a
    // list do count as a difference.
    if (!sent.isObject() || !local.isObject())
        return sent == local;
    for (const std::string& name : local.getMemberNames())
        if (!sent.isMember(name) || !holds(sent[name], local[name]))
            return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Whole-record writes

int JsonInterface::writeWholeRecord(const QString& className, const QString& etag,
                                    const std::function<bool()>& validate,
                                    const QString& invalidMessage,
                                    const std::function<void(CHIntent&)>& copy)
{
    // Held until the method returns, so that no other holder of the lock can change the file
    // between the load and the rewrite.
    const CMetadataFileLock lock(className);
    if (!lock.isLocked())
        return NotWritten;
    ensureInitialised(className);
    const HSharedPtr record = loadClass(className);
    bool ok = false;
    // A missing record counts as not synchronised. The check below tells a local write from a
    // controller page by a null etag; an empty but non-null etag still counts as a page.
    const bool synced = record && record->getBool(kWriteSynced, ok);
    // A local change not yet on the controller must not be overwritten by a controller page.
    if (!synced && !etag.isNull()) {
        ZUVO_LOG_ERROR(QStringLiteral("The ETAG and isWriteSynced flags are not matching, "
                                      "invalidate the current write operation and wait for sync"));
        return NotSynced;
    }
    // Checked after the synchronisation rule, so an invalid page for a record that is still ahead
    // gives NotSynced, not NotWritten.
    if (!validate()) {
        ZUVO_LOG_ERROR(invalidMessage);
        return NotWritten;
    }
    // Only a write with a null etag gets here without a record, because a page has already been
    // turned away as NotSynced.
    if (!record) {
        loadForWrite(className);
        return NotWritten;
    }
    copy(*record);
    // An empty etag leaves the stored one in place.
    if (!etag.isEmpty())
        record->setString(kEtag, etag);
    // The record was written whole, so no single member remains listed as ahead and the mark
    // becomes true.
    storeAhead(*record, QStringList());
    const int rc = rewrite(record, className);
    // Reported for controller pages only, and with the result code, so a failed rewrite is passed
    // on too.
    if (!etag.isNull())
        tookControllerPage(className, rc);
    return rc;
}

int JsonInterface::writeTools(const CWZToolsNS& page, const QString& etag)
{
    return writeWholeRecord(
        kTools, etag, [&page] { return page.validate(); },
        QStringLiteral("Setting data to ZUVO failed as data is not valid"),
        [&page](CHIntent& r) { copyFields(page, r, kToolsFields); });
}

// The empty skip list lets every settings field through; the four sub-records are merged rather
// than replaced.
int JsonInterface::writeToolsSettings(const CWZToolsSettingsNS& page, const QString& etag)
{
    return writeWholeRecord(
        kSettings, etag, [&page] { return page.validate(); },
        QStringLiteral("Setting data to ZUVO settings failed as data is not valid"),
        [&page](CHIntent& r) { copySettingsPage(page, r, QStringList()); });
}

// The only condition on the page is that BaselineUri is present. Other members it lacks keep their
// stored values.
int JsonInterface::writeVZData(const COperatingSystemSettingsNS& page, const QString& etag)
{
    return writeWholeRecord(
        kVZ, etag, [&page] { return page.hasMember(QStringLiteral("BaselineUri")); },
        QStringLiteral("Setting data to VZ failed as data is not valid"),
        [&page](CHIntent& r) { copyFields(page, r, kVZFields); });
}

// ---------------------------------------------------------------------------------------------
// Members ahead of the controller

void JsonInterface::copyMember(const CHIntent& from, CHIntent& to, const QString& name)
{
    // A member the source lacks leaves the target's value standing; this copies but does not
    // delete.
    if (!from.hasMember(name))
        return;
    to.removeMember(name);
    // copyMembersTo takes the names to leave out, so all names but the wanted one are passed.
    QStringList others = from.getMemberNames();
    others.removeAll(name);
    // The target is the caller's: not owned here.
    from.copyMembersTo(HSharedPtr(&to, [](CHIntent*) {}), others);
}

bool JsonInterface::holdsMember(const CHIntent& sent, const CHIntent& local, const QString& name)
{
    // Presence has to match first. A member absent on both sides counts as held, as both values
    // are then null.
    if (sent.hasMember(name) != local.hasMember(name))
        return false;
    return holds(memberValue(sent, name), memberValue(local, name));
}

// An empty list means either that the record is in step or that there is no record.
QStringList JsonInterface::membersAhead(const QString& className) const
{
    const HSharedPtr record = loadClass(className);
    return record ? aheadOf(*record) : QStringList();
}

// Stores a local change of the named members and marks them as ahead. The page is validated as a
// whole, but only the named members are copied from it, and the etag stays as it was.
int JsonInterface::writeAhead(const QString& className, const CHIntent& page,
                              const QStringList& members)
{
    if (!pageIsValid(className, page)) {
        ZUVO_LOG_ERROR(className == kTools
                           ? QStringLiteral("Setting data to ZUVO failed as data is not valid")
                           : QStringLiteral("Setting data to ZUVO settings failed as data is not "
                                            "valid"));
        return NotWritten;
    }
    return rewriteLocked(className, [&](CHIntent& record) {
        QStringList ahead = aheadOf(record);
        for (const QString& name : members)
            copyMember(page, record, name);
        // Names already ahead remain so: with [Mode] stored, writing Verify gives [Mode, Verify].
        // A named member that the page lacks keeps its value but is still marked.
        addNames(ahead, members);
        storeAhead(record, ahead);
        return true;
    });
}

// Marks members as ahead without changing their values. An empty list on a record in step leaves
// it in step.
int JsonInterface::markAhead(const QString& className, const QStringList& members)
{
    return rewriteLocked(className, [&](CHIntent& record) {
        QStringList ahead = aheadOf(record);
        addNames(ahead, members);
        storeAhead(record, ahead);
        return true;
    });
}

// Takes names off the list without comparing values, unlike takePage. From [Mode, Verify], taking
// Mode leaves [Verify] and a false mark; taking Verify as well turns the mark true.
int JsonInterface::markTaken(const QString& className, const QStringList& members)
{
    return rewriteLocked(className, [&](CHIntent& record) {
        QStringList ahead = aheadOf(record);
        // Nothing is ahead, so there is nothing to change.
        if (ahead.isEmpty())
            return false;
        for (const QString& name : members)
            ahead.removeAll(name);
        storeAhead(record, ahead);
        return true;
    });
}

int JsonInterface::takePage(const QString& className, const CHIntent& page, const QString& etag,
                            const QStringList& sent, const QStringList& refused)
{
    const int rc = rewriteLocked(className, [&](CHIntent& record) {
        // A member changed again since it was sent is still ahead.
        QStringList keep;
        // With Mode, Verify and ID ahead, and Mode and Verify sent, a Verify that now differs from
        // the page gives keep = [Verify, ID]. Mode is released and takes the page's value.
        for (const QString& name : aheadOf(record))
            if (!sent.contains(name) || !holdsMember(page, record, name))
                keep << name;
        // Refused members stay ahead with their local values, even if they match the page or were
        // not listed before.
        addNames(keep, refused);
        // The keep list has to be complete by now: it is what stops the page from overwriting the
        // local values.
        copyPage(className, page, record, keep);
        if (!etag.isEmpty())
            record.setString(kEtag, etag);
        storeAhead(record, keep);
        return true;
    });
    tookControllerPage(className, rc);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Inventory

namespace
{

// The record the inventory file gets for an object: through the JSON text, exactly what the
// JSON form carries. Null when the text does not read back.
HSharedPtr inventoryRecord(const CHIntent& inventory)
{
    const Json::Value root = jsonValueOf(inventory);
    // Both a failed parse and an exception from the conversion end in the null record that the
    // callers check.
    try {
        if (!root.isNull())
            return CHIntent::fromJsonObject(root);
    } catch (const std::exception&) {
    }
    return HSharedPtr();
}

// An inventory's content as JSON, without its mark: what two records are compared by.
Json::Value inventoryContent(const CHIntent& record)
{
    // The mark has to go because writeSystemInventory sets it on the stored record, and it would
    // make equal inventories look different.
    Json::Value root = jsonValueOf(record);
    root.removeMember(kWriteSynced.toStdString());
    return root;
}

// Ahead only when marked so: a file without the mark (older, or a page taken) is in step.
bool isAheadRecord(const CHIntent& record)
{
    bool ok = false;
    return record.hasMember(kWriteSynced) && !record.getBool(kWriteSynced, ok);
}

} // namespace

// Replaces the stored inventory whole, with no merge, so members missing from the argument are
// lost. With ahead true it overwrites whatever is stored; with ahead false it gives way to a
// stored inventory that is still ahead and returns NotSynced.
int JsonInterface::writeSystemInventory(const CHIntent& inventory, bool ahead)
{
    const CMetadataFileLock lock(kInventory);
    if (!lock.isLocked())
        return NotWritten;
    ensureInitialised(kInventory);
    const HSharedPtr record = inventoryRecord(inventory);
    if (!record) {
        ZUVO_LOG_ERROR(QStringLiteral("The inventory does not read back as a record, %1 was "
                                      "not written")
                           .arg(CHIntent::metadataFilePath(kInventory)));
        return NotWritten;
    }
    if (!ahead) {
        bool hasText = false;
        const HSharedPtr stored = loadMetadataRecord(kInventory, hasText);
        if (stored && isAheadRecord(*stored))
            return NotSynced;
    }
    record->setBool(kWriteSynced, !ahead);
    return rewrite(record, kInventory);
}

bool JsonInterface::readWholeSystemInventory(CHIntent& target) const
{
    // Takes every member but the mark, including those outside kInventoryFields, whereas
    // readSystemInventory copies only the ones in that table.
    const HSharedPtr record = loadClass(kInventory);
    // The target is the caller's: not owned here.
    return record && record->copyMembersTo(HSharedPtr(&target, [](CHIntent*) {}), {kWriteSynced});
}

int JsonInterface::markSystemInventoryTaken(const CHIntent& sent)
{
    // The sent inventory goes through the same JSON conversion as the written one, so that both
    // sides of the comparison have the same form.
    const HSharedPtr written = inventoryRecord(sent);
    if (!written)
        return NotWritten;
    const Json::Value content = inventoryContent(*written);
    return rewriteLocked(kInventory, [&](CHIntent& record) {
        // Written again since it was sent: that write is still ahead.
        if (!isAheadRecord(record) || inventoryContent(record) != content)
            return false;
        record.setBool(kWriteSynced, true);
        return true;
    });
}

int JsonInterface::readSystemInventory(CHIntent& target)
{
    ensureInitialised(kInventory);
    const HSharedPtr record = loadClass(kInventory);
    // A record without ComponentInventory counts as no inventory, and the target is left
    // untouched. A successful read is reported as Written.
    if (!record || !record->hasMember(QStringLiteral("ComponentInventory")))
        return NotWritten;
    copyFields(*record, target, kInventoryFields);
    return Written;
}

// ---------------------------------------------------------------------------------------------
// Sub-records

int JsonInterface::setHIntent(const QString& className, const QString& name,
                              const HSharedPtr& value, const QString& etag, bool isWriteSynced)
{
    const CMetadataFileLock lock(className);
    if (!lock.isLocked())
        return NotWritten;
    ensureInitialised(className);
    const HSharedPtr record = loadForWrite(className);
    if (!record)
        return NotWritten;
    // Settings sub-records are merged by their table row, so members the value lacks survive; a
    // name without a row or a null value leaves the sub-records alone. Other classes have the
    // whole sub-record replaced.
    if (className == kSettings) {
        const SubRecordRow* row = subRecordRow(name);
        if (row && value)
            merge(*record, *row, *value, false);
    } else {
        record->setHIntent(name, value, true);
    }
    // False does not clear the mark; it leaves the stored one as it is.
    if (isWriteSynced)
        record->setBool(kWriteSynced, true);
    if (!etag.isEmpty())
        record->setString(kEtag, etag);
    return rewrite(record, className);
}

// For settings the result is null only when the record cannot be loaded; a missing sub-record
// comes back as an empty one. For other classes a missing sub-record gives null.
HSharedPtr JsonInterface::getHIntent(const QString& className, const QString& name) const
{
    const HSharedPtr record = loadClass(className);
    if (!record)
        return HSharedPtr();
    bool ok = false;
    const HSharedPtr stored = record->getHIntent(name, ok);
    if (className != kSettings) {
        if (!stored)
            return HSharedPtr();
        // The caller's own copy, no longer tied to the loaded record.
        HSharedPtr copy(stored->clone());
        copy->setParent(nullptr);
        return copy;
    }
    // Detached: a change reaches the file only through setHIntent.
    HSharedPtr copy(new CHIntent(name));
    const SubRecordRow* row = subRecordRow(name);
    // If the row's first field is missing, the copy stays empty: a stored Schedule without
    // DateTime is returned with no members, even if it has a ScheduleStatus.
    if (row && stored && stored->hasMember(QLatin1String(row->fields.front().name)))
        copyFields(*stored, *copy, row->fields);
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Schedule status

void JsonInterface::setScheduleStatus(int code)
{
    // The process's own state changes even when the file cannot follow.
    m_scheduleState = code;
    const QString text = scheduleStatusTextOf(code);
    // Spans the read and the write below. setHIntent takes the lock for the same class again, so
    // this depends on the lock being able to nest.
    const CMetadataFileLock lock(kSettings);
    if (!lock.isLocked())
        return;
    const HSharedPtr schedule = getHIntent(kSettings, kSchedule);
    if (!schedule) {
        ZUVO_LOG_INFO(QStringLiteral("Schedule is null in ZUVO settings unable to set status = %1.")
                          .arg(text));
        return;
    }
    schedule->setString(QStringLiteral("ScheduleStatus"), text);
    // The null etag and the false flag keep the stored etag and mark. As setHIntent merges, the
    // other schedule members also survive if the copy came back empty.
    const int rc = setHIntent(kSettings, kSchedule, schedule, QString(), false);
    ZUVO_LOG(CLogger::Info,
             QStringLiteral("Schedule status set = %1. retCode=%2").arg(text).arg(rc), 7);
}

QString JsonInterface::getScheduledDateTime() const
{
    // Without a settings record this returns quietly, before the message below can be logged.
    if (!loadClass(kSettings))
        return QString();
    const HSharedPtr schedule = getHIntent(kSettings, kSchedule);
    // No lock is held and getHIntent loads the record again, so it can still be null here if that
    // second load fails.
    if (!schedule) {
        ZUVO_LOG_INFO(
            QStringLiteral("Schedule is null in ZUVO settings unable to get scheduled date time"));
        return QString();
    }
    bool ok = false;
    const QString dateTime = schedule->getString(QStringLiteral("DateTime"), ok);
    ZUVO_LOG(CLogger::Info, QStringLiteral("Schedule time read from DB = %1.").arg(dateTime), 7);
    return dateTime;
}
