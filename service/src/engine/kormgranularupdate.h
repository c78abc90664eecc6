// The update manager's progress watcher: a thread that lives for one run of the tool. Every
// 10 s it looks at the tool's execution-details file and relays each new node or baseline
// status code to AdditionalMessageIDs. Once told to stop it makes its last pass and ends at
// once rather than at its next wake-up, so the run that waits for it is not held up.
#pragma once

#include "hintent.h"

#include <QDateTime>
#include <QStringList>
#include <QThread>

#include <atomic>

class CWZKORMMetadata;

class CKormGranularUpdate : public QThread
{
public:
    static constexpr int kPollMs = 10000;
    // The period is slept in slices so that a stop ends it within one slice.
    static constexpr int kSliceMs = 100;
    static const QString kLogDirectory;
    static const QString kFilePattern;

    // existingFiles: the execution-details files already in the tool's log directory.
    CKormGranularUpdate(const QStringList& existingFiles, CWZKORMMetadata* metadata);
    ~CKormGranularUpdate() override;

    // Sets the stop flag, which also ends the present wait; "Stopped File Watcher".
    void stop();
    bool isStopped() const;
    // Looks made so far (the last pass included once the thread has ended).
    int passes() const;

    // Full path of the newest execution-details file; empty when there is none.
    static QString findExecutionDetails();

    // One look at the execution details as read from the watched file (null: not readable):
    // a new node status is relayed, else a new baseline status.
    void readStatus(const HSharedPtr& root);

protected:
    void run() override;

private:
    // Reads watchedFile when its modification time is later than lastRead.
    void readIfChanged(QDateTime& lastRead);
    void readStatusFile();
    bool readNodeStatus(const HSharedPtr& root);
    bool readBaselineStatus(const HSharedPtr& root);
    void record(const QString& code, const QString& args, bool hasArgs);

    QString m_watchedFile;
    std::atomic<bool> m_stopRequested{false};
    QString m_lastBaselineStatus;
    QString m_lastNodeStatus;
    QString m_lastNodeArgs;
    const QStringList m_existingFiles;
    CWZKORMMetadata* m_metadata;
    std::atomic<int> m_passes{0};
};
