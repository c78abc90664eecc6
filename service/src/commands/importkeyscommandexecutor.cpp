/*
 * Imports package-signing public keys from a directory the caller names. execute() starts with
 * isCommandAllowed(), which both judges the request and stores the directory in m_keyDirectory.
 * Only then does it hand that directory to the security utility and turn the result into a console
 * message, so the import relies on the gate having run first.
 */
#include "importkeyscommandexecutor.h"

#include "metadatainterface.h"
#include "securityutilitylinux.h"

#include <QFileInfo>

CImportKeysCommandExecutor::CImportKeysCommandExecutor(
    bool serviceMode, bool quiet, MetadataInterface* metadata, CKVRInterface* kvrInterface,
    QSharedPointer<CSecurityUtilityLinux> securityUtility, const HIntentList& parameters)
    : CCommandExecutor(serviceMode, quiet, metadata), m_kvrInterface(kvrInterface),
      m_parameterList(parameters), m_securityUtility(securityUtility)
{
}

CImportKeysCommandExecutor::~CImportKeysCommandExecutor() = default;

bool CImportKeysCommandExecutor::isCommandAllowed()
{
    bool allowed = false;
    for (const HSharedPtr& parameter : m_parameterList) {
        if (!parameter)
            continue;
        bool ok = false;
        // An empty value is skipped and a later one replaces an earlier one: "/a", "", "/b" leaves
        // "/b".
        const QString value = parameter->getString(QStringLiteral("parameter_value"), ok);
        if (!value.isEmpty()) {
            m_keyDirectory = value;
            allowed = true;
        }
    }
    // A file named here would leave the keys of whatever directory the process is in.
    if (allowed && !QFileInfo(m_keyDirectory).isDir())
        allowed = false;
    const QString status =
        m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    // Tested even when no usable directory was named, so a running installation is reported in
    // either case.
    if (status.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0) {
        printMessage(QStringLiteral("The Import of public keys has failed since the status is "
                                    "Installing."));
        allowed = false;
    }
    return allowed;
}

int CImportKeysCommandExecutor::execute()
{
    // A null utility is refused like a bad request, before it could be dereferenced.
    if (!isCommandAllowed() || !m_securityUtility) {
        printMessage(QStringLiteral("The Import of public keys has failed. The command was not "
                                    "structured correctly."));
        return 1;
    }
    const int result = m_securityUtility->copyPublicKeyTarball(m_keyDirectory, true);
    if (result == 0) {
        printMessage(QStringLiteral("The Import of the public keys has been successfully done."));
        return 0;
    }
    printMessage(QStringLiteral("The Import of public keys has failed. Check Logs for more "
                                "details."));
    return result;
}
