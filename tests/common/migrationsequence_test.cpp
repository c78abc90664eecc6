// Start-up migration of the controller connection record (normal start and "-migratedb") and
// the record transfer between databases of different schema. Databases are built and checked
// with SQLite directly; metadata files are compared by their parsed members.
#include "migrationsequence.h"
#include "zuvovexadetails.h"

#include "clock.h"
#include "cryptotestsupport.h"
#include "dbconnectionpool.h"
#include "locktestsupport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace cryptotest;
using zuvotest::readFile;
using zuvotest::writeFile;

namespace
{

// The record whose final content decides most of these tests. Its parent, /opt/zuvo/vital, also
// holds the current database and the record's lock file, so a test that removes or blocks that
// directory affects them together.
const QString kMetadataFile = QStringLiteral("/opt/zuvo/vital/CZUVOVexaDetails.json");
const QString kCurrentDatabase = QStringLiteral("/opt/zuvo/vital/zuvo.pdb");

// Tells the two runs of one test apart. The variable is set just for the program that runInCopy()
// starts, so the parent takes the branch that launches the copy and the copy takes the branch that
// does the migration. An unset variable gives an empty value and so false.
bool isChild()
{
    return qgetenv("ZUVO_MIGRATION_TEST_CHILD") == "1";
}

// Runs the current test again in a copy of this program at programDir, so that the program
// directory (and the version directory beside it) lies in the sandbox, not in the build tree.
void runInCopy(const QString& programDir)
{
    // Suite and test name are joined as the filter expects them, for instance
    // "MigrateFromPreviousInstallation.Before27KeepsTheDirectoryOfAnUnreadableDatabase", so the
    // copy runs the calling test and no other.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString test = QString::fromLatin1(info->test_suite_name()) + "." + info->name();
    QDir().mkpath(programDir);
    const QString copy = programDir + "/zuvo";
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    // The variable goes through env and not into this process's own environment. Here isChild()
    // therefore stays false, while in the copy it is true, which stops the copy from launching a
    // further copy.
    const zuvotest::RunResult r = zuvotest::run(
        "/usr/bin/env", {"ZUVO_MIGRATION_TEST_CHILD=1", copy, "--gtest_filter=" + test});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    // An exit code of 0 is not enough: a filter that matches no test, or a test that is skipped,
    // also ends with 0. The summary line shows that one test really ran and passed.
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
}

// Common preparation, called after the sandbox check because it writes below /opt/zuvo. The
// record's class is registered before a migration looks for it, and the program directory is set
// to /opt/zuvo/bin, so that the version directories beside it are those the test makes in
// /opt/zuvo.
void start()
{
    startLogging();
    CZUVOVexaDetails::registerPrototype();
    QDir().mkpath("/opt/zuvo/bin");
    g_appDir.setPath("/opt/zuvo/bin");
}

// Text that does not parse, or whose top level is no object, gives an empty object. That equals
// none of the expected records, so a broken file fails the comparison without a check of its own.
QJsonObject jsonFile(const QString& path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

void writeJson(const QString& path, const QJsonObject& object)
{
    writeFile(path, QJsonDocument(object).toJson());
}

// The version ends in a dot because its fourth field is empty. With underscores for dots it is
// 4_6_0_, the name of the current version directory in the tests below.
QJsonObject defaultRecord()
{
    return QJsonObject{
        {"vexaname", "localvexa"},  {"passphrase", ""},      {"username", ""},
        {"password", ""},           {"certificatepath", ""}, {"privatekeypath", ""},
        {"privatekeypassword", ""}, {"providertype", 0},     {"zuvoversionDB", "4.6.0."},
        {"isread", false}};
}

// A record as the controller access stores it: enciphered credentials, a certificate, read.
QJsonObject storedRecord(const QString& version)
{
    // Apart from vexaname, and the version when the caller passes the current one, each value
    // differs from defaultRecord(). A comparison can therefore tell a kept record from one that
    // was replaced by defaults or had single members reset.
    return QJsonObject{{"vexaname", "localvexa"},          {"passphrase", "enc:phrase"},
                       {"username", "enc:user"},           {"password", "enc:pass"},
                       {"certificatepath", "/c/cert.pem"}, {"privatekeypath", "/c/key.pem"},
                       {"privatekeypassword", "enc:kp"},   {"providertype", 2},
                       {"zuvoversionDB", version},         {"isread", true}};
}

// Raw SQLite, independent of the store's own code.
bool sqlExec(const QString& path, const QStringList& statements)
{
    // SQLite creates a missing database file but not the directories above it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    sqlite3* db = nullptr;
    // A failed open is carried in ok: the loop then executes nothing and the function returns
    // false. The same flag skips the remaining statements after the first one that fails, so a
    // half-built database is reported to the caller.
    bool ok = sqlite3_open_v2(path.toUtf8().constData(), &db,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    for (const QString& s : statements) {
        char* error = nullptr;
        if (ok && sqlite3_exec(db, s.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << s.toStdString() << ": " << (error ? error : "");
            ok = false;
        }
        // Freeing null does nothing, so this serves both the statements that succeeded and the one
        // that left a message.
        sqlite3_free(error);
    }
    // Also needed after a failed open, because SQLite usually hands out a handle then too. Closing
    // null is harmless.
    sqlite3_close(db);
    return ok;
}

// Reads each column as text, whatever its type, so numbers are compared as strings. SQL NULL
// becomes an empty string and cannot be told from ''. A database that does not open or a query
// that does not compile gives no rows, so a test expecting an empty result cannot tell these cases
// apart by the result alone.
QList<QStringList> sqlRows(const QString& path, const QString& sql)
{
    QList<QStringList> rows;
    sqlite3* db = nullptr;
    // Read-only, so that checking a database that is missing fails instead of creating an empty
    // one, which a later existence check would then find.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            QStringList row;
            for (int i = 0; i < sqlite3_column_count(st); ++i)
                row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            rows << row;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// The part after "_h_" in a column name is the type tag, and the part before it the member's name.
// The id is assigned by SQLite when an insert leaves it out, counting up from 1 in a new table,
// which is why transferred rows are expected at 1 and 2.
const QString kBuiltInColumns = QStringLiteral(
    "h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, attachable_id_h_LONGLONG INTEGER, "
    "attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, update_at_h_STRING TEXT");

// One row for each child: the ids of the parent's and the child's rows, the child's table, and the
// parent's member that holds it. Several rows with the same parent and child_name form a list.
QString linkTable(const QString& parent)
{
    return "CREATE TABLE \"" + parent +
           "_polymorphic\" (parent_id INTEGER, child_id INTEGER, child_type TEXT, child_name TEXT)";
}

// The record's table as installations before 2.7 had it: no certificate members.
bool createOldDatabase(const QString& path, const QString& user, const QString& version)
{
    // The user and version are put into the statement as they are, so neither may contain a single
    // quote. The boolean is stored as the text 'TRUE', and -1 with an empty type marks a row that
    // is attached to no parent.
    return sqlExec(
        path, {"CREATE TABLE CZUVOVexaDetails (" + kBuiltInColumns +
                   ", vexaname_h_STRING TEXT, passphrase_h_STRING TEXT, username_h_STRING TEXT, "
                   "password_h_STRING TEXT, providertype_h_LONGLONG INTEGER, "
                   "zuvoversionDB_h_STRING TEXT, isread_h_BOOL VARCHAR(6))",
               linkTable("CZUVOVexaDetails"),
               "INSERT INTO CZUVOVexaDetails (attachable_id_h_LONGLONG, attachable_type_h_STRING, "
               "vexaname_h_STRING, passphrase_h_STRING, username_h_STRING, password_h_STRING, "
               "providertype_h_LONGLONG, zuvoversionDB_h_STRING, isread_h_BOOL) VALUES "
               "(-1, '', 'localvexa', 'enc:oldphrase', '" +
                   user + "', 'enc:oldpass', 1, '" + version + "', 'TRUE')"});
}

// What the metadata file holds after the old row above moved: the members the old table
// lacked keep their defaults.
QJsonObject migratedOldRow(const QString& user)
{
    // Starting from the defaults also sets the expected version: a row that says 2.5.0. ends up in
    // the file as 4.6.0., since the migration stamps the record after moving it.
    QJsonObject o = defaultRecord();
    o["passphrase"] = "enc:oldphrase";
    o["username"] = user;
    o["password"] = "enc:oldpass";
    o["providertype"] = 1;
    o["isread"] = true;
    return o;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Versions and candidates

TEST(MigrationVersions, ComparesMajorMinorAndPatchOnly)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    CMigrationSequence m;
    struct Case {
        const char* newer;
        const char* older;
        bool allowed;
    };
    // The fourth field does not count, so 4.6.0. is not newer than 4.6.0.9. Fields without a
    // usable number rank low: "a.b", the empty string and a major too large for 32 bits all let
    // 4.6.0. in. The empty string is not below 0.0.0, however, which makes it equal to that
    // version and no migration is allowed.
    const Case cases[] = {
        {"4.6.0.", "4.6.0.", false},   {"4.6.0.", "4.6.0.9", false},
        {"4.6.0.", "2.9.9.999", true}, {"4.6.0.", "2.6", true},
        {"4.6.0.", "a.b", true},       {"4.6.0.", "4.5.99", true},
        {"4.6.0.", "4.7", false},      {"4.6.0.", "4.6.1", false},
        {"4.6.0.", "", true},          {"4.6.0.", "99999999999.9", true},
        {"0.0.0", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m.isMigrationAllowed(c.newer, c.older), c.allowed)
            << c.newer << " over " << c.older;

    // Minor numbers count only within the same major, so 1.99 is before 2.7 in spite of its 99.
    // They are compared as numbers: 2.10 is not before 2.7 because 10 is above 7, while a text
    // comparison would put it before.
    const std::pair<const char*, bool> before[] = {{"2.6.9", true}, {"1.99", true},
                                                   {"", true},      {"2.7", false},
                                                   {"2.10", false}, {"3.0", false}};
    for (const auto& c : before)
        EXPECT_EQ(m.isBefore270(c.first), c.second) << c.first;
    // No version but "2.10" in this test has minor 10, so this line shows that the field was read
    // whole and not as 1.
    EXPECT_GE(logPos("major = 2 minor=10"), 0);
    EXPECT_GE(logPos("major = 0 minor=0"), 0);
}

TEST(MigrationCandidates, OnlyFourNumericFieldDirectoriesHoldingTheFile)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    // The first two names are the valid ones. The others each break one rule: an empty fourth
    // field, three fields, five fields, a letter in the first or the last field, or a leading dot.
    // All of them hold the file, so the name alone must rule them out.
    for (const char* d :
         {"2_6_0_9", "2_6_0_10", "4_6_0_", "2_6_0", "1_2_3_4_5", "a_1_1_1", ".9_9_9_9", "2_6_0_x"})
        writeFile(QString("/opt/zuvo/%1/zuvo.pdb").arg(d), "db");
    QDir().mkpath("/opt/zuvo/3_0_0_1"); // without the file
    // A matching name is not enough either: this entry is a plain file and cannot hold a database.
    writeFile("/opt/zuvo/3_1_0_1", "a file, not a directory");
    writeFile("/opt/zuvo/2_7_0_1/CZUVOVexaDetails.json", "{}");

    CMigrationSequence m;
    // The expected order is that of text, with 2_6_0_10 before 2_6_0_9 because '1' sorts before
    // '9'. The list is thus not in version order, and choosing the newest is left to
    // highestVersionOf().
    EXPECT_EQ(m.findPreviousDatabases(QDir("/opt/zuvo"), "zuvo.pdb"),
              QStringList({"2_6_0_10", "2_6_0_9"}));
    // The same directories searched for the other file name: those holding just zuvo.pdb drop out
    // and the one with the record file remains.
    EXPECT_EQ(m.findPreviousDatabases(QDir("/opt/zuvo"), "CZUVOVexaDetails.json"),
              QStringList({"2_7_0_1"}));
    EXPECT_GE(logPos("Found a DB file in 2_7_0_1 directory."), 0);
}

TEST(MigrationCandidates, HighestVersionComparesFieldsAsNumbers)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    CMigrationSequence m;
    struct Case {
        QStringList candidates;
        QString highest;
    };
    // In the first case 10 beats 9 in the last field and in the second case 10 beats 9 in the
    // minor field, where text order would pick the other one both times. A version of all zeros
    // does not beat the starting point, so it gives the same empty result as no candidates at all.
    const Case cases[] = {
        {{"2_6_0_9", "2_6_0_10"}, "2_6_0_10"},
        {{"2_10_0_0", "2_9_9_9"}, "2_10_0_0"},
        {{"x/2_6_0_9", "y/2_6_0_9"}, "x/2_6_0_9"}, // equal fields: the first stays
        {{"0_0_0_0"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m.highestVersionOf(c.candidates), c.highest)
            << c.candidates.join(",").toStdString();
    EXPECT_GE(logPos("2. Version 2_6_0_9 exists."), 0);
}

TEST(MigrationCandidates, VersionFileNamesTheCandidateExactly)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    CMigrationSequence m;
    // The highest version is not the one named in the first case below, so a choice made by the
    // version file can be told from the fallback to the highest.
    const QStringList candidates = {"2_6_0_10", "2_6_0_9"};
    struct Case {
        const char* file; // null: no version file
        const char* chosen;
    };
    // Dots in the file stand for the underscores of the directory name. The match is exact: a
    // trailing line feed is enough to lose it, and the highest candidate is then used, as it is
    // for an unknown version, an empty file and no file.
    for (const Case& c :
         {Case{"2.6.0.9", "2_6_0_9"}, Case{"2.6.0.9\n", "2_6_0_10"}, Case{"9.9.9.9", "2_6_0_10"},
          Case{"", "2_6_0_10"}, Case{nullptr, "2_6_0_10"}}) {
        // The file of the previous round would otherwise still be there in the last one, which
        // tests its absence.
        QFile::remove("/opt/zuvo/tmp/zuvoversion.txt");
        if (c.file)
            writeFile("/opt/zuvo/tmp/zuvoversion.txt", c.file);
        EXPECT_EQ(m.readPreviousVersion(candidates), c.chosen) << (c.file ? c.file : "(none)");
    }
}

// ---------------------------------------------------------------------------------------------
// Normal start

TEST(MigrateCurrentDatabase, FreshHostGetsTheDatabaseAndADefaultRecord)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    CMigrationSequence m;
    EXPECT_EQ(m.migrateCurrentDatabase(), 0);

    EXPECT_EQ(jsonFile(kMetadataFile), defaultRecord());
    const auto tables =
        sqlRows(kCurrentDatabase, "SELECT name FROM sqlite_master WHERE type='table'");
    EXPECT_TRUE(tables.contains(QStringList{"CZUVOVexaDetails"}));
    EXPECT_TRUE(tables.contains(QStringList{"CZUVOVexaDetails_polymorphic"}));
    EXPECT_TRUE(readFile("/opt/zuvo/tmp/database.log").contains("Database Log"));
    // The positions in the log prove the order of the steps: the record file is found empty, no
    // earlier database is found, the new database has no row, and then the defaults are written.
    // Checking the first for presence covers the others, since each must come later than the one
    // before.
    const int empty = logPos("The JSON file is empty");
    const int none = logPos("No previous version of ZUVO DB detected to migrate");
    const int noRow = logPos("No entry in the DB..adding default values");
    const int written = logPos("written to JSON file");
    EXPECT_GE(empty, 0);
    EXPECT_GT(none, empty);
    EXPECT_GT(noRow, none);
    EXPECT_GT(written, noRow);
    // On this path the pool stays set to the current database, unlike after moving a row, where
    // its path is empty again.
    EXPECT_EQ(CDBConnectionPool::instance().databasePath(), kCurrentDatabase);
}

TEST(MigrateCurrentDatabase, ExistingRecordOnlyGetsTheCurrentVersion)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    writeJson(kMetadataFile, storedRecord("2.9.0."));
    CMigrationSequence m;
    EXPECT_EQ(m.migrateCurrentDatabase(), 0);
    // Comparing the whole record shows that the stamp changed the version and left the
    // credentials, the certificate paths and the isread flag as they were.
    EXPECT_EQ(jsonFile(kMetadataFile), storedRecord("4.6.0."));
    EXPECT_FALSE(QFileInfo::exists(kCurrentDatabase)) << "no database is touched";
    EXPECT_LT(logPos("The JSON file is empty"), 0);
}

// The adapter and the service rewrite the record too: the stamp waits for their lock, and a
// held lock leaves the record as it was.
TEST(MigrateCurrentDatabase, VersionStampWaitsForTheRecordLock)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    writeJson(kMetadataFile, storedRecord("2.9.0."));
    locktest::LockHolder holder(QStringLiteral("CZUVOVexaDetails"));
    ASSERT_TRUE(holder.held());
    CMigrationSequence m;
    {
        // The wait for the lock is measured on this clock, which is in force until the end of the
        // block. It must be gone before the second migration below, which runs without it.
        const CVirtualClock clock;
        // The result is 0 although nothing was stamped. Callers cannot learn of the held lock from
        // it, so the test looks at the file and the log.
        EXPECT_EQ(m.migrateCurrentDatabase(), 0);
        EXPECT_GE(clock.elapsedMs(), 10000);
    }
    EXPECT_EQ(jsonFile(kMetadataFile), storedRecord("2.9.0."));
    EXPECT_GE(logPos("Could not lock /opt/zuvo/vital/CZUVOVexaDetails.json.lock"), 0);

    // The same sequence object can be used again after a wait that failed: the next call gets the
    // lock and does the stamp that was left out.
    holder.release();
    EXPECT_EQ(m.migrateCurrentDatabase(), 0);
    EXPECT_EQ(jsonFile(kMetadataFile), storedRecord("4.6.0."));
}

TEST(MigrateCurrentDatabase, UnreadableRecordIsKeptAsideBeforeTheDefaults)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    // The first 60 bytes end inside the object, before its closing brace, so the text cannot load.
    // They are compared byte for byte with the file kept aside further down.
    const QByteArray cut = QJsonDocument(storedRecord("4.5.0.")).toJson().left(60);
    writeFile(kMetadataFile, cut);
    CMigrationSequence m;
    EXPECT_EQ(m.migrateCurrentDatabase(), 0);
    EXPECT_EQ(readFile(kMetadataFile + ".corrupt"), cut);
    EXPECT_EQ(jsonFile(kMetadataFile), defaultRecord());
    EXPECT_GE(logPos("The file /opt/zuvo/vital/CZUVOVexaDetails.json could not be read; it was "
                     "moved to /opt/zuvo/vital/CZUVOVexaDetails.json.corrupt"),
              0);
}

TEST(MigrateCurrentDatabase, RowOfTheMetadataDatabaseMovesIntoTheMetadataFile)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    // The row lies in the current database while there is no metadata file yet; with a readable
    // one, the record would just be stamped and the database not opened.
    ASSERT_TRUE(createOldDatabase(kCurrentDatabase, "enc:dbuser", "2.5.0."));
    CMigrationSequence m;
    EXPECT_EQ(m.migrateCurrentDatabase(), 0);
    EXPECT_EQ(jsonFile(kMetadataFile), migratedOldRow("enc:dbuser"));
    EXPECT_TRUE(QFileInfo::exists(kCurrentDatabase)) << "the database stays";
    EXPECT_LT(logPos("No entry in the DB"), 0);
    EXPECT_TRUE(CDBConnectionPool::instance().databasePath().isEmpty()) << "pool reset";

