// Names and full identifiers of the result codes.
#include "global.h"

#include <gtest/gtest.h>

// Checks how result codes map to names and to full identifiers with prefix and version. Codes
// without a name, negative ones included, give an empty name, and the identifier then ends after
// the version's dot.
TEST(MessageIdCode, NamesComeFromTheTable)
{
    struct Case {
        int code;
        const char* name;
    };
    const Case cases[] = {
        {7, "ComponentFailedToDeploy"},
        {8, "WZKORMUnSupportedOSError"},
        {34, "Success"},
        {73, "KORMSecurityVerficationFailed"},
        {115, "VirtualMediaMountSuccesfull"},
        {126, "ComponentUptoDate"},
        // Codes without a name
        {0, ""},
        {6, ""},
        {9, ""},
        {60, ""},
        {110, ""},
        {127, ""},
        {-1, ""},
        {-2147483647 - 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(CGlobal::messageIdName(c.code), QString(c.name));
    }

    // The enumerators bear the names letter for letter.
    EXPECT_EQ(CGlobal::messageIdName(Success), "Success");
    EXPECT_EQ(CGlobal::messageIdName(LegacyAndVexaQueuedUpdatesRequested),
              "LegacyAndVexaQueuedUpdatesRequested");
    EXPECT_EQ(int(RebootingSystem), 123);
    int named = 0;
    // Runs past both ends of the named codes, so a name added, lost or placed outside the expected
    // range changes the count.
    for (int code = -5; code < 200; ++code)
        named += CGlobal::messageIdName(code).isEmpty() ? 0 : 1;
    EXPECT_EQ(named, 75);
}

TEST(MessageIdCode, FullIdentifierCarriesPrefixAndVersion)
{
    // Starts with text in it to show that the call replaces the string and does not append.
    QString id = "old";
    CGlobal::fullMessageId(34, id);
    EXPECT_EQ(id, "ZUVO.4.6.0.Success");
    CGlobal::fullMessageId(126, id);
    EXPECT_EQ(id, "ZUVO.4.6.0.ComponentUptoDate");
    CGlobal::fullMessageId(60, id);
    EXPECT_EQ(id, "ZUVO.4.6.0.");

    g_supportedPlatform = false;
    CGlobal::fullMessageId(34, id);
    // Put back before the check, so that later tests find the flag as it was.
    g_supportedPlatform = true;
    EXPECT_EQ(id, "WZZUVO.4.6.0.Success");
}
