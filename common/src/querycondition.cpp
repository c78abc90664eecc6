/*
 * Reads a condition in one pass from left to right, looking one or two characters ahead, and stops
 * at the first thing that does not fit. parse alternates opening parentheses, one comparison,
 * closing parentheses and AND / OR until the text ends; its helpers share position, depth and
 * output, which are not reset, so one parser object serves one condition. compileCondition then
 * splits the result at blanks, which works because blanks inside literals were encoded. For
 * example, (name = {a b}) becomes ( name|$|=|$|"a%20b" ) and then the resolved column, = and ?,
 * with the value a b.
 */
#include "querycondition.h"

#include <cstdio>

namespace
{

const QString kSeparator = QStringLiteral("|$|");

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// ASCII only: a value with a sign, a blank or an accented letter has to be written in braces.
bool isIdentifierCharacter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '_';
}

} // namespace

CConditionParser::CConditionParser() : m_input(QStringLiteral("")) {}

CConditionParser::CConditionParser(const QString& condition) : m_input(condition.trimmed()) {}

CConditionParser::~CConditionParser() = default;

// m_position is the last consumed character, -1 before the first, so peek(1) is the next one. Past
// the end the answer is the null character, which no token test accepts, so looking ahead needs no
// length check.
QChar CConditionParser::peek(int ahead) const
{
    const int at = m_position + ahead;
    return at >= 0 && at < m_input.size() ? m_input.at(at) : QChar(0);
}

QChar CConditionParser::advance()
{
    if (m_position + 1 >= m_input.size())
        return QChar(0);
    ++m_position;
    return m_input.at(m_position);
}

QChar CConditionParser::current() const
{
    return m_position >= 0 && m_position < m_input.size() ? m_input.at(m_position) : QChar(0);
}

void CConditionParser::copyTwo()
{
    m_output += advance();
    m_output += advance();
}

void CConditionParser::fail(const char* text) const
{
    throw CParserException(QString::fromLatin1(text) + m_input.left(m_position));
}

void CConditionParser::skipBlanks()
{
    while (isBlank(peek(1)))
        advance();
}

bool CConditionParser::parseOpenParenthesis()
{
    if (peek(1) != QLatin1Char('('))
        return false;
    advance();
    // The added blank makes the parenthesis a token of its own when the form is split.
    m_output += QLatin1String("( ");
    ++m_depth;
    return true;
}

bool CConditionParser::parseCloseParenthesis()
{
    if (peek(1) != QLatin1Char(')'))
        return false;
    advance();
    m_output += QLatin1String(" )");
    // A negative depth is a ) without its (, as in a = b). The opposite case, a ( left open, shows
    // only at the end of the text and is caught in parse.
    if (--m_depth < 0)
        fail("Error parsing, additional parenthese  ");
    return true;
}

bool CConditionParser::parseIdentifierCharacters()
{
    bool any = false;
    while (isIdentifierCharacter(peek(1))) {
        m_output += advance();
        any = true;
    }
    return any;
}

bool CConditionParser::parseIdentifier()
{
    return parseIdentifierCharacters();
}

bool CConditionParser::parseLessOrEqual()
{
    if (peek(1) != QLatin1Char('<') || peek(2) != QLatin1Char('='))
        return false;
    copyTwo();
    return true;
}

bool CConditionParser::parseGreaterOrEqual()
{
    if (peek(1) != QLatin1Char('>') || peek(2) != QLatin1Char('='))
        return false;
    copyTwo();
    return true;
}

bool CConditionParser::parseNotEqual()
{
    if ((peek(1) == QLatin1Char('!') && peek(2) == QLatin1Char('=')) ||
        (peek(1) == QLatin1Char('<') && peek(2) == QLatin1Char('>'))) {
        copyTwo();
        return true;
    }
    return false;
}

// Refuses the start of a longer operator, so <= is never taken as < followed by a value.
bool CConditionParser::parseLess()
{
    if (peek(1) != QLatin1Char('<') || peek(2) == QLatin1Char('=') || peek(2) == QLatin1Char('>'))
        return false;
    m_output += advance();
    return true;
}

