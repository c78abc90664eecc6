#include "zuvoinstallationoptions.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CZUVOInstallationOptions");
}

} // namespace

CZUVOInstallationOptions::CZUVOInstallationOptions()
{
    setClassName(recordClassName());
    setBool(QStringLiteral("Downgrade"), false);
    setBool(QStringLiteral("FirmwareOnly"), false);
    setBool(QStringLiteral("Rewrite"), false);
    setBool(QStringLiteral("SoftwareOnly"), false);
    enableActiveRecord();
}

CHIntent* CZUVOInstallationOptions::clone() const
{
    return new CZUVOInstallationOptions(*this);
}

CHIntent* CZUVOInstallationOptions::create() const
{
    return new CZUVOInstallationOptions();
}
