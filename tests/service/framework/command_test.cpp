// The command record and the per-command parameter checks: what each command word accepts,
// what it records, what it prints and logs.
#include "command.h"

#include "loggertestsupport.h"
#include "servicetestsupport.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

using servicetest::countInLog;

namespace
{

// Runs tables of command texts through CCommand and compares verdict, console output, recorded
// parameters and log lines. The path is the same for nearly every row: runCommand builds and
// validates a command, parametersOf flattens its recorded parameters into this struct, and the
// test compares the resulting Outcome with the row. Equality covers name, value and index, so
// whole lists can be compared with ==. Tests that count log lines start logging first, and since
// the log grows from row to row they count either a difference or a known total.
struct Parameter {
    QString name;
    QString value;
    qlonglong index;
    bool operator==(const Parameter& o) const
    {
        return name == o.name && value == o.value && index == o.index;
    }
};

// Lets gtest print a failed comparison readably, for example as MODE=autostage@2.
std::ostream& operator<<(std::ostream& os, const Parameter& p)
{
    return os << p.name.toStdString() << "=" << p.value.toStdString() << "@" << p.index;
}

// Keeps the recorded order and any duplicates, so both count when lists are compared. The ok flags
// are not looked at; a wrong or missing member is left to show up as an unequal value.
QList<Parameter> parametersOf(const CCommand& command)
{
    QList<Parameter> out;
    bool ok = false;
    for (const HSharedPtr& p : command.parametersIntent()->getHIntentList("parameter", ok))
        out.append({p->getString("parameter_name", ok), p->getString("parameter_value", ok),
                    p->getLongLong("parameter_index", ok)});
    return out;
}

// Holds what is still needed after runCommand returns, since the CCommand itself is local to that
// function.
struct Outcome {
    bool valid = false;
    QString out;
    QList<Parameter> parameters;
    HSharedPtr record;
};

// Capturing begins before construction, so text printed by the constructor would count as well. It
// ends right after validation, so reading the parameters and the record cannot add to the captured
// text.
Outcome runCommand(int index, const QString& word, const QString& text)
{
    Outcome o;
    ::testing::internal::CaptureStdout();
    CCommand command(index, word, text, nullptr);
    o.valid = command.validateParameters();
    o.out = QString::fromStdString(::testing::internal::GetCapturedStdout());
    o.parameters = parametersOf(command);
    o.record = command.commandIntent();
    return o;
}

// Goes by the ok flag rather than by the text. The tables expect the name to be present exactly
// when validation passed, which makes it the mark of an accepted command.
bool hasCommandName(const HSharedPtr& record)
{
    bool ok = false;
    record->getString("command_name", ok);
    return ok;
}

} // namespace

