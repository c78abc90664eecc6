/*
 * Collects a client certificate, its private key and an optional password, and stores them only
 * after a login with them has worked. execute() first checks the controller, takes the certificate
 * path from the parameter list and asks for the rest at the terminal. The certificate is checked
 * alone before the first question and again together with the key, so a bad file is reported
 * early. The answers travel in member fields to addCertificate(), which relies on execute() having
 * filled them and on a non-null adapter.
 */
#include "addcertificatecommandexecutor.h"

#include "global.h"
#include "kvradapter.h"
#include "logger.h"

#include <QFileInfo>
#include <cstdio>

namespace
{
// Kept apart from 1, so a caller can tell a refused controller from a file, answer or login that
// failed.
constexpr int kRefused = 15;
constexpr int kAuditType = 7;
constexpr float kMinimumVersion = 2.1f;

const QString kEndOfInput =
    QStringLiteral("No answer was read: the input ended. Nothing was stored.");

// One answer at a prompt; false when the input ended before anything was read (a prompt
// must not wait for ever, nor take the end of a pipe for an empty answer).
bool ask(const QString& prompt, bool echo, QString& answer)
{
    // An empty line ended by Enter leaves the end-of-file flag unset and counts as an empty
    // answer. Text before an end of input without a line break is not empty, so it is accepted
    // too.
    answer = CGlobal::readConsoleLine(prompt, echo);
    return !(answer.isEmpty() && std::feof(stdin));
}

void wipe(QString& text)
{
    // The fill must come before clear(), which only lets go of the buffer and would leave the
    // characters in memory. A buffer shared with another QString is detached first, so the other
    // string keeps its text.
    text.fill(QLatin1Char('\0'));
    text.clear();
}
} // namespace

CAddCertificateCommandExecutor::CAddCertificateCommandExecutor(bool serviceMode, bool quiet,
                                                               MetadataInterface* metadata,
                                                               CKVRAdapter* adapter,
                                                               const HIntentList& parameters)
    : CCommandExecutor(serviceMode, quiet, metadata), m_kvrAdapter(adapter),
      m_parameterList(parameters)
{
}

// Covers the ways out that execute() does not wipe itself, such as an exception during the login
// test.
CAddCertificateCommandExecutor::~CAddCertificateCommandExecutor()
{
    wipe(m_privateKeyPassword);
}

// Both conditions must hold: generation 5 with 2.1 passes, generation 4 with 2.5 fails on the
// generation, and generation 6 with 1.5 fails on the version.
bool CAddCertificateCommandExecutor::isSupportedController(int generation, float version)
{
    return generation > 4 && version >= kMinimumVersion;
}

bool CAddCertificateCommandExecutor::isCommandAllowed()
{
    int generation = 0;
    float version = 0.0f;
    // The null test comes first because the version call needs the adapter. Either failure is only
    // logged here, and execute() then returns 15 without a console message from this method.
    if (!m_kvrAdapter ||
        m_kvrAdapter->getFirmwareVersion(generation, version, QString(), true) != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Failed to get Vexa version"));
        return false;
    }
    // Six significant digits hide the float's rounding: 2.1f widened to double is slightly below
    // 2.1 but is logged as 2.1.
    ZUVO_LOG_INFO(QStringLiteral("Vexa version is %1, %2")
                      .arg(generation)
                      .arg(QString::number(double(version), 'g', 6)));
    if (isSupportedController(generation, version))
        return true;
    printMessage(QStringLiteral("Adding certificates is supported only for Vexa 5 with version "
                                "greater than or equal to 2.10"),
                 true, true, Information, kAuditType);
    return false;
}

int CAddCertificateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return kRefused;
    // Only the first parameter is looked at, and its name must be exactly FILENAME. Otherwise the
    // path stays empty and is reported below as a missing file.
    if (!m_parameterList.isEmpty() && m_parameterList.first()) {
        bool ok = false;
        const QString name =
            m_parameterList.first()->getString(QStringLiteral("parameter_name"), ok);
        if (ok && name == QLatin1String("FILENAME"))
            m_certificatePath =
                m_parameterList.first()->getString(QStringLiteral("parameter_value"), ok);
    }
    // Returns the exit code, so a caller can report and leave in one statement.
    const auto missing = [this](const QString& path) {
        printMessage(
            QStringLiteral("The file %1 is not present in the provided location").arg(path), true,
            true, Error);
        return 1;
    };
    if (m_certificatePath.isEmpty() || !QFileInfo::exists(m_certificatePath))
        return missing(m_certificatePath);
    // Stored absolute: the service reads them from another working directory.
    m_certificatePath = QFileInfo(m_certificatePath).absoluteFilePath();
    // The key is not known yet, so only CertificateInvalid stops here; any other result is left to
    // the stricter check of the pair below.
    if (CKVRAdapter::checkClientCertificate(m_certificatePath, QString(), QString()) ==
        CKVRAdapter::CertificateInvalid) {
        printMessage(
            QStringLiteral("The file %1 is not a valid certificate").arg(m_certificatePath), true,
            true, Error);
        return 1;
    }

    QString answer;
    if (!ask(QStringLiteral("Enter private key path :"), true, answer)) {
        printMessage(kEndOfInput, true, true, Error);
        return 1;
    }
    m_privateKeyPath = answer.trimmed();
    if (m_privateKeyPath.isEmpty() || !QFileInfo::exists(m_privateKeyPath))
        return missing(m_privateKeyPath);
    m_privateKeyPath = QFileInfo(m_privateKeyPath).absoluteFilePath();

    if (!ask(QStringLiteral("Does private key has an associated password(yes/no) :"), true,
             answer)) {
        printMessage(kEndOfInput, true, true, Error);
        return 1;
    }
    // Any answer containing "yes" in either letter case counts. A plain "y", "no" or an empty line
    // means no password, and the pair is then checked with an empty one.
    if (answer.contains(QLatin1String("yes"), Qt::CaseInsensitive)) {
        if (!ask(QStringLiteral("Enter private key password :"), false, answer)) {
            printMessage(kEndOfInput, true, true, Error);
            return 1;
        }
        // White space at either end is dropped. The trimmed copy may share its buffer with answer;
        // wiping answer then detaches it and leaves the member intact.
        m_privateKeyPassword = answer.trimmed();
        wipe(answer);
    }

    // Only CertificateUsable lets the pair through, so a wrong password ends here with the same
    // message as a foreign key.
    if (CKVRAdapter::checkClientCertificate(m_certificatePath, m_privateKeyPath,
                                            m_privateKeyPassword) !=
        CKVRAdapter::CertificateUsable) {
        printMessage(QStringLiteral("The private key %1 does not match the certificate")
                         .arg(m_privateKeyPath),
                     true, true, Error);
        wipe(m_privateKeyPassword);
        return 1;
    }
    const int result = addCertificate();
    // Not earlier: addCertificate() reads the member both for the login test and for the save.
    wipe(m_privateKeyPassword);
    return result;
}

// The login test runs before the save, so a failed login leaves nothing stored. The result starts
// at 1 and only the last branch, reached when both calls succeeded, sets it to 0.
int CAddCertificateCommandExecutor::addCertificate()
{
    ZUVO_LOG_INFO(QStringLiteral("Adding the certificate"));
    QString message;
    int result = 1;
    if (!m_kvrAdapter->isCertificateLoginReachable(m_certificatePath, m_privateKeyPath,
                                                   m_privateKeyPassword)) {
        message = QStringLiteral("Vexa connection was unsuccessful. Try again or verify Vexa is in "
                                 "CAC mode and that this certificate has been imported");
    } else if (m_kvrAdapter->saveCertificate(m_certificatePath, m_privateKeyPath,
                                             m_privateKeyPassword) != 0) {
        message = QStringLiteral("Error while saving certificate to database.");
    } else {
        message = QStringLiteral("Successfully connected to Vexa. Use the command zuvo "
                                 "-clearcertificate to clear stored Vexa certificate.");
        result = 0;
    }
    // Shown whatever the console flags say: the operator waits at the terminal for it.
    CGlobal::printToConsole(message, true);
    // The same text goes to the log; none of the three messages carries a path or the password.
    ZUVO_LOG_INFO(message);
    return result;
}