    // The same database without the row: a default record, the database still kept.
    ASSERT_TRUE(sqlExec(kCurrentDatabase, {"DELETE FROM CZUVOVexaDetails"}));
    // Without this the record moved by the first run would still be there, and the second run
    // would stamp it instead of looking into the database.
    QFile::remove(kMetadataFile);
    EXPECT_EQ(m.migrateCurrentDatabase(), 0);
    EXPECT_EQ(jsonFile(kMetadataFile), defaultRecord());
    // The log also holds the lines of the first run. The later position shows that the file was
    // updated after the missing row had been noticed.
    EXPECT_GT(logPos("updated the JSON file"), logPos("No entry in the DB..adding default values"));
    EXPECT_TRUE(QFileInfo::exists(kCurrentDatabase));
}

// ---------------------------------------------------------------------------------------------
// "-migratedb"

// Without a previous installation the stored record is kept (and stamped), never replaced by
// an empty default; a default is written only when there is none.
TEST(MigrateFromPreviousInstallation, WithoutCandidateKeepsAndStampsTheStoredRecord)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    writeFile("/opt/zuvo/0_0_0_0/zuvo.pdb", "db"); // a name that never wins
    writeJson(kMetadataFile, storedRecord("4.5.0."));
    CMigrationSequence m;
    EXPECT_EQ(m.migrateFromPreviousInstallation(), 0);
    EXPECT_EQ(jsonFile(kMetadataFile), storedRecord("4.6.0."));
    EXPECT_GE(logPos("No previous version of ZUVO detected to migrate, migration is not needed."),
              0);
    // Checked before the second run, because the log is not cleared between the two. The line
    // found at the end can therefore only come from that run.
    EXPECT_LT(logPos("Created JSON file with default values."), 0);
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/0_0_0_0/zuvo.pdb"));

    QFile::remove(kMetadataFile);
    QDir("/opt/zuvo/vital").removeRecursively(); // a host without the metadata directory
    EXPECT_EQ(m.migrateFromPreviousInstallation(), 0);
    EXPECT_EQ(jsonFile(kMetadataFile), defaultRecord());
    EXPECT_GE(logPos("Created JSON file with default values."), 0);
}

