// Finders and removal by selection: select row ids of one class, then load or delete the
// records with their children.
#include "hintentsqlsupport.h"
#include "querycondition.h"

#include <cstdio>

using namespace hsql;

namespace
{

// Works in two stages joined by a CSqlQuery: a registered prototype or a fresh instance builds a
// SELECT for ids, and a loader or remover then works through the rows. An empty CSqlQuery means no
// query could be built, and both paths stop on it. The finders end in loadById or
// loadAllByIdQuery, where readRow fills objects over the same pooled connection. Their ok flag
// starts false and separates a failed lookup from one that matched nothing. Removal passes through
// removeByQuery to removeBySelect, which finishes reading before it opens a transaction and
// deletes.
QString limitClause(int offset, int limit)
{
    if (offset == 0)
        return QStringLiteral(" LIMIT %1 ").arg(limit);
    // The offset comes first in this two-number form: offset 20 and limit 10 give " LIMIT 20 ,
    // 10", which skips 20 rows and returns at most 10.
    return QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(limit);
}

// Every record a finder loads: the rows give its children, so none are built to be replaced.
HSharedPtr newInstance(const QString& className)
{
    return HSharedPtr(CHIntent::createForLoad(className));
}

} // namespace

// Fills the object the caller passes in and returns it, or returns null. A null result with ok
// true means that the query ran and matched no row; a null result with ok false means that the
// lookup itself failed.
HSharedPtr CHIntent::loadById(HSharedPtr object, const CSqlQuery& query, bool& ok)
{
    ok = false;
    if (!object || query.isEmpty())
        return HSharedPtr();
    const CDBPooledConnection connection(pool());
    // Declared after the connection so that it is destroyed first: the statement must be gone
    // before its connection is given up.
    CDBStatementGuard statement(connection, prepare(connection, query));
    if (!statement)
        return HSharedPtr();
    if (!statement->execute()) {
        statement->printError(QString());
        object.reset();
    } else if (statement->columnCount() == 0) {
        // A column count of zero after a successful execute is taken as "no row". That is a valid
        // answer, so ok becomes true although the object is dropped.
        object.reset();
        ok = true;
    } else {
        bool read = false;
        const int id = statement->columnInt(0, &read);
        // An id that cannot be read leaves ok false, so the caller does not mistake it for an
        // empty result.
        if (!read) {
            object.reset();
        } else {
            ok = true;
            // The id has to be set before readRow, since nothing else passed to that call says
            // which record is meant.
            object->setLongLong(QStringLiteral("h_id"), id);
            object->readRow(connection, true);
        }
    }
    return object;
}

// Returns one new object per id, in the order of the query. An empty list with ok true means no
// match; with ok false the query was empty or could not be prepared or executed.
HIntentList CHIntent::loadAllByIdQuery(const CSqlQuery& query, const QString& className, bool& ok)
{
    ok = false;
    HIntentList list;
    if (query.isEmpty())
        return list;
    const CDBPooledConnection connection(pool());
    CDBStatementGuard statement(connection, prepare(connection, query));
    if (!statement)
        return list;
    if (!statement->execute()) {
        statement->printError(QString());
        return list;
    }
    // Set as soon as the query has run. Rows skipped below do not clear it, so the list can be
    // shorter than the result set while ok stays true.
    ok = true;
    // The first row is already current after execute, so the loop handles a row before it calls
    // next; the column count keeps an empty result out of the loop.
    while (statement->columnCount() > 0) {
        bool read = false;
        const int id = statement->columnInt(0, &read);
        // Each row needs its own instance because the list keeps shared pointers; reusing one
        // object would make every entry show the last row.
        HSharedPtr object = newInstance(className);
        if (read && object) {
            object->setLongLong(QStringLiteral("h_id"), id);
            object->readRow(connection, true);
            list.append(object);
        }
        if (!statement->next())
            break;
    }
    return list;
}

