// What esxcli prints, read into a result code and update message id: hand-written texts and
// the esxcli stand-in's canned answers in one table, then the caller-code table, the exit-status
// reading and the component query's key-value text.
#include "esxclioutputparser.h"

#include "cryptotestsupport.h"

#include <gtest/gtest.h>

namespace
{

// Checks how console text from esxcli is turned into a numeric result and an update message id.
// parse() reads installation output as kind 0 and an exit status line as kind 1, and getResult()
// hands out what was read until reset() clears it. Tables of texts drive the checks through one
// parser per test, with a reset before each reading. The component query is separate: it returns
// the version directly and does not go through getResult().
struct Reading {
    const char* name;
    QString text;
    int result;
    const char* messageId;
    const char* error; // error line logged, empty for none
};

// parse() returns 0 even when the text reports a failed update, because its return value tells
// only whether the reading took place; the outcome comes from getResult(). The reset first lets
// one parser serve a whole table without a result carried over from the previous row.
void expectReading(CEsxcliOutputParser& parser, const Reading& row, int kind = 0)
{
    parser.reset();
    ASSERT_EQ(parser.parse(row.text, kind), 0) << row.name;
    int code = -1;
    QString id;
    ASSERT_EQ(parser.getResult(code, id), 0) << row.name;
    EXPECT_EQ(code, row.result) << row.name;
    EXPECT_EQ(id.toStdString(), row.messageId) << row.name;
    // Tests the first character, so an empty string means that no error line is looked for.
    if (*row.error) {
        EXPECT_GE(cryptotest::logPos(QString::fromUtf8(row.error)), 0) << row.name;
        // The whole console text follows every error, so the log shows what esxcli printed.
        EXPECT_GE(cryptotest::logPos("ESXCLI console output is : " + row.text.trimmed()), 0)
            << row.name;
    }
}

} // namespace

TEST(EsxcliOutputParser, ReadsInstallationOutput)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const QString ok = "Installation Result\n   Message: Operation finished successfully.\n";
    // The header line decides first. Under Installation Result the message must be a known one,
    // and then the reboot flag picks the code: an unchanged host gives 2, but 1 when a reboot is
    // required. Under an error header the text below is searched for a phrase, which may run
    // across a line break as in the acceptance level row. A downgrade gives 3 even though the
    // lines under it claim success. Unknown headers and messages end as 7.
    const Reading rows[] = {
        {"finished", ok + "   Reboot Required: false\n", 0, "Success", ""},
        {"finished, reboot", ok + "   Reboot Required: true\n", 1, "SystemResetRequired", ""},
        {"not changed",
         "Installation Result\n Message: Host is not changed.\n Reboot Required: false", 2,
         "Success", ""},
        {"not changed, reboot",
         "Installation Result\n Message: Host is not changed.\n Reboot Required: true", 1,
         "SystemResetRequired", ""},
        {"completed, REBOOT in capitals",
         "Installation Result:\n Message: The update completed successfully, but the system needs "
         "to be "
         "rebooted.\n Reboot Required: TRUE",
         1, "SystemResetRequired", ""},
        {"blanks around colons, a line without one, a value with colons",
         "\n\n  Installation Result  \n   Message   :   Operation   finished successfully. at "
         "10:20:30\n"
         "no colon here\n Reboot Required :false\n",
         0, "Success", ""},
        {"untrusted signer on a later line",
         "[InstallationError]\n Failed to verify.\n Could not find a trusted signer: self signed",
         100, "UpdateInvalidFile", ""},
        {"other installation error", "[InstallationError]\n No space left.", 7, "UpdateFailed",
         "ESXCLI console output has an unknown installation error"},
        {"dependency, acceptance level",
         "[DependencyError]\n requires a higher level. Please change the host\n acceptance level",
         6, "UpdateDependencyFailure", ""},
        {"dependency without the phrase", "[DependencyError]\n requires y >= 2.0", 7,
         "UpdateFailed", "ESXCLI console output has an unknown dependency error"},
        {"downgrade, attributes ignored",
         "[ComponentDowngradeError]\n Message: Operation finished successfully.\n Reboot Required: "
         "false",
         3, "UpdateFailed", ""},
        {"unknown header", "[StorageError]\n full", 7, "UpdateFailed",
         "ESXCLI console output has an unknown header string = [[StorageError]]"},
        {"header in other letter case",
         "installation result\n Message: Operation finished successfully.", 7, "UpdateFailed",
         "ESXCLI console output has an unknown header string = [installation result]"},
        {"unknown message",
         "Installation Result\n Message: Something else.\n Reboot Required: false", 7,
         "UpdateFailed",
         "ESXCLI console output Message string [Something else.] does not match known values"},
        {"no message", "Installation Result\n Reboot Required: false", 7, "UpdateFailed",
         "ESXCLI console output Message string [] does not match known values"},
        {"empty text", "", 7, "UpdateFailed",
         "ESXCLI console output has an unknown header string = []"},
    };
    CEsxcliOutputParser parser;
    for (const Reading& row : rows)
        expectReading(parser, row);
    // The line without a colon is skipped with a note in the log, and its row still reads as a
    // success.
    EXPECT_GE(cryptotest::logPos("Ignoring line [no colon here]"), 0);
}

