// The connection pool, connections and statements over a real database file.
#include "dbconnectionpool.h"
#include "dbstatement.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace
{

// Exercises the connection pool, its connections and their statements on real SQLite files in a
// temporary directory made anew for each test. The usual path is to set the database path on the
// shared pool, acquire a connection, prepare and execute a statement, read its columns, and
// release the statement before the connection. The pool outlives a single test, so it is reset
// after each one. What the layer prints is checked by capturing standard output around the calls.
class DBLayer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // directory that was not created.
        ASSERT_TRUE(dir.isValid());
        path = dir.path() + "/zuvo.pdb";
    }
    // Runs before the fixture's members are destroyed, so the pool is reset while the directory
    // with the database still exists.
    void TearDown() override { CDBConnectionPool::instance().reset(); }

    // For statements whose rows nobody reads. The fatal check leaves only this helper: after a
    // failed prepare the calling test carries on.
    static void run(const CDBConnectionPtr& c, const char* sql)
    {
        CDBStatement* s = c->prepare(sql);
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->execute()) << sql;
        c->releaseStatement(s);
    }

    QTemporaryDir dir;
    QString path;
};

mode_t modeOf(const QString& file)
{
    struct stat st {
    };
    // A failed stat must not pass as a mode. Real results are masked to at most 0777, so 07777
    // matches none of them.
    if (::stat(file.toUtf8().constData(), &st) != 0)
        return 07777;
    return st.st_mode & 0777;
}

} // namespace

TEST_F(DBLayer, DatabaseFileAndCompanionsAreNeverReadableByOthers)
{
    const mode_t old = umask(0); // the widest creation mode a process could have
    CDBConnectionPool::instance().setDatabasePath(path);
    CDBConnectionPtr c = CDBConnectionPool::instance().acquireConnection();
    run(c, "CREATE TABLE t (v TEXT)");
    run(c, "INSERT INTO t VALUES ('secret')");
    // The mask belongs to the whole process. The backup below is made under the restored one; with
    // a usual 022, plain creation would give 0644, so 0600 still proves something there.
    umask(old);
    EXPECT_EQ(modeOf(path), 0600u);
    // SQLite removes these two files when the last connection closes, so they are examined while c
    // is held.
    ASSERT_TRUE(QFileInfo::exists(path + "-wal"));
    EXPECT_EQ(modeOf(path + "-wal"), 0600u);
    EXPECT_EQ(modeOf(path + "-shm"), 0600u);

    CDBStatement* s = c->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(s && s->execute());
    EXPECT_EQ(s->columnText(0), "wal");
    c->releaseStatement(s);

    const QString copy = dir.path() + "/copy.pdb";
    // A status code with 0 for success, unlike the bool results of the statement calls. A null
    // file name gives 1.
    EXPECT_EQ(c->backupToFile(copy), 0);
    EXPECT_EQ(modeOf(copy), 0600u);
    EXPECT_EQ(c->backupToFile(QString()), 1);
}

TEST_F(DBLayer, PoolReusesConnectionsInReleaseOrder)
{
    CDBConnectionPool& pool = CDBConnectionPool::instance();
    pool.setDatabasePath(path);
    CDBConnectionPtr a = pool.acquireConnection();
    CDBConnectionPtr b = pool.acquireConnection();
    ASSERT_NE(a, b);
    pool.releaseConnection(a, false);
    pool.releaseConnection(b, false);
    // Idle connections form a queue: a went in first and comes out first, where a stack would give
    // b.
    EXPECT_EQ(pool.acquireConnection(), a);
    EXPECT_EQ(pool.acquireConnection(), b);

    // Discarded: not pooled, and its statements live until it goes.
    CDBStatement* open = b->prepare("SELECT 1");
    pool.releaseConnection(b, true);
    EXPECT_EQ(pool.idleCount(), 0);
    EXPECT_EQ(b->statementCount(), 1);
    // The test's own pointer keeps the discarded connection alive, so its statement can still be
    // released through it.
    b->releaseStatement(open);
}

TEST_F(DBLayer, PoolOnlyHandsOutConnectionsToTheCurrentFile)
{
    CDBConnectionPool& pool = CDBConnectionPool::instance();
    pool.setDatabasePath(path);
    // Leaves exactly one idle connection, so the later count of 0 can only come from the change of
    // path.
    pool.releaseConnection(pool.acquireConnection(), false);
    ASSERT_EQ(pool.idleCount(), 1);

    const QString other = dir.path() + "/other.pdb";
    pool.setDatabasePath(other);
    EXPECT_EQ(pool.idleCount(), 0);
    CDBConnectionPtr c = pool.acquireConnection();
    EXPECT_EQ(c->path(), other);

    // A connection of the old file handed back late is not kept either.
    CDBConnectionPtr stale(new CDBConnection(path));
    // Open and without a transaction, so its path is the only reason for not keeping it.
    ASSERT_TRUE(stale->open());
    pool.releaseConnection(stale, false);
    EXPECT_EQ(pool.idleCount(), 0);
}

