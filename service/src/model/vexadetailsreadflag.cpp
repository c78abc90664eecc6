/*
 * Passes word of changed connection data between processes through one boolean kept in the
 * metadata record itself. takeUp works in two phases: an unlocked read and reload, then a locked
 * second read that is compared with the first before the flag is raised. markForReload needs only
 * the locked half. Both go through loadRecord and writeFlag, so they name the same record class
 * for lock, read and write.
 */
#include "vexadetailsreadflag.h"

#include "hintent.h"
#include "logger.h"
#include "metadatafilelock.h"

namespace
{

const QString kRecordClass = QStringLiteral("CZUVOVexaDetails");
const QString kFlag = QStringLiteral("isread");

HSharedPtr loadRecord()
{
    bool hasText = false;
    return loadMetadataRecord(kRecordClass, hasText);
}

QVariant comparable(const QVariant& value)
{
    // Sub-records are compared by their JSON text, because two loads can give different objects
    // with equal content. A null child counts as an empty string.
    if (value.userType() == HMemberType::hIntent()) {
        const HSharedPtr child = value.value<HSharedPtr>();
        return child ? child->toJson() : QString();
    }
    return value;
}

// The members a reload reads: everything but the flag itself.
bool sameApartFromFlag(const CHIntent& a, const CHIntent& b)
{
    // Sorting makes the order of members irrelevant; a member present on one side only already
    // counts as a change, so findMember below is asked just for names both records have.
    QStringList names = a.getMemberNames();
    QStringList other = b.getMemberNames();
    names.removeAll(kFlag);
    other.removeAll(kFlag);
    names.sort();
    other.sort();
    if (names != other)
        return false;
    for (const QString& name : qAsConst(names)) {
        if (comparable(*a.findMember(name)) != comparable(*b.findMember(name)))
            return false;
    }
    return true;
}

bool writeFlag(const HSharedPtr& record, bool value)
{
    record->setBool(kFlag, value);
    // A failed write logs its own error line.
    bool written = false;
    CHIntent::writeToMetadataFile(record, kRecordClass, written);
    return written;
}

} // namespace

int CVexaDetailsReadFlag::takeUp(const std::function<void()>& reload, bool& reloaded)
{
    reloaded = false;
    bool ok = false;
    // This snapshot must be taken before reload runs: taken afterwards, it could already hold
    // credentials that reload never saw.
    const HSharedPtr before = loadRecord();
    if (!before || before->getBool(kFlag, ok))
        return 0;
    reload();
    reloaded = true;

    const CMetadataFileLock lock(kRecordClass);
    if (!lock.isLocked())
        return 1;
    // Read again under the lock, since another process may have written or removed the record, or
    // set the flag, while reload ran.
    const HSharedPtr now = loadRecord();
    if (!now || now->getBool(kFlag, ok))
        return 0;
    if (!sameApartFromFlag(*before, *now)) {
        ZUVO_LOG_INFO(QStringLiteral(
            "The controller credentials changed while they were reloaded, isread stays false"));
        return 0;
    }
    if (!writeFlag(now, true))
        return 1;
    ZUVO_LOG_INFO(QStringLiteral("Successfully set the isread flag to true"));
    return 0;
}

int CVexaDetailsReadFlag::markForReload()
{
    const CMetadataFileLock lock(kRecordClass);
    if (!lock.isLocked())
        return 1;
    const HSharedPtr record = loadRecord();
    if (!record) {
        // Nothing to reload, and an unreadable record must not be replaced.
        ZUVO_LOG_INFO(QStringLiteral("No readable controller connection record, isread not set"));
        return 1;
    }
    if (!writeFlag(record, false))
        return 1;
    ZUVO_LOG_INFO(QStringLiteral("Successfully set the isread flag to false"));
    return 0;
}
