/*
 * Carries one controller record from older installations into the current metadata file, and
 * copies record trees between SQLite databases. The two migrate methods each take the metadata
 * file lock, set the version, pick a source (metadata file, database or older version directory)
 * and remove the old source only after its record is stored. The transfer half derives record
 * shapes from column names, reads rows and their linked children, reshapes them for the target
 * tables and inserts each tree in one transaction. Both halves share the constants below; the
 * transfer methods also share a cache of shapes and of the database each shape came from.
 */
#include "migrationsequence.h"

#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "global.h"
#include "hintentsqlsupport.h"
#include "logger.h"
#include "metadatafilelock.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include <array>
#include <exception>
#include <memory>

namespace
{

// Only the first three sections decide whether a migration runs; see isMigrationAllowed.
const QString kCurrentVersion = QStringLiteral("4.6.0.");
const QString kMetadataDir = QStringLiteral("/opt/zuvo/vital");
const QString kDatabaseName = QStringLiteral("zuvo.pdb");
// Spells out kMetadataDir and kDatabaseName in one path, so a change to either must be repeated
// here.
const QString kDatabaseFile = QStringLiteral("/opt/zuvo/vital/zuvo.pdb");
const QString kRecordClass = QStringLiteral("CZUVOVexaDetails");
// This member and the value below pick out the one row that findControllerRow looks for.
const QString kKeyMember = QStringLiteral("vexaname");
const QString kKeyValue = QStringLiteral("localvexa");
const QString kVersionMember = QStringLiteral("zuvoversionDB");
const QString kVersionFile = QStringLiteral("zuvoversion.txt");
const QString kIdMember = QStringLiteral("h_id");
// Column names have the form member, separator, type tag. "h_id_h_LONGLONG" splits into member
// "h_id" and tag "LONGLONG", and columnNameOf joins them again.
const QString kTagSeparator = QStringLiteral("_h_");
const QString kIdColumn = QStringLiteral("h_id_h_LONGLONG");
// Appended to a parent's class name to get the table that links its rows to their children.
// insertChildRecord fills that table and readChildRecords reads it.
const QString kLinkSuffix = QStringLiteral("_polymorphic");

void useUtf8Locale()
{
    // The codec applies to the whole process. If Qt does not offer UTF-8, the lookup gives null
    // and the locale codec stays as it was.
    if (QTextCodec* codec = QTextCodec::codecForName("UTF-8"))
        QTextCodec::setCodecForLocale(codec);
}

// A decimal section of a version; missing, non-numeric and out-of-range sections read as 0.
int versionField(const QStringList& sections, int index)
{
    bool ok = false;
    // value() gives an empty string past the end of the list, and that fails to convert, so short
    // versions need no bounds check. "2.7" therefore has 0 as its third section.
    const int value = sections.value(index).toInt(&ok, 10);
    return ok ? value : 0;
}

QString directoryForm(QString version)
{
    return version.replace(QLatin1Char('.'), QLatin1Char('_'));
}

// The shape of a table's rows: a plain record whose class is the table's.
class CTableRecord : public CHIntentInheritor
{
public:
    // The class name doubles as the table name: insertRecord and convertRecord take the table from
    // getClassName(). clone() keeps the member values, while create() passes on only this name.
    explicit CTableRecord(const QString& name) { setClassName(name); }
    CTableRecord(const CTableRecord&) = default;
    ~CTableRecord() override = default;
    CHIntent* clone() const override { return new CTableRecord(*this); }
    CHIntent* create() const override { return new CTableRecord(getClassName()); }
};

// The zero value of a child member: a record without members stands for "no child".
bool holdsNoRecord(const HSharedPtr& child)
{
    return !child || child->getMemberNames().isEmpty();
}

} // namespace

CMigrationSequence::CMigrationSequence() : baseDir(QString())
{
    // Registration comes first because the ids fetched below belong to custom types, which Qt
    // numbers at run time. For the same reason they are kept in members and compared with if
    // chains instead of serving as case labels.
    CHIntent::registerMetaTypes();
    hSharedPtrTypeId = HMemberType::hIntent();
    hIntentListTypeId = HMemberType::hIntentList();
    intListTypeId = HMemberType::intList();
    doubleListTypeId = HMemberType::doubleList();
    boolListTypeId = HMemberType::boolList();
}

CMigrationSequence::~CMigrationSequence() = default;

// ---------------------------------------------------------------------------------------------
// Versions and candidates

bool CMigrationSequence::isMigrationAllowed(const QString& newVersion, const QString& oldVersion)
{
    const QStringList n = newVersion.split(QLatin1Char('.'));
    const QStringList o = oldVersion.split(QLatin1Char('.'));
    for (int i = 0; i < 3; ++i) {
        const int a = versionField(n, i);
        const int b = versionField(o, i);
        if (a != b)
            return a > b;
    }
    return false;
}

bool CMigrationSequence::isBefore270(const QString& versionText)
{
    const QStringList s = versionText.split(QLatin1Char('.'));
    const int major = versionField(s, 0);
    const int minor = versionField(s, 1);
    ZUVO_LOG_INFO(QStringLiteral("major = %1 minor=%2").arg(major).arg(minor));
    // 2.6.9 and 1.9.0 are before 2.7, while 2.7.0 and 10.0.0 are not. Text without a readable
    // number reads as 0.0 and so counts as before.
    return major < 2 || (major == 2 && minor < 7);
}

