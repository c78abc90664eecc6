// The update manager's progress watcher: a thread that lives for one run of the tool. It wakes
// every 10 s while the tool runs; once told to stop it makes its last pass and ends at once
// rather than at its next wake-up, so the run that waits for it is not held up.
#pragma once

#include <QMutex>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

class CWZKORMMetadata;

class CKormGranularUpdate : public QThread
{
public:
    static constexpr int kPollMs = 10000;

    // existingFiles: the execution-details files already in the tool's log directory.
    CKormGranularUpdate(const QStringList& existingFiles, CWZKORMMetadata* metadata);
    ~CKormGranularUpdate() override;

    // Sets the stop flag and wakes the watcher; "Stopped File Watcher".
    void stop();
    bool isStopped() const;
    // Passes made so far (the last one included once the thread has ended).
    int passes() const;

protected:
    void run() override;

private:
    // One look at the tool's log directory; relaying the codes comes with the full watcher.
    void pass();

    const QStringList m_existingFiles;
    CWZKORMMetadata* m_metadata;
    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    bool m_stop = false;
    int m_passes = 0;
};
