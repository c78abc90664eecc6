// XML forms of records: the record form, the generic form and its typed reading.
#include "hintent.h"

#include "allocationcount.h"
#include "cryptotestsupport.h"
#include "recordtree.h"
#include "sandboxtest.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTextCodec>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

// A record type with declared members, registered under its class name so that the readers can be
// seen to build it. Its declared kinds steer the typed reader, its defaults show what survives
// unreadable input, and the tests use dynamic_cast to this type to tell a record built from the
// registration from a plain CHIntent.
class CXmlTestSchedule : public CHIntentInheritor
{
public:
    CXmlTestSchedule()
    {
        // Must equal the name used in registerSchedule: the readers look the type up by the CType
        // attribute or root element, and the writer puts this name into CType.
        setClassName(QStringLiteral("CXmlTestSchedule"));
        // The values set here double as type declarations. Recurrence is LongLong because of this
        // call, so the typed reader turns "42" into a number, and the 0 is what remains when the
        // record form holds text that is no number.
        setLongLong(QStringLiteral("Recurrence"), 0);
        setString(QStringLiteral("DateTime"), QString(""));
        setBool(QStringLiteral("Enabled"), false);
        setIntList(QStringLiteral("Days"), {});
        // The tests also expect an h_id member of -1, which this constructor does not set itself.
        enableActiveRecord();
    }
    CXmlTestSchedule(const CXmlTestSchedule&) = default;
    ~CXmlTestSchedule() override = default;
    // Copies the current member values through the copy constructor, whereas create() below starts
    // again from the constructor's defaults.
    CHIntent* clone() const override { return new CXmlTestSchedule(*this); }
    CHIntent* create() const override { return new CXmlTestSchedule(); }
};

// Tests that depend on the type call this first themselves, so each can be run alone; in a full
// run the same name is therefore registered several times in one process.
void registerSchedule()
{
    CHIntent::registerClass(QStringLiteral("CXmlTestSchedule"), HSharedPtr(new CXmlTestSchedule()));
}

// Gives an invalid QVariant for an absent member, so a missing member fails the caller's
// comparison instead of dereferencing null.
QVariant member(const HSharedPtr& r, const QString& name)
{
    const QVariant* v = r->findMember(name);
    return v ? *v : QVariant();
}

// A set, because the tests do not rely on the order in which a record lists its members.
QSet<QString> names(const CHIntent& r)
{
    const QStringList l = r.getMemberNames();
    return QSet<QString>(l.begin(), l.end());
}

// Member by member, children included; doubles as the record form keeps them (6 digits).
void expectSameRecord(const CHIntent& a, const CHIntent& b)
{
    // The arguments are not interchangeable: a is the record as it was set and b the one read
    // back, since only a's doubles are rounded before comparing.
    EXPECT_EQ(a.getClassName(), b.getClassName());
    // The loop below walks a's names alone, so this comparison is what notices a member that
    // exists only in b.
    EXPECT_EQ(names(a), names(b));
    for (const QString& n : a.getMemberNames()) {
        SCOPED_TRACE(n.toStdString());
        const QVariant* va = a.findMember(n);
        const QVariant* vb = b.findMember(n);
        // ASSERT_* returns from this call alone. That protects the uses of vb below, while a
        // caller further up the recursion carries on with its next member.
        ASSERT_TRUE(vb);
        // Checked before any value<T>() call, because that call yields a default value on a type
        // mismatch and two defaults could compare equal.
        ASSERT_EQ(va->userType(), vb->userType());
        const int t = va->userType();
        if (t == QMetaType::Double) {
            // The written text holds six significant digits, so 1.0 / 3.0 comes back as 0.333333
            // and would never equal the source. Sending the expected value through the same text
            // first gives 0.333333 on both sides, while 2.5 is unchanged by it.
            EXPECT_EQ(CHIntent::formatDouble6(va->toDouble()).toDouble(), vb->toDouble());
        } else if (t == HMemberType::doubleList()) {
            DoubleList expected;
            for (double d : va->value<DoubleList>())
                expected.append(CHIntent::formatDouble6(d).toDouble());
            EXPECT_EQ(expected, vb->value<DoubleList>());
        } else if (t == HMemberType::intList()) {
            EXPECT_EQ(va->value<IntList>(), vb->value<IntList>());
        } else if (t == HMemberType::boolList()) {
            EXPECT_EQ(va->value<BoolList>(), vb->value<BoolList>());
        } else if (t == HMemberType::hIntent()) {
            // Recurses into the child and dereferences both pointers, so a record passed in here
            // must not hold a null child.
            expectSameRecord(*va->value<HSharedPtr>(), *vb->value<HSharedPtr>());
        } else if (t == HMemberType::hIntentList()) {
            const HIntentList la = va->value<HIntentList>();
            const HIntentList lb = vb->value<HIntentList>();
            // The loop indexes lb with la's size, so unequal sizes have to stop the comparison
            // here.
            ASSERT_EQ(la.size(), lb.size());
            for (int i = 0; i < la.size(); ++i)
                expectSameRecord(*la[i], *lb[i]);
        } else {
            EXPECT_EQ(*va, *vb);
        }
    }
}

// xmllint's verdict on a text: its exit code (0 well-formed) and messages.
zuvotest::RunResult xmllint(const QString& text)
{
    const QString path = QStringLiteral("/tmp/xmllint-input.xml");
    // Written as UTF-8, which is what XML assumes for a text without an encoding declaration; the
    // texts written by toXml start with a line break and the root element and carry none.
    zuvotest::writeFile(path, text.toUtf8());
    // --noout keeps xmllint from printing the document, leaving its messages and exit code.
    return zuvotest::run(QStringLiteral("xmllint"), {QStringLiteral("--noout"), path});
}

// ZUVO_SOURCE_DIR has to be a string literal defined by the build, as it is joined to the rest at
// compile time. The path then does not depend on the directory the tests are run from.
const QString kReport = QStringLiteral(ZUVO_SOURCE_DIR "/tests/common/fixtures/hintent_report.xml");

} // namespace

