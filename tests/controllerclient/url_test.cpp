// URL parsing, composing, request targets and percent-encoding.
#include "url.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

using wzsrv::Url;

TEST(Url, ParseCases)
{
    // A digit after the first colon makes it a port, so "84a3" is a bad port and not a scheme. A
    // port must lie between 1 and 65535 and needs a host before it. A failed parse keeps the host
    // but leaves port 0 and an empty path. The password starts at the first colon of the user
    // part, so it may contain colons itself. Query and fragment keep their leading '?' and '#'.
    struct Case {
        const char* text;
        bool valid;
        const char *scheme, *user, *password, *host;
        uint32_t port;
        const char *path, *query, *fragment;
    } cases[] = {
        {"bmc.example:8443/redfish/v1", true, "", "", "", "bmc.example", 8443, "/redfish/v1", "",
         ""},
        {"bmc.example:0/p", false, "", "", "", "bmc.example", 0, "", "", ""},
        {"bmc.example:70000/p", false, "", "", "", "bmc.example", 0, "", "", ""},
        {"bmc.example:84a3/p", false, "", "", "", "bmc.example", 0, "", "", ""},
        {":8443/p", false, "", "", "", "", 0, "", "", ""},
        {"https://bmc.example", true, "https", "", "", "bmc.example", 0, "", "", ""},
        {"https://root:pa:ss@10.0.0.5:443/a/b?x=1&y=2#frag", true, "https", "root", "pa:ss",
         "10.0.0.5", 443, "/a/b", "?x=1&y=2", "#frag"},
        {"http://user@h/p", true, "http", "user", "", "h", 0, "/p", "", ""},
        {"/only/path?q", true, "", "", "", "", 0, "/only/path", "?q", ""},
        {"h:65535", true, "", "", "", "h", 65535, "", "", ""},
        {"h:", true, "h", "", "", "", 0, "", "", ""}, // a colon without a digit ends a scheme
    };
    for (const Case& c : cases) {
        Url u;
        // Parse must clear old content even when it fails: the invalid rows expect an empty path.
        u.path.Assign("stale");
        EXPECT_EQ(Url::Parse(&u, c.text), c.valid) << c.text;
        EXPECT_STREQ(u.scheme.c_str(), c.scheme) << c.text;
        EXPECT_STREQ(u.user.c_str(), c.user) << c.text;
        EXPECT_STREQ(u.password.c_str(), c.password) << c.text;
        EXPECT_STREQ(u.host.c_str(), c.host) << c.text;
        // Port 0 means that the text named none; no default for the scheme is filled in.
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_STREQ(u.path.c_str(), c.path) << c.text;
        EXPECT_STREQ(u.query.c_str(), c.query) << c.text;
        EXPECT_STREQ(u.fragment.c_str(), c.fragment) << c.text;
    }
}

TEST(Url, ComposeAndRequestTarget)
{
    Url u;
    ASSERT_TRUE(Url::Parse(&u, "https://root:pw@h:8443/a?b#c"));
    EXPECT_STREQ(Url::ToString(u).c_str(), "https://root:pw@h:8443/a?b#c");
    EXPECT_STREQ(Url::RequestTarget(u).c_str(), "/a?b");
    // Set without the leading marks that Parse would have kept. ToString adds a missing '?' or '#'
    // and does not double one that is there.
    u.query.Assign("x=1");
    u.fragment.Assign("f");
    EXPECT_STREQ(Url::ToString(u).c_str(), "https://root:pw@h:8443/a?x=1#f");
    u.path.Clear();
    // With the path empty the target is a lone "/", although the query is still set.
    EXPECT_STREQ(Url::RequestTarget(u).c_str(), "/");
    Url empty;
    EXPECT_STREQ(Url::ToString(empty).c_str(), "");
}

TEST(Url, PercentEncoding)
{
    // Encoding works byte by byte with uppercase hex digits. The slash is encoded too, so this
    // suits a single component and not a whole path.
    EXPECT_STREQ(Url::Encode("a b/c\xC3").c_str(), "a%20b%2Fc%C3");
    EXPECT_STREQ(Url::Encode("plainLetters").c_str(), "plainLetters");
    EXPECT_STREQ(Url::Encode("!*'();:@&=+$,/?%#[]").c_str(),
                 "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
    EXPECT_FALSE(Url::NeedsEncoding("abc-._~"));
    EXPECT_TRUE(Url::NeedsEncoding("a b"));
    // Bytes that are not printable ASCII need encoding: DEL and those from 0x80 up.
    EXPECT_TRUE(Url::NeedsEncoding("\x7F\x80"));
}

} // namespace