QStringList CMigrationSequence::findPreviousDatabases(const QDir& dir, const QString& fileName)
{
    // Anchored, so the whole name must be four numbers joined by underscores: "2_6_0_1" matches,
    // "2_6_0" and "2_6_0_1_old" do not. removeCandidates may later delete what matches here, so a
    // looser pattern would put other directories at risk.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+_[0-9]+_[0-9]+_[0-9]+")));
    QStringList found;
    // The order is by name, not by version: "10_0_0_0" comes before "9_0_0_0". highestVersionOf
    // therefore compares numbers and does not rely on the position in the list.
    const QStringList entries = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : entries) {
        if (!pattern.match(name).hasMatch())
            continue;
        // The directory name alone is not enough; it must also hold the wanted file. Bare names
        // are returned, and callers put the base path in front.
        if (!QFileInfo::exists(dir.filePath(name) + QLatin1Char('/') + fileName))
            continue;
        ZUVO_LOG_INFO(QStringLiteral("Found a DB file in %1 directory.").arg(name));
        found.append(name);
    }
    return found;
}

QString CMigrationSequence::highestVersionOf(const QStringList& candidates)
{
    // Starting from zeros with a strict comparison means that 0_0_0_0 is never chosen and that the
    // first of two equal versions wins. The result is empty if no candidate is above zero.
    std::array<int, 4> best{{0, 0, 0, 0}};
    QString result;
    for (int i = 0; i < candidates.size(); ++i) {
        const QString& candidate = candidates.at(i);
        // Accepts paths as well as bare names. Without a slash lastIndexOf gives -1, so mid(0)
        // keeps the whole string.
        const QString part = candidate.mid(candidate.lastIndexOf(QLatin1Char('/')) + 1);
        ZUVO_LOG_INFO(QStringLiteral("%1. Version %2 exists.").arg(i + 1).arg(part));
        const QStringList s = part.split(QLatin1Char('_'));
        const std::array<int, 4> fields{
            {versionField(s, 0), versionField(s, 1), versionField(s, 2), versionField(s, 3)}};
        // std::array compares element by element from the left, so {2,10,0,0} beats {2,9,5,1}. As
        // text, "2_10" would come before "2_9".
        if (fields > best) {
            best = fields;
            result = candidate;
        }
    }
    return result;
}

QString CMigrationSequence::readPreviousVersion(const QStringList& candidates)
{
    QString text;
    // The version file takes precedence over the highest number, but only if its text, with dots
    // turned into underscores, names one of the candidates exactly. Missing, empty or unmatched
    // text falls through to highestVersionOf.
    if (CGlobal::readTextFile(text, g_tempDir.absoluteFilePath(kVersionFile)) && !text.isEmpty()) {
        text.replace(QLatin1Char('.'), QLatin1Char('_'));
        if (candidates.contains(text, Qt::CaseSensitive))
            return text;
    }
    return highestVersionOf(candidates);
}

// ---------------------------------------------------------------------------------------------
// The metadata file and the record

HSharedPtr CMigrationSequence::loadMetadata() const
{
    bool loaded = false;
    try {
        // The loaded flag is not passed on; callers test only the returned pointer.
        return CHIntent::loadFromMetadataFile(kRecordClass, loaded);
    } catch (const std::exception&) {
        // Content the reader cannot map counts as no record, like text that is not JSON.
        return HSharedPtr();
    }
}

// A failed write has logged its error line; the caller's success line is then left out.
bool CMigrationSequence::writeMetadata(const HSharedPtr& record) const
{
    bool written = false;
    // The file's directory may not exist yet on a fresh host.
    QDir().mkpath(kMetadataDir);
    // When this step fails the write is not attempted, and the caller sees the same false as for a
    // failed write.
    if (!preserveUnreadableMetadataFile(kRecordClass))
        return false;
    CHIntent::writeToMetadataFile(record, kRecordClass, written);
    return written;
}

HSharedPtr CMigrationSequence::defaultRecord() const
{
    return HSharedPtr(CHIntent::createInstance(kRecordClass, false));
}

HSharedPtr CMigrationSequence::findControllerRow(bool& ok) const
{
    // Searches whatever database the pool currently points to, so setDatabasePath must come first.
    // A null result with ok set means the database was read and has no such row;
    // migrateFromPreviousInstallation relies on that difference.
    return CHIntent::findFirstByField(kRecordClass, ok, kKeyMember, kKeyValue);
}

// The stored record is kept (only its version changes); a default one is written only when
// there is none, so stored credentials are never replaced by empty ones.
void CMigrationSequence::keepAndStampMetadata(const QString& createdMessage)
{
    // The caller must already hold the metadata lock and have set the version, because this is one
    // load, change and write cycle.
    const HSharedPtr record = loadMetadata();
    if (record) {
        ZUVO_LOG_INFO(QStringLiteral("JSON file is already present, updating the version"));
        record->setString(kVersionMember, version);
        writeMetadata(record);
        return;
    }
    if (writeMetadata(defaultRecord()))
        ZUVO_LOG_INFO(createdMessage);
}

