// The header list: set/replace rules, repeatable names, letter case, white space, merge and
// the size of the header lines.
#include "httpheaders.h"
#include "httpmessage.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Entries = std::vector<std::pair<std::string, std::string>>;

// Flattens the list so that one comparison covers names, values, order and count.
Entries entries(const HttpHeaderList& l)
{
    Entries out;
    for (size_t i = 0; i < l.Count(); ++i)
        out.push_back({l.At(i).name.c_str(), l.At(i).value.c_str()});
    return out;
}

// With true, Set overwrites an ordinary header where it stands and keeps the first spelling, so
// "host" changes the value of "Host". Connection is repeatable and gains a second entry instead.
// With false, the existing Accept value stays.
TEST(HttpHeaderList, SetReplacesInPlaceButAppendsRepeatableNames)
{
    HttpHeaderList l;
    l.Set("Host", "a", true);
    l.Set("Connection", "Keep-Alive", true);
    l.Set("Accept", "*/*", true);
    l.Set("host", "b", true);
    l.Set("Connection", "close", true);
    l.Set("Accept", "text/plain", false);
    EXPECT_EQ(entries(l), (Entries{{"Host", "b"},
                                   {"Connection", "Keep-Alive"},
                                   {"Accept", "*/*"},
                                   {"Connection", "close"}}));
    for (const char* n : {"Cookie", "set-cookie", "CONNECTION", "Server-Timing", "via"})
        EXPECT_TRUE(HttpHeaderList::IsRepeatable(n)) << n;
    // Near misses: a repeatable name with one more character does not match, nor does an empty
    // name.
    for (const char* n : {"Host", "Vias", "Cookie2", ""})
        EXPECT_FALSE(HttpHeaderList::IsRepeatable(n)) << n;
}

TEST(HttpHeaderList, FindIgnoresCaseAndMatchesWholeNames)
{
    HttpHeaderList l;
    l.Add("Content-Type", "application/json");
    l.Add("Content-Type-Extra", "x");
    EXPECT_STREQ(l.Find("content-type").c_str(), "application/json");
    // A prefix of a stored name is no match, and a failed search yields an empty string.
    EXPECT_STREQ(l.Find("Content").c_str(), "");
    EXPECT_STREQ(l.Find("Content-Type-Extr").c_str(), "");
    EXPECT_TRUE(l.Find("Missing").IsEmpty());
}

TEST(HttpHeaderList, LeadingWhiteSpaceIsSkipped)
{
    HttpHeaderList l;
    l.Set("A", "   x", true);
    // Leading white space goes from the name as well as the value, but trailing spaces in the
    // value stay.
    l.Add(" \tB", "\tvalue  ");
    l.Set("C", "\tt", true); // Set skips spaces only, Add (behind it) the rest
    // Here A already exists, so Set replaces the value without going through Add: the two spaces
    // go, but the tab stays.
    l.Set("A", "  \ty", true);
    EXPECT_EQ(entries(l), (Entries{{"A", "\ty"}, {"B", "value  "}, {"C", "t"}}));
}

// Merging follows the replace rule of Set even for entries from the same source list: both Via
// lines survive, while the second Host overwrites the first.
TEST(HttpHeaderList, MergeSetsEveryEntryInOrder)
{
    HttpHeaderList vias, hosts;
    vias.Add("Via", "1");
    vias.Add("Via", "2");
    hosts.Add("Host", "1");
    hosts.Add("Host", "2");
    HttpHeaderList a, b;
    a.Merge(vias);
    b.Merge(hosts);
    EXPECT_EQ(entries(a), (Entries{{"Via", "1"}, {"Via", "2"}}));
    EXPECT_EQ(entries(b), (Entries{{"Host", "2"}}));
}

TEST(HttpHeaderList, TextSizeCopiesAndClear)
{
    HttpHeaderList l;
    EXPECT_EQ(l.TextSize(), 0u);
    l.Add("Host", "127.0.0.1");
    // "Host" is 4, the colon and space 2, the address 9 and the line end 2, which makes 17.
    EXPECT_EQ(l.TextSize(), 17u);
    // Enough entries to make the storage move.
    for (int i = 0; i < 100; ++i)
        l.Add(("X-" + std::to_string(i)).c_str(), std::string(size_t(i), 'v').c_str());
    // The copy is taken before Clear, so finding all 101 entries in it afterwards shows that it
    // does not share storage with the original.
    HttpHeaderList copy(l);
    l.Clear();
    EXPECT_EQ(l.Count(), 0u);
    ASSERT_EQ(copy.Count(), 101u);
    EXPECT_STREQ(copy.Find("x-99").c_str(), std::string(99, 'v').c_str());
    // A cleared list must remain usable and show no old entries.
    l.Add("After", "clear");
    EXPECT_EQ(entries(l), (Entries{{"After", "clear"}}));
}

TEST(HttpMessage, FreshAndResetRecords)
{
    wzsrv::HttpResponse r;
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.reason.IsEmpty() && r.body.IsEmpty() && r.headers.Count() == 0);
    // The fields are filled first; on a fresh record the checks after Reset would pass even if it
    // did nothing.
    r.status = 200;
    r.reason.Assign("OK");
    r.headers.Add("A", "b");
    r.body.Assign("{}");
    r.result = -12;
    r.Reset();
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(r.reason.IsEmpty() && r.body.IsEmpty() && r.headers.Count() == 0);
}

} // namespace
