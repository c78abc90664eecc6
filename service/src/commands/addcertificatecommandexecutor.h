// ADDCERTIFICATE: a client certificate and its private key for the controller's certificate
// login. The key path and its password are asked on the terminal (the password without
// echo), both files are checked, a login with the certificate alone is tried, and only then
// are the details stored (the password encrypted).
#pragma once

#include "commandexecutor.h"
#include "hintent.h"

class CKVRAdapter;

class CAddCertificateCommandExecutor : public CCommandExecutor
{
public:
    CAddCertificateCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                                   CKVRAdapter* adapter, const HIntentList& parameters);
    // Wipes the password.
    ~CAddCertificateCommandExecutor() override;

    // 0 tested and stored; 1 a file, an answer, the test or the save failed; 15 refused.
    int execute() override;
    // A controller of generation 5 or later with firmware 2.10 or later.
    bool isCommandAllowed() override;
    // Tests the collected values with a certificate login and stores them; 0 stored.
    int addCertificate();

    static bool isSupportedController(int generation, float version);

private:
    CKVRAdapter* m_kvrAdapter;
    HIntentList m_parameterList;
    QString m_certificatePath;
    QString m_privateKeyPath;
    QString m_privateKeyPassword;
};
