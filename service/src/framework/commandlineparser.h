// The on-demand command line (the arguments after the program path) to one CCommand: the
// command word, one leading "-" or "/" and any letter case, is looked up in the command-word
// table; the rest of the line is the command's parameter text, which the command checks.
//
// The parser refuses by result only (false, with its reasons logged); it prints nothing.
#pragma once

#include "command.h"
#include "hintent.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>

class MetadataInterface;

class CCommandLineParser
{
public:
    explicit CCommandLineParser(MetadataInterface* metadata);
    ~CCommandLineParser();
    CCommandLineParser(const CCommandLineParser&) = delete;
    CCommandLineParser& operator=(const CCommandLineParser&) = delete;

    // True when a command was recognised and its options are valid.
    bool parse(const QString& text);
    // The same for the arguments as the program received them (joined by one blank): a secret
    // is masked in the log per argument, so a password holding a blank is masked whole.
    bool parse(const QStringList& arguments);

    // The command's record when it holds command_name; null otherwise.
    HSharedPtr getCommand() const;

    // Word (upper case) to command index; the internal indexes 18, 21 and 25 have no word.
    static void fillCommandTable(QHash<QString, int>& table);

private:
    bool parseSingleCommand(const QString& text, const QStringList& arguments);

    MetadataInterface* m_metadata;
    std::unique_ptr<CCommand> m_command;
    QHash<QString, int> m_commandTable;
};