TEST_F(DBLayer, UnusableDatabaseGivesClosedConnectionThatIsNeverPooled)
{
    CDBConnectionPool& pool = CDBConnectionPool::instance();
    CaptureStdout();
    // SQLite does not create missing directories, so the open fails with code 14. The messages
    // appear before any acquire, because setting the path already tries to switch the file to WAL.
    pool.setDatabasePath(dir.path() + "/missing/dir/zuvo.pdb");
    const std::string setup = GetCapturedStdout();
    EXPECT_THAT(setup, HasSubstr("ERROR 14 :: unable to open database file\n"));
    EXPECT_THAT(setup, HasSubstr("Failed to enable WAL journal mode\n"));

    CaptureStdout();
    CDBConnectionPtr c = pool.acquireConnection();
    // The pointer is set even when the open failed, so callers have to ask isOpen() rather than
    // test for null.
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->isOpen());
    EXPECT_EQ(c->prepare("SELECT 1"), nullptr);
    pool.releaseConnection(c, false);
    EXPECT_EQ(pool.idleCount(), 0);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("ERROR :: Database not yet initialized"));

    pool.reset();
    CaptureStdout();
    CDBConnectionPtr none = pool.acquireConnection();
    EXPECT_FALSE(none->isOpen());
    EXPECT_EQ(none->prepare("SELECT 1"), nullptr);
    // Compared in full: acquiring without a path and preparing on the closed connection print this
    // message once between them.
    EXPECT_EQ(GetCapturedStdout(), "ERROR :: Database not yet initialized");
}

TEST_F(DBLayer, JournalModeOtherThanWalIsReported)
{
    CaptureStdout();
    // An in-memory database opens normally but cannot use WAL, so the journal line comes without
    // an error line before it.
    CDBConnectionPool::instance().setDatabasePath(":memory:");
    EXPECT_EQ(GetCapturedStdout(), "Failed to enable WAL journal mode\n");
    EXPECT_EQ(CDBConnectionPool::instance().databasePath(), ":memory:");
}

TEST_F(DBLayer, ConnectionWithOpenTransactionIsRolledBackBeforeReuse)
{
    CDBConnectionPool& pool = CDBConnectionPool::instance();
    pool.setDatabasePath(path);
    CDBConnectionPtr c = pool.acquireConnection();
    run(c, "CREATE TABLE t (v TEXT)");
    run(c, "BEGIN");
    run(c, "INSERT INTO t VALUES ('x')");
    ASSERT_TRUE(c->inTransaction());
    pool.releaseConnection(c, false); // as after a COMMIT that failed
    CDBConnectionPtr again = pool.acquireConnection();
    // The same object comes back: an open transaction is ended and does not cost the connection
    // its place in the pool.
    EXPECT_EQ(again, c);
    EXPECT_FALSE(again->inTransaction());
    CDBStatement* s = again->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(s && s->execute());
    // The table was created before BEGIN and stays; only the insert is undone.
    EXPECT_EQ(s->columnInt(0), 0);
    again->releaseStatement(s);
}

TEST_F(DBLayer, StatementReadersBindersAndReleaseFollowTheirRules)
{
    CDBConnectionPool::instance().setDatabasePath(path);
    CDBConnectionPtr c = CDBConnectionPool::instance().acquireConnection();
    run(c, "CREATE TABLE t (i INTEGER, d DOUBLE, s TEXT, b BLOB)");
    CDBStatement* ins = c->prepare("INSERT INTO t VALUES (:i, ?2, ?3, ?4)");
    ASSERT_TRUE(ins);
    // The named parameter stands first and takes index 1, so the numbered ones go on from ?2.
    EXPECT_EQ(ins->parameterIndex(":i"), 1);
    // The values are picked to show losses: 2^40 does not fit in 32 bits, 0.25 is exact in binary,
    // the text has two-byte characters and the blob starts with a zero byte.
    EXPECT_TRUE(ins->bindInt64(1, 1LL << 40));
    EXPECT_TRUE(ins->bindDouble(2, 0.25));
    EXPECT_TRUE(ins->bindText(3, QString::fromUtf8("gr\xc3\xbc\xc3\x9f")));
    EXPECT_TRUE(ins->bindBlob(4, "\0\1", 2));
    EXPECT_TRUE(ins->execute());
    c->releaseStatement(ins);
    run(c, "INSERT INTO t VALUES (NULL, NULL, NULL, NULL)");

    CDBStatement* sel = c->prepare("SELECT i, d, s, b FROM t ORDER BY rowid");
    ASSERT_TRUE(sel && sel->execute());
    bool ok = false;
    EXPECT_EQ(sel->columnCount(), 4);
    EXPECT_EQ(sel->columnName(2), "s");
    EXPECT_EQ(sel->columnInt64(0, &ok), 1LL << 40);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sel->columnDouble(1, &ok), 0.25);
    EXPECT_EQ(sel->columnText(2, &ok), QString::fromUtf8("gr\xc3\xbc\xc3\x9f"));
    EXPECT_EQ(sel->columnBlob(3, &ok), QByteArray("\0\1", 2));
    EXPECT_EQ(sel->columnText(4, &ok), "");
    EXPECT_FALSE(ok) << "index equal to the column count";
    // execute() already stands on the first row, so the first next() moves to the second.
    ASSERT_TRUE(sel->next());
    EXPECT_TRUE(sel->columnText(2, &ok).isNull());
    EXPECT_TRUE(ok) << "SQL NULL reads as a null text";
    CaptureStdout();
    EXPECT_FALSE(sel->next());
    // A bare sqlite3_step after the end would start the query over; here the end holds on repeated
    // calls.
    EXPECT_FALSE(sel->next());
    EXPECT_EQ(sel->columnInt(0, &ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetCapturedStdout(), "") << "the end of the rows is silent";
    c->releaseStatement(sel);

    CDBStatement* bad = c->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
    // The statement has four parameters, so index 7 is out of range. The error is kept, and
    // execute() reports it as code 25.
    EXPECT_FALSE(bad->bindInt(7, 1));
    EXPECT_FALSE(bad->bindInt(1, 1)) << "a failed bind blocks the later ones";
    CaptureStdout();
    EXPECT_FALSE(bad->execute());
    EXPECT_EQ(GetCapturedStdout(),
              "Error while executing the statement  25 :: column index out of range\n");
    EXPECT_TRUE(c->releaseStatement(bad));
    // Releasing also clears the caller's pointer, which is why the second release sees null and
    // returns false.
    EXPECT_EQ(bad, nullptr);
    CaptureStdout();
    EXPECT_FALSE(c->releaseStatement(bad));
    EXPECT_EQ(GetCapturedStdout(), "ERROR :: Database not yet initialized");
    EXPECT_EQ(c->statementCount(), 0);
}