HSharedPtr CHIntent::findFirstByField(const QString& className, bool& ok, const QString& member,
                                      const QString& value)
{
    ok = false;
    if (!isClassRegistered(className) || member.isEmpty() || value.isEmpty())
        return HSharedPtr();
    // This instance both builds the query and receives the loaded row. A registered prototype
    // would not do here, because loadById writes into the object it is given.
    HSharedPtr object = newInstance(className);
    if (!object)
        return HSharedPtr();
    // Ordering by h_id ascending with a limit of 1 picks the match with the lowest id, so repeated
    // calls on unchanged data give the same record.
    const CSqlQuery query = object->idQueryByField(member, value, 0, 1, "h_id", true, false);
    if (query.isEmpty())
        return HSharedPtr();
    return loadById(object, query, ok);
}

HSharedPtr CHIntent::findFirstByFields(const QString& className, bool& ok,
                                       const QStringList& members, const QStringList& values)
{
    ok = false;
    if (!isClassRegistered(className) || members.isEmpty() || values.isEmpty())
        return HSharedPtr();
    HSharedPtr object = newInstance(className);
    if (!object)
        return HSharedPtr();
    const CSqlQuery query = object->idQueryByFields(members, values, 0, 1, "h_id", true, false);
    if (query.isEmpty())
        return HSharedPtr();
    return loadById(object, query, ok);
}

HSharedPtr CHIntent::findFirstByCondition(const QString& className, bool& ok,
                                          const QString& condition)
{
    ok = false;
    if (!isClassRegistered(className) || condition.isEmpty())
        return HSharedPtr();
    HSharedPtr object = newInstance(className);
    if (!object)
        return HSharedPtr();
    // A named string is needed because idQueryByCondition takes the order member by non-const
    // reference.
    QString order = QStringLiteral("h_id");
    const CSqlQuery query = object->idQueryByCondition(condition, 0, 1, order, true);
    if (query.isEmpty())
        return HSharedPtr();
    return loadById(object, query, ok);
}

HSharedPtr CHIntent::findFirst(const QString& className, bool& ok)
{
    // Ascending h_id order makes the first list entry the record with the lowest id. The ok flag
    // comes straight from findAll, so null with ok true means that no record was loaded although
    // the query ran.
    const HIntentList all = findAll(className, ok, 0, 9999, QStringLiteral("h_id"), true);
    return all.isEmpty() ? HSharedPtr() : all.first();
}

HIntentList CHIntent::findAllByField(const QString& className, bool& ok, const QString& member,
                                     const QString& value, int offset, int limit,
                                     const QString& orderMember, bool ascending)
{
    ok = false;
    if (!isClassRegistered(className) || member.isEmpty() || value.isEmpty())
        return HIntentList();
    // The prototype only supplies the query here; the rows are loaded into new instances, so it is
    // not changed by the search.
    const HSharedPtr prototype = getRegisteredPrototype(className);
    if (!prototype)
        return HIntentList();
    const CSqlQuery query =
        prototype->idQueryByField(member, value, offset, limit, orderMember, ascending, false);
    // When the query is empty the loader is not called and ok keeps the false set at the top.
    return query.isEmpty() ? HIntentList() : loadAllByIdQuery(query, className, ok);
}

HIntentList CHIntent::findAllByFields(const QString& className, bool& ok,
                                      const QStringList& members, const QStringList& values,
                                      int offset, int limit, const QString& orderMember,
                                      bool ascending)
{
    ok = false;
    if (!isClassRegistered(className) || members.isEmpty() || values.isEmpty())
        return HIntentList();
    const HSharedPtr prototype = getRegisteredPrototype(className);
    if (!prototype)
        return HIntentList();
    const CSqlQuery query =
        prototype->idQueryByFields(members, values, offset, limit, orderMember, ascending, false);
    return query.isEmpty() ? HIntentList() : loadAllByIdQuery(query, className, ok);
}

HIntentList CHIntent::findAllByCondition(const QString& className, bool& ok,
                                         const QString& condition, int offset, int limit,
                                         const QString& orderMember, bool ascending)
{
    ok = false;
    if (!isClassRegistered(className) || condition.isEmpty())
        return HIntentList();
    const HSharedPtr prototype = getRegisteredPrototype(className);
    if (!prototype)
        return HIntentList();
    // Works on a copy because the query builder may modify its order argument, while the caller's
    // string is const.
    QString order = orderMember;
    const CSqlQuery query =
        prototype->idQueryByCondition(condition, offset, limit, order, ascending);
    return query.isEmpty() ? HIntentList() : loadAllByIdQuery(query, className, ok);
}

