// Multi-class selection: chosen members of one or more classes, joined by a condition, one
// generic record per result row.
#include "hintentsqlsupport.h"
#include "querycondition.h"

#include <QMap>
#include <memory>

using namespace hsql;

namespace
{

// Result columns are named class, then this mark, then result name, _h_ and tag, so that the row
// loop can take each name apart again. A member name of class User gives User___name_h_STRING.
const QString kClassSeparator = QStringLiteral("___");
// Follows the tag of a child column and carries the member's own name, because a caller's alias
// would hide it and child links are looked up by the own name. Order.item(first) becomes
// Order___first_h_HINTENT_orig_item.
const QString kOrig = QStringLiteral("_orig_");

// "Class.column" (checked against the registry) as quoted SQL, its class in cls.
QString qualifiedSql(const QString& qualified, QString* cls = nullptr)
{
    const int dot = qualified.indexOf(QLatin1Char('.'));
    if (cls)
        *cls = qualified.left(dot);
    return quote(qualified.left(dot)) + "." + quote(qualified.mid(dot + 1));
}

// Strips spaces from the entries and replaces each "Class.*" with the members of that class. These
// go to the end of the list, so result order can differ from the order asked: A.*, B.x becomes
// B.x, A.a, A.b. It works on the caller's list, which may be partly changed when false is
// returned.
bool expandSelectList(QStringList& list)
{
    for (int i = 0; i < list.size(); ++i) {
        list[i].remove(QLatin1Char(' '));
        const QString entry = list.at(i);
        if (!entry.contains(QLatin1Char('.')))
            return false;
        // An alias stands in parentheses behind the reference, as in User.name(label). It is cut
        // off here so that only the reference is tested for a star.
        const bool hasAlias = entry.contains(QLatin1Char('(')) && entry.contains(QLatin1Char(')'));
        const QString reference = hasAlias ? entry.left(entry.indexOf(QLatin1Char('('))) : entry;
        const QStringList parts = reference.split(QLatin1Char('.'));
        if (parts.size() == 2 && parts.at(1).trimmed() == QLatin1String("*")) {
            list.removeAt(i);
            if (!CHIntent::getQualifiedMemberNames(parts.at(0).trimmed(), list))
                return false;
            i = -1; // start again from the front
        }
    }
    return true;
}

} // namespace

