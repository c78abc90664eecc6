// CLEARCERTIFICATE: removes the stored client certificate details, unless a request is in
// progress.
#pragma once

#include "commandexecutor.h"

class CKVRAdapter;

class CDeleteCertificateCommandExecutor : public CCommandExecutor
{
public:
    CDeleteCertificateCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                                      CKVRAdapter* adapter);
    ~CDeleteCertificateCommandExecutor() override;

    // 0 removed, 1 not removed (also without a stored record), 15 refused.
    int execute() override;
    bool isCommandAllowed() override;

private:
    CKVRAdapter* m_kvrAdapter;
};