void CMigrationSequence::removeCandidates(const QString& baseDirPath,
                                          const QStringList& candidates) const
{
    for (const QString& name : candidates) {
        // Plain joining, so baseDirPath has to end with a slash.
        const QString path = baseDirPath + name;
        const QFileInfo info(path);
        // isDir() follows links, so a link to a directory gets past this test and is told apart
        // below. Plain files and names that no longer exist are skipped.
        if (!info.isDir())
            continue;
        // A link goes as a link: what it points to is not the previous installation's.
        if (info.isSymLink())
            QFile::remove(path);
        else
            CGlobal::removeDirectory(path);
    }
}

// ---------------------------------------------------------------------------------------------
// Migration

int CMigrationSequence::migrateCurrentDatabase()
{
    useUtf8Locale();
    // The adapter and the service rewrite the record too; each load-change-write holds its lock.
    const CMetadataFileLock lock(kRecordClass);
    // Without the lock nothing is read or written. The result is 0 here as on every other path of
    // both migrate methods, so the log is what tells the outcomes apart.
    if (!lock.isLocked())
        return 0;
    version = kCurrentVersion;
    baseDir = QDir(kMetadataDir);
    // Taken before the pool or initDatabase touches the path: opening a missing SQLite file can
    // create it, and a later test could no longer tell an old database from a new one.
    const bool databaseExists = QFileInfo::exists(kDatabaseFile);
    CDBConnectionPool& pool = CDBConnectionPool::instance();

    // A readable metadata file wins over any database. Only its version is changed, and the
    // database is neither opened nor deleted on this path.
    HSharedPtr record = loadMetadata();
    if (record) {
        record->setString(kVersionMember, version);
        writeMetadata(record);
        return 0;
    }
    ZUVO_LOG_INFO(QStringLiteral("The JSON file is empty"));

    bool ok = false;
    // An existing database without a readable metadata file: its row is copied to the file with
    // the new version, and the database file itself stays in place.
    if (databaseExists) {
        pool.setDatabasePath(kDatabaseFile);
        const HSharedPtr row = findControllerRow(ok);
        if (row) {
            row->setString(kVersionMember, version);
            writeMetadata(row);
        } else {
            ZUVO_LOG_INFO(QStringLiteral("No entry in the DB..adding default values"));
            if (loadMetadata()) {
                ZUVO_LOG_INFO(QStringLiteral("ZUVO DB already initialised"));
            } else if (writeMetadata(defaultRecord())) {
                ZUVO_LOG_INFO(QStringLiteral("updated the JSON file"));
            }
        }
        pool.reset();
        return 0;
    }

    ZUVO_LOG_INFO(QStringLiteral("No previous version of ZUVO DB detected to migrate"));
    CGlobal::initDatabase();
    pool.setDatabasePath(kDatabaseFile);
    // The lookup runs after initDatabase and after the pool has been pointed at the file, as it
    // depends on both.
    const HSharedPtr row = findControllerRow(ok);
    if (row) {
        QString oldVersion = row->getString(kVersionMember, ok);
        // A row without a version cannot be compared, so the method stops with the database kept
        // and no metadata written.
        if (oldVersion.isEmpty()) {
            ZUVO_LOG_INFO(QStringLiteral("l_zuvoVersionFromDB is empty"));
            return 0;
        }
        ZUVO_LOG_INFO(QStringLiteral("l_zuvoVersionFromDB is %1").arg(oldVersion));
        // isMigrationAllowed splits at dots only. Left as "4_5_0", the text would be a single
        // non-numeric section, read as 0.0.0 and pass as older than any real version.
        oldVersion.replace(QLatin1Char('_'), QLatin1Char('.'));
        if (!isMigrationAllowed(version, oldVersion)) {
            ZUVO_LOG_INFO(
                QStringLiteral("Migration not allowed from %1 to %2.").arg(oldVersion, version));
            return 0;
        }
        ZUVO_LOG_INFO(QStringLiteral("DB Migration allowed"));
        // The new version is set only after the comparison with the old one, and before the write
        // that stores it.
        row->setString(kVersionMember, version);
        // The database goes only once the record is safe in the metadata file.
        if (writeMetadata(row) && CGlobal::deleteFile(kDatabaseFile))
            ZUVO_LOG_INFO(QStringLiteral("Deleted DB file"));
        return 0;
    }
    ZUVO_LOG_INFO(QStringLiteral("No entry in the DB..adding default values"));
    record = loadMetadata();
    if (record) {
        ZUVO_LOG_INFO(QStringLiteral("JSON file is already present, updating the version"));
        record->setString(kVersionMember, version);
        writeMetadata(record);
    } else if (writeMetadata(defaultRecord())) {
        ZUVO_LOG_INFO(QStringLiteral("written to JSON file"));
    }
    return 0;
}

