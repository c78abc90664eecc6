// XML forms of a record: the record form (every kind and built-in kept) and the generic form
// that maps a document's elements onto records and back, plus the typed reading of the generic
// form. Documents whose shape would make the reader slow are refused before it reads them.
#include "hintent.h"

#include "logger.h"

#include <QBuffer>
#include <QFile>
#include <QRegularExpression>
#include <QTextCodec>
#include <QVector>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

namespace
{

const QLatin1String kCHIntent("CHIntent", 8);
const QLatin1String kMember("Member", 6);
const QLatin1String kNull("NULL", 4);
const QLatin1String kAttr("__attr", 6);
const QLatin1String kValue("__value", 7);

// Documents come from other programs; nesting deeper than this is refused rather than
// followed down the stack.
constexpr int kMaxDepth = 256;
thread_local int t_depth = 0;

struct DepthGuard {
    bool ok;
    DepthGuard() : ok(++t_depth <= kMaxDepth) {}
    ~DepthGuard() { --t_depth; }
};

// Qt's reader compares each attribute of a start tag with every earlier one, looks a prefix
// up through every namespace declaration in scope, walks every declared attribute list at
// every start tag and expands an entity wherever it is referenced: a document of a few hundred
// KB in such a shape holds it for many seconds. The documents read here have a few attributes
// to an element, no namespace declarations and no document type, so these shapes are refused
// before the reader is built, by one pass over the text.
constexpr int kMaxAttributes = 256;
constexpr int kMaxNamespacesInScope = 256;

class ShapeScan
{
public:
    explicit ShapeScan(const QString& text) : p(text.constData()), end(p + text.size()) {}

    bool readable()
    {
        while (p < end) {
            if (*p != QLatin1Char('<')) {
                ++p;
            } else if (at("<!--")) {
                skipPast("-->");
            } else if (at("<![CDATA[")) {
                skipPast("]]>");
            } else if (at("<?")) {
                skipPast("?>");
            } else if (at("<!DOCTYPE")) {
                if (!doctypeReadable())
                    return false;
            } else if (at("</")) {
                skipPast(">");
                if (!declared.isEmpty())
                    inScope -= declared.takeLast();
            } else if (at("<!")) {
                p += 2;
            } else if (!startTagReadable()) {
                return false;
            }
        }
        return true;
    }

private:
    const QChar* p;
    const QChar* const end;
    QVector<int> declared; // namespace declarations of each open element
    int inScope = 0;

    static bool isSpace(QChar c)
    {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
               c == QLatin1Char('\r');
    }
    static bool isQuote(QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); }

    bool at(const char* s) const
    {
        const QChar* q = p;
        for (; *s; ++s, ++q) {
            if (q == end || *q != QLatin1Char(*s))
                return false;
        }
        return true;
    }
    void skipPast(const char* terminator)
    {
        while (p < end && !at(terminator))
            ++p;
        p = std::min(p + qstrlen(terminator), end);
    }
    void skipQuoted()
    {
        const QChar quote = *p++;
        while (p < end && *p != quote)
            ++p;
        if (p < end)
            ++p;
    }
    void skipSpaces()
    {
        while (p < end && isSpace(*p))
            ++p;
    }

    // From '<' to the tag's end: a '>' or "/>" inside a quoted value does not end it. The
    // declarations of a start tag stay in scope until its end tag, those of an empty-element
    // tag leave with it.
    bool startTagReadable()
    {
        ++p;
        while (p < end && !isSpace(*p) && *p != QLatin1Char('>') && *p != QLatin1Char('/'))
            ++p;
        int attributes = 0;
        int namespaces = 0;
        while (true) {
            skipSpaces();
            if (p == end)
                return true;
            if (*p == QLatin1Char('>')) {
                ++p;
                declared.append(namespaces);
                return true;
            }
            if (*p == QLatin1Char('/')) {
                ++p;
                if (p < end && *p == QLatin1Char('>')) {
                    ++p;
                    inScope -= namespaces;
                    return true;
                }
                continue;
            }
            if (isQuote(*p)) {
                skipQuoted();
                continue;
            }
            const QChar* const name = p;
            while (p < end && !isSpace(*p) && *p != QLatin1Char('=') && *p != QLatin1Char('>') &&
                   *p != QLatin1Char('/') && !isQuote(*p))
                ++p;
            if (++attributes > kMaxAttributes)
                return false;
            const QStringView attribute(name, p - name);
            if (attribute == QLatin1String("xmlns") ||
                attribute.startsWith(QLatin1String("xmlns:"))) {
                ++namespaces;
                if (++inScope > kMaxNamespacesInScope)
                    return false;
            }
            skipSpaces();
            if (p < end && *p == QLatin1Char('=')) {
                ++p;
                skipSpaces();
                if (p < end && isQuote(*p))
                    skipQuoted();
            }
        }
    }

