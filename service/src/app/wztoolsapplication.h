// The one application object of a process, service or on-demand. It owns the controller access
// objects and the local store by value, constructed in this order and destroyed in reverse,
// and hands plain pointers to them to everything else. No controller connection is made until
// the first REST operation.
#pragma once

#include "automodetick.h"
#include "hintent.h"
#include "interruptedrequestrecovery.h"
#include "jsoninterface.h"
#include "kvradapter.h"
#include "kvrinterface.h"
#include "metadatainterface.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

class CWZTOOLSApplication : public QCoreApplication
{
    Q_OBJECT

public:
    // argc and argv must stay valid for the object's lifetime.
    CWZTOOLSApplication(int& argc, char** argv, bool tarponMode, bool supportedPlatform,
                        bool miniIsoMode);
    ~CWZTOOLSApplication() override;

    // No core file and no dump of the process: its memory holds the controller's password for
    // the whole run. False when the kernel refused either.
    static bool keepOutOfCoreDumps();

    // --- service ---
    static bool installSignalHandlers();
    static bool isStopRequested();
    // Ticks and wait passes until a stop is requested or one of them throws; the entry that
    // the stop steps record, which says why the service stops.
    static QString runPollingLoop(const std::function<void()>& tick,
                                  const std::function<void()>& wait);
    // One tick of the service: the credentials hand-over of an on-demand process, the local
    // records, then the automode step when it is due. Never throws.
    void runAutomodeTick();
    // Paces the ticks: PollingIntervalInMinutes × 60 ms, in rounds of 1000 ms of events and a
    // 5 s sleep, cut short by a stop signal.
    void waitPollingInterval();
    static void sleepInFiveSecondSteps(int limitMs);
    static void sleepMsWithEvents(int ms);

    // Writes ServiceState when it differs (any letter case); "Stopped" also marks the stored
    // credentials for the next service to reload. The write's result, 0 when nothing was
    // written.
    int setServiceState(const QString& state);
    // True when the stored Mode is "ondemand" and no self-update of the agent needs the
    // service.
    bool getStoredMode();
    // A self-update of the agent is running: the update manager's process it recorded is alive.
    bool isSelfUpdateInProgress();

    // --- automode step ---
    // Exceptions pass to the tick.
    void runAutomodeStep();
    // 0 nothing to do, 1 refused or not started, else the deploy's result.
    int performAutoDeploy();
    // The DEPLOYFINISH executor's result, 1 when it cannot be made.
    int recoverInitialisation();
    // The recover executor's result; 1 when it cannot be made or fails.
    int recoverInterruptedRequest();

    // --- local records and system details ---
    // Creates the missing local copies of the tool and settings records from the schema files
    // and the missing system inventory from its defaults.
    void initialiseDatabase();
    static void initialiseDatabase(JsonInterface& store);
    // 0 when the schema file filled the namespace object, 1 otherwise.
    static int loadSchemaDefaults(const QString& path, CHIntent& page);
    // One boxed log entry with the controller's and the hypervisor's details.
    void printSystemDetails();

    // --- provider migration and internal commands ---
    // serviceMode: the service's automode step calls (executors print nothing). 1 when nothing
    // was migrated, the deregistration's result when the old provider stays, else the import's.
    int migrateProvider(bool serviceMode);
    static bool isProviderVersionBelow250(const QString& version);
    static void createSetModeCommand(MetadataInterface* metadata, CKVRAdapter* adapter,
                                     CKVRInterface* kvrInterface, bool tarponMode,
                                     bool vexaQueuedMode);
    static int importSettingsFromBackup(bool serviceMode, MetadataInterface* metadata,
                                        CKVRAdapter* adapter, CKVRInterface* kvrInterface,
                                        bool tarponMode, const QString& backupPath,
                                        bool importEverything);
    static int createQueuedUpdateExecutor(bool vexaQueuedMode, MetadataInterface* metadata,
                                          CKVRAdapter* adapter, CKVRInterface* kvrInterface,
                                          bool tarponMode, const QString& returnCode);
    // 1 when there is no install-time backup or the controller still has the tool page, else
    // the import's result; the backup file is consumed either way.
    static int restoreInstallingBackup(bool serviceMode, MetadataInterface* metadata,
                                       CKVRAdapter* adapter, CKVRInterface* kvrInterface,
                                       bool tarponMode);
    static bool installingBackupExists();

    // --- on-demand ---
    // Runs the one command of the argument list; its result (a message id code, 0 or 34 for
    // success). Errors of the command's own objects pass to the caller.
    int runOnDemandCommand();
    void collectArguments(QStringList& arguments) const;
    void releaseControllerSession();
    // Takes the controller credential options out of the parameters, asks on the terminal for
    // a missing password or the key of a certificate, and hands them to the REST access for
    // this process; SET also checks them against the controller and stores them. Without a
    // user name the stored credentials are loaded. False when SET's credentials were refused
    // or could not be stored.
    bool handleVEXACredentials(int index, const HSharedPtr& command, HIntentList& parameters);

    bool tarponMode() const { return m_tarponMode; }
    bool supportedPlatform() const { return m_supportedPlatform; }
    bool miniIsoMode() const { return m_miniIsoMode; }

    // Members in construction order: the facade is built over pointers to the two that follow
    // it, which it does not use before they exist.
    CKVRAdapter kvrAdapter;
    MetadataInterface metadata;
    CKVRInterface kvrInterface;
    JsonInterface jsonInterface;

private:
    // Creates the command's executor and runs it; the executor's result, or failureResult when
    // the executor was not made.
    int executeCommand(int index, const HIntentList& parameters, bool installer, int failureResult);
    static int creationFailureResult(int index, const QStringList& arguments);
    // How much of the controller state a command needs prepared: the one table behind both the
    // preparation and the result of a command whose executor can't be made.
    enum class Preparation { None, RecoveryCheck, Full };
    static Preparation preparationOf(int index, const QStringList& arguments);

    // --- runner preparation of the controller state ---
    // Start without arguments in on-demand Mode: the migration of an offline agent.
    void migrateOnStoredOnDemandStart(const QStringList& arguments);
    // The recovery check and the preparation block the index asks for. False when the command
    // must not run; result then holds what the runner returns.
    bool prepareCommand(int index, const QStringList& arguments, int& result);
    bool checkRecovery(int& result);
    bool prepareControllerState(int index, int& result);
    // Before STAGE, DEPLOY and DEPLOYREBOOT in Mode "ondemand": the repair of an interrupted
    // request, as the service's step does it.
    void recoverBeforeDeployWord();
    // In the mini image every command but DEREGISTER leaves the agent offline.
    void finishMiniImageCommand(int index);

    void automodeUpdateAction(int code);
    void resetRebootOptions();
    int migrateProviderLocked(bool serviceMode);
    CAutomodeTick::Steps tickSteps();

    bool m_tarponMode;
    bool m_supportedPlatform;
    bool m_miniIsoMode;
    int m_argc;
    char** m_argv;
    CAutomodeTick m_tick;
    CInterruptedRequestRecovery m_requestRecovery;
};

// Set by the stop signals; read by the loop and its sleeps.
extern std::atomic<bool> g_stopRequested;
void killSignalHandler(int signal);
// The service routine: runs the polling loop until a stop signal and returns.
void startOnLinuxAsService();
