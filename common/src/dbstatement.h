// One prepared SQLite statement and its current result row. Owned by the connection that
// prepared it; callers release it through CDBConnection::releaseStatement.
#pragma once

#include <QByteArray>
#include <QString>

struct sqlite3;
struct sqlite3_stmt;
class CDBConnection;

class CDBStatement
{
public:
    CDBStatement();
    CDBStatement(const QString& sql, CDBConnection* connection);
    ~CDBStatement();

    CDBStatement(const CDBStatement&) = delete;
    CDBStatement& operator=(const CDBStatement&) = delete;

    bool prepare();
    // Takes a compiled statement of the same text (reset, no bindings) instead of compiling.
    void adopt(sqlite3_stmt* handle);
    // Gives the compiled statement up (reset, bindings cleared) when it compiled; null
    // otherwise. The statement is then empty.
    sqlite3_stmt* detach();
    const QByteArray& sql() const { return m_sql; }
    // First step; waits out a busy or locked database for a bounded time.
    bool execute();
    bool next();

    int columnCount() const { return m_columnCount; }
    int resultCode() const { return m_resultCode; }
    QString errorMessage() const;
    void printError(const QString& context) const;

    QString columnName(int index) const;
    // The same name as SQLite keeps it, valid until the statement is compiled again.
    const char* columnNameUtf8(int index) const;
    int columnType(int index) const;
    int columnInt(int index, bool* ok = nullptr) const;
    qint64 columnInt64(int index, bool* ok = nullptr) const;
    double columnDouble(int index, bool* ok = nullptr) const;
    QString columnText(int index, bool* ok = nullptr) const;
    QByteArray columnBlob(int index, bool* ok = nullptr) const;

    bool bindInt(int index, int value);
    bool bindInt64(int index, qint64 value);
    bool bindDouble(int index, double value);
    bool bindText(int index, const char* utf8, int size);
    bool bindText(int index, const QString& text);
    bool bindBlob(int index, const void* data, int size);
    int parameterIndex(const QString& name) const;

    int id() const { return m_id; }
    void setId(int id) { m_id = id; }
    sqlite3_stmt* handle() const { return m_handle; }

    // How long execute keeps retrying a busy or locked database (milliseconds).
    static int busyRetryLimit();
    static void setBusyRetryLimit(int milliseconds);

private:
    bool rowColumn(int index) const;
    sqlite3* db() const;

    QByteArray m_sql;
    sqlite3_stmt* m_handle = nullptr;
    CDBConnection* m_connection = nullptr;
    int m_id = 0;
    int m_resultCode = 0;
    int m_columnCount = 0;
};
