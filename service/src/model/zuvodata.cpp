#include "zuvodata.h"

#include "global.h"
#include "globalconstants.h"

#include <QDir>

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CZUVOData");
}

QString defaultStagingDirectory()
{
    QString temp;
    CGlobal::getTempPath(temp);
    return QDir(temp).filePath(STAGING_DIRECTORY_NAME);
}

} // namespace

CZUVOData::CZUVOData()
{
    setClassName(recordClassName());
    setString(QStringLiteral("ServiceState"), QStringLiteral("Disabled"));
    setString(QStringLiteral("ServiceVersion"), QStringLiteral("4.6.0."));
    // A host without the controller's device ends at start-up, so a running agent always
    // builds "autostage" here.
    setString(QStringLiteral("Mode"),
              g_supportedPlatform ? QStringLiteral("autostage") : QStringLiteral("ondemand"));
    setLongLong(QStringLiteral("PollingIntervalInMinutes"), 5);
    setString(QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
    setString(QStringLiteral("StagingDirectory"), defaultStagingDirectory());
    setBool(QStringLiteral("IsSelfUpdate"), false);
    setLongLong(QStringLiteral("WZKORMPID"), 0);
    setString(QStringLiteral("LastBootUptime"), QStringLiteral("None"));
    setString(QStringLiteral("LastOperationTime"), QStringLiteral("None"));
    setString(QStringLiteral("Verify"), QStringLiteral("autoVerify"));
    setString(QStringLiteral("SelfUpdateStatus"), QStringLiteral("None"));
    setString(QStringLiteral("ZUVOCompName"), QString(""));
    setString(QStringLiteral("ID"), NS_ZUVO);
    setString(QStringLiteral("etag"), QString(""));
    setBool(QStringLiteral("isWriteSynced"), true);
    setStringList(QStringLiteral("Capabilities"),
                  QStringList{QStringLiteral("BundleRuntimeUpdate")});
    setBool(QStringLiteral("IsStagingPathValid"), true);
    enableActiveRecord();
}

CHIntent* CZUVOData::clone() const
{
    return new CZUVOData(*this);
}

CHIntent* CZUVOData::create() const
{
    return new CZUVOData();
}

bool CZUVOData::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        CHIntent::registerClass(recordClassName(), HSharedPtr(new CZUVOData()));
        return true;
    }();
    return registered;
}

namespace
{

const bool g_registeredAtStart = CZUVOData::registerPrototype();

} // namespace
