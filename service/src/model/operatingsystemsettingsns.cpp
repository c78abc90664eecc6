/*
 * Constructs the page by naming its class; no members are preset here.
 */
#include "operatingsystemsettingsns.h"

COperatingSystemSettingsNS::COperatingSystemSettingsNS()
{
    setClassName(QStringLiteral("COperatingSystemSettingsNS"));
}
