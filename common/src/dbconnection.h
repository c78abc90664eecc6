// One SQLite connection with the statements prepared on it. Handed out by CDBConnectionPool.
#pragma once

#include <QHash>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

struct sqlite3;
class CDBStatement;

class CDBConnection
{
public:
    CDBConnection();
    explicit CDBConnection(const QString& path);
    virtual ~CDBConnection();

    CDBConnection(const CDBConnection&) = delete;
    CDBConnection& operator=(const CDBConnection&) = delete;

    void setPath(const QString& path) { m_path = path; }
    QString path() const { return m_path; }

    bool open();
    bool isOpen() const { return m_state != -1; }
    bool close();
    sqlite3* handle() const { return m_handle; }
    // SQLite's result of the last open attempt (-1 before any).
    int lastOpenResult() const { return m_lastOpenResult; }
    // True while a transaction begun on this connection is neither committed nor rolled back.
    bool inTransaction() const;
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    int changes() const;

    // Raw interface for fixed statement texts; values belong in bound parameters.
    CDBStatement* prepare(const QString& sql);
    bool releaseStatement(CDBStatement*& statement);
    void finalizeStatements();
    void shrinkMemory();
    int statementCount() const { return m_statements.size(); }

    void printSqliteUsageStatistics();
    void printDatabaseUsageStatistics();
    int backupToFile(const QString& destination);

private:
    QString m_path;
    sqlite3* m_handle = nullptr;
    QHash<int, CDBStatement*> m_statements;
    int m_nextStatementId = 0;
    int m_state = -1;
    int m_lastOpenResult = -1;
    QMutex m_mutex;
};

using CDBConnectionPtr = QSharedPointer<CDBConnection>;
