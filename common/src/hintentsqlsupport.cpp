/*
 * Holds the stored format of records: the tags that name a member's type in its column name, and
 * the conversions between member values and column contents. tagOf turns a type into its tag when
 * columns are named, and kindOfTag with readColumn turns tag and column back into a typed member.
 * storedText and readColumn must agree on separators and on the words for true and false, or
 * stored rows come back changed. Statements for these columns are made by prepare, which also
 * binds their values.
 */
#include "hintentsqlsupport.h"

#include <QDateTime>
#include <ctime>

namespace hsql
{

// Stands between the items of a list kept in one column: 1, 2 and 3 are stored as 1|$|2|$|3. Lists
// already in a database can't be split again if this changes.
const QString kListSeparator = QStringLiteral("|$|");
// Part of each column name in existing tables, so with another mark their columns would no longer
// be recognised.
const QString kTagSeparator = QStringLiteral("_h_");
const QString kIdColumn = QStringLiteral("h_id_h_LONGLONG");

CDBConnectionPool& pool()
{
    return CDBConnectionPool::instance();
}

QString quote(const QString& name)
{
    return CSqlQuery::quote(name);
}

// Empty for an unregistered class, so only registered names reach the SQL this way. Callers have
// to check for it.
QString table(const QString& className)
{
    return CHIntent::isClassRegistered(className) ? quote(className) : QString();
}

QString linkTable(const QString& className)
{
    return CHIntent::isClassRegistered(className) ? quote(className + "_polymorphic") : QString();
}

// These words are stored in column names, so they must stay as they are, and a new type needs an
// entry in kindOfTag and typeFromTag too. An empty result means that the type has no column.
QString tagOf(int type)
{
    if (type == HMemberType::LongLong)
        return QStringLiteral("LONGLONG");
    if (type == HMemberType::Bool)
        return QStringLiteral("BOOL");
    if (type == HMemberType::Double)
        return QStringLiteral("DOUBLE");
    if (type == HMemberType::String)
        return QStringLiteral("STRING");
    if (type == HMemberType::hIntent())
        return QStringLiteral("HINTENT");
    if (type == HMemberType::StringList)
        return QStringLiteral("STRINGLIST");
    if (type == HMemberType::intList())
        return QStringLiteral("INTLIST");
    if (type == HMemberType::doubleList())
        return QStringLiteral("DOUBLELIST");
    if (type == HMemberType::boolList())
        return QStringLiteral("BOOLLIST");
    if (type == HMemberType::hIntentList())
        return QStringLiteral("HINTENTLIST");
    return QString();
}

// "MMM-dd-yyyy hh:mm:ss:zzz ap" in local time. The local-time conversion reads the zone
// file on every call, which cost more than the row writes themselves: the text around the
// milliseconds is made once per second (per thread) and the milliseconds put in between.
QString timestamp()
{
    struct SecondCache {
        // Starts at -1 so that the first call on a thread fills the cache.
        qint64 second = -1;
        QString head; // "MMM-dd-yyyy hh:mm:ss:"
        QString tail; // " ap"
    };
    thread_local SecondCache cache;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const qint64 second = qint64(now.tv_sec);
    if (second != cache.second) {
        // Formatted whole ("hh" is a 12-hour hour only beside "ap"), then cut around the
        // milliseconds, which stand just before the last space.
        const QString whole = QDateTime::fromMSecsSinceEpoch(second * 1000)
                                  .toString(QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
        const int space = whole.lastIndexOf(QLatin1Char(' '));
        // The three digits before the space are dropped: 03:04:05:000 pm leaves a head ending in
        // 03:04:05: and the tail " pm".
        cache.head = whole.left(space - 3);
        cache.tail = whole.mid(space);
        cache.second = second;
    }
    const int ms = int(now.tv_nsec / 1000000);
    // Padded to three digits, so 7 milliseconds become 007 and the text keeps its width.
    return cache.head + QStringLiteral("%1").arg(ms, 3, 10, QLatin1Char('0')) + cache.tail;
}

// The writing side of readColumn for booleans, strings and lists. Other types end up as empty
// text. A single boolean is stored as a word, but the items of a boolean list as 1 and 0.
QString storedText(const QVariant& value)
{
    const int type = value.userType();
    if (type == HMemberType::Bool)
        return value.toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    if (type == HMemberType::String)
        return value.toString();
    if (type == HMemberType::StringList)
        return value.toStringList().join(kListSeparator);
    QStringList items;
    if (type == HMemberType::intList()) {
        for (qlonglong v : value.value<IntList>())
            items.append(QString::number(v));
    } else if (type == HMemberType::doubleList()) {
        for (double v : value.value<DoubleList>())
            items.append(CHIntent::formatDouble6(v));
    } else if (type == HMemberType::boolList()) {
        for (bool v : value.value<BoolList>())
            items.append(v ? QStringLiteral("1") : QStringLiteral("0"));
    }
    return items.join(kListSeparator);
}

// Splitting an empty text would give one empty item, so an empty list needs this case to come back
// empty.
static QStringList splitList(const QString& text)
{
    return text.isEmpty() ? QStringList() : text.split(kListSeparator);
}

// Matches the tag exactly, unlike typeFromTag, so a lower-case tag is Unknown.
ColumnKind kindOfTag(const QString& tag)
{
    static const struct {
        const char* tag;
        ColumnKind kind;
    } kinds[] = {{"LONGLONG", ColumnKind::LongLong},
                 {"DOUBLE", ColumnKind::Double},
                 {"BOOL", ColumnKind::Bool},
                 {"STRING", ColumnKind::String},
                 {"STRINGLIST", ColumnKind::StringList},
                 {"INTLIST", ColumnKind::IntList},
                 {"DOUBLELIST", ColumnKind::DoubleList},
                 {"BOOLLIST", ColumnKind::BoolList},
                 {"HINTENT", ColumnKind::Child},
                 {"HINTENTLIST", ColumnKind::ChildList}};
    for (const auto& k : kinds) {
        if (tag == QLatin1String(k.tag))
            return k.kind;
    }
    return ColumnKind::Unknown;
}

bool readColumn(CHIntent& record, const QString& member, const QString& tag,
                const CDBStatement& statement, int column)
{
    return readColumn(record, member, kindOfTag(tag), statement, column);
}

// Returns false and leaves the record untouched for children and unknown tags. Children can't be
// read from one column, so the caller has to load them through the link table.
bool readColumn(CHIntent& record, const QString& member, ColumnKind kind,
                const CDBStatement& statement, int column)
{
    switch (kind) {
    case ColumnKind::LongLong:
        record.setLongLong(member, statement.columnInt64(column));
        return true;
    case ColumnKind::Double:
        record.setDouble(member, statement.columnDouble(column));
        return true;
    case ColumnKind::Bool:
        // Any text other than TRUE reads as false, including an empty one.
        record.setBool(member, statement.columnText(column) == QLatin1String("TRUE"));
        return true;
    case ColumnKind::String:
        record.setString(member, statement.columnText(column));
        return true;
    case ColumnKind::StringList:
        record.setStringList(member, splitList(statement.columnText(column)));
        return true;
    case ColumnKind::IntList: {
        IntList list;
        // An item that isn't a whole number becomes 0 and keeps its place, so the list's length is
        // preserved.
        for (const QString& item : splitList(statement.columnText(column)))
            list.append(item.toLongLong(nullptr, 10));
        record.setIntList(member, list);
        return true;
    }
    case ColumnKind::DoubleList: {
        DoubleList list;
        for (const QString& item : splitList(statement.columnText(column)))
            list.append(item.toDouble());
        record.setDoubleList(member, list);
        return true;
    }
    case ColumnKind::BoolList: {
        BoolList list;
        for (const QString& item : splitList(statement.columnText(column)))
            list.append(item.toInt(nullptr, 10) != 0);
        record.setBoolList(member, list);
        return true;
    }
    case ColumnKind::Child:
    case ColumnKind::ChildList:
    case ColumnKind::Unknown:
        break;
    }
    return false;
}

// Returns a statement with its values already bound, or null without a connection or SQL text.
// Callers hand the result to a CDBStatementGuard and test that before use.
CDBStatement* prepare(const CDBConnectionPtr& connection, const CSqlQuery& query)
{
    if (!connection || query.isEmpty())
        return nullptr;
    CDBStatement* statement = connection->prepare(query.sql);
    if (statement)
        query.bind(statement);
    return statement;
}

// Cuts at the first mark only: Order_h_item gives Order and item, and further marks stay in the
// second part. Without a mark the whole key is the first part and the second is empty.
void splitKey(const QString& key, QString& first, QString& second)
{
    const int at = key.indexOf(kTagSeparator);
    first = at < 0 ? key : key.left(at);
    second = at < 0 ? QString() : key.mid(at + kTagSeparator.size());
}

} // namespace hsql
