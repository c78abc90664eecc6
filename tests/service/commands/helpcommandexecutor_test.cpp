// HELP and VERSION as the operator sees them: the console lines and the result, the log, a
// help file that is missing, and the installed help's command forms as the command line takes
// them.
#include "helpcommandexecutor.h"
#include "optionrules.h"

#include "commandlineparser.h"
#include "globalconstants.h"
#include "helpforms.h"
#include "sandboxtest.h"
#include "servicetestsupport.h"
#include "versioncommandexecutor.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using servicetest::countInLog;

namespace
{

// Taken from the executor's own constant, so the tests follow a change of its wording.
const QString kNotice = QString::fromLatin1(CVersionCommandExecutor::kNoticeLine);

struct Output {
    int result;
    std::string printed;
};

// Returns the result together with everything the executor printed. A silenced run gives an empty
// string.
Output run(CCommandExecutor& executor)
{
    ::testing::internal::CaptureStdout();
    const int result = executor.execute();
    return {result, ::testing::internal::GetCapturedStdout()};
}

// A program directory with the help file in its "../data/".
class HelpFile
{
public:
    // A null text sets up the directories without a help file, for the case where it is missing.
    // The program directory becomes "bin" under the temporary root, so "../data/" leads to the
    // file written here.
    explicit HelpFile(const QByteArray* text)
    {
        m_saved = g_appDir;
        QDir(m_root.path()).mkpath(QStringLiteral("bin"));
        if (text)
            zuvotest::writeFile(m_root.path() + "/data/OnDemandHelp.txt", *text);
        g_appDir = QDir(m_root.path() + "/bin");
    }
    // The body runs before the members are destroyed, so g_appDir is set back before the temporary
    // directory it points into is deleted.
    ~HelpFile() { g_appDir = m_saved; }

private:
    QTemporaryDir m_root;
    QDir m_saved;
};

struct Parsed {
    bool valid = false;
    QStringList recorded; // NAME=value, in order
};

// Runs a command line through the real parser and lists what it recorded, with the console output
// dropped. The line is split at single blanks, so no value may contain one. If the parser has no
// command, the list stays empty.
Parsed parsed(const QString& line)
{
    CCommandLineParser parser(nullptr);
    ::testing::internal::CaptureStdout();
    Parsed p;
    p.valid = parser.parse(line.split(QLatin1Char(' ')));
    ::testing::internal::GetCapturedStdout();
    bool ok = false;
    const HSharedPtr command = parser.getCommand();
    const HSharedPtr holder =
        command ? command->getHIntent(QStringLiteral("parameters"), ok) : HSharedPtr();
    if (holder)
        for (const HSharedPtr& r : holder->getHIntentList(QStringLiteral("parameter"), ok))
            p.recorded << r->getString(QStringLiteral("parameter_name"), ok) + '=' +
                              r->getString(QStringLiteral("parameter_value"), ok);
    return p;
}

} // namespace

TEST(HelpCommandExecutor, PrintsNoticeAndTheFileUnchanged)
{
    cryptotest::startLogging();
    // Leading blanks, a tab and a double blank are in the text so that any trimming or
    // reformatting would show.
    const QByteArray text = "Usage:\n  -help    this text\n\tindented  twice\n";
    HelpFile file(&text);
    CHelpCommandExecutor help(false, false, nullptr);
    EXPECT_TRUE(help.isCommandAllowed());
    const Output out = run(help);
    EXPECT_EQ(out.result, 0);
    // The file's text already ends in a line break; the command adds one more after it.
    EXPECT_EQ(out.printed, (kNotice + "\n").toStdString() + text.toStdString() + "\n");
    EXPECT_EQ(countInLog(kNotice), 1);
    // The help text itself is never logged.
    EXPECT_EQ(countInLog("indented  twice"), 0);
}