TEST(MigrateFromPreviousInstallation, Before27MovesTheOldRowAndRemovesTheOldDirectories)
{
    ZUVO_REQUIRE_SANDBOX();
    // The parent launches the copy and then looks at what it left on disk; everything after this
    // block runs in the copy. The checks on the directories are made here once more after the copy
    // has exited.
    if (!isChild()) {
        runInCopy("/opt/zuvo/bin");
        EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/2_6_0_9"));
        EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/2_5_1_0"));
        // The test does not create this directory itself, so finding it shows that the migration
        // made it. It must outlive the removal of the older version directories beside it.
        EXPECT_TRUE(QFileInfo("/opt/zuvo/4_6_0_").isDir());
        return;
    }
    start();
    ASSERT_EQ(QCoreApplication::applicationDirPath(), "/opt/zuvo/bin");
    ASSERT_TRUE(createOldDatabase("/opt/zuvo/2_6_0_9/zuvo.pdb", "enc:user269", "2.6.0.9"));
    ASSERT_TRUE(createOldDatabase("/opt/zuvo/2_5_1_0/zuvo.pdb", "enc:user251", "2.5.1.0"));
    writeJson(kMetadataFile, storedRecord("4.5.0."));

    CMigrationSequence m;
    EXPECT_EQ(m.migrateFromPreviousInstallation(), 0);
    // The row replaces the record that was already there: its certificate paths, which the old
    // table lacks, are back at their empty defaults, and its providertype of 2 has become the
    // row's 1.
    EXPECT_EQ(jsonFile(kMetadataFile), migratedOldRow("enc:user269"));
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/2_6_0_9"));
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/2_5_1_0"));
    EXPECT_TRUE(CDBConnectionPool::instance().databasePath().isEmpty()) << "pool reset";
    const int from = logPos("Migration will be done from 2.6.0.9 to 4.6.0.");
    EXPECT_GE(from, 0);
    EXPECT_GT(logPos("Updated the version in the JSON file"), from);
    // Every credential in the old rows and in the stored record begins with this prefix, so one
    // search covers them all.
    EXPECT_LT(logPos("enc:"), 0) << "credentials are never logged";
}

