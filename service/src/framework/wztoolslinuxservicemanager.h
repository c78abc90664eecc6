// The service manager over the host's daemon control ("esxcli daemon control"), the service
// script and the pid file the service process writes.
#pragma once

#include "wztoolsservicemanager.h"

#include <QString>

class CKVRInterface;

class CWZToolsLinuxServiceManager : public CWZToolsServiceManager
{
public:
    static const char* const kServiceName;
    static const char* const kProgram;
    static const char* const kWorkDir;
    static const char* const kScriptName;
    static const char* const kScriptDir;
    static const char* const kSystemdScriptDir;
    static const char* const kPidFile;

    explicit CWZToolsLinuxServiceManager(CKVRInterface* kvr);

    int isServiceRequestPending() override;
    int startService() override;
    int stopService() override;
    int reserved1() override { return 0; }
    int reserved2() override { return 0; }
    bool isNewerLinuxDistribution() override;

    // Red Hat above 6 and SUSE above 14 keep their scripts elsewhere.
    static bool isNewerDistribution(const QString& product, const QString& version);
    // A pid file counts only while the process it names lives: a killed service leaves it.
    static bool isPidFileLive(const QString& path);

private:
    int issue(const QString& verb);

    CKVRInterface* m_kvr;
    bool m_startRequested = false;
    bool m_stopRequested = false;
};
