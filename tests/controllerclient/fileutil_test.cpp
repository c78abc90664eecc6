// File readers, the key/value splitter, path texts, listing, temporary names and base64.
#include "fileutil.h"
#include "libsupport.h"
#include "sandboxtest.h"

#include <QFile>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zuvotest;

TEST(SplitKeyValue, TrimsAroundKeyAndValue)
{
    struct Row {
        const char* line;
        bool ok;
        const char* key;
        const char* value;
    };
    // Only white space at the outer edges is removed: "pass word" keeps its inner space. A missing
    // value gives an empty string and success, while a missing separator is a failure.
    const Row rows[] = {
        {"  user = pass word  \t", true, "user", "pass word"},
        {"password=  se cret   ", true, "password", "se cret"},
        {"empty =", true, "empty", ""},
        {"no separator here", false, nullptr, nullptr},
        {" \t \r\n", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        char buf[64];
        // SplitKeyValue takes a writable buffer, so the literal is copied first. All rows fit in
        // 64 bytes.
        std::snprintf(buf, sizeof buf, "%s", r.line);
        char* k = nullptr;
        char* v = nullptr;
        ASSERT_EQ(SplitKeyValue(buf, '=', &k, &v), r.ok) << r.line;
        // Failing rows hold null texts, and the outputs are not examined for them.
        if (r.ok) {
            EXPECT_STREQ(k, r.key);
            EXPECT_STREQ(v, r.value);
        }
    }
}

// Both "\r\n" and "\n" are removed. An end after the last line does not produce an extra empty
// line, and a last line without an end is still returned.
TEST(TextFile, LinesWithoutTheirEnds)
{
    ZUVO_REQUIRE_SANDBOX();
    writeFile("/tmp/two.txt", "first\r\nsecond\r\n");
    TextFile f;
    ASSERT_TRUE(f.ReadAll("/tmp/two.txt"));
    EXPECT_STREQ(f.NextLine(), "first");
    EXPECT_STREQ(f.NextLine(), "second");
    EXPECT_EQ(f.NextLine(), nullptr);
    writeFile("/tmp/last.txt", "a\nno end");
    ASSERT_TRUE(f.ReadAll("/tmp/last.txt"));
    EXPECT_STREQ(f.NextLine(), "a");
    EXPECT_STREQ(f.NextLine(), "no end");
    EXPECT_EQ(f.NextLine(), nullptr);
    // A failed read must not leave lines of the previous file to be returned.
    EXPECT_FALSE(f.ReadAll("/tmp/missing.txt"));
    EXPECT_EQ(f.NextLine(), nullptr);
}

TEST(FileBuffer, SixtyFourMebibytesAtMost)
{
    ZUVO_REQUIRE_SANDBOX();
    const char* path = "/tmp/big.bin";
    // Empties a leftover file; ENOENT is fine because the file is created next.
    ASSERT_EQ(truncate(path, 0) == 0 || errno == ENOENT, true);
    {
        // The inner scope closes the file before it is loaded. Resizing sets the length without
        // writing 64 MiB of data.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(0x4000000));
    }
    FileBuffer fb;
    ASSERT_TRUE(fb.Load(path));
    EXPECT_EQ(fb.bytes.length, 0x4000000u);
    // This is the second byte past the contents, so the buffer must extend at least two zeroed
    // bytes beyond its length.
    EXPECT_EQ(fb.bytes.data[fb.bytes.length + 1], 0);
    TextFile tf;
    EXPECT_TRUE(tf.ReadAll(path));
    tf.Release();
    writeFile("/tmp/one.bin", "x");
    // The buffer already holds 0x4000000 bytes, so even one more exceeds the limit, which applies
    // to the total and not to each file.
    EXPECT_FALSE(fb.Append("/tmp/one.bin")) << "together above the limit";
    // One byte above the limit. The failed load must also drop the earlier contents, leaving a
    // length of 0.
    ASSERT_EQ(truncate(path, 0x4000001), 0);
    EXPECT_FALSE(fb.Load(path));
    EXPECT_EQ(fb.bytes.length, 0u);
    EXPECT_FALSE(tf.ReadAll(path));

    writeFile("/tmp/a.bin", "abc");
    ASSERT_TRUE(fb.Load("/tmp/a.bin"));
    ASSERT_TRUE(fb.Append("/tmp/a.bin"));
    // Building the string without a length relies on the zero byte behind the contents.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fb.bytes.data)), "abcabc");
    // Grows the six bytes to eight; the last added byte must read as zero.
    fb.Resize(8);
    EXPECT_EQ(fb.bytes.length, 8u);
    EXPECT_EQ(fb.bytes.data[7], 0);
}

TEST(PathText, SplittingAndExtensions)
{
    struct Row {
        const char* path;
        const char* dir;
        const char* file;
        const char* base;
        const char* ext;
        bool hasExt;
    };
    // The split is at the last slash, which stays with the folder. The extension starts at the
    // last dot of the file name alone, so the dot in "/x.d/" does not count, and ".hidden" is all
    // extension with an empty base.
    const Row rows[] = {
        {"/a/b.tar.gz", "/a/", "b.tar.gz", "b.tar", "gz", true},
        {"/a/b/", "/a/b/", "", "", "", false},
        {"plain", "", "plain", "plain", "", false},
        {"/x/.hidden", "/x/", ".hidden", "", "hidden", true},
        {"/x.d/file", "/x.d/", "file", "file", "", false},
    };
    for (const Row& r : rows) {
        LibString d, f;
        SplitPath(LibString(r.path), &d, &f);
        EXPECT_STREQ(d.c_str(), r.dir) << r.path;
        EXPECT_STREQ(f.c_str(), r.file) << r.path;
        EXPECT_STREQ(BaseName(LibString(r.path)).c_str(), r.base) << r.path;
        EXPECT_STREQ(Extension(LibString(r.path)).c_str(), r.ext) << r.path;
        EXPECT_EQ(HasExtension(LibString(r.path)), r.hasExt) << r.path;
    }
    // The new extension may come with or without its dot, and an empty one removes the old dot
    // too.
    EXPECT_STREQ(ChangeExtension(LibString("/a/b.txt"), ".log").c_str(), "/a/b.log");
    EXPECT_STREQ(ChangeExtension(LibString("/a.d/b"), "log").c_str(), "/a.d/b.log");
    EXPECT_STREQ(ChangeExtension(LibString("/a/b.txt"), "").c_str(), "/a/b");
}

TEST(PathText, JoiningAndNormalising)
{
    // An absolute part discards everything before it, so "a" disappears.
    const char* parts[] = {"a", "/b", "c"};
    EXPECT_STREQ(JoinPath(3, parts).c_str(), "/b/c");
    // Null and empty parts are skipped, and no slash is added after a part ending in "/" or ":".
    // The path grows as "x/", "x/y", "x/y/c:", "x/y/c:z".
    const char* gaps[] = {"x/", nullptr, "", "y", "c:", "z"};
    EXPECT_STREQ(JoinPath(6, gaps).c_str(), "x/y/c:z");
    struct Row {
        const char* in;
        const char* out;
    };
    // A ".." at the root stays there: "/a/../../b" returns to "/" after the first, remains there
    // after the second, and ends as "/b".
    for (Row r : {Row{"/x/./y/../z/", "/x/z"}, Row{"/..", "/"}, Row{"//a//b", "/a/b"},
                  Row{"/a/../../b", "/b"}, Row{"/", "/"}})
        EXPECT_STREQ(NormalizedAbsolutePath(LibString(r.in)).c_str(), r.out) << r.in;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(AbsolutePath(LibString("rel")).c_str(), JoinPath(cwd, "rel").c_str());
    EXPECT_STREQ(RelativeToCurrentDirectory(LibString("rel")).c_str(), "./rel");
    EXPECT_STREQ(RelativeToCurrentDirectory(LibString("/abs")).c_str(), "/abs");
}

TEST(FileTests, ListingAndTemporaryNames)
{
    ZUVO_REQUIRE_SANDBOX();
    writeFile("/tmp/list/One.TXT", "1");
    writeFile("/tmp/list/two.txt", "2");
    writeFile("/tmp/list/three.log", "3");
    EXPECT_TRUE(IsDirectory("/tmp/list"));
    EXPECT_TRUE(IsFile("/tmp/list/two.txt"));
    EXPECT_FALSE(IsFile("/tmp/list"));
    EXPECT_TRUE(FileExists("/tmp/list/two.txt"));
    EXPECT_TRUE(PathExists("/tmp/list"));
    EXPECT_TRUE(IsAbsolutePath("/tmp"));
    EXPECT_FALSE(IsAbsolutePath2("tmp"));
    StringList found;
    // The pattern ignores letter case, so "*.txt" also finds One.TXT.
    FindFiles("/tmp/list/*.txt", &found);
    QStringList names;
    for (uint32_t i = 0; i < found.Count(); ++i)
        names << found.At(i).c_str();
    // Directory order is not fixed, so the names are sorted before comparing.
    names.sort();
    EXPECT_EQ(names, QStringList({"/tmp/list/One.TXT", "/tmp/list/two.txt"}));
    // The list still holds two names here, so a count of 0 also shows that FindFiles empties it
    // first.
    FindFiles("*.txt", &found);
    EXPECT_EQ(found.Count(), 0u) << "no folder part, nothing listed";
    EXPECT_STREQ(FindFirstFile("/tmp/list/*.LOG").c_str(), "/tmp/list/three.log");

    // The call does more than invent a name: the empty file must already exist, readable and
    // writable by its owner only.
    LibString t = MakeTempFileName();
    EXPECT_TRUE(QString(t.c_str()).startsWith("/tmp/wze"));
    struct stat st;
    ASSERT_EQ(stat(t.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