// The old directory stays when its record could not be carried over: here its database cannot
// be read, so a default record is written and the directory is kept for another attempt.
TEST(MigrateFromPreviousInstallation, Before27KeepsTheDirectoryOfAnUnreadableDatabase)
{
    ZUVO_REQUIRE_SANDBOX();
    if (!isChild()) {
        runInCopy("/opt/zuvo/bin");
        EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/2_6_0_9/zuvo.pdb"));
        return;
    }
    start();
    // SQLite opens such a file without complaint and finds out that it is no database when it
    // first reads from it. The failure thus comes at the queries and not at the open.
    writeFile("/opt/zuvo/2_6_0_9/zuvo.pdb", QByteArray(4096, 'x'));
    CMigrationSequence m;
    EXPECT_EQ(m.migrateFromPreviousInstallation(), 0);
    EXPECT_EQ(jsonFile(kMetadataFile), defaultRecord());
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/2_6_0_9/zuvo.pdb"));
    EXPECT_GE(logPos("Keeping the previous version directories"), 0);
}

TEST(MigrateFromPreviousInstallation, From27CopiesTheRecordFileAndStampsTheMetadataFile)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    // Two candidates, of which the version file names the lower one; the copied record shows which
    // was used. The target directory is made beforehand because the copy does not happen without
    // it.
    writeJson("/opt/zuvo/2_7_0_3/CZUVOVexaDetails.json", storedRecord("2.7.0.3"));
    writeJson("/opt/zuvo/2_8_0_1/CZUVOVexaDetails.json", storedRecord("2.8.0.1"));
    writeFile("/opt/zuvo/tmp/zuvoversion.txt", "2.7.0.3");
    QDir().mkpath("/opt/zuvo/4_6_0_");
    writeJson(kMetadataFile, storedRecord("2.8.0."));

    CMigrationSequence m;
    EXPECT_EQ(m.migrateFromPreviousInstallation(), 0);
    // The copy is plain and keeps its version of 2.7.0.3. The metadata file keeps its own content
    // and is the one that gets the stamp, so the two files differ afterwards.
    EXPECT_EQ(jsonFile("/opt/zuvo/4_6_0_/CZUVOVexaDetails.json"), storedRecord("2.7.0.3"));
    EXPECT_EQ(jsonFile(kMetadataFile), storedRecord("4.6.0."));
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/2_7_0_3"));
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/2_8_0_1"));
    EXPECT_GE(logPos("major = 2 minor=7"), 0);
    EXPECT_GE(logPos("Version is greater than or equal to 270"), 0);
    EXPECT_GE(logPos("Paths are /opt/zuvo/bin/../2_7_0_3/CZUVOVexaDetails.json "
                     "/opt/zuvo/4_6_0_/CZUVOVexaDetails.json"),
              0);
    EXPECT_GE(logPos("File copied successfully"), 0);
}