    // A document type is read past, its literals and its internal subset's comments and
    // processing instructions included; one declaring an entity or an attribute list is
    // refused.
    bool doctypeReadable()
    {
        p += qstrlen("<!DOCTYPE");
        while (p < end) {
            if (isQuote(*p)) {
                skipQuoted();
            } else if (*p == QLatin1Char('>')) {
                ++p;
                return true;
            } else if (*p == QLatin1Char('[')) {
                ++p;
                if (!internalSubsetReadable())
                    return false;
            } else {
                ++p;
            }
        }
        return true;
    }
    bool internalSubsetReadable()
    {
        while (p < end) {
            if (*p == QLatin1Char(']')) {
                ++p;
                return true;
            }
            if (at("<!--")) {
                skipPast("-->");
            } else if (at("<?")) {
                skipPast("?>");
            } else if (at("<!ENTITY") || at("<!ATTLIST")) {
                return false;
            } else if (at("<!")) {
                p += 2;
                while (p < end && *p != QLatin1Char('>')) {
                    if (isQuote(*p))
                        skipQuoted();
                    else
                        ++p;
                }
                if (p < end)
                    ++p;
            } else if (isQuote(*p)) {
                skipQuoted();
            } else {
                ++p;
            }
        }
        return true;
    }
};

bool shapeReadable(const QString& text)
{
    return ShapeScan(text).readable();
}

// The text the reader would make of a file's bytes: the encoding told by a byte order mark or
// by the width of the first character, then the one the XML declaration names, chosen as Qt's
// reader chooses them. The shape is checked on this text and the reader reads it, so both see
// the same characters: in the bytes, markup in UTF-16 has a NUL after each character and a '<'
// in UTF-7 may be written "+ADw-".
QString documentText(const QByteArray& bytes)
{
    int mib = 106; // UTF-8
    if (bytes.size() >= 4) {
        const auto b = [&](int i) { return uchar(bytes.at(i)); };
        if ((b(0) == 0 && b(1) == 0 && b(2) == 0xfe && b(3) == 0xff) ||
            (b(0) == 0xff && b(1) == 0xfe && b(2) == 0 && b(3) == 0))
            mib = 1017; // UTF-32 with a byte order mark
        else if (b(0) == 0x3c && b(1) == 0 && b(2) == 0 && b(3) == 0)
            mib = 1019; // UTF-32LE
        else if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == 0x3c)
            mib = 1018; // UTF-32BE
        else if ((b(0) == 0xfe && b(1) == 0xff) || (b(0) == 0xff && b(1) == 0xfe))
            mib = 1015; // UTF-16 with a byte order mark
        else if (b(0) == 0x3c && b(1) == 0)
            mib = 1014; // UTF-16LE
        else if (b(0) == 0 && b(1) == 0x3c)
            mib = 1013; // UTF-16BE
    }
    QTextCodec* const codec = QTextCodec::codecForMib(mib);
    const QString text = codec->toUnicode(bytes);
    const int declarationEnd = text.indexOf(QLatin1String("?>"));
    if (!text.startsWith(QLatin1String("<?xml")) || declarationEnd < 0)
        return text;
    // An encoding Qt does not know is left to the reader, which refuses it as it would.
    static const QRegularExpression encoding(
        QStringLiteral("^<\\?xml\\s[^?]*\\sencoding\\s*=\\s*([\"'])([^\"']*)\\1"));
    const QRegularExpressionMatch match = encoding.match(text.leftRef(declarationEnd));
    QTextCodec* const declared =
        match.hasMatch() ? QTextCodec::codecForName(match.captured(2).toLatin1()) : nullptr;
    return declared && declared != codec ? declared->toUnicode(bytes) : text;
}

