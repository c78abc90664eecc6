// IMPORTKEYS: adds the public package-signing keys of a directory (loose "*.pub" files and
// those of the "*.gz" archives there) to the host's package-signature key store.
#pragma once

#include "commandexecutor.h"
#include "hintent.h"

#include <QSharedPointer>

class CKVRInterface;
class CSecurityUtilityLinux;

class CImportKeysCommandExecutor : public CCommandExecutor
{
public:
    CImportKeysCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                               CKVRInterface* kvrInterface,
                               QSharedPointer<CSecurityUtilityLinux> securityUtility,
                               const HIntentList& parameters);
    ~CImportKeysCommandExecutor() override;

    // 0 imported (or every key there already), 1 refused or malformed, else the import's
    // failure.
    int execute() override;
    // True when the last non-empty directory named is a directory and no installation runs;
    // sets the key directory.
    bool isCommandAllowed() override;

private:
    CKVRInterface* m_kvrInterface;
    HIntentList m_parameterList;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
    QString m_keyDirectory;
};
