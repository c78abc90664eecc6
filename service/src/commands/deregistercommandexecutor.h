// DEREGISTER: stops the agent's service and, run as the command word, also withdraws the
// agent's provider registration from the controller and forgets the cached namespaces; with
// the installer's switch it removes the old lock files of the installation directory.
#pragma once

#include "commandexecutor.h"
#include "wztoolsservicemanager.h"

class CKVRAdapter;

class CDeregisterCommandExecutor : public CCommandExecutor
{
public:
    static const char* const kLockFiles[3];

    // Throws std::runtime_error for a null manager.
    CDeregisterCommandExecutor(bool serviceMode, bool quiet,
                               CWZToolsServiceManagerSharedPtr serviceManager,
                               CommandExecutorPtr stopExecutor, CKVRAdapter* adapter,
                               MetadataInterface* metadata, bool removeProvider,
                               bool removeLockFiles);
    ~CDeregisterCommandExecutor() override;

    // 0 deregistered (also when the stop failed but the provider was removed), else the
    // failing step's result.
    int execute() override;
    // Always true.
    bool isCommandAllowed() override;

    // Removes the lock files from the parent of the program directory; only regular files,
    // never what a link points to.
    static void removeLockFiles(const QString& programDirectory);

private:
    CWZToolsServiceManagerSharedPtr m_serviceManager;
    // Kept for the executor's life; the stop goes to the manager directly.
    CommandExecutorPtr m_stopExecutor;
    CKVRAdapter* m_kvrAdapter;
    bool m_removeProvider;
    bool m_removeLockFiles;
};
