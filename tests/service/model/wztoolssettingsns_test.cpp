// The settings page's content check.
#include "wztoolssettingsns.h"

#include "servicetestsupport.h"

#include <gtest/gtest.h>

using servicetest::countInLog;

namespace
{

// Checks which settings pages validate() accepts and what it logs when it refuses one. validPage()
// builds a page that passes, setReboot() changes a value inside its nested reboot options, and the
// tests vary or break such a page before validating it. The log is read after the calls, so a
// count at the end of a test covers every page validated in it.
CWZToolsSettingsNS validPage()
{
    CWZToolsSettingsNS page;
    page.setString("UriBaseline", "None");
    page.setString("AdditionalBaseline", "None");
    page.setString("RequestStatus", "Idle");
    page.setString("OperationMode", "Online");
    CHIntent reboot;
    reboot.setString("Action", "IfNeeded");
    reboot.setLongLong("DelaySeconds", 60);
    reboot.setString("RebootMessage", "Rebooting this server");
    page.setHIntent("RebootOptions", &reboot);
    page.setBool("RebootAllowed", false);
    return page;
}

// The nested object is fetched, changed and set on the page again, so the new value does not
// depend on whether the getter shares its object. The page must already hold RebootOptions. A
// literal such as "Yes" arrives as a string QVariant and goes to setString(); 59 is no string and
// is stored as a 64-bit number.
void setReboot(CWZToolsSettingsNS& page, const QString& name, const QVariant& value)
{
    bool ok = false;
    HSharedPtr reboot = page.getHIntent("RebootOptions", ok);
    if (value.type() == QVariant::String)
        reboot->setString(name, value.toString());
    else
        reboot->setLongLong(name, value.toLongLong());
    page.setHIntent("RebootOptions", reboot);
}

} // namespace

TEST(WZToolsSettingsNS, ValidateChecksEachMember)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    struct Case {
        const char* name;
        std::function<void(CWZToolsSettingsNS&)> change;
        bool valid;
    };
    // A row changes at most one member, so a wrong verdict points at one rule. Limits are tried
    // from both sides: the default delay of 60 passes and 59 fails, 3600 passes and 3601 fails.
    // 2^32+60 cut to 32 bits would be 60 and pass, so that row guards the full width of the
    // number.
    const Case cases[] = {
        {"defaults", [](CWZToolsSettingsNS&) {}, true},
        {"none lower case", [](CWZToolsSettingsNS& p) { p.setString("UriBaseline", "none"); },
         true},
        {"empty uri", [](CWZToolsSettingsNS& p) { p.setString("UriBaseline", ""); }, false},
        {"upper-case uri",
         [](CWZToolsSettingsNS& p) { p.setString("UriBaseline", "HTTPS://h/B.ISO"); }, true},
        {"ftp uri",
         [](CWZToolsSettingsNS& p) { p.setString("AdditionalBaseline", "ftp://h/b.iso"); }, false},
        {"state lower case",
         [](CWZToolsSettingsNS& p) { p.setString("RequestStatus", "installedpendingreboot"); },
         true},
        {"state Uninitialized",
         [](CWZToolsSettingsNS& p) { p.setString("RequestStatus", "Uninitialized"); }, false},
        {"mode offline", [](CWZToolsSettingsNS& p) { p.setString("OperationMode", "offline"); },
         true},
        {"delay 59", [](CWZToolsSettingsNS& p) { setReboot(p, "DelaySeconds", 59); }, false},
        {"delay 3600", [](CWZToolsSettingsNS& p) { setReboot(p, "DelaySeconds", 3600); }, true},
        {"delay 3601", [](CWZToolsSettingsNS& p) { setReboot(p, "DelaySeconds", 3601); }, false},
        {"delay 2^32+60", [](CWZToolsSettingsNS& p) { setReboot(p, "DelaySeconds", 4294967356LL); },
         false},
        {"message 256",
         [](CWZToolsSettingsNS& p) { setReboot(p, "RebootMessage", QString(256, 'm')); }, true},
        {"message 257",
         [](CWZToolsSettingsNS& p) { setReboot(p, "RebootMessage", QString(257, 'm')); }, false},
        {"action Yes", [](CWZToolsSettingsNS& p) { setReboot(p, "Action", "Yes"); }, true},
        {"action Maybe", [](CWZToolsSettingsNS& p) { setReboot(p, "Action", "Maybe"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new page per row keeps one row's change out of the next.
        CWZToolsSettingsNS page = validPage();
        c.change(page);
        EXPECT_EQ(page.validate(), c.valid);
    }
    EXPECT_EQ(countInLog("Reboot delay value 4294967356 is invalid"), 1);
    CWZToolsSettingsNS noReboot = validPage();
    noReboot.removeMember("RebootOptions");
    noReboot.removeMember("RebootAllowed");
    EXPECT_FALSE(noReboot.validate());
    // One call reports both missing members, so the check does not stop at the first. The delay
    // gets no line of its own when the options that would hold it are absent.
    EXPECT_EQ(countInLog("Unable to find reboot options in zuvo settings namespace"), 1);
    EXPECT_EQ(countInLog("Unable to find reboot delay in zuvo settings namespace"), 0);
    EXPECT_EQ(countInLog("Unable to find reboot allowed flag in zuvo settings namespace"), 1);
}

TEST(WZToolsSettingsNS, ValueRulesGiveTheOptionMessageFirst)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    const QString uriLine =
        "Invalid options: Baselineuri value must start with http/https and end with .iso";
    const QString lengthLine =
        "Invalid options: Maximum allowed length for rebootmessage is 256 characters";
    // The start is allowed and only the .txt ending breaks the rule; the password is there so that
    // its masking in the log can be checked.
    const QString uri = "https://u:Zq7pw@h/x.txt";
    CWZToolsSettingsNS page = validPage();
    page.setString("UriBaseline", uri);
    setReboot(page, "RebootMessage", QString(257, 'm'));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(page.validate());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "")
        << "a page is no operator's option: nothing is printed";
    QString masked = uri;
    CGlobal::maskUriCredentials(masked);
    const int line = cryptotest::logPos(uriLine);
    // An absent line has a negative position, which would satisfy the order check that follows.
    ASSERT_GE(line, 0);
    EXPECT_LT(line, cryptotest::logPos("Baseline uri value " + masked + " is invalid"));
    EXPECT_LT(cryptotest::logPos(lengthLine), cryptotest::logPos("Reboot message value mmm"));
    EXPECT_FALSE(cryptotest::logText().contains("Zq7pw"));
}