// Neither copied nor stamped (no version directory, no metadata file): the old record file
// is the only copy, so its directory stays.
TEST(MigrateFromPreviousInstallation, From27KeepsTheDirectoryWhenNothingWasSecured)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    writeJson("/opt/zuvo/2_7_0_3/CZUVOVexaDetails.json", storedRecord("2.7.0.3"));
    CMigrationSequence m;
    EXPECT_EQ(m.migrateFromPreviousInstallation(), 0);
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/2_7_0_3/CZUVOVexaDetails.json"));
    // No default is written on this path, unlike before 2.7, where an unreadable database still
    // leads to a default record.
    EXPECT_FALSE(QFileInfo::exists(kMetadataFile));
    EXPECT_LT(logPos("File copied successfully"), 0);
    EXPECT_GE(logPos("Keeping the previous version directories"), 0);
}

// A candidate of 2.7 or later that holds only its database: its record file was never read,
// so the stamped current file must not let the directory (and the stored credentials in its
// database) go; also when the copy's target directory exists.
TEST(MigrateFromPreviousInstallation, From27KeepsACandidateHoldingOnlyItsDatabase)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    const QString database = "/opt/zuvo/2_7_0_3/zuvo.pdb";
    ASSERT_TRUE(createOldDatabase(database, "enc:user273", "2.7.0.3"));
    // The bytes are taken before the first run, so that the comparison in each round would notice
    // any write to the database, not just a lost row.
    const QByteArray stored = readFile(database);
    writeJson(kMetadataFile, storedRecord("2.8.0."));
    // The second round starts from the state the first one left: the record is already stamped and
    // the candidate still there. With the target directory in place the copy still cannot happen,
    // since the candidate has no record file.
    for (bool targetExists : {false, true}) {
        if (targetExists)
            QDir().mkpath("/opt/zuvo/4_6_0_");
        CMigrationSequence m;
        EXPECT_EQ(m.migrateFromPreviousInstallation(), 0);
        EXPECT_EQ(readFile(database), stored) << targetExists;
        EXPECT_EQ(sqlRows(database, "SELECT username_h_STRING FROM CZUVOVexaDetails"),
                  QList<QStringList>{{"enc:user273"}});
        EXPECT_EQ(jsonFile(kMetadataFile), storedRecord("4.6.0."));
        // The log runs on through both rounds, so a copy made in either of them would be found
        // here by the end.
        EXPECT_LT(logPos("File copied successfully"), 0);
        EXPECT_GE(logPos("Keeping the previous version directories"), 0);
    }
}