// Recorded names are in upper case, while values may be normalised: "yes" becomes "True", a
// leading tab is dropped, and "software,ALL" is reduced to "ALL". The mode keeps the case it was
// typed in.
TEST(Command, SetChecksEachOptionValue)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const QString range1440 = "Invalid options: Value given is out of range (2-1440)";
    const QString range10 = "Invalid options: Value given is out of range (0-10)";
    const QString tooLong =
        "Invalid options: Maximum allowed length for rebootmessage is 256 characters";
    struct Case {
        QString text;
        bool valid;
        QString message; // printed and logged once; empty: nothing printed
        QList<Parameter> parameters;
    };
    // Limits are tested on both sides: 1440 passes and 1441 fails, 256 characters pass and 257
    // fail. Rows that are invalid without a message, such as a key with no equals sign, are
    // refused silently.
    const Case cases[] = {
        {"mode=autostage", true, "", {{"MODE", "autostage", 2}}},
        {"mode=manual",
         false,
         "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or "
         "AutoDeployReboot",
         {}},
        {"pollingintervalinminutes=1441", false, range1440, {}},
        // Low 32 bits are 5, which would pass.
        {"pollingintervalinminutes=4294967301", false, range1440, {}},
        {"pollingintervalinminutes=abc", false, range1440, {}},
        {"pollingintervalinminutes=", false, range1440, {}},
        {"pollingintervalinminutes=\t1440", true, "", {{"POLLINGINTERVALINMINUTES", "1440", 1}}},
        {"stageretrycount=abc", false, range10, {}},
        {"stageretrycount=-1", false, range10, {}},
        {"stageretrycount=11", false, range10, {}},
        {"stageretrycount=0", true, "", {{"STAGERETRYCOUNT", "0", 12}}},
        {"rebootmessage=" + QString(257, 'm'), false, tooLong, {}},
        {"rebootmessage=" + QString(256, 'm'), true, "", {{"REBOOTMESSAGE", QString(256, 'm'), 8}}},
        {"force=software,ALL", true, "", {{"FORCE", "ALL", 4}}},
        {"rebootallowed=yes", true, "", {{"REBOOTALLOWED", "True", 23}}},
        {"REQUESTSTATUS=Idle", false, "", {}},
        {"pollingintervalinminutes", false, "", {}},
        {"", false, "", {}},
        // The first bad value ends the check; what came before it stays recorded.
        {"mode=ondemand stageretrycount=11 mode=manual", false, range10, {{"MODE", "ondemand", 2}}},
        {"VEXAUSERNAME=u VEXAPASSWORD=a=b",
         true,
         "",
         {{"VEXAUSERNAME", "u", 25}, {"VEXAPASSWORD", "a=b", 26}}},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters so that the long rebootmessage rows do not flood a failure report.
        SCOPED_TRACE(c.text.left(60).toStdString());
        // Several rows share a message, four of them range1440, so the count is taken before the
        // run and must then grow by exactly one.
        const int logged = c.message.isEmpty() ? 0 : countInLog(c.message);
        const Outcome o = runCommand(6, "SET", c.text);
        EXPECT_EQ(o.valid, c.valid);
        EXPECT_EQ(o.out, c.message.isEmpty() ? QString() : c.message + "\n");
        if (!c.message.isEmpty()) {
            EXPECT_EQ(countInLog(c.message), logged + 1);
        }
        EXPECT_EQ(o.parameters, c.parameters);
        // The parameters alone do not show success: the row "mode=ondemand stageretrycount=11
        // mode=manual" is refused but still holds MODE.
        EXPECT_EQ(hasCommandName(o.record), c.valid);
        if (c.valid) {
            bool ok = false;
            EXPECT_EQ(o.record->getClassName(), "command");
            EXPECT_EQ(o.record->getString("command_name", ok), "SET");
            EXPECT_EQ(o.record->getLongLong("command_index", ok), 6);
            // Checks that the record embeds the same parameters that were read from the command
            // directly. Each valid row here has at least one, so the list exists.
            EXPECT_EQ(o.record->getHIntent("parameters", ok)->getListSize("parameter"),
                      c.parameters.size());
        }
    }
}

