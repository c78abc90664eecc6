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
