// One maker per class the executor factory builds, taking the class's constructor arguments in
// the factory's order ("flags" = service mode, quiet). The file that brings a class sets its
// maker in CCommandExecutorMakers::defaults(); a row of the factory whose makers are not all
// set is an unsupported command.
#pragma once

#include "commandexecutor.h"
#include "configurationbackup.h"
#include "hintent.h"

#include <QSharedPointer>
#include <QString>
#include <functional>

class CKVRAdapter;
class CKVRInterface;
class MetadataInterface;
class CWZToolsLinuxServiceManager;
class CSecurityUtilityLinux;

typedef QSharedPointer<CWZToolsLinuxServiceManager> ServiceManagerPtr;
typedef QSharedPointer<CSecurityUtilityLinux> SecurityUtilityPtr;
typedef QSharedPointer<CConfigurationBackup> ConfigurationBackupPtr;
typedef QList<HSharedPtr> ParameterList;

struct CCommandExecutorMakers {
    using Exec = CommandExecutorPtr;
    using Meta = MetadataInterface*;
    using Adapter = CKVRAdapter*;
    using Kvr = CKVRInterface*;

    // --- utilities ---
    std::function<ServiceManagerPtr(Kvr)> serviceManager;
    std::function<SecurityUtilityPtr()> securityUtility;

    // --- application framework ---
    std::function<Exec(bool, bool, Meta)> help;
    // flags, SM, facade, adapter, controller-queued
    std::function<Exec(bool, bool, ServiceManagerPtr, Meta, Adapter, bool)> start;
    // flags, SM, adapter, facade
    std::function<Exec(bool, bool, ServiceManagerPtr, Adapter, Meta)> stop;
    // flags, facade, short output
    std::function<Exec(bool, bool, Meta, bool)> version;

    // --- update engine ---
    // flags, facade, adapter, CS, REBOOT, SEC, reboot allowed, TARPON, return-code text
    std::function<Exec(bool, bool, Meta, Adapter, Exec, Exec, SecurityUtilityPtr, bool, bool,
                       const QString&)>
        queuedUpdate;

    // --- deployment commands ---
    // flags, facade, auxiliary, controller-queued
    std::function<Exec(bool, bool, Meta, bool, bool)> clearStaging;
    // flags, facade, TARPON
    std::function<Exec(bool, bool, Meta, bool)> highSecurityOfflineDeploy;
    // flags, adapter, facade, CS, SEC, TARPON, controller-queued
    std::function<Exec(bool, bool, Adapter, Meta, Exec, SecurityUtilityPtr, bool, bool)> stage;
    // flags, facade, ask for confirmation, controller-queued
    std::function<Exec(bool, bool, Meta, bool, bool)> reboot;
    // flags, facade, adapter, KVR, STAGE, REBOOT, REG, VERIFY, SEC, reboot after deploy, TARPON,
    // and the configuration backup the deploy takes before it installs
    std::function<Exec(bool, bool, Meta, Adapter, Kvr, Exec, Exec, Exec, Exec, SecurityUtilityPtr,
                       bool, bool, ConfigurationBackupPtr)>
        install;
    // flags, facade, adapter, KVR, REBOOT, REG, VERIFY, register provider, INSTALL, return-code
    // text, initialise after installation, deploy with reboot, TARPON, and the application's
    // imports, internal SET and queued update as the finish reaches them
    std::function<Exec(bool, bool, Meta, Adapter, Kvr, Exec, Exec, Exec, Exec, Exec, const QString&,
                       bool, bool, bool, ConfigurationBackupPtr)>
        installFinish;
    // flags, facade, DEREG, SM, SEC, part of a deploy chain, forced
    std::function<Exec(bool, bool, Meta, Exec, ServiceManagerPtr, SecurityUtilityPtr, bool, bool)>
        verify;
    std::function<Exec(bool, bool, Meta)> isSelfUpdate;
    // flags, facade, adapter, install-finish executor
    std::function<Exec(bool, bool, Meta, Adapter, Exec)> recover;
    // flags, facade, STAGE, INSTALL, TARPON
    std::function<Exec(bool, bool, Meta, Exec, Exec, bool)> schedule;

    // --- status, settings and administration commands ---
    // flags, facade, TARPON, server settings
    std::function<Exec(bool, bool, Meta, bool, bool)> status;
    std::function<Exec(bool, bool, Meta, bool, bool)> brenmoorStatus;
    // flags, facade, parameters, REG, DEREG, BACKUP, application file path, called by an import
    std::function<Exec(bool, bool, Meta, const ParameterList&, Exec, Exec, Exec, const QString&,
                       bool)>
        set;
    // flags, facade, parameters, SET, import everything, TARPON
    std::function<Exec(bool, bool, Meta, const ParameterList&, Exec, bool, bool)> importConfig;
    // flags, facade, adapter, KVR, parameters, SET
    std::function<Exec(bool, bool, Meta, Adapter, Kvr, const ParameterList&, Exec)>
        importConfigFromTrv;
    // flags, suppress self-update items, facade, parameters, full export
    std::function<Exec(bool, bool, bool, Meta, const ParameterList&, bool)> exportConfig;
    // flags, SM, START, application file path, facade, two mode flags
    std::function<Exec(bool, bool, ServiceManagerPtr, Exec, const QString&, Meta, bool, bool)>
        registerService;
    // flags, SM, STOP, adapter, facade, remove provider registration, delete lock files
    std::function<Exec(bool, bool, ServiceManagerPtr, Exec, Adapter, Meta, bool, bool)>
        deregisterService;
    std::function<Exec(bool, bool, Meta)> registerProvider;
    // flags, parameters, facade, KVR, adapter, TARPON, server settings
    std::function<Exec(bool, bool, const ParameterList&, Meta, Kvr, Adapter, bool, bool)> configure;
    // flags, facade, KVR, SEC, parameters
    std::function<Exec(bool, bool, Meta, Kvr, SecurityUtilityPtr, const ParameterList&)> importKeys;
    std::function<Exec(bool, bool, Meta)> clearVexaCreds;
    // flags, facade, adapter, parameters
    std::function<Exec(bool, bool, Meta, Adapter, const ParameterList&)> addCertificate;
    // flags, facade, adapter
    std::function<Exec(bool, bool, Meta, Adapter)> deleteCertificate;

    // The makers of the classes the agent has.
    static const CCommandExecutorMakers& defaults();
};
