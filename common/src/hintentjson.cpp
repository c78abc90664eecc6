// JSON form of a record and the local metadata files, one JSON file per record class.
#include "hintent.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "metadatafilecache.h"

#include <QFile>
#include <QFileInfo>

#include <json/reader.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QLatin1String kAnonymous("anonymous", 9);
const char* const kNotConvertible = "Type is not convertible to string";

QString numberText(double d)
{
    // NaN and infinity have no JSON form; null keeps the file readable as a whole.
    if (!std::isfinite(d))
        return QStringLiteral("null");
    return CHIntent::formatDouble6(d);
}

QString quoted(const QString& text)
{
    return QLatin1Char('"') + CHIntent::escapeJsonString(text) + QLatin1Char('"');
}

QString fromUtf8(const char* begin, const char* end)
{
    return QString::fromUtf8(begin, int(end - begin));
}

QString stringValue(const Json::Value& v)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!v.getString(&begin, &end))
        return QString::fromLatin1("");
    return fromUtf8(begin, end);
}

// The parser in the configuration the form was written for: comments accepted, no trailing
// commas, single quotes or special floats, a later duplicate name wins. A parse that the
// parser gives up on (nesting beyond its stack limit throws) counts as rejected.
bool parseJson(const QString& text, Json::Value& root)
{
    QString upToZero = text;
    const int zero = text.indexOf(QChar(0));
    if (zero >= 0)
        upToZero.truncate(zero);
    const QByteArray utf8 = upToZero.toUtf8();

    Json::CharReaderBuilder builder;
    Json::Value& s = builder.settings_;
    s["collectComments"] = true;
    s["allowComments"] = true;
    s["allowTrailingCommas"] = false;
    s["strictRoot"] = false;
    s["allowDroppedNullPlaceholders"] = false;
    s["allowNumericKeys"] = false;
    s["allowSingleQuotes"] = false;
    s["failIfExtra"] = false;
    s["rejectDupKeys"] = false;
    s["allowSpecialFloats"] = false;
    s["skipBom"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    root = Json::Value();
    try {
        return reader->parse(utf8.constData(), utf8.constData() + utf8.size(), &root, &errors);
    } catch (const std::exception&) {
        root = Json::Value();
        return false;
    }
}

} // namespace

QString CHIntent::escapeJsonString(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\b':
            out += QLatin1String("\\b");
            break;
        case '\f':
            out += QLatin1String("\\f");
            break;
        default:
            // A raw control character is not allowed inside a JSON string.
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QString CHIntent::toJson() const
{
    QStringList pairs;
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        const QString& name = it.key();
        if (isBuiltInMember(name))
            continue;
        const QVariant& v = *it.value();
        const int type = v.userType();
        QString value;
        if (type == HMemberType::Bool) {
            value = v.value<bool>() ? QStringLiteral("true") : QStringLiteral("false");
        } else if (type == HMemberType::LongLong) {
            value = QString::number(v.value<qlonglong>());
        } else if (type == HMemberType::Double) {
            value = numberText(v.value<double>());
        } else if (type == HMemberType::String) {
            const QString s = v.value<QString>();
            value = s.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0
                        ? QStringLiteral("null")
                        : quoted(s);
        } else if (type == HMemberType::StringList) {
            QStringList items;
            for (const QString& s : v.value<QStringList>())
                items.append(quoted(s));
            value = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
        } else if (type == HMemberType::intList()) {
            QStringList items;
            for (qlonglong n : v.value<IntList>())
                items.append(QString::number(n));
            value = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
        } else if (type == HMemberType::doubleList()) {
            QStringList items;
            for (double d : v.value<DoubleList>())
                items.append(numberText(d));
            value = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
        } else if (type == HMemberType::boolList()) {
            QStringList items;
            for (bool b : v.value<BoolList>())
                items.append(b ? QStringLiteral("true") : QStringLiteral("false"));
            value = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
        } else if (type == HMemberType::hIntent()) {
            const HSharedPtr child = v.value<HSharedPtr>();
            value = child ? child->toJson() : QStringLiteral("null");
        } else if (type == HMemberType::hIntentList()) {
            QStringList items;
            for (const HSharedPtr& child : v.value<HIntentList>()) {
                if (child)
                    items.append(child->toJson());
            }
            value = QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
        } else {
            continue; // no kind of the record model
        }
        pairs.append(quoted(name) + QLatin1Char(':') + value);
    }
    return QLatin1Char('{') + pairs.join(QLatin1Char(',')) + QLatin1Char('}');
}

HSharedPtr CHIntent::fromJson(const QString& text)
{
    if (text.isEmpty())
        return HSharedPtr();
    Json::Value root;
    if (!parseJson(text, root))
        return HSharedPtr();
    if (root.isNull() || (root.isObject() && root.empty()))
        return HSharedPtr();
    return fromJsonValue(root, kAnonymous);
}

