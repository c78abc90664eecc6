// Table mapping: one table per active-record class, one column per member named
// member_h_TAG, and a link table tying child rows to their parent row.
#include "hintentsqlsupport.h"

#include <QDebug>
#include <QHash>
#include <QMessageLogger>
#include <QMutex>
#include <cstdio>

using namespace hsql;

namespace
{

// What the text of a finder's id query depends on. Finding by a member builds the same few
// texts over and over, and building one took a tenth of a find by a member.
struct IdQueryKey {
    QString className;
    QString column;
    QString orderColumn;
    int offset;
    int count;
    bool ascending;
    bool withAttachable;
    bool operator==(const IdQueryKey& o) const
    {
        // Numbers and flags are compared first, so keys for different pages are told apart without
        // comparing any text.
        return offset == o.offset && count == o.count && ascending == o.ascending &&
               withAttachable == o.withAttachable && column == o.column &&
               orderColumn == o.orderColumn && className == o.className;
    }
};

// Each string gets its own seed. With one seed for all, finding and ordering by the same column
// would give two equal hashes that cancel out under XOR. A field added to the key belongs in the
// equality too, or two different queries would share one text.
uint qHash(const IdQueryKey& k, uint seed = 0)
{
    return ::qHash(k.className, seed) ^ ::qHash(k.column, seed + 1) ^
           ::qHash(k.orderColumn, seed + 2) ^ uint(k.offset * 31 + k.count) ^
           (uint(k.ascending) << 30) ^ (uint(k.withAttachable) << 31);
}

// Paged finders make a text per page: the kept texts are dropped together past this many.
constexpr int kMaxIdQueryTexts = 256;

// Ids, counts and offsets go into the text as decimal numbers; everything else is bound.
QString limitClause(int offset, int count)
{
    // Offset 0 with count 10 gives LIMIT 10. In the two-number form SQLite takes the offset first,
    // so LIMIT 20 , 10 skips 20 rows and returns up to 10.
    if (offset == 0)
        return QStringLiteral(" LIMIT %1 ").arg(count);
    return QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(count);
}

// Only h_id becomes the autoincrementing primary key; other whole numbers are plain INTEGER.
// Booleans are kept as the words TRUE and FALSE, hence a text type, and lists and children are
// text as well. A type without a tag gives an empty string.
QString typeFromId(int type, const QString& name)
{
    if (type == HMemberType::LongLong)
        return name == QLatin1String("h_id") ? QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")
                                             : QStringLiteral("INTEGER");
    if (type == HMemberType::Bool)
        return QStringLiteral("VARCHAR(6)");
    if (type == HMemberType::Double)
        return QStringLiteral("DOUBLE");
    if (tagOf(type).isEmpty())
        return QString();
    return QStringLiteral("TEXT");
}

} // namespace

// Empty when the member doesn't exist or its type has no stored form. Callers use that as their
// test for a usable column.
QString CHIntent::getColumnName(const QString& name) const
{
    const QVariant* value = findMember(name);
    return value ? getColumnName(name, *value) : QString();
}

// The tag comes from the type of the value, so a member that changes its type also changes its
// column: count as a whole number is count_h_LONGLONG, as a string count_h_STRING.
QString CHIntent::getColumnName(const QString& name, const QVariant& value) const
{
    const QString tag = tagOf(value.userType());
    return tag.isEmpty() ? QString() : name + kTagSeparator + tag;
}

QString CHIntent::getColumnSqlType(const QString& name, const QVariant& value) const
{
    QString type = typeFromId(value.userType(), name);
    // NOT NULL is more than a constraint here: syncTableSchema reads it back from the table to
    // tell which columns are already keys.
    if (keyMembers.contains(name, Qt::CaseSensitive))
        type += QLatin1String(" NOT NULL");
    return type;
}

