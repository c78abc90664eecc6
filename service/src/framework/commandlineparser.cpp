/*
 * Turns one command line into a checked CCommand. Both parse overloads end in parseSingleCommand,
 * which splits off the command word, looks up its index and lets a new command object check its
 * own parameters. That object is kept as the parser's state, and getCommand hands out its record,
 * so ask for the record only after a parse that returned true.
 */
#include "commandlineparser.h"

#include "logger.h"
#include "secretmask.h"

// CCommand keeps the bare pointer it is given, so the metadata object must outlive the commands
// built here.
CCommandLineParser::CCommandLineParser(MetadataInterface* metadata) : m_metadata(metadata)
{
    fillCommandTable(m_commandTable);
}

CCommandLineParser::~CCommandLineParser()
{
    m_commandTable.clear();
}

// Keys are upper case and carry no leading sign, because the word is brought into that form before
// the lookup; a lower-case key would never match. Recovery, ScheduledDeploy and VexaQueuedUpdate
// have no word, so a command line cannot reach them.
void CCommandLineParser::fillCommandTable(QHash<QString, int>& table)
{
    table.insert(QStringLiteral("HELP"), CCommand::Help);
    table.insert(QStringLiteral("?"), CCommand::Help);
    table.insert(QStringLiteral("STATUS"), CCommand::Status);
    table.insert(QStringLiteral("STAGE"), CCommand::Stage);
    table.insert(QStringLiteral("DEPLOY"), CCommand::Deploy);
    table.insert(QStringLiteral("DEPLOYREBOOT"), CCommand::DeployReboot);
    table.insert(QStringLiteral("SET"), CCommand::Set);
    table.insert(QStringLiteral("IMPORTCONFIG"), CCommand::ImportConfig);
    table.insert(QStringLiteral("EXPORTCONFIG"), CCommand::ExportConfig);
    table.insert(QStringLiteral("REGISTER"), CCommand::Register);
    table.insert(QStringLiteral("DEREGISTER"), CCommand::Deregister);
    table.insert(QStringLiteral("CLEARSTAGING"), CCommand::ClearStaging);
    table.insert(QStringLiteral("ACTIVATE"), CCommand::Activate);
    table.insert(QStringLiteral("STOP"), CCommand::Stop);
    table.insert(QStringLiteral("START"), CCommand::Start);
    table.insert(QStringLiteral("VERSION"), CCommand::Version);
    table.insert(QStringLiteral("DEPLOYFINISH"), CCommand::DeployFinish);
    table.insert(QStringLiteral("VERIFY"), CCommand::Verify);
    table.insert(QStringLiteral("ISSELFUPDATE"), CCommand::IsSelfUpdate);
    table.insert(QStringLiteral("CONFIGURE"), CCommand::Configure);
    table.insert(QStringLiteral("IMPORTKEYS"), CCommand::ImportKeys);
    table.insert(QStringLiteral("IMPORTCONFIGFROMTRV"), CCommand::ImportConfigFromTrv);
    table.insert(QStringLiteral("CLEARVEXACREDS"), CCommand::ClearVexaCreds);
    table.insert(QStringLiteral("ADDCERTIFICATE"), CCommand::AddCertificate);
    table.insert(QStringLiteral("CLEARCERTIFICATE"), CCommand::ClearCertificate);
}

bool CCommandLineParser::parse(const QString& text)
{
    // Every blank splits, so a value that holds one arrives in pieces; pass a list to keep it
    // whole.
    return parse(text.split(QLatin1Char(' ')));
}

bool CCommandLineParser::parse(const QStringList& arguments)
{
    const QString text = arguments.join(QLatin1Char(' '));
    ZUVO_LOG_DEBUG(
        QStringLiteral("Command without EXE name: %1").arg(CSecretMask::maskArguments(arguments)));
    // A non-empty text also guarantees at least one argument, which parseSingleCommand needs for
    // first().
    if (text.isEmpty()) {
        ZUVO_LOG_INFO(QStringLiteral("No command provided"));
        return false;
    }
    return parseSingleCommand(text, arguments);
}

bool CCommandLineParser::parseSingleCommand(const QString& text, const QStringList& arguments)
{
    static const QString kFalseStatus =
        QStringLiteral("at the end of the parseSingleCommand status is false");
    if (!text.startsWith(QLatin1Char('-')) && !text.startsWith(QLatin1Char('/'))) {
        ZUVO_LOG_INFO(
            QStringLiteral("Command %1 is invalid").arg(CSecretMask::maskArguments(arguments)));
        ZUVO_LOG_INFO(kFalseStatus);
        return false;
    }

    // The line's first blank lies in the first argument or right after it: the word is the
    // first argument up to that blank, the rest of the arguments are the parameters.
    const QString& first = arguments.first();
    // For the arguments "-set a=b" and "c=d" the blank is at 4, so the word is "-set" and the
    // parameters are "a=b" and "c=d".
    const int blank = first.indexOf(QLatin1Char(' '));
    QString word = blank < 0 ? first : first.left(blank);
    QStringList parameters = arguments.mid(1);
    if (blank >= 0)
        parameters.prepend(first.mid(blank + 1));
    // Just one sign is dropped: "-set" becomes "SET", while "--set" becomes "-SET" and is not
    // found.
    word = word.mid(1).trimmed().toUpper();

    const auto found = m_commandTable.constFind(word);
    if (found == m_commandTable.constEnd()) {
        ZUVO_LOG_INFO(QStringLiteral("Command %1 is invalid").arg(CSecretMask::maskText(word)));
        ZUVO_LOG_INFO(kFalseStatus);
        return false;
    }
    // A fresh command object for each line: the argument list it keeps for masking is part of
    // its construction.
    m_command.reset(new CCommand(found.value(), word, parameters, m_metadata));
    // The refused object stays in m_command, but its record has no command_name, and getCommand
    // goes by that.
    if (!m_command->validateParameters()) {
        ZUVO_LOG_INFO(kFalseStatus);
        return false;
    }
    return true;
}

HSharedPtr CCommandLineParser::getCommand() const
{
    if (!m_command)
        return HSharedPtr();
    // The name test is what tells an accepted command from a refused one; callers get a null
    // pointer for the latter and must check for it.
    const HSharedPtr record = m_command->commandIntent();
    if (!record || !record->hasMember(QStringLiteral("command_name")))
        return HSharedPtr();
    return record;
}
