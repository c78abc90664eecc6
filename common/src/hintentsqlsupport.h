// Helpers shared by the SQL side of CHIntent (table mapping, rows, finders, selection).
#pragma once

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "hintent.h"
#include "sqlquery.h"

#include <QString>
#include <QVariant>

namespace hsql
{

extern const QString kListSeparator; // "|$|" between list items
extern const QString kTagSeparator;  // "_h_" between member name and kind tag
extern const QString kIdColumn;      // h_id_h_LONGLONG

CDBConnectionPool& pool();

// Quoted identifier of a registered class's table (or its link table); empty otherwise, so
// that no unregistered text ever reaches the SQL.
QString table(const QString& className);
QString linkTable(const QString& className);
QString quote(const QString& name);

QString tagOf(int type);
QString timestamp();

// Text form of a list or bool member as stored in its column.
QString storedText(const QVariant& value);
// The kind tags of the columns, told apart once per column layout rather than per row read.
enum class ColumnKind {
    LongLong,
    Double,
    Bool,
    String,
    StringList,
    IntList,
    DoubleList,
    BoolList,
    Child,
    ChildList,
    Unknown
};
ColumnKind kindOfTag(const QString& tag);

// Reads a column's stored form back into the member (by tag); false for an unknown tag or a
// child kind, which has no value of its own in the row.
bool readColumn(CHIntent& record, const QString& member, const QString& tag,
                const CDBStatement& statement, int column);
bool readColumn(CHIntent& record, const QString& member, ColumnKind kind,
                const CDBStatement& statement, int column);

// Prepares and binds; null when the connection could not build a statement.
CDBStatement* prepare(const CDBConnectionPtr& connection, const CSqlQuery& query);
// Splits "class_h_member" at the first separator.
void splitKey(const QString& key, QString& first, QString& second);

} // namespace hsql
