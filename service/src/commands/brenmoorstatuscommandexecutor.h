// STATUS during a controller-queued update: the status report, then the inventory taken from
// the controller's update task queue and component repository instead of the agent's own.
#pragma once

#include "commandexecutor.h"

#include <QMap>
#include <QStringList>

class CBrenmoorStatusCommandExecutor : public CCommandExecutor
{
public:
    static const char* const kTaskQueueLink;
    static const char* const kRepositoryLink;

    CBrenmoorStatusCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                                   bool tarponMode, bool serverSettings);
    ~CBrenmoorStatusCommandExecutor() override = default;

    int execute() override;
    bool isCommandAllowed() override;

    // In this order: the queued items, their repository entries, the report.
    void getExpandedUpdateTask();
    void getExpandedComponentInfo();
    void printInventoryReport();

private:
    bool m_tarponMode;
    bool m_serverSettings; // kept like STATUS's; this view has no server-settings form
    int m_queuedCount = 0;
    int m_agentUpdatable = 0;
    int m_controllerUpdatable = 0;
    int m_uefiUpdatable = 0;
    int m_rebootRequired = 0;
    QMap<QString, HSharedPtr> m_components;
    QStringList m_fileNames;
};