bool truthOf(const QString& text)
{
    bool isInt = false;
    const qlonglong n = text.toLongLong(&isInt, 10);
    return (isInt && n > 0) || text.toLower() == QLatin1String("true");
}

QString scalarText(const QVariant& v)
{
    switch (v.userType()) {
    case QMetaType::LongLong:
        return QString::number(v.value<qlonglong>());
    case QMetaType::Bool:
        return v.value<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
        return CHIntent::formatDouble6(v.value<double>());
    default:
        return v.value<QString>();
    }
}

bool isNameStart(QChar c)
{
    return c.isLetter() || c == QLatin1Char('_') || c == QLatin1Char(':');
}

// An XML 1.0 name: a letter, "_" or ":" first, then letters, digits, ".", "-", "_" or ":".
bool isXmlName(const QString& name)
{
    if (name.isEmpty() || !isNameStart(name.at(0)))
        return false;
    for (const QChar c : name) {
        if (!isNameStart(c) && !c.isDigit() && c != QLatin1Char('.') && c != QLatin1Char('-') &&
            !c.isMark())
            return false;
    }
    return true;
}

bool checkXmlName(const QString& name, const QString& className)
{
    if (isXmlName(name))
        return true;
    ZUVO_LOG_ERROR(QStringLiteral("XML write of %1 failed: member \"%2\" is not an XML name")
                       .arg(className, name));
    return false;
}

// A token that ends every loop over a document: the reader failed or ran out of text.
bool stopped(const QXmlStreamReader& reader)
{
    return reader.hasError() || reader.tokenType() == QXmlStreamReader::Invalid ||
           reader.tokenType() == QXmlStreamReader::EndDocument;
}

// Moves to the top element: what comes before it in the prolog (white space, comments,
// processing instructions, a document type) is passed over.
QString advanceToTopElement(QXmlStreamReader& reader)
{
    while (!stopped(reader)) {
        if (reader.readNext() == QXmlStreamReader::StartElement)
            return reader.name().toString();
    }
    return QString();
}

} // namespace

// A child read is its parent's own: adopted, never copied.
void CHIntent::attachGeneric(const HSharedPtr& parent, const QString& name,
                             const HSharedPtr& record, const QString& text)
{
    const int type = parent->getMemberType(name);
    bool ok = false;
    if (type == 0) {
        if (record)
            parent->adoptChild(name, record);
        else
            parent->setString(name, text);
    } else if (type == HMemberType::String) {
        const QString old = parent->getString(name, ok);
        parent->removeMember(name);
        parent->setStringList(name, QStringList{old, text});
    } else if (type == HMemberType::StringList) {
        parent->appendToStringList(name, text);
    } else if (type == HMemberType::hIntent()) {
        const HSharedPtr old = parent->getHIntent(name, ok);
        HIntentList list;
        if (old)
            list.append(old);
        if (record)
            list.append(record);
        parent->removeMember(name);
        parent->adoptChildList(name, list);
    } else if (type == HMemberType::hIntentList()) {
        if (record)
            parent->adoptListChild(name, record);
    }
}

void CHIntent::attachTyped(const HSharedPtr& parent, const QString& name, const HSharedPtr& record,
                           const QString& text)
{
    const int type = parent->getMemberType(name);
    bool ok = false;
    if (type == HMemberType::Bool) {
        parent->setBool(name, truthOf(text));
    } else if (type == HMemberType::Double) {
        const double d = text.toDouble(&ok);
        if (ok)
            parent->setDouble(name, d);
    } else if (type == HMemberType::LongLong) {
        const qlonglong n = text.toLongLong(&ok, 10);
        if (ok)
            parent->setLongLong(name, n);
    } else if (type == HMemberType::intList()) {
        const qlonglong n = text.toLongLong(&ok, 10);
        if (ok)
            parent->appendToIntList(name, n);
    } else if (type == HMemberType::doubleList()) {
        const double d = text.toDouble(&ok);
        if (ok)
            parent->appendToDoubleList(name, d);
    } else if (type == HMemberType::boolList()) {
        parent->appendToBoolList(name, truthOf(text));
    } else {
        attachGeneric(parent, name, record, text);
    }
}

