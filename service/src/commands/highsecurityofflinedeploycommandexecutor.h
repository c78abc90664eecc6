// DEPLOY offlinehighsecurity in the offline environment: the work order "installset.json" on
// the controller's virtual floppy lists components; their files are copied from the boot
// medium's package directory into the offline staging directory and announced in sequence,
// each followed by its pause. Nothing is run and no namespace is touched.
#pragma once

#include "commandexecutor.h"

#include <QList>
#include <QString>
#include <QStringList>

struct CInstallSetEntry {
    QString fileName;
    QString executionParameters;
    int waitTimeSeconds = 0;
};

class CHighSecurityOfflineDeployCommandExecutor : public CCommandExecutor
{
public:
    static const QString kInstallSetFile;
    static const QString kStagingDirectory;
    static constexpr int kCopyLimitMs = 7200000;

    CHighSecurityOfflineDeployCommandExecutor(bool serviceMode, bool quiet,
                                              MetadataInterface* metadata, bool offlineMode);
    ~CHighSecurityOfflineDeployCommandExecutor() override;

    // 1 in every case.
    int execute() override;
    bool isCommandAllowed() override;

    // Appends the entries the agent applies; an entry whose file is no plain name is logged and
    // left out.
    static void readInstallSet(const QString& path, QList<CInstallSetEntry>& entries);
    static void deployComponent(const QString& stagingDir, const QString& fileName,
                                const QStringList& parameters);
    // "/mnt/boot/packages", else "/mnt/boot/wz/swpackages".
    static QString packageDirectory();

private:
    bool m_offlineMode;
};