bool CConditionParser::parseGreater()
{
    if (peek(1) != QLatin1Char('>') || peek(2) == QLatin1Char('='))
        return false;
    m_output += advance();
    return true;
}

bool CConditionParser::parseEqual()
{
    if (peek(1) != QLatin1Char('='))
        return false;
    if (peek(2) == QLatin1Char('='))
        copyTwo();
    else
        m_output += advance();
    return true;
}

// Letters are copied while they match and keep their case. A word that breaks off, such as lik,
// leaves its part in m_output, which has no effect because this is the last alternative of
// parseOperator and its failure ends the parse.
bool CConditionParser::parseLike()
{
    static const char word[] = "like";
    for (int i = 0; i < 4; ++i) {
        if (peek(1).toLower() != QLatin1Char(word[i]))
            return false;
        m_output += advance();
    }
    return true;
}

bool CConditionParser::parseOperator()
{
    return parseLessOrEqual() || parseGreaterOrEqual() || parseNotEqual() || parseLess() ||
           parseGreater() || parseEqual() || parseLike();
}

bool CConditionParser::parseOpenBrace()
{
    if (peek(1) != QLatin1Char('{'))
        return false;
    advance();
    m_output += QLatin1Char('"');
    return true;
}

bool CConditionParser::parseCloseBrace()
{
    if (peek(1) != QLatin1Char('}'))
        return false;
    advance();
    m_output += QLatin1Char('"');
    return true;
}

bool CConditionParser::parseBracedValue()
{
    if (!parseOpenBrace())
        return false;
    int count = 0;
    // A second { ends the loop as the end of the text does, and the missing } then raises the
    // error, so braces cannot nest. An empty {} fails on the count.
    for (QChar c = peek(1); c != QChar(0) && c != QLatin1Char('{') && c != QLatin1Char('}');
         c = peek(1)) {
        advance();
        // The blank is encoded because compileCondition splits there, and % because a text that
        // already reads %20 would otherwise be decoded to a blank.
        if (c == QLatin1Char(' '))
            m_output += QLatin1String("%20");
        else if (c == QLatin1Char('%'))
            m_output += QLatin1String("%25");
        else
            m_output += c;
        ++count;
    }
    if (count == 0 || !parseCloseBrace())
        fail("Error parsing ident/value at ");
    return true;
}

// An unbraced value is read like an identifier, so even 5 is later passed to resolve as a member;
// a constant needs braces.
bool CConditionParser::parseValue()
{
    if (peek(1) == QLatin1Char('{'))
        return parseBracedValue();
    return parseIdentifierCharacters();
}

void CConditionParser::parseComparison()
{
    skipBlanks();
    if (!parseIdentifier())
        fail("Error parsing ident at ");
    skipBlanks();
    m_output += kSeparator;
    if (!parseOperator())
        fail("Error parsing operator at ");
    m_output += kSeparator;
    skipBlanks();
    if (!parseValue())
        fail("Error parsing ident/value at ");
}

// The first letter commits: after A or O a wrong spelling throws instead of returning false. The
// word is written in capitals whatever the input, since compileCondition compares with AND and OR
// exactly.
bool CConditionParser::parseLogicalOperator()
{
    const QChar first = peek(1);
    if (first == QLatin1Char('A') || first == QLatin1Char('a')) {
        advance();
        m_output += QLatin1Char('A');
        for (char expected : {'N', 'D'}) {
            if (peek(1).toUpper() != QLatin1Char(expected))
                fail("Error parsing string operator at ");
            advance();
            m_output += QLatin1Char(expected);
        }
        return true;
    }
    if (first == QLatin1Char('O') || first == QLatin1Char('o')) {
        advance();
        m_output += QLatin1Char('O');
        if (peek(1).toUpper() != QLatin1Char('R'))
            fail("Error parsing string operator at ");
        advance();
        m_output += QLatin1Char('R');
        return true;
    }
    return false;
}

