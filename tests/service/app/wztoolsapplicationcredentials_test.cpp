// Credential options of a command line: which parameter records leave the list, what the
// process then logs in with, what is asked on the terminal, and what SET says and stores on a
// server without the management controller.
#include "wztoolsapplication.h"

#include "command.h"
#include "servicetestsupport.h"

#include <QTemporaryDir>
#include <cstdio>
#include <gtest/gtest.h>

namespace
{

const QString kDetails = QStringLiteral("/opt/zuvo/vital/CZUVOVexaDetails.json");

// "NAME" (no value member) or "NAME=value" tokens as parameter records.
HIntentList params(const QStringList& tokens)
{
    HIntentList list;
    int index = 0;
    for (const QString& t : tokens) {
        HSharedPtr p(new CHIntent(QStringLiteral("parameter")));
        p->setString(QStringLiteral("parameter_name"), t.section(QLatin1Char('='), 0, 0));
        if (t.contains(QLatin1Char('=')))
            p->setString(QStringLiteral("parameter_value"), t.section(QLatin1Char('='), 1));
        p->setLongLong(QStringLiteral("parameter_index"), index++);
        list << p;
    }
    return list;
}

QStringList names(const HIntentList& list)
{
    QStringList out;
    bool ok = false;
    for (const HSharedPtr& p : list)
        out << p->getString(QStringLiteral("parameter_name"), ok);
    return out;
}

// The application of an on-demand process on a server without the management controller, so
// nothing here reaches a controller.
class CredentialOptions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        cryptotest::startLogging();
        app.reset(new CWZTOOLSApplication(argc, argv, false, false, false));
    }

    // Runs the step with the typed lines on standard input; what it printed.
    std::string handle(int index, HIntentList& list, const QByteArray& typed = QByteArray())
    {
        const QString input = dir.filePath(QStringLiteral("typed"));
        zuvotest::writeFile(input, typed);
        EXPECT_TRUE(std::freopen(QFile::encodeName(input).constData(), "r", stdin));
        ::testing::internal::CaptureStdout();
        app->handleVEXACredentials(index, HSharedPtr(), list);
        return ::testing::internal::GetCapturedStdout();
    }

    QString loginUser()
    {
        QString user, password;
        app->kvrAdapter.getCredentials(user, password);
        return user + QLatin1Char('/') + password;
    }

    char program[5] = "zuvo";
    char* argv[2] = {program, nullptr};
    int argc = 1;
    QTemporaryDir dir;
    std::unique_ptr<CWZTOOLSApplication> app;
};

} // namespace

TEST_F(CredentialOptions, TakesTheCredentialOptionsOutAndLeavesTheRestInOrder)
{
    const struct {
        const char* label;
        QStringList tokens;
        QStringList left;
        QString login; // user/password the process then uses
    } cases[] = {
        {"any letter case",
         {"vexaUserName=ops", "serversettings", "VexaPassword=Pw1", "simulate"},
         {"serversettings", "simulate"},
         "ops/Pw1"},
        {"a later record wins",
         {"VEXAUSERNAME=a", "VEXAPASSWORD=x", "VEXAUSERNAME=b", "VEXAPASSWORD=y"},
         {},
         "b/y"},
        // A record without its value goes anyway and gives nothing: no user name, so the
        // stored credentials are loaded (none here).
        {"unreadable values", {"VEXAUSERNAME", "VEXAPASSWORD", "force"}, {"force"}, "/"},
        // A certificate that names no file is handed on without any question.
        {"certificate without a file",
         {"VEXACERTIFICATE=/nonexistent/cert.pem", "noautoverify"},
         {"noautoverify"},
         "/"},
        {"certificate record without a value",
         {"VEXACERTIFICATE", "force"},
         {"VEXACERTIFICATE", "force"},
         "/"},
    };
    for (const auto& c : cases) {
        app.reset();
        app.reset(new CWZTOOLSApplication(argc, argv, false, false, false));
        HIntentList list = params(c.tokens);
        const std::string printed = handle(CCommand::Status, list);
        EXPECT_EQ(names(list), c.left) << c.label;
        EXPECT_EQ(loginUser(), c.login) << c.label;
        EXPECT_EQ(printed, "") << c.label;
    }
    EXPECT_EQ(servicetest::countInLog("In handleVEXACredentials()"), 5);
}

TEST_F(CredentialOptions, AsksForAMissingPasswordAndTheKeyOfACertificate)
{
    HIntentList list = params({"VEXAUSERNAME=ops"});
    std::string printed = handle(CCommand::Stage, list, "  Typed pw \n");
    EXPECT_NE(printed.find("Provide Vexa password for Vexa username: "), std::string::npos);
    EXPECT_EQ(printed.find("Typed pw"), std::string::npos) << "no echo";
    EXPECT_EQ(loginUser(), "ops/Typed pw");
    EXPECT_EQ(servicetest::countInLog("Typed pw"), 0);

    const QString cert = dir.filePath("cert.pem");
    const QString key = dir.filePath("key.pem");
    zuvotest::writeFile(cert, "certificate");
    zuvotest::writeFile(key, "key");
    const struct {
        QByteArray typed;
        bool keyQuestion;
        bool passwordQuestion;
    } cases[] = {
        {key.toUtf8() + "\nYES\nk3y pw\n", true, true},
        {key.toUtf8() + "\nwell, yes\nk3y pw\n", true, true},
        {key.toUtf8() + "\nno\n", true, false},
        {key.toUtf8() + "\n\n", true, false},
        {"/nonexistent/key.pem\n", false, false},
    };
    for (const auto& c : cases) {
        list = params({"VEXACERTIFICATE=" + cert, "force"});
        printed = handle(CCommand::Verify, list, c.typed);
        EXPECT_NE(printed.find("Enter private key path :"), std::string::npos);
        EXPECT_EQ(printed.find("Does private key has an associated password(yes/no) :") !=
                      std::string::npos,
                  c.keyQuestion)
            << c.typed.constData();
        EXPECT_EQ(printed.find("Enter private key password :") != std::string::npos,
                  c.passwordQuestion)
            << c.typed.constData();
        EXPECT_EQ(printed.find("k3y pw"), std::string::npos) << "the key password is not echoed";
        EXPECT_EQ(names(list), QStringList{"force"});
    }
    EXPECT_EQ(servicetest::countInLog("k3y pw"), 0);
}

TEST_F(CredentialOptions, SetWithoutTheControllerSaysSoAndStoresNothing)
{
    HIntentList list = params({"VEXAUSERNAME=ops", "VEXAPASSWORD=Pw1", "MODE=autostage"});
    const std::string printed = handle(CCommand::Set, list);
    EXPECT_EQ(printed, "Credentials not required on this system.\n");
    EXPECT_EQ(servicetest::countInLog("Credentials not required on this system."), 1);
    EXPECT_EQ(names(list), QStringList{"MODE"});
    EXPECT_EQ(loginUser(), "ops/Pw1") << "still used for this run";
    EXPECT_FALSE(zuvotest::readFile(kDetails).contains("ops"));

    // Any other command says nothing about the credentials it was given.
    list = params({"VEXAUSERNAME=ops", "VEXAPASSWORD=Pw1"});
    EXPECT_EQ(handle(CCommand::Status, list), "");
}
