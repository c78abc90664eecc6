// The command line to one command: the word with its prefix and letter case, the refusals and
// what the parser logs of them.
#include "commandlineparser.h"

#include "servicetestsupport.h"

#include <gtest/gtest.h>

using servicetest::agentLog;
using servicetest::countInLog;

namespace
{

// Index of the parsed command; 0 when the line is refused.
int parsedIndex(const QStringList& arguments)
{
    CCommandLineParser parser(nullptr);
    ::testing::internal::CaptureStdout();
    const bool parsed = parser.parse(arguments);
    ::testing::internal::GetCapturedStdout();
    const HSharedPtr record = parser.getCommand();
    if (!parsed)
        return 0;
    EXPECT_TRUE(record) << "a parsed line has its record";
    bool ok = false;
    return record ? int(record->getLongLong("command_index", ok)) : -1;
}

} // namespace

TEST(CommandLineParser, FindsTheWordWithEitherPrefixInAnyCaseAndRefusesTheRest)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const struct {
        QStringList arguments;
        int index;
    } cases[] = {
        {{"/status"}, 2},
        {{"-STATUS"}, 2},
        {{"/StAtUs"}, 2},
        {{"/?"}, 1},
        {{"-?"}, 1},
        {{"/help"}, 1},
        {{"/version short"}, 15},
        {{"/version", "short"}, 15},
        {{"-clearcertificate"}, 28},
        {{"status"}, 0},   // no prefix
        {{"-"}, 0},        // an empty word
        {{""}, 0},         // nothing at all
        {{"--silent"}, 0}, // the word SILENT
        {{"/nosuchcommand"}, 0},
        {{"/help extra"}, 0},   // HELP takes no parameters
        {{"/version long"}, 0}, // VERSION takes only "short"
        {{"/ status"}, 0},      // the word is what precedes the first blank
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsedIndex(c.arguments), c.index) << c.arguments.join('|').toStdString();
    // The internal indexes have no word.
    QHash<QString, int> table;
    CCommandLineParser::fillCommandTable(table);
    EXPECT_EQ(table.size(), 25);
    for (int internal : {18, 21, 24, 25})
        EXPECT_FALSE(table.values().contains(internal)) << internal;
}

TEST(CommandLineParser, LogsItsRefusalsWithTheSecretsMasked)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    EXPECT_EQ(parsedIndex({"status VEXAPASSWORD=Qz9 Kw7x"}), 0);
    EXPECT_EQ(countInLog("Command status VEXAPASSWORD=<********> is invalid"), 1);
    EXPECT_EQ(parsedIndex({""}), 0);
    EXPECT_EQ(countInLog("No command provided"), 1);
    EXPECT_EQ(parsedIndex({"/nosuch VEXAPASSWORD=Vv8mm"}), 0);
    EXPECT_EQ(countInLog("Command NOSUCH is invalid"), 1);
    EXPECT_EQ(countInLog("at the end of the parseSingleCommand status is false"), 2);
    for (const char* part : {"Qz9", "Kw7x", "Vv8mm"})
        EXPECT_FALSE(agentLog().contains(part)) << part << agentLog().toStdString();
}

// The parameter text is the rest of the line with only its two ends trimmed: blanks inside a
// value (a file name given in quotes) reach the command unchanged.
TEST(CommandLineParser, KeepsTheBlanksInsideTheParameterText)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QDir().mkpath("/opt/zuvo/tmp/two  blanks");
    const struct {
        QStringList arguments;
        QString fileName;
    } cases[] = {
        {{"/exportconfig", "/opt/zuvo/tmp/two  blanks/a b.cfg"},
         "/opt/zuvo/tmp/two  blanks/a b.cfg"},
        {{"-EXPORTCONFIG   /opt/zuvo/tmp/two  blanks/c.cfg  "}, "/opt/zuvo/tmp/two  blanks/c.cfg"},
        {{"/exportconfig", "", "x.cfg"}, "x.cfg"},
    };
    for (const auto& c : cases) {
        CCommandLineParser parser(nullptr);
        ASSERT_TRUE(parser.parse(c.arguments)) << c.arguments.join('|').toStdString();
        bool ok = false;
        const HSharedPtr parameters = parser.getCommand()->getHIntent("parameters", ok);
        ASSERT_TRUE(parameters);
        const HIntentList list = parameters->getHIntentList("parameter", ok);
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list.first()->getString("parameter_value", ok), c.fileName);
    }
}