int CMigrationSequence::migrateFromPreviousInstallation()
{
    useUtf8Locale();
    const CMetadataFileLock lock(kRecordClass);
    if (!lock.isLocked())
        return 0;
    version = kCurrentVersion;
    // Ends with a slash because directory names are appended to it directly. With the application
    // in /a/b the base is /a/b/../, so the version directories are siblings of b.
    const QString baseDirPath =
        g_appDir.absolutePath() + QStringLiteral("/") + QStringLiteral("../");
    baseDir = QDir(baseDirPath);
    const QString recordFile = kRecordClass + QStringLiteral(".json");

    // Directories holding the record file are searched for only if none holds the database. The
    // resulting list also decides what removeCandidates deletes at the end.
    QStringList candidates = findPreviousDatabases(baseDir, kDatabaseName);
    if (candidates.isEmpty())
        candidates = findPreviousDatabases(baseDir, recordFile);
    // With only 0_0_0_0 names no candidate is chosen: nothing to migrate from.
    const QString previousName = candidates.isEmpty() ? QString() : readPreviousVersion(candidates);
    if (previousName.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral(
            "No previous version of ZUVO detected to migrate, migration is not needed."));
        keepAndStampMetadata(QStringLiteral("Created JSON file with default values."));
        return 0;
    }

    const QString previousDir = baseDirPath + previousName;
    QString previousVersion = previousName;
    previousVersion.replace(QLatin1Char('_'), QLatin1Char('.'));
    // A refused migration returns before anything is written or removed, so the metadata file and
    // the old directories stay as they are.
    if (!isMigrationAllowed(version, previousVersion)) {
        ZUVO_LOG_INFO(
            QStringLiteral("Migration not allowed from %1 to %2.").arg(previousVersion, version));
        return 0;
    }

    // The previous installation's directories go only once its record is safe.
    bool secured = false;
    // The version picks the source: below 2.7 the record is read from the old database, from 2.7
    // on its JSON file is copied. So 2_6_0_1 takes the first branch and 2_7_0_0 the second.
    if (isBefore270(previousVersion)) {
        ZUVO_LOG_INFO(
            QStringLiteral("Migration will be done from %1 to %2").arg(previousVersion, version));
        CDBConnectionPool& pool = CDBConnectionPool::instance();
        const QString previousDatabase = previousDir + QLatin1Char('/') + kDatabaseName;
        // Opening a missing file would create an empty database in its place.
        const bool databaseExists = QFileInfo(previousDatabase).isFile();
        if (databaseExists)
            pool.setDatabasePath(previousDatabase);
        CGlobal::createVersionDirectory();
        bool read = false;
        // If the file is absent, read stays false and the row is null. Control then goes to the
        // default-record branch, and secured remains false there, so the old directories are kept.
        const HSharedPtr row = databaseExists ? findControllerRow(read) : HSharedPtr();
        if (row) {
            if (row->setString(kVersionMember, version))
                ZUVO_LOG_INFO(QStringLiteral("Updated the version in the JSON file"));
            // With a row found, the removal below depends on this write: if it fails, the old
            // directories remain as the source for another attempt.
            secured = writeMetadata(row);
        } else {
            ZUVO_LOG_INFO(QStringLiteral("No entry in the DB..adding default values"));
            if (loadMetadata()) {
                ZUVO_LOG_INFO(QStringLiteral("ZUVO DB already initialised"));
            } else if (writeMetadata(defaultRecord())) {
                ZUVO_LOG_INFO(QStringLiteral("updated the JSON file"));
            }
            // Only a database that was read and holds no record has nothing left to lose.
            secured = read;
        }
        pool.reset();
    } else {
        ZUVO_LOG_INFO(QStringLiteral("Version is greater than or equal to 270"));
        const QString source = previousDir + QLatin1Char('/') + recordFile;
        // cleanPath folds the "../" away, which makes the target a plain path next to the
        // application directory.
        const QString target =
            QDir::cleanPath(QDir(baseDirPath).absoluteFilePath(directoryForm(version))) +
            QLatin1Char('/') + recordFile;
        ZUVO_LOG_INFO(QStringLiteral("Paths are %1 %2").arg(source, target));
        const bool copied = CGlobal::copyFileWithRetry(source, target, false);
        if (copied)
            ZUVO_LOG_INFO(QStringLiteral("File copied successfully"));
        const HSharedPtr record = loadMetadata();
        if (record) {
            record->setString(kVersionMember, version);
            writeMetadata(record);
        }
        // Stamping the current file says nothing about the candidate: only its record file,
        // read and stored by the copy, lets its directory go. A candidate holding only a
        // database, or a copy whose target directory is missing, keeps it.
        secured = copied;
    }

    // Removes every directory in the list, not just the one the record came from. Anything else
    // needed from an older version must be fetched before this point.
    if (secured)
        removeCandidates(baseDirPath, candidates);
    else
        ZUVO_LOG_INFO(QStringLiteral(
            "Keeping the previous version directories: the record was not migrated"));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Record transfer: reading

void CMigrationSequence::logTableMissing(const QString& className) const
{
    ZUVO_LOG_ERROR(QStringLiteral("ERROR :: Table %1 does not exist.").arg(className));
}

void CMigrationSequence::enterPrototype(const QString& className, const HSharedPtr& prototype,
                                        const CDBConnectionPtr& connection)
{
    // Both maps are filled together, so each shape has the path of its database beside it.
    // convertRecord compares that path to notice a shape taken from another database.
    prototypes.insert(className, prototype);
    prototypeSources.insert(className, connection ? connection->path() : QString());
}

