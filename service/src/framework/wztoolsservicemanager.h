// The agent's handle on its own service as the host knows it: its state as this process sees it,
// and start and stop requests through the host's daemon control.
#pragma once

#include <QSharedPointer>
#include <QString>

class CWZToolsServiceManager
{
public:
    // isServiceRequestPending codes.
    enum Status : int {
        ServiceRunning = 9,
        ServiceNotRunning = 10,
        ServiceNotRegistered = 11,
        ServiceStartPending = 13,
        ServiceStopPending = 14,
    };

    virtual int isServiceRequestPending() = 0;
    // 0 when the request was issued (not that it took effect), 1 when it was not.
    virtual int startService() = 0;
    virtual int stopService() = 0;
    // Reserved; no caller.
    virtual int reserved1() = 0;
    virtual int reserved2() = 0;
    // The host's daemon control knows the service by its script: nothing to install or remove
    // here, 0.
    virtual int installService(const QString& /*executablePath*/) { return 0; }
    virtual int uninstallService() { return 0; }
    virtual ~CWZToolsServiceManager() = default;
    virtual bool isNewerLinuxDistribution() = 0;
};

typedef QSharedPointer<CWZToolsServiceManager> CWZToolsServiceManagerSharedPtr;
