// A finder's condition: the parser to the intermediate form, then its compilation to SQL.
#include "querycondition.h"

#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString condition = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    // The parser refuses by an empty form; the finders call it without a handler.
    const QString form = CConditionParser(condition).parse();
    if (form.isEmpty())
        return 0;
    QString sql;
    QStringList values;
    compileCondition(
        form,
        [](const QString& name) {
            return name.startsWith(QLatin1Char('x')) ? QString() : QLatin1Char('"') + name + '"';
        },
        sql, values);
    (void)CConditionParser::isLiteral(form);
    (void)CConditionParser::decodeLiteral(form);
    return 0;
}