HSharedPtr CMigrationSequence::prototypeFromTable(const QString& className,
                                                  const CDBConnectionPtr& connection)
{
    if (!connection)
        return HSharedPtr();
    CDBStatementGuard statement(
        connection,
        connection->prepare(
            QStringLiteral("pragma table_info( %1 )").arg(CSqlQuery::quote(className))));
    if (!statement)
        return HSharedPtr();
    // SQLite's table_info reports an unknown table by giving no rows instead of an error, so zero
    // columns is tested as well as a failed execute.
    if (!statement->execute() || statement->columnCount() == 0) {
        logTableMissing(className);
        return HSharedPtr();
    }
    // Each row of the result describes one column of the table. Its name is split into member and
    // tag, and the member is created with the zero value of that type.
    HSharedPtr prototype(new CTableRecord(className));
    // A do loop, because execute() has already placed the statement on the first row; calling
    // next() first would lose that column.
    do {
        for (int i = 0; i < statement->columnCount(); ++i) {
            if (statement->columnName(i) != QLatin1String("name"))
                continue;
            const QStringList parts = statement->columnText(i).split(kTagSeparator);
            // Columns without a type tag, such as a plain "parent_id", are not part of the record.
            if (parts.size() < 2)
                continue;
            const QString member = parts.at(0);
            const QString tag = parts.at(1).trimmed().toUpper();
            // A tag not listed here adds no member. readRow then passes over such a column, since
            // hasMember() is false for it.
            if (tag == QLatin1String("LONGLONG")) {
                prototype->setLongLong(member, 0);
            } else if (tag == QLatin1String("BOOL")) {
                prototype->setBool(member, false);
            } else if (tag == QLatin1String("DOUBLE")) {
                prototype->setDouble(member, 0.0);
            } else if (tag == QLatin1String("STRING")) {
                prototype->setString(member, QString(""));
            } else if (tag == QLatin1String("HINTENT")) {
                // An object without members stands for "no child"; holdsNoRecord recognises it by
                // that when the record is converted or inserted.
                const CHIntent empty;
                prototype->setHIntent(member, &empty, true);
            } else if (tag == QLatin1String("STRINGLIST")) {
                prototype->setStringList(member, QStringList());
            } else if (tag == QLatin1String("INTLIST")) {
                prototype->setIntList(member, IntList());
            } else if (tag == QLatin1String("DOUBLELIST")) {
                prototype->setDoubleList(member, DoubleList());
            } else if (tag == QLatin1String("BOOLLIST")) {
                prototype->setBoolList(member, BoolList());
            } else if (tag == QLatin1String("HINTENTLIST")) {
                prototype->setHIntentList(member, HIntentList(), true);
            }
        }
    } while (statement->next());
    return prototype;
}

HSharedPtr CMigrationSequence::prototypeOf(const QString& className) const
{
    // Null for a class that has not been entered yet; callers then build the shape from the table.
    return prototypes.value(className);
}

bool CMigrationSequence::readRow(const QString& className, const HSharedPtr& record,
                                 const CDBConnectionPtr& connection, int id)
{
    if (!record || !connection)
        return false;
    // An id of -1 reads the table without a filter, and each further row then overwrites the same
    // record, so the last one remains. The table name is quoted into the text because SQL
    // parameters can stand only for values.
    QString sql = QStringLiteral("select * from %1").arg(CSqlQuery::quote(className));
    if (id != -1)
        sql += QStringLiteral(" where %1=?").arg(CSqlQuery::quote(kIdColumn));
    CDBStatementGuard statement(connection, connection->prepare(sql));
    if (!statement)
        return false;
    if (id != -1)
        statement->bindInt(1, id);
    if (!statement->execute()) {
        logTableMissing(className);
        return false;
    }
    // If the query succeeds without a row, the loop is skipped, the record keeps its values and
    // the method still returns true.
    while (statement->columnCount() > 0) {
        for (int i = 0; i < statement->columnCount(); ++i) {
            const QStringList parts = statement->columnName(i).split(kTagSeparator);
            if (parts.size() < 2)
                continue;
            const QString member = parts.at(0);
            const QString tag = parts.at(1);
            if (!record->hasMember(member))
                continue;
            // This column holds no more than the child's class name, as bindMember writes it. The
            // child itself is put in by readChildRecords.
            if (tag == QLatin1String("HINTENT"))
                continue;
            // The list starts out empty because readChildRecords appends to it. For that reason it
            // must run after this method, not before.
            if (tag == QLatin1String("HINTENTLIST"))
                record->setHIntentList(member, HIntentList(), false);
            else
                hsql::readColumn(*record, member, tag, *statement, i);
        }
        if (!statement->next())
            break;
    }
    return true;
}

QList<int> CMigrationSequence::listRowIds(const QString& className,
                                          const CDBConnectionPtr& connection)
{
    // Ids are gathered into a list first, so this query is finished before readAllRecords runs
    // further statements for each row.
    QList<int> ids;
    if (!connection)
        return ids;
    CDBStatementGuard statement(
        connection,
        connection->prepare(QStringLiteral("select %1 from %2")
                                .arg(CSqlQuery::quote(kIdColumn), CSqlQuery::quote(className))));
    if (!statement)
        return ids;
    if (!statement->execute()) {
        logTableMissing(className);
        return ids;
    }
    while (statement->columnCount() > 0) {
        ids.append(statement->columnInt(0));
        if (!statement->next())
            break;
    }
    return ids;
}