// Compares without regard to case and returns 0 for an unknown tag. The caller's string is trimmed
// in place but keeps its case, so " string " comes back as "string".
int CHIntent::typeFromTag(QString& tag)
{
    tag = tag.trimmed();
    const QString upper = tag.toUpper();
    const int types[] = {HMemberType::LongLong,   HMemberType::Bool,
                         HMemberType::Double,     HMemberType::String,
                         HMemberType::hIntent(),  HMemberType::StringList,
                         HMemberType::intList(),  HMemberType::doubleList(),
                         HMemberType::boolList(), HMemberType::hIntentList()};
    for (int type : types)
        if (tagOf(type) == upper)
            return type;
    return 0;
}

// Runs a statement whose rows are of no interest. The guard releases it on return, so nothing is
// left pending on the connection when the next statement of a transaction runs.
static bool runStatement(CHIntent& record, const CDBConnectionPtr& connection,
                         const CSqlQuery& query)
{
    CDBStatementGuard statement(connection, prepare(connection, query));
    if (!statement)
        return false;
    const bool ok = statement->execute();
    if (!ok)
        statement->printError(record.getClassName());
    return ok;
}

// With begin false this commits. SQLite doesn't nest transactions, so a second begin on the same
// connection fails.
bool CHIntent::beginTransaction(const CDBConnectionPtr& connection, bool begin)
{
    // IMMEDIATE takes the write lock up front: a deferred transaction that has read first can
    // never get it while another writer commits (busy snapshot), however long it retries.
    return runStatement(
        *this, connection,
        CSqlQuery(begin ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("COMMIT")));
}

// Needs the very connection that began the transaction, since SQLite keeps transaction state per
// connection.
bool CHIntent::rollbackTransaction(const CDBConnectionPtr& connection)
{
    return runStatement(*this, connection, CSqlQuery(QStringLiteral("ROLLBACK")));
}

bool CHIntent::executeSql(const CDBConnectionPtr& connection, const QString& sql, bool rollback)
{
    return executeSql(connection, CSqlQuery(sql), rollback);
}

// With rollback set, a failed statement undoes the whole open transaction, so the caller has only
// to return. A missing connection or an empty query returns false before that point and rolls
// nothing back.
bool CHIntent::executeSql(const CDBConnectionPtr& connection, const CSqlQuery& query, bool rollback)
{
    if (!connection || query.isEmpty())
        return false;
    if (runStatement(*this, connection, query))
        return true;
    if (rollback)
        rollbackTransaction(connection);
    return false;
}

// Each class gets its own transaction in createTable, so a class that fails is reported and the
// remaining ones are still handled.
void CHIntent::createTablesForAllClasses()
{
    for (const QString& name : registeredClassNames()) {
        const HSharedPtr prototype = getRegisteredPrototype(name);
        if (!prototype || !prototype->isActiveRecord())
            continue;
        if (!prototype->createTable())
            printf("Error creating table for class %s\n",
                   prototype->getClassName().toLatin1().constData());
    }
}

