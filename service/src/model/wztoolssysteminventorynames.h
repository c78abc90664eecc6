// The agent's inventory page ("SystemInventory").
#pragma once

#include "globalconstants.h"

#include <QString>

namespace InventoryNames
{
// The inline keyword gives the program one object per name, however many units include this
// header.
inline const QString kNamespace = NS_SYSTEM_INVENTORY;

inline const QString kComponentInventory = QStringLiteral("ComponentInventory");
inline const QString kFailedDependencyComponents = QStringLiteral("FailedDependencyComponents");
} // namespace InventoryNames
