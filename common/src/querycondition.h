// The condition language of the finders and of the multi-class selection: comparisons of a
// member with a {braced literal} or with another member, joined by AND / OR and grouped with
// parentheses. CConditionParser checks a condition against the grammar and writes the
// intermediate form (tokens separated by blanks); compileCondition turns that form into SQL
// whose literals are bound parameters.
#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>

class CParserException : public std::exception
{
public:
    explicit CParserException(const QString& message) : m_message(message) {}
    ~CParserException() override = default;
    QString message() const { return m_message; }

private:
    QString m_message;
};

class CConditionParser
{
public:
    CConditionParser();
    explicit CConditionParser(const QString& condition);
    virtual ~CConditionParser();

    // The intermediate form, or a null text after printing the error.
    QString parse();

    // A literal in the intermediate form: "text" with blanks as %20 and '%' as %25.
    static bool isLiteral(const QString& value);
    static QString decodeLiteral(const QString& value);

private:
    QChar peek(int ahead) const;
    QChar advance();
    QChar current() const;
    void copyTwo();
    [[noreturn]] void fail(const char* text) const;

    void skipBlanks();
    bool parseOpenParenthesis();
    bool parseCloseParenthesis();
    bool parseIdentifierCharacters();
    bool parseIdentifier();
    bool parseOperator();
    bool parseLess();
    bool parseGreater();
    bool parseEqual();
    bool parseLessOrEqual();
    bool parseGreaterOrEqual();
    bool parseNotEqual();
    bool parseLike();
    bool parseOpenBrace();
    bool parseCloseBrace();
    bool parseBracedValue();
    bool parseValue();
    void parseComparison();
    bool parseLogicalOperator();

    int m_position = -1;
    int m_depth = 0;
    QString m_output;
    QString m_input;
};

// Compiles an intermediate form. resolve maps an identifier to its quoted column (empty when
// there is none, which fails the whole condition); each literal becomes "?" and its text is
// appended to values.
bool compileCondition(const QString& form, const std::function<QString(const QString&)>& resolve,
                      QString& sql, QStringList& values);