HIntentList CHIntent::findAll(const QString& className, bool& ok, int offset, int limit,
                              const QString& orderMember, bool ascending)
{
    ok = false;
    if (!isClassRegistered(className))
        return HIntentList();
    const HSharedPtr prototype = getRegisteredPrototype(className);
    if (!prototype)
        return HIntentList();
    QString order = orderMember;
    const QString clause = prototype->orderByClause(order, ascending);
    // The three-argument arg call fills %1 to %3 in one pass, and the later calls fill the lowest
    // marker left. The offset must therefore be supplied before the limit: 20 and 10 end as "LIMIT
    // 20, 10".
    const QString sql = offset != 0 ? QStringLiteral("SELECT %1 FROM %2 %3 LIMIT %4, %5")
                                          .arg(quote(kIdColumn), table(className), clause)
                                          .arg(offset)
                                          .arg(limit)
                                    : QStringLiteral("SELECT %1 FROM %2 %3 LIMIT %4")
                                          .arg(quote(kIdColumn), table(className), clause)
                                          .arg(limit);
    return loadAllByIdQuery(CSqlQuery(sql), className, ok);
}

// Turns a textual condition into a SELECT in two steps: the parser produces an intermediate form,
// then compileCondition appends SQL text and values to the query. An empty condition, an unknown
// table, a failed parse or a failed compile all yield an empty query.
CSqlQuery CHIntent::idQueryByCondition(const QString& condition, int offset, int limit,
                                       QString& orderMember, bool ascending) const
{
    const QString tableName = table(className);
    if (condition.isEmpty() || tableName.isEmpty())
        return CSqlQuery();
    const QString form = CConditionParser(condition).parse();
    if (form.isEmpty())
        return CSqlQuery();
    CSqlQuery query("SELECT " + quote(kIdColumn) + " FROM " + tableName + " WHERE ");
    const bool compiled = compileCondition(
        form,
        [this](const QString& identifier) {
            // Only names that are members of this record are translated to a column, and the
            // column name is quoted. Any other identifier gives an empty string, so its raw text
            // is not passed on as a column.
            const QString column = hasMember(identifier) ? getColumnName(identifier) : QString();
            return column.isEmpty() ? QString() : quote(column);
        },
        query.sql, query.values);
    // The query already holds the text up to WHERE at this point, so it is replaced by an empty
    // one; returning it as it stands would get past the callers' isEmpty check.
    if (!compiled)
        return CSqlQuery();
    query.sql += orderByClause(orderMember, ascending) + limitClause(offset, limit);
    return query;
}

