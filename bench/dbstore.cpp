// Record store against raw SQLite: N records, each with one child and a two-element child
// list, are saved, found again by a member and removed, through CHIntent and with prepared
// sqlite3 statements writing the same rows under the same transaction policy (one transaction
// per top-level save and per removal, none for reading) and reading the same columns, with the
// store's connection settings (WAL journal, a cache of 10,000 pages). Both are
// measured on a tmpfs and on the disk under the build folder, in rounds that alternate the
// sides and their order, so that a slow moment of a shared machine hits both. Per round and
// side the figures are the store's time over raw for each phase and raw's over the store's for
// the whole cycle. Goal on the tmpfs: find <= 2x raw and the whole cycle >= 0.5 of raw, judged
// at the median of the rounds, for each size; prints min/median/max of each figure, with the
// verdicts.
//
// Usage: bench_dbstore [N [ROUNDS]]   (default 2,000 and 10,000 records, 9 rounds)
#include "dbconnectionpool.h"
#include "hintent.h"
#include "spread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sqlite3.h>
#include <sys/vfs.h>
#include <vector>

namespace
{

// Runs the same save, find and remove sequence once through the store and once through raw SQLite,
// then turns each pair of timings into ratios. main() registers the two record classes, picks the
// folders and calls runStore() and runRaw() on a new database file per run. Both fill a Phases,
// which main() copies into the Side being measured, and addRound() may run only once both halves
// are in. Within a run the phases depend on each other: find needs the saved rows, and remove
// works on what find collected. The store's connection pool is one shared instance, so runs follow
// one another and never overlap.
class CBenchChild : public CHIntentInheritor
{
public:
    CBenchChild()
    {
        setClassName("CBenchChild");
        setString("label", QString(""));
        setLongLong("size", 0);
        enableActiveRecord();
    }
    CHIntent* clone() const override { return new CBenchChild(*this); }
    CHIntent* create() const override { return new CBenchChild(); }
};

class CBenchParent : public CHIntentInheritor
{
public:
    CBenchParent()
    {
        setClassName("CBenchParent");
        setString("name", QString(""));
        setLongLong("count", 0);
        setBool("enabled", false);
        CBenchChild child;
        setHIntent("child", &child);
        setHIntentList("items", HIntentList());
        enableActiveRecord();
        // The raw schema has a matching unique index on the name column. A run names its records
        // p0, p1 and so on, so no two of them collide on this key.
        addKeyMember("name");
    }
    CHIntent* clone() const override { return new CBenchParent(*this); }
    CHIntent* create() const override { return new CBenchParent(); }
};

// Seconds spent in each phase of one run. A run that fails midway leaves the later phases at 0,
// and main() discards such a result.
struct Phases {
    double save = 0, find = 0, remove = 0;
    double total() const { return save + find + remove; }
};

// Name of the file system holding path, from its magic number.
QString fileSystemOf(const QString& path)
{
    struct statfs st {
    };
    if (statfs(path.toUtf8().constData(), &st) != 0)
        return QStringLiteral("unknown");
    // f_type is signed on common Linux platforms. Where it is 32 bits wide, a magic such as
    // 0x9123683E would come out negative, and the cast lets it match its label.
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0x01021994:
        // main() compares with this exact text to choose the judged folder, so changing it would
        // drop the tmpfs side.
        return QStringLiteral("tmpfs");
    case 0xEF53:
        return QStringLiteral("ext2/3/4");
    case 0x58465342:
        return QStringLiteral("xfs");
    case 0x9123683E:
        return QStringLiteral("btrfs");
    case 0x794C7630:
        return QStringLiteral("overlay");
    case 0x6969:
        return QStringLiteral("nfs");
    case 0x65735546:
        return QStringLiteral("fuse");
    case 0x01021997:
        return QStringLiteral("9p");
    case 0x2FC12FC1:
        return QStringLiteral("zfs");
    default:
        // An unlisted file system is shown by its number in hexadecimal, so the printed report
        // still tells which one was measured.
        return QStringLiteral("0x%1").arg(static_cast<qulonglong>(st.f_type), 0, 16);
    }
}

