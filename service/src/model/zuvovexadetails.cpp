/*
 * Fills a new record with its class name and default members, and enters one such default record
 * in the class registry under that name. Registration runs once, either during static
 * initialisation or at an earlier explicit call to registerPrototype().
 */
#include "zuvovexadetails.h"

namespace
{

const QString kClassName = QStringLiteral("CZUVOVexaDetails");

} // namespace

CZUVOVexaDetails::CZUVOVexaDetails()
{
    setClassName(kClassName);
    setString(QStringLiteral("vexaname"), QStringLiteral("localvexa"));
    setString(QStringLiteral("passphrase"), QString(""));
    setString(QStringLiteral("username"), QString(""));
    setString(QStringLiteral("password"), QString(""));
    setString(QStringLiteral("certificatepath"), QString(""));
    setString(QStringLiteral("privatekeypath"), QString(""));
    setString(QStringLiteral("privatekeypassword"), QString(""));
    setLongLong(QStringLiteral("providertype"), 0);
    setString(QStringLiteral("zuvoversionDB"), QStringLiteral("4.6.0."));
    setBool(QStringLiteral("isread"), false);
    enableActiveRecord();
}

CHIntent* CZUVOVexaDetails::clone() const
{
    return new CZUVOVexaDetails(*this);
}

// Ignores this object's current content and returns a record with the constructor's defaults,
// whereas clone() copies the members as they stand.
CHIntent* CZUVOVexaDetails::create() const
{
    return new CZUVOVexaDetails();
}

bool CZUVOVexaDetails::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        CHIntent::registerClass(kClassName, HSharedPtr(new CZUVOVexaDetails()));
        return true;
    }();
    return registered;
}

namespace
{

// Initialisation within a unit follows definition order, so this line must stay below kClassName,
// which the call reads.
const bool g_registeredAtStart = CZUVOVexaDetails::registerPrototype();

} // namespace