TEST(HelpCommandExecutor, MissingFileFailsAfterTheNotice)
{
    cryptotest::startLogging();
    HelpFile file(nullptr);
    CHelpCommandExecutor help(false, false, nullptr);
    const Output out = run(help);
    EXPECT_EQ(out.result, 1);
    // The notice comes first, so it is printed even though the file cannot be read.
    EXPECT_EQ(out.printed,
              (kNotice + "\nFailed to read the ../data/OnDemandHelp.txt content\n").toStdString());
    EXPECT_EQ(countInLog("Failed to read the ../data/OnDemandHelp.txt content"), 1);

    // Silenced: nothing on the console, the lines still logged.
    CHelpCommandExecutor quiet(false, true, nullptr);
    const Output silent = run(quiet);
    EXPECT_EQ(silent.result, 1);
    EXPECT_EQ(silent.printed, "");
    // The count runs over the whole test: one line from the first run and one from the silenced
    // run.
    EXPECT_EQ(countInLog("Failed to read the ../data/OnDemandHelp.txt content"), 2);
}

// The blank, line end or comma after the word matters: without it "-deployreboot" would pass for
// "-deploy", and "-importconfigfromtrv" for "-importconfig".
TEST(HelpCommandExecutor, InstalledHelpFileNamesEveryCommandWord)
{
    const QString text = helpforms::installedText();
    for (const char* word : {"help",
                             "?",
                             "status",
                             "stage",
                             "deploy",
                             "deployreboot",
                             "set",
                             "importconfig",
                             "exportconfig",
                             "register",
                             "deregister",
                             "clearstaging",
                             "activate",
                             "stop",
                             "start",
                             "version",
                             "deployfinish",
                             "verify",
                             "isselfupdate",
                             "configure",
                             "importkeys",
                             "importconfigfromtrv",
                             "clearvexacreds",
                             "addcertificate",
                             "clearcertificate"})
        EXPECT_TRUE(text.contains(QStringLiteral("-%1 ").arg(QLatin1String(word))) ||
                    text.contains(QStringLiteral("-%1\n").arg(QLatin1String(word))) ||
                    text.contains(QStringLiteral("-%1,").arg(QLatin1String(word))))
            << word;
}

TEST(VersionCommandExecutor, LongAndShortForms)
{
    cryptotest::startLogging();
    // The last argument selects the form: false prints the notice and the full sentence, true just
    // the number.
    CVersionCommandExecutor longForm(false, false, nullptr, false);
    EXPECT_TRUE(longForm.isCommandAllowed());
    const Output out = run(longForm);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, (kNotice + "\nIntegrated Kelvane Tools version 4.6.0.\n").toStdString());
    EXPECT_EQ(countInLog("Integrated Kelvane Tools version 4.6.0."), 1);

    CVersionCommandExecutor shortForm(false, false, nullptr, true);
    const Output brief = run(shortForm);
    EXPECT_EQ(brief.result, 0);
    // The dot at the end belongs to the version text itself, and no notice comes before it.
    EXPECT_EQ(brief.printed, "4.6.0.\n");

    // With the first flag set the console stays empty, but the line is still logged.
    CVersionCommandExecutor service(true, false, nullptr, false);
    const Output silent = run(service);
    EXPECT_EQ(silent.result, 0);
    EXPECT_EQ(silent.printed, "");
    // One line comes from the long form and one from this run, so the short form did not log the
    // sentence.
    EXPECT_EQ(countInLog("Integrated Kelvane Tools version 4.6.0."), 2);
}

// SET's options in the help are the ones a user may set: none of the internal ones SET refuses.
TEST(HelpCommandExecutor, InstalledHelpFileOffersOnlyPublicSetOptions)
{
    const QString text = helpforms::installedText();
    // Finds the first "Options:" after the SET form. If that form is missing, the inner search
    // gives -1, the outer one then starts at the last character and fails as well, and the ASSERT
    // below stops the test.
    const int from = text.indexOf("Options:", text.indexOf("-set <OPTION>"));
    ASSERT_GE(from, 0);
    // Cuts the text at the next line that begins with two blanks and a dash, where the next
    // command starts, so that the words of other commands are not taken for SET options.
    const QString options = text.mid(from, text.indexOf("\n  -", from) - from);
    COptionRules::OptionTable publicOptions, internalOptions;
    COptionRules::fillOptionTable(publicOptions, internalOptions);
    QStringList offered;
    // Takes words of at least four capitals, which fits MODE, while shorter capitals and ordinary
    // words in the descriptions are passed over.
    QRegularExpressionMatchIterator words =
        QRegularExpression(QStringLiteral("\\b[A-Z]{4,}\\b")).globalMatch(options);
    while (words.hasNext())
        offered << words.next().captured();
    // A lower bound, so that a wrong cut or pattern cannot pass by finding no words at all.
    EXPECT_GE(offered.size(), 18);
    for (const QString& word : offered)
        EXPECT_TRUE(publicOptions.contains(word)) << word.toStdString() << " is no public option";
}

