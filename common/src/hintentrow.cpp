// Row persistence and row reading: a record and its children as rows of their class tables,
// tied together by link rows in the parent class's link table.
#include "hintentsqlsupport.h"

#include <QMutex>
#include <QMutexLocker>
#include <QVector>

#include <cstdio>
#include <cstring>
#include <memory>
#include <typeinfo>

using namespace hsql;

namespace
{

// The 64-bit h_id is narrowed to int, the width that the link pairs and bind calls here use. ok
// passes on whether the member could be read, and callers treat -1 as a record that has no row
// yet.
int readId(const CHIntent& record, bool& ok)
{
    return int(record.getLongLong(QStringLiteral("h_id"), ok));
}

// Gives a child in memory the same key that loadChildLinks builds for a link row, class first and
// member second, so that a pair of id and key from either side can be compared with contains and
// removeAll.
QString childKey(const HSharedPtr& child, const QString& member)
{
    return (child->getClassName() + kTagSeparator + member).trimmed();
}

bool isChildKind(int type)
{
    return type == HMemberType::hIntent() || type == HMemberType::hIntentList();
}

// The members written as columns of the record's row. h_id is the row's key and never written.
QStringList storedMembers(const CHIntent& record)
{
    // The order of this list matters: the SQL builders number their parameters by it and
    // bindMembers binds by it, so both must work from the same list.
    QStringList names;
    for (const QString& name : record.getMemberNames()) {
        if (name == QLatin1String("h_id"))
            continue;
        // A member with no column name cannot be named in the SQL, so it is left out of the column
        // list and of the binding alike.
        if (record.getColumnName(name).isEmpty())
            continue;
        names.append(name);
    }
    return names;
}

// The statements that read a class's row and its link rows and add a link row. They name only
// the class, so they are made once per class (an unregistered one has none).
struct ClassTexts {
    QString row;
    QString links;
    QString memberLinks;
    QString insertLink;
};

// Looks the texts up under the lock and returns a copy, so callers need no lock afterwards. A
// class without tables gets empty texts, which callers test for. That empty result is not cached,
// so a class registered later still gets its real texts.
ClassTexts classTexts(const QString& className)
{
    static QMutex lock;
    static QHash<QString, ClassTexts> texts;
    QMutexLocker locker(&lock);
    const auto it = texts.constFind(className);
    if (it != texts.constEnd())
        return it.value();
    const QString tableName = table(className);
    const QString linksTable = linkTable(className);
    if (tableName.isEmpty() || linksTable.isEmpty())
        return ClassTexts();
    ClassTexts t;
    t.row = "SELECT * FROM " + tableName + " WHERE " + quote(kIdColumn) + "  = ?";
    // loadChildLinks reads these columns by position, 0 to 2, and stops unless there are exactly
    // three. A change to this list or its order has to be made there and in the filtered query
    // below as well.
    t.links = "SELECT child_id , child_type, child_name FROM  " + linksTable +
              " WHERE parent_id=? ORDER BY h_id";
    t.memberLinks = "SELECT child_id , child_type , child_name FROM  " + linksTable +
                    " WHERE parent_id=? AND child_name=? ORDER BY h_id";
    t.insertLink = "INSERT INTO " + linksTable +
                   " (parent_id,child_id,child_type,child_name) VALUES(?,?,?,?);";
    texts.insert(className, t);
    return t;
}

// A class's INSERT for the members a record has, with the members it binds in their order;
// made once for each class and member set.
struct InsertText {
    QStringList names;
    QString sql;
};

InsertText insertText(const CHIntent& record, const QString& tableName)
{
    static QMutex lock;
    static QHash<QString, InsertText> texts;
    // The key joins class and member names with newlines: class A with members x and y gives
    // "A\nx\ny". Records of one class with different members, or the same members in another
    // order, therefore get their own INSERT.
    const QString key =
        record.getClassName() + QLatin1Char('\n') + record.getMemberNames().join(QLatin1Char('\n'));
    {
        // The lock is dropped while the text is built. Two threads may then build the same one,
        // which does no harm, since the later insert replaces an entry with an equal one.
        QMutexLocker locker(&lock);
        const auto it = texts.constFind(key);
        if (it != texts.constEnd())
            return it.value();
    }
    // Positional parameters: member names may hold characters no parameter name can.
    InsertText t;
    t.names = storedMembers(record);
    QStringList columns;
    QStringList params;
    // Columns and parameters grow in step. params.size() is read before the append, so the first
    // member gets ?1 and the second ?2, giving "(a,b) VALUES(?1,?2)" for two columns a and b.
    for (const QString& name : qAsConst(t.names)) {
        columns.append(quote(record.getColumnName(name)));
        params.append(QStringLiteral("?%1").arg(params.size() + 1));
    }
    t.sql = "INSERT INTO " + tableName + " (" + columns.join(",") + ") VALUES(" + params.join(",") +
            ");";
    QMutexLocker locker(&lock);
    texts.insert(key, t);
    return t;
}

// Which column of a class's "SELECT *" holds which member, and by what kind tag.
struct RowLayout {
    struct Column {
        // Position in the statement's result, not in the columns vector: columns that match no
        // member are skipped, so the two can differ.
        int index;
        QString member;
        ColumnKind kind;
    };
    QList<QByteArray> names; // the statement's column names, to notice a changed table
    QVector<Column> columns;
    // Set when at least one column belongs to a child or child list member; readRow then knows
    // whether the link table has to be queried at all.
    bool hasChildren = false;
};

// Splits each column name into member and kind tag; text after a second separator is ignored. If
// the separator were "#", "ab#T#x" would give cut 2, tagStart 3 and tagEnd 4, so member "ab" and
// tag "T". For "ab#T" tagEnd is -1, and mid with length -1 takes the rest, again "T".
RowLayout makeLayout(const CHIntent& record, const CDBStatement& statement)
{
    RowLayout layout;
    for (int i = 0; i < statement.columnCount(); ++i) {
        // Names are recorded before any column is skipped, because sameColumns compares the full
        // list position by position. QByteArray copies the text, so the layout stays usable after
        // the statement is gone.
        layout.names.append(QByteArray(statement.columnNameUtf8(i)));
        const QString column = QString::fromUtf8(layout.names.last());
        const int cut = column.indexOf(kTagSeparator);
        if (cut < 0)
            continue;
        const QString member = column.left(cut);
        const int tagStart = cut + kTagSeparator.size();
        const int tagEnd = column.indexOf(kTagSeparator, tagStart);
        // A column whose member this record lacks is passed over, so the table may hold more
        // columns than the record has members.
        if (!record.hasMember(member))
            continue;
        if (isChildKind(record.getMemberType(member)))
            layout.hasChildren = true;
        layout.columns.append(
            {i, member, kindOfTag(column.mid(tagStart, tagEnd < 0 ? -1 : tagEnd - tagStart))});
    }
    return layout;
}

// The order of the names counts as well as their number, since a cached layout addresses columns
// by index. Comparing the sizes first keeps every index in the loop valid on both sides.
bool sameColumns(const RowLayout& layout, const CDBStatement& statement)
{
    if (layout.names.size() != statement.columnCount())
        return false;
    for (int i = 0; i < layout.names.size(); ++i) {
        if (std::strcmp(layout.names.at(i).constData(), statement.columnNameUtf8(i)) != 0)
            return false;
    }
    return true;
}

// Records made by createForLoad all have their class image's members, so their layout is
// worked out once per class and table shape; any other record's members are its own.
RowLayout layoutFor(const CHIntent& record, const CDBStatement& statement, bool fresh)
{
    if (!fresh)
        return makeLayout(record, statement);
    static QMutex lock;
    static QHash<QString, RowLayout> layouts;
    {
        QMutexLocker locker(&lock);
        const auto it = layouts.constFind(record.getClassName());
        // A cached layout is used only while the column names still match. After a change to the
        // table the code falls through, works out a new layout and replaces the old entry under
        // the same class name.
        if (it != layouts.constEnd() && sameColumns(it.value(), statement))
            return it.value();
    }
    const RowLayout layout = makeLayout(record, statement);
    QMutexLocker locker(&lock);
    layouts.insert(record.getClassName(), layout);
    return layout;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The three operations of the virtual table

int CHIntent::save(int attachableId, const QString& attachableType)
{
    // Validation walks the whole tree of children before a connection is taken, so a record that
    // does not match its registered class fails before any SQL runs.
    if (!validateForSave())
        return 0;
    bool ok = false;
    const qlonglong id = getLongLong(QStringLiteral("h_id"), ok);
    // -1 marks a record without a row. The condition is the opposite of the one in update, which
    // calls save only for -1, so the two cannot call each other endlessly. On this path
    // attachableId and attachableType are not used.
    if (ok && id != -1) {
        // A stored record is written back; a failed write is no successful save.
        return update(true);
    }
    // One pooled connection serves the whole tree: insertRow hands it down to the children, so
    // their rows and links fall into the same transaction as the parent's.
    const CDBPooledConnection connection(pool());
    return insertRow(connection, attachableId, attachableType);
}

int CHIntent::update(bool write)
{
    if (!validateForSave())
        return 0;
    bool ok = false;
    const qlonglong id = getLongLong(QStringLiteral("h_id"), ok);
    // A record without a row can be inserted but not read, so a read request returns 0 here. The
    // insert goes in as a top-level record, with parent id -1 and an empty parent class.
    if (ok && id == -1)
        return write ? save(-1, QString("")) : 0;
    const CDBPooledConnection connection(pool());
    return updateRow(connection, write, true);
}

bool CHIntent::remove()
{
    // Deletion does not go through validateForSave. The call below owns the transaction, and the
    // nested deletes of the children run inside it.
    const CDBPooledConnection connection(pool());
    return deleteRowCascade(connection, true);
}

// ---------------------------------------------------------------------------------------------
// Validation and binding

bool CHIntent::validateForSave()
{
    // Checks the record against the prototype registered for its class: the class name, the number
    // of members, their names and their types, and then the same for the children it holds.
    // Registration is tested first, so the prototype is asked for only when there is one.
    const HSharedPtr prototype =
        isClassRegistered(className) ? getRegisteredPrototype(className) : HSharedPtr();
    if (!prototype) {
        printf("Save failed : class %s is not registered with CHIntent\n",
               className.toLatin1().constData());
        return false;
    }
    // A differing class name is refused only when prototype and record agree on isActiveRecord; if
    // they differ in that, the other name is accepted.
    if (prototype->getClassName() != className && prototype->isActiveRecord() == isActiveRecord()) {
        printf("Save failed : Original class name %s is different from the registered class name "
               "%s\n",
               prototype->getClassName().toLatin1().constData(), className.toLatin1().constData());
        return false;
    }
    const QStringList registered = prototype->getMemberNames();
    QStringList current = getMemberNames();
    // Equal counts do not yet prove equal names; the loop below settles that by crossing off
    // names. With a and b registered and a and c present, the counts match, c is left over and the
    // result is false. A prototype without members skips this test, and then the record must have
    // none either.
    if (!registered.isEmpty() && registered.size() != current.size()) {
        printf("%s", QStringLiteral("Save failed : Original registered members list:\n %1 \n "
                                    "Current saveing members list: \n %2 \n")
                         .arg(registered.join("\n"), current.join("\n"))
                         .toLatin1()
                         .constData());
        return false;
    }
    for (const QString& name : registered) {
        if (hasMember(name) && getMemberType(name) != prototype->getMemberType(name)) {
            printf("Save failed : %s registered member %s type is different from the saving member "
                   "type\n",
                   className.toLatin1().constData(), name.toLatin1().constData());
            return false;
        }
        const int type = getMemberType(name);
        bool ok = false;
        // Children are checked by their own validateForSave, which goes down through the whole
        // tree. An unset child passes this check.
        if (type == HMemberType::hIntent()) {
            const HSharedPtr child = getHIntent(name, ok);
            if (child && !child->validateForSave())
                return false;
        } else if (type == HMemberType::hIntentList()) {
            const HIntentList list = getHIntentList(name, ok);
            const HSharedPtr first = list.value(0);
            for (int i = 0; i < list.size(); ++i) {
                const HSharedPtr& element = list.at(i);
                if (!element || element->validateForSave())
                    continue;
                // Every element is written as a row of its own class: one that does not match
                // its registered class fails the save, whatever element 0 is.
                if (first && typeid(*element) != typeid(*first))
                    printf(
                        "Save failed : HIntent array %s has mismatched objects. Array start with "
                        "= %s got one %s at index %d\n",
                        name.toLatin1().constData(), typeid(*first).name(), typeid(*element).name(),
                        i);
                return false;
            }
        }
        current.removeAll(name);
    }
    return current.isEmpty();
}

// Binds one value by its type. The result is false for a type without a column tag, and
// bindMembers then gives up the whole write.
bool CHIntent::bindMemberValue(const QString& name, int index, CDBStatement* statement,
                               const QVariant& value)
{
    if (!statement)
        return false;
    const int type = value.userType();
    if (type == HMemberType::LongLong)
        return statement->bindInt64(index, value.toLongLong());
    if (type == HMemberType::Double)
        return statement->bindDouble(index, value.toDouble());
    // The column of a child member holds only the child's class name, or an empty text for no
    // child. The child's values are in its own row, reached through the link table; readRow uses
    // this name to create an object of the right class.
    if (type == HMemberType::hIntent()) {
        const HSharedPtr child = value.value<HSharedPtr>();
        return statement->bindText(index, child ? child->getClassName() : QString(""));
    }
    if (type == HMemberType::hIntentList()) {
        bool ok = false;
        // The first element is fetched from the record by member name and not taken from value, so
        // name must be a member of this record. The column gets that element's class, or an empty
        // text for an empty list.
        const HSharedPtr first = getHIntentFromList(name, 0, ok);
        return statement->bindText(index, first ? first->getClassName() : QString(""));
    }
    if (tagOf(type).isEmpty())
        return false;
    return statement->bindText(index, storedText(value));
}

// ---------------------------------------------------------------------------------------------
// Writing

static bool insertLink(CHIntent& record, const CDBConnectionPtr& connection,
                       const QString& parentClass, int parentId, int childId,
                       const QString& childClass, const QString& member)
{
    // The text is empty when the parent class has no tables, and then no link can be written. The
    // arguments below must keep the order parent_id, child_id, child_type, child_name of the
    // INSERT.
    const QString sql = classTexts(parentClass).insertLink;
    if (sql.isEmpty())
        return false;
    return record.executeSql(
        connection,
        CSqlQuery(sql, {QString::number(parentId), QString::number(childId), childClass, member}),
        false);
}

// Binds every member that has a column; parameter n is the n-th bound member.
static bool bindMembers(CHIntent& record, CDBStatement* statement, const QStringList& names)
{
    // Parameters count from 1 and the list from 0, hence i + 1. A member that cannot be found or
    // bound stops the loop, so the statement is not executed with a parameter left unset.
    for (int i = 0; i < names.size(); ++i) {
        const QVariant* value = record.findMember(names.at(i));
        if (!value || !record.bindMemberValue(names.at(i), i + 1, statement, *value))
            return false;
    }
    return true;
}

// Writes the record's row first, since its new id is needed for the link rows, then each child
// with its link. Children come back here through storeChild with the parent's class name, so a
// tree is written depth first. Returns the new id, or 0 on failure.
int CHIntent::insertRow(const CDBConnectionPtr& connection, int attachableId,
                        const QString& attachableType)
{
    const QString tableName = table(className);
    if (!connection || tableName.isEmpty())
        return 0;
    // An empty parent class marks the outermost call, which alone begins, ends or rolls back the
    // transaction. A nested call just returns 0, and the failure travels up to the outermost one.
    const bool topLevel = attachableType.isEmpty();
    auto fail = [&]() {
        if (topLevel)
            rollbackTransaction(connection);
        return 0;
    };
    if (topLevel && !beginTransaction(connection, true))
        return 0;
    // These members are set before the INSERT is made and bound, so that the new row already
    // carries its parent and its times.
    setLongLong(QStringLiteral("attachable_id"), attachableId);
    setString(QStringLiteral("attachable_type"), attachableType);
    setString(QStringLiteral("created_at"), timestamp());
    setString(QStringLiteral("update_at"), timestamp());

    const InsertText insert = insertText(*this, tableName);
    CDBStatementGuard statement(connection, connection->prepare(insert.sql));
    if (!statement)
        return fail();
    if (!bindMembers(*this, statement.get(), insert.names) || !statement->execute()) {
        statement->printError(className);
        return fail();
    }
    // The connection's own last row id: no second statement needed.
    bool ok = true;
    // Has to be read before any child is stored, because each child's INSERT and each link row
    // would replace the connection's last row id.
    const int id = int(connection->lastInsertRowId());
    statement.reset();
    if (id < 1)
        return fail();
    setLongLong(QStringLiteral("h_id"), id);

    for (const QString& name : getMemberNames()) {
        const int type = getMemberType(name);
        if (type == HMemberType::hIntent()) {
            if (!insertChildLink(connection, getHIntent(name, ok), className, id, name))
                return fail();
        } else if (type == HMemberType::hIntentList()) {
            const qlonglong size = getListSize(name);
            // Children are linked in list order. Link rows are read back by ascending h_id, so
            // this loop is what preserves the order of the list.
            for (qlonglong i = 0; i < size; ++i)
                if (!insertChildLink(connection, getHIntentFromList(name, i, ok), className, id,
                                     name))
                    return fail();
        }
    }
    if (topLevel && !beginTransaction(connection, false)) {
        rollbackTransaction(connection);
        return 0;
    }
    return id;
}

// Stores a child (inserting it, or writing it back under this parent) without its link row.
static int storeChild(const CDBConnectionPtr& connection, const HSharedPtr& child,
                      const QString& parentClass, int parentId)
{
    // An id of -1 leads to an insert; a child with a stored id gets this parent's id and class and
    // is written back. Neither path opens a transaction of its own: insertRow sees a parent class,
    // and updateRow is told not to.
    bool ok = false;
    const int childId = readId(*child, ok);
    if (ok && childId == -1)
        return child->insertRow(connection, parentId, parentClass);
    child->setLongLong(QStringLiteral("attachable_id"), parentId);
    child->setString(QStringLiteral("attachable_type"), parentClass);
    return child->updateRow(connection, true, false);
}

// Whether the class's table still holds the row (a removeAll of the child class leaves the
// parents' link rows behind).
static bool rowExists(const CDBConnectionPtr& connection, const QString& className, int id)
{
    const QString tableName = table(className);
    if (tableName.isEmpty() || id < 1)
        return false;
    CDBStatementGuard statement(
        connection, prepare(connection, CSqlQuery("SELECT 1 FROM " + tableName + " WHERE " +
                                                      quote(kIdColumn) + "=?",
                                                  {QString::number(id)})));
    // A query that finds nothing can still execute successfully; a column count above 0 is what
    // shows that there is a row, the same test that readRow makes.
    return statement && statement->execute() && statement->columnCount() > 0;
}

bool CHIntent::insertChildLink(const CDBConnectionPtr& connection, const HSharedPtr& child,
                               const QString& parentClass, int parentId, const QString& member)
{
    // A null child counts as a failure, and insertRow then gives up the whole insert.
    if (!child)
        return false;
    // The child goes first because its link row needs its id, which a new child gets only by being
    // inserted.
    const int id = storeChild(connection, child, parentClass, parentId);
    if (id < 1)
        return false;
    return insertLink(*this, connection, parentClass, parentId, id, child->getClassName(), member);
}

// With write false this only reads the row into the record. Otherwise it writes the row, then
// brings the rows and links of each child member in line with what the record now holds.
// transaction is true only for the call that owns the transaction; children are written with
// false.
int CHIntent::updateRow(const CDBConnectionPtr& connection, bool write, bool transaction)
{
    bool ok = false;
    const int id = readId(*this, ok);
    const QString tableName = table(className);
    if (!connection || tableName.isEmpty())
        return 0;
    if (!write)
        return readRow(connection, false);

    auto fail = [&]() {
        if (transaction)
            rollbackTransaction(connection);
        return 0;
    };
    if (transaction && !beginTransaction(connection, true))
        return 0;
    setString(QStringLiteral("update_at"), timestamp());

    // h_id is the row's key and is not rewritten; every other member, "id" included, is.
    const QStringList names = storedMembers(*this);
    // Members take parameters 1 to n and the id takes n + 1. Two members a and b give "SET
    // a=?1,b=?2 WHERE ...=?3", which is why bindInt below uses names.size() + 1.
    QStringList assignments;
    for (const QString& name : names)
        assignments.append(quote(getColumnName(name)) +
                           QStringLiteral("=?%1").arg(assignments.size() + 1));
    CDBStatementGuard statement(
        connection,
        connection->prepare("UPDATE " + tableName + " SET " + assignments.join(",") + " WHERE " +
                            quote(kIdColumn) + QStringLiteral("=?%1").arg(names.size() + 1)));
    if (!statement)
        return fail();
    if (!bindMembers(*this, statement.get(), names) || !statement->bindInt(names.size() + 1, id) ||
        !statement->execute()) {
        statement->printError(className);
        return fail();
    }
    statement.reset();
    // Must be asked before the children are written, since their statements would change the
    // count.
    if (connection->changes() == 0) {
        // Writing a record whose row is gone must not look like success.
        printf("%s Error :: no stored row with id %d\n", className.toLatin1().constData(), id);
        return fail();
    }

    for (const QString& name : getMemberNames()) {
        const int type = getMemberType(name);
        if (!isChildKind(type))
            continue;
        // original keeps the stored links in their order for the comparison further down. links is
        // a working copy from which each child still present is struck; what remains in it is
        // stale.
        const HChildLinks original = loadChildLinks(connection, name, className, id);
        HChildLinks links = original;
        HIntentList children;
        if (type == HMemberType::hIntent()) {
            const HSharedPtr child = getHIntent(name, ok);
            if (child)
                children.append(child);
        } else {
            children = getHIntentList(name, ok);
        }
        // The member's children in member order, each with its id after storing.
        HChildLinks wanted;
        HChildLinks kept;
        for (const HSharedPtr& child : children) {
            if (!child)
                continue;
            bool idOk = false;
            const int childId = readId(*child, idOk);
            const QString key = childKey(child, name);
            const QPair<int, QString> pair(childId, key);
            int storedId = 0;
            // A child already linked to this member is written back in place, and its link row can
            // stay. Any other child, new or linked elsewhere before, goes through storeChild and
            // gets a link row below.
            if (childId != -1 && links.contains(pair)) {
                storedId = child->updateRow(connection, true, false);
                if (storedId > 0) {
                    kept.append(pair);
                    links.removeAll(pair);
                }
            } else if (idOk) {
                storedId = storeChild(connection, child, className, id);
            }
            // rowExists tells a lost row from a failed write: if the child's row is still there,
            // the code goes on to the failure case below.
            if (storedId < 1 && childId > 0 &&
                !rowExists(connection, child->getClassName(), childId)) {
                // The child's row is gone: its link goes (as a stale one, below) and the
                // parent's write goes on, or the parent could never be written again.
                printf("%s Warning :: child %s %d of member %s has no stored row; its link is "
                       "dropped\n",
                       className.toLatin1().constData(),
                       child->getClassName().toLatin1().constData(), childId,
                       name.toLatin1().constData());
                continue;
            }
            if (storedId < 1) {
                if (transaction)
                    return fail();
                continue;
            }
            wanted.append(QPair<int, QString>(storedId, key));
        }
        // Taking a child out of a member and writing the parent deletes that child: its link, its
        // row and everything linked below it. The parent owns its children's rows.
        for (const auto& stale : links) {
            QString childClass;
            QString member;
            splitKey(stale.second, childClass, member);
            if (!deleteLinkedChild(connection, stale.first, childClass, member, id, className) &&
                transaction)
                return fail();
        }
        // Link rows are read back in the order they were inserted: when the kept links are
        // not the front of the wanted order, the member's links are written anew.
        HChildLinks keptInOrder;
        // Stored links 5, 6, 7 and a member now holding 5, 7 and a new 9 give kept 5, 7 and wanted
        // 5, 7, 9: the front matches and only 9 is linked. With 7, 5 in the member the front
        // differs from 5, 7, and the links are written anew.
        for (const auto& pair : original)
            if (kept.contains(pair))
                keptInOrder.append(pair);
        if (wanted.mid(0, keptInOrder.size()) == keptInOrder) {
            for (int i = keptInOrder.size(); i < wanted.size(); ++i) {
                QString childClass;
                QString member;
                splitKey(wanted.at(i).second, childClass, member);
                if (!insertLink(*this, connection, className, id, wanted.at(i).first, childClass,
                                name) &&
                    transaction)
                    return fail();
            }
        } else {
            // Only link rows are removed here and the children's rows stay. The loop below inserts
            // the links again in wanted order, so their new ids ascend in that order.
            if (!executeSql(connection,
                            CSqlQuery("DELETE FROM " + linkTable(className) +
                                          " WHERE parent_id = ? AND child_name = ?",
                                      {QString::number(id), name}),
                            false) &&
                transaction)
                return fail();
            for (const auto& pair : wanted) {
                QString childClass;
                QString member;
                splitKey(pair.second, childClass, member);
                if (!insertLink(*this, connection, className, id, pair.first, childClass, name) &&
                    transaction)
                    return fail();
            }
        }
    }
    if (transaction && !beginTransaction(connection, false)) {
        rollbackTransaction(connection);
        return 0;
    }
    return id;
}

// Fills the record from the row named by its h_id, then follows the link rows down into the
// children. fresh says that the record was made by createForLoad, which lets layoutFor use its
// shared layouts. Returns the id, or 0 if nothing could be read.
int CHIntent::readRow(const CDBConnectionPtr& connection, bool fresh)
{
    bool ok = false;
    const int id = readId(*this, ok);
    const QString sql = classTexts(className).row;
    if (!connection || sql.isEmpty())
        return 0;
    CDBStatementGuard statement(connection, connection->prepare(sql));
    if (!statement)
        return 0;
    if (!statement->bindInt(1, id) || !statement->execute()) {
        statement->printError(QString());
        return 0;
    }
    // No columns means no row with this id; the record's members have not been touched at this
    // point.
    if (statement->columnCount() == 0)
        return 0;
    const RowLayout layout = layoutFor(*this, *statement, fresh);
    // Children made here are read as new records, whatever this record is.
    QStringList adopted;
    for (const RowLayout::Column& c : layout.columns) {
        if (c.kind == ColumnKind::Child) {
            // The column text is the class name that bindMemberValue stored. The new child has no
            // stored values yet; they are read in the link loop below, once its id is known.
            HSharedPtr child(createForLoad(statement->columnText(c.index)));
            if (child && adoptChild(c.member, child))
                adopted.append(c.member);
        } else if (c.kind == ColumnKind::ChildList) {
            // The list is emptied before the link loop adds its elements, so reading a record a
            // second time does not append to the old ones.
            setHIntentList(c.member, HIntentList(), false);
        } else {
            readColumn(*this, c.member, c.kind, *statement, c.index);
        }
    }
    // Released before the descent, so that a deep tree does not hold one open statement per level.
    // The layout is a copy and can still be used.
    statement.reset();
    if (fresh)
        restoreDefaultChildren();
    // Links name members of this record only: a record without child members has none to
    // read (one query fewer for every child row).
    if (!layout.hasChildren)
        return id;

    for (const auto& link : loadChildLinks(connection, QString(), className, id)) {
        QString childClass;
        QString member;
        splitKey(link.second, childClass, member);
        if (!hasMember(member))
            continue;
        const int type = getMemberType(member);
        if (type == HMemberType::hIntent()) {
            const HSharedPtr child = getHIntent(member, ok);
            if (!child)
                continue;
            // readRow finds its row through h_id, so the id from the link has to be set first.
            child->setLongLong(QStringLiteral("h_id"), link.first);
            child->readRow(connection, fresh || adopted.contains(member));
        } else if (type == HMemberType::hIntentList()) {
            HSharedPtr child(createForLoad(childClass));
            // A list element is created from the class in its link row, so one list can hold
            // several classes. If no object of exactly that class can be made, the read ends with
            // 0.
            if (!child || child->getClassName() != childClass)
                return 0;
            child->setLongLong(QStringLiteral("h_id"), link.first);
            child->readRow(connection, true);
            adoptListChild(member, child);
        }
    }
    return id;
}

// ---------------------------------------------------------------------------------------------
// Deleting

bool CHIntent::deleteLinkedChild(const CDBConnectionPtr& connection, int childId,
                                 const QString& childClass, const QString& member, int parentId,
                                 const QString& parentClass)
{
    Q_UNUSED(member);
    const QString links = linkTable(parentClass);
    if (links.isEmpty())
        return false;
    // A link naming no registered class has no table we may name: only the link row goes.
    const QString childTable = table(childClass);
    if (!childTable.isEmpty()) {
        // Works from link rows alone, without record objects. Grandchildren go first, with childId
        // and childClass as their parent, so each nested call also removes its link from the
        // child's own link table before the child's row is deleted.
        for (const auto& link : loadChildLinks(connection, QString(), childClass, childId)) {
            QString grandchildClass;
            QString grandchildMember;
            splitKey(link.second, grandchildClass, grandchildMember);
            if (!deleteLinkedChild(connection, link.first, grandchildClass, grandchildMember,
                                   childId, childClass))
                return false;
        }
        if (!executeSql(
                connection,
                CSqlQuery("DELETE  FROM " + childTable + " WHERE " + quote(kIdColumn) + "=?",
                          {QString::number(childId)}),
                false))
            return false;
    }
    // The child's class is part of the link: another class's row of the same id keeps its link.
    return executeSql(
        connection,
        CSqlQuery("DELETE FROM " + links + " WHERE parent_id=? AND child_id=? AND child_type=?",
                  {QString::number(parentId), QString::number(childId), childClass}),
        false);
}

// Deletes in two passes: children held in memory first, each through its own cascade, then those
// known only from link rows. The links to and from this record and its own row follow, and last
// the members are reset.
bool CHIntent::deleteRowCascade(const CDBConnectionPtr& connection, bool transaction)
{
    if (!connection)
        return false;
    // Only the transaction's owner rolls back; a nested failure travels up to it.
    auto fail = [&]() {
        if (transaction)
            rollbackTransaction(connection);
        return false;
    };
    if (transaction && !beginTransaction(connection, true))
        return false;
    bool ok = false;
    const int id = readId(*this, ok);
    HChildLinks links;
    // A record without a row has no links to load and skips the SQL for its own row, but its
    // children are still visited and its members reset.
    if (id > 0) {
        if (table(className).isEmpty())
            return fail();
        links = loadChildLinks(connection, QString(), className, id);
    }
    for (const QString& name : getMemberNames()) {
        const int type = getMemberType(name);
        if (!isChildKind(type))
            continue;
        HIntentList children;
        if (type == HMemberType::hIntent())
            children.append(getHIntent(name, ok));
        else
            children = getHIntentList(name, ok);
        for (const HSharedPtr& child : children) {
            if (!child)
                continue;
            // Taken before the child's own cascade runs, because that ends by resetting the
            // child's members. A child whose id is not positive has no row and is skipped.
            const QPair<int, QString> pair(readId(*child, ok), childKey(child, name));
            if (pair.first <= 0)
                continue;
            if (!child->deleteRowCascade(connection, false))
                return fail();
            links.removeAll(pair);
        }
    }
    // What remains are stored children that the record does not hold in memory; they are removed
    // through the link table.
    for (const auto& stale : links) {
        QString childClass;
        QString member;
        splitKey(stale.second, childClass, member);
        if (!deleteLinkedChild(connection, stale.first, childClass, member, id, className) &&
            transaction)
            return fail();
    }
    if (id > 0) {
        const QString parentClass = getString(QStringLiteral("attachable_type"), ok);
        const int parentId = int(getLongLong(QStringLiteral("attachable_id"), ok));
        const QString parentLinks = linkTable(parentClass);
        // The link that points to this record lies in the parent's class table. A top-level record
        // has an empty parent class and parent id -1, so there is none to remove.
        if (!parentClass.isEmpty() && parentId != -1 && !parentLinks.isEmpty() &&
            !executeSql(connection,
                        CSqlQuery("DELETE FROM " + parentLinks +
                                      " WHERE parent_id=? AND child_id=? AND child_type=?",
                                  {QString::number(parentId), QString::number(id), className}),
                        transaction))
            return false;
        if (!executeSql(connection,
                        CSqlQuery("DELETE FROM " + linkTable(className) + " WHERE parent_id=?",
                                  {QString::number(id)}),
                        transaction))
            return false;
        if (!executeSql(
                connection,
                CSqlQuery("DELETE FROM " + table(className) + " WHERE " + quote(kIdColumn) + "=?",
                          {QString::number(id)}),
                transaction))
            return false;
    }
    // Stands after the deletes because attachable_type and attachable_id are still read above to
    // find the parent's link.
    resetActiveRecordMembers();
    if (transaction) {
        if (beginTransaction(connection, false))
            return true;
        rollbackTransaction(connection);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Link rows

HChildLinks CHIntent::loadChildLinks(const CDBConnectionPtr& connection,
                                     const QString& memberFilter, const QString& name, int parentId)
{
    // Collects the links of one parent as pairs of child id and key. name is the parent's class
    // here, and an empty memberFilter asks for the links of all its members.
    HChildLinks links;
    if (name.isEmpty() || parentId < 1 || !connection)
        return links;
    // Ordered by the link row's id: list children come back in the order they were saved.
    const ClassTexts texts = classTexts(name);
    const QString& sql = memberFilter.isEmpty() ? texts.links : texts.memberLinks;
    if (sql.isEmpty())
        return links;
    CDBStatementGuard statement(connection, connection->prepare(sql));
    if (!statement)
        return links;
    if (!statement->bindInt(1, parentId) ||
        (!memberFilter.isEmpty() && !statement->bindText(2, memberFilter)) ||
        !statement->execute()) {
        statement->printError(className);
        return links;
    }
    // The columns in the order the query names them.
    while (statement->columnCount() == 3) {
        const int childId = statement->columnInt(0);
        const QString childType = statement->columnText(1);
        const QString childName = statement->columnText(2);
        // Incomplete link rows are skipped, so each key in the result has both a class and a
        // member for splitKey to return.
        if (childId != 0 && !childType.isEmpty() && !childName.isEmpty())
            links.append(
                QPair<int, QString>(childId, childType.trimmed() + kTagSeparator + childName));
        if (!statement->next())
            break;
    }
    return links;
}