// Creates or updates the class table and its link table in one transaction, so a failure halfway
// leaves the schema as it was. Each way out after the begin either commits or rolls back; the
// executeSql calls pass true and do the rollback themselves.
bool CHIntent::createTable()
{
    const QString tableName = table(className);
    if (tableName.isEmpty())
        return false;
    const CDBPooledConnection connection(pool());
    if (!connection)
        return false;
    if (!beginTransaction(connection, true))
        return false;
    // 0 means no existing columns were found and the table is to be created, 1 that updating
    // failed, and 2 that an existing table now has the needed columns and keys.
    const int synced = syncTableSchema(connection);
    if (synced == 1) {
        rollbackTransaction(connection);
        return false;
    }
    if (synced == 0) {
        QStringList columns;
        QStringList keys;
        for (const QString& name : getMemberNames()) {
            const QVariant* value = findMember(name);
            const QString column = getColumnName(name, *value);
            if (column.isEmpty())
                continue; // a kind with no stored form has no column
            columns.append(quote(column) + " " + getColumnSqlType(name, *value));
            if (keyMembers.contains(name, Qt::CaseSensitive))
                keys.append(quote(column));
        }
        if (!executeSql(connection,
                        "CREATE TABLE IF NOT EXISTS " + tableName + " (" + columns.join(",") + ")",
                        true))
            return false;
        // One index covers all keys, so their combination has to be unique: with the keys name and
        // city, two rows may share a name as long as their cities differ.
        if (!keys.isEmpty() && !executeSql(connection,
                                           "CREATE UNIQUE INDEX " + quote(className + "_index") +
                                               " ON " + tableName + " (" + keys.join(",") + ")",
                                           true))
            return false;
    }
    // The link table and its indexes are made whenever missing, also beside an older table.
    const QString links = linkTable(className);
    const QString statements[] = {
        "CREATE TABLE IF NOT EXISTS " + links +
            " ( h_id INTEGER PRIMARY KEY AUTOINCREMENT,parent_id INTEGER NOT NULL,child_id INTEGER "
            "NOT NULL,child_type TEXT NOT NULL,child_name TEXT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS " + quote(className + "_index_ONE") + " ON " + links +
            " ( parent_id ,child_name)",
        "CREATE INDEX IF NOT EXISTS " + quote(className + "_index_TWO") + " ON " + links +
            " ( parent_id )",
        "CREATE INDEX IF NOT EXISTS " + quote(className + "_index_THREE") + " ON " + links +
            " ( parent_id ,child_id,child_type)",
    };
    // Run in array order, because the indexes need the link table to be there first.
    for (const QString& sql : statements)
        if (!executeSql(connection, sql, true))
            return false;
    // A COMMIT that fails because the database is busy leaves the transaction open. The rollback
    // ends it before the connection goes back to the pool.
    if (!beginTransaction(connection, false)) {
        rollbackTransaction(connection);
        return false;
    }
    return true;
}

// Compares the stored columns with the members, adds those missing and rebuilds the key index when
// a key isn't yet NOT NULL. Columns are never removed or retyped. It opens no transaction of its
// own and doesn't roll back, so the caller must do both, as createTable does.
int CHIntent::syncTableSchema(const CDBConnectionPtr& connection)
{
    const QString tableName = table(className);
    if (tableName.isEmpty())
        return 1;
    CDBStatementGuard statement(
        connection,
        prepare(connection,
                CSqlQuery(QStringLiteral("SELECT name, \"notnull\" FROM pragma_table_info(?)"),
                          {className})));
    if (!statement)
        return 0;
    // No row means that the table has no columns, that is, it doesn't exist yet.
    if (!statement->execute() || statement->columnCount() == 0)
        return 0;
    // Both lists start full and lose an entry for each match in the table. What is left are the
    // columns to add and the keys that the index may not cover.
    QStringList missing = getMemberNames();
    QStringList keysWithoutNotNull = keyMembers;
    QStringList notNullColumns;
    do {
        QString name;
        bool notNull = false;
        for (int i = 0; i < statement->columnCount(); ++i) {
            if (statement->columnName(i) == QLatin1String("name"))
                name = statement->columnText(i);
            else if (statement->columnName(i) == QLatin1String("notnull"))
                notNull = statement->columnInt(i) != 0;
        }
        // Columns without the mark don't follow the member naming and are left alone.
        if (!name.contains(kTagSeparator))
            continue;
        const QStringList parts = name.split(kTagSeparator);
        const QString member = parts.at(0);
        if (missing.contains(member)) {
            missing.removeAll(member);
            QString tag = parts.value(1);
            // A type mismatch is only reported. The member still counts as present, so no second
            // column with the new tag is added beside the old one.
            if (typeFromTag(tag) != getMemberType(member))
                printf("Error %s data mismatch for variable %s got %s type from table\n",
                       className.toLatin1().constData(), member.toLatin1().constData(),
                       tag.toLatin1().constData());
        }
        if (notNull) {
            keysWithoutNotNull.removeAll(member);
            // Kept under the full column name, not the member name, because it goes straight into
            // the index definition below.
            notNullColumns.append(name);
        }
    } while (statement->next());
    // Released before the ALTERs: a pending read on the table would lock it.
    statement.reset();

    for (const QString& member : getMemberNames()) {
        if (!missing.contains(member))
            continue;
        const QVariant* value = findMember(member);
        const QString column = getColumnName(member, *value);
        if (column.isEmpty())
            continue;
        // SQLite refuses to add a NOT NULL column without a default other than NULL. Existing rows
        // get the 0, which for a boolean reads back as false, since only TRUE counts as true.
        if (!executeSql(connection,
                        "ALTER TABLE " + tableName + " ADD COLUMN " + quote(column) + " " +
                            getColumnSqlType(member, *value) + " DEFAULT 0",
                        false))
            return 1;
    }
    // With each key already NOT NULL the index is taken to be right and stays untouched.
    if (keysWithoutNotNull.isEmpty())
        return 2;
    const QString index = quote(className + "_index");
    // An index can't be extended in place, so it is dropped and made again. Should existing rows
    // clash under the new key set, the creation fails, 1 is returned and the caller's rollback
    // brings the old index back.
    if (!executeSql(connection, "DROP INDEX IF EXISTS " + index, false))
        return 1;
    QStringList columns;
    for (const QString& key : keysWithoutNotNull) {
        const QString column = getColumnName(key);
        if (!column.isEmpty())
            columns.append(quote(column));
    }
    // The new index covers the new keys and the old ones together: a table keyed by name that
    // gains the key city gets (city_h_STRING,name_h_STRING). A column that existed before it
    // became a key stays nullable, so for such a class the index is rebuilt on each run.
    for (const QString& column : notNullColumns)
        columns.append(quote(column));
    if (!executeSql(connection,
                    "CREATE UNIQUE INDEX IF NOT EXISTS " + index + " ON " + tableName + " (" +
                        columns.join(",") + ")",
                    false))
        return 1;
    return 2;
}

