// One SQLite connection with the statements prepared on it. Handed out by CDBConnectionPool.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QVector>

struct sqlite3;
struct sqlite3_stmt;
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
    // Row id of the last successful INSERT on this connection (0 before any).
    qint64 lastInsertRowId() const;

    // Raw interface for fixed statement texts; values belong in bound parameters. A released
    // statement is reset and kept, compiled, for the next prepare of the same text on this
    // connection (CDBStatementGuard releases it at the end of its scope).
    CDBStatement* prepare(const QString& sql);
    bool releaseStatement(CDBStatement*& statement);
    // Statements handed out and never released; the kept compiled ones stay.
    void finalizeStatements();
    void shrinkMemory();
    int statementCount() const { return m_statements.size(); }
    int cachedStatementCount() const;

    void printSqliteUsageStatistics();
    void printDatabaseUsageStatistics();
    int backupToFile(const QString& destination);

private:
    void finalizeCache();

    QString m_path;
    sqlite3* m_handle = nullptr;
    QHash<int, CDBStatement*> m_statements;
    // Idle compiled statements by text; several when the same text is in use more than once.
    QHash<QByteArray, QVector<sqlite3_stmt*>> m_cache;
    int m_cachedCount = 0;
    int m_nextStatementId = 0;
    int m_state = -1;
    int m_lastOpenResult = -1;
    mutable QMutex m_mutex;
};

using CDBConnectionPtr = QSharedPointer<CDBConnection>;

// A prepared statement released when the guard goes out of scope, on every return path.
class CDBStatementGuard
{
public:
    CDBStatementGuard(CDBConnection* connection, CDBStatement* statement)
        : m_connection(connection), m_statement(statement)
    {
    }
    CDBStatementGuard(const CDBConnectionPtr& connection, CDBStatement* statement)
        : CDBStatementGuard(connection.data(), statement)
    {
    }
    ~CDBStatementGuard() { reset(); }
    CDBStatementGuard(const CDBStatementGuard&) = delete;
    CDBStatementGuard& operator=(const CDBStatementGuard&) = delete;

    CDBStatement* get() const { return m_statement; }
    CDBStatement* operator->() const { return m_statement; }
    CDBStatement& operator*() const { return *m_statement; }
    explicit operator bool() const { return m_statement != nullptr; }
    bool operator!() const { return m_statement == nullptr; }
    // Releases the statement held and takes the next one (if any) on the same connection.
    void reset(CDBStatement* next = nullptr)
    {
        if (m_statement && m_connection)
            m_connection->releaseStatement(m_statement);
        m_statement = next;
    }

private:
    CDBConnection* m_connection;
    CDBStatement* m_statement;
};
