#include "zuvorebootoptions.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CZUVORebootOptions");
}

} // namespace

CZUVORebootOptions::CZUVORebootOptions()
{
    setClassName(recordClassName());
    setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    setLongLong(QStringLiteral("DelaySeconds"), 60);
    setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    enableActiveRecord();
}

CHIntent* CZUVORebootOptions::clone() const
{
    return new CZUVORebootOptions(*this);
}

CHIntent* CZUVORebootOptions::create() const
{
    return new CZUVORebootOptions();
}