// Deletes the selected records of this object's class, whose className picks the tables. Returns
// true only if at least one row was selected and the closing transaction call succeeded; a
// selection without rows gives false, just like an error.
bool CHIntent::removeBySelect(const CDBConnectionPtr& connection, const CSqlQuery& query)
{
    CDBStatementGuard statement(connection, prepare(connection, query));
    if (!statement)
        return false;
    if (!statement->execute()) {
        statement->printError(QString());
        return false;
    }
    struct Row {
        int id = 0;
        // The value -1 stands for "no parent" and stays in place when the SELECT does not return
        // the parent columns.
        int parentId = -1;
        QString parentClass;
    };
    // All ids are read before anything is deleted: the deletes never race the open SELECT.
    QList<Row> rows;
    while (statement->columnCount() > 0) {
        Row row;
        // Columns are recognised by name, not position, so the same loop serves a SELECT with the
        // id alone and one that adds the parent columns.
        for (int i = 0; i < statement->columnCount(); ++i) {
            const QString column = statement->columnName(i);
            if (column.contains(QLatin1String("h_id")))
                row.id = statement->columnInt(i);
            else if (column.contains(QLatin1String("attachable_id")))
                row.parentId = statement->columnInt(i);
            else if (column.contains(QLatin1String("attachable_type")))
                row.parentClass = statement->columnText(i);
        }
        rows.append(row);
        if (!statement->next())
            break;
    }
    // Ends the SELECT now instead of at the end of the function, because the deletes below run on
    // the same connection.
    statement.reset();
    if (rows.isEmpty())
        return false;
    if (!beginTransaction(connection, true))
        return false;
    for (const Row& row : rows) {
        // An id of 0 is the default left when no id was read; such a row names no record and is
        // passed over.
        if (row.id <= 0)
            continue;
        // Each link pairs a child id with a key, which splitKey separates into the child's class
        // and the member that holds it. Children go first, while the link rows that lead to them
        // still exist.
        for (const auto& link : loadChildLinks(connection, QString(), className, row.id)) {
            QString childClass;
            QString member;
            splitKey(link.second, childClass, member);
            if (!deleteLinkedChild(connection, link.first, childClass, member, row.id, className)) {
                rollbackTransaction(connection);
                return false;
            }
        }
        const QString parentLinks = linkTable(row.parentClass);
        // Detaches the record from its parent. For record 7 under parent 3, only the link with
        // parent_id 3, child_id 7 and this class as child_type goes; links to the parent's other
        // children stay.
        if (!row.parentClass.isEmpty() && row.parentId != -1 && !parentLinks.isEmpty() &&
            !executeSql(
                connection,
                CSqlQuery("DELETE FROM " + parentLinks +
                              " WHERE parent_id=? AND child_id=? AND child_type=?",
                          {QString::number(row.parentId), QString::number(row.id), className}),
                true))
            return false;
        if (!executeSql(connection,
                        CSqlQuery("DELETE FROM " + linkTable(className) + " WHERE parent_id=?",
                                  {QString::number(row.id)}),
                        true))
            return false;
        // The record's own row goes last, after the links that refer to it.
        if (!executeSql(
                connection,
                CSqlQuery("DELETE FROM " + table(className) + " WHERE " + quote(kIdColumn) + "=?",
                          {QString::number(row.id)}),
                true))
            return false;
    }
    if (beginTransaction(connection, false))
        return true;
    rollbackTransaction(connection);
    return false;
}

// Holds one pooled connection for the whole removal, so the SELECT, the deletes and the
// transaction calls share it. The prototype must be of the class the query selects from, since its
// className decides which tables are deleted from.
bool CHIntent::removeByQuery(const HSharedPtr& prototype, const CSqlQuery& query)
{
    if (query.isEmpty() || !prototype)
        return false;
    const CDBPooledConnection connection(pool());
    if (!connection || !connection->isOpen())
        return false;
    return prototype->removeBySelect(connection, query);
}

bool CHIntent::removeByField(const QString& className, const QString& member, const QString& value)
{
    if (!isClassRegistered(className) || member.isEmpty())
        return false;
    const HSharedPtr prototype = getRegisteredPrototype(className);
    if (!prototype)
        return false;
    // The query asks for at most 9999 rows from offset 0, in ascending h_id order, so the lowest
    // ids are taken first.
    return removeByQuery(prototype,
                         prototype->idQueryByField(member, value, 0, 9999, "h_id", true, true));
}

bool CHIntent::removeByFields(const QString& className, const QStringList& members,
                              const QStringList& values)
{
    if (!isClassRegistered(className) || members.isEmpty() || values.isEmpty())
        return false;
    const HSharedPtr prototype = getRegisteredPrototype(className);
    if (!prototype)
        return false;
    return removeByQuery(prototype,
                         prototype->idQueryByFields(members, values, 0, 9999, "h_id", true, true));
}

bool CHIntent::removeAll(const QString& className)
{
    if (!isClassRegistered(className))
        return false;
    const HSharedPtr prototype = getRegisteredPrototype(className);
    if (!prototype)
        return false;
    // Unlike the removals by field, this SELECT has no limit or order, so it covers the whole
    // table in one transaction.
    return removeByQuery(prototype,
                         CSqlQuery("SELECT " + quote(kIdColumn) + " FROM " + table(className)));
}
