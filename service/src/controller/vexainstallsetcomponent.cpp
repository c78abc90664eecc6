/*
 * Builds records of named members for one install-set entry and fills them from the controller's
 * JSON resources. The constructor gives the members empty or zero defaults, and loadFromRepository
 * then overwrites those the resource supplies, turning words into codes and updater names on the
 * way. Two word tables serve both directions of the code conversions. A prototype of the record
 * enters the class registry during static initialisation.
 */
#include "vexainstallsetcomponent.h"

#include "kvradapter.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CVEXAInstallSetComponent");
}

// Indexed by code - 1.
const char* const kActivationTexts[] = {"Immediately", "AfterReboot", "AfterDeviceReset",
                                        "AfterHardPowerCycle"};
// A word's position is its code, so new words belong at the end: "Critical" at index 2 is code 3.
const char* const kCriticalityTexts[] = {"Optional", "Recommended", "Critical"};

// N comes from the array, so a longer table widens the accepted range by itself. With the
// activation words, code 4 gives texts[3], "AfterHardPowerCycle", while 0 and 5 give "unknown".
template <size_t N> QString textOf(const char* const (&texts)[N], qlonglong code)
{
    if (code < 1 || code > qlonglong(N))
        return QStringLiteral("unknown");
    return QString::fromLatin1(texts[code - 1]);
}

// Inverse of textOf: "recommended" is found at index 1 and gives 2. The 0 for an unmatched word
// lies outside textOf's range, so it reads back as "unknown".
template <size_t N> qlonglong codeOf(const char* const (&texts)[N], const QString& text)
{
    for (size_t i = 0; i < N; ++i)
        if (text.compare(QLatin1String(texts[i]), Qt::CaseInsensitive) == 0)
            return qlonglong(i + 1);
    return 0;
}

