// STOP: stops the agent's service through the service manager while holding the controller
// REST lock, waits for the stop, and records the new ServiceState on the tool page.
#pragma once

#include "commandexecutor.h"
#include "wztoolsservicemanager.h"

class CKVRAdapter;

class CStopCommandExecutor : public CCommandExecutor
{
public:
    static constexpr int kRequestWaitMs = 20000;
    static constexpr int kPollMs = 10000;
    static constexpr int kPendingLimitMs = 299999;

    // Throws std::runtime_error for a null manager.
    CStopCommandExecutor(bool serviceMode, bool quiet, CWZToolsServiceManagerSharedPtr manager,
                         CKVRAdapter* adapter, MetadataInterface* metadata);
    ~CStopCommandExecutor() override;

    // 0 stopped, still stopping after the wait or not running; 15 refused; 1 otherwise.
    int execute() override;
    bool isCommandAllowed() override;

private:
    int finish(const QString& mode);

    CWZToolsServiceManagerSharedPtr m_manager;
    CKVRAdapter* m_adapter;
    bool m_controllerChecks = false;
};
