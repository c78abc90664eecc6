// What a console that checks its writes against the agent's page schemas (data/src) is told:
// the members of a value a schema refuses. The keywords the agent's schemas use: "$ref" into
// "definitions", "type", "enum", "pattern" (ECMA-262: anchors at the very ends), "minLength",
// "maxLength" (characters), "minimum", "maximum", "required", "properties" and "items".
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <json/json.h>
#include <memory>

namespace zuvotest
{

namespace detail
{

// A boolean counts as neither integer nor number, whatever jsoncpp's own predicates say of it. A
// real with a whole value, such as 3.0, passes as an integer. A type name not listed here matches
// nothing, so the value is refused.
inline bool hasType(const Json::Value& value, const std::string& type)
{
    if (type == "string")
        return value.isString();
    if (type == "integer")
        return value.isIntegral() && !value.isBool();
    if (type == "number")
        return value.isNumeric() && !value.isBool();
    if (type == "boolean")
        return value.isBool();
    if (type == "object")
        return value.isObject();
    if (type == "array")
        return value.isArray();
    return type == "null" && value.isNull();
}

} // namespace detail

// "<path>: <why>" for each refusal; `checked` gets every path a bounding keyword (enum,
// pattern, length, range) looked at.
inline void schemaRefusals(const Json::Value& schema, const Json::Value& definitions,
                           const Json::Value& value, const std::string& where, QStringList& refused,
                           QStringList* checked = nullptr)
{
    // Only the part after the last slash is used: "#/definitions/port" looks up "port" in the
    // definitions. The value and its path stay the same, and keywords standing beside "$ref" are
    // not looked at.
    if (schema.isMember("$ref")) {
        const std::string ref = schema["$ref"].asString();
        schemaRefusals(definitions[ref.substr(ref.rfind('/') + 1)], definitions, value, where,
                       refused, checked);
        return;
    }
    const QString path = QString::fromStdString(where);
    const auto refuse = [&](const QString& why) { refused << path + ": " + why; };
    // Keeps one call from adding its path to `checked` twice when several keywords bound the same
    // value, for example a pattern and a maxLength.
    bool noted = false;
    const auto check = [&] {
        if (checked && !noted)
            *checked << path;
        noted = true;
    };
    // A value of the wrong type gets this one refusal and no more, since the bounds and members
    // below would say nothing useful about it.
    if (schema.isMember("type") && !detail::hasType(value, schema["type"].asString())) {
        refuse(QStringLiteral("not of type ") + QString::fromStdString(schema["type"].asString()));
        return;
    }
    // Applies to a value of any type: the comparison is between whole JSON values, not their
    // texts.
    if (schema.isMember("enum")) {
        check();
        bool listed = false;
        for (const Json::Value& word : schema["enum"])
            listed = listed || word == value;
        if (!listed)
            refuse(QStringLiteral("not in the enum"));
    }
    if (value.isString()) {
        const QString text = QString::fromStdString(value.asString());
        if (schema.isMember("pattern")) {
            check();
            // A pattern that does not compile has no match either, so it shows up as a refusal and
            // does not pass silently.
            const QRegularExpression pattern(QRegularExpression::anchoredPattern(
                QString::fromStdString(schema["pattern"].asString())));
            // Anchored at the ends as ECMA-262 anchors "^...$": no final line break slips by.
            if (!pattern.match(text).hasMatch())
                refuse(QStringLiteral("does not match the pattern"));
        }
        // Counts code points, not UTF-16 units: a character outside the basic plane takes two
        // units in a QString but adds 1 to this length.
        const int length = text.toUcs4().size();
        if (schema.isMember("minLength")) {
            check();
            if (length < schema["minLength"].asInt())
                refuse(QStringLiteral("shorter than minLength"));
        }
        if (schema.isMember("maxLength")) {
            check();
            if (length > schema["maxLength"].asInt())
                refuse(QStringLiteral("longer than maxLength"));
        }
    }
    // Both bounds are inclusive: with a minimum of 1 and a maximum of 10, the values 1 and 10 pass
    // while 0 and 11 are refused. The comparison is made in double.
    if (value.isNumeric() && !value.isBool()) {
        if (schema.isMember("minimum")) {
            check();
            if (value.asDouble() < schema["minimum"].asDouble())
                refuse(QStringLiteral("below the minimum"));
        }
        if (schema.isMember("maximum")) {
            check();
            if (value.asDouble() > schema["maximum"].asDouble())
                refuse(QStringLiteral("above the maximum"));
        }
    }
    // A missing required member is reported under its own path, "page.Port: missing" for instance,
    // and does not enter `checked`. Without a "required" list the loop has nothing to visit.
    // Members the schema does not describe pass without a refusal.
    if (value.isObject()) {
        for (const Json::Value& name : schema["required"])
            if (!value.isMember(name.asString()))
                refused << path + "." + QString::fromStdString(name.asString()) + ": missing";
        if (schema.isMember("properties"))
            for (const std::string& name : schema["properties"].getMemberNames())
                if (value.isMember(name))
                    schemaRefusals(schema["properties"][name], definitions, value[name],
                                   where + "." + name, refused, checked);
    }
    // Items share one path without an index: a bad second entry of "page.Ports" is reported as
    // "page.Ports[]". Each item is a call of its own, so `checked` may hold that path several
    // times.
    if (schema.isMember("items") && value.isArray())
        for (const Json::Value& item : value)
            schemaRefusals(schema["items"], definitions, item, where + "[]", refused, checked);
}

// A whole schema file's text and a page.
inline QStringList schemaRefusals(const QByteArray& schemaText, const Json::Value& page,
                                  const std::string& where, QStringList* checked = nullptr)
{
    Json::Value schema;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    QStringList refused;
    if (!r->parse(schemaText.constData(), schemaText.constData() + schemaText.size(), &schema,
                  &errs)) {
        refused << QString::fromStdString(where) + ": the schema does not parse";
        return refused;
    }
    // The schema is not const here, so this lookup adds a null "definitions" when there is none,
    // and the walk still gets a value to refer to.
    schemaRefusals(schema, schema["definitions"], page, where, refused, checked);
    return refused;
}

} // namespace zuvotest