// Every command line of the installed help runs as printed: its form, with real values and with
// or without its optional parts, passes the command line's checks, and records what the form
// says (a file named where the help shows <file> is the FILENAME, not a text around it).
TEST(HelpCommandExecutor, EveryFormTheHelpShowsPassesTheCommandLineChecks)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.dat"));
    zuvotest::writeFile(file, "[<MODE>]\nAutoStage\n");
    // The placeholders and what is put in for them. OPTION and value have two entries each because
    // the SET form repeats the pair: the first gives MODE=AutoStage, the second
    // POLLINGINTERVALINMINUTES=30.
    const QHash<QString, QStringList> values{
        {"<name>", {"zuvo"}},
        {"<password>", {"zuvo-pass"}},
        {"<file>", {file}},
        {"<directory>", {dir.path()}},
        {"<types>", {"BIOS,LOCALSTORAGE"}},
        {"<OPTION>", {"MODE", "POLLINGINTERVALINMINUTES"}},
        {"<value>", {"AutoStage", "30"}},
    };
    const QString text = helpforms::installedText();
    // The help writes the three credential parameters out once and refers to them elsewhere as
    // "Vexa credentials". This is the text that the short form stands for.
    const QString credentials = helpforms::credentialsForm(text);
    ASSERT_FALSE(credentials.isEmpty());
    const QStringList creds{"VEXAUSERNAME=zuvo", "VEXAPASSWORD=zuvo-pass",
                            "VEXACERTIFICATE=" + file};
    // form as printed | what its fullest instance records
    const struct {
        QString form;
        // Expected in the order of the command line. A bare file name is recorded as FILENAME and
        // "dir=" as IMPORTKEYS. A plain word has an empty value, and its name is in capitals
        // except for "short".
        QStringList recorded;
    } cases[] = {
        {"-help", {}},
        {"-?", {}},
        {"-version [short]", {"short="}},
        {"-status [serversettings] [VEXAUSERNAME=<name> [VEXAPASSWORD=<password>]] "
         "[VEXACERTIFICATE=<file>]",
         QStringList{"SERVERSETTINGS="} + creds},
        {"-stage [Vexa credentials]", creds},
        {"-deploy [offlinehighsecurity] [noautoverify] [Vexa credentials]",
         QStringList{"OFFLINEHIGHSECURITY=", "NOAUTOVERIFY="} + creds},
        {"-deployreboot [noautoverify] [Vexa credentials]", QStringList{"NOAUTOVERIFY="} + creds},
        {"-verify [force] [Vexa credentials]", QStringList{"FORCE="} + creds},
        {"-set <OPTION>=<value> [<OPTION>=<value> ...]",
         {"MODE=AutoStage", "POLLINGINTERVALINMINUTES=30"}},
        {"-importconfig <file>", {"FILENAME=" + file}},
        {"-exportconfig [<file>]", {"FILENAME=" + file}},
        {"-importconfigfromtrv", {}},
        {"-importkeys dir=<directory>", {"IMPORTKEYS=" + dir.path()}},
        {"-configure OPTIONS=<types> [serversettings] [stage]",
         {"OPTIONS=BIOS,LOCALSTORAGE", "SERVERSETTINGS=", "STAGE="}},
        {"-register", {}},
        {"-deregister", {}},
        {"-clearstaging [VEXAUSERNAME=<name> [VEXAPASSWORD=<password>]]",
         {"VEXAUSERNAME=zuvo", "VEXAPASSWORD=zuvo-pass"}},
        {"-activate [force] [Vexa credentials]", QStringList{"FORCE="} + creds},
        {"-deployfinish", {}},
        {"-isselfupdate", {}},
        {"-start [Vexa credentials]", creds},
        {"-stop [Vexa credentials]", creds},
        {"-clearvexacreds", {}},
        {"-addcertificate <file>", {"FILENAME=" + file}},
        {"-clearcertificate", {}},
    };
    QStringList shown = helpforms::forms(text);
    QStringList covered;
    for (const auto& c : cases)
        covered << c.form;
    // Both lists are sorted, so the order in the help does not matter. A form added to the help
    // without a row here fails, and so does a row whose form has left the help.
    shown.sort();
    covered.sort();
    EXPECT_EQ(shown.join('\n').toStdString(), covered.join('\n').toStdString())
        << "the help's forms and the table's differ";
    for (const auto& c : cases) {
        // The fullest instance fills in each optional part: "-version [short]" becomes "-version
        // short".
        const QString fullest = helpforms::instanceOf(c.form, credentials, true, values);
        const Parsed full = parsed(fullest);
        EXPECT_TRUE(full.valid) << fullest.toStdString();
        EXPECT_EQ(full.recorded.join(' ').toStdString(), c.recorded.join(' ').toStdString())
            << fullest.toStdString();
        // The same form without its optional parts, here plain "-version". It has to be accepted,
        // but what it records is not compared.
        const QString plainest = helpforms::instanceOf(c.form, credentials, false, values);
        EXPECT_TRUE(parsed(plainest).valid) << plainest.toStdString();
    }
}

