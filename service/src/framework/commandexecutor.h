// The base of every command executor: the slots the factory and the runners call, console and
// log output, and the request-state protocol of the settings namespace (RequestStatus,
// MessageID, the ten AdditionalMessageIDs records, InstallOrStageOccurredViaMode), which the
// controller and a console that started the request read.
#pragma once

#include "hintent.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CWZToolsSystemInventoryNS;
class MetadataInterface;

class CCommandExecutor
{
public:
    // printMessage types.
    enum MessageType : int { Information = 0, Error = 1, Warning = 2 };
    // AdditionalMessageIDs always holds this many records.
    static constexpr int kAdditionalMessageCount = 10;

    CCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata);
    virtual ~CCommandExecutor();
    CCommandExecutor(const CCommandExecutor&) = delete;
    CCommandExecutor& operator=(const CCommandExecutor&) = delete;

    // A MessageIdCode; 0 and 34 mean success.
    virtual int execute() = 0;
    virtual void setOverrideFlag(bool value);
    virtual void setParameterList(QList<HSharedPtr> parameters);
    // The options of the last run that were refused or could not be applied, as they were named
    // (SET in import mode reports them here, its result stays 0); empty for other commands.
    virtual QStringList failedOptions() const;
    // The settings members the last run wrote (SET: its settings write and its request state),
    // so that an import taking its change back takes back nothing else; empty for others.
    virtual QStringList settingsWritten() const;
    virtual void setIsRebootAllowedFlag(bool value);
    virtual bool isActivationPending();
    // Prints unless in service mode or quiet, then logs by type (any other type: printed only).
    virtual void printMessage(const QString& message, bool simplify = true, bool newline = true,
                              int type = Information, int auditType = 0);
    // Throws std::runtime_error: an executor that is asked must answer itself.
    virtual bool isCommandAllowed();

    // Publishes a new request state; the two lists are extended in place. The console-sync
    // result, or resultCode itself when it has no name or MessageID/RequestStatus is not
    // written.
    int setStateAndMessage(const QString& state, int resultCode, QList<int>& additionalIds,
                           bool keepActivatedFromDependencyCheck, QList<QStringList>& messageArgs,
                           const QString& updateManagerMessageId);
    int setStateAndMessage(const QString& state, int resultCode);
    // One progress id for the running request.
    void setGranularStatus(int messageId, const QString& argument, bool splitArguments);
    // Publishes the ids without a state change; 1 for an empty list or a failed write.
    int setAdditionalMessage(QList<int>& additionalIds);
    // Exactly ten records: the controller's last error id, the update manager's id, then the
    // full ids with their arguments, padded with empty records.
    HIntentList buildAdditionalMessage(QList<int> additionalIds, QList<QStringList> messageArgs,
                                       const QString& updateManagerMessageId);

    // Told when the controller did not take an inventory write: the local copy keeps it ahead
    // and the next pull publishes it.
    static const QString& inventoryNotPublished();
    // Tells it to the operator, once per command.
    void tellInventoryNotPublished();

protected:
    // The inventory written through the facade (the local copy, then the controller), told on
    // the console when the controller did not take it. The controller's result.
    int writeInventory(MetadataInterface& metadata, const CWZToolsSystemInventoryNS& page);

    bool m_serviceMode;
    bool m_quiet;
    MetadataInterface* m_metadata;

private:
    bool m_inventoryToldUnpublished = false;

    int syncToConsole();
    void checkFailedDependencies(QList<int>& additionalIds, QList<QStringList>& messageArgs);
};

typedef QSharedPointer<CCommandExecutor> CommandExecutorPtr;