// A metadata write that fails is reported and its success line is left out.
TEST(MigrateCurrentDatabase, FailedMetadataWriteIsReportedNotLoggedAsWritten)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    // A plain file in the directory's place makes every access below it fail, for root too, whom
    // missing permissions would not stop.
    QDir("/opt/zuvo/vital").removeRecursively();
    writeFile("/opt/zuvo/vital", "not a directory");
    CMigrationSequence m;
    // This failure does not change the result either; it shows in the log and in the absence of
    // the success line.
    EXPECT_EQ(m.migrateCurrentDatabase(), 0);
    // The record's lock file cannot be made there either; the migration stops at that error.
    EXPECT_GE(logPos("Could not open the lock file /opt/zuvo/vital/CZUVOVexaDetails.json.lock"), 0);
    EXPECT_GE(logPos("/opt/zuvo/vital/CZUVOVexaDetails.json was not changed"), 0);
    EXPECT_LT(logPos("written to JSON file"), 0);
    EXPECT_EQ(readFile("/opt/zuvo/vital"), QByteArray("not a directory"));
}

TEST(MigrateFromPreviousInstallation, NewerVersionDirectoryChangesNothing)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    // The sole candidate is newer than 4.6.0., so it is chosen and then refused, rather than being
    // passed over as if there were none.
    ASSERT_TRUE(createOldDatabase("/opt/zuvo/5_0_0_1/zuvo.pdb", "enc:newer", "5.0.0.1"));
    writeJson(kMetadataFile, storedRecord("4.5.0."));
    const QByteArray before = readFile(kMetadataFile);

    CMigrationSequence m;
    EXPECT_EQ(m.migrateFromPreviousInstallation(), 0);
    // The bytes are compared, not the members: a refused migration does not even stamp the record,
    // which keeps its 4.5.0., while a run without a candidate would have stamped it.
    EXPECT_EQ(readFile(kMetadataFile), before);
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/5_0_0_1/zuvo.pdb"));
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/4_6_0_"));
    EXPECT_GE(logPos("Migration not allowed from 5.0.0.1 to 4.6.0."), 0);
}

// ---------------------------------------------------------------------------------------------
// Record transfer