// Goes on after a failure and returns false if any table could not be dropped. Only the named
// tables go, so a class's link table must be listed by its own name.
bool CHIntent::dropTables(const QStringList& tables)
{
    bool result = true;
    for (const QString& name : tables) {
        const CDBPooledConnection connection(pool());
        CDBStatementGuard statement(connection, connection->prepare("DROP TABLE " + quote(name)));
        if (!statement) {
            result = false;
        } else if (!statement->execute()) {
            statement->printError(name);
            result = false;
        }
    }
    return result;
}

// Returns all tables in the database, including link tables and SQLite's own sqlite_sequence,
// which AUTOINCREMENT brings with it. A failed query gives an empty list, just like an empty
// database.
QStringList CHIntent::listTables()
{
    QStringList names;
    const CDBPooledConnection connection(pool());
    CDBStatementGuard statement(
        connection,
        prepare(connection,
                CSqlQuery(QStringLiteral("SELECT Name FROM sqlite_master WHERE type = ?"),
                          {QStringLiteral("table")})));
    if (statement) {
        if (!statement->execute()) {
            statement->printError(QStringLiteral("sqlite_master"));
        } else {
            while (statement->columnCount() > 0) {
                for (int i = 0; i < statement->columnCount(); ++i)
                    if (statement->columnName(i) == QLatin1String("name"))
                        names.append(statement->columnText(i));
                if (!statement->next())
                    break;
            }
        }
    }
    return names;
}

// -1 stands for an unknown class or a failed query, so it can be told from 0, an empty table. The
// registry check comes first because table() gives an empty name for an unregistered class, which
// would leave the SQL without a table.
int CHIntent::countRows(const QString& name)
{
    if (name.isEmpty() || !getRegisteredPrototype(name))
        return -1;
    const CDBPooledConnection connection(pool());
    CDBStatementGuard statement(connection,
                                connection->prepare("SELECT Count(*) FROM " + table(name)));
    if (!statement)
        return -1;
    int count = -1;
    if (!statement->execute())
        statement->printError(QString());
    else if (statement->columnCount() == 1)
        count = statement->columnInt(0);
    return count;
}