// Every parameter the command line takes after a command word is one that command's help entry
// names: a probe of each parameter word that passes the checks is looked up in the entry. Taken
// but kept out of the help: simulate (read by nothing) and zuvoreturncode (the agent's own, for
// the run after its update). The file commands take any text as their file.
TEST(HelpCommandExecutor, EveryParameterACommandTakesIsInItsHelpEntry)
{
    ZUVO_REQUIRE_SANDBOX();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("cert.pem"));
    zuvotest::writeFile(file, "x");
    // Each probe is tried alone after a command word. Those with a value carry a usable one, so
    // that a refusal is due to the parameter and not to a bad file or directory.
    const QStringList probes{"serversettings",
                             "simulate",
                             "offlinehighsecurity",
                             "noautoverify",
                             "force",
                             "stage",
                             "short",
                             "VEXAUSERNAME=zuvo",
                             "VEXAPASSWORD=zuvo-pass",
                             "VEXACERTIFICATE=" + file,
                             "OPTIONS=BIOS",
                             "dir=" + dir.path(),
                             "zuvoreturncode=0"};
    const QStringList unshown{"simulate", "zuvoreturncode"};
    const QString text = helpforms::installedText();
    const QString credentials = helpforms::credentialsForm(text);
    int found = 0;
    for (const QString& form : helpforms::forms(text)) {
        const QString word = form.section(QLatin1Char(' '), 0, 0);
        const QString argument = form.section(QLatin1Char(' '), 1);
        // These commands would accept each probe as a file name, and the test would then look for
        // words their entries have no reason to name.
        if (argument == QLatin1String("<file>") || argument == QLatin1String("[<file>]"))
            continue;
        QString entry = helpforms::entryOf(text, word);
        // An entry that just refers to the credentials does not name them, so the reference is
        // replaced by the written-out form before the search.
        entry.replace(QStringLiteral("Vexa credentials"), credentials);
        for (const QString& probe : probes) {
            const QString name = probe.section(QLatin1Char('='), 0, 0);
            // A probe the parser refuses after this word is not a parameter of the command and
            // needs no mention in its entry.
            if (unshown.contains(name) || !parsed(word + ' ' + probe).valid)
                continue;
            ++found;
            // The word boundaries keep a name from being found inside a longer word, such as
            // "force" in "enforced". Case is ignored because the help and the probes may write a
            // name differently.
            const QRegularExpression named("\\b" + name + "\\b",
                                           QRegularExpression::CaseInsensitiveOption);
            EXPECT_TRUE(entry.contains(named))
                << word.toStdString() << " takes " << name.toStdString()
                << ", which its help entry does not name:\n"
                << entry.toStdString();
        }
    }
    // A lower bound on the accepted probes: if the parser refused them all, the loop would check
    // nothing and still pass.
    EXPECT_GE(found, 30);
}