// One element of the generic form (typed: records of registered classes, no attributes, the
// last piece of text). The element's children consume their own end tags, so the first end
// tag met here is this element's own, whatever the children are named.
HSharedPtr CHIntent::readGenericForm(QXmlStreamReader& reader, QString& elementName,
                                     const HSharedPtr& parent, bool& error, bool typed)
{
    DepthGuard depth;
    if (!depth.ok) {
        error = true;
        return HSharedPtr();
    }
    if (elementName.isEmpty())
        elementName = advanceToTopElement(reader);
    HSharedPtr record;
    QString text;
    const QXmlStreamAttributes attributes = reader.attributes();
    auto makeRecord = [&]() {
        if (!record)
            record = HSharedPtr(typed ? CHIntent::createInstance(elementName, true)
                                      : new CHIntent(elementName));
    };

    if (reader.tokenType() != QXmlStreamReader::StartElement) {
        error = true;
    } else {
        while (true) {
            const QXmlStreamReader::TokenType token = reader.readNext();
            if (token == QXmlStreamReader::StartElement) {
                makeRecord();
                QString childName = reader.name().toString();
                readGenericForm(reader, childName, record, error, typed);
                if (error)
                    break;
            } else if (token == QXmlStreamReader::Characters) {
                if (typed)
                    text = reader.text().toString();
                else
                    text += reader.text();
            } else if (token == QXmlStreamReader::EndElement) {
                if (!typed && !attributes.isEmpty()) {
                    makeRecord();
                    for (const QXmlStreamAttribute& a : attributes)
                        record->setString(a.name().toString() + kAttr, a.value().toString());
                    if (!text.isEmpty())
                        record->setString(elementName + kValue, text);
                }
                if (parent) {
                    if (typed)
                        attachTyped(parent, elementName, record, text);
                    else
                        attachGeneric(parent, elementName, record, text);
                }
                break;
            }
            if (stopped(reader)) {
                error = true;
                break;
            }
        }
    }
    if (!parent && !elementName.isEmpty() && !record && !error) {
        record = HSharedPtr(new CHIntent(QStringLiteral("anonymous")));
        record->setString(elementName, text);
    }
    return record;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace
{

bool writeForm(const CHIntent& record, QXmlStreamWriter& writer, bool generic)
{
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    if (generic)
        return record.writeGenericXml(writer, QString());
    record.writeXml(writer);
    return true;
}

// Half of a surrogate pair, which UTF-8 cannot hold.
bool holdsHalfPair(const QString& text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            return true;
    }
    return false;
}

bool holdsHalfPair(const CHIntent& record)
{
    if (holdsHalfPair(record.getClassName()))
        return true;
    for (const QString& name : record.getMemberNames()) {
        const QVariant& v = *record.findMember(name);
        QStringList texts{name};
        HIntentList children;
        if (v.userType() == HMemberType::String)
            texts.append(v.value<QString>());
        else if (v.userType() == HMemberType::StringList)
            texts.append(v.value<QStringList>());
        else if (v.userType() == HMemberType::hIntent())
            children.append(v.value<HSharedPtr>());
        else if (v.userType() == HMemberType::hIntentList())
            children = v.value<HIntentList>();
        for (const QString& text : qAsConst(texts)) {
            if (holdsHalfPair(text))
                return true;
        }
        for (const HSharedPtr& child : qAsConst(children)) {
            if (child && holdsHalfPair(*child))
                return true;
        }
    }
    return false;
}

} // namespace

QString CHIntent::toXml(bool generic) const
{
    // Written as UTF-8 bytes and decoded once: written into a string, every step of every
    // line's indentation is a string of its own, and a deep record's lines are indented by
    // hundreds of steps. Half of a surrogate pair stops the writer's encoding, and every name
    // after it is left out: a record holding one is written into a string, as it stands.
    if (holdsHalfPair(*this)) {
        QString text;
        QXmlStreamWriter writer(&text);
        return writeForm(*this, writer, generic) ? text : QString();
    }
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QXmlStreamWriter writer(&out);
    if (!writeForm(*this, writer, generic))
        return QString();
    // By its size: a text may hold a zero character.
    return QString::fromUtf8(out.data().constData(), out.data().size());
}

