// SET: applies name=value options to the working copies of the tool namespace ("WZZUVO") and
// the settings namespace ("Settings"), each option judged first by the state and Mode rules,
// then writes the changed namespaces, runs the service action a Mode change asks for and backs
// up the settings. The import commands apply settings files through the same class in import
// mode.
//
// The gate, the Mode rules and the setters read the stored values through the facade, so an
// option does not see what an earlier option of the same run changed; only the previous
// staging directory and InstallOrStageOccurredViaMode come from the working copies.
#pragma once

#include "commandexecutor.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"

#include <QString>

class CSetCommandExecutor : public CCommandExecutor
{
public:
    // Results besides the namespace writes' own.
    static constexpr int kRefused = 15;
    static constexpr int kInvalidValue = 16;
    // A setter that could not do what its option asked (command line only).
    static constexpr int kSetterFailed = 1;

    CSetCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                        const QList<HSharedPtr>& parameters, CommandExecutorPtr registration,
                        CommandExecutorPtr deregistration, CommandExecutorPtr backup,
                        const QString& applicationPath, bool importMode);
    ~CSetCommandExecutor() override;

    int execute() override;
    void setParameterList(QList<HSharedPtr> parameters) override;
    QStringList failedOptions() const override;
    QStringList settingsWritten() const override;

    // The Mode transition table on plain values (case-insensitive); true when allowed.
    static bool modeChangeRule(const QString& currentMode, const QString& requestStatus,
                               const QString& requestedMode);
    // For index 10: "None", or http(s)://... ending in ".iso"; true for every other index.
    static bool isBaselineUriValid(int index, const QString& value);
    // Two staging directories the move must keep apart: equal, or one inside the other, after
    // cleaning.
    static bool isSameOrNested(const QString& a, const QString& b);
    // Why the agent may not stage in (nor empty) the directory; empty when it may.
    static QString stagingRefusal(const QString& path);

private:
    // One execute run's working state.
    struct Run {
        CWZToolsNS tools;
        CWZToolsSettingsNS settings;
        QString settingsMessages;
        QString toolMessages;
        QString previousStagingDirectory;
        int result = 0;
        bool settingsChanged = false;
        bool toolChanged = false;
        bool modeGiven = false;
        bool registerRequested = false;
        bool deregisterRequested = false;
        bool stagingMoved = false;
        bool pendingRequested = false;
        bool setterFailed = false;
        // The option being applied was set (its setter took the value).
        bool applied = false;
        // The members the options set, for the namespace writes.
        QStringList toolMembers;
        QStringList settingsMembers;
    };
    // The members an option's setter writes when it applies, and what else the option
    // changed in the working copies.
    static void noteMembers(Run& run, int index, const CHIntent& toolsBefore,
                            const CHIntent& settingsBefore);

    void dispatch(Run& run, int index, const QString& value);
    void finish(Run& run);
    void requestorStep();

    // --- gate (setcommandexecutorgate.cpp) ---
    bool isOptionChangeAllowed(int index, const QString& value);
    bool isModeChangeAllowed(const QString& requestedMode);
    // Whether the option's value is the stored one, so that refusing it changes nothing (an
    // export imported back names every option as it is).
    bool isAlreadyStored(int index, const QString& value);

    // --- setters (setcommandexecutoroptions.cpp) ---
    bool setPollingInterval(qint64 minutes, CHIntent& tools, QString& messages);
    bool setMode(const QString& mode, CHIntent& tools, QString& messages, bool& registerRequested,
                 bool& deregisterRequested);
    bool setStagingDirectory(const QString& previous, const QString& target, CHIntent& tools,
                             QString& messages, bool& moved);
    bool setForceOptions(const QString& value, CHIntent& settings, QString& messages);
    bool setOptionalComponents(const QString& value, CHIntent& settings, QString& messages);
    bool setRebootOptions(const QString& action, const QString& message, qint64 delay,
                          CHIntent& settings, QString& messages);
    bool setBaselineUri(const QString& uri, CHIntent& settings, QString& messages,
                        bool& pendingRequested, bool queuedFlagCall);
    bool setStageRetryCount(qint64 count, CHIntent& settings, QString& messages);
    bool setTrueFalse(const QString& member, const QString& value, CHIntent& settings,
                      QString& messages);
    bool setRebootAllowed(const QString& value, CHIntent& settings, QString& messages);
    bool setEnableQueuedUpdates(const QString& value, CHIntent& settings, QString& messages);
    bool setIsSelfUpdate(const QString& value, CHIntent& tools);
    bool setDirectDeploy(const QString& value, CHIntent& settings);
    bool setUpdateManagerPid(const QString& value, CHIntent& tools);
    bool setLoggedText(CHIntent& record, const QString& member, const QString& value,
                       const QString& logFormat);

    QString storedString(const QString& ns, const QString& property);
    void printInfo(const QString& text);
    void printError(const QString& text);
    void printWarning(const QString& text);

    QList<HSharedPtr> m_parameters;
    CommandExecutorPtr m_register;
    CommandExecutorPtr m_deregister;
    CommandExecutorPtr m_backup;
    QString m_applicationPath;
    bool m_importMode;
    bool m_selfUpdate = false;
    QStringList m_failedOptions;
    QStringList m_settingsWritten;
};
