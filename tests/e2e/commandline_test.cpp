// Command lines the program refuses, and the masking of the controller password: what the
// operator sees, the exit code, and that nothing reached the controller or the local copies.
#include "e2etestsupport.h"

#include <gtest/gtest.h>

using namespace e2etest;

namespace
{

const QString kInvalid = QStringLiteral("Command or parameter(s) is invalid or out-of-range. Use "
                                        "zuvo /help to get available commands and syntax.");

} // namespace

TEST(CommandLine, RefusedLinesPrintTheirLineEndWithOneAndSendNothing)
{
    VexaSim sim;
    START_E2E(sim);
    const struct {
        QStringList arguments;
        QString version; // of the hypervisor
        QString lastLine;
        bool invalidOption; // an "Invalid options: " line comes first
    } cases[] = {
        {{"/nosuchcommand"}, "7.0.3", kInvalid, false},
        {{"status"}, "7.0.3", kInvalid, false},
        {{"--silent"}, "7.0.3", kInvalid, false},
        {{"/set mode=manual"}, "7.0.3", kInvalid, true},
        {{"/set stageretrycount=abc"}, "7.0.3", kInvalid, true},
        {{"/version long"}, "7.0.3", kInvalid, false},
        {{"/START"}, "7.0.0", "Command not allowed.", false},
        {{"-stop"}, "7.0.0", "Command not allowed.", false},
        {{"/register"}, "7.0.0", "Command not allowed.", false},
    };
    for (const auto& c : cases) {
        const std::string label =
            c.arguments.join(' ').toStdString() + " on " + c.version.toStdString();
        zuvotest::setSimState("vorodu", "version", c.version.toUtf8());
        const RunResult r = runAgent(c.arguments);
        EXPECT_EQ(r.exitCode, 1) << label;
        const QStringList lines = QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.isEmpty()) << label;
        EXPECT_EQ(lines.last(), c.lastLine) << label;
        EXPECT_EQ(lines.first().startsWith("Invalid options: "), c.invalidOption)
            << label << "\n"
            << r.out.toStdString();
        EXPECT_TRUE(logHas("zuvo", c.lastLine)) << label;
    }
    EXPECT_TRUE(servicetest::restLog().isEmpty())
        << servicetest::restLog().join('\n').toStdString();
    for (const char* ns : {"CZUVOData", "CZUVOSettingsData", "CSystemInventory", "CVZData"})
        EXPECT_FALSE(QFileInfo::exists(kVitalDir + "/" + ns + ".json")) << ns;
}

TEST(CommandLine, TheControllerPasswordIsMaskedWhole)
{
    VexaSim sim;
    START_E2E(sim);
    const struct {
        QStringList arguments;
        QString logged;
        QList<QByteArray> secrets;
    } cases[] = {
        {{"/status VEXAUSERNAME=admin VEXAPASSWORD=s3cret"},
         "Arguments=/status VEXAUSERNAME=admin VEXAPASSWORD=<********>",
         {"s3cret"}},
        // Any letter case of the name; a password holding a blank is masked whole.
        {{"/status vexapassword=Qz9 Kw7x"},
         "Arguments=/status vexapassword=<********>",
         {"Qz9", "Kw7x"}},
        // Arguments apart: the runner's "-installer" line masks each.
        {{"-installer", "/status", "VEXAPASSWORD=Vv8 Mm5"},
         "Detected Installer parameter, truncating it to /status VEXAPASSWORD=<********>",
         {"Vv8", "Mm5"}},
    };
    for (const auto& c : cases) {
        // STATUS itself runs; what matters here is where the password went.
        const RunResult r = runAgent(c.arguments);
        EXPECT_TRUE(logHas("zuvo", c.logged)) << c.logged.toStdString() << "\n"
                                              << agentLog("zuvo").toStdString();
        // Each part of a password holding a blank, for the test's end scan.
        for (const QByteArray& secret : c.secrets)
            zuvotest::registerSecret(QStringLiteral("password part"), secret);
    }
    EXPECT_FALSE(zuvotest::syslogRecords().filter("Arguments=").isEmpty())
        << "the syslog copies were looked at";
}
