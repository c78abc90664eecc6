/*
 * Opens a SQLite file with owner-only access and lends out statements compiled on it. A prepared
 * statement is registered under an id and stays the connection's property; on release its compiled
 * handle moves to a cache keyed by SQL text, where the next prepare of that text finds it. A mutex
 * covers preparing and releasing. Closing finalizes the lent and the cached handles first, because
 * SQLite refuses to close a connection that still has some.
 */
#include "dbconnection.h"

#include "dbstatement.h"

#include <QFile>
#include <QMutexLocker>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

// The store holds credentials: a file SQLite creates would take the process umask (often
// 0644) and stay readable until the chmod after the open. Creating it ourselves with 0600
// closes that window; SQLite gives the -wal and -shm files the database file's mode.
// Paths that name no file of their own (an in-memory database, a URI).
bool namesFile(const QByteArray& path)
{
    return !path.isEmpty() && path != ":memory:" && !path.startsWith("file:");
}

void createPrivately(const QByteArray& path)
{
    if (!namesFile(path))
        return;
    // O_EXCL makes this a no-op for an existing file, whose content must stay. A failure is not
    // reported here, as the SQLite open that follows meets the same path and gives the error.
    // SQLite takes the empty file for a new database.
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

// Companions left by an earlier run with a wider mode are narrowed as well.
void restrictCompanions(const QByteArray& path)
{
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const QByteArray companion = path + suffix;
        if (::access(companion.constData(), F_OK) == 0)
            ::chmod(companion.constData(), 0600);
    }
}

// Compiled statements kept per connection; the store uses a few dozen distinct texts.
constexpr int kMaxCachedStatements = 256;

// op goes to SQLite unchanged as the number of the counter to read, so number and label must be
// kept paired.
struct Counter {
    int op;
    const char* label;
};

void printCounter(const char* label, int current, int highest)
{
    printf("%s :: pCurrent=%d , Max reached = %d\n", label, current, highest);
}

} // namespace

CDBConnection::CDBConnection() : m_path("") {}

CDBConnection::CDBConnection(const QString& path) : m_path(path) {}

// Shrinking needs a prepared statement, so it comes before the close. On a connection that never
// opened, prepare returns null and both steps do nothing to the database.
CDBConnection::~CDBConnection()
{
    shrinkMemory();
    close();
}

// Fails on an empty path and on a connection that is already open, which keeps the existing handle
// from being overwritten and lost.
bool CDBConnection::open()
{
    if (m_path.isEmpty())
        return false;
    if (m_state != -1)
        return false;
    const QByteArray path = m_path.toUtf8();
    createPrivately(path);
    const int rc = sqlite3_open_v2(path.constData(), &m_handle, kOpenFlags, nullptr);
    m_lastOpenResult = rc;
    if (rc != SQLITE_OK) {
        printf("ERROR %d :: %s\n", rc, m_handle ? sqlite3_errmsg(m_handle) : sqlite3_errstr(rc));
        // A failed open still allocates a handle; free it and stay closed, so that this
        // connection prepares nothing and is never pooled.
        sqlite3_close(m_handle);
        m_handle = nullptr;
        return false;
    }
    // rc is SQLITE_OK here, so the state becomes 0, the value inTransaction() tests for; -1 means
    // closed.
    m_state = rc;
    if (namesFile(path)) {
        const int changed = ::chmod(path.constData(), 0600);
        if (changed != 0)
            printf("Failed to change permissions on wzkorm.pdb to read-only. error: %d", changed);
        restrictCompanions(path);
    }
    return true;
}

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, so zero means a
// transaction is open.
bool CDBConnection::inTransaction() const
{
    return m_state == 0 && m_handle && sqlite3_get_autocommit(m_handle) == 0;
}

int CDBConnection::changes() const
{
    return m_handle ? sqlite3_changes(m_handle) : 0;
}

qint64 CDBConnection::lastInsertRowId() const
{
    return m_handle ? sqlite3_last_insert_rowid(m_handle) : 0;
}

// Null only when the connection is closed. SQL that does not compile still yields a statement,
// which carries the error code and fails when executed. The caller gives the result back through
// releaseStatement and does not delete it.
CDBStatement* CDBConnection::prepare(const QString& sql)
{
    if (m_state == -1) {
        printf("ERROR :: Database not yet initialized");
        return nullptr;
    }
    QMutexLocker lock(&m_mutex);
    auto* statement = new CDBStatement(sql, this);
    statement->setId(++m_nextStatementId);
    // take() returns null for an id not in use, and deleting null does nothing; an entry still
    // under this id would otherwise be dropped from the table without being freed.
    delete m_statements.take(statement->id());
    m_statements.insert(statement->id(), statement);
    auto cached = m_cache.find(statement->sql());
    if (cached != m_cache.end() && !cached->isEmpty()) {
        // The handle leaves the cache while in use, so two live statements with the same text
        // never share one cursor or one set of bindings.
        statement->adopt(cached->takeLast());
        --m_cachedCount;
        if (cached->isEmpty())
            m_cache.erase(cached);
    } else {
        statement->prepare();
    }
    return statement;
}

int CDBConnection::cachedStatementCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_cachedCount;
}

