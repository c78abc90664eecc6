// Record classes and a database fixture for the SQL tests: a child class and a parent class
// with one member of every stored kind, registered as prototypes.
#pragma once

#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "hintent.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <ostream>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace sqltest
{

class TChild : public CHIntentInheritor
{
public:
    TChild()
    {
        setClassName(QStringLiteral("TChild"));
        setString(QStringLiteral("label"), QString(""));
        setLongLong(QStringLiteral("size"), 0);
        enableActiveRecord();
        ++made();
    }
    TChild(const QString& label, qlonglong size) : TChild()
    {
        setString(QStringLiteral("label"), label);
        setLongLong(QStringLiteral("size"), size);
    }
    TChild(const TChild& other) : CHIntentInheritor(other) { ++made(); }
    // Records of the class built so far, made or copied.
    static int& made()
    {
        static int n = 0;
        return n;
    }
    ~TChild() override = default;
    CHIntent* clone() const override { return new TChild(*this); }
    CHIntent* create() const override { return new TChild(); }
};

class TParent : public CHIntentInheritor
{
public:
    TParent()
    {
        setClassName(QStringLiteral("TParent"));
        setString(QStringLiteral("name"), QString(""));
        setBool(QStringLiteral("enabled"), false);
        setDouble(QStringLiteral("score"), 0.0);
        setStringList(QStringLiteral("tags"), QStringList());
        setIntList(QStringLiteral("nums"), IntList());
        setDoubleList(QStringLiteral("ratios"), DoubleList());
        setBoolList(QStringLiteral("flags"), BoolList());
        TChild child;
        setHIntent(QStringLiteral("child"), &child);
        setHIntentList(QStringLiteral("items"), HIntentList());
        enableActiveRecord();
        ++made();
    }
    TParent(const TParent& other) : CHIntentInheritor(other) { ++made(); }
    static int& made()
    {
        static int n = 0;
        return n;
    }
    ~TParent() override = default;
    CHIntent* clone() const override { return new TParent(*this); }
    CHIntent* create() const override { return new TParent(); }
};

inline void registerTestClasses()
{
    static const bool done = [] {
        CHIntent::registerClass(QStringLiteral("TChild"), HSharedPtr(new TChild()));
        CHIntent::registerClass(QStringLiteral("TParent"), HSharedPtr(new TParent()));
        return true;
    }();
    (void)done;
}

inline qlonglong idOf(const HSharedPtr& record)
{
    bool ok = false;
    return record->getLongLong(QStringLiteral("h_id"), ok);
}

inline QString text(const HSharedPtr& record, const QString& member)
{
    bool ok = false;
    return record->getString(member, ok);
}

// Runs one statement on a pooled connection and returns the first column of every row.
inline QStringList column(const QString& sql)
{
    QStringList out;
    CDBConnectionPtr c = CDBConnectionPool::instance().acquireConnection();
    CDBStatement* s = c->prepare(sql);
    if (s && s->execute()) {
        while (s->columnCount() > 0) {
            out.append(s->columnText(0));
            if (!s->next())
                break;
        }
    }
    c->releaseStatement(s);
    CDBConnectionPool::instance().releaseConnection(c, false);
    return out;
}

inline int count(const QString& table)
{
    return column("SELECT count(*) FROM \"" + table + "\"").value(0).toInt();
}

// A fresh database file with the tables of the registered classes.
class SqlFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerTestClasses();
        ASSERT_TRUE(dir.isValid());
        path = dir.path() + "/zuvo.pdb";
        CDBConnectionPool::instance().setDatabasePath(path);
        CHIntent::createTablesForAllClasses();
    }
    void TearDown() override { CDBConnectionPool::instance().reset(); }

    QTemporaryDir dir;
    QString path;
};

} // namespace sqltest
