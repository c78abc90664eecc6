#include "kormgranularupdate.h"

#include "logger.h"

CKormGranularUpdate::CKormGranularUpdate(const QStringList& existingFiles,
                                         CWZKORMMetadata* metadata)
    : QThread(nullptr), m_existingFiles(existingFiles), m_metadata(metadata)
{
}

CKormGranularUpdate::~CKormGranularUpdate()
{
    // The owner joins the thread before it destroys it; this only covers an early return.
    stop();
    wait();
}

void CKormGranularUpdate::stop()
{
    QMutexLocker lock(&m_mutex);
    if (m_stop)
        return;
    // Logged before the wake-up, so it always precedes the watcher's own last lines.
    ZUVO_LOG_INFO(QStringLiteral("Stopped File Watcher"));
    m_stop = true;
    m_wake.wakeAll();
}

bool CKormGranularUpdate::isStopped() const
{
    QMutexLocker lock(&m_mutex);
    return m_stop;
}

int CKormGranularUpdate::passes() const
{
    QMutexLocker lock(&m_mutex);
    return m_passes;
}

void CKormGranularUpdate::pass()
{
    QMutexLocker lock(&m_mutex);
    ++m_passes;
}

void CKormGranularUpdate::run()
{
    for (;;) {
        {
            QMutexLocker lock(&m_mutex);
            if (!m_stop)
                m_wake.wait(&m_mutex, kPollMs);
        }
        const bool last = isStopped();
        pass();
        if (last)
            break;
    }
    ZUVO_LOG_INFO(QStringLiteral("File watcher ended"));
}
