#include "dbconnectionpool.h"

#include "dbstatement.h"

#include <QMutexLocker>
#include <cstdio>

namespace
{

// Runs a PRAGMA that sets a value; a statement that could not be built is no failure here
// (the read-back that follows decides).
bool runSetting(const CDBConnectionPtr& connection, const char* sql)
{
    CDBStatementGuard statement(connection, connection->prepare(sql));
    if (!statement)
        return true;
    return statement->execute();
}

// Runs a PRAGMA that reads a value and compares its first column (lower-cased) with the
// expected text; a result without columns is taken as it is.
bool checkSetting(const CDBConnectionPtr& connection, const char* sql, const QString& expected,
                  bool noColumnOk)
{
    CDBStatementGuard statement(connection, connection->prepare(sql));
    if (!statement || !statement->execute())
        return false;
    bool result = noColumnOk;
    if (statement->columnCount() >= 1) {
        bool ok = false;
        const QString value = statement->columnText(0, &ok);
        result = ok && value.toLower() == expected;
    }
    return result;
}

} // namespace

CDBConnectionPool::CDBConnectionPool() = default;

CDBConnectionPool::~CDBConnectionPool() = default;

CDBConnectionPool& CDBConnectionPool::instance()
{
    static CDBConnectionPool pool;
    return pool;
}

void CDBConnectionPool::setDatabasePath(const QString& path)
{
    {
        QMutexLocker lock(&m_mutex);
        m_path = path;
        // A connection opened on another file must never serve this one.
        for (auto it = m_idle.begin(); it != m_idle.end();) {
            if ((*it)->path() != path)
                it = m_idle.erase(it);
            else
                ++it;
        }
    }
    if (!initialize())
        printf("Failed to enable WAL journal mode\n");
}

QString CDBConnectionPool::databasePath() const
{
    QMutexLocker lock(&m_mutex);
    return m_path;
}

bool CDBConnectionPool::initialize()
{
    CDBConnectionPtr connection = acquireConnection();
    if (!connection)
        return false;
    // The connection is dropped, not pooled: the cache size is its own.
    if (!runSetting(connection, "PRAGMA journal_mode = WAL"))
        return false;
    if (!checkSetting(connection, "PRAGMA journal_mode", "wal", true))
        return false;
    if (!runSetting(connection, "PRAGMA cache_size = 10000"))
        return false;
    return checkSetting(connection, "PRAGMA cache_size", "10000", true);
}

CDBConnectionPtr CDBConnectionPool::acquireConnection()
{
    QMutexLocker lock(&m_mutex);
    while (!m_idle.isEmpty()) {
        CDBConnectionPtr connection = m_idle.takeFirst();
        if (connection->path() == m_path && connection->isOpen())
            return connection;
    }
    CDBConnectionPtr connection(new CDBConnection(m_path));
    connection->open();
    return connection;
}

void CDBConnectionPool::releaseConnection(const CDBConnectionPtr& connection, bool discard)
{
    if (discard || !connection)
        return;
    QMutexLocker lock(&m_mutex);
    // Only connections that opened on the current file are kept.
    if (!connection->isOpen() || connection->path() != m_path)
        return;
    // The compiled statements stay with the connection for its next holder; only the ones a
    // holder never released go. (Shrinking SQLite's memory on every return cost more than
    // the statements it freed.)
    connection->finalizeStatements();
    if (connection->inTransaction()) {
        // A failed COMMIT leaves its transaction open; it must not reach the next holder.
        CDBStatementGuard rollback(connection, connection->prepare("ROLLBACK"));
        if (rollback)
            rollback->execute();
        rollback.reset();
        if (connection->inTransaction())
            return;
    }
    m_idle.append(connection);
}

void CDBConnectionPool::reset()
{
    QMutexLocker lock(&m_mutex);
    m_path.clear();
    m_idle.clear();
}

int CDBConnectionPool::idleCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_idle.size();
}
