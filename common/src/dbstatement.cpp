/*
 * Wraps one compiled SQLite statement: values are bound, execute() makes the first step, next()
 * moves through further rows, and the column readers look at the current row. The last SQLite
 * result code steers all of this. A failed compile or bind stays in it and makes later binds and
 * execute() fail, so a caller may bind several values and check only the execution. The handle is
 * either compiled here or adopted from the connection's cache, and is finalized on destruction
 * unless detached before.
 */
#include "dbstatement.h"

#include "dbconnection.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <atomic>
#include <cstdio>
#include <sqlite3.h>
#include <time.h>

namespace
{

// Another process may hold the write lock for a while (a long import); waiting longer than
// this means it is stuck, and the caller gets the busy error instead of hanging forever.
std::atomic<int> g_busyRetryLimitMs{60000};

// Waits 0 to 249 ms; the random length keeps competing waiters from retrying in step.
void sleepRandomly()
{
    timespec ts{0, long(QRandomGenerator::global()->bounded(250)) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

int CDBStatement::busyRetryLimit()
{
    return g_busyRetryLimitMs.load();
}

// Applies to the whole process, from the next execute() that meets a lock. Zero or less means no
// retry, since the elapsed time is never below it.
void CDBStatement::setBusyRetryLimit(int milliseconds)
{
    g_busyRetryLimitMs.store(milliseconds);
}

CDBStatement::CDBStatement() = default;

// Compiles nothing yet: prepare() or adopt() must follow before the statement can run.
CDBStatement::CDBStatement(const QString& sql, CDBConnection* connection)
    : m_sql(sql.toUtf8()), m_connection(connection)
{
}

CDBStatement::~CDBStatement()
{
    if (m_handle)
        sqlite3_finalize(m_handle);
}

sqlite3* CDBStatement::db() const
{
    return m_connection ? m_connection->handle() : nullptr;
}

// The length includes the terminating zero, which spares SQLite a copy of the text. Only the first
// statement in the text is compiled, as the tail is not asked for.
bool CDBStatement::prepare()
{
    m_resultCode =
        sqlite3_prepare_v2(db(), m_sql.constData(), m_sql.size() + 1, &m_handle, nullptr);
    return m_resultCode == SQLITE_OK;
}

void CDBStatement::adopt(sqlite3_stmt* handle)
{
    m_handle = handle;
    m_resultCode = SQLITE_OK;
    m_columnCount = 0;
}

// Ownership passes to the caller, and this object can no longer run.
sqlite3_stmt* CDBStatement::detach()
{
    sqlite3_stmt* handle = m_handle;
    m_handle = nullptr;
    if (!handle)
        return nullptr;
    sqlite3_reset(handle);
    // A reset keeps the bound values, so without this the next user of the handle could run with
    // the old ones.
    sqlite3_clear_bindings(handle);
    return handle;
}

// True for a first row and also for a statement that finishes without one; columnCount tells them
// apart. It needs the code SQLITE_OK, so it runs once per prepared statement: after a row or the
// end, a second call fails.
bool CDBStatement::execute()
{
    if (m_resultCode == SQLITE_OK && m_handle) {
        m_resultCode = sqlite3_step(m_handle);
        if (m_resultCode == SQLITE_BUSY || m_resultCode == SQLITE_LOCKED) {
            QElapsedTimer waited;
            waited.start();
            const int limit = busyRetryLimit();
            // The limit is checked before each sleep, so the wait can pass it by one sleep and one
            // step.
            while ((m_resultCode == SQLITE_BUSY || m_resultCode == SQLITE_LOCKED) &&
                   waited.elapsed() < limit) {
                sleepRandomly();
                m_resultCode = sqlite3_step(m_handle);
            }
        }
        if (m_resultCode == SQLITE_ROW) {
            m_columnCount = sqlite3_data_count(m_handle);
            return true;
        }
        if (m_resultCode == SQLITE_DONE || m_resultCode == SQLITE_OK) {
            m_columnCount = 0;
            return true;
        }
    }
    m_columnCount = 0;
    printf("Error while executing the statement  %d :: %s\n", m_resultCode, sqlite3_errmsg(db()));
    return false;
}

// Since SQLITE_OK is accepted, a loop may begin with next() and no execute(). After execute() it
// moves to the second row. Once the end is reached it keeps returning false, where another step
// would start the query again. A busy database is not retried here.
bool CDBStatement::next()
{
    if (m_resultCode != SQLITE_OK && m_resultCode != SQLITE_ROW)
        return false;
    if (!m_handle)
        return false;
    m_resultCode = sqlite3_step(m_handle);
    if (m_resultCode == SQLITE_ROW) {
        m_columnCount = sqlite3_data_count(m_handle);
        return true;
    }
    m_columnCount = 0;
    if (m_resultCode != SQLITE_DONE)
        printf("Failed getting the next row %d :: %s\n", m_resultCode, sqlite3_errmsg(db()));
    return false;
}

QString CDBStatement::errorMessage() const
{
    return QString::fromUtf8(sqlite3_errmsg(db()));
}

void CDBStatement::printError(const QString& context) const
{
    printf("%s Error %d :: %s\n", context.toLatin1().constData(), m_resultCode,
           sqlite3_errmsg(db()));
}

// Column indexes start at 0. SQLite leaves reads without a current row or outside its columns
// undefined, so the readers ask here first.
bool CDBStatement::rowColumn(int index) const
{
    return m_handle && m_resultCode == SQLITE_ROW && index >= 0 && index < m_columnCount;
}

static void setOk(bool* ok, bool value)
{
    if (ok)
        *ok = value;
}

QString CDBStatement::columnName(int index) const
{
    if (!rowColumn(index))
        return QString("");
    return QString::fromUtf8(sqlite3_column_name(m_handle, index));
}

// The text belongs to SQLite and lives no longer than the compiled statement; copy it to keep it.
const char* CDBStatement::columnNameUtf8(int index) const
{
    const char* name = rowColumn(index) ? sqlite3_column_name(m_handle, index) : nullptr;
    return name ? name : "";
}

// SQLite numbers its types from 1, so 0 means there is no such column.
int CDBStatement::columnType(int index) const
{
    return rowColumn(index) ? sqlite3_column_type(m_handle, index) : 0;
}

// ok tells a stored 0 from a missing column. An SQL NULL also reads as 0, with ok true.
int CDBStatement::columnInt(int index, bool* ok) const
{
    setOk(ok, rowColumn(index));
    return rowColumn(index) ? sqlite3_column_int(m_handle, index) : 0;
}

qint64 CDBStatement::columnInt64(int index, bool* ok) const
{
    setOk(ok, rowColumn(index));
    return rowColumn(index) ? sqlite3_column_int64(m_handle, index) : 0;
}

double CDBStatement::columnDouble(int index, bool* ok) const
{
    setOk(ok, rowColumn(index));
    return rowColumn(index) ? sqlite3_column_double(m_handle, index) : 0.0;
}

QString CDBStatement::columnText(int index, bool* ok) const
{
    setOk(ok, rowColumn(index));
    if (!rowColumn(index))
        return QString("");
    const unsigned char* text = sqlite3_column_text(m_handle, index);
    // The size is asked for after the text, because fetching the text may convert the value and
    // change its length.
    const int size = sqlite3_column_bytes(m_handle, index);
    if (!text)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(text), size);
}

QByteArray CDBStatement::columnBlob(int index, bool* ok) const
{
    setOk(ok, rowColumn(index));
    if (!rowColumn(index))
        return QByteArray();
    const void* data = sqlite3_column_blob(m_handle, index);
    const int size = sqlite3_column_bytes(m_handle, index);
    // SQL NULL and a blob of zero length both arrive here, with ok true.
    if (!data)
        return QByteArray();
    return QByteArray(static_cast<const char*>(data), size);
}

// Parameter indexes start at 1, unlike column indexes.
bool CDBStatement::bindInt(int index, int value)
{
    if (m_resultCode != SQLITE_OK || !m_handle)
        return false;
    m_resultCode = sqlite3_bind_int(m_handle, index, value);
    return m_resultCode == SQLITE_OK;
}

bool CDBStatement::bindInt64(int index, qint64 value)
{
    if (m_resultCode != SQLITE_OK || !m_handle)
        return false;
    m_resultCode = sqlite3_bind_int64(m_handle, index, value);
    return m_resultCode == SQLITE_OK;
}

bool CDBStatement::bindDouble(int index, double value)
{
    if (m_resultCode != SQLITE_OK || !m_handle)
        return false;
    m_resultCode = sqlite3_bind_double(m_handle, index, value);
    return m_resultCode == SQLITE_OK;
}

// size counts bytes, not characters. SQLITE_TRANSIENT makes SQLite copy them, so the buffer may go
// once this returns; the QString form relies on that for its local array.
bool CDBStatement::bindText(int index, const char* utf8, int size)
{
    if (m_resultCode != SQLITE_OK || !m_handle)
        return false;
    // A null pointer would bind SQL NULL; the store's texts are never NULL.
    m_resultCode =
        sqlite3_bind_text(m_handle, index, utf8 ? utf8 : "", utf8 ? size : 0, SQLITE_TRANSIENT);
    return m_resultCode == SQLITE_OK;
}

bool CDBStatement::bindText(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return bindText(index, utf8.constData(), utf8.size());
}

// A null data pointer binds SQL NULL here, unlike in bindText.
bool CDBStatement::bindBlob(int index, const void* data, int size)
{
    if (m_resultCode != SQLITE_OK || !m_handle)
        return false;
    m_resultCode = sqlite3_bind_blob(m_handle, index, data, size, SQLITE_TRANSIENT);
    return m_resultCode == SQLITE_OK;
}

// The name includes its prefix, as in ":id". An unknown name gives 0, which is no valid index, so
// binding with it fails and the statement will not execute.
int CDBStatement::parameterIndex(const QString& name) const
{
    if (m_resultCode != SQLITE_OK || !m_handle)
        return 0;
    return sqlite3_bind_parameter_index(m_handle, name.toUtf8().constData());
}
