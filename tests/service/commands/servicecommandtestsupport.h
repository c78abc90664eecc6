// Helpers of the command tests: a service manager that answers scripted states and counts what
// it was asked, an executor that stands for START or STOP, a verifier of staged content with
// set answers, and a run that captures what the operator reads.
#pragma once

#include "commandexecutor.h"
#include "securityutility.h"
#include "wztoolsservicemanager.h"

#include <QList>
#include <gtest/gtest.h>
#include <string>

namespace servicecommandtest
{

// Answers the checks of staged components and of the update manager's files as set, counting
// them.
class FakeSecurity : public CSecurityUtility
{
public:
    int verifyStagedComponents(const QString&) override { return ++stagedCalls, staged; }
    int rpmChecksig(const QString&) override { return 0; }
    int verifyUpdateManagerFiles(const QString&) override { return ++toolCalls, tool; }
    int importKnownKeys() override { return 0; }
    int checkComponentKnownKey(const QString&) override { return 0; }
    int staged = 0;
    int tool = 0;
    int stagedCalls = 0;
    int toolCalls = 0;
};

// Answers the scripted states in turn, the last one from then on.
class ScriptedManager : public CWZToolsServiceManager
{
public:
    explicit ScriptedManager(QList<int> states) : m_states(states) {}
    int isServiceRequestPending() override
    {
        ++queries;
        return m_states.size() > 1 ? m_states.takeFirst() : m_states.first();
    }
    int startService() override { return ++starts, startResult; }
    int stopService() override { return ++stops, stopResult; }
    int reserved1() override { return 0; }
    int reserved2() override { return 0; }
    int installService(const QString& path) override
    {
        installedPath = path;
        return ++installs, installResult;
    }
    int uninstallService() override { return ++uninstalls, uninstallResult; }
    bool isNewerLinuxDistribution() override { return false; }

    int queries = 0, starts = 0, stops = 0, installs = 0, uninstalls = 0;
    int startResult = 0, stopResult = 0, installResult = 0, uninstallResult = 0;
    QString installedPath;

private:
    QList<int> m_states;
};

// Stands for the START or STOP executor: counts its runs, answers the result given.
class CountingExecutor : public CCommandExecutor
{
public:
    explicit CountingExecutor(int result)
        : CCommandExecutor(false, false, nullptr), m_result(result)
    {
    }
    int execute() override { return ++runs, m_result; }
    int runs = 0;

private:
    int m_result;
};

struct Output {
    int result;
    std::string printed;
};

inline Output run(CCommandExecutor& executor)
{
    ::testing::internal::CaptureStdout();
    const int result = executor.execute();
    return {result, ::testing::internal::GetCapturedStdout()};
}

enum : int {
    Running = CWZToolsServiceManager::ServiceRunning,
    NotRunning = CWZToolsServiceManager::ServiceNotRunning,
    NotRegistered = CWZToolsServiceManager::ServiceNotRegistered,
    StartPending = CWZToolsServiceManager::ServiceStartPending,
    StopPending = CWZToolsServiceManager::ServiceStopPending,
};

} // namespace servicecommandtest