void CHIntent::printRegisteredClasses()
{
    for (const QString& name : registeredClassNames()) {
        const HSharedPtr prototype = getRegisteredPrototype(name);
        QMessageLogger(nullptr, 0, nullptr).debug()
            << name << "=" << (prototype ? prototype->getClassName() : QString());
    }
}

// An empty or unknown member falls back to h_id, and the caller's string is changed to match.
QString CHIntent::orderByClause(QString& member, bool ascending) const
{
    if (member.isEmpty() || !hasMember(member))
        member = QStringLiteral("h_id");
    return " ORDER BY " + quote(getColumnName(member)) + (ascending ? " ASC" : " DESC");
}

// The id comes first in both forms, so its position doesn't depend on the flag.
static QString idColumns(bool withAttachable)
{
    if (!withAttachable)
        return quote(kIdColumn);
    return quote(kIdColumn) + "," + quote("attachable_type_h_STRING") + "," +
           quote("attachable_id_h_LONGLONG");
}

// Builds the id query for one member, or takes its text from the cache. An unknown member, an
// unregistered class or a member without a column gives an empty query, which callers must test
// for.
CSqlQuery CHIntent::idQueryByField(const QString& member, const QString& value, int offset,
                                   int count, QString orderMember, bool ascending,
                                   bool withAttachable) const
{
    if (!hasMember(member) || !isClassRegistered(className))
        return CSqlQuery();
    const QString column = getColumnName(member);
    if (column.isEmpty())
        return CSqlQuery();
    // Settled before the key is made, so that an empty order member, an unknown one and h_id
    // itself all share one cached text.
    if (orderMember.isEmpty() || !hasMember(orderMember))
        orderMember = QStringLiteral("h_id");
    // The value searched for is not part of the key. It is bound as a parameter, so searches for
    // different values use the same text.
    const IdQueryKey key{className, column,        getColumnName(orderMember), offset, count,
                         ascending, withAttachable};
    // Shared by all instances and threads, hence the mutex around each access.
    static QMutex lock;
    static QHash<IdQueryKey, QString> texts;
    {
        // Held for the lookup only, and the text is built unlocked. Two threads may then build the
        // same text at once, which does no harm: the second insert replaces the first with an
        // equal one.
        const QMutexLocker locker(&lock);
        const auto it = texts.constFind(key);
        if (it != texts.constEnd())
            return CSqlQuery(it.value(), {value});
    }
    const QString sql = "SELECT " + idColumns(withAttachable) + " FROM " + table(className) +
                        " WHERE " + quote(column) + " = ?" + orderByClause(orderMember, ascending) +
                        limitClause(offset, count);
    const QMutexLocker locker(&lock);
    if (texts.size() >= kMaxIdQueryTexts)
        texts.clear();
    texts.insert(key, sql);
    return CSqlQuery(sql, {value});
}

// Joins the usable pairs with AND. A pair whose member has no column or whose value is empty is
// left out, which widens the match: name and city with the values "x" and "" search by name alone.
// The two lists must have the same length. These texts are not cached.
CSqlQuery CHIntent::idQueryByFields(const QStringList& members, const QStringList& values,
                                    int offset, int count, QString orderMember, bool ascending,
                                    bool withAttachable) const
{
    const QString tableName = table(className);
    if (members.isEmpty() || values.isEmpty() || members.size() != values.size() ||
        tableName.isEmpty())
        return CSqlQuery();
    QStringList conditions;
    QStringList bound;
    for (int i = 0; i < members.size(); ++i) {
        const QString column = hasMember(members.at(i)) ? getColumnName(members.at(i)) : QString();
        if (column.isEmpty() || values.at(i).isEmpty())
            continue;
        // Condition and value are added together, so the n-th question mark always meets the n-th
        // bound value.
        conditions.append(quote(column) + " = ?");
        bound.append(values.at(i));
    }
    // No usable pair would select by nothing at all.
    if (conditions.isEmpty())
        return CSqlQuery();
    return CSqlQuery("SELECT " + idColumns(withAttachable) + " FROM " + tableName + " WHERE " +
                         conditions.join(" AND ") + orderByClause(orderMember, ascending) +
                         limitClause(offset, count),
                     bound);
}

