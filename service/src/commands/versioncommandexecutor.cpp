/*
 * Prints the agent's version through printMessage and returns 0: the bare version in the short
 * form, otherwise the notice line followed by the product name with the version.
 */
#include "versioncommandexecutor.h"

const char* const CVersionCommandExecutor::kNoticeLine =
    "Command-line interface of the server update agent. Copyright (c) 2026 the zuvo developers.";
const char* const CVersionCommandExecutor::kProductName = "Integrated Kelvane Tools";
// The trailing dot belongs to the text, so the short form prints "4.6.0." with it.
const char* const CVersionCommandExecutor::kVersion = "4.6.0.";

CVersionCommandExecutor::CVersionCommandExecutor(bool serviceMode, bool quiet,
                                                 MetadataInterface* metadata, bool shortForm)
    : CCommandExecutor(serviceMode, quiet, metadata), m_shortForm(shortForm)
{
}

int CVersionCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 0;
    if (m_shortForm) {
        printMessage(QString::fromLatin1(kVersion), true, true, Information, 0);
    } else {
        printMessage(QString::fromLatin1(kNoticeLine), true, true, Information, 0);
        printMessage(QStringLiteral("%1 version %2")
                         .arg(QString::fromLatin1(kProductName), QString::fromLatin1(kVersion)),
                     true, true, Information, 0);
    }
    return 0;
}

bool CVersionCommandExecutor::isCommandAllowed()
{
    // No mode or state is tested, so the early return in execute() is not taken here.
    return true;
}