void CDBConnection::finalizeCache()
{
    for (const QVector<sqlite3_stmt*>& handles : qAsConst(m_cache))
        for (sqlite3_stmt* handle : handles)
            sqlite3_finalize(handle);
    m_cache.clear();
    m_cachedCount = 0;
}

// The id is read from the statement, so the pointer must still be alive. Ids start at 1 on every
// connection; comparing the pointer as well rejects a statement of another connection that has the
// same id.
bool CDBConnection::releaseStatement(CDBStatement*& statement)
{
    QMutexLocker lock(&m_mutex);
    if (!statement || m_state == -1) {
        printf("ERROR :: Database not yet initialized");
        return false;
    }
    auto it = m_statements.find(statement->id());
    if (it == m_statements.end() || it.value() != statement)
        return false;
    m_statements.erase(it);
    // Compiling costs more than running most of the store's statements: keep it, reset.
    if (m_cachedCount < kMaxCachedStatements) {
        // Detaching comes before the delete, whose destructor would finalize the handle. With 256
        // handles cached this is skipped, and the delete frees the compiled form too.
        if (sqlite3_stmt* handle = statement->detach()) {
            m_cache[statement->sql()].append(handle);
            ++m_cachedCount;
        }
    }
    delete statement;
    statement = nullptr;
    return true;
}

// Pointers handed out earlier dangle after this, so a guard that still holds one must not outlive
// the call.
void CDBConnection::finalizeStatements()
{
    if (m_state == -1)
        return;
    qDeleteAll(m_statements);
    m_statements.clear();
}

void CDBConnection::shrinkMemory()
{
    CDBStatementGuard statement(this, prepare("PRAGMA shrink_memory"));
    if (statement && !statement->execute())
        printf("Warning :: Failed to shrink memory");
}

// When SQLite reports busy, for instance because of an unfinished backup, handle and state are
// kept: the connection still counts as open and close() can be called again. The lent statements
// and the cache are gone by then in either case.
bool CDBConnection::close()
{
    if (m_state == -1)
        return true;
    qDeleteAll(m_statements);
    m_statements.clear();
    finalizeCache();
    const int rc = sqlite3_close(m_handle);
    if (rc == SQLITE_BUSY) {
        printf("Warning :: Sqlite database at %s is busy. Please try again.\n",
               m_path.toLatin1().constData());
        return false;
    }
    if (rc == SQLITE_OK) {
        m_handle = nullptr;
        m_state = -1;
        return true;
    }
    printf("ERROR %d :: %s\n", rc, sqlite3_errmsg(m_handle));
    return false;
}

void CDBConnection::printSqliteUsageStatistics()
{
    static const Counter counters[] = {
        {0, "Memory used"},  {1, "Pagecache used"},   {2, "Pagecache overflow"},
        {3, "Scratch used"}, {4, "Scratch overflow"}, {5, "Malloc size"},
        {6, "Parser stack"}, {7, "Pagecache size"},   {8, "Scratch size"},
        {9, "Malloc count"},
    };
    printf("SQLlite usage statistics\n");
    printf("---------------------------\n");
    for (const Counter& c : counters) {
        int current = 0;
        int highest = 0;
        // These counters cover the whole process, unlike the per-connection ones below. The last
        // argument 0 leaves the recorded maximum as it is.
        sqlite3_status(c.op, &current, &highest, 0);
        printCounter(c.label, current, highest);
    }
}

void CDBConnection::printDatabaseUsageStatistics()
{
    if (m_state == -1) {
        printf("Database not yet initialized");
        return;
    }
    static const Counter counters[] = {
        {0, "Lookaside used"},      {1, "Cache used"},    {2, "Schema overflow"},
        {3, "Statements used"},     {4, "Lookaside hit"}, {5, "Lookaside miss size"},
        {6, "Lookaside miss full"}, {7, "Cache hit"},     {8, "Cache miss"},
        {9, "Cache write"},
    };
    printf("Database usage statistics for file %s\n", m_path.toLatin1().constData());
    printf("-----------------------------------------\n");
    for (const Counter& c : counters) {
        int current = 0;
        int highest = 0;
        sqlite3_db_status(m_handle, c.op, &current, &highest, 0);
        printCounter(c.label, current, highest);
    }
}

// Returns an SQLite result code, SQLITE_OK on success. An existing destination has its database
// content replaced by the copy.
int CDBConnection::backupToFile(const QString& destination)
{
    if (destination.isEmpty())
        return SQLITE_ERROR;
    if (!m_handle)
        return SQLITE_MISUSE;
    const QByteArray path = destination.toUtf8();
    // The copy holds the same records as the store; it gets the store's mode.
    createPrivately(path);
    sqlite3* target = nullptr;
    int rc = sqlite3_open(path.constData(), &target);
    if (rc == SQLITE_OK) {
        ::chmod(path.constData(), 0600);
        sqlite3_backup* backup = sqlite3_backup_init(target, "main", m_handle, "main");
        if (backup) {
            // -1 copies all remaining pages in one step.
            sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
        }
        // SQLite leaves an error from starting, stepping or finishing the backup on the target
        // connection, so this one code covers all three.
        rc = sqlite3_errcode(target);
    }
    // A failed open may also have allocated a handle; closing null is harmless.
    sqlite3_close(target);
    return rc;
}
