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
}