bool CMigrationSequence::readChildRecords(const QString& className, const HSharedPtr& record,
                                          const CDBConnectionPtr& connection)
{
    if (!record || !connection)
        return false;
    bool ok = false;
    // The id comes from the record itself, so readRow must have filled it before; it selects the
    // parent's rows in the link table.
    const int id = int(record->getLongLong(kIdMember, ok));
    CDBStatementGuard statement(
        connection, connection->prepare(QStringLiteral("select * from %1 where parent_id = ?")
                                            .arg(CSqlQuery::quote(className + kLinkSuffix))));
    if (!statement)
        return false;
    statement->bindInt(1, id);
    if (!statement->execute()) {
        logTableMissing(className);
        return false;
    }
    struct Link {
        int childId;
        QString childType;
        QString childName;
    };
    // Links are copied out in full and the statement is released before the children are read,
    // since the loop below prepares its own statements on the same connection.
    QList<Link> links;
    while (statement->columnCount() > 0) {
        Link link{0, QString(), QString()};
        for (int i = 0; i < statement->columnCount(); ++i) {
            const QString column = statement->columnName(i);
            if (column == QLatin1String("child_id"))
                link.childId = statement->columnInt(i);
            else if (column == QLatin1String("child_type"))
                link.childType = statement->columnText(i);
            else if (column == QLatin1String("child_name"))
                link.childName = statement->columnText(i);
        }
        links.append(link);
        if (!statement->next())
            break;
    }
    statement.reset();

    for (const Link& link : qAsConst(links)) {
        HSharedPtr prototype = prototypeOf(link.childType);
        if (!prototype) {
            // A child class not met before takes its shape from its own table; without one
            // the child cannot be read.
            prototype = prototypeFromTable(link.childType, connection);
            if (!prototype)
                continue;
            enterPrototype(link.childType, prototype, connection);
        }
        // A clone, so the cached prototype keeps its zero values for the next child of that class.
        // Only the child's own row is read; links below it are not followed here.
        const HSharedPtr child(prototype->clone());
        readRow(link.childType, child, connection, link.childId);
        // The parent's member type decides the placement: a single child is set, a list member
        // gets it appended in the order of the link rows. For a member of another type the child
        // is dropped.
        const int type = record->getMemberType(link.childName);
        if (type == hSharedPtrTypeId)
            record->setHIntent(link.childName, child, true);
        else if (type == hIntentListTypeId)
            record->appendToHIntentList(link.childName, child, true);
    }
    return true;
}

void CMigrationSequence::readAllRecords(const QString& className, const HSharedPtr& prototype,
                                        const CDBConnectionPtr& connection, HIntentList& list)
{
    if (!prototype)
        return;
    // A row that cannot be read is left out and the rest still go into the list.
    for (int id : listRowIds(className, connection)) {
        const HSharedPtr record(prototype->clone());
        if (!readRow(className, record, connection, id))
            continue;
        // Comes after readRow, which supplies the id for the link lookup and empties the list
        // members that are filled here.
        readChildRecords(className, record, connection);
        list.append(record);
    }
}

