// The agent's root page ("WZZUVO"): the namespace name, the property names and the values the
// code spells, declared once; a test checks them against the page's schema.
#pragma once

#include "globalconstants.h"

#include <QString>

namespace ZuvoNames
{
inline const QString kNamespace = NS_ZUVO;

inline const QString kOdataType = QStringLiteral("@odata.type");
inline const QString kOperationRequestor = QStringLiteral("OperationRequestor");
inline const QString kLastOperationTime = QStringLiteral("LastOperationTime");
inline const QString kIsSelfUpdate = QStringLiteral("IsSelfUpdate");
inline const QString kStagingDirectory = QStringLiteral("StagingDirectory");
inline const QString kServiceVersion = QStringLiteral("ServiceVersion");
inline const QString kMode = QStringLiteral("Mode");
// The legacy page's type member, which the schema of the Redfish page does not have.
inline const QString kLegacyType = QStringLiteral("Type");

// Values of OperationRequestor.
inline const QString kRequestorConsole = QStringLiteral("WZCorlane");
inline const QString kRequestorAdministrator = QStringLiteral("OS Administrator");

// Values of Mode.
inline const QString kModeOnDemand = QStringLiteral("ondemand");
} // namespace ZuvoNames
