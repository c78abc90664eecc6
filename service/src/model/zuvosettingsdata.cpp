#include "zuvosettingsdata.h"

#include "zuvoinstallationoptions.h"
#include "zuvooptionalcomponents.h"
#include "zuvorebootoptions.h"
#include "zuvoschedule.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CZUVOSettingsData");
}

} // namespace

CZUVOSettingsData::CZUVOSettingsData()
{
    setClassName(recordClassName());
    setString(QStringLiteral("AdditionalBaseline"), QStringLiteral("None"));
    setBool(QStringLiteral("IgnoreWarnings"), false);
    // Each sub-record is a clone of its own: no two settings records share one.
    setHIntent(QStringLiteral("InstallationOptions"), HSharedPtr(new CZUVOInstallationOptions()),
               true);
    setString(QStringLiteral("MessageID"), QStringLiteral("None"));
    setString(QStringLiteral("InstallOrStageOccurredViaMode"), QStringLiteral("None"));
    setHIntent(QStringLiteral("OptionalComponents"), HSharedPtr(new CZUVOOptionalComponents()),
               true);
    setHIntent(QStringLiteral("RebootOptions"), HSharedPtr(new CZUVORebootOptions()), true);
    setBool(QStringLiteral("RebootAllowed"), false);
    setString(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    setBool(QStringLiteral("SaveLogs"), true);
    setBool(QStringLiteral("TpmByPassFlag"), true);
    setHIntent(QStringLiteral("Schedule"), HSharedPtr(new CZUVOSchedule()), true);
    setString(QStringLiteral("OperationMode"), QStringLiteral("Online"));
    setString(QStringLiteral("UriBaseline"), QStringLiteral("None"));
    setLongLong(QStringLiteral("StageRetryCount"), 2);
    setLongLong(QStringLiteral("StageRetryDelay"), 600);
    setString(QStringLiteral("UriBaselineVersion"), QString(""));
    setHIntentList(QStringLiteral("InstallSet"), HIntentList(), true);
    setHIntentList(QStringLiteral("AdditionalMessageIDs"), HIntentList(), true);
    setBool(QStringLiteral("DirectDeploy"), false);
    setBool(QStringLiteral("EnableVexaQueuedUpdates"), true);
    setLongLong(QStringLiteral("WaitTimeInSeconds"), 0);
    setString(QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"));
    setString(QStringLiteral("etag"), QString(""));
    setBool(QStringLiteral("isWriteSynced"), true);
    enableActiveRecord();
}

CHIntent* CZUVOSettingsData::clone() const
{
    return new CZUVOSettingsData(*this);
}

CHIntent* CZUVOSettingsData::create() const
{
    return new CZUVOSettingsData();
}

bool CZUVOSettingsData::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        CHIntent::registerClass(recordClassName(), HSharedPtr(new CZUVOSettingsData()));
        return true;
    }();
    return registered;
}

namespace
{

const bool g_registeredAtStart = CZUVOSettingsData::registerPrototype();

} // namespace