// Outside SET the recorded index is -1 in every row. Tokens are recorded as they are accepted, so
// a refused command may keep the ones before the bad token: "simulate bogus" is invalid but still
// holds SIMULATE.
TEST(Command, EachCommandAcceptsItsOwnParameters)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const QString keys = "/opt/zuvo/tmp/keys";
    const QString file = "/opt/zuvo/tmp/settings.cfg";
    // The import and certificate rows are accepted only for paths that exist, so the directory and
    // the file must be made before the table runs. Their counterparts name paths that are never
    // created.
    ASSERT_TRUE(QDir().mkpath(keys));
    zuvotest::writeFile(file, "x");
    struct Case {
        int index;
        QString word;
        QString text;
        bool valid;
        QList<Parameter> parameters;
    };
    // For DEPLOYFINISH the last token decides: "other zuvoreturncode=3" passes and
    // "zuvoreturncode=0 other" fails, though the latter keeps its recorded code. A value may be
    // kept or dropped by command: "simulate=1" records 1 for STAGE, "serversettings=x" records an
    // empty value for CONFIGURE. A trailing blank after a file name is trimmed.
    const Case cases[] = {
        {1, "HELP", "", true, {}},
        {1, "HELP", "x", false, {}},
        {2, "STATUS", "", true, {}},
        {2,
         "STATUS",
         "serversettings  VEXAUSERNAME=u",
         false,
         {{"SERVERSETTINGS", "", -1}, {"VEXAUSERNAME", "u", -1}}},
        {3, "STAGE", "simulate", true, {{"SIMULATE", "", -1}}},
        {3, "STAGE", "simulate=1", true, {{"SIMULATE", "1", -1}}},
        {3, "STAGE", "simulate simulate", true, {{"SIMULATE", "", -1}, {"SIMULATE", "", -1}}},
        {3, "STAGE", "simulate bogus", false, {{"SIMULATE", "", -1}}},
        {3, "STAGE", "VEXAPASSWORD=a=b", true, {{"VEXAPASSWORD", "a=b", -1}}},
        {4,
         "DEPLOY",
         "offlinehighsecurity noautoverify",
         true,
         {{"OFFLINEHIGHSECURITY", "", -1}, {"NOAUTOVERIFY", "", -1}}},
        {5, "DEPLOYREBOOT", "simulate", false, {}},
        {7, "IMPORTCONFIG", "/opt/zuvo/tmp/missing.cfg", false, {}},
        {7, "IMPORTCONFIG", "", false, {}},
        {7, "IMPORTCONFIG", file + " ", true, {{"FILENAME", file, -1}}},
        {11, "CLEARSTAGING", "VEXACERTIFICATE=c", false, {}},
        {12, "ACTIVATE", "force", true, {{"FORCE", "", -1}}},
        {15, "VERSION", "", true, {}},
        {15, "VERSION", "SHORT", true, {{"SHORT", "", -1}}},
        {15, "VERSION", "long", false, {}},
        {16, "DEPLOYFINISH", "", true, {}},
        {16, "DEPLOYFINISH", "zuvoreturncode=0", true, {{"ZUVORETURNCODE", "0", -1}}},
        {16, "DEPLOYFINISH", "other=1", false, {}},
        {16, "DEPLOYFINISH", "zuvoreturncode=0 other", false, {{"ZUVORETURNCODE", "0", -1}}},
        {16, "DEPLOYFINISH", "other zuvoreturncode=3", true, {{"ZUVORETURNCODE", "3", -1}}},
        {16, "DEPLOYFINISH", "zuvoreturncode", false, {}},
        {17, "VERIFY", "force", true, {{"FORCE", "", -1}}},
        {20, "CONFIGURE", "options=raid", false, {}},
        {20, "CONFIGURE", "", false, {}},
        {20,
         "CONFIGURE",
         "options=bios serversettings=x stage",
         true,
         {{"OPTIONS", "bios", -1}, {"SERVERSETTINGS", "", -1}, {"STAGE", "", -1}}},
        {22, "IMPORTKEYS", "key=x", false, {}},
        {22, "IMPORTKEYS", "dir=/opt/zuvo/tmp/nokeys", false, {}},
        {22, "IMPORTKEYS", "DIR=" + keys, true, {{"IMPORTKEYS", keys, -1}}},
        {25, "VEXAQUEUEDUPDATE", "zuvoreturncode=1", true, {{"ZUVORETURNCODE", "1", -1}}},
        {27, "ADDCERTIFICATE", file, true, {{"FILENAME", file, -1}}},
        {27, "ADDCERTIFICATE", "/opt/zuvo/tmp/none.pem", false, {}},
        {0, "", "", false, {}},
        {18, "RECOVERY", "", false, {}},
        {21, "SCHEDULE", "", false, {}},
        {24, "", "", false, {}},
        {29, "", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.word + " " + c.text).toStdString());
        const Outcome o = runCommand(c.index, c.word, c.text);
        EXPECT_EQ(o.valid, c.valid);
        EXPECT_EQ(o.out, QString()) << "only SET prints";
        EXPECT_EQ(o.parameters, c.parameters);
        EXPECT_EQ(hasCommandName(o.record), c.valid);
        bool ok = false;
        // With no parameters the member must be absent altogether, not present as an empty list.
        if (c.valid && c.parameters.isEmpty()) {
            EXPECT_FALSE(o.record->getHIntent("parameters", ok)->hasMember("parameter"));
        }
    }
    // One line for each of the two STATUS rows, the refused one included; adding a STATUS row
    // changes this number.
    EXPECT_EQ(countInLog("Inside the validate parameter check for status"), 2);
}

// The directory is the part of the path before the last slash, as the logged path without
// settings.cfg shows. Only that directory is checked, not the file.
TEST(Command, ExportConfigCreatesTheMissingDirectory)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const QString name = "/opt/zuvo/tmp/export/new/settings.cfg";
    Outcome o = runCommand(8, "EXPORTCONFIG", name);
    EXPECT_TRUE(o.valid);
    EXPECT_TRUE(QFileInfo("/opt/zuvo/tmp/export/new").isDir());
    EXPECT_EQ(o.parameters, (QList<Parameter>{{"FILENAME", name, -1}}));
    EXPECT_EQ(countInLog("Absolute path of the file is /opt/zuvo/tmp/export/new"), 1);
    EXPECT_EQ(countInLog("Successfully created the location provided"), 1);

    // A location under a plain file cannot be created: invalid, yet FILENAME is recorded.
    zuvotest::writeFile("/opt/zuvo/tmp/plain", "x");
    // A plain file in the middle of the path stops directory creation whatever the user's rights,
    // so the case also holds when the tests run as root.
    o = runCommand(8, "EXPORTCONFIG", "/opt/zuvo/tmp/plain/sub/settings.cfg");
    EXPECT_FALSE(o.valid);
    EXPECT_FALSE(hasCommandName(o.record));
    EXPECT_EQ(o.parameters,
              (QList<Parameter>{{"FILENAME", "/opt/zuvo/tmp/plain/sub/settings.cfg", -1}}));
    EXPECT_EQ(countInLog("Could not create the provided location"), 1);

    // An empty name is accepted and recorded as an empty FILENAME, whereas IMPORTCONFIG refuses it
    // and records nothing.
    o = runCommand(8, "EXPORTCONFIG", "");
    EXPECT_TRUE(o.valid);
    EXPECT_EQ(o.parameters, (QList<Parameter>{{"FILENAME", "", -1}}));
}

