// The pool of SQLite connections to one database file. instance() is the agent's store; a
// caller that works on another database file (the baseline's) keeps a pool of its own.
#pragma once

#include "dbconnection.h"

#include <QList>
#include <QMutex>
#include <QString>

class CDBConnectionPool
{
public:
    CDBConnectionPool();
    virtual ~CDBConnectionPool();

    CDBConnectionPool(const CDBConnectionPool&) = delete;
    CDBConnectionPool& operator=(const CDBConnectionPool&) = delete;

    static CDBConnectionPool& instance();

    void setDatabasePath(const QString& path);
    QString databasePath() const;
    bool initialize();

    // Never null: without a usable database the connection is closed and prepares nothing.
    CDBConnectionPtr acquireConnection();
    void releaseConnection(const CDBConnectionPtr& connection, bool discard = false);
    void reset();

    int idleCount() const;

private:
    QList<CDBConnectionPtr> m_idle;
    QString m_path;
    mutable QMutex m_mutex;
};

// A connection of a pool, handed back when the guard goes out of scope (dropped instead of
// kept when discard is set), on every return path.
class CDBPooledConnection
{
public:
    explicit CDBPooledConnection(CDBConnectionPool& pool, bool discard = false)
        : m_pool(pool), m_connection(pool.acquireConnection()), m_discard(discard)
    {
    }
    ~CDBPooledConnection() { m_pool.releaseConnection(m_connection, m_discard); }
    CDBPooledConnection(const CDBPooledConnection&) = delete;
    CDBPooledConnection& operator=(const CDBPooledConnection&) = delete;

    const CDBConnectionPtr& get() const { return m_connection; }
    operator const CDBConnectionPtr&() const { return m_connection; }
    CDBConnection* operator->() const { return m_connection.data(); }
    explicit operator bool() const { return !m_connection.isNull(); }
    bool operator!() const { return m_connection.isNull(); }

private:
    CDBConnectionPool& m_pool;
    CDBConnectionPtr m_connection;
    bool m_discard;
};
