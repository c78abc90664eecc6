#include "vzinstallstate.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CVZInstallState");
}

} // namespace

CVZInstallState::CVZInstallState()
{
    setClassName(recordClassName());
    setHIntentList(QStringLiteral("AdditionalMessageIDs"), HIntentList(), true);
    setString(QStringLiteral("InstallOrStageOccurredViaMode"), QString(""));
    setString(QStringLiteral("InstalledStateTimestamp"), QString(""));
    setString(QStringLiteral("MessageID"), QString(""));
    setString(QStringLiteral("State"), QStringLiteral("Uninitialized"));
    enableActiveRecord();
}

CHIntent* CVZInstallState::clone() const
{
    return new CVZInstallState(*this);
}

CHIntent* CVZInstallState::create() const
{
    return new CVZInstallState();
}

bool CVZInstallState::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        CHIntent::registerClass(recordClassName(), HSharedPtr(new CVZInstallState()));
        return true;
    }();
    return registered;
}

namespace
{

const bool g_registeredAtStart = CVZInstallState::registerPrototype();

} // namespace
