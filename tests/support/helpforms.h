// The command forms of the agent's installed help text (data/OnDemandHelp.txt) as a user types
// them, for the tests that run every form as printed.
#pragma once

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace helpforms
{

inline QString installedText()
{
    QFile file(QStringLiteral(ZUVO_SOURCE_DIR "/data/OnDemandHelp.txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The forms of the help's command lines, each up to the description column ("-help, -?" gives
// two); a form too long for the column has the line to itself.
inline QStringList forms(const QString& text)
{
    constexpr int kDescriptionColumn = 25;
    QStringList out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("  -")))
            continue;
        const bool described = line.size() > kDescriptionColumn &&
                               line.at(kDescriptionColumn - 1) == QLatin1Char(' ') &&
                               line.at(kDescriptionColumn) != QLatin1Char(' ');
        out += (described ? line.left(kDescriptionColumn - 1) : line)
                   .trimmed()
                   .split(QStringLiteral(", "));
    }
    return out;
}

// The form the help gives for "Vexa credentials"; empty when it gives none.
inline QString credentialsForm(const QString& text)
{
    return QRegularExpression(QStringLiteral("\nVexa credentials: ([^;]+);"))
        .match(text)
        .captured(1);
}

// The whole entry of the help's command word `word` ("-deploy"): its line or lines of forms and
// its description, up to the next command; empty when the help has none.
inline QString entryOf(const QString& text, const QString& word)
{
    QString entry;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("  -"))) {
            if (!entry.isEmpty())
                break;
            const QStringList words = forms(line + QLatin1Char('\n'));
            for (const QString& form : words)
                if (form.section(QLatin1Char(' '), 0, 0) == word)
                    entry = line;
        } else if (!entry.isEmpty()) {
            if (!line.startsWith(QLatin1String("   ")))
                break;
            entry += QLatin1Char('\n') + line;
        }
    }
    return entry;
}

// The form whose command word is `word` ("-exportconfig"); empty when the help has none.
inline QString formOf(const QString& text, const QString& word)
{
    for (const QString& form : forms(text))
        if (form == word || form.startsWith(word + QLatin1Char(' ')))
            return form;
    return QString();
}

// A form as a user types it: "Vexa credentials" as the help spells them out, the optional parts
// all kept or all dropped, each placeholder ("<file>") given the next of its values (the last
// one again when they run out).
inline QString instanceOf(QString form, const QString& credentials, bool withOptional,
                          QHash<QString, QStringList> values)
{
    form.replace(QStringLiteral("Vexa credentials"), credentials);
    form.remove(QStringLiteral(" ..."));
    if (withOptional) {
        form.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    } else {
        const QRegularExpression innermost(QStringLiteral(" ?\\[[^][]*\\]"));
        while (form.contains(innermost))
            form.remove(innermost);
    }
    QString out;
    int at = 0;
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral("<[^<>]+>")).globalMatch(form);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        QStringList& queue = values[m.captured()];
        out += form.mid(at, m.capturedStart() - at) +
               (queue.size() > 1 ? queue.takeFirst() : queue.value(0, m.captured()));
        at = m.capturedEnd();
    }
    return out + form.mid(at);
}

} // namespace helpforms