// From the old table into the current one: common members copied (a 64-bit value whole),
// the members the old table lacked at their zero values, new ids and time stamps.
TEST(RecordTransfer, OldSchemaIntoTheCurrentTable)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    const QString source = "/opt/zuvo/old/zuvo.pdb";
    const QString target = "/opt/zuvo/new/zuvo.pdb";
    ASSERT_TRUE(
        sqlExec(source, {"CREATE TABLE CZUVOVexaDetails (" + kBuiltInColumns +
                             ", vexaname_h_STRING TEXT, username_h_STRING TEXT, "
                             "providertype_h_LONGLONG INTEGER, isread_h_BOOL VARCHAR(6), "
                             "oldonly_h_STRING TEXT)",
                         linkTable("CZUVOVexaDetails"),
                         "INSERT INTO CZUVOVexaDetails VALUES (40, -1, '', 'x', 'x', 'localvexa', "
                         "'enc:u1', 5000000000, 'TRUE', 'dropped')",
                         "INSERT INTO CZUVOVexaDetails VALUES (41, -1, '', 'x', 'x', 'second', "
                         "'enc:u2', 1, 'true', 'dropped')"}));
    // One pool serves both databases, one after the other, so its path must be switched before
    // each step: to the target to create the tables, to the source to read, and back to the target
    // to save.
    CDBConnectionPool& pool = CDBConnectionPool::instance();
    QDir().mkpath("/opt/zuvo/new");
    pool.setDatabasePath(target);
    CHIntent::createTablesForAllClasses();

    CMigrationSequence m;
    pool.setDatabasePath(source);
    // The sequence's own list is passed in and filled. saveTransferredRecords() takes its records
    // from that same list, which is how the two steps are linked.
    EXPECT_TRUE(m.readControllerDetails(m.transferList()));
    ASSERT_EQ(m.transferList().size(), 2);
    ASSERT_TRUE(m.prototypeOf("CZUVOVexaDetails"));
    pool.setDatabasePath(target);
    EXPECT_TRUE(m.saveTransferredRecords());
    pool.reset();

    const auto rows =
        sqlRows(target, "SELECT h_id_h_LONGLONG, vexaname_h_STRING, username_h_STRING, "
                        "providertype_h_LONGLONG, isread_h_BOOL, password_h_STRING, "
                        "zuvoversionDB_h_STRING, attachable_id_h_LONGLONG, created_at_h_STRING "
                        "FROM CZUVOVexaDetails ORDER BY h_id_h_LONGLONG");
    // Stops the test here if a row is missing, because the checks below index both rows.
    ASSERT_EQ(rows.size(), 2);
    // The ids 40 and 41 have become 1 and 2. The value 5000000000 does not fit in 32 bits and
    // would arrive changed if cut. The version is empty because the transfer copies members and
    // does not stamp them. The ninth column, the time stamp, is left out here and matched by
    // pattern below.
    EXPECT_EQ(rows[0].mid(0, 8),
              QStringList({"1", "localvexa", "enc:u1", "5000000000", "TRUE", "", "", "-1"}));
    // Only "TRUE" reads as true.
    EXPECT_EQ(rows[1].mid(0, 8),
              QStringList({"2", "second", "enc:u2", "1", "FALSE", "", "", "-1"}));
    const QRegularExpression stamp(
        "^[A-Z][a-z]{2}-\\d{2}-\\d{4} \\d{2}:\\d{2}:\\d{2}:\\d{3} [ap]m$");
    // The source rows hold 'x' as their time, which cannot match, so a match proves that the stamp
    // was made on saving.
    EXPECT_TRUE(stamp.match(rows[0][8]).hasMatch()) << rows[0][8].toStdString();
    EXPECT_GE(logPos("Successfully transfered and saved data for CZUVOVexaDetails"), 0);
}

TEST(RecordTransfer, MissingTablesAreReportedAndNothingIsRead)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    const QString source = "/opt/zuvo/old/zuvo.pdb";
    ASSERT_TRUE(
        sqlExec(source, {"CREATE TABLE TChild (" + kBuiltInColumns + ", label_h_STRING TEXT)",
                         "INSERT INTO TChild (label_h_STRING) VALUES ('kept')"}));
    CDBConnectionPool& pool = CDBConnectionPool::instance();
    pool.setDatabasePath(source);
    CMigrationSequence m;
    // A missing table does not count as a failure of the read: the result is true, and just the
    // empty list and the log line tell that nothing was found.
    EXPECT_TRUE(m.readControllerDetails(m.transferList()));
    EXPECT_TRUE(m.transferList().isEmpty());
    EXPECT_FALSE(m.prototypeOf("CZUVOVexaDetails"));
    EXPECT_GE(logPos("ERROR :: Table CZUVOVexaDetails does not exist."), 0);
    EXPECT_TRUE(m.saveTransferredRecords()) << "nothing to save";

    // Class names are identifiers, never SQL.
    const CDBConnectionPtr c = pool.acquireConnection();
    // Put between double quotes as a table name, this would close the name after TChild, end the
    // statement and drop the table in a second one. Each of the three calls that take a class name
    // must refuse it.
    const QString hostile = "TChild\"; DROP TABLE \"TChild";
    EXPECT_FALSE(m.prototypeFromTable(hostile, c));
    HSharedPtr record(new CHIntent("TChild"));
    EXPECT_FALSE(m.readRow(hostile, record, c, -1));
    EXPECT_TRUE(m.listRowIds(hostile, c).isEmpty());
    // A row id without a row leaves the record as it was.
    record->setString("label", "before");
    EXPECT_TRUE(m.readRow("TChild", record, c, 99));
    bool ok = false;
    EXPECT_EQ(record->getString("label", ok), "before");
    pool.releaseConnection(c, true);
    // The table and its row are still there, so none of the calls above executed the second
    // statement hidden in the name.
    EXPECT_EQ(sqlRows(source, "SELECT label_h_STRING FROM TChild"), QList<QStringList>({{"kept"}}));

    // A target without the table: the record cannot be converted, saving stops.
    HSharedPtr details(new CZUVOVexaDetails());
    // The record is put on the list by hand, since nothing could be read. The pool still points at
    // the source, which has no CZUVOVexaDetails table and so serves as the target without one.
    m.transferList().append(details);
    EXPECT_FALSE(m.saveTransferredRecords());
    EXPECT_GE(logPos("ERROR :: to save data for CZUVOVexaDetails"), 0);
}

