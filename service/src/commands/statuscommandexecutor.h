// STATUS outside a controller-queued update: the status report, or with "serversettings" the
// console-settings view, whose result tells an offline installer whether an update is pending.
#pragma once

#include "commandexecutor.h"

class CStatusCommandExecutor : public CCommandExecutor
{
public:
    CStatusCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                           bool tarponMode, bool serverSettings);
    ~CStatusCommandExecutor() override = default;

    int execute() override;
    bool isCommandAllowed() override;

    // Outside Production: two lines from the install set of an offline deploy on a USB medium.
    void printOfflineTaskStatus();
    // 0 when an offline update is pending (or the console's install state cannot be read),
    // 1 when none is.
    int printServerSettingsStatus();

private:
    bool m_tarponMode;
    bool m_serverSettings;
};
