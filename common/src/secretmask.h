// Masking of secrets in command-line texts before they are logged, printed or audited.
// A VEXAPASSWORD value (the name in any case) runs from "VEXAPASSWORD=" to the end of the
// argument that holds it, so a password holding a blank is masked whole; a URI's user info is
// masked by CGlobal::maskUriCredentials, given the URI alone so the text before it stays.
#pragma once

#include <QString>
#include <QStringList>

class CSecretMask
{
public:
    // One argument as the program received it.
    static QString maskArgument(const QString& argument);
    // The arguments masked one by one, joined by one blank.
    static QString maskArguments(const QStringList& arguments);
    // A text whose argument boundaries are lost: each blank-separated token is taken as one
    // argument. Callers that still have the arguments use maskArguments.
    static QString maskText(const QString& text);
    // The clear VEXAPASSWORD values of the arguments (for telling their parts apart once a
    // text holding them is split at blanks).
    static QStringList secretValues(const QStringList& arguments);
    // Registers those values and the arguments' URI passwords (uriSecret) with the logger
    // (CLogger::addSecret), so that no log, syslog or
    // black-box text shows them even where a caller forgot to mask. The entry point calls it
    // with the program's arguments before anything is logged.
    static void registerSecrets(const QStringList& arguments);
    static void registerSecrets(int argc, const char* const argv[]);
    // The password of a URI's user info when it is long enough (4 characters) to be
    // registered with the logger; empty otherwise.
    static QString uriSecret(const QString& uri);
    // Overwrites each VEXAPASSWORD value (up to the end of its argument) and each URI's user
    // info in the process's own argument vector with "*", byte for byte, so the process's
    // command line as other users read it (/proc/<pid>/cmdline) no longer holds them; the
    // names, schemes and hosts stay. Call it once the arguments have been copied. The number
    // of secrets hidden.
    static int hideSecretsInArgv(int argc, char* argv[]);
};