// Compares literal output. The order of members is left open, so the first and last lines are
// checked by position and every member line by search.
TEST(HIntentXml, RecordFormWritesEveryMemberWithItsKind)
{
    registerSchedule();
    CXmlTestSchedule s;
    // Renaming the object shows that CType is taken from the record's class name and not from its
    // C++ type.
    s.setClassName(QStringLiteral("CZUVOSchedule"));
    const QString xml = s.toXml(false);
    // The text begins with a line break and has none after the closing tag, which lets a nested
    // record be placed inside a Member element.
    EXPECT_TRUE(xml.startsWith(QStringLiteral("\n<CHIntent CType=\"CZUVOSchedule\">\n")));
    EXPECT_TRUE(xml.endsWith(QStringLiteral("</CHIntent>")));
    // One line per case of the format: whole numbers as digits, a Bool as a capitalised word, a
    // String in CDATA even when it has no characters, and a list without entries as a self-closing
    // element.
    for (const char* line : {"  <Member Name=\"Recurrence\" Type=\"LongLong\">0</Member>\n",
                             "  <Member Name=\"h_id\" Type=\"LongLong\">-1</Member>\n",
                             "  <Member Name=\"Enabled\" Type=\"Bool\">False</Member>\n",
                             "  <Member Name=\"DateTime\" Type=\"String\"><![CDATA[]]></Member>\n",
                             "  <Member Name=\"Days\" Type=\"IntList\"/>\n"}) {
        EXPECT_TRUE(xml.contains(QString::fromUtf8(line))) << line << "\nin\n" << xml.toStdString();
    }

    CHIntent r(QStringLiteral("R"));
    r.setBool("b", true);
    r.setString("s", QStringLiteral("a]]>b"));
    r.setDouble("d", 1234567.0);
    r.setBoolList("bl", {true});
    r.setStringList("sl", {"x"});
    const QString text = r.toXml(false);
    EXPECT_TRUE(text.contains(QStringLiteral(">True</Member>")));
    // A CDATA section cannot contain "]]>", so the writer splits it: the first section holds "a]]"
    // and the second ">b", and a parser joins them to "a]]>b" again.
    EXPECT_TRUE(text.contains(QStringLiteral("<![CDATA[a]]]]><![CDATA[>b]]>")));
    // 1234567 has seven digits and six are kept, so it is rounded to 1.23457e+06.
    EXPECT_TRUE(text.contains(QStringLiteral(">1.23457e+06</Member>")));
    // Entries of a BoolList are written in lower case, unlike the "True" of a single Bool member
    // above.
    EXPECT_TRUE(text.contains(QStringLiteral("    <bool>true</bool>\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("    <string><![CDATA[x]]></string>\n")));
    // The searches above cannot show that the text as a whole is well-formed, so xmllint decides
    // that.
    EXPECT_EQ(xmllint(text).exitCode, 0);
}

// Writes one record holding every kind, including nested records, reads it back and compares the
// two with expectSameRecord.
TEST(HIntentXml, RecordFormRoundTripsEveryKind)
{
    registerSchedule();
    CXmlTestSchedule src;
    src.setLongLong("h_id", 17);
    // Below the 32-bit minimum of -2147483648, so a reader or writer that narrowed the number to
    // int would be noticed.
    src.setLongLong("Recurrence", -5000000000LL);
    // Puts a non-ASCII letter, markup characters, the CDATA end mark and quotes into one value.
    src.setString("DateTime", QString::fromUtf8("é <&> ]]> \"q\""));
    src.setBool("Enabled", true);
    src.setDouble("ratio", 2.5);
    // Cannot be held in six digits, so this member exercises the rounding in expectSameRecord;
    // ratio above needs none.
    src.setDouble("third", 1.0 / 3.0);
    src.setStringList("sl", {"a", "", "c]]>"});
    src.setIntList("Days", {1, -2, 3});
    src.setDoubleList("dl", {0.1, 1e-05});
    src.setBoolList("bl", {true, false});
    // kid gets all its members, the inner record included, before it is handed to src, so the
    // outcome does not depend on whether setting a record copies it.
    HSharedPtr kid(new CXmlTestSchedule());
    kid->setLongLong("h_id", 4);
    HSharedPtr plain(new CHIntent(QStringLiteral("Plain")));
    plain->setString("x", QStringLiteral("y"));
    kid->setHIntent("inner", plain);
    src.setHIntent("kid", kid);
    // Mixes a registered type and a plain record in one list, so the reader has to choose the type
    // entry by entry.
    src.setHIntentList("kids", {kid, plain});
    // A list without entries must come back as a member of the same kind, not vanish:
    // expectSameRecord compares the member names and the type ids. The same holds for the string
    // list below.
    src.setHIntentList("nokids", {});
    src.setStringList("nostrings", {});

    const QString xml = src.toXml(false);
    EXPECT_EQ(xmllint(xml).exitCode, 0);
    const HSharedPtr back = CHIntent::fromXml(xml);
    ASSERT_TRUE(back);
    // The CType lookup must yield the registered subclass. A plain CHIntent with the same class
    // name and members would pass expectSameRecord, so the C++ type is checked apart.
    EXPECT_NE(dynamic_cast<CXmlTestSchedule*>(back.data()), nullptr);
    expectSameRecord(src, *back);
    bool ok = false;
    EXPECT_NE(dynamic_cast<CXmlTestSchedule*>(back->getHIntent("kid", ok).data()), nullptr);
    // A child's parent must be the very object returned to the caller, not some intermediate
    // record used while reading.
    EXPECT_EQ(back->getHIntent("kid", ok)->getParent(), back.data());
}

// Pins down what the reader drops, what it converts and what makes it return null.
TEST(HIntentXml, RecordFormReaderEdgeCases)
{
    registerSchedule();
    // The class name "NULL" stands for a null record, so well-formed input can still give null.
    EXPECT_TRUE(CHIntent::fromXml(QStringLiteral("<CHIntent CType=\"NULL\"/>")).isNull());
    EXPECT_TRUE(CHIntent::fromXml(QStringLiteral("  \n ")).isNull());
    EXPECT_TRUE(CHIntent::fromXml(QStringLiteral("<Other CType=\"X\"/>")).isNull());
    // The text ends inside a tag. The whole read fails, rather than returning the part already
    // parsed.
    EXPECT_TRUE(CHIntent::fromXml(QStringLiteral("<CHIntent CType=\"X\"><Member")).isNull());

    const HSharedPtr noType = CHIntent::fromXml(QStringLiteral("<CHIntent/>"));
    ASSERT_TRUE(noType);
    // A missing CType is not the same as CType="NULL": a record is still returned, and it merely
    // carries the name "NULL".
    EXPECT_EQ(noType->getClassName(), QStringLiteral("NULL"));

    // A single document carries many cases. It starts with an XML declaration and a comment, which
    // the reader has to pass over to find the root element.
    const HSharedPtr r = CHIntent::fromXml(QStringLiteral(
        "<?xml version=\"1.0\"?><!-- c --><CHIntent CType=\"CXmlTestSchedule\">"
        "<Member Name=\"bl\" Type=\"BoolList\"><bool>2</bool><BOOL>0</BOOL><bool>TRUE</bool>"
        "<bool>yes</bool><other>1</other></Member>"
        "<Member Name=\"il\" Type=\"IntList\"><qlonglong>7</qlonglong><qlonglong>x</qlonglong>"
        "</Member>"
        "<Member Name=\"Recurrence\" Type=\"LongLong\">not a number</Member>"
        "<Member Name=\"b\" Type=\"Bool\">1</Member>"
        "<Member Name=\"w\" Type=\"Weird\">z</Member>"
        // A record that stands for no record, then a member after it: still read.
        "<Member Name=\"none\" Type=\"CHIntent\"><CHIntent CType=\"NULL\"><Member Name=\"q\" "
        "Type=\"String\">q</Member></CHIntent></Member>"
        "<Member Name=\"after\" Type=\"String\"><![CDATA[yes]]></Member>"
        "</CHIntent>"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getClassName(), QStringLiteral("CXmlTestSchedule"));
    bool ok = false;
    // Five children give four values: "2" is true, "0" is false even in an upper-case tag, "TRUE"
    // is true, "yes" is false, and the element named other is skipped.
    EXPECT_EQ(r->getBoolList("bl", ok), (BoolList{true, false, true, false}));
    // The entry "x" is left out, not stored as 0, so the list is shorter than the number of
    // elements.
    EXPECT_EQ(r->getIntList("il", ok), (IntList{7}));
    EXPECT_EQ(member(r, "Recurrence"), QVariant(qlonglong(0))); // declared default kept
    EXPECT_EQ(member(r, "DateTime"), QVariant(QString("")));
    EXPECT_EQ(member(r, "h_id"), QVariant(qlonglong(-1)));
    EXPECT_EQ(member(r, "b"), QVariant(true));
    // A Type the reader does not know drops that member without failing the rest of the record.
    EXPECT_FALSE(r->hasMember("w"));
    EXPECT_FALSE(r->hasMember("none"));
    // The contents of the null record have to be skipped as well; otherwise its member q could end
    // up in the enclosing record.
    EXPECT_FALSE(r->hasMember("q"));
    EXPECT_EQ(member(r, "after"), QVariant(QStringLiteral("yes")));

    // A nested record whose document ends before it starts is an error.
    EXPECT_TRUE(CHIntent::fromXml(
                    QStringLiteral("<CHIntent CType=\"X\"><Member Name=\"c\" Type=\"CHIntent\">"))
                    .isNull());
}

// Reads the fixture without type information, writes it back as plain XML, and then checks
// malformed input and the agreement of the file reader with the byte reader.
TEST(HIntentXml, GenericFormOfTheReportExample)
{
    ZUVO_REQUIRE_SANDBOX();
    EXPECT_TRUE(CHIntent::loadFromXmlFile(QString()).isNull());
    EXPECT_TRUE(CHIntent::loadFromXmlFile(QStringLiteral("/tmp/absent.xml")).isNull());

    const HSharedPtr report = CHIntent::loadFromXmlFile(kReport);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->getClassName(), QStringLiteral("Report"));
    // The two Item elements share a single member, a list of records, while Status is a plain
    // string.
    EXPECT_EQ(names(*report), (QSet<QString>{"Status", "Item"}));
    EXPECT_EQ(member(report, "Status"), QVariant(QStringLiteral("Success")));
    bool ok = false;
    const HIntentList items = report->getHIntentList("Item", ok);
    ASSERT_EQ(items.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(items[i]->getClassName(), QStringLiteral("Item"));
        // An element with an attribute becomes a record: the attribute id is stored as id__attr
        // and the element's text under its own tag name plus __value.
        EXPECT_EQ(names(*items[i]), (QSet<QString>{"id__attr", "Item__value"}));
        // Attribute values stay text, so the expected id is the string "1" or "2" and not a
        // number.
        EXPECT_EQ(member(items[i], "id__attr"), QVariant(QString::number(i + 1)));
    }
    EXPECT_EQ(member(items[0], "Item__value"), QVariant(QStringLiteral("a.bin")));
    EXPECT_EQ(member(items[1], "Item__value"), QVariant(QStringLiteral("b.bin")));

    const QString xml = report->toXml(true);
    const QString status = QStringLiteral("  <Status>Success</Status>\n");
    const QString itemsText = QStringLiteral("  <Item id=\"1\">a.bin</Item>\n"
                                             "  <Item id=\"2\">b.bin</Item>\n");
    // Either order of the two members is accepted, but the entries of the Item list must keep
    // their order. The suffixes disappear again: id__attr is written as an attribute and
    // Item__value as text.
    EXPECT_TRUE(xml == "\n<Report>\n" + status + itemsText + "</Report>" ||
                xml == "\n<Report>\n" + itemsText + status + "</Report>")
        << xml.toStdString();
    const zuvotest::RunResult lint = xmllint(xml);
    EXPECT_EQ(lint.exitCode, 0) << lint.err.toStdString();

    // Malformed files give null.
    zuvotest::writeFile(QStringLiteral("/tmp/bad.xml"), "<Report><Status>x</Report>");
    EXPECT_TRUE(CHIntent::loadFromXmlFile(QStringLiteral("/tmp/bad.xml")).isNull());
    // The same malformed content without a file, so both entry points are held to returning null.
    EXPECT_TRUE(CHIntent::fromXmlFileBytes("<Report><Status>x</Report>").isNull());

    // A file's bytes read as the file is, line ends included.
    const QByteArray crlf = "<Report>\r\n<Status>a\r\nb</Status>\r\n</Report>\r\n";
    zuvotest::writeFile(QStringLiteral("/tmp/crlf.xml"), crlf);
    const HSharedPtr fromFile = CHIntent::loadFromXmlFile(QStringLiteral("/tmp/crlf.xml"));
    const HSharedPtr fromBytes = CHIntent::fromXmlFileBytes(crlf);
    ASSERT_TRUE(fromFile && fromBytes);
    // Compares the two readers with each other only; the next test fixes which line ends the value
    // must have.
    EXPECT_EQ(member(fromBytes, "Status"), member(fromFile, "Status"));
    EXPECT_EQ(fromBytes->toXml(true), fromFile->toXml(true));
}

// A file's bytes reach the decoding as they are, in every encoding the readers tell apart
// (by a byte order mark, else by the width of the first character): a 0x0D byte is half of a
// UTF-16 character as often as it is a CR, and a CR is a line end XML turns into LF.
TEST(HIntentXml, FileReadersReadEveryByteInEveryEncoding)
{
    ZUVO_REQUIRE_SANDBOX();
    // Encodes by hand, so that byte order and mark can be chosen separately. U+010D becomes 0D 01
    // in little endian and 01 0D in big endian, which is how a 0x0D byte arises that is no line
    // end.
    const auto utf16 = [](const QString& text, bool bigEndian, bool mark) {
        QByteArray bytes;
        const auto put = [&](ushort u) {
            const char hi = char(u >> 8), lo = char(u & 0xff);
            // The first byte is added with an explicit length of one, so the zero byte that
            // belongs to every ASCII character is kept and not taken for the end of a string.
            bytes += bigEndian ? QByteArray(1, hi) + lo : QByteArray(1, lo) + hi;
        };
        if (mark)
            put(0xfeff);
        for (const QChar c : text)
            put(c.unicode());
        return bytes;
    };
    const struct {
        const char* name;
        std::function<QByteArray(const QString&)> encode;
    } encodings[] = {
        {"UTF-8", [](const QString& t) { return t.toUtf8(); }},
        {"UTF-16LE with a byte order mark",
         [&](const QString& t) { return utf16(t, false, true); }},
        {"UTF-16BE with a byte order mark", [&](const QString& t) { return utf16(t, true, true); }},
        {"UTF-16LE without one", [&](const QString& t) { return utf16(t, false, false); }},
        {"UTF-16BE without one", [&](const QString& t) { return utf16(t, true, false); }},
    };
    // The text column is the value after XML's line end rule, where CRLF and a lone CR each become
    // one LF: "a\rb\r\rc" gives "a\nb\n\nc". In the first document U+010D has one 0x0D byte in
    // UTF-16 and U+0D0D has two.
    const struct {
        const char* name;
        QString document;
        QString text; // of the element t
    } contents[] = {
        {"a character with a 0x0D byte", QString::fromUtf8("<r><t>\xc4\x8d\xe0\xb4\x8d</t></r>"),
         QString::fromUtf8("\xc4\x8d\xe0\xb4\x8d")},
        {"CRLF line ends", QStringLiteral("<r>\r\n<t>a\r\nb</t>\r\n</r>\r\n"),
         QStringLiteral("a\nb")},
        {"a lone CR", QStringLiteral("<r><t>a\rb\r\rc</t></r>"), QStringLiteral("a\nb\n\nc")},
        {"CRs in CDATA", QStringLiteral("<r><t><![CDATA[a\r\nb\rc]]></t></r>"),
         QStringLiteral("a\nb\nc")},
    };
    const QString path = QStringLiteral("/tmp/encoded.xml");
    const struct {
        const char* name;
        std::function<HSharedPtr(const QByteArray&)> read;
    } readers[] = {
        {"loadFromXmlFile",
         [&](const QByteArray& b) {
             zuvotest::writeFile(path, b);
             return CHIntent::loadFromXmlFile(path);
         }},
        {"fromXmlFileBytes", [](const QByteArray& b) { return CHIntent::fromXmlFileBytes(b); }},
    };
    for (const auto& reader : readers) {
        for (const auto& encoding : encodings) {
            for (const auto& content : contents) {
                SCOPED_TRACE(std::string(reader.name) + ", " + encoding.name + ", " + content.name);
                const HSharedPtr r = reader.read(encoding.encode(content.document));
                // EXPECT with continue, not ASSERT, so a combination that fails to read is
                // reported and the remaining ones still run.
                EXPECT_TRUE(r);
                if (!r)
                    continue;
                EXPECT_EQ(r->getClassName(), QStringLiteral("r"));
                EXPECT_EQ(member(r, "t"), QVariant(content.text));
            }
        }
    }
}

// Sets one member of each sort the generic form treats differently, checks the text by search, and
// reads it back to show what the form cannot keep.
TEST(HIntentXml, GenericWriterMapsMembersToElementsAttributesAndText)
{
    CHIntent r(QStringLiteral("Map"));
    // Called before any member is set, so that it cannot affect those added below; the loop over
    // builtInMemberNames then checks that no such name is written.
    r.resetActiveRecordMembers();
    r.setString("version__attr", QStringLiteral("1 & 2"));
    r.setLongLong("count__attr", 3);
    // The class name followed by __value marks the text of the record's own element, here the text
    // directly inside Map.
    r.setString("Map__value", QStringLiteral("own <text>"));
    r.setBool("flag", true);
    r.setDouble("ratio", 0.5);
    // Entries of a string list are written in CDATA, with "]]>" split as in the record form, while
    // single strings are escaped with entities.
    r.setStringList("path", {"a]]>b"});
    r.setIntList("n", {1, 2});
    // The class name must not show in the output: a child element is named after the member that
    // holds it, so both entries become "comp".
    HSharedPtr c(new CHIntent(QStringLiteral("Ignored")));
    c->setString("name", QStringLiteral("x"));
    r.setHIntentList("comp", {c, c});
    const QString xml = r.toXml(true);
    EXPECT_TRUE(xml.startsWith(QStringLiteral("\n<Map ")));
    EXPECT_TRUE(xml.contains(QStringLiteral("version=\"1 &amp; 2\"")));
    EXPECT_TRUE(xml.contains(QStringLiteral("count=\"3\"")));
    EXPECT_TRUE(xml.contains(QStringLiteral("own &lt;text&gt;")));
    EXPECT_TRUE(xml.contains(QStringLiteral("<flag>true</flag>")));
    EXPECT_TRUE(xml.contains(QStringLiteral("<ratio>0.5</ratio>")));
    EXPECT_TRUE(xml.contains(QStringLiteral("<path><![CDATA[a]]]]><![CDATA[>b]]></path>")));
    // A list has no element of its own. It is written as one element per entry, and the reader
    // recognises it again by the repeated name.
    EXPECT_EQ(xml.count(QStringLiteral("<n>")), 2);
    EXPECT_EQ(xml.count(QStringLiteral("<comp>")), 2);
    EXPECT_TRUE(xml.contains(QStringLiteral("<name>x</name>")));
    for (const QString& builtIn : CHIntent::builtInMemberNames())
        EXPECT_FALSE(xml.contains(builtIn)) << builtIn.toStdString();
    const zuvotest::RunResult lint = xmllint(xml);
    EXPECT_EQ(lint.exitCode, 0) << lint.err.toStdString() << xml.toStdString();

    // Read back through the generic form: everything is text.
    const HSharedPtr back = CHIntent::fromGenericXml(xml);
    ASSERT_TRUE(back);
    // The suffix is restored on reading and the entity resolved, so the attribute comes back
    // exactly as it was set.
    EXPECT_EQ(member(back, "version__attr"), QVariant(QStringLiteral("1 & 2")));
    EXPECT_EQ(member(back, "flag"), QVariant(QStringLiteral("true")));
    // The numbers 1 and 2 return as strings, because the generic form writes no kinds.
    EXPECT_EQ(member(back, "n"), QVariant(QStringList{"1", "2"}));
    EXPECT_EQ(back->getListSize("comp"), 2);
}

// Every text is written as before, in both forms, wherever it lies: half of a surrogate pair,
// which UTF-8 cannot hold, stopped the writer's encoding and left every later name out ("</>").
TEST(HIntentXml, WritersWriteEveryText)
{
    const auto shown = [](const QString& text) {
        std::string out;
        for (const QChar c : text) {
            const ushort u = c.unicode();
            out += u >= 0x20 && u < 0x7f ? std::string(1, char(u))
                                         : "\\u" + QString::number(u, 16).toStdString();
        }
        return out;
    };
    const QChar high(0xd800), low(0xdc00);
    // In order: a valid surrogate pair, CR with and without LF, a high half with no low half after
    // it, a low half on its own, and both halves in the wrong order, which form no pair.
    const QString texts[] = {
        QString::fromUtf8("\xc4\x8d \xf0\x9f\x98\x80"),
        QStringLiteral("a\rb\r\nc"),
        QString(high) + QLatin1Char('x'),
        QLatin1Char('x') + QString(low),
        QString(low) + high,
    };
    const struct {
        const char* name;
        std::function<void(CHIntent&, const QString&)> set;
        bool generic;
        QString written; // %1: the text, escaped as an attribute's where it is one
    } places[] = {
        {"a member, record form", [](CHIntent& r, const QString& t) { r.setString("m", t); }, false,
         "\n<CHIntent CType=\"r\">\n  <Member Name=\"m\" Type=\"String\"><![CDATA[%1]]></Member>\n"
         "</CHIntent>"},
        {"a list in a child, record form",
         [](CHIntent& r, const QString& t) {
             // Puts the text two records deep and inside a list, so nested writing and its
             // indentation are covered as well.
             HSharedPtr c(new CHIntent(QStringLiteral("c")));
             c->setStringList("m", {t});
             r.setHIntent("c", c);
         },
         false,
         "\n<CHIntent CType=\"r\">\n  <Member Name=\"c\" Type=\"CHIntent\">\n    <CHIntent "
         "CType=\"c\">\n      <Member Name=\"m\" Type=\"StringList\">\n        "
         "<string><![CDATA[%1]]></string>\n      </Member>\n    </CHIntent>\n  </Member>\n"
         "</CHIntent>"},
        {"an attribute", [](CHIntent& r, const QString& t) { r.setString("m__attr", t); }, true,
         "\n<r m=\"%1\"/>"},
        {"an element's text", [](CHIntent& r, const QString& t) { r.setString("m", t); }, true,
         "\n<r>\n  <m>%1</m>\n</r>"},
    };
    for (const auto& place : places) {
        for (const QString& text : texts) {
            SCOPED_TRACE(std::string(place.name) + ", " + shown(text));
            CHIntent r(QStringLiteral("r"));
            place.set(r, text);
            QString escaped = text;
            // Only the attribute template contains this pattern. A parser turns raw line breaks in
            // an attribute into spaces, so they are written as references: "a\rb\r\nc" becomes
            // "a&#13;b&#13;&#10;c". At the other places the characters are written as they are.
            if (place.written.contains(QLatin1String("=\"%1\"")))
                escaped.replace(QLatin1Char('\r'), QLatin1String("&#13;"))
                    .replace(QLatin1Char('\n'), QLatin1String("&#10;"));
            EXPECT_EQ(shown(r.toXml(place.generic)), shown(place.written.arg(escaped)));
        }
    }
}

// A member name XML cannot hold (here the shapes of a REST body) makes the write fail with a
// line naming it, instead of a document no reader accepts; also deep inside a child.
TEST(HIntentXml, GenericWriterRefusesNamesThatAreNoXmlNames)
{
    ZUVO_REQUIRE_SANDBOX();
    // Has to run before the first write, since the checks below search the captured log.
    cryptotest::startLogging();
    // The first two fail on their first character, the third on the blank and the last on an @
    // further in. The last also carries the __attr suffix, so names meant for attributes are
    // covered too.
    for (const char* bad : {"@odata.id", "1st", "a b", "Members@odata.count__attr"}) {
        CHIntent r(QStringLiteral("Page"));
        r.resetActiveRecordMembers();
        // A valid member beside the bad one: the result must still be empty, not a document with
        // the bad name left out.
        r.setString("fine", QStringLiteral("x"));
        HSharedPtr child(new CHIntent(QStringLiteral("Link")));
        child->resetActiveRecordMembers();
        child->setString(bad, QStringLiteral("/redfish/v1/"));
        r.setHIntent("link", child.data());
        EXPECT_EQ(r.toXml(true), QString()) << bad;
        EXPECT_GE(cryptotest::logPos(QStringLiteral("is not an XML name")), 0) << bad;
        // The suffix is cut off because it belongs to the member name and not to the XML name that
        // the log line reports.
        EXPECT_GE(cryptotest::logText().indexOf(QString(bad).remove("__attr")), 0) << bad;
    }
    // Names XML allows are written as they are.
    CHIntent ok(QStringLiteral("Page"));
    ok.resetActiveRecordMembers();
    ok.setString("odata.id", QStringLiteral("/x"));
    ok.setString("_a-b:c", QStringLiteral("y"));
    EXPECT_TRUE(ok.toXml(true).contains(QStringLiteral("<odata.id>/x</odata.id>")));
}

// Each row gives a small document, the member to look at, and the value and list size expected of
// it.
TEST(HIntentXml, GenericReaderBuildsMembersInDocumentOrder)
{
    struct Row {
        const char* xml;
        const char* member;
        QVariant expected; // for records: the class name
        // -1 is also what getListSize returns for a member that is a single value, so the column
        // can be compared directly.
        int listSize;      // -1: no list
    };
    // Repeated names turn a single value into a list, and names differing only in case stay apart:
    // Item and item are two members, neither of them a list.
    const Row rows[] = {
        {"<r><a>1</a><a>2</a><a>3</a></r>", "a", QStringList{"1", "2", "3"}, 3},
        {"<r><a k=\"1\"/><a k=\"2\"/></r>", "a", QStringLiteral("a"), 2},
        {"<r><Item>x</Item><item>y</item></r>", "Item", QStringLiteral("x"), -1},
        {"<r><Item>x</Item><item>y</item></r>", "item", QStringLiteral("y"), -1},
        // A leaf after a record of the same name keeps only the record.
        {"<r><a k=\"1\"/><a>t</a></r>", "a", QStringLiteral("a"), 1},
        // A record after a leaf becomes text of the list.
        {"<r><a>t</a><a k=\"1\">u</a></r>", "a", QStringList{"t", "u"}, 2},
        // A child named like its parent does not end the parent.
        {"<a><a>x</a><b>y</b></a>", "b", QStringLiteral("y"), -1},
        {"<a><a>x</a><b>y</b></a>", "a", QStringLiteral("x"), -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.xml);
        const HSharedPtr r = CHIntent::fromGenericXml(QString::fromUtf8(row.xml));
        ASSERT_TRUE(r);
        const QVariant got = member(r, row.member);
        bool ok = false;
        // Records have no simple value to compare, so for a list of records the size and the first
        // entry's class name are checked; all other kinds are compared by value.
        if (row.listSize >= 0 && got.userType() == HMemberType::hIntentList()) {
            EXPECT_EQ(r->getListSize(row.member), row.listSize);
            EXPECT_EQ(r->getHIntentFromList(row.member, 0, ok)->getClassName(),
                      row.expected.toString());
        } else {
            EXPECT_EQ(got, row.expected);
            EXPECT_EQ(r->getListSize(row.member), row.listSize);
        }
    }

    const HSharedPtr leaf = CHIntent::fromGenericXml(QStringLiteral("<Result>OK</Result>"));
    ASSERT_TRUE(leaf);
    // A root element with only text has no members to make a record of, so it becomes a member of
    // a record named "anonymous", under its own tag name.
    EXPECT_EQ(leaf->getClassName(), QStringLiteral("anonymous"));
    EXPECT_EQ(names(*leaf), QSet<QString>{"Result"});
    EXPECT_EQ(member(leaf, "Result"), QVariant(QStringLiteral("OK")));

    // Attributes and indented children: the white space between them is the element's text.
    const HSharedPtr spaced =
        CHIntent::fromGenericXml(QStringLiteral("<E a=\"1\">\n  <c>v</c>\n</E>"));
    ASSERT_TRUE(spaced);
    // The text before and after the child is joined: "\n  " and "\n" give "\n  \n".
    EXPECT_EQ(member(spaced, "E__value"), QVariant(QStringLiteral("\n  \n")));
    const HSharedPtr bare = CHIntent::fromGenericXml(QStringLiteral("<E>\n  <c>v</c>\n</E>"));
    ASSERT_TRUE(bare);
    // Without an attribute the same white space is not kept, so indentation alone adds no member.
    EXPECT_FALSE(bare->hasMember("E__value"));

    EXPECT_TRUE(CHIntent::fromGenericXml(QString()).isNull());
    EXPECT_TRUE(CHIntent::fromGenericXml(QStringLiteral("<a><b></a>")).isNull());
    // Nesting far beyond any report is refused, not followed down the stack.
    QString deep;
    for (int i = 0; i < 5000; ++i)
        deep += QStringLiteral("<d>");
    for (int i = 0; i < 5000; ++i)
        deep += QStringLiteral("</d>");
    EXPECT_TRUE(CHIntent::fromGenericXml(deep).isNull());
}

// Each repeated element is appended to the list already read without copying it, so reading n
// siblings costs in proportion to n (copied on every append, four times the siblings cost
// about sixteen times the allocations).
TEST(HIntentXml, GenericReaderAppendsSiblingsWithoutCopyingTheList)
{
    // The document is built before the counter is read, so the difference covers the reading
    // alone.
    const auto allocationsFor = [](int n) {
        QString text = QStringLiteral("<r>");
        for (int i = 0; i < n; ++i)
            text += QStringLiteral("<c k=\"%1\"/>").arg(i);
        text += QStringLiteral("</r>");
        const long before = zuvotest::g_allocations;
        const HSharedPtr r = CHIntent::fromGenericXml(text);
        const long used = zuvotest::g_allocations - before;
        // A wrong list size fails the test; otherwise a reader that gave up early would look
        // cheap.
        EXPECT_TRUE(r && r->getListSize(QStringLiteral("c")) == n) << n;
        return used;
    };
    const long small = allocationsFor(1000);
    const long large = allocationsFor(4000);
    // Four times the siblings should cost about 4 times as much, and about 16 times with copying.
    // The limit of 6 lies between, leaving room for allocations that do not scale exactly.
    EXPECT_LT(large, 6 * small) << "1000 siblings: " << small << ", 4000: " << large;
}

// A child read is handed to its parent as it is, so a node costs the same however deep it
// lies: copied into its parent at every level, a node of a chain 250 deep is copied about 125
// times. Per element read, chains down to the depth guard against chains 2 deep with as many
// elements in all, in every form, through a child and a list member of the record form and
// through every branch of the generic form's attachment (the chain as the only, first, second
// or third element of its name). Each child handed on names its real parent.
TEST(HIntentXml, NestedRecordsCostWhatFlatOnesCost)
{
    constexpr int kGuard = 256; // the deepest element the readers follow
    // Has an element inside, so it is read as a record and not as a text leaf, and thus takes the
    // same path as the chain beside it.
    const QString sibling = QStringLiteral("<a><b>x</b></a>");
    const QString sibling2 = sibling + sibling;
    const struct {
        const char* name;
        QString before;
        QString after;
    } positions[] = {
        {"only element of its name", "", ""},
        {"first of three", "", sibling2},
        {"second of three", sibling, sibling},
        {"third of three", sibling2, ""},
    };
    // A chain of `depth` elements "a", each holding the next one among its siblings.
    const auto genericChain = [](int depth, const QString& before, const QString& after) {
        QString open, close;
        for (int i = 0; i < depth; ++i) {
            open += QStringLiteral("<a>") + before;
            // The parts for after and before are added at every level, so the chain keeps the same
            // position among its siblings from top to bottom.
            close += after + QStringLiteral("</a>");
        }
        return open + QStringLiteral("<b>t</b>") + close;
    };
    // Counting starts at 1 because the innermost record, the one holding the string, is the last
    // of the `depth` records.
    const auto recordChain = [](int depth, const char* kind) {
        QString open, close;
        for (int i = 1; i < depth; ++i) {
            open += QStringLiteral("<CHIntent CType=\"N\"><Member Name=\"c\" Type=\"%1\">")
                        .arg(QLatin1String(kind));
            close += QStringLiteral("</Member></CHIntent>");
        }
        return open +
               QStringLiteral("<CHIntent CType=\"N\"><Member Name=\"v\" "
                              "Type=\"String\"><![CDATA[t]]></Member></CHIntent>") +
               close;
    };
    struct Shape {
        std::string name;
        std::function<HSharedPtr(const QString&)> read;
        QString top, end;
        std::function<QString(int)> chain;
        int deepest; // chain depth that puts its deepest element at the guard
    };
    std::vector<Shape> shapes;
    const std::pair<const char*, std::function<HSharedPtr(const QString&)>> genericReaders[] = {
        {"generic", [](const QString& d) { return CHIntent::fromGenericXml(d); }},
        {"typed", [](const QString& d) { return CHIntent::fromTypedXml(d); }},
    };
    for (const auto& reader : genericReaders) {
        for (const auto& p : positions) {
            // Computes how deep a chain may go. The r element and the innermost b take one level
            // each, leaving 256 - 1 - 1 = 254. A sibling inside the innermost a adds two levels of
            // its own, a and b, so the limit falls to 253.
            const bool siblings = !p.before.isEmpty() || !p.after.isEmpty();
            shapes.push_back({std::string(reader.first) + ", " + p.name, reader.second, "<r>",
                              "</r>",
                              [&, p](int depth) { return genericChain(depth, p.before, p.after); },
                              kGuard - 1 - (siblings ? 2 : 1)});
        }
    }
    for (const char* kind : {"CHIntent", "HIntentList"}) {
        // The depth of 255 plus the enclosing record makes 256, so in this form records are
        // counted and the Member elements between them are not. The kind is captured by value
        // because the closure runs after this loop has ended.
        shapes.push_back({std::string("record form, through ") + kind,
                          [](const QString& d) { return CHIntent::fromXml(d); },
                          "<CHIntent CType=\"R\"><Member Name=\"l\" Type=\"HIntentList\">",
                          "</Member></CHIntent>",
                          [&, kind](int depth) { return recordChain(depth, kind); }, kGuard - 1});
    }

    constexpr int kChains = 8;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Allocations per element read, in a document of `chains` chains `depth` deep.
        const auto perElement = [&](int depth, int chains) {
            QString text = shape.top;
            const QString chain = shape.chain(depth);
            for (int i = 0; i < chains; ++i)
                text += chain;
            text += shape.end;
            // Counts start tags: every '<' less those of closing tags and CDATA sections.
            // "<a><b>x</b></a>" has four, two of them closing, which leaves two elements.
            const double elements =
                text.count(QLatin1Char('<')) - text.count("</") - text.count("<![CDATA[");
            const long before = zuvotest::g_allocations;
            const HSharedPtr read = shape.read(text);
            // Taken right after the read, before the checks below can allocate anything
            // themselves.
            const long used = zuvotest::g_allocations - before;
            EXPECT_TRUE(read) << depth << " deep";
            if (read) {
                EXPECT_EQ(zuvotest::misparentedChild(*read).toStdString(), "") << depth << " deep";
            }
            return double(used) / elements;
        };
        // Shows that `deepest` really is the limit. If the guard moved, the measurement below
        // would no longer cover the deepest chains the readers accept.
        EXPECT_FALSE(shape.read(shape.top + shape.chain(shape.deepest + 1) + shape.end))
            << "one deeper is past the guard";
        const double deep = perElement(shape.deepest, kChains);
        // Keeps the number of chain links equal: 8 chains of 254 are 2032 links, as are 1016
        // chains of 2.
        const double flat = perElement(2, kChains * shape.deepest / 2);
        // Copying at every level would make a deep node cost many times a flat one, so a factor of
        // 3 tells the two apart while allowing for small differences in shape.
        EXPECT_LT(deep, 3 * flat) << "per element: " << deep << " in chains " << shape.deepest
                                  << " deep, " << flat << " in chains 2 deep";
    }
}

// The root element's name selects the registered type, and its declared members decide how each
// text is converted.
TEST(HIntentXml, TypedReaderConvertsToDeclaredKinds)
{
    registerSchedule();
    const HSharedPtr r = CHIntent::fromTypedXml(
        QStringLiteral("<CXmlTestSchedule a=\"ignored\">"
                       "<DateTime>2020</DateTime><Recurrence>42</Recurrence><Enabled>1</Enabled>"
                       "<Days>3</Days><Days>x</Days><Days>5</Days><Extra>e</Extra>"
                       "</CXmlTestSchedule>"));
    ASSERT_TRUE(r);
    EXPECT_NE(dynamic_cast<CXmlTestSchedule*>(r.data()), nullptr);
    bool ok = false;
    // A declared String is not replaced: its default stays as the first entry and the text read is
    // appended, which makes the member a string list. Recurrence and Enabled below take the new
    // value instead.
    EXPECT_EQ(member(r, "DateTime"), QVariant(QStringList{"", "2020"}));
    EXPECT_EQ(member(r, "Recurrence"), QVariant(qlonglong(42)));
    EXPECT_EQ(member(r, "Enabled"), QVariant(true));
    // Repeated elements fill the declared IntList, and "x", which is no number, is left out.
    EXPECT_EQ(r->getIntList("Days", ok), (IntList{3, 5}));
    // A member the type does not declare is kept, as text.
    EXPECT_EQ(member(r, "Extra"), QVariant(QStringLiteral("e")));
    // Unlike the generic reader, the typed one does not store attributes.
    EXPECT_FALSE(r->hasMember("a__attr"));
    EXPECT_TRUE(CHIntent::fromTypedXml(QString()).isNull());
}

// Shapes that make the XML reader's work grow faster than the document (the attributes of one
// start tag, the namespace declarations in scope, a document type declaring entities or
// attribute lists) are refused one past their caps by every reader and in every encoding of a
// file; at the caps, and in shapes that only look alike, the document is read.
TEST(HIntentXml, ReadersRefuseShapesPastTheirCaps)
{
    ZUVO_REQUIRE_SANDBOX();
    registerSchedule();
    constexpr int kCap = 256;
    const auto tagWith = [](int attributes, const char* firstValues) {
        QString tag = QStringLiteral("<c") + QLatin1String(firstValues);
        // Starts at the number of attributes already in firstValues, found by counting '=', so the
        // total is exact: with q and r given, numbering starts at a2 and 256 attributes in all are
        // written.
        for (int i = tag.count(QLatin1Char('=')); i < attributes; ++i)
            tag += QStringLiteral(" a%1=\"1\"").arg(i);
        return tag + QStringLiteral("/>");
    };
    // Declarations spread over nested elements, 16 to an element, the first a default one;
    // the innermost element uses a prefix.
    const auto nestedDeclarations = [](int declarations) {
        QString open;
        QString close;
        for (int i = 0; i < declarations; i += 16) {
            open += QStringLiteral("<e");
            // The last element takes what is left over: 257 declarations make sixteen elements of
            // 16 and one with a single declaration.
            for (int j = i; j < std::min(i + 16, declarations); ++j)
                open += j == 0 ? QStringLiteral(" xmlns=\"urn:d\"")
                               : QStringLiteral(" xmlns:p%1=\"urn:p%1\"").arg(j);
            open += QStringLiteral(">");
            close += QStringLiteral("</e>");
        }
        // Uses a declared prefix on an element and on an attribute, so the prefix has to be
        // resolved with all the declarations in scope.
        return open + QStringLiteral("<p1:x p1:a=\"1\"/>") + close;
    };
    const auto repeated = [](const QString& piece, int times) {
        QString text;
        for (int i = 0; i < times; ++i)
            text += piece;
        return text;
    };

    struct Shape {
        QString name;
        QString doctype;
        QString body;
        bool read;
    };
    QVector<Shape> shapes;
    // 256 is the last count accepted and 257 the first refused, so a cap that is off by one in
    // either direction fails.
    for (const int n : {kCap, kCap + 1}) {
        const bool read = n == kCap;
        const QString count = QStringLiteral(" (%1)").arg(n);
        shapes.append({"attributes on one element" + count, "", tagWith(n, ""), read});
        // A '>' inside quotes does not end a tag. Attributes after it must still be counted, or
        // the document with 257 would be let through.
        shapes.append({"attributes, '>' and '/>' in quoted values" + count, "",
                       tagWith(n, " q='>' r=\"/>\""), read});
        shapes.append({"namespace declarations in scope" + count, "", nestedDeclarations(n), read});
    }
    // 4000 attributes in the document but two on each element: the cap applies to one start tag,
    // not to the total.
    shapes.append(
        {"many siblings", "", repeated(QStringLiteral("<c a=\"1\" b=\"2\"/>"), 2000), true});
    // 1024 declarations in all, yet never more than one in scope, so a declaration has to stop
    // counting when its element ends.
    shapes.append({"sibling redeclarations", "",
                   repeated(QStringLiteral("<e xmlns:p=\"urn:p\"/><e xmlns:p=\"urn:p\"><p:x/></e>"),
                            kCap * 2),
                   true});
    shapes.append(
        {"one prefix used many times", "",
         "<e xmlns:p=\"urn:p\">" + repeated(QStringLiteral("<p:x p:a=\"1\"/>"), 2000) + "</e>",
         true});
    // Inside CDATA the oversized tag, the entity and the namespace declaration are mere text and
    // must not count.
    shapes.append({"a record text in CDATA", "",
                   "<t><![CDATA[" + tagWith(kCap + 1, "") +
                       "<!DOCTYPE d [<!ENTITY e \"x\">]> <x xmlns:q=\"urn:q\">]]></t>",
                   true});
    shapes.append(
        {"a comment and a processing instruction", "",
         "<!--" + tagWith(kCap + 1, "") + "--><?pi " + tagWith(kCap + 1, "") + "?><t>x</t>", true});
    // The only ENTITY stands in a comment and the '>' in the system identifier is quoted, so
    // neither may lead to a refusal.
    shapes.append({"a document type without entities",
                   "<!DOCTYPE d SYSTEM \"a>b\" [<!ELEMENT d ANY><!-- <!ENTITY e \"x\"> -->"
                   "<!NOTATION n SYSTEM \"n\">]>",
                   "<t>x</t>", true});
    shapes.append({"a document type declaring an entity", "<!DOCTYPE d [<!ENTITY e \"x\">]>",
                   "<t>&e;</t>", false});
    // The quoted "]>" looks like the end of the document type. Stopping there would miss the
    // entity declared after it.
    shapes.append({"an entity after a quoted '>'",
                   "<!DOCTYPE d SYSTEM \"a>b\" [<!NOTATION n SYSTEM \"]>\"><!ENTITY e \"x\">]>",
                   "<t>&e;</t>", false});
    // Refused for the declaration alone, as the body makes no use of the entity.
    shapes.append({"a parameter entity", "<!DOCTYPE d [<!ENTITY % p \"x\">]>", "<t>x</t>", false});
    shapes.append(
        {"a declared attribute list", "<!DOCTYPE d [<!ATTLIST c a CDATA \"1\">]>", "<c/>", false});

    // Only '<' written in UTF-7: no markup is left in the bytes, and the reader still reads it.
    const auto utf7 = [](const QString& text) {
        // The declaration stays in plain ASCII so that the encoding can be recognised, while each
        // '<' of the document becomes +ADw-, its UTF-7 form. A check that searched the raw bytes
        // for '<' would find nothing beyond the declaration.
        return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-7\"?>") +
               text.toLatin1().replace("<", "+ADw-");
    };
    const auto utf16 = [](const QString& text) {
        return QTextCodec::codecForName("UTF-16")->fromUnicode(
            QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>") + text);
    };
    const auto utf8 = [](const QString& text) { return text.toUtf8(); };
    const auto fromFile = [](const QByteArray& bytes) {
        zuvotest::writeFile(QStringLiteral("/tmp/shape.xml"), bytes);
        return CHIntent::loadFromXmlFile(QStringLiteral("/tmp/shape.xml"));
    };
    struct Reader {
        const char* name;
        // fromXml accepts only a CHIntent root, so the document's outer element has to differ for
        // it.
        bool recordForm;
        std::function<HSharedPtr(const QString&)> read;
    };
    const Reader readers[] = {
        {"fromXml", true, [](const QString& d) { return CHIntent::fromXml(d); }},
        {"fromGenericXml", false, [](const QString& d) { return CHIntent::fromGenericXml(d); }},
        {"fromTypedXml", false, [](const QString& d) { return CHIntent::fromTypedXml(d); }},
        {"loadFromXmlFile, UTF-8", false, [&](const QString& d) { return fromFile(utf8(d)); }},
        {"loadFromXmlFile, UTF-16", false, [&](const QString& d) { return fromFile(utf16(d)); }},
        {"loadFromXmlFile, UTF-7", false, [&](const QString& d) { return fromFile(utf7(d)); }},
        {"fromXmlFileBytes, UTF-8", false,
         [&](const QString& d) { return CHIntent::fromXmlFileBytes(utf8(d)); }},
        {"fromXmlFileBytes, UTF-16", false,
         [&](const QString& d) { return CHIntent::fromXmlFileBytes(utf16(d)); }},
        {"fromXmlFileBytes, UTF-7", false,
         [&](const QString& d) { return CHIntent::fromXmlFileBytes(utf7(d)); }},
    };
    for (const Reader& reader : readers) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(std::string(reader.name) + ": " + shape.name.toStdString());
            const QString top =
                reader.recordForm ? QStringLiteral("CHIntent") : QStringLiteral("d");
            const QString document = shape.doctype + "<" + top +
                                     (reader.recordForm ? " CType=\"CXmlTestSchedule\">" : ">") +
                                     shape.body + "</" + top + ">";
            const HSharedPtr record = reader.read(document);
            // Only whether a record came back is compared: the shapes are not Member elements, so
            // the record form has no common content to check.
            EXPECT_EQ(!record.isNull(), shape.read);
        }
    }
}