// ok says whether the query ran, the return value whether it found a row. Only with ok true does
// false mean that there is no match.
bool CHIntent::queryHasRow(const CSqlQuery& query, bool& ok)
{
    ok = false;
    const CDBPooledConnection connection(pool());
    CDBStatementGuard statement(connection, prepare(connection, query));
    if (!statement)
        return false;
    bool found = false;
    if (!statement->execute()) {
        statement->printError(QString());
    } else {
        ok = true;
        found = statement->columnCount() > 0;
    }
    return found;
}

// Asks for at most one id, as one row is enough to know. An empty value is refused with ok false
// and not searched for.
bool CHIntent::existsByField(const QString& name, bool& ok, const QString& member,
                             const QString& value)
{
    ok = false;
    if (!isClassRegistered(name) || member.isEmpty() || value.isEmpty())
        return false;
    const HSharedPtr prototype = getRegisteredPrototype(name);
    if (!prototype)
        return false;
    const CSqlQuery query = prototype->idQueryByField(member, value, 0, 1, "h_id", true, false);
    return query.isEmpty() ? false : queryHasRow(query, ok);
}

// Single empty values are skipped by idQueryByFields. ok stays false when no usable pair is left,
// because no query is run then.
bool CHIntent::existsByFields(const QString& name, bool& ok, const QStringList& members,
                              const QStringList& values)
{
    ok = false;
    if (!isClassRegistered(name) || members.isEmpty() || values.isEmpty())
        return false;
    const HSharedPtr prototype = getRegisteredPrototype(name);
    if (!prototype)
        return false;
    const CSqlQuery query = prototype->idQueryByFields(members, values, 0, 1, "h_id", true, false);
    return query.isEmpty() ? false : queryHasRow(query, ok);
}

// Appends "Class.member" for each member to what the list already holds, which is how a star in a
// select list is expanded. On failure the list is unchanged.
bool CHIntent::getQualifiedMemberNames(const QString& name, QStringList& names)
{
    const HSharedPtr prototype = getRegisteredPrototype(name);
    if (!prototype) {
        printf("Class %s not registered or doesn't exist\n", name.toLatin1().constData());
        return false;
    }
    if (!prototype->isActiveRecord()) {
        printf("Class %s is not an active record enabled class\n", name.toLatin1().constData());
        return false;
    }
    for (const QString& member : prototype->getMemberNames())
        names.append(name + "." + member);
    return true;
}

// Turns User.name into User.name_h_STRING, using the class's prototype to find the type. The text
// must hold exactly one dot and name an active-record class; otherwise the result is empty. This
// is the check that select entries, condition identifiers and the grouping pass before they enter
// the SQL text.
QString CHIntent::getQualifiedColumnName(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return QString();
    const HSharedPtr prototype = getRegisteredPrototype(parts.at(0).trimmed());
    if (!prototype) {
        printf("Class %s not registered or doesn't exist\n", parts.at(0).toLatin1().constData());
        return QString();
    }
    if (!prototype->isActiveRecord()) {
        printf("Class %s is not an active record enabled class\n",
               parts.at(0).toLatin1().constData());
        return QString();
    }
    const QString member = parts.at(1).trimmed();
    // A star is no member, so it is passed on as it is and not looked up.
    const QString column = member == QLatin1String("*") ? member : prototype->getColumnName(member);
    if (column.isEmpty()) {
        printf("Variable %s not found in class %s\n", parts.at(1).toLatin1().constData(),
               parts.at(0).toLatin1().constData());
        return QString();
    }
    return prototype->getClassName() + "." + column;
}
