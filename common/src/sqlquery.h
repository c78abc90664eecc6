// SQL text with positional parameters ("?") and the text values bound to them, in order.
// The store builds every statement this way: names are quoted identifiers checked against
// the class registry, values never become part of the text.
#pragma once

#include "dbstatement.h"

#include <QString>
#include <QStringList>

struct CSqlQuery {
    QString sql;
    QStringList values;

    CSqlQuery() = default;
    explicit CSqlQuery(const QString& text, const QStringList& bound = QStringList())
        : sql(text), values(bound)
    {
    }

    bool isEmpty() const { return sql.isEmpty(); }

    // Binds the values to parameters 1..n; false when a bind failed (the statement keeps
    // the error code, so executing it reports the failure).
    bool bind(CDBStatement* statement) const
    {
        for (int i = 0; i < values.size(); ++i)
            if (!statement->bindText(i + 1, values.at(i)))
                return false;
        return true;
    }

    // "name" with embedded double quotes doubled: any text is one identifier token.
    static QString quote(const QString& name)
    {
        QString inner = name;
        inner.replace(QLatin1Char('"'), QLatin1String("\"\""));
        return QLatin1Char('"') + inner + QLatin1Char('"');
    }
};
