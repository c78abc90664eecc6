// One command given to the agent: its index, word and parameter text, the checks of those
// parameters, and, once they are accepted, the "command" record the rest of the agent reads:
//
//     command { command_name, command_index, parameters { parameter [ {parameter_name,
//               parameter_value, parameter_index}, ... ] } }
//
// A command whose parameters are refused leaves its command record without command_name.
// Parameter records keep the values in the clear; they are never logged.
#pragma once

#include "hintent.h"
#include "optionrules.h"

#include <QString>
#include <QStringList>

class MetadataInterface;

class CCommand
{
public:
    // Command indexes: those of the command-word table and the internal ones (18 recovery,
    // 21 scheduled deploy, 25 controller-queued update).
    enum CommandIndex : int {
        Help = 1,
        Status = 2,
        Stage = 3,
        Deploy = 4,
        DeployReboot = 5,
        Set = 6,
        ImportConfig = 7,
        ExportConfig = 8,
        Register = 9,
        Deregister = 10,
        ClearStaging = 11,
        Activate = 12,
        Stop = 13,
        Start = 14,
        Version = 15,
        DeployFinish = 16,
        Verify = 17,
        Recovery = 18,
        IsSelfUpdate = 19,
        Configure = 20,
        ScheduledDeploy = 21,
        ImportKeys = 22,
        ImportConfigFromTrv = 23,
        VexaQueuedUpdate = 25,
        ClearVexaCreds = 26,
        AddCertificate = 27,
        ClearCertificate = 28,
    };

    CCommand(int index, const QString& commandWord, const QString& argumentText,
             MetadataInterface* metadata);
    // The parameter text is the arguments joined by one blank and trimmed. Secrets are masked
    // per argument, so a password holding a blank is masked whole in the log.
    CCommand(int index, const QString& commandWord, const QStringList& arguments,
             MetadataInterface* metadata);
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;
    ~CCommand() = default;

    void init(int index, const QString& commandWord, const QString& argumentText);

    // The per-command check; on success the command record is filled.
    bool validateParameters();

    // The records; the command record holds command_name only after a successful check.
    HSharedPtr commandIntent() const { return m_command; }
    HSharedPtr parametersIntent() const { return m_parameters; }
    int index() const { return m_index; }
    MetadataInterface* metadata() const { return m_metadata; }
    // Filled for SET only.
    const COptionRules::OptionTable& publicOptions() const { return m_publicOptions; }
    const COptionRules::OptionTable& internalOptions() const { return m_internalOptions; }

    void toCommandIntent();
    void toParameterIntent(const QString& name, const QString& value);

    // The option rules (the settings-file imports call these too).
    static void fillOptionTable(COptionRules::OptionTable& publicOptions,
                                COptionRules::OptionTable& internalOptions);
    static bool validateOptionValue(int optionIndex, QString& value, bool quiet);
    static void reportOptionError(const QString& message, bool quiet);
    static bool isInternalOption(int optionIndex, const QString& value, bool allow, bool quiet);
    static bool parseOptionalComponents(const QString& value);
    static bool parseInstallationOptions(QString& value);

    // The path names an existing file or directory.
    static bool fileExists(const QString& path);
    // The directory that would hold the path exists.
    static bool directoryOfFileExists(const QString& path);

    bool validateNoParameters();
    // Blank-separated name[=value] tokens, each name in allowed (ignoring case).
    bool parseParameters(const QStringList& allowed);

    bool validateParametersStatusCommand();
    bool validateParametersStageCommand();
    bool validateParametersDeployCommand();
    bool validateParametersDeployRebootCommand();
    bool validateParametersSetCommand();
    bool validateParametersImportConfigCommand();
    bool validateParametersExportConfigCommand();
    bool validateParametersClearStagingCommand();
    bool validateParametersActivateCommand();
    bool validateParametersStopCommand();
    bool validateParametersStartCommand();
    bool validateParametersVersionCommand();
    bool validateParametersInstallFinishCommand();
    bool validateParametersVerifyCommand();
    bool validateParametersConfigureCommand();
    bool validateParametersImportKeysCommand();
    bool validateParametersVexaQueuedUpdateCommand();
    bool validateParametersAddCertificateCommand();

private:
    // Empty text: no parameters; otherwise parseParameters.
    bool validateGeneric(const QStringList& allowed);
    bool validateReturnCode(const QString& validatorName);
    // A token or a part of one as it may be logged: masked when it holds or is part of a secret.
    QString loggable(const QString& token, const QString& text) const;

    int m_index = 0;
    int m_parameterIndex = -1;
    MetadataInterface* m_metadata = nullptr;
    QString m_commandWord;
    QString m_argumentText;
    COptionRules::OptionTable m_publicOptions;
    COptionRules::OptionTable m_internalOptions;
    HSharedPtr m_parameters;
    HSharedPtr m_command;
    // The parameter text with its secrets masked, and the secrets themselves (for telling the
    // parts of a password that holds a blank once the text is split).
    QString m_maskedArgumentText;
    QStringList m_secrets;
};
