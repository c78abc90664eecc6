#include "secretmask.h"

#include "global.h"
#include "logger.h"

#include <QRegularExpression>

#include <cstring>
#include <strings.h>

namespace
{

const QString kPasswordName = QStringLiteral("VEXAPASSWORD=");
// A shorter URI password is not registered: masking it would mask common text.
constexpr int kShortestSecret = 4;

// Start of the value of the first "VEXAPASSWORD=" in the argument, -1 when there is none.
int passwordValueStart(const QString& argument)
{
    const int at = argument.indexOf(kPasswordName, 0, Qt::CaseInsensitive);
    return at < 0 ? -1 : at + kPasswordName.size();
}

// The bytes of the first VEXAPASSWORD value up to the end of the argument become "*".
bool hidePasswordValue(char* argument)
{
    const QByteArray name = kPasswordName.toLatin1();
    const size_t length = std::strlen(argument);
    for (size_t at = 0; at + size_t(name.size()) <= length; ++at) {
        if (::strncasecmp(argument + at, name.constData(), size_t(name.size())) != 0)
            continue;
        const size_t value = at + size_t(name.size());
        if (value == length)
            return false;
        std::memset(argument + value, '*', length - value);
        return true;
    }
    return false;
}

// The user info of a URI as the masking of the log takes it: from "://" to the last "@" when a
// ":" lies between, else a token before an "@" within the authority (up to the first "/", "?"
// or "#"; blanks and control characters are part of it).
bool hideUriUserInfo(char* argument)
{
    char* scheme = std::strstr(argument, "://");
    if (!scheme)
        return false;
    char* from = scheme + 3;
    char* at = std::strrchr(from, '@');
    if (!at)
        return false;
    if (!std::memchr(from, ':', size_t(at - from))) {
        const char* authorityEnd = from + std::strcspn(from, "/?#");
        at = nullptr;
        for (char* c = from; c < authorityEnd; ++c) {
            if (*c == '@')
                at = c;
        }
        if (!at || at == from)
            return false;
    }
    std::memset(from, '*', size_t(at - from));
    return true;
}

} // namespace

QString CSecretMask::maskArgument(const QString& argument)
{
    QString out = argument;
    const int value = passwordValueStart(out);
    if (value >= 0)
        out = out.left(value) + PASSWORD_MASK;

    static const QRegularExpression scheme(QStringLiteral("(?:[A-Za-z][A-Za-z0-9+.-]*)?://"));
    const QRegularExpressionMatch match = scheme.match(out);
    if (match.hasMatch()) {
        QString uri = out.mid(match.capturedStart());
        CGlobal::maskUriCredentials(uri);
        out = out.left(match.capturedStart()) + uri;
    }
    return out;
}

QString CSecretMask::maskArguments(const QStringList& arguments)
{
    QStringList out;
    for (const QString& argument : arguments)
        out << maskArgument(argument);
    return out.join(QLatin1Char(' '));
}

QString CSecretMask::maskText(const QString& text)
{
    return maskArguments(text.split(QLatin1Char(' ')));
}

QStringList CSecretMask::secretValues(const QStringList& arguments)
{
    QStringList values;
    for (const QString& argument : arguments) {
        const int value = passwordValueStart(argument);
        if (value >= 0 && value < argument.size())
            values << argument.mid(value);
    }
    return values;
}

void CSecretMask::registerSecrets(const QStringList& arguments)
{
    for (const QString& value : secretValues(arguments))
        CLogger::addSecret(value);
    for (const QString& argument : arguments)
        CLogger::addSecret(uriSecret(argument));
}

void CSecretMask::registerSecrets(int argc, const char* const argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc && argv[i]; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    registerSecrets(arguments);
}

QString CSecretMask::uriSecret(const QString& uri)
{
    const QString password = CGlobal::uriPassword(uri);
    return password.size() < kShortestSecret ? QString() : password;
}

int CSecretMask::hideSecretsInArgv(int argc, char* argv[])
{
    int hidden = 0;
    for (int i = 0; i < argc && argv[i]; ++i) {
        // Every hide on every argument: SET takes its options in one argument too. The password
        // goes first, so an "@" in it no longer counts as the end of a URI's user info.
        hidden += int(hidePasswordValue(argv[i]));
        hidden += int(hideUriUserInfo(argv[i]));
    }
    return hidden;
}
