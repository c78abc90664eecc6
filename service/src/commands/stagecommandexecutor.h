// STAGE: inserts the baseline image named by UriBaseline, copies the update manager and the
// components the server needs into the staging directory within the disk and time budget,
// verifies them, lets the update manager's stage run decide what applies, records the outcome
// and the stage inventory, and ejects the image. Also a step of DEPLOY and of the schedule.
//
// The sequence is in stagecommandexecutor.cpp, the component steps in
// stagecommandexecutorcomponents.cpp, the update-manager copies and free-space checks in
// stagecommandexecutorupdatemanager.cpp, the gate and the result recording in
// stagecommandexecutorresult.cpp; the decisions themselves are CStageRules.
#pragma once

#include "commandexecutor.h"
#include "hintent.h"

#include <QSharedPointer>
#include <QStringList>

class CKVRAdapter;
class CSecurityUtility;
class CWZKORMAdapter;

class CStageCommandExecutor : public CCommandExecutor
{
public:
    static const QString kOfflineMountPath;
    static const QString kUpdateManagerTempDir;
    // The update manager's file lists of a layout, in copy order.
    static QStringList programFiles(bool newLayout);
    static QStringList restToolFiles(bool newLayout);
    static QStringList dataFiles();
    static QStringList signatureFiles();
    // Name filters of the first copy in the old layout when nothing selects the packages.
    static QStringList defaultPackageList();

    CStageCommandExecutor(bool serviceMode, bool quiet, CKVRAdapter* kvrAdapter,
                          MetadataInterface* metadata, CommandExecutorPtr clearStagingExecutor,
                          QSharedPointer<CSecurityUtility> securityUtility, bool offlineEnvironment,
                          bool vexaQueuedMode);
    ~CStageCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    // The recorded outcome's message id, or the state write's error code.
    int setStageResult(const QString& state, const QString& message, int messageId,
                       bool activatedByStaging, int detailId, const QStringList& detailArguments,
                       const QString& updateManagerMessage);

    // --- the baseline's components ---
    int selectComponentsFromBaselineDb(QStringList& selected, const QString& databasePath,
                                       const QString& sourceDir);
    int stageComponents(const QString& sourceDir, const QString& stagingDir,
                        HIntentList& installSet, const QStringList& selected, bool directDeploy,
                        bool newLayout, bool& noComponents);
    bool copyCompsigFiles(const QString& sourceDir, const QString& targetDir,
                          QStringList fileNames);
    int copyComponents(HIntentList& components, const QString& stagingDir, const QString& sourceDir,
                       QString& ownPackage, bool& selfUpdate, bool& ownPackageFound);
    int deleteUnneededComponents(const QString& stagingDir, const HIntentList& components);
    bool keepHigherZuvoComponent(bool& selfUpdate, QString& ownPackage, HIntentList& components,
                                 const QString& stagingDir, bool& ownPackageFound);
    bool findZuvoComponentInList(HIntentList components, const QString& directory,
                                 QString& ownPackage);
    bool isNewerZuvoComponent(const QString& directory, QString fileName, bool& isOwnPackage);

    // --- the update manager ---
    bool checkDiskSpaceForUpdateManager(const QString& sourceDir, const QStringList& filters,
                                        const QString& stagingDir, quint64& required);
    bool checkDiskSpaceForComponents(const QString& sourceDir, const QStringList& fileNames,
                                     const QString& stagingDir, quint64& required);
    bool checkDiskSpaceForFileList(const QString& sourceDir, const HIntentList& components,
                                   const QString& stagingDir);
    int copyUpdateManagerFiles(const QString& sourceDir, const QString& stagingDir, bool newLayout,
                               const QStringList& programs, const QStringList& restTools);
    int copyRemainingUpdateManagerFiles(const QString& sourceDir, const QString& stagingDir,
                                        bool newLayout, const QStringList& data);

    bool hasFailedDependencies() const { return m_hasFailedDependencies; }

private:
    struct Run;

    // The sequence's parts; each returns false when the run goes to its end or dismount.
    bool prepare(Run& run);
    bool mountBaseline(Run& run);
    void stageFromBaseline(Run& run);
    bool stageUpdateManager(Run& run, CWZKORMAdapter& korm);
    bool stageBaselineComponents(Run& run);
    void stageRun(Run& run, CWZKORMAdapter& korm);
    void recordStaged(Run& run, bool selfUpdate, const QString& ownPackage, bool ownPackageFound);
    void recordInventory(Run& run, CWZKORMAdapter& korm);
    void dismount(Run& run);
    void collectLogs(Run& run);
    // The staging directory made when missing (below the directories judged), else judged
    // again; false with the outcome recorded.
    bool judgeStagingDirectory(Run& run);
    // Right before the update manager runs from it: still the directory judged.
    bool isStillJudged(Run& run);
    void refuseStagingDirectory(Run& run, const QString& refusal);

    // Records 80 directly and clears the staging directory; the write's code or 80.
    int recordComponentVerificationFailure(bool clearOnWrite);
    void clearAfterFailure(const char* success);
    // Removes what the self-discovery selection staged ahead of the stage run.
    void removeSelectedPackages(const QString& stagingDir, const QStringList& selected);
    // "filename" of a component record; empty (and logged) when it is not a plain name.
    static QString componentFile(const HSharedPtr& record);

    CKVRAdapter* m_kvrAdapter;
    bool m_offlineEnvironment;
    bool m_vexaQueuedMode;
    bool m_hasFailedDependencies = false;
    HIntentList m_failedDependencyComponents;
    CommandExecutorPtr m_clearStagingExecutor;
    QSharedPointer<CSecurityUtility> m_securityUtility;
};
