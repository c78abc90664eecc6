// Masking of passwords and URI user info in command-line texts.
#include "secretmask.h"

#include "global.h"

#include <gtest/gtest.h>

namespace
{

QString maskedUri(QString uri)
{
    CGlobal::maskUriCredentials(uri);
    return uri;
}

} // namespace

TEST(SecretMask, MasksPasswordsAndUriUserInfo)
{
    struct Case {
        QString argument;
        QString masked;
    };
    const Case cases[] = {
        {"VEXAPASSWORD=s3cret", "VEXAPASSWORD=<********>"},
        {"vexaPassword=s3 cret=x", "vexaPassword=<********>"},
        {"VEXAPASSWORD=", "VEXAPASSWORD=<********>"},
        {"VEXAUSERNAME=admin", "VEXAUSERNAME=admin"},
        // The text before the URI stays.
        {"baselineuri=https://u:p@h/b.iso", "baselineuri=" + maskedUri("https://u:p@h/b.iso")},
        {"https://h/b.iso", "https://h/b.iso"},
        // A token alone is user info too.
        {"baselineuri=https://token1234@h/b.iso", "baselineuri=https://<********>h/b.iso"},
        // Whatever stands before "://": a scheme ended by a tab or a blank hides nothing.
        {"baselineuri=https\t://u:p@h/b.iso", "baselineuri=https\t://<********>h/b.iso"},
        {"https ://token1234@h/b.iso", "https ://<********>h/b.iso"},
        // SET's options in one argument: each secret masked, the rest stays.
        {"BASELINEURI=https://op:pw@depot/b.iso VEXAUSERNAME=admin VEXAPASSWORD=pw2",
         "BASELINEURI=https://<********>depot/b.iso VEXAUSERNAME=admin VEXAPASSWORD=<********>"},
        {"zuvoreturncode=0", "zuvoreturncode=0"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        EXPECT_EQ(CSecretMask::maskArgument(c.argument), c.masked);
    }
    EXPECT_FALSE(CSecretMask::maskArgument("baselineuri=https://u:p4ss@h/b.iso").contains("p4ss"));

    const QStringList arguments{"VEXAUSERNAME=u", "VEXAPASSWORD=a b", "zuvoreturncode=0"};
    EXPECT_EQ(CSecretMask::maskArguments(arguments),
              "VEXAUSERNAME=u VEXAPASSWORD=<********> zuvoreturncode=0");
    EXPECT_EQ(CSecretMask::secretValues(arguments), QStringList{"a b"});
    EXPECT_EQ(CSecretMask::maskText("VEXAPASSWORD=ab zuvoreturncode=0"),
              "VEXAPASSWORD=<********> zuvoreturncode=0");
    for (const char* uri : {"https://u:p/w?x#@h/b.iso", "http://u:a@b:c@h"}) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(CSecretMask::maskArgument(QString("BASELINEURI=") + uri).count("<********>"), 1);
        EXPECT_EQ(CSecretMask::uriSecret(uri), CGlobal::uriPassword(uri));
    }
    // Too short to be registered: it would mask common text.
    EXPECT_EQ(CSecretMask::uriSecret("https://u:abc@h/b.iso"), QString());
    EXPECT_EQ(CSecretMask::uriSecret("https://h/b.iso"), QString());
    EXPECT_EQ(CSecretMask::uriSecret("https://token1234@h/b.iso"), "token1234");
}

// The values' bytes in the argument vector become "*", the names and every other byte stay:
// the vector's strings lie back to back, so a byte written past a value would show in the
// next argument.
TEST(SecretMask, HidesPasswordValuesInTheArgumentVector)
{
    const struct {
        QList<QByteArray> arguments;
        QList<QByteArray> hidden;
        int count;
    } cases[] = {
        {{"zuvo", "/set", "VEXAUSERNAME=admin", "VEXAPASSWORD=s3cret"},
         {"zuvo", "/set", "VEXAUSERNAME=admin", "VEXAPASSWORD=******"},
         1},
        // Any case of the name; a blank and a second "=" belong to the value.
        {{"zuvo", "/status vexaPassword=Qz9 Kw7=x", "-installer"},
         {"zuvo", "/status vexaPassword=*********", "-installer"},
         1},
        // Bytes, not characters: "ü" is two.
        {{"zuvo", "VEXAPASSWORD=\xc3\xbc", "VEXAPASSWORD=a"},
         {"zuvo", "VEXAPASSWORD=**", "VEXAPASSWORD=*"},
         2},
        {{"zuvo", "VEXAPASSWORD=", "VEXAPASSWORD", "/status"},
         {"zuvo", "VEXAPASSWORD=", "VEXAPASSWORD", "/status"},
         0},
        // A URI's user info up to the last "@", whatever the password holds; one without
        // user info stays.
        {{"zuvo", "-set", "BASELINEURI=https://u:p/w?x#y@z w@h/b.iso", "https://d/esx@7.0.zip"},
         {"zuvo", "-set", "BASELINEURI=https://*************@h/b.iso", "https://d/esx@7.0.zip"},
         1},
        // SET's options in one argument: the URI's user info and the password both; an "@" in
        // the password is no URI's.
        {{"zuvo", "-set",
          "BASELINEURI=https://op:pw@depot/b.iso VEXAUSERNAME=admin VEXAPASSWORD=pw2",
          "BASELINEURI=https://h/b.iso VEXAPASSWORD=a:b@c"},
         {"zuvo", "-set",
          "BASELINEURI=https://*****@depot/b.iso VEXAUSERNAME=admin VEXAPASSWORD=***",
          "BASELINEURI=https://h/b.iso VEXAPASSWORD=*****"},
         3},
        // A token alone before the last "@" of the authority, blanks and control characters
        // included; an "@" past the authority is none; a password runs over line breaks.
        {{"zuvo", "-set", "BASELINEURI=https://token1234@depot/b.iso", "https://depot/get?user=a@b",
          "BASELINEURI=https://h VEXAUSERNAME=a@b"},
         {"zuvo", "-set", "BASELINEURI=https://*********@depot/b.iso", "https://depot/get?user=a@b",
          "BASELINEURI=https://****************@b"},
         2},
        {{"zuvo", "-set", "BASELINEURI=https://to k1234ab@depot/b.iso",
          "BASELINEURI=https://tok1234ab\t@depot/b.iso", "https://op:Pw\n1234ab@depot/b.iso"},
         {"zuvo", "-set", "BASELINEURI=https://**********@depot/b.iso",
          "BASELINEURI=https://**********@depot/b.iso", "https://************@depot/b.iso"},
         3},
    };
    for (const auto& c : cases) {
        QByteArray block;
        QList<int> starts;
        for (const QByteArray& a : c.arguments) {
            starts << block.size();
            block += a + '\0';
        }
        std::vector<char*> argv;
        for (int start : starts)
            argv.push_back(block.data() + start);
        argv.push_back(nullptr);
        EXPECT_EQ(CSecretMask::hideSecretsInArgv(int(starts.size()), argv.data()), c.count);
        QByteArray expected;
        for (const QByteArray& a : c.hidden)
            expected += a + '\0';
        EXPECT_EQ(block, expected) << c.arguments.join(' ').constData();
    }
}