// A parent with one child and a list of two, read through its link rows, saved with new ids
// and new link rows; a parent without children is saved without any.
TEST(RecordTransfer, ChildrenTravelWithTheirParentUnderNewIds)
{
    ZUVO_REQUIRE_SANDBOX();
    start();
    // The members a_b and ab differ by the underscore alone. They hold different values below, so
    // a name split or joined wrongly at the underscore would show as a swapped or lost value.
    const QString parentColumns =
        kBuiltInColumns +
        ", name_h_STRING TEXT, a_b_h_STRING TEXT, ab_h_STRING TEXT, flag_h_BOOL VARCHAR(6), "
        "child_h_HINTENT TEXT, items_h_HINTENTLIST TEXT";
    const QStringList tables = {"CREATE TABLE TChild (" + kBuiltInColumns +
                                    ", label_h_STRING TEXT)",
                                linkTable("TChild"), linkTable("TParent")};
    const QString source = "/opt/zuvo/old/zuvo.pdb";
    const QString target = "/opt/zuvo/new/zuvo.pdb";
    // Parent 7 has child 3 as its single member and children 4 and 5 as its list; parent 8 has no
    // link rows and empty child columns. The tag of the last column is in lower case here and in
    // upper case in the target.
    ASSERT_TRUE(
        sqlExec(source, QStringList(tables)
                            << "CREATE TABLE TParent (" + parentColumns + ", lower_h_string TEXT)"
                            << "INSERT INTO TParent VALUES (7, -1, '', '', '', 'p', "
                               "'one', 'two', 'TRUE', 'TChild', 'TChild', 'x')"
                            << "INSERT INTO TParent VALUES (8, -1, '', '', '', 'q', "
                               "'', '', 'FALSE', '', '', '')"
                            << "INSERT INTO TChild (h_id_h_LONGLONG, label_h_STRING) "
                               "VALUES (3, 'single'), (4, 'first'), (5, 'second')"
                            << "INSERT INTO TParent_polymorphic VALUES (7, 3, 'TChild', "
                               "'child'), (7, 4, 'TChild', 'items'), (7, 5, 'TChild', "
                               "'items')"));
    ASSERT_TRUE(sqlExec(target, QStringList(tables) << "CREATE TABLE TParent (" + parentColumns +
                                                           ", lower_h_STRING TEXT)"));

    CDBConnectionPool& pool = CDBConnectionPool::instance();
    pool.setDatabasePath(source);
    CMigrationSequence m;
    const CDBConnectionPtr c = pool.acquireConnection();
    const HSharedPtr prototype = m.prototypeFromTable("TParent", c);
    ASSERT_TRUE(prototype);
    // A lower-case tag declares the member; the row reader, comparing tags exactly, leaves it.
    ASSERT_TRUE(prototype->hasMember("lower"));
    // The records are appended to the sequence's own list, so saveTransferredRecords() finds them
    // although readControllerDetails() was not called; that one would look for the controller's
    // table.
    m.readAllRecords("TParent", prototype, c, m.transferList());
    pool.releaseConnection(c, true);
    ASSERT_EQ(m.transferList().size(), 2);
    bool ok = false;
    const HSharedPtr read = m.transferList().first();
    // The source holds 'x' in this column, so the empty value shows that the row reader skipped
    // it.
    EXPECT_EQ(read->getString("lower", ok), "");
    // The child is fetched again and dereferenced in the next check, so the test must stop here if
    // there is none.
    ASSERT_TRUE(read->getHIntent("child", ok));
    EXPECT_EQ(read->getHIntent("child", ok)->getString("label", ok), "single");
    EXPECT_EQ(read->getListSize("items"), 2);

    pool.setDatabasePath(target);
    EXPECT_TRUE(m.saveTransferredRecords());
    pool.reset();

    // Parents 7 and 8 are now 1 and 2. The child columns hold the class name of the children, not
    // their ids, and stay empty for the parent that has none.
    EXPECT_EQ(
        sqlRows(target,
                "SELECT h_id_h_LONGLONG, name_h_STRING, a_b_h_STRING, ab_h_STRING, flag_h_BOOL, "
                "child_h_HINTENT, items_h_HINTENTLIST FROM TParent ORDER BY 1"),
        QList<QStringList>({{"1", "p", "one", "two", "TRUE", "TChild", "TChild"},
                            {"2", "q", "", "", "FALSE", "", ""}}));
    // Every child row is new, attached to the new parent, and linked under its member.
    EXPECT_EQ(
        sqlRows(target,
                "SELECT l.parent_id, l.child_type, l.child_name, c.label_h_STRING, "
                "c.attachable_id_h_LONGLONG, c.attachable_type_h_STRING FROM TParent_polymorphic l "
                "JOIN TChild c ON c.h_id_h_LONGLONG = l.child_id ORDER BY c.label_h_STRING"),
        QList<QStringList>({{"1", "TChild", "items", "first", "1", "TParent"},
                            {"1", "TChild", "items", "second", "1", "TParent"},
                            {"1", "TChild", "child", "single", "1", "TParent"}}));
    // The join above shows linked children alone. The total of three rules out a further child row
    // that was saved twice or left without a link.
    EXPECT_EQ(sqlRows(target, "SELECT count(*) FROM TChild"), QList<QStringList>({{"3"}}));
    // The list keeps its order.
    const auto items =
        sqlRows(target, "SELECT c.label_h_STRING FROM TParent_polymorphic l JOIN TChild c "
                        "ON c.h_id_h_LONGLONG = l.child_id WHERE l.child_name='items' "
                        "ORDER BY l.child_id");
    // New ids count up in the order of saving, so sorting by child id gives the order in which the
    // list's members were written.
    EXPECT_EQ(items, QList<QStringList>({{"first"}, {"second"}}));
    EXPECT_GE(logPos("Successfully transfered and saved data for TParent"), 0);
}
