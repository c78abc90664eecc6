/*
 * Prints the version command's notice line and then the help text, which is read from disk on each
 * run.
 */
#include "helpcommandexecutor.h"

#include "global.h"
#include "globalconstants.h"
#include "versioncommandexecutor.h"

const char* const CHelpCommandExecutor::kHelpFile = "../data/OnDemandHelp.txt";

namespace
{
// Printed only: the help text is long and says nothing about what the agent did.
constexpr int kPrintOnly = 3;
} // namespace

CHelpCommandExecutor::CHelpCommandExecutor(bool serviceMode, bool quiet,
                                           MetadataInterface* metadata)
    : CCommandExecutor(serviceMode, quiet, metadata)
{
}

int CHelpCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 0;
    // Printed before the file is read, so the notice appears even when the help text cannot be
    // loaded.
    printMessage(QString::fromLatin1(CVersionCommandExecutor::kNoticeLine), true, true, Information,
                 0);
    const QString file = QString::fromLatin1(kHelpFile);
    QString text;
    // The relative part steps out of the program directory: /opt/zuvo/bin leads to
    // /opt/zuvo/bin/../data/OnDemandHelp.txt.
    if (CGlobal::readTextFile(text, g_appDir.absolutePath() + QLatin1Char('/') + file)) {
        printMessage(text, false, true, kPrintOnly, 0);
        return 0;
    }
    printMessage(QStringLiteral("Failed to read the %1 content").arg(file), true, true, Information,
                 0);
    return 1;
}

bool CHelpCommandExecutor::isCommandAllowed()
{
    return true;
}