// The controller's updater words in the agent's vocabulary.
QString updaterName(const QString& word)
{
    if (word.compare(QLatin1String("Bmc"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("VEXA");
    if (word.compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("KORM/ZUVO");
    // Other words pass through unchanged, so an unfamiliar updater still shows in the record.
    return word;
}

} // namespace

CVEXAInstallSetComponent::CVEXAInstallSetComponent() : CVEXAInstallSetComponent(nullptr) {}

// loadFromRepository does not fill sequence_name, waittime, action and installed_version, so after
// a load they still hold these defaults unless other code sets them.
CVEXAInstallSetComponent::CVEXAInstallSetComponent(CKVRAdapter* adapter) : m_adapter(adapter)
{
    setClassName(recordClassName());
    setString(QStringLiteral("id"), QString(""));
    setString(QStringLiteral("name"), QString(""));
    setString(QStringLiteral("filename"), QString(""));
    setString(QStringLiteral("sequence_name"), QString(""));
    setLongLong(QStringLiteral("waittime"), 0);
    setLongLong(QStringLiteral("action"), 0);
    setString(QStringLiteral("version"), QString(""));
    setString(QStringLiteral("installed_version"), QString(""));
    setBool(QStringLiteral("locked"), false);
    setString(QStringLiteral("type"), QString(""));
    setLongLong(QStringLiteral("criticality"), 0);
    setStringList(QStringLiteral("updatableby"), QStringList());
    setLongLong(QStringLiteral("size"), 0);
    setLongLong(QStringLiteral("activates"), 0);
    setString(QStringLiteral("deviceGUID"), QString(""));
    setStringList(QStringLiteral("targetGUIDs"), QStringList());
    setString(QStringLiteral("uri"), QString(""));
    // No enableActiveRecord: the record has no built-in members and no table.
}

CHIntent* CVEXAInstallSetComponent::clone() const
{
    return new CVEXAInstallSetComponent(*this);
}

CHIntent* CVEXAInstallSetComponent::create() const
{
    return new CVEXAInstallSetComponent();
}

QString CVEXAInstallSetComponent::activatesToText(qlonglong code)
{
    return textOf(kActivationTexts, code);
}

QString CVEXAInstallSetComponent::criticalityToText(qlonglong code)
{
    return textOf(kCriticalityTexts, code);
}

qlonglong CVEXAInstallSetComponent::activatesFromText(const QString& text)
{
    return codeOf(kActivationTexts, text);
}

qlonglong CVEXAInstallSetComponent::criticalityFromText(const QString& text)
{
    return codeOf(kCriticalityTexts, text);
}

// This record supplies just the adapter; the values go into `target`, which may be a different
// record.
void CVEXAInstallSetComponent::loadFromRepository(const QString& uri,
                                                  const HSharedPtr& target) const
{
    // A record made without an adapter has no way to the controller.
    if (!m_adapter || !target)
        return;
    HSharedPtr resource;
    QString etag;
    // A zero result is not enough: the resource is dereferenced below, so an empty pointer ends
    // the load too.
    if (m_adapter->getJsonResource(uri, resource, etag) != 0 || !resource)
        return;

    // Both lambdas share this flag by reference and it reflects the latest read, so it has to be
    // tested before the next one.
    bool ok = false;
    const auto text = [&](const char* field) {
        const QString value = resource->getString(QLatin1String(field), ok);
        // An empty string counts as not given, which keeps it from wiping a value the target
        // already has.
        ok = ok && !value.isEmpty();
        return value;
    };
    const auto copyText = [&](const char* field, const char* member) {
        const QString value = text(field);
        if (ok)
            target->setString(QLatin1String(member), value);
    };

    // The record's id is the resource's Id with a "C" in front: "12" is stored as "C12".
    const QString id = text("Id");
    if (ok)
        target->setString(QStringLiteral("id"), QStringLiteral("C") + id);
    copyText("Name", "name");
    copyText("Filename", "filename");
    copyText("Version", "version");
    const bool locked = resource->getBool(QStringLiteral("Locked"), ok);
    if (ok)
        target->setBool(QStringLiteral("locked"), locked);
    copyText("ComponentType", "type");
    copyText("@odata.id", "uri");
    const QString activates = text("Activates");
    // A word outside the table overwrites the member with 0; just a missing or empty field keeps
    // the earlier code. Criticality below works the same way.
    if (ok)
        target->setLongLong(QStringLiteral("activates"), activatesFromText(activates));
    QStringList updaters = resource->getStringList(QStringLiteral("UpdatableBy"), ok);
    // ["Bmc", "RuntimeAgent", "Other"] is stored as ["VEXA", "KORM/ZUVO", "Other"]. An empty list
    // leaves the member alone.
    if (ok && !updaters.isEmpty()) {
        for (QString& word : updaters)
            word = updaterName(word);
        target->setStringList(QStringLiteral("updatableby"), updaters);
    }
    const QString criticality = text("Criticality");
    if (ok)
        target->setLongLong(QStringLiteral("criticality"), criticalityFromText(criticality));
    const qlonglong size = resource->getLongLong(QStringLiteral("SizeBytes"), ok);
    if (ok)
        target->setLongLong(QStringLiteral("size"), size);
    copyText("DeviceClass", "deviceGUID");
    const QStringList targets = resource->getStringList(QStringLiteral("Targets"), ok);
    if (ok && !targets.isEmpty())
        target->setStringList(QStringLiteral("targetGUIDs"), targets);
}

bool CVEXAInstallSetComponent::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        // The initialiser of a function-local static runs once, even when several threads arrive
        // together.
        CHIntent::registerClass(recordClassName(), HSharedPtr(new CVEXAInstallSetComponent()));
        return true;
    }();
    return registered;
}

namespace
{

// Its value is not needed; initialising it is what makes the registration happen without a call
// from elsewhere.
const bool g_registeredAtStart = CVEXAInstallSetComponent::registerPrototype();

} // namespace