// Works in two stages: one SELECT text is built from the list, condition, grouping and limits,
// then each row is turned into a record with its children loaded. An empty result with ok true
// means that no row matched; with ok false the request was refused or failed. selectList and
// groupBy come back rewritten in their expanded forms.
HIntentList CHIntent::selectObjects(QStringList& selectList, bool& ok, const QString& condition,
                                    QString& groupBy, bool distinct, int offset, int limit)
{
    ok = false;
    if (selectList.isEmpty())
        return HIntentList();
    QString form;
    if (!condition.isEmpty()) {
        // A condition that is given but yields no form ends the call, since going on without it
        // would return rows the caller meant to leave out.
        form = CConditionParser(condition).parse();
        if (form.isEmpty())
            return HIntentList();
    }
    if (!expandSelectList(selectList))
        return HIntentList();

    CSqlQuery query(distinct ? QStringLiteral("SELECT DISTINCT ") : QStringLiteral("SELECT "));
    QStringList classes;
    QStringList hiddenIds;
    QStringList columns;
    for (QString entry : selectList) {
        entry.remove(QLatin1Char(' '));
        if (!entry.contains(QLatin1Char('.')))
            return HIntentList();
        // User.name(label) gives the reference User.name and the result name label. Without an
        // alias the text behind the dot serves as the result name.
        QString reference = entry;
        QString resultName;
        if (entry.contains(QLatin1Char('(')) && entry.contains(QLatin1Char(')'))) {
            entry.remove(QLatin1Char(')'));
            const int open = entry.indexOf(QLatin1Char('('));
            resultName = entry.mid(open + 1);
            reference = entry.left(open);
        } else {
            resultName = entry.mid(entry.indexOf(QLatin1Char('.')) + 1);
        }
        const QString qualified = getQualifiedColumnName(reference);
        if (qualified.isEmpty() || resultName.isEmpty())
            return HIntentList();
        QString cls;
        const QString columnSql = qualifiedSql(qualified, &cls);
        const QString column = qualified.mid(cls.size() + 1);
        const int separator = column.indexOf(kTagSeparator);
        QString tag = column.mid(separator + kTagSeparator.size());
        // This matches both HINTENT and HINTENTLIST, the two kinds whose values are fetched
        // through the link table.
        if (tag.contains(QLatin1String("HINTENT")))
            tag += kOrig + column.left(separator);
        columns.append(columnSql + " AS " +
                       quote(cls + kClassSeparator + resultName + kTagSeparator + tag));
        // The id is noted as hidden when a class first appears and struck off below if this column
        // is the id itself. The order of entries makes no difference: with the id first, the class
        // is already known when its next member comes, so the id is not noted again.
        if (!classes.contains(cls)) {
            classes.append(cls);
            hiddenIds.append(cls + "." + kIdColumn);
        }
        if (column.contains(kIdColumn))
            hiddenIds.removeAll(cls + "." + kIdColumn);
    }
    // Each class's row id is selected even when not asked for: it finds the rows' children
    // and keeps rows of different objects apart under DISTINCT.
    for (const QString& hidden : hiddenIds) {
        QString alias = hidden;
        // Gives the hidden id the same alias form as the requested columns,
        // User___h_id_h_LONGLONG, so one parser in the row loop handles both.
        alias.replace(QLatin1Char('.'), kClassSeparator);
        columns.append(qualifiedSql(hidden) + " AS " + quote(alias));
    }
    QStringList quotedClasses;
    for (const QString& cls : classes)
        quotedClasses.append(quote(cls));
    // A comma join pairs each row of one table with each row of the others, and only the condition
    // narrows that. Two classes with 10 and 20 rows and no condition give 200 rows.
    query.sql += columns.join(",") + " FROM " + quotedClasses.join(",");

    // Classes named only in the condition. They must be in FROM for the condition to refer to
    // them, but none of their columns is selected.
    QStringList otherClasses;
    if (!form.isEmpty()) {
        QString where;
        // The callback can only hand back text, so an unknown identifier is remembered here and
        // checked once compiling is over.
        bool failed = false;
        const bool compiled = compileCondition(
            form,
            [&](const QString& identifier) {
                const QString qualified = getQualifiedColumnName(identifier);
                if (qualified.isEmpty()) {
                    failed = true;
                    return QString();
                }
                QString cls;
                const QString sql = qualifiedSql(qualified, &cls);
                if (!classes.contains(cls) && !otherClasses.contains(cls))
                    otherClasses.append(cls);
                return sql;
            },
            where, query.values);
        if (!compiled || failed)
            return HIntentList();
        // Has to come before WHERE is added, while the text still ends in the FROM list.
        for (const QString& cls : otherClasses)
            query.sql += "," + quote(cls);
        if (!where.isEmpty())
            query.sql += " WHERE " + where;
    }
    if (!groupBy.isEmpty()) {
        groupBy = getQualifiedColumnName(groupBy);
        if (groupBy.isEmpty())
            return HIntentList();
        query.sql += " GROUP BY " + qualifiedSql(groupBy);
    }
    // A limit of -1 means all rows, and the offset is then ignored too. Offset 20 with limit 10
    // gives LIMIT 20 , 10, which skips 20 rows.
    if (limit != -1)
        query.sql += offset == 0 ? QStringLiteral(" LIMIT %1").arg(limit)
                                 : QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(limit);

    // Declared before the statement guard, so the connection is given back after the statement has
    // been released.
    const CDBPooledConnection connection(pool());
    CDBStatementGuard statement(connection, prepare(connection, query));
    if (!statement)
        return HIntentList();
    auto finish = [&](const HIntentList& result, bool success) {
        ok = success;
        return success ? result : HIntentList();
    };
    if (!statement->execute()) {
        statement->printError(QString());
        return finish(HIntentList(), false);
    }
    HIntentList result;
    // execute() already stands on the first row, so the row is read before next() is called. No
    // columns means no row.
    while (statement->columnCount() > 0) {
        HSharedPtr record(createInstance(QStringLiteral("CHIntent"), true));
        QMap<QString, int> rowIds;
        // Children wait until all columns are read, because loading them needs the row id and a
        // hidden id stands behind the requested columns.
        QList<QPair<QString, QString>> pending; // result member -> class _h_ own member
        for (int i = 0; i < statement->columnCount(); ++i) {
            const QString name = statement->columnName(i);
            const int at = name.indexOf(kClassSeparator);
            const QString cls = name.left(at);
            const QString rest = name.mid(at + kClassSeparator.size());
            const int separator = rest.indexOf(kTagSeparator);
            const QString member = rest.left(separator);
            const QString tag = rest.mid(separator + kTagSeparator.size());
            QString typeTag = tag.contains(kOrig) ? tag.left(tag.indexOf(kOrig)) : tag;
            const int type = typeFromTag(typeTag);
            if (type == HMemberType::LongLong) {
                const qlonglong value = statement->columnInt64(i);
                record->setLongLong(member, value);
                if (member.contains(QLatin1String("h_id")) && classes.contains(cls))
                    rowIds[cls] = int(value);
                // A hidden id has done its work once it is in rowIds, so it is taken out of the
                // record again.
                if (hiddenIds.contains(cls + "." + member + kTagSeparator + tag))
                    record->removeMember(member);
            } else if (type == HMemberType::hIntent()) {
                // The column of a single child holds the child's class name. An instance of that
                // class fills the member until the linked row is loaded below; a class that can't
                // be created fails the whole call.
                std::unique_ptr<CHIntent> child(createInstance(statement->columnText(i), true));
                if (!child)
                    return finish(HIntentList(), false);
                record->setHIntent(member, child.get(), true);
                pending.append(
                    {member, cls + kTagSeparator + tag.mid(tag.indexOf(kOrig) + kOrig.size())});
            } else if (type == HMemberType::hIntentList()) {
                pending.append(
                    {member, cls + kTagSeparator + tag.mid(tag.indexOf(kOrig) + kOrig.size())});
                // Set even before any link is known, so a row without children still has the
                // member, as an empty list.
                record->setHIntentList(member, HIntentList(), false);
            } else if (type != 0) {
                readColumn(*record, member, typeTag, *statement, i);
            }
        }
        for (const auto& child : pending) {
            QString cls;
            QString ownMember;
            splitKey(child.second, cls, ownMember);
            const HSharedPtr prototype = getRegisteredPrototype(cls);
            if (!prototype)
                return finish(HIntentList(), false);
            const bool single = record->getMemberType(child.first) == HMemberType::hIntent();
            for (const auto& link :
                 prototype->loadChildLinks(connection, ownMember, cls, rowIds.value(cls))) {
                // A link pairs the child's row id with a key that starts with the child's class,
                // which decides what kind of object to create.
                QString childClass;
                QString childMember;
                splitKey(link.second, childClass, childMember);
                std::unique_ptr<CHIntent> loaded(createForLoad(childClass));
                if (!loaded)
                    return finish(HIntentList(), false);
                loaded->setLongLong(QStringLiteral("h_id"), link.first);
                // A link whose row can't be read is passed over, while a class that can't be
                // created ends the call.
                if (loaded->readRow(connection, true) <= 0)
                    continue;
                if (single)
                    record->setHIntent(child.first, loaded.get(), false);
                else
                    record->appendToHIntentList(child.first, loaded.get(), false);
            }
        }
        result.append(record);
        if (!statement->next())
            break;
    }
    return finish(result, true);
}
