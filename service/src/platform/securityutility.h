// What the stage and deploy commands and the import of keys need of the verifier of staged
// content; results are 0 (passed) and 1 (failed), never message ids.
#pragma once

#include <QString>

class CSecurityUtility
{
public:
    virtual ~CSecurityUtility() = default;
    virtual int verifyStagedComponents(const QString& stagingDirectory) = 0;
    virtual int rpmChecksig(const QString& packagePath) = 0;
    virtual int verifyUpdateManagerFiles(const QString& stagingDirectory) = 0;
    virtual int importKnownKeys() = 0;
    virtual int checkComponentKnownKey(const QString& packagePath) = 0;

protected:
    CSecurityUtility() = default;
    CSecurityUtility(const CSecurityUtility&) = delete;
    CSecurityUtility& operator=(const CSecurityUtility&) = delete;
};