bool CMigrationSequence::readControllerDetails(HIntentList& list)
{
    const CDBPooledConnection connection(CDBConnectionPool::instance(), true);
    const HSharedPtr prototype = prototypeFromTable(kRecordClass, connection);
    if (prototype) {
        readAllRecords(kRecordClass, prototype, connection, list);
        // Entered with the path of the source database, so convertRecord will replace the shape
        // when it writes to a different one. A missing table leaves the list unchanged, and the
        // method still returns true.
        enterPrototype(kRecordClass, prototype, connection);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Record transfer: writing

HSharedPtr CMigrationSequence::convertRecord(const HSharedPtr& record,
                                             const CDBConnectionPtr& connection)
{
    // A null record gives a null result, which callers treat as a failure of the whole tree.
    if (!record || !connection)
        return HSharedPtr();
    const QString className = record->getClassName();
    HSharedPtr prototype = prototypeOf(className);
    // A cached shape may stem from the database the records were read from. It is reused only if
    // its path equals that of the target connection; otherwise the target's own table is examined
    // and replaces the entry.
    if (!prototype || prototypeSources.value(className) != connection->path()) {
        prototype = prototypeFromTable(className, connection);
        if (!prototype)
            return HSharedPtr();
        enterPrototype(className, prototype, connection);
    }
    // The unique_ptr frees the clone if the cast below fails. Ownership passes to the shared
    // pointer only at release(), after the last use that needs the derived type.
    std::unique_ptr<CHIntent> copy(prototype->clone());
    auto* shaped = dynamic_cast<CHIntentInheritor*>(copy.get());
    if (!shaped)
        return HSharedPtr();
    shaped->enableActiveRecord();
    const HSharedPtr result(copy.release());

    bool ok = false;
    // Walks the target's members, not the source's. Members found only in the source are dropped,
    // and those that are missing there or have another type keep the zero value of the prototype.
    for (const QString& name : result->getMemberNames()) {
        if (!record->hasMember(name))
            continue;
        const int type = result->getMemberType(name);
        if (record->getMemberType(name) != type)
            continue;
        if (type == HMemberType::LongLong) {
            result->setLongLong(name, record->getLongLong(name, ok));
        } else if (type == HMemberType::Bool) {
            result->setBool(name, record->getBool(name, ok));
        } else if (type == HMemberType::Double) {
            result->setDouble(name, record->getDouble(name, ok));
        } else if (type == HMemberType::String) {
            result->setString(name, record->getString(name, ok));
        } else if (type == HMemberType::StringList) {
            result->setStringList(name, record->getStringList(name, ok));
        } else if (type == intListTypeId) {
            result->setIntList(name, record->getIntList(name, ok));
        } else if (type == doubleListTypeId) {
            result->setDoubleList(name, record->getDoubleList(name, ok));
        } else if (type == boolListTypeId) {
            result->setBoolList(name, record->getBoolList(name, ok));
        } else if (type == hSharedPtrTypeId) {
            const HSharedPtr child = record->getHIntent(name, ok);
            // No child in the source: the member keeps its empty zero value.
            if (holdsNoRecord(child))
                continue;
            // Recursion reshapes children against their own tables. One child that cannot be
            // converted makes the whole result null, so no record is stored with part of its
            // children missing.
            const HSharedPtr converted = convertRecord(child, connection);
            if (!converted)
                return HSharedPtr();
            result->setHIntent(name, converted, true);
        } else if (type == hIntentListTypeId) {
            HIntentList convertedList;
            // A null element also ends the conversion, because convertRecord returns null for it.
            for (const HSharedPtr& element : record->getHIntentList(name, ok)) {
                const HSharedPtr converted = convertRecord(element, connection);
                if (!converted)
                    return HSharedPtr();
                convertedList.append(converted);
            }
            result->setHIntentList(name, convertedList, true);
        }
    }
    return result;
}

QString CMigrationSequence::columnNameOf(const HSharedPtr& record, const QString& member) const
{
    if (!record)
        return QString();
    const QString tag = hsql::tagOf(record->getMemberType(member));
    // The reverse of the split in prototypeFromTable: member "h_id" with tag "LONGLONG" gives
    // "h_id_h_LONGLONG". A type without a tag gives an empty name, which insertRecord treats as a
    // failure.
    return tag.isEmpty() ? QString() : member + kTagSeparator + tag;
}

bool CMigrationSequence::bindMember(const QString& member, int index, CDBStatement* statement,
                                    const HSharedPtr& record)
{
    if (!statement || !record)
        return false;
    // Integers and doubles are bound in their native form and the other tagged types as text. The
    // index counts from 1, as SQLite parameters do.
    const QVariant* value = record->findMember(member);
    if (!value)
        return false;
    const int type = value->userType();
    if (type == HMemberType::LongLong)
        return statement->bindInt64(index, value->toLongLong());
    if (type == HMemberType::Double)
        return statement->bindDouble(index, value->toDouble());
    if (type == hSharedPtrTypeId) {
        // The parent's column stores just the class name of the child, or an empty text without
        // one. The connection to the child's row is kept in the link table.
        const HSharedPtr child = value->value<HSharedPtr>();
        return statement->bindText(index,
                                   holdsNoRecord(child) ? QString("") : child->getClassName());
    }
    if (type == hIntentListTypeId) {
        // A list is represented by the class name of its first element; the elements themselves
        // are reached through the link table.
        const HIntentList list = value->value<HIntentList>();
        return statement->bindText(
            index, list.isEmpty() || !list.first() ? QString("") : list.first()->getClassName());
    }
    if (hsql::tagOf(type).isEmpty())
        return false;
    return statement->bindText(index, hsql::storedText(*value));
}

int CMigrationSequence::insertRecord(const HSharedPtr& record, const CDBConnectionPtr& connection,
                                     int attachableId, const QString& attachableType)
{
    if (!record || !connection)
        return 0;
    const QString className = record->getClassName();
    // An empty attachableType marks the root of a tree. Only the root opens and ends the
    // transaction; children arrive with their parent's class name and run inside it.
    const bool topLevel = attachableType.isEmpty();
    // A failing child just returns 0, which travels up through insertChildRecord to the root. The
    // root then rolls back once, and that undoes the parents and siblings already inserted.
    auto fail = [&]() {
        if (topLevel)
            rollback(connection);
        return 0;
    };
    if (topLevel && !beginOrCommit(connection, true))
        return 0;

    // Set before the member names are collected, so that these four become columns of the INSERT
    // too. For a child, attachableId is the new id of its parent.
    record->setLongLong(QStringLiteral("attachable_id"), attachableId);
    record->setString(QStringLiteral("attachable_type"), attachableType);
    record->setString(QStringLiteral("created_at"), hsql::timestamp());
    record->setString(QStringLiteral("update_at"), hsql::timestamp());

    // Identifiers quoted and values in positional parameters: names come from the tables and
    // may hold any character, and two names never share a parameter.
    const QStringList allNames = record->getMemberNames();
    // The three lists grow in step: the name at position i belongs to column i and is bound as
    // parameter i + 1. Three members give "?,?,?" with parameters 1 to 3.
    QStringList names;
    QStringList columns;
    QStringList parameters;
    for (const QString& name : allNames) {
        // The id is left out so that the database assigns it; it is read back after the insert.
        if (name == kIdMember)
            continue;
        const QString column = columnNameOf(record, name);
        if (column.isEmpty())
            return fail();
        names.append(name);
        columns.append(CSqlQuery::quote(column));
        parameters.append(QStringLiteral("?"));
    }
    CDBStatementGuard statement(
        connection,
        connection->prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);")
                                .arg(CSqlQuery::quote(className), columns.join(QLatin1Char(',')),
                                     parameters.join(QLatin1Char(',')))));
    if (!statement)
        return fail();
    bool bound = true;
    for (int i = 0; i < names.size() && bound; ++i)
        bound = bindMember(names.at(i), i + 1, statement.get(), record);
    if (!bound || !statement->execute()) {
        statement->printError(className);
        return fail();
    }

    // last_insert_rowid() gives the latest insert on this connection, so it has to be read before
    // any child is inserted, as each child row and link row changes it.
    statement.reset(connection->prepare(QStringLiteral("SELECT last_insert_rowid()")));
    if (!statement)
        return fail();
    if (!statement->execute()) {
        statement->printError(className);
        return fail();
    }
    int newId = -1;
    if (statement->columnCount() >= 1) {
        bool read = false;
        newId = statement->columnInt(0, &read);
        if (!read)
            return fail();
        // Besides informing the caller, this marks the record as stored: insertChildRecord refuses
        // a child whose id is no longer -1.
        record->setLongLong(kIdMember, newId);
    }
    // The SELECT is released before the child inserts and the COMMIT run on the same connection.
    statement.reset();

    bool ok = false;
    // Children follow their parent because they store its new id, both in attachable_id and in the
    // link row.
    for (const QString& name : allNames) {
        const int type = record->getMemberType(name);
        if (type == hSharedPtrTypeId) {
            const HSharedPtr child = record->getHIntent(name, ok);
            if (holdsNoRecord(child))
                continue;
            if (!insertChildRecord(connection, child, className, newId, name))
                return fail();
        } else if (type == hIntentListTypeId) {
            for (const HSharedPtr& child : record->getHIntentList(name, ok)) {
                if (!insertChildRecord(connection, child, className, newId, name))
                    return fail();
            }
        }
    }
    if (topLevel && !beginOrCommit(connection, false))
        return 0;
    return newId;
}

