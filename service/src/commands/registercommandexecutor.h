// REGISTER: makes sure the agent runs as a host service (on this host: starts it through the
// START executor), unless a request is in progress or, with the controller reachable, the
// stored Mode is not an automatic one.
#pragma once

#include "commandexecutor.h"
#include "wztoolsservicemanager.h"

class CRegisterCommandExecutor : public CCommandExecutor
{
public:
    // Throws std::runtime_error for a null manager.
    CRegisterCommandExecutor(bool serviceMode, bool quiet,
                             CWZToolsServiceManagerSharedPtr serviceManager,
                             CommandExecutorPtr startExecutor, const QString& applicationFilePath,
                             MetadataInterface* metadata, bool skipModeCheck, bool installOnly);
    ~CRegisterCommandExecutor() override;

    // 0 registered (or nothing to do), 15 refused, else the failing step's result.
    int execute() override;
    bool isCommandAllowed() override;

    // The state rule: RequestStatus and IsSelfUpdate as read, letter case ignored.
    static bool isAllowedState(const QString& requestStatus, bool isSelfUpdate);
    // Whether the Mode is an automatic one ("auto" anywhere, letter case ignored).
    static bool isAutomaticMode(const QString& mode);

private:
    CWZToolsServiceManagerSharedPtr m_serviceManager;
    CommandExecutorPtr m_startExecutor;
    QString m_applicationFilePath;
    bool m_isVexaAccessible = false;
    bool m_skipModeCheck;
    bool m_installOnly;
};