// Each command is run twice with the same text, so only the global flag can account for the
// different verdicts.
TEST(Command, ServiceCommandsRefusedOnHypervisor700)
{
    struct Case {
        int index;
        const char* word;
        const char* text;
    };
    const Case cases[] = {
        {9, "REGISTER", ""}, {13, "STOP", ""}, {14, "START", ""}, {14, "START", "VEXAUSERNAME=u"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // The flag is global and must be false again before the next test. EXPECT is used because
        // a failing ASSERT would leave the function with the flag still set.
        g_isEsxi700 = true;
        EXPECT_FALSE(runCommand(c.index, c.word, c.text).valid);
        g_isEsxi700 = false;
        EXPECT_TRUE(runCommand(c.index, c.word, c.text).valid);
    }
}

// Covers both ways to build a command, from one text and from an argument list, and looks for the
// secrets in the log file and in syslog.
TEST(Command, ReturnCodeLinesMaskThePassword)
{
    ZUVO_REQUIRE_SANDBOX();
    // A message sent before the socket exists would be lost, and the syslog checks below would
    // then wait in vain.
    ASSERT_TRUE(zuvotest::waitFor([] { return QFileInfo::exists("/dev/log"); }));
    openlog("zuvo", LOG_PID, loggertest::kFacility);
    cryptotest::startLogging();

    const Outcome o = runCommand(16, "DEPLOYFINISH", "VEXAPASSWORD=s3cret zuvoreturncode=0");
    EXPECT_TRUE(o.valid) << "the last token decides";
    EXPECT_EQ(countInLog("Inside validateParametersInstallFinishCommand rest of the command "
                         "VEXAPASSWORD=<********> zuvoreturncode=0"),
              1);
    EXPECT_EQ(countInLog("Parameter name VEXAPASSWORD"), 1);

    // From the arguments, a password holding a blank is masked whole, in every line; a URI's
    // user info too.
    CCommand queued(
        25, "VEXAQUEUEDUPDATE",
        QStringList{"vexapassword=pa55 w0rd", "https://u:Zq7pw@h/x", "zuvoreturncode=1"}, nullptr);
    EXPECT_TRUE(queued.validateParameters());
    // The expected line is built with the same masking function, so this check does not pin the
    // masked form. The search for the raw secrets further down proves that the password is really
    // gone.
    QString uri = "https://u:Zq7pw@h/x";
    CGlobal::maskUriCredentials(uri);
    EXPECT_EQ(countInLog("Inside validateParametersVexaQueuedUpdateCommand rest of the command "
                         "vexapassword=<********> " +
                         uri + " zuvoreturncode=1"),
              1);

    // Syslog delivery is asynchronous. The text waited for comes only from the second command,
    // since the first one carries zuvoreturncode=0, so its arrival shows that the later run has
    // got through.
    ASSERT_TRUE(zuvotest::waitFor([] {
        return loggertest::syslogTexts(loggertest::syslogMessages()).contains("zuvoreturncode=1");
    }));
    const QString syslog = loggertest::syslogTexts(loggertest::syslogMessages());
    EXPECT_TRUE(syslog.contains("VEXAPASSWORD=<********>"));
    // Both halves of "pa55 w0rd" are searched for, because a mask that stopped at the blank would
    // leave the second. The upper-case spellings catch a token that was upper-cased whole before
    // it was logged.
    for (const char* secret : {"s3cret", "pa55", "w0rd", "W0RD", "Zq7pw", "ZQ7PW"}) {
        EXPECT_FALSE(cryptotest::logText().contains(secret)) << secret;
        EXPECT_FALSE(syslog.contains(secret)) << secret;
    }
    closelog();
}
