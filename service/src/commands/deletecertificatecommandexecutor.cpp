/*
 * Clears the stored Vexa certificate details through the adapter, provided the deploy status
 * allows it. execute() asks isCommandAllowed() first, which reads RequestStatus from the Settings
 * metadata and judges it with the credentials command's isRequestInProgress() rather than a test
 * of its own. The adapter is touched only after that check has passed, so a refusal leaves the
 * database as it was.
 */
#include "deletecertificatecommandexecutor.h"

#include "clearvexacredscommandexecutor.h"
#include "kvradapter.h"
#include "metadatainterface.h"

namespace
{
constexpr int kRefused = 15;
} // namespace

CDeleteCertificateCommandExecutor::CDeleteCertificateCommandExecutor(bool serviceMode, bool quiet,
                                                                     MetadataInterface* metadata,
                                                                     CKVRAdapter* adapter)
    : CCommandExecutor(serviceMode, quiet, metadata), m_kvrAdapter(adapter)
{
}

CDeleteCertificateCommandExecutor::~CDeleteCertificateCommandExecutor() = default;

bool CDeleteCertificateCommandExecutor::isCommandAllowed()
{
    const QString status =
        m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    if (!CClearVEXACredsCommandExecutor::isRequestInProgress(status))
        return true;
    printMessage(QStringLiteral("Current deploy status is %1. Vexa certificates cannot be cleared "
                                "in this state")
                     .arg(status));
    return false;
}

int CDeleteCertificateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return kRefused;
    // A null adapter short-circuits into the failure path below, so it gives the same message and
    // the same result 1 as a clear that failed.
    if (m_kvrAdapter && m_kvrAdapter->clearCertificateInDB() == 0) {
        printMessage(QStringLiteral("Removed Vexa certificate details from database."));
        return 0;
    }
    printMessage(QStringLiteral("Unable to remove Vexa certificate details from database."));
    return 1;
}