// Reads every column of the current row as its stored type, as the store does with SELECT *.
int readColumns(sqlite3_stmt* s)
{
    // The sum has no meaning of its own. It gives the column reads a result that the caller adds
    // to Raw::sink.
    int bytes = 0;
    for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
        switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
            // Adding just the lowest bit uses the value while keeping large integers from
            // overflowing the int sum.
            bytes += int(sqlite3_column_int64(s, c) & 1);
            break;
        case SQLITE_NULL:
            break;
        default:
            // The text call comes first because it may convert the value, and
            // sqlite3_column_bytes() then gives the length of that converted text. Floats and
            // blobs take this path too.
            if (sqlite3_column_text(s, c))
                bytes += sqlite3_column_bytes(s, c);
        }
    }
    return bytes;
}

// Returns the time since the timer was last started and restarts it, so successive calls split a
// run into adjoining phases: calls at 3 s and 5 s after the start give 3 and 2. The timer must
// already be running.
double seconds(QElapsedTimer& t)
{
    const double s = t.nsecsElapsed() / 1e9;
    t.restart();
    return s;
}

// Returns false at the first failed step, or when records are left after the remove phase. The
// classes must be registered before the call, since the tables are made from the registered
// classes.
bool runStore(const QString& path, int n, Phases& out)
{
    // The path has to be set before the tables are created, or they would not go into this run's
    // file.
    CDBConnectionPool::instance().setDatabasePath(path);
    CHIntent::createTablesForAllClasses();
    QElapsedTimer t;
    // The clock starts after the tables exist, so creating the schema is not timed. runRaw() does
    // the same.
    t.start();
    for (int i = 0; i < n; ++i) {
        // Objects are built inside the timed loop, so their construction counts as part of the
        // store's save time.
        CBenchParent p;
        p.setString("name", QString("p%1").arg(i));
        p.setLongLong("count", i);
        CBenchChild c;
        c.setString("label", "single");
        p.setHIntent("child", &c);
        HSharedPtr a(new CBenchChild()), b(new CBenchChild());
        a->setString("label", "a");
        b->setString("label", "b");
        p.setHIntentList("items", {a, b});
        // A result of zero or less is taken as a failed save and ends the run.
        if (p.save(-1, QString("")) <= 0)
            return false;
    }
    out.save = seconds(t);
    // Keeps the loaded records for the remove phase, which therefore needs no second search.
    HIntentList found;
    for (int i = 0; i < n; ++i) {
        bool ok = false;
        HSharedPtr r =
            CHIntent::findFirstByField("CBenchParent", ok, "name", QString("p%1").arg(i));
        // Checking the list size proves that the children were loaded with the parent, so the find
        // time covers the same work as the raw side's three links per record.
        if (!ok || !r || r->getListSize("items") != 2)
            return false;
        found.append(r);
    }
    out.find = seconds(t);
    for (const HSharedPtr& r : found)
        if (!r->remove())
            return false;
    out.remove = seconds(t);
    // Counted after the last time is taken, so the check costs the remove phase nothing, and
    // before the reset, while the pool is still set up for this file.
    const bool empty = CHIntent::countRows("CBenchParent") == 0;
    // Lets go of this run's database before main() deletes its files and the next store run sets
    // another path.
    CDBConnectionPool::instance().reset();
    return empty;
}

// The same rows and links with statements prepared once and reset between uses.
struct Raw {
    // The connection and the statements belong to this struct. They start as null so that the
    // destructor also works after an early return with only some of them prepared.
    sqlite3* db = nullptr;
    sqlite3_stmt* insParent = nullptr;
    sqlite3_stmt* insChild = nullptr;
    sqlite3_stmt* insLink = nullptr;
    sqlite3_stmt* findParent = nullptr;
    sqlite3_stmt* readParent = nullptr;
    sqlite3_stmt* readLinks = nullptr;
    sqlite3_stmt* readChild = nullptr;
    sqlite3_stmt* delLinks = nullptr;
    sqlite3_stmt* delChild = nullptr;
    sqlite3_stmt* delParent = nullptr;
    long sink = 0; // keeps the column reads from being optimised away