// An empty condition fails as well, for want of an identifier, so a null result means failure and
// a successful one is never empty.
QString CConditionParser::parse()
{
    try {
        for (;;) {
            for (;;) {
                if (parseOpenParenthesis())
                    continue;
                if (isBlank(peek(1))) {
                    advance();
                    continue;
                }
                break;
            }
            parseComparison();
            // AND / OR need a blank on both sides: (a = b) AND c = d passes, (a = b)AND c = d
            // fails. Blanks before a ) do not count, as it brings its own; a run after the last
            // token is written as one.
            bool endedOnBlank = false;
            for (;;) {
                if (parseCloseParenthesis()) {
                    endedOnBlank = false;
                    continue;
                }
                if (isBlank(peek(1))) {
                    advance();
                    endedOnBlank = true;
                    continue;
                }
                break;
            }
            if (endedOnBlank)
                m_output += QLatin1Char(' ');
            if (peek(1) == QChar(0)) {
                if (m_depth != 0)
                    fail("Error parsing, expecting a ) at ");
                return m_output;
            }
            if (!parseLogicalOperator())
                fail("Error parsing string operator at ");
            if (!endedOnBlank || !isBlank(peek(1)))
                fail("Error parsing, expecting a space at ");
            m_output += QLatin1Char(' ');
        }
    } catch (const CParserException& e) {
        printf("%s\n", e.message().toLatin1().constData());
        return QString();
    }
}

bool CConditionParser::isLiteral(const QString& value)
{
    return value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
           value.endsWith(QLatin1Char('"'));
}

QString CConditionParser::decodeLiteral(const QString& value)
{
    const QString inner = value.mid(1, value.size() - 2);
    QString out;
    out.reserve(inner.size());
    // The index jumps over the whole escape, so a decoded % is not combined with what follows:
    // %2520 gives %20, not a blank.
    for (int i = 0; i < inner.size(); ++i) {
        if (inner.at(i) == QLatin1Char('%') && inner.midRef(i + 1, 2) == QLatin1String("20")) {
            out += QLatin1Char(' ');
            i += 2;
        } else if (inner.at(i) == QLatin1Char('%') &&
                   inner.midRef(i + 1, 2) == QLatin1String("25")) {
            out += QLatin1Char('%');
            i += 2;
        } else {
            out += inner.at(i);
        }
    }
    return out;
}

// sql and values are appended to, not cleared, and on false they keep what was compiled so far, so
// the caller must discard them. An empty form, as a failed parse yields, adds nothing and returns
// true, so that case has to be caught beforehand.
bool compileCondition(const QString& form, const std::function<QString(const QString&)>& resolve,
                      QString& sql, QStringList& values)
{
    const QStringList pieces = form.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        if (piece == QLatin1String("AND") || piece == QLatin1String("OR") ||
            piece == QLatin1String("(") || piece == QLatin1String(")")) {
            sql += QLatin1Char(' ') + piece + QLatin1Char(' ');
            continue;
        }
        // identifier |$| operator |$| value; the value may itself hold the separator.
        const int first = piece.indexOf(kSeparator);
        const int second = first < 0 ? -1 : piece.indexOf(kSeparator, first + kSeparator.size());
        if (second < 0)
            return false;
        const QString left = resolve(piece.left(first));
        // The operator enters the SQL as written, so the form has to come from CConditionParser,
        // whose parseOperator admits a fixed set.
        const QString op = piece.mid(first + kSeparator.size(), second - first - kSeparator.size());
        const QString value = piece.mid(second + kSeparator.size());
        QString right;
        if (value.startsWith(QLatin1Char('"'))) {
            if (!CConditionParser::isLiteral(value))
                return false;
            // Appending here keeps the values in the order of their ? marks, on which positional
            // binding depends.
            values.append(CConditionParser::decodeLiteral(value));
            right = QStringLiteral("?");
        } else {
            right = resolve(value);
        }
        if (left.isEmpty() || right.isEmpty())
            return false;
        sql += left + QLatin1Char(' ') + op + QLatin1Char(' ') + right;
    }
    return true;
}