bool CMigrationSequence::insertChildRecord(const CDBConnectionPtr& connection,
                                           const HSharedPtr& child, const QString& parentClass,
                                           int parentId, const QString& member)
{
    // A null element in a list fails the insert of the whole tree and is not skipped.
    if (!child)
        return false;
    bool ok = false;
    // Only a child not yet stored, with id -1, is accepted; a child without the id member is
    // refused as well. The same object appearing twice in a tree therefore fails at its second
    // place.
    if (child->getLongLong(kIdMember, ok) != -1 || !ok)
        return false;
    // Passing the parent's class makes this a nested insert without a transaction of its own. It
    // calls back here for the child's own children, so trees of any depth are written.
    const int childId = insertRecord(child, connection, parentId, parentClass);
    if (childId <= 0)
        return false;
    // The link needs the child's id and so comes last. Parent 3 with child 7 of class X in member
    // m gives the row (3, 7, X, m). No rollback is requested here, because the root insertRecord
    // does it.
    return executeSql(
        connection,
        CSqlQuery(
            QStringLiteral("INSERT INTO %1 (parent_id,child_id,child_type,child_name) "
                           "VALUES(?,?,?,?);")
                .arg(CSqlQuery::quote(parentClass + kLinkSuffix)),
            {QString::number(parentId), QString::number(childId), child->getClassName(), member}),
        false);
}

bool CMigrationSequence::saveTransferredRecords()
{
    // This connection is not handed back to the pool.
    const CDBConnectionPtr connection = CDBConnectionPool::instance().acquireConnection();
    // Each record is its own transaction. The first failure ends the loop, and the records
    // committed before it stay in the database.
    for (const HSharedPtr& record : qAsConst(transferredRecords)) {
        // Taken from the source record, because the converted one may be null when the error line
        // is written.
        const QString className = record ? record->getClassName() : QString();
        const HSharedPtr converted = convertRecord(record, connection);
        int id = 0;
        if (converted) {
            // convertRecord copies the source ids along with the other members, while
            // insertChildRecord accepts only children with id -1. The tree therefore has to be
            // reset between the two calls.
            converted->resetActiveRecordTree();
            id = insertRecord(converted, connection, -1, QString(""));
        }
        if (id == 0) {
            ZUVO_LOG_ERROR(QStringLiteral("ERROR :: to save data for %1").arg(className));
            return false;
        }
        ZUVO_LOG_INFO(
            QStringLiteral("Successfully transfered and saved data for %1").arg(className));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Statements without result rows

bool CMigrationSequence::beginOrCommit(const CDBConnectionPtr& connection, bool begin)
{
    // Asks for no rollback on failure; insertRecord decides what a failed BEGIN or COMMIT means.
    return executeSql(connection, QString(begin ? "BEGIN" : "COMMIT"), false);
}

bool CMigrationSequence::rollback(const CDBConnectionPtr& connection)
{
    return executeSql(connection, QStringLiteral("ROLLBACK"), false);
}

bool CMigrationSequence::executeSql(const CDBConnectionPtr& connection, const QString& sql,
                                    bool rollbackOnFailure)
{
    // For fixed statements without parameters. Values should go through the CSqlQuery overload,
    // which binds them and keeps them out of the SQL text.
    return executeSql(connection, CSqlQuery(sql), rollbackOnFailure);
}

bool CMigrationSequence::executeSql(const CDBConnectionPtr& connection, const CSqlQuery& query,
                                    bool rollbackOnFailure)
{
    if (!connection || query.isEmpty())
        return false;
    CDBStatementGuard statement(connection, connection->prepare(query.sql));
    if (!statement)
        return false;
    query.bind(statement.get());
    if (statement->execute())
        return true;
    statement->printError(QString());
    // The failed statement is released first, because the rollback prepares and runs another one
    // on the same connection.
    statement.reset();
    // rollback() calls back into this method with the flag off, so a ROLLBACK that fails does not
    // trigger another.
    if (rollbackOnFailure)
        rollback(connection);
    return false;
}
