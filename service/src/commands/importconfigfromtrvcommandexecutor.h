// IMPORTCONFIGFROMTRV: during a self-update's installation, the product configuration file the
// baseline image carries ("zuvo_cfg.dat" in the package tree), read by IMPORTCONFIG's reader
// and applied through a SET executor in import mode. The image is inserted through the
// controller's virtual media for the run and ejected after it.
#pragma once

#include "commandexecutor.h"

#include <QList>
#include <QString>
#include <QStringList>

class CKVRAdapter;
class CKVRInterface;

class CImportConfigFromTRVCommandExecutor : public CCommandExecutor
{
public:
    static const QString kConfigDirectoryPattern;
    static const QString kConfigFileName;

    // kvrInterface is held only; adapter serves the mounter. Neither is owned.
    CImportConfigFromTRVCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                                        CKVRAdapter* adapter, CKVRInterface* kvrInterface,
                                        const QList<HSharedPtr>& parameters,
                                        CommandExecutorPtr setExecutor);

    int execute() override;
    bool isCommandAllowed() override;

    // The package directory of the first mount path that has one ("packages", else
    // "wz/swpackages"); empty when none has.
    static QString findPackageDirectory(const QStringList& mountPaths);
    // The settings file of the first configuration directory in the package directory; empty
    // when there is none.
    static QString findConfigFile(const QString& packageDirectory);

private:
    CKVRAdapter* m_kvrAdapter;
    CKVRInterface* m_kvrInterface;
    QList<HSharedPtr> m_parameters;
    CommandExecutorPtr m_setExecutor;
};