TEST_F(DBLayer, CloseReportsBusyWhileARawStatementIsOpen)
{
    CDBConnection c(path);
    ASSERT_TRUE(c.open());
    sqlite3_stmt* raw = nullptr;
    // Prepared on the raw handle, so the connection does not know of it and cannot finalize it
    // before closing.
    ASSERT_EQ(sqlite3_prepare_v2(c.handle(), "SELECT 1", -1, &raw, nullptr), SQLITE_OK);
    CaptureStdout();
    EXPECT_FALSE(c.close());
    EXPECT_EQ(GetCapturedStdout(), "Warning :: Sqlite database at " + path.toStdString() +
                                       " is busy. Please try again.\n");
    // A refused close leaves the connection usable, and it can be tried again once the statement
    // is gone.
    EXPECT_TRUE(c.isOpen());
    sqlite3_finalize(raw);
    EXPECT_TRUE(c.close());
    EXPECT_FALSE(c.isOpen());
}

// The busy wait has an end: a lock held longer than the limit gives the busy error.
TEST_F(DBLayer, BusyRetryGivesUpAfterItsLimit)
{
    CDBConnectionPool::instance().setDatabasePath(path);
    CDBConnectionPtr c = CDBConnectionPool::instance().acquireConnection();
    run(c, "CREATE TABLE t (v TEXT)");

    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const QByteArray file = path.toUtf8();
    // The lock needs a second process with its own SQLite connection. The child reports over
    // ready, waits on done, and leaves by _exit so that it runs none of the inherited test code or
    // destructors.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(done[1]);
        sqlite3* db = nullptr;
        int rc = sqlite3_open(file.constData(), &db);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        const char state = rc == SQLITE_OK ? 'L' : 'E';
        char go = 0;
        if (write(ready[1], &state, 1) != 1 || read(done[0], &go, 1) < 0)
            _exit(2);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    pollfd pfd{ready[0], POLLIN, 0};
    // Bounded to 20 seconds, so a child that never reports fails the test instead of hanging it.
    ASSERT_EQ(poll(&pfd, 1, 20000), 1);
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'L');

    const int oldLimit = CDBStatement::busyRetryLimit();
    // The limit is in milliseconds and shared by all statements, so the old value is put back
    // before the checks.
    CDBStatement::setBusyRetryLimit(400);
    QElapsedTimer timer;
    timer.start();
    // In WAL mode others can still read during an exclusive transaction, so preparing works and
    // only the write meets the lock.
    CDBStatement* s = c->prepare("INSERT INTO t VALUES ('x')");
    CaptureStdout();
    const bool ran = s->execute();
    const std::string out = GetCapturedStdout();
    const qint64 waited = timer.elapsed();
    CDBStatement::setBusyRetryLimit(oldLimit);
    c->releaseStatement(s);
    close(done[1]); // lets the other process commit and end
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);

    EXPECT_FALSE(ran);
    EXPECT_EQ(out, "Error while executing the statement  5 :: database is locked\n");
    EXPECT_GE(waited, 400);
    // Far below the default of 60000, which shows that the limit set here was the one followed.
    EXPECT_LT(waited, 5000);
    EXPECT_EQ(oldLimit, 60000);
}