void CHIntent::writeXml(QXmlStreamWriter& writer) const
{
    writer.writeStartElement(kCHIntent);
    writer.writeAttribute(QStringLiteral("CType"), className);
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        const QVariant* v = it.value();
        if (!v)
            continue;
        const int type = v->userType();
        writer.writeStartElement(kMember);
        writer.writeAttribute(QStringLiteral("Name"), it.key());
        if (type == HMemberType::LongLong) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("LongLong"));
            writer.writeCharacters(QString::number(v->value<qlonglong>()));
        } else if (type == HMemberType::Bool) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("Bool"));
            writer.writeCharacters(v->value<bool>() ? QStringLiteral("True")
                                                    : QStringLiteral("False"));
        } else if (type == HMemberType::Double) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("Double"));
            writer.writeCharacters(formatDouble6(v->value<double>()));
        } else if (type == HMemberType::String) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("String"));
            writer.writeCDATA(v->value<QString>());
        } else if (type == HMemberType::StringList) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("StringList"));
            for (const QString& s : v->value<QStringList>()) {
                writer.writeStartElement(QStringLiteral("string"));
                writer.writeCDATA(s);
                writer.writeEndElement();
            }
        } else if (type == HMemberType::intList()) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("IntList"));
            for (qlonglong n : v->value<IntList>())
                writer.writeTextElement(QStringLiteral("qlonglong"), QString::number(n));
        } else if (type == HMemberType::doubleList()) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("DoubleList"));
            for (double d : v->value<DoubleList>())
                writer.writeTextElement(QStringLiteral("double"), formatDouble6(d));
        } else if (type == HMemberType::boolList()) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("BoolList"));
            for (bool b : v->value<BoolList>())
                writer.writeTextElement(QStringLiteral("bool"),
                                        b ? QStringLiteral("true") : QStringLiteral("false"));
        } else if (type == HMemberType::hIntentList()) {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("HIntentList"));
            for (const HSharedPtr& child : v->value<HIntentList>()) {
                if (child)
                    child->writeXml(writer);
            }
        } else if (type == HMemberType::hIntent()) {
            writer.writeAttribute(QStringLiteral("Type"), kCHIntent);
            const HSharedPtr child = v->value<HSharedPtr>();
            if (child)
                child->writeXml(writer);
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

void CHIntent::writeXmlAttributes(QXmlStreamWriter& writer) const
{
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        if (!it.key().contains(kAttr))
            continue;
        QString name = it.key();
        name.remove(kAttr);
        bool ok = false;
        writer.writeAttribute(name, getString(it.key(), ok));
    }
}

bool CHIntent::writeGenericXml(QXmlStreamWriter& writer, const QString& elementName) const
{
    // Every name is checked before anything is written: a failed write leaves no half element.
    const QString element = elementName.isEmpty() ? className : elementName;
    if (!checkXmlName(element, className))
        return false;
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        const QString& name = it.key();
        if (isBuiltInMember(name))
            continue;
        if (name.contains(kAttr)) {
            if (!checkXmlName(QString(name).remove(kAttr), className))
                return false;
        } else if (!name.contains(kValue) && !checkXmlName(name, className)) {
            return false;
        }
    }
    writer.writeStartElement(element);
    writeXmlAttributes(writer);
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        const QString& name = it.key();
        if (isBuiltInMember(name) || name.contains(kAttr))
            continue;
        const QVariant& v = *it.value();
        const int type = v.userType();
        if (type == HMemberType::LongLong || type == HMemberType::Bool ||
            type == HMemberType::Double) {
            writer.writeTextElement(name, scalarText(v));
        } else if (type == HMemberType::String) {
            if (name.contains(kValue))
                writer.writeCharacters(v.value<QString>());
            else
                writer.writeTextElement(name, v.value<QString>());
        } else if (type == HMemberType::StringList) {
            for (const QString& s : v.value<QStringList>()) {
                writer.writeStartElement(name);
                writer.writeCDATA(s);
                writer.writeEndElement();
            }
        } else if (type == HMemberType::intList()) {
            for (qlonglong n : v.value<IntList>())
                writer.writeTextElement(name, QString::number(n));
        } else if (type == HMemberType::doubleList()) {
            for (double d : v.value<DoubleList>())
                writer.writeTextElement(name, formatDouble6(d));
        } else if (type == HMemberType::boolList()) {
            for (bool b : v.value<BoolList>())
                writer.writeTextElement(name, b ? QStringLiteral("true") : QStringLiteral("false"));
        } else if (type == HMemberType::hIntentList()) {
            for (const HSharedPtr& child : v.value<HIntentList>()) {
                if (child && !child->writeGenericXml(writer, name))
                    return false;
            }
        } else if (type == HMemberType::hIntent()) {
            const HSharedPtr child = v.value<HSharedPtr>();
            if (child && !child->writeGenericXml(writer, name))
                return false;
        }
    }
    writer.writeEndElement();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

