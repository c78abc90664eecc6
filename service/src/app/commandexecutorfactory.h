// Builds the executor of one command index with every executor and utility it delegates to;
// the only place where executors are made and wired. The factory keeps nothing between calls:
// build one on the stack, call create once, run the executor, drop both.
#pragma once

#include "commandexecutor.h"
#include "commandexecutormakers.h"
#include "hintent.h"

#include <QSharedPointer>
#include <QString>

class CKVRAdapter;
class CKVRInterface;
class MetadataInterface;

class CCommandExecutorFactory
{
public:
    CCommandExecutorFactory(MetadataInterface* metadata, CKVRAdapter* adapter,
                            CKVRInterface* kvrInterface, bool serviceMode, bool tarponMode,
                            bool quiet, bool vexaQueuedMode);
    // The same over other makers (the classes of a test).
    CCommandExecutorFactory(MetadataInterface* metadata, CKVRAdapter* adapter,
                            CKVRInterface* kvrInterface, bool serviceMode, bool tarponMode,
                            bool quiet, bool vexaQueuedMode, const CCommandExecutorMakers& makers);
    ~CCommandExecutorFactory() = default;

    // The executor of the index into executor; true. False, executor untouched, for index 25
    // outside controller-queued mode. Throws std::runtime_error "Failed to initialize command
    // execution object; unsupported command" for an index without a row, or whose row lacks a
    // maker, before anything is written or built.
    bool create(int commandIndex, QList<HSharedPtr> parameters, CommandExecutorPtr& executor,
                bool invokedByInstaller);
    CommandExecutorPtr createQueuedUpdateChain();
    CommandExecutorPtr createDeployChain();

    // A silent export-config executor writing the settings to fileName (where
    // CConfigurationBackup::filePath puts it), built but not run.
    static CommandExecutorPtr backupConfiguration(bool serviceMode, bool suppressSelfUpdateItems,
                                                  const QString& fileName,
                                                  MetadataInterface* metadata, bool fullExport);
    // Sets (never clears) the flags when a parameter of that name is present.
    static void scanDeployParameters(const QList<HSharedPtr>& parameters, bool& noAutoVerify,
                                     bool& offlineHighSecurity);

private:
    struct Row;

    bool make(int index, const QList<HSharedPtr>& parameters, Row& row,
              CommandExecutorPtr& executor, bool invokedByInstaller);
    // Throws the unsupported line unless every maker the blocks need is set.
    void require(std::initializer_list<bool> present) const;
    bool stageReady() const;
    bool regReady() const;
    bool deregReady() const;
    bool verifyReady() const;
    bool installReady() const;
    bool queuedReady() const;
    bool setReady() const;
    bool installFinishReady() const;

    CommandExecutorPtr stage(Row& row, bool tarpon, bool queued);
    CommandExecutorPtr reg(Row& row, bool a, bool b);
    CommandExecutorPtr dereg(Row& row, bool removeProvider, bool deleteLockFiles);
    CommandExecutorPtr verify(Row& row, bool chain, bool forced);
    CommandExecutorPtr reboot(bool confirm, bool queued);
    CommandExecutorPtr queued(Row& row, const CommandExecutorPtr& reboot, bool rebootAllowed,
                              bool tarpon, const QString& code);
    CommandExecutorPtr install(Row& row, const CommandExecutorPtr& stage,
                               const CommandExecutorPtr& reboot, const CommandExecutorPtr& reg,
                               const CommandExecutorPtr& verify, bool rebootAfter, bool tarpon);
    CommandExecutorPtr set(Row& row, const QList<HSharedPtr>& parameters, bool byImport);
    CommandExecutorPtr installFinish(Row& row, bool recovery, const QString& code);
    void writeVerify(const QString& value, const QString& message, bool throughController);

    CKVRAdapter* m_adapter;
    CKVRInterface* m_kvrInterface;
    MetadataInterface* m_metadata;
    bool m_serviceMode;
    bool m_tarponMode;
    bool m_quiet;
    bool m_vexaQueuedMode;
    CCommandExecutorMakers m_makers;
};
