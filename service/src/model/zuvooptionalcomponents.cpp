#include "zuvooptionalcomponents.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CZUVOOptionalComponents");
}

} // namespace

CZUVOOptionalComponents::CZUVOOptionalComponents()
{
    setClassName(recordClassName());
    setBool(QStringLiteral("DKM"), false);
    setBool(QStringLiteral("SNMP"), false);
    setBool(QStringLiteral("WBEM"), false);
    enableActiveRecord();
}

CHIntent* CZUVOOptionalComponents::clone() const
{
    return new CZUVOOptionalComponents(*this);
}

CHIntent* CZUVOOptionalComponents::create() const
{
    return new CZUVOOptionalComponents();
}