HSharedPtr CHIntent::fromXml(const QString& text)
{
    if (text.trimmed().isEmpty() || !shapeReadable(text))
        return HSharedPtr();
    QXmlStreamReader reader(text);
    return fromXmlReader(reader, false);
}

HSharedPtr CHIntent::fromGenericXml(const QString& text)
{
    if (text.isEmpty() || !shapeReadable(text))
        return HSharedPtr();
    QXmlStreamReader reader(text);
    return fromXmlReader(reader, true);
}

HSharedPtr CHIntent::fromTypedXml(const QString& text)
{
    if (text.isEmpty() || !shapeReadable(text))
        return HSharedPtr();
    QXmlStreamReader reader(text);
    while (!stopped(reader) && reader.readNext() != QXmlStreamReader::StartDocument) {
    }
    QString name;
    bool error = false;
    HSharedPtr record = readTypedXmlElement(reader, name, HSharedPtr(), error);
    return error ? HSharedPtr() : record;
}

// The whole file is read first: its shape is checked before the reader sees any of it. The
// bytes are taken as they are: a text-mode read drops every 0x0D byte, half of a UTF-16
// character or a lone CR; the decoding and the reader make line ends what XML says they are.
HSharedPtr CHIntent::loadFromXmlFile(const QString& path)
{
    if (path.isEmpty() || !QFile::exists(path))
        return HSharedPtr();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return HSharedPtr();
    return fromXmlFileBytes(file.readAll());
}

HSharedPtr CHIntent::fromXmlFileBytes(const QByteArray& bytes)
{
    return fromGenericXml(documentText(bytes));
}

HSharedPtr CHIntent::fromXmlReader(QXmlStreamReader& reader, bool generic)
{
    while (!stopped(reader) && reader.readNext() != QXmlStreamReader::StartDocument) {
    }
    QString name;
    bool error = false;
    HSharedPtr record = generic ? readGenericXmlElement(reader, name, HSharedPtr(), error)
                                : readXmlElement(reader, name, error);
    return error ? HSharedPtr() : record;
}