HSharedPtr CHIntent::fromJsonObject(const Json::Value& value)
{
    return fromJsonValue(value, kAnonymous);
}

HSharedPtr CHIntent::fromJsonValue(const Json::Value& value, const QString& name)
{
    // Only an object is a record; a top-level array or scalar is outside the form.
    if (!value.isObject())
        return HSharedPtr();
    HSharedPtr record(createInstance(name, true));
    if (!record)
        return HSharedPtr();

    for (auto it = value.begin(); it != value.end(); ++it) {
        const char* nb = nullptr;
        const char* ne = nullptr;
        nb = it.memberName(&ne);
        const QString member = fromUtf8(nb, ne);
        const Json::Value& v = *it;
        switch (v.type()) {
        case Json::nullValue:
            record->setString(member, QStringLiteral("null"));
            break;
        case Json::intValue:
            // Integral numbers keep their exact value over the whole signed 64-bit range.
            record->setLongLong(member, qlonglong(v.asInt64()));
            break;
        case Json::uintValue: // only above the signed 64-bit range
        case Json::realValue:
            record->setDouble(member, v.asDouble());
            break;
        case Json::stringValue:
            record->setString(member, stringValue(v));
            break;
        case Json::booleanValue:
            record->setBool(member, v.asBool());
            break;
        case Json::objectValue: {
            // The child is this record's own: adopted, not copied (a copy at every level
            // would copy each node once per level above it).
            record->adoptChild(member, fromJsonValue(v, member));
            break;
        }
        case Json::arrayValue: {
            HIntentList records;
            QStringList texts;
            for (const Json::Value& e : v) {
                switch (e.type()) {
                case Json::objectValue: {
                    const HSharedPtr child = fromJsonValue(e, member);
                    if (child)
                        records.append(child);
                    break;
                }
                case Json::nullValue:
                    break;
                case Json::stringValue:
                    texts.append(stringValue(e));
                    break;
                case Json::booleanValue:
                    texts.append(e.asBool() ? QStringLiteral("true") : QStringLiteral("false"));
                    break;
                default:
                    // The parser would turn numbers into text silently; the form does not.
                    throw std::runtime_error(kNotConvertible);
                }
            }
            if (records.size() > texts.size())
                record->adoptChildList(member, records);
            else
                record->setStringList(member, texts);
            break;
        }
        }
    }
    return record;
}

QString CHIntent::metadataFilePath(const QString& name)
{
    return ZUVO_INSTALL_DIR + QStringLiteral("vital/") + name + QStringLiteral(".json");
}

HSharedPtr CHIntent::loadFromMetadataFile(const QString& name, bool& ok)
{
    return CMetadataFileCache::instance().load(
        metadataFilePath(name), ok, [](const QByteArray& text) {
            bool hasText = false;
            return fromMetadataText(QString::fromUtf8(text), hasText);
        });
}

HSharedPtr CHIntent::fromMetadataText(const QString& text, bool& ok)
{
    ok = false;
    if (text.isEmpty())
        return HSharedPtr();
    // The file has text: ok, whether or not it yields a record. Text the parser rejects gives no
    // record: a cut file would otherwise load as the part before the cut, and the next write
    // would make that loss permanent.
    ok = true;
    Json::Value root;
    if (!parseJson(text, root))
        return HSharedPtr();
    return fromJsonValue(root, kAnonymous);
}

HSharedPtr CHIntent::tryLoadFromMetadataFile(const QString& name, bool& ok)
{
    try {
        return loadFromMetadataFile(name, ok);
    } catch (const std::exception& e) {
        ok = false;
        ZUVO_LOG_ERROR(QStringLiteral("Failed to read the metadata file %1: %2")
                           .arg(metadataFilePath(name), QString::fromUtf8(e.what())));
        return HSharedPtr();
    }
}

void CHIntent::writeToMetadataFile(const HSharedPtr& record, const QString& name, bool& ok)
{
    ok = false;
    const QString path = metadataFilePath(name);
    // No record usually means its class was never registered (createInstance gave none).
    if (!record) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to write the metadata file %1: no record of class %2")
                           .arg(path, name));
        return;
    }
    const QString text = record->toJson();
    ZUVO_LOG_INFO(QStringLiteral("Writing to Metadata in File: %1").arg(path));
    // Readers in other processes see the old record or the new, never a half-written one; the
    // connection record holds secrets, so the file is private.
    ok = CGlobal::writePrivateFileAtomically(text.toUtf8(), path);
    if (!ok)
        ZUVO_LOG_ERROR(QStringLiteral("Failed to write the metadata file %1").arg(path));
}

bool CHIntent::removeMetadataFile(const QString& name)
{
    return CGlobal::deleteFile(metadataFilePath(name));
}