// The stand-in's answers are read as the real tool's would be.
TEST(EsxcliOutputParser, ReadsTheStandInAnswers)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    struct Row {
        const char* answer;
        int result;
        const char* messageId;
        int exitCode;
    } rows[] = {
        {"success", 0, "Success", 0},
        {"reboot", 1, "SystemResetRequired", 0},
        {"notchanged", 2, "Success", 0},
        {"completed-reboot", 1, "SystemResetRequired", 0},
        {"downgrade", 3, "UpdateFailed", 1},
        {"dependency-acceptance", 6, "UpdateDependencyFailure", 1},
        {"dependency", 7, "UpdateFailed", 1},
        {"untrusted", 100, "UpdateInvalidFile", 1},
        {"installerror", 7, "UpdateFailed", 1},
        {"unknownheader", 7, "UpdateFailed", 1},
        {"garbage", 7, "UpdateFailed", 1},
    };
    CEsxcliOutputParser parser;
    for (const Row& row : rows) {
        // The canned answer is stored under the package's file name, the same name that ends the
        // path given to -d below. Each row overwrites the answer of the one before.
        zuvotest::setSimState("esxcli", "answer/drv_1.0-1_x.zip", row.answer);
        const zuvotest::RunResult run = zuvotest::run(
            "esxcli", {"software", "component", "apply", "-d", "/nowhere/drv_1.0-1_x.zip"});
        EXPECT_EQ(run.exitCode, row.exitCode) << row.answer;
        parser.reset();
        // Standard output is parsed whatever the exit code was, as failed updates also explain
        // themselves there.
        ASSERT_EQ(parser.parse(QString::fromUtf8(run.out), 0), 0);
        int code = -1;
        QString id;
        ASSERT_EQ(parser.getResult(code, id), 0);
        EXPECT_EQ(code, row.result) << row.answer;
        EXPECT_EQ(id.toStdString(), row.messageId) << row.answer;
    }
}

TEST(EsxcliOutputParser, ResultsBeforeReadingAndForCallerCodes)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    CEsxcliOutputParser parser;
    // Values that no reading yields, so a getResult() call that fails but still writes to its
    // arguments would be noticed.
    int code = 42;
    QString id = "kept";
    EXPECT_EQ(parser.getResult(code, id), 1);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(id, "kept");

    // An unknown kind is refused and leaves the starting result.
    EXPECT_EQ(parser.parse("Installation Result", 2), 1);
    // A refused parse still leaves something to fetch: 100 with UpdateFailed. The id does not come
    // from the caller-code table below, where 100 stands for InternalError.
    EXPECT_EQ(parser.getResult(code, id), 0);
    EXPECT_EQ(code, 100);
    EXPECT_EQ(id, "UpdateFailed");
    EXPECT_GE(
        cryptotest::logPos("ESXCLI console output from an unknown component type is provided"), 0);
    // After a reset the parser is back where a new one starts, with no result to give.
    parser.reset();
    EXPECT_EQ(parser.getResult(code, id), 1);

    // Codes that the table does not know, such as -1 and 127, fall back to UpdateFailed. Code 2
    // maps to AlreadyUpToDate here, while installation output for an unchanged host pairs the same
    // code with Success.
    const struct {
        int code;
        const char* id;
    } table[] = {{0, "Success"},
                 {1, "SystemResetRequired"},
                 {2, "AlreadyUpToDate"},
                 {3, "AlreadyUpToDate"},
                 {4, "UpdateFailed"},
                 {5, "UpdateCancelled"},
                 {6, "UpdateDependencyFailure"},
                 {100, "InternalError"},
                 {-1, "UpdateFailed"},
                 {127, "UpdateFailed"}};
    for (const auto& row : table) {
        parser.resultToMessageId(row.code, id);
        EXPECT_EQ(id.toStdString(), row.id) << row.code;
    }
    // 3 means a failure only right after a downgrade error.
    parser.parse("[ComponentDowngradeError]\n x", 0);
    parser.resultToMessageId(3, id);
    EXPECT_EQ(id, "UpdateFailed");
    parser.reset();
    parser.resultToMessageId(3, id);
    EXPECT_EQ(id, "AlreadyUpToDate");
    // Another error header does not change the meaning of 3, so the exception hangs on the
    // downgrade header and not on a failed reading in general.
    parser.parse("[DependencyError]\n x", 0);
    parser.resultToMessageId(3, id);
    EXPECT_EQ(id, "AlreadyUpToDate");
}

