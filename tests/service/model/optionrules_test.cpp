// The option words and the value rules shared by SET, the settings files and the page checks.
#include "optionrules.h"

#include "servicetestsupport.h"

#include <gtest/gtest.h>

using servicetest::countInLog;

// The table is seeded with a word the rules don't know, so the test shows that filling replaces
// the old content and doesn't just add to it. The two sizes and the numbering check then tie both
// tables together: 19 public and 10 internal words share the numbers 1 to 29.
TEST(OptionRules, TablesHoldEachWordOnce)
{
    COptionRules::OptionTable publicOptions{{"STALE", 99}};
    COptionRules::OptionTable internalOptions;
    COptionRules::fillOptionTable(publicOptions, internalOptions);
    EXPECT_EQ(publicOptions.size(), 19);
    EXPECT_EQ(internalOptions.size(), 10);
    EXPECT_FALSE(publicOptions.contains("STALE"));
    EXPECT_EQ(publicOptions.value("MODE"), COptionRules::Mode);
    EXPECT_EQ(publicOptions.value("INSTALLSTAGEOCCURREDMODE"), 21);
    EXPECT_EQ(publicOptions.value("VEXACERTIFICATE"), 28);
    EXPECT_EQ(internalOptions.value("REQUESTSTATUS"), 19);
    EXPECT_EQ(internalOptions.value("UPDATESUBOPERATIONALLOWED"), 29);
    // Both tables are merged and sorted so that one comparison finds gaps and repeats alike: with
    // 1, 2, 2 the third entry is 2 where 3 is expected. A word added to either table has to take
    // the next free number.
    QList<int> all = publicOptions.values() + internalOptions.values();
    std::sort(all.begin(), all.end());
    for (int i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], i + 1);

    // The self-update mask: 14-20 and 22, not 27 or 29 although they are internal words.
    for (int index = 0; index <= 30; ++index) {
        // The loop runs from 0 to 30, one step past each end of the numbering, so numbers without
        // a word are covered as well. Eight numbers are masked, and with the third argument false
        // none of them is.
        const bool masked = (index >= 14 && index <= 20) || index == 22;
        EXPECT_EQ(COptionRules::isInternalOption(index, "x", true, false), masked) << index;
        EXPECT_FALSE(COptionRules::isInternalOption(index, "x", false, false)) << index;
    }
}

// Each row is run through the check and compared in four ways: the result, the value left in the
// argument, the growth of the log and an empty standard output.
TEST(OptionRules, ValuesAreCheckedWithTheOptionsOwnMessage)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const QString range = "Invalid options: Value given is out of range (%1-%2)";
    const QString trueFalse = "Invalid options: Supported values are true or false";
    const QString force = "Invalid options: Supported values are DOWNGRADE, REWRITE, FIRMWARE, "
                          "SOFTWARE, ALL or None";
    const QString components = "Invalid options: Supported values are SNMP, DKM, WBEM, or None";
    const QString uri =
        "Invalid options: Baselineuri value must start with http/https and end with .iso";
    // One call of the check. The value may be rewritten in place, so the text expected afterwards
    // is kept apart from the input.
    struct Case {
        int index;
        QString value;
        bool valid;
        QString after;   // the value after the check
        QString message; // logged on failure; empty: silent
    };
    // Rows sit on both sides of each limit, for example 59 and 60, 3600 and 3601. The text 1e3
    // fails although 1000 would be in range, and the twenty-digit number is too large for 64 bits.
    // Surrounding blanks are accepted and kept for a number, but a blank after the comma fails in
    // a list. Most accepted values stay as typed; the exceptions are a list with ALL, which
    // shrinks to ALL, and yes or no for option 23, which become True or False.
    const Case cases[] = {
        {1, "1", false, "1", range.arg(2).arg(1440)},
        {1, "2", true, "2", ""},
        {1, " 1440 ", true, " 1440 ", ""},
        {1, "1e3", false, "1e3", range.arg(2).arg(1440)},
        {1, "99999999999999999999", false, "99999999999999999999", range.arg(2).arg(1440)},
        {9, "59", false, "59", range.arg(60).arg(3600)},
        {9, "60", true, "60", ""},
        {9, "3600", true, "3600", ""},
        {9, "3601", false, "3601", range.arg(60).arg(3600)},
        {12, "x", false, "x", range.arg(0).arg(10)},
        {12, "10", true, "10", ""},
        {2, "autodeploy", true, "autodeploy", ""},
        {3, "", false, "", "Invalid options: Staging directory path cannot be empty"},
        {3, "stage", true, "stage", ""},
        {4, "software,ALL", true, "ALL", ""},
        {4, "none,firmware", true, "none,firmware", ""},
        {4, "software, firmware", false, "software, firmware", force},
        {4, "", false, "", force},
        {5, "False", true, "False", ""},
        {13, "yes", false, "yes", trueFalse},
        {6, "wbem,snmp", true, "wbem,snmp", ""},
        {6, "WBEM,", false, "WBEM,", components},
        {7, "yes", true, "yes", ""},
        {7, "Maybe", false, "Maybe",
         "Invalid options: Supported values for rebootaction are Always, Never or IfNeeded"},
        {10, "none", true, "none", ""},
        {10, "HTTPS://H/B.ISO", true, "HTTPS://H/B.ISO", ""},
        {10, "ftp://h/b.iso", false, "ftp://h/b.iso", uri},
        {10, "https://h/b.img", false, "https://h/b.img", uri},
        {21, "StagedInAutoMode", true, "StagedInAutoMode", ""},
        {21, "", true, "", ""},
        {21, "Staged", false, "Staged", ""},
        {23, "yes", true, "True", ""},
        {23, "NO", true, "False", ""},
        {23, "TRUE", true, "TRUE", ""},
        {23, "maybe", false, "maybe", trueFalse},
        {14, "anything", true, "anything", ""},
        {26, "", true, "", ""},
        {27, "x", true, "x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("%1 [%2]").arg(c.index).arg(c.value).toStdString());
        // Several rows expect the same message and the log keeps growing, so the count before the
        // call is the base for the comparison.
        const int logged = c.message.isEmpty() ? 0 : countInLog(c.message);
        // The check takes the value by reference and the rows are const, so it works on a copy.
        QString value = c.value;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(COptionRules::validateOptionValue(c.index, value, true), c.valid);
        // Reading the captured text also ends the capture. GoogleTest allows one standard output
        // capture at a time, so this has to happen before the next row starts its own.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "quiet";
        EXPECT_EQ(value, c.after);
        if (!c.message.isEmpty()) {
            EXPECT_EQ(countInLog(c.message), logged + 1);
        }
    }
    // 256 characters pass, also when some lie outside the basic plane; 257 do not.
    QString message = QString(255, 'm') + QString::fromUcs4(U"\U0001F600");
    // The text is 255 letters and one emoji that takes two UTF-16 units: QString's size is 257,
    // yet it is 256 characters. It passes only if the limit counts characters and not units.
    EXPECT_TRUE(COptionRules::validateOptionValue(COptionRules::RebootMessage, message, true));
    message += "m";
    EXPECT_FALSE(COptionRules::validateOptionValue(COptionRules::RebootMessage, message, true));
    // No row of the table uses this option, so the single line comes from the 257-character call,
    // and the accepted text logged nothing.
    EXPECT_EQ(
        countInLog("Invalid options: Maximum allowed length for rebootmessage is 256 characters"),
        1);
}
