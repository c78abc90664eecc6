// Controller credentials given on an on-demand command line: taken out of the parameters so no
// executor sees them, completed on the terminal, used for this process and, for SET, checked
// against the controller and stored for later processes and the service.
#include "wztoolsapplication.h"

#include "command.h"
#include "global.h"
#include "logger.h"

#include <QFileInfo>

namespace
{

const QString kUserName = QStringLiteral("VEXAUSERNAME");
const QString kPassword = QStringLiteral("VEXAPASSWORD");
const QString kCertificate = QStringLiteral("VEXACERTIFICATE");

// Option names are matched in any letter case.
bool isWord(const QString& name, const QString& word)
{
    return name.compare(word, Qt::CaseInsensitive) == 0;
}

// A secret typed on the terminal is masked like one given on the command line.
void registerSecret(const QString& secret)
{
    if (!secret.isEmpty())
        CLogger::addSecret(secret);
}

void wipe(QString& secret)
{
    // Overwritten before it is cleared, because clear() alone would let go of the buffer with the
    // text still in it.
    secret.fill(QChar());
    secret.clear();
}

} // namespace

bool CWZTOOLSApplication::handleVEXACredentials(int index, const HSharedPtr& command,
                                                HIntentList& parameters)
{
    Q_UNUSED(command);
    ZUVO_LOG_INFO(QStringLiteral("In handleVEXACredentials()"));
    QString userName;
    QString password;
    QString certificatePath;
    QString privateKeyPath;
    QString privateKeyPassword;

    // erase() returns the next element, so only the branches that keep a parameter advance the
    // iterator.
    for (auto it = parameters.begin(); it != parameters.end();) {
        // This refers to the element inside the list, so its value must be read before erase() and
        // the reference not used afterwards.
        const HSharedPtr& parameter = *it;
        bool ok = false;
        // An empty entry gets an empty name, matches no option and stays in the list.
        const QString name =
            parameter ? parameter->getString(QStringLiteral("parameter_name"), ok) : QString();
        if (isWord(name, kUserName) || isWord(name, kPassword)) {
            const QString value = parameter->getString(QStringLiteral("parameter_value"), ok);
            // An option without a readable value is still removed. For the user name this leaves
            // userName empty, which leads to the stored credentials below.
            if (ok)
                (isWord(name, kUserName) ? userName : password) = value;
            it = parameters.erase(it);
        } else if (isWord(name, kCertificate)) {
            const QString value = parameter->getString(QStringLiteral("parameter_value"), ok);
            // Unlike the two options above, a certificate without a readable value stays among the
            // parameters.
            if (!ok) {
                ++it;
                continue;
            }
            certificatePath = value;
            // The key is asked for only when the certificate is an existing file. Otherwise
            // privateKeyPath stays empty, the password question is skipped too, and
            // setCertificate() gets the certificate path alone.
            if (QFileInfo(certificatePath).isFile())
                privateKeyPath =
                    CGlobal::readConsoleLine(QStringLiteral("Enter private key path :"), true)
                        .trimmed();
            if (QFileInfo(privateKeyPath).isFile()) {
                const QString answer =
                    CGlobal::readConsoleLine(
                        QStringLiteral("Does private key has an associated password(yes/no) :"),
                        true)
                        .trimmed();
                if (answer.contains(QLatin1String("yes"), Qt::CaseInsensitive)) {
                    privateKeyPassword = CGlobal::readConsoleLine(
                                             QStringLiteral("Enter private key password :"), false)
                                             .trimmed();
                    registerSecret(privateKeyPassword);
                }
            }
            kvrAdapter.setCertificate(certificatePath, privateKeyPath, privateKeyPassword);
            it = parameters.erase(it);
        } else {
            ++it;
        }
    }
    wipe(privateKeyPassword);

    // A password given without a user name is dropped, and the stored credentials are used.
    if (userName.isEmpty()) {
        metadata.reloadControllerCredentials();
        wipe(password);
        return true;
    }
    if (password.isEmpty()) {
        password =
            CGlobal::readPassword(QStringLiteral("Provide Vexa password for Vexa username: "));
        registerSecret(password);
    }
    // Set before the SET check below, so that isLinkReachable() tries the new credentials and not
    // the earlier ones.
    metadata.setControllerCredentials(userName, password);
    // Other commands use the credentials for this process without checking or storing them; a
    // wrong password shows only when the command reaches the controller.
    if (index != CCommand::Set) {
        wipe(password);
        return true;
    }

    QString message;
    QString etag;
    bool taken = false;
    // On an unsupported platform SET succeeds without storing anything. Elsewhere the controller
    // must answer before anything is saved, so refused credentials do not replace the stored ones.
    if (!m_supportedPlatform) {
        message = QStringLiteral("Credentials not required on this system.");
        taken = true;
    } else if (!kvrAdapter.isLinkReachable(etag)) {
        message =
            QStringLiteral("Vexa cannot be accessed with the username and password supplied.");
    } else if (metadata.saveControllerCredentials(userName, password) == 0) {
        message = QStringLiteral("Successfully saved Vexa credentials. Use the command zuvo "
                                 "-clearvexacreds to clear stored Vexa credentials.");
        taken = true;
    } else {
        message = QStringLiteral("Error while saving credentials to database.");
    }
    // Wiped on each outcome of SET, once the save no longer needs it.
    wipe(password);
    CGlobal::printToConsole(message, true);
    ZUVO_LOG_INFO(message);
    return taken;
}
