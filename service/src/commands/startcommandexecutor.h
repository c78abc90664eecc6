// START: starts the agent's service through the service manager, unless a deploy operation is
// in progress, and reports what the manager sees 20 s later.
#pragma once

#include "commandexecutor.h"
#include "wztoolsservicemanager.h"

class CKVRAdapter;

class CStartCommandExecutor : public CCommandExecutor
{
public:
    // Throws std::runtime_error for a null manager.
    CStartCommandExecutor(bool serviceMode, bool quiet, CWZToolsServiceManagerSharedPtr manager,
                          MetadataInterface* metadata, CKVRAdapter* adapter,
                          bool inProgressOverride);
    ~CStartCommandExecutor() override;

    // 0 started, pending or already running; 1 otherwise, a refusal included.
    int execute() override;
    bool isCommandAllowed() override;

    // Staging and Installing: a state ending in "ing" other than Pending and Activating.
    static bool isInProgressState(const QString& requestStatus);
    // An audit-log record of a service change, when the logger exists.
    static void auditServiceChange(const QString& text);

private:
    CWZToolsServiceManagerSharedPtr m_manager;
    CKVRAdapter* m_adapter;
    bool m_controllerChecks = false;
    bool m_inProgressOverride;
};