TEST(EsxcliOutputParser, ReadsExitStatus)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    // The status is searched for anywhere in the text, in exactly this letter case, and the first
    // one found counts: 6 followed by 0 reads as 6. The number is kept as the code even when it
    // has no id of its own, so 12 stays 12 with UpdateFailed. Text without a status reads as 7.
    const Reading rows[] = {
        {"zero", "done\nExit Status: 0\n", 0, "Success", ""},
        {"reboot", "Exit Status: 1", 1, "SystemResetRequired", ""},
        {"three is up to date", "Exit Status: 3", 3, "AlreadyUpToDate", ""},
        // The whole number is read: 12 is neither 1 nor success with a reboot.
        {"two digits", "Exit Status: 12", 12, "UpdateFailed", ""},
        {"first match", "Exit Status: 6 then Exit Status: 0", 6, "UpdateDependencyFailure", ""},
        {"letter case", "exit status: 0", 7, "UpdateFailed",
         "ESXCLI console output does not have exit status"},
        {"none", "nothing", 7, "UpdateFailed", "ESXCLI console output does not have exit status"},
    };
    CEsxcliOutputParser parser;
    // Kind 1 selects the exit status reading; the default of 0 would look for a header instead.
    for (const Reading& row : rows)
        expectReading(parser, row, 1);
}

TEST(EsxcliOutputParser, ReadsComponentNameAndVersion)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    CEsxcliOutputParser parser;
    // A key has to end in .Name.string or .DisplayVersion.string, so neither DisplayName nor a
    // bare Name.string supplies the name. The value stops at a second equals sign: x=y yields x
    // and 3=4 yields 3. The two keys may come in either order.
    struct Row {
        const char* name;
        QString text;
        const char* version;
        const char* componentName; // "unset" when it must not be written
    } rows[] = {
        {"name first",
         "Component.Info.DisplayName.string=drv driver\nComponent.Info.Name.string=drv\n"
         "Component.Info.DisplayVersion.string=1.2.4-1OEM.700\n",
         "1.2.4-1OEM.700", "drv"},
        {"version first",
         "Component.Info.DisplayVersion.string=2.0-1\nComponent.Info.Name.string=nic\n", "2.0-1",
         "nic"},
        {"text after a second equals sign", "a.b.Name.string=x=y\nc.d.DisplayVersion.string=3=4\n",
         "3", "x"},
        {"only the version", "Component.Info.DisplayVersion.string=5.0\nName.string=no\n", "5.0",
         "unset"},
        {"nothing", "[NoMatchError]\n No component matching x is installed.\n", "", "unset"},
    };
    for (const Row& row : rows) {
        // Set again for each row, so a name that is not found shows as unset and not as the
        // previous row's name.
        QString name = "unset";
        EXPECT_EQ(parser.parseComponentNameVersion(row.text, name).toStdString(), row.version)
            << row.name;
        EXPECT_EQ(name.toStdString(), row.componentName) << row.name;
    }
    EXPECT_GE(cryptotest::logPos("Component name is drv and displayversion is 1.2.4-1OEM.700"), 0);
    // The two rows without a name cause these lines. The version is returned all the same when it
    // alone was found, as with 5.0.
    EXPECT_EQ(cryptotest::logText().count("Component name or version could not be parsed"), 2);

    // The stand-in's query answer for an installed component.
    zuvotest::setSimState("esxcli", "installed/drv", "1.2.4-1OEM.700\n");
    // The keyvalue formatter makes esxcli print the key=value lines that the parser looks for.
    const zuvotest::RunResult run = zuvotest::run(
        "esxcli", {"--formatter=keyvalue", "software", "component", "get", "-n", "drv"});
    ASSERT_EQ(run.exitCode, 0);
    QString name;
    EXPECT_EQ(parser.parseComponentNameVersion(QString::fromUtf8(run.out), name), "1.2.4-1OEM.700");
    EXPECT_EQ(name, "drv");
}
