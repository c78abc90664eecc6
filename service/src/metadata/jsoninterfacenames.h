// The record class names and member names both of JsonInterface's source files spell.
#pragma once

#include <QString>

namespace JsonInterfaceNames
{
inline const QString kTools = QStringLiteral("CZUVOData");
inline const QString kSettings = QStringLiteral("CZUVOSettingsData");
inline const QString kInventory = QStringLiteral("CSystemInventory");
inline const QString kVZ = QStringLiteral("CVZData");
inline const QString kEtag = QStringLiteral("etag");
inline const QString kWriteSynced = QStringLiteral("isWriteSynced");
inline const QString kMembersAhead = QStringLiteral("membersAhead");
} // namespace JsonInterfaceNames
