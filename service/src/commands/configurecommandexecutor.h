// CONFIGURE (offline environment only): the BIOS and local-storage tasks of the controller's
// task settings. A staging run copies the signatures and public keys of the task's virtual
// floppy to the signature directory; a configuration run carries out the pending tasks in
// their Order: the program's pieces are fetched from the controller's BLOB store and joined,
// its detached signature is checked against the trust bundle's signer list, and it runs under
// a time limit; its exit code becomes the task's state and result name on the controller.
#pragma once

#include "commandexecutor.h"

#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

class CKVRAdapter;
class CKVRInterface;

class CConfigureCommandExecutor : public CCommandExecutor
{
public:
    // Child limits and waits; tests shorten the limits.
    static constexpr int kGpgLimitMs = 300000;
    static constexpr int kPythonLimitMs = 4500000;
    static constexpr int kAfterEjectWaitMs = 15000;
    static constexpr int kMountRetryWaitMs = 60000;
    static constexpr int kMountAttempts = 3;

    // Task states of setTaskResult.
    enum TaskState : int { Activated = 0, Running = 1, Failed = 2 };

    CConfigureCommandExecutor(bool serviceMode, bool quiet, const QList<HSharedPtr>& parameters,
                              MetadataInterface* metadata, CKVRInterface* kvrInterface,
                              CKVRAdapter* adapter, bool tarponMode, bool serverSettings);
    ~CConfigureCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    void setChildLimits(int gpgMs, int pythonMs);

    // Where things are.
    static QString signatureDirectory();
    static QString workDirectory();
    static QString childLogFile(const QString& type);

    // The names of a task type: the program file and the chunk keys' stem ("biosActuatorZIP",
    // "localStorageActuatorZIP"); empty for another type.
    static QString programName(const QString& type);
    // The listing's whole lines that are pieces of the program (the name followed by digits
    // only), each once, in numeric order of the digits.
    static QStringList pieceKeys(const QString& listing, const QString& name);
    // The BLOB namespace a ProgramName names for the type, or empty when it is not a plain
    // word or the file piece is not the type's program; noListing: only two pieces, so nothing
    // is listed.
    static QString programNamespace(const QString& programName, const QString& type,
                                    bool& noListing);
    static QString exitCodeToErrorName(int exitCode, const QString& type);

    // The outcome of one child run.
    struct ChildRun {
        bool started = false;
        bool ended = false; // within its limit
        int exitCode = -1;
    };
    // program with arguments in workDir, standard output and error appended to logFile, in a
    // process group of its own that is killed at the limit; statusFile (when given) is the
    // child's descriptor 3.
    static ChildRun runChild(const QString& workDir, const QString& program,
                             const QStringList& arguments, const QString& logFile, int limitMs,
                             const QString& statusFile = QString());

private:
    QString taskPageName() const;
    HIntentList readTaskList();

    // --- staging run ---
    int stage();
    QString getFloppyImageUri();
    int mountFloppyImage();
    QString mountAndFindFloppyPath();
    int dismountFloppy();
    bool copySignatureFiles(const QString& floppyPath);

    // --- one task (configurecommandexecutortask.cpp) ---
    int processTask(int position);
    int configureDevice(const HSharedPtr& properties, int position);
    int fail(int position, const QString& name);
    bool prepareWorkDirectory();
    QString copyFromBlob(const QString& key, const QString& nameSpace, const QString& directory);
    // True on failure.
    bool aggregateChunks(const QString& type, const QString& directory, const QStringList& paths);
    void setTaskResult(int position, const QString& messageId, int state);

    // --- signature (configurecommandexecutorsignature.cpp); true on failure ---
    bool verifyGpgSignature(const QString& directory, const QString& fileName,
                            const QString& logFile);

    CKVRInterface* m_kvrInterface;
    CKVRAdapter* m_adapter;
    bool m_tarponMode;
    bool m_serverSettings;
    bool m_bios = false;
    bool m_localStorage = false;
    bool m_stage = false;
    QList<HSharedPtr> m_parameters;
    HIntentList m_tasks;
    int m_gpgLimitMs = kGpgLimitMs;
    int m_pythonLimitMs = kPythonLimitMs;
    // This run inserted the floppy, which it ejects on every way out.
    bool m_floppyInserted = false;
};