HSharedPtr CHIntent::readXmlElement(QXmlStreamReader& reader, QString& elementName, bool& error)
{
    DepthGuard depth;
    if (!depth.ok) {
        error = true;
        return HSharedPtr();
    }
    if (elementName.isEmpty())
        elementName = advanceToTopElement(reader);
    if (reader.tokenType() != QXmlStreamReader::StartElement) {
        error = true;
        return HSharedPtr();
    }

    QString cType = kNull;
    const QXmlStreamAttributes attributes = reader.attributes();
    if (attributes.hasAttribute(QStringLiteral("CType"))) {
        cType = attributes.value(QStringLiteral("CType")).toString();
        if (cType == kNull) {
            // Read past the element so that the caller goes on after its end tag, as it does
            // after any other child record.
            reader.skipCurrentElement();
            if (reader.hasError())
                error = true;
            return HSharedPtr();
        }
    }
    HSharedPtr record;
    if (elementName == kCHIntent)
        record = HSharedPtr(createInstance(cType, true));

    static const QStringList listWords{QStringLiteral("HIntentList"), kCHIntent,
                                       QStringLiteral("StringList"),  QStringLiteral("IntList"),
                                       QStringLiteral("DoubleList"),  QStringLiteral("BoolList")};
    while (true) {
        if (reader.isEndElement() && reader.name() == elementName)
            break;
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            const QString name = reader.name().toString();
            const QXmlStreamAttributes a = reader.attributes();
            const QString kind = a.value(QStringLiteral("Type")).toString();
            const QString member = a.value(QStringLiteral("Name")).toString();
            bool ok = false;
            if (name == kMember && !listWords.contains(kind)) {
                const QString text = reader.readElementText();
                if (record && !reader.hasError()) {
                    if (kind == QLatin1String("Bool")) {
                        record->setBool(member, truthOf(text));
                    } else if (kind == QLatin1String("Double")) {
                        const double d = text.toDouble(&ok);
                        if (ok)
                            record->setDouble(member, d);
                    } else if (kind == QLatin1String("LongLong")) {
                        const qlonglong n = text.toLongLong(&ok, 10);
                        if (ok)
                            record->setLongLong(member, n);
                    } else if (kind == QLatin1String("String")) {
                        record->setString(member, text);
                    }
                }
            } else if (kind == kCHIntent) {
                while (!stopped(reader) && reader.readNext() != QXmlStreamReader::StartElement) {
                }
                if (reader.tokenType() != QXmlStreamReader::StartElement) {
                    error = true;
                    break;
                }
                QString childName = kCHIntent;
                const HSharedPtr child = readXmlElement(reader, childName, error);
                if (error)
                    break;
                if (child && record)
                    record->adoptChild(member, child);
                reader.readNext();
            } else if (name == kMember) {
                readXmlList(reader, kind, kMember, member, record, error);
                if (error)
                    break;
            }
        }
        if (stopped(reader)) {
            error = true;
            break;
        }
    }
    return record;
}

void CHIntent::readXmlList(QXmlStreamReader& reader, const QString& kindWord,
                           const QString& enclosingName, const QString& memberName,
                           const HSharedPtr& record, bool& error)
{
    QStringList strings;
    IntList ints;
    DoubleList doubles;
    BoolList bools;
    HIntentList children;
    const bool childList = kindWord == QLatin1String("HIntentList");
    while (true) {
        if (reader.isEndElement() && reader.name() == enclosingName)
            break;
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            QString item = reader.name().toString();
            QString text;
            if (!childList)
                text = reader.readElementText();
            const QString lower = item.toLower();
            bool ok = false;
            if (reader.hasError()) {
                // handled below
            } else if (kindWord == QLatin1String("StringList") &&
                       lower == QLatin1String("string")) {
                strings.append(text);
            } else if (kindWord == QLatin1String("IntList") &&
                       lower == QLatin1String("qlonglong")) {
                const qlonglong n = text.toLongLong(&ok, 10);
                if (ok)
                    ints.append(n);
            } else if (kindWord == QLatin1String("DoubleList") &&
                       lower == QLatin1String("double")) {
                const double d = text.toDouble(&ok);
                if (ok)
                    doubles.append(d);
            } else if (kindWord == QLatin1String("BoolList") && lower == QLatin1String("bool")) {
                bools.append(truthOf(text));
            } else if (childList && lower == QLatin1String("chintent")) {
                const HSharedPtr child = readXmlElement(reader, item, error);
                if (error)
                    break;
                if (child)
                    children.append(child);
            }
        }
        if (stopped(reader)) {
            error = true;
            break;
        }
    }
    if (!record)
        return;
    if (kindWord == QLatin1String("StringList"))
        record->setStringList(memberName, strings);
    else if (kindWord == QLatin1String("IntList"))
        record->setIntList(memberName, ints);
    else if (kindWord == QLatin1String("DoubleList"))
        record->setDoubleList(memberName, doubles);
    else if (kindWord == QLatin1String("BoolList"))
        record->setBoolList(memberName, bools);
    else if (childList)
        record->adoptChildList(memberName, children);
}

HSharedPtr CHIntent::readGenericXmlElement(QXmlStreamReader& reader, QString& elementName,
                                           const HSharedPtr& parent, bool& error)
{
    return readGenericForm(reader, elementName, parent, error, false);
}

HSharedPtr CHIntent::readTypedXmlElement(QXmlStreamReader& reader, QString& elementName,
                                         const HSharedPtr& parent, bool& error)
{
    return readGenericForm(reader, elementName, parent, error, true);
}
