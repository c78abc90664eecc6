/*
 * Gives a new inventory page its class name and, when g_supportedPlatform is set at that moment,
 * its two link members; otherwise the page starts without them.
 */
#include "wztoolssysteminventoryns.h"

#include "globalconstants.h"

CWZToolsSystemInventoryNS::CWZToolsSystemInventoryNS()
{
    setClassName(QStringLiteral("CWZToolsSystemInventoryNS"));
    if (g_supportedPlatform) {
        setString(QStringLiteral("@odata.id"),
                  QStringLiteral("/redfish/v1/Systems/1/wzzuvo/systeminventory/"));
        setString(QStringLiteral("@odata.context"),
                  QStringLiteral("/redfish/v1/$metadata#zuvo.zuvo/"));
    }
}