    bool exec(const char* sql)
    {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // The length of -1 makes SQLite read the text up to its terminating zero.
    bool prep(const char* sql, sqlite3_stmt** s)
    {
        return sqlite3_prepare_v2(db, sql, -1, s, nullptr) == SQLITE_OK;
    }
    // For statements that yield no rows: a row counts as failure, just as an error does. The reset
    // happens before the result is judged, so the statement can be bound again either way.
    static bool done(sqlite3_stmt* s)
    {
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
    }
    ~Raw()
    {
        // Statements go before the connection, because sqlite3_close() refuses to close while any
        // is unfinalized. Finalizing a null pointer does nothing.
        for (sqlite3_stmt* s : {insParent, insChild, insLink, findParent, readParent, readLinks,
                                readChild, delLinks, delChild, delParent})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
};

// Follows the phases of runStore() in the same order, with the SQL written out. Early returns need
// no cleanup, as the destructor of Raw does it.
bool runRaw(const QString& path, int n, Phases& out)
{
    Raw r;
    if (sqlite3_open(path.toUtf8().constData(), &r.db) != SQLITE_OK)
        return false;
    // The indexes are part of the comparison: each inserted link also updates three of them, and
    // each parent updates the unique one.
    const char* schema =
        "PRAGMA journal_mode = WAL;"
        "PRAGMA cache_size = 10000;"
        "CREATE TABLE P (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, "
        "attachable_id_h_LONGLONG INTEGER,"
        " attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, update_at_h_STRING TEXT, "
        "name_h_STRING TEXT NOT NULL,"
        " count_h_LONGLONG INTEGER, enabled_h_BOOL VARCHAR(6), child_h_HINTENT TEXT, "
        "items_h_HINTENTLIST TEXT);"
        "CREATE UNIQUE INDEX P_index ON P (name_h_STRING);"
        "CREATE TABLE C (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, "
        "attachable_id_h_LONGLONG INTEGER,"
        " attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, update_at_h_STRING TEXT, "
        "label_h_STRING TEXT,"
        " size_h_LONGLONG INTEGER);"
        "CREATE TABLE P_polymorphic ( h_id INTEGER PRIMARY KEY AUTOINCREMENT,parent_id INTEGER NOT "
        "NULL,"
        "child_id INTEGER NOT NULL,child_type TEXT NOT NULL,child_name TEXT NOT NULL);"
        "CREATE INDEX P_index_ONE ON P_polymorphic ( parent_id ,child_name);"
        "CREATE INDEX P_index_TWO ON P_polymorphic ( parent_id );"
        "CREATE INDEX P_index_THREE ON P_polymorphic ( parent_id ,child_id,child_type);";
    // The schema must run first, because a statement can only be prepared against tables that
    // exist. The chain stops at the first failure, and all of it lies outside the timed part.
    if (!r.exec(schema) ||
        !r.prep(
            "INSERT INTO P (attachable_id_h_LONGLONG,attachable_type_h_STRING,created_at_h_STRING,"
            "update_at_h_STRING,name_h_STRING,count_h_LONGLONG,enabled_h_BOOL,child_h_HINTENT,"
            "items_h_HINTENTLIST) VALUES (-1,'',?1,?1,?2,?3,'FALSE','C','C')",
            &r.insParent) ||
        !r.prep(
            "INSERT INTO C (attachable_id_h_LONGLONG,attachable_type_h_STRING,created_at_h_STRING,"
            "update_at_h_STRING,label_h_STRING,size_h_LONGLONG) VALUES (?1,'P',?2,?2,?3,0)",
            &r.insChild) ||
        !r.prep("INSERT INTO P_polymorphic (parent_id,child_id,child_type,child_name) VALUES "
                "(?1,?2,'C',?3)",
                &r.insLink) ||
        !r.prep("SELECT h_id_h_LONGLONG FROM P WHERE name_h_STRING = ?1", &r.findParent) ||
        !r.prep("SELECT * FROM P WHERE h_id_h_LONGLONG = ?1", &r.readParent) ||
        !r.prep("SELECT child_id, child_type, child_name FROM P_polymorphic WHERE parent_id = ?1 "
                "ORDER BY h_id",
                &r.readLinks) ||
        !r.prep("SELECT * FROM C WHERE h_id_h_LONGLONG = ?1", &r.readChild) ||
        !r.prep("DELETE FROM P_polymorphic WHERE parent_id = ?1", &r.delLinks) ||
        !r.prep("DELETE FROM C WHERE h_id_h_LONGLONG = ?1", &r.delChild) ||
        !r.prep("DELETE FROM P WHERE h_id_h_LONGLONG = ?1", &r.delParent))
        return false;
    // One stamp serves all rows, so the raw save time includes no date formatting.
    const QByteArray stamp =
        QDateTime::currentDateTime().toString("MMM-dd-yyyy hh:mm:ss:zzz ap").toUtf8();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        const QByteArray name = QString("p%1").arg(i).toUtf8();
        // Takes the write lock at once. The transaction covers seven inserts: one parent, three
        // children and three links.
        if (!r.exec("BEGIN IMMEDIATE"))
            return false;
        // Parameter 1 occurs twice in the statement, so this one bind fills both the creation and
        // the update time. SQLITE_TRANSIENT makes SQLite copy the text.
        sqlite3_bind_text(r.insParent, 1, stamp.constData(), stamp.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(r.insParent, 2, name.constData(), name.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(r.insParent, 3, i);
        if (!Raw::done(r.insParent))
            return false;
        // Must be read before the loop, since each insert there changes the last row id.
        const sqlite3_int64 parent = sqlite3_last_insert_rowid(r.db);
        // One pass per child row: the single child, then the two list elements. The member name
        // serves both as the child's label and as the link's child_name.
        for (const char* member : {"child", "items", "items"}) {
            sqlite3_bind_int64(r.insChild, 1, parent);
            sqlite3_bind_text(r.insChild, 2, stamp.constData(), stamp.size(), SQLITE_TRANSIENT);
            // String literals live as long as the program, so SQLITE_STATIC can spare the copy.
            sqlite3_bind_text(r.insChild, 3, member, -1, SQLITE_STATIC);
            if (!Raw::done(r.insChild))
                return false;
            sqlite3_bind_int64(r.insLink, 1, parent);
            // At this point the last row id is the child just inserted. Running the link insert
            // replaces it.
            sqlite3_bind_int64(r.insLink, 2, sqlite3_last_insert_rowid(r.db));
            sqlite3_bind_text(r.insLink, 3, member, -1, SQLITE_STATIC);
            if (!Raw::done(r.insLink))
                return false;
        }
        if (!r.exec("COMMIT"))
            return false;
    }
    out.save = seconds(t);
    QList<sqlite3_int64> ids;
    for (int i = 0; i < n; ++i) {
        const QByteArray name = QString("p%1").arg(i).toUtf8();
        sqlite3_bind_text(r.findParent, 1, name.constData(), name.size(), SQLITE_TRANSIENT);
        // The name is unique, so one step is enough to get the only match.
        if (sqlite3_step(r.findParent) != SQLITE_ROW)
            return false;
        // The id is copied out before the reset, after which the row's columns can no longer be
        // read.
        const sqlite3_int64 id = sqlite3_column_int64(r.findParent, 0);
        sqlite3_reset(r.findParent);
        sqlite3_bind_int64(r.readParent, 1, id);
        if (sqlite3_step(r.readParent) != SQLITE_ROW)
            return false;
        r.sink += readColumns(r.readParent);
        sqlite3_reset(r.readParent);
        sqlite3_bind_int64(r.readLinks, 1, id);
        int children = 0;
        // The outer statement stays on its current link while a separate one reads the child, so
        // neither disturbs the other.
        while (sqlite3_step(r.readLinks) == SQLITE_ROW) {
            r.sink += readColumns(r.readLinks);
            sqlite3_bind_int64(r.readChild, 1, sqlite3_column_int64(r.readLinks, 0));
            if (sqlite3_step(r.readChild) == SQLITE_ROW) {
                r.sink += readColumns(r.readChild);
                ++children;
            }
            // Needed on each pass, because a statement that has been stepped cannot take a new
            // binding until it is reset.
            sqlite3_reset(r.readChild);
        }
        sqlite3_reset(r.readLinks);
        // One single child plus two list elements. A link whose child row is missing is not
        // counted, so it fails the run here.
        if (children != 3)
            return false;
        ids.append(id);
    }
    out.find = seconds(t);
    for (sqlite3_int64 id : ids) {
        if (!r.exec("BEGIN IMMEDIATE"))
            return false;
        // The child ids are known only from the links, so they are collected before anything is
        // deleted. This also finishes reading the link table before it is changed.
        QList<sqlite3_int64> children;
        sqlite3_bind_int64(r.readLinks, 1, id);
        while (sqlite3_step(r.readLinks) == SQLITE_ROW)
            children.append(sqlite3_column_int64(r.readLinks, 0));
        sqlite3_reset(r.readLinks);
        for (sqlite3_int64 c : children) {
            sqlite3_bind_int64(r.delChild, 1, c);
            if (!Raw::done(r.delChild))
                return false;
        }
        // One delete removes the three links of the record together, while the children went one
        // by one by their ids.
        sqlite3_bind_int64(r.delLinks, 1, id);
        sqlite3_bind_int64(r.delParent, 1, id);
        // The order matters: the commit is reached only if both deletes succeeded.
        if (!Raw::done(r.delLinks) || !Raw::done(r.delParent) || !r.exec("COMMIT"))
            return false;
    }
    out.remove = seconds(t);
    return true;
}

// One place to measure, with the latest pair of runs and the figures gathered from the rounds of
// one size.
struct Side {
    QString name;
    QString dir;
    bool goals; // the tmpfs side is judged; the disk side is reported
    // Overwritten in each round; addRound() has to take its figures before the next one begins.
    Phases store, raw;
    std::vector<double> save, find, remove, cycle, storeRate, rawRate, storeFindUs, rawFindUs;
    // The ratios of one round, once both of its runs are in.
    void addRound(int n)
    {
        // The phase ratios are store over raw, so lower is better, while the cycle is raw over
        // store, so higher is better. With totals of 3 s for the store and 2 s for raw, the cycle
        // figure is 0.67; the goal of 0.5 allows the store twice raw's time.
        save.push_back(store.save / raw.save);
        find.push_back(store.find / raw.find);
        remove.push_back(store.remove / raw.remove);
        cycle.push_back(raw.total() / store.total());
        storeRate.push_back(n / store.total());
        rawRate.push_back(n / raw.total());
        // Microseconds per record: 0.05 s for 2,000 records gives 25.
        storeFindUs.push_back(store.find * 1e6 / n);
        rawFindUs.push_back(raw.find * 1e6 / n);
    }
};

} // namespace

// Exits with 0 when the goals are met, 1 when a folder or a run fails, and 2 when a goal is
// missed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<int> sizes = {2000, 10000};
    // A given count replaces both default sizes. atoi() yields 0 for text that is no number, which
    // becomes 1 here and so avoids a division by zero in the rates.
    if (argc > 1)
        sizes = {std::max(1, atoi(argv[1]))};
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 9;
    CHIntent::registerClass("CBenchChild", HSharedPtr(new CBenchChild()));
    CHIntent::registerClass("CBenchParent", HSharedPtr(new CBenchParent()));

    // The tmpfs side: the first of these that is a tmpfs.
    QString tmpfsBase;
    for (const QString& d :
         {QStringLiteral("/dev/shm"), QStringLiteral("/run"), QStringLiteral("/tmp")}) {
        if (fileSystemOf(d) == QLatin1String("tmpfs")) {
            tmpfsBase = d;
            break;
        }
    }
    const char* build = getenv("ZUVO_BUILD_DIR");
    const QString diskBase = build ? QString(build) : QCoreApplication::applicationDirPath();
    // Both folders are deleted with their contents when these objects go out of scope, also when a
    // failed run returns early, so they must live until the last run is over.
    QTemporaryDir tmpfsDir(tmpfsBase + "/bench-dbstore-XXXXXX");
    QTemporaryDir diskDir(diskBase + "/bench-dbstore-XXXXXX");
    if (!diskDir.isValid()) {
        fprintf(stderr, "cannot create a folder under %s\n", qPrintable(diskBase));
        return 1;
    }
    QList<Side> base;
    // The base is tested separately because with an empty one the template names a folder directly
    // under the root, which might well be valid.
    if (!tmpfsBase.isEmpty() && tmpfsDir.isValid())
        base.append({QStringLiteral("tmpfs"),
                     tmpfsDir.path(),
                     true,
                     {},
                     {},
                     {},
                     {},
                     {},
                     {},
                     {},
                     {},
                     {},
                     {}});
    else
        printf("no tmpfs found (/dev/shm, /run, /tmp): the disk side only\n");
    base.append(
        {QStringLiteral("disk"), diskDir.path(), false, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});
    for (const Side& side : base)
        printf("%s side: %s, file system %s\n", qPrintable(side.name), qPrintable(side.dir),
               qPrintable(fileSystemOf(side.dir)));

    bool met = true;
    for (const int n : sizes) {
        // A fresh copy per size, with empty figures, keeps the rounds of 2,000 records out of the
        // medians for 10,000.
        QList<Side> sides = base;
        for (int round = 0; round < rounds; ++round) {
            for (int k = 0; k < sides.size(); ++k) {
                // Shifts the starting side by one each round: with two sides, round 0 goes tmpfs,
                // disk and round 1 goes disk, tmpfs. With one side the index stays 0.
                Side& side = sides[(k + round) % sides.size()];
                for (int j = 0; j < 2; ++j) {
                    const bool storeFirst = (round % 2) == 0;
                    // In even rounds the store runs at j = 0 and raw at j = 1; in odd rounds the
                    // comparison turns this around.
                    const bool store = (j == 0) == storeFirst;
                    // Gives names such as store-2000-0.pdb, so no run opens a database that an
                    // earlier one has filled.
                    const QString path = QStringLiteral("%1/%2-%3-%4.pdb")
                                             .arg(side.dir, store ? "store" : "raw")
                                             .arg(n)
                                             .arg(round);
                    Phases p;
                    if (!(store ? runStore(path, n, p) : runRaw(path, n, p))) {
                        fprintf(stderr, "%s run on %s failed\n", store ? "store" : "raw",
                                qPrintable(side.name));
                        return 1;
                    }
                    (store ? side.store : side.raw) = p;
                    // A finished run's files would only fill the tmpfs.
                    for (const char* suffix : {"", "-wal", "-shm"})
                        QFile::remove(path + QLatin1String(suffix));
                }
                // Placed after the inner loop because the ratios need both the store's and raw's
                // times of this round.
                side.addRound(n);
            }
        }

        printf("%d records, each with one child and a two-element child list; %d rounds\n", n,
               rounds);
        for (const Side& side : sides) {
            const bench::Goal atMost = side.goals ? bench::Goal::AtMost : bench::Goal::None;
            const bench::Goal atLeast = side.goals ? bench::Goal::AtLeast : bench::Goal::None;
            printf("%s (%s):\n", qPrintable(side.name), qPrintable(fileSystemOf(side.dir)));
            bench::report("  store records/s, whole cycle", side.storeRate, "%.0f");
            bench::report("  raw records/s, whole cycle", side.rawRate, "%.0f");
            bench::report("  find, store us per record", side.storeFindUs, "%.1f");
            bench::report("  find, raw us per record", side.rawFindUs, "%.1f");
            bench::report("  save, store / raw time", side.save, "%.2f");
            // report() stands to the left of && so that it still prints after an earlier goal was
            // missed; the other way round, the line would be skipped. The same holds for the cycle
            // below.
            met = bench::report("  find, store / raw time", side.find, "%.2f", atMost, 2.0) && met;
            bench::report("  remove, store / raw time", side.remove, "%.2f");
            met = bench::report("  whole cycle, raw / store time", side.cycle, "%.2f", atLeast,
                                0.5) &&
                  met;
        }
    }
    // A missed goal gets its own code, so a caller can tell it from a run that failed.
    return met ? 0 : 2;
}
