// File and directory work: whole-file reads, copies with retries, directory trees, URI masking
// and zip extraction (entries that lead outside the destination write nothing there).
#include "hosttestsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <zip.h>

using namespace zuvotest;
using hosttest::HostTest;
using hosttest::logged;
using hosttest::logMessages;

namespace
{

const QString kRoot = "/opt/zuvo/tmp/t";

struct ZipEntry {
    QByteArray name;
    QByteArray data;
};

// An archive written by the zip library itself, names exactly as given.
void writeZip(const QString& path, const QList<ZipEntry>& entries, int method = Z_DEFLATED)
{
    zipFile zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const ZipEntry& e : entries) {
        zip_fileinfo info = {};
        ASSERT_EQ(zipOpenNewFileInZip64(zip, e.name.constData(), &info, nullptr, 0, nullptr, 0,
                                        nullptr, method, method ? Z_DEFAULT_COMPRESSION : 0, 0),
                  ZIP_OK);
        if (!e.data.isEmpty()) {
            ASSERT_EQ(zipWriteInFileInZip(zip, e.data.constData(), unsigned(e.data.size())),
                      ZIP_OK);
        }
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

QStringList treeOf(const QString& dir)
{
    QStringList out;
    QDir base(dir);
    std::function<void(const QString&)> walk = [&](const QString& rel) {
        QDir d(base.filePath(rel));
        for (const QFileInfo& fi :
             d.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                             QDir::Name)) {
            QString r = rel.isEmpty() ? fi.fileName() : rel + "/" + fi.fileName();
            if (fi.isDir() && !fi.isSymLink()) {
                out << r + "/";
                walk(r);
            } else {
                out << r;
            }
        }
    };
    walk(QString());
    return out;
}

class FilesTest : public HostTest
{
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(kRoot));
    }
};

} // namespace

using TextFiles = FilesTest;

TEST_F(TextFiles, WriteAndReadBackUtf8)
{
    const QString path = kRoot + "/text.txt";
    const QString text = QString::fromUtf8("Zeile eins äöü €\nzwei\n");
    ASSERT_TRUE(CGlobal::writeTextFile(text, path));
    EXPECT_EQ(readFile(path), text.toUtf8());
    ASSERT_TRUE(CGlobal::writeTextFile("kurz", path)); // truncated, not overlaid
    QString back;
    ASSERT_TRUE(CGlobal::readTextFile(back, path));
    EXPECT_EQ(back, QString("kurz"));

    QString kept = "kept";
    EXPECT_FALSE(CGlobal::readTextFile(kept, kRoot + "/missing.txt"));
    EXPECT_EQ(kept, QString("kept"));
    EXPECT_FALSE(CGlobal::writeTextFile("x", kRoot + "/no/such/dir/file.txt"));
}

TEST_F(TextFiles, ReadFileToBufferHandsBackBytesAndAZero)
{
    const QString path = kRoot + "/bin";
    writeFile(path, QByteArray("ab\0cd", 5));
    char* buffer = nullptr;
    long length = -1;
    ASSERT_EQ(CGlobal::readFileToBuffer(path, buffer, length), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(QByteArray(buffer, 6), QByteArray("ab\0cd\0", 6));
    std::free(buffer);

    struct Row {
        QString path;
        QString message;
    } rows[] = {
        {kRoot + "/empty", "Failed during ftell while determining the length of the file"},
        {kRoot + "/missing", "Could not open the file " + kRoot + "/missing"},
    };
    writeFile(kRoot + "/empty", "");
    for (const Row& row : rows) {
        char* untouched = nullptr;
        long len = -1;
        EXPECT_EQ(CGlobal::readFileToBuffer(row.path, untouched, len), 1) << row.path;
        EXPECT_EQ(untouched, nullptr);
        EXPECT_TRUE(logged("[ERROR]", row.message)) << row.message;
    }
}

TEST_F(TextFiles, DeleteFile)
{
    EXPECT_FALSE(CGlobal::deleteFile(""));
    EXPECT_TRUE(CGlobal::deleteFile(kRoot + "/missing"));
    writeFile(kRoot + "/present", "x");
    EXPECT_TRUE(CGlobal::deleteFile(kRoot + "/present"));
    EXPECT_FALSE(QFileInfo::exists(kRoot + "/present"));

    // A link goes; the file it points at keeps its content and its mode.
    const QString target = "/opt/zuvo/tmp/target";
    writeFile(target, "keep");
    ::chmod(QFile::encodeName(target).constData(), 0640);
    ASSERT_TRUE(QFile::link(target, kRoot + "/link"));
    EXPECT_TRUE(CGlobal::deleteFile(kRoot + "/link"));
    EXPECT_FALSE(QFileInfo(kRoot + "/link").isSymLink());
    EXPECT_EQ(readFile(target), QByteArray("keep"));
    EXPECT_EQ(modeOf(target), mode_t(0640));
}

TEST_F(TextFiles, CopyFileWithRetry)
{
    const QString source = kRoot + "/src";
    const QString target = kRoot + "/dst";
    EXPECT_FALSE(CGlobal::copyFileWithRetry(kRoot + "/missing", target, true));
    writeFile(source, "new");
    writeFile(target, "old");
    ASSERT_TRUE(CGlobal::copyFileWithRetry(source, target, true));
    EXPECT_EQ(readFile(target), QByteArray("new"));

    // Without the flag an existing target is never overwritten: three attempts, 2 s apart.
    writeFile(target, "old");
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(CGlobal::copyFileWithRetry(source, target, false));
    EXPECT_GE(timer.elapsed(), 4000);
    EXPECT_LT(timer.elapsed(), 6000);
    EXPECT_EQ(readFile(target), QByteArray("old"));
}

TEST_F(TextFiles, LastPathComponent)
{
    struct Row {
        const char* path;
        const char* last;
    } rows[] = {{"/a/b/c.txt", "c.txt"}, {"/a/b/", ""}, {"plain", "plain"}, {"", ""}, {"/x", "x"}};
    for (const Row& row : rows)
        EXPECT_EQ(CGlobal::lastPathComponent(row.path), QString(row.last)) << row.path;
}

using Directories = FilesTest;

TEST_F(Directories, SumFileSizesAddsMatchingEntriesOfTheWholeTree)
{
    writeFile(kRoot + "/a.zip", QByteArray(10, 'x'));
    writeFile(kRoot + "/B.ZIP", QByteArray(3, 'x')); // filters ignore case
    writeFile(kRoot + "/b.txt", QByteArray(5, 'x'));
    writeFile(kRoot + "/.hidden.zip", QByteArray(100, 'x'));
    writeFile(kRoot + "/sub/c.zip", QByteArray(7, 'x'));
    writeFile(kRoot + "/sub/deeper/d.zip", QByteArray(2, 'x'));
    qint64 total = 1000;
    CGlobal::sumFileSizes(kRoot, {"*.zip"}, total);
    EXPECT_EQ(total, 1022);
    CGlobal::sumFileSizes(kRoot + "/missing", {"*"}, total);
    EXPECT_EQ(total, 1022);
}

TEST_F(Directories, MakePathBelowTheDirectoryObject)
{
    const QString before = QDir::currentPath();
    struct Row {
        QString dir;
        QString path;
        QString created;
    } rows[] = {
        {"/opt/zuvo/tmp/a", "/opt/zuvo/tmp/a", "/opt/zuvo/tmp/a"},
        {"/opt/zuvo/tmp", "/opt/zuvo/signature_files/", "/opt/zuvo/signature_files"},
        {"/opt/zuvo/tmp", "stagingdirectory", "/opt/zuvo/tmp/stagingdirectory"},
        {"/media", "x/y/z", "/media/x/y/z"},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(CGlobal::makePath(QDir(row.dir), row.path)) << row.path;
        EXPECT_TRUE(QFileInfo(row.created).isDir()) << row.created;
        EXPECT_EQ(QDir::currentPath(), before);
    }
    writeFile(kRoot + "/file", "x");
    EXPECT_FALSE(CGlobal::makePath(QDir(kRoot), "file/sub"));
}

TEST_F(Directories, RemoveDirectoryTakesLinksAsLinks)
{
    const QString outside = "/opt/zuvo/tmp/outside";
    writeFile(outside + "/precious.txt", "keep");
    ::chmod(QFile::encodeName(outside + "/precious.txt").constData(), 0600);
    writeFile(kRoot + "/a.txt", "a");
    writeFile(kRoot + "/sub/b.txt", "b");
    writeFile(kRoot + "/sub/deeper/c.txt", "c");
    ASSERT_TRUE(QFile::link(outside, kRoot + "/sub/dirlink"));
    ASSERT_TRUE(QFile::link(outside + "/precious.txt", kRoot + "/filelink"));

    EXPECT_TRUE(CGlobal::removeDirectory(kRoot));
    EXPECT_FALSE(QFileInfo::exists(kRoot));
    EXPECT_EQ(readFile(outside + "/precious.txt"), QByteArray("keep"));
    EXPECT_EQ(modeOf(outside + "/precious.txt"), mode_t(0600));

    EXPECT_FALSE(CGlobal::removeDirectory(kRoot));
    // Hidden entries are not listed, so the directory cannot go and keeps them.
    writeFile(kRoot + "/.hidden", "h");
    writeFile(kRoot + "/seen", "s");
    EXPECT_FALSE(CGlobal::removeDirectory(kRoot));
    EXPECT_EQ(treeOf(kRoot), QStringList({".hidden"}));
}

TEST_F(Directories, RecreateDirectoryEmptiesAnExistingOne)
{
    EXPECT_FALSE(CGlobal::recreateDirectory(kRoot + "/missing"));
    EXPECT_FALSE(QFileInfo::exists(kRoot + "/missing"));

    const QString dir = kRoot + "/staging";
    writeFile(dir + "/.hidden", "h");
    writeFile(dir + "/sub/x.txt", "x");
    ASSERT_TRUE(QFile::link("/opt/zuvo/tmp/outside", dir + "/link"));
    writeFile("/opt/zuvo/tmp/outside/keep", "k");
    EXPECT_TRUE(CGlobal::recreateDirectory(dir));
    EXPECT_TRUE(QFileInfo(dir).isDir());
    EXPECT_EQ(treeOf(dir), QStringList());
    EXPECT_EQ(readFile("/opt/zuvo/tmp/outside/keep"), QByteArray("k"));
    EXPECT_TRUE(logged("[INFO]", QString("Directory: %1 exists. Deleting it.").arg(dir)));
    EXPECT_TRUE(
        logged("[INFO]", QString("Directory: %1 does not exists. Recreating it.").arg(dir)));
}

// The content-only fallback opens the directory as the whole removal does: a link named as
// the directory is not followed, and a mount point is emptied and stays.
TEST_F(Directories, RecreateDirectoryFallsBackToTheContentsOfTheDirectoryItself)
{
    const QString target = kRoot + "/target";
    writeFile(target + "/keep.txt", "k");
    ASSERT_TRUE(QFile::link(target, kRoot + "/link"));
    for (const QString& named : {kRoot + "/link", kRoot + "/link/", kRoot + "//link//"}) {
        EXPECT_FALSE(CGlobal::recreateDirectory(named)) << named;
        EXPECT_EQ(treeOf(target), QStringList({"keep.txt"})) << named;
        EXPECT_TRUE(QFileInfo(kRoot + "/link").isSymLink()) << named;
    }

    const QString mounted = kRoot + "/mounted";
    ASSERT_TRUE(QDir().mkpath(mounted));
    if (::mount("zuvo-mounted", QFile::encodeName(mounted).constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a file system here";
    writeFile(mounted + "/a.txt", "a");
    writeFile(mounted + "/sub/b.txt", "b");
    EXPECT_TRUE(CGlobal::recreateDirectory(mounted));
    EXPECT_EQ(treeOf(mounted), QStringList());
    ::umount(QFile::encodeName(mounted).constData());
}

// Through a descriptor the directory is emptied in place, hidden entries and links (as links)
// included: it is never removed, so its name is never free for someone else to take.
TEST_F(Directories, EmptyDirectoryAtEmptiesInPlace)
{
    const QString dir = kRoot + "/judged";
    writeFile(dir + "/.hidden", "h");
    writeFile(dir + "/sub/.x", "x");
    writeFile(kRoot + "/outside/keep", "k");
    ASSERT_TRUE(QFile::link(kRoot + "/outside", dir + "/link"));
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    struct stat before, after;
    ASSERT_EQ(::fstat(fd, &before), 0);
    EXPECT_TRUE(CGlobal::emptyDirectoryAt(fd, dir));
    ::close(fd);
    EXPECT_EQ(
        QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
        QStringList());
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(kRoot + "/outside/keep"), QByteArray("k"));
    EXPECT_TRUE(logged("[INFO]", QString("Directory: %1 exists. Emptying it.").arg(dir)));
    EXPECT_FALSE(CGlobal::emptyDirectoryAt(-1, dir));
}

// A removal walk stays on its own mount: what is mounted below (a bind mount from the same
// file system or another file system) keeps its files, the rest goes, and the walk says it
// did not remove everything.
TEST_F(Directories, RemovalWalksStayOnTheirMount)
{
    const QString outside = kRoot + "/outside";
    writeFile(outside + "/precious.txt", "keep");
    const struct {
        const char* name;
        const char* source;
        const char* type;
        unsigned long flags;
    } mounts[] = {
        {"bind", nullptr, nullptr, MS_BIND},
        {"tmpfs", "zuvo-below", "tmpfs", 0},
    };
    const std::function<bool(const QString&)> removals[] = {
        [](const QString& top) { return CGlobal::removeDirectory(top); },
        [](const QString& top) {
            bool refused = false;
            return CGlobal::removeRootDirectory(top, refused) || refused;
        },
        [](const QString& top) { return CGlobal::recreateDirectory(top); },
    };
    int round = 0;
    for (const auto& m : mounts) {
        for (const auto& remove : removals) {
            const QString top = kRoot + QString("/tree%1").arg(++round);
            const QString below = top + "/sub/mnt";
            writeFile(top + "/a.txt", "a");
            writeFile(top + "/sub/b.txt", "b");
            ASSERT_TRUE(QDir().mkpath(below));
            const QByteArray source = m.source ? QByteArray(m.source) : QFile::encodeName(outside);
            if (::mount(source.constData(), QFile::encodeName(below).constData(), m.type, m.flags,
                        nullptr) != 0)
                GTEST_SKIP() << "cannot mount here: " << m.name;
            if (m.type)
                writeFile(below + "/precious.txt", "keep");
            EXPECT_FALSE(remove(top)) << m.name << " " << round;
            EXPECT_EQ(treeOf(top), QStringList({"sub/", "sub/mnt/", "sub/mnt/precious.txt"}))
                << m.name << " " << round;
            EXPECT_TRUE(logged("[WARN]", below + " lies on another mount; it is left alone"))
                << m.name << " " << round;
            ::umount(QFile::encodeName(below).constData());
        }
    }
    EXPECT_EQ(readFile(outside + "/precious.txt"), QByteArray("keep"));
}

TEST_F(Directories, CopyDirectoryWithFiltersRecursionAndFlags)
{
    const QString src = kRoot + "/src", dst = kRoot + "/dst";
    writeFile(src + "/a.bin", "a");
    writeFile(src + "/skip.txt", "s");
    writeFile(src + "/sub/b.bin", "b");
    writeFile(src + "/sub/c.txt", "c");
    ASSERT_TRUE(CGlobal::copyDirectory(src, dst, {"*.bin"}, true, true, true, {}, 0));
    EXPECT_EQ(treeOf(dst), QStringList({"a.bin", "sub/", "sub/b.bin"}));
    EXPECT_TRUE(modeOf(dst + "/sub/b.bin") & S_IXUSR);
    // Copied sources are gone, the others stay.
    EXPECT_EQ(treeOf(src), QStringList({"skip.txt", "sub/", "sub/c.txt"}));
    EXPECT_TRUE(logged("[INFO]", QString("copying file: %1/a.bin").arg(src)));
    EXPECT_TRUE(logged("[INFO]", "file succesfully copied"));

    // Without recursion sub-directories are left alone; no filter match is still success.
    EXPECT_TRUE(
        CGlobal::copyDirectory(src, kRoot + "/flat", {"*.txt"}, false, false, false, {}, 0));
    EXPECT_EQ(treeOf(kRoot + "/flat"), QStringList({"skip.txt"}));
    EXPECT_TRUE(
        CGlobal::copyDirectory(src, kRoot + "/none", {"*.none"}, false, false, false, {}, 0));

    EXPECT_FALSE(CGlobal::copyDirectory(kRoot + "/missing", dst, {}, true, false, false, {}, 0));
    EXPECT_FALSE(CGlobal::copyDirectory(src, kRoot + "/no/parent", {}, true, false, false, {}, 0));
}

TEST_F(Directories, CopyDirectoryNeverOverwrites)
{
    const QString src = kRoot + "/src", dst = kRoot + "/dst";
    writeFile(src + "/same.txt", "new");
    writeFile(dst + "/same.txt", "old");
    EXPECT_FALSE(CGlobal::copyDirectory(src, dst, {}, false, false, false, {}, 0));
    EXPECT_EQ(readFile(dst + "/same.txt"), QByteArray("old"));
    QString retry = QString("File : %1 copy failed. Retrying the operation").arg(src);
    EXPECT_EQ(logMessages("[INFO]").count(retry), 3);
}

TEST_F(Directories, CopyDirectoryExclusionsApplyToTheTopLevelOnly)
{
    const QString src = kRoot + "/src", dst = kRoot + "/dst";
    writeFile(src + "/readme.txt", "top");
    writeFile(src + "/other.txt", "o");
    writeFile(src + "/sub/readme.txt", "nested");
    ASSERT_TRUE(CGlobal::copyDirectory(src, dst, {}, true, false, false, {"README.TXT"}, 0));
    EXPECT_EQ(treeOf(dst), QStringList({"other.txt", "sub/", "sub/readme.txt"}));
    EXPECT_TRUE(logged("[INFO]", "File readme.txt present in exclusion List. Not copying it"));
}

TEST_F(Directories, CopyDirectoryStopsAtTheTimeLimit)
{
    const QString src = kRoot + "/src";
    for (int i = 0; i < 25; ++i)
        writeFile(QString("%1/f%2.bin").arg(src).arg(i, 2, 10, QChar('0')), "x");
    g_stageClock.start();
    CGlobal::sleepMs(20);
    // Checked after every 10th file: the first check finds the limit passed.
    ASSERT_TRUE(CGlobal::copyDirectory(src, kRoot + "/limited", {}, false, false, false, {}, 5));
    EXPECT_EQ(treeOf(kRoot + "/limited").size(), 10);
    QStringList counts = logMessages("[INFO]").filter(
        QRegularExpression("^Count  =10 Time elapsed = \\d+, TimeOut = 5$"));
    EXPECT_EQ(counts.size(), 1);

    // No limit: everything, and the clock is never looked at.
    ASSERT_TRUE(CGlobal::copyDirectory(src, kRoot + "/all", {}, false, false, false, {}, 0));
    EXPECT_EQ(treeOf(kRoot + "/all").size(), 25);
    EXPECT_EQ(logMessages("[INFO]").filter(QRegularExpression("^Count  =")).size(), 1);
}

using UriMasking = FilesTest;

TEST_F(UriMasking, CredentialsOfAnySchemeAreMaskedToTheLastAt)
{
    struct Row {
        const char* uri;
        const char* masked;   // nullptr: unchanged and nothing logged
        const char* password; // what uriPassword finds
    } rows[] = {
        {"https://user:secret@vexa.local/iso/sp.iso", "https://<********>vexa.local/iso/sp.iso",
         "secret"},
        {"http://user:pa@ss@host/x", "http://<********>host/x", "pa@ss"},
        {"ftp://user:secret@host/x.iso", "ftp://<********>host/x.iso", "secret"},
        {"nfs://admin:pw@server:/export/sp.iso", "nfs://<********>server:/export/sp.iso", "pw"},
        // Passwords typed unencoded: "/", "?", "#", ":" and a blank belong to them.
        {"https://u:se/cret@h/b.iso", "https://<********>h/b.iso", "se/cret"},
        {"https://u:se?cret@h/b.iso", "https://<********>h/b.iso", "se?cret"},
        {"https://u:se#cret@h/b.iso", "https://<********>h/b.iso", "se#cret"},
        {"https://u:s:e/c?r#e t@h/b.iso", "https://<********>h/b.iso", "s:e/c?r#e t"},
        {"https://host/path/sp.iso", nullptr, ""},
        {"/local/path/sp.iso", nullptr, ""},
        {"https://depot/bundles/esx@7.0.zip", nullptr, ""},
        {"https://depot/get?user=a@b", nullptr, ""},
        // A token alone, up to the last "@" before the first "/", "?" or "#"; blanks and
        // control characters belong to it, and line breaks to a password.
        {"https://token1234secret@depot/b.iso", "https://<********>depot/b.iso", "token1234secret"},
        {"https://tok@en@depot:8443/b.iso", "https://<********>depot:8443/b.iso", "tok@en"},
        {"https://depot VEXAUSERNAME=a@b", "https://<********>b", "depot VEXAUSERNAME=a"},
        {"https://to k1234secret@depot/b.iso", "https://<********>depot/b.iso", "to k1234secret"},
        {"https://tok1234secret\t@depot/b.iso", "https://<********>depot/b.iso", "tok1234secret\t"},
        {"https://op:Pw\n1234secret@depot/b.iso", "https://<********>depot/b.iso",
         "Pw\n1234secret"},
        // A blank or a tab before "://" does not hide the user info after it.
        {"https\t://u:secret@depot/b.iso", "https\t://<********>depot/b.iso", "secret"},
        {"https ://token1234secret@depot/b.iso", "https ://<********>depot/b.iso",
         "token1234secret"},
        // An "@" after the host cannot be told from one in the password: masked with it.
        {"https://u:secret@depot/bundles/esx@7.0.zip", "https://<********>7.0.zip",
         "secret@depot/bundles/esx"},
    };
    for (const Row& row : rows) {
        QString uri = row.uri;
        CGlobal::maskUriCredentials(uri);
        QString expected = row.masked ? row.masked : row.uri;
        EXPECT_EQ(uri, expected) << row.uri;
        EXPECT_FALSE(uri.contains("secret") || uri.contains("cret@"));
        EXPECT_EQ(logged("[INFO]", "the masked uri is : " + expected), row.masked != nullptr)
            << row.uri;
        EXPECT_EQ(CGlobal::uriPassword(row.uri), QString(row.password)) << row.uri;
    }
}

using ZipExtraction = FilesTest;

TEST_F(ZipExtraction, ExtractsFilesAndDirectories)
{
    const QString zip = kRoot + "/good.zip";
    writeZip(zip, {{"top.txt", "T"},
                   {"dir/", ""},
                   {"dir/inner.txt", "I"},
                   {"implied/parent/deep.txt", "D"},
                   {"a..b.txt", "dots in a name are fine"},
                   {"dir/../back.txt", "stays inside"},
                   {"empty.txt", ""}});
    const QString dest = kRoot + "/out";
    ASSERT_EQ(CGlobal::extractZip(zip, dest), 0);
    EXPECT_EQ(treeOf(dest),
              QStringList({"a..b.txt", "back.txt", "dir/", "dir/inner.txt", "empty.txt", "implied/",
                           "implied/parent/", "implied/parent/deep.txt", "top.txt"}));
    EXPECT_EQ(readFile(dest + "/dir/inner.txt"), QByteArray("I"));
    EXPECT_EQ(readFile(dest + "/a..b.txt"), QByteArray("dots in a name are fine"));
}

TEST_F(ZipExtraction, StreamsLargeEntries)
{
    QByteArray big;
    big.reserve(6 * 1024 * 1024);
    for (int i = 0; big.size() < 6 * 1024 * 1024; ++i)
        big += QByteArray::number(i) + ' ';
    writeZip(kRoot + "/big.zip", {{"big.bin", big}});
    ASSERT_EQ(CGlobal::extractZip(kRoot + "/big.zip", kRoot + "/out"), 0);
    EXPECT_EQ(readFile(kRoot + "/out/big.bin"), big);
}

TEST_F(ZipExtraction, EntriesLeadingOutsideAreRefusedAndWriteNothingOutside)
{
    const QString dest = kRoot + "/out";
    struct Row {
        const char* name;
        QString outsidePath;
    } rows[] = {
        {"../x", kRoot + "/x"},
        {"sub/../../y", kRoot + "/y"},
        {"/opt/zuvo/tmp/abs.txt", "/opt/zuvo/tmp/abs.txt"},
        {"../", kRoot + "/"},
    };
    for (const Row& row : rows) {
        const QString zip = kRoot + "/evil.zip";
        QFile::remove(zip);
        writeZip(zip, {{row.name, "evil"}});
        EXPECT_EQ(CGlobal::extractZip(zip, dest), 1) << row.name;
        if (!row.outsidePath.endsWith('/')) {
            EXPECT_FALSE(QFileInfo::exists(row.outsidePath)) << row.name;
        }
    }
    EXPECT_EQ(treeOf(kRoot), QStringList({"evil.zip"}));
}

TEST_F(ZipExtraction, LinksAlreadyInTheDestinationAreNotWrittenThrough)
{
    const QString outside = "/opt/zuvo/tmp/outside";
    ASSERT_TRUE(QDir().mkpath(outside));
    writeFile(outside + "/victim.txt", "original");
    const QString dest = kRoot + "/out";
    ASSERT_TRUE(QDir().mkpath(dest));
    ASSERT_TRUE(QFile::link(outside, dest + "/dirlink"));
    ASSERT_TRUE(QFile::link(outside + "/victim.txt", dest + "/filelink"));

    for (const char* name : {"dirlink/new.txt", "dirlink/victim.txt", "filelink"}) {
        const QString zip = kRoot + "/links.zip";
        QFile::remove(zip);
        writeZip(zip, {{name, "evil"}});
        EXPECT_EQ(CGlobal::extractZip(zip, dest), 1) << name;
    }
    EXPECT_EQ(treeOf(outside), QStringList({"victim.txt"}));
    EXPECT_EQ(readFile(outside + "/victim.txt"), QByteArray("original"));
}

// An archive that expands past the free space of its target stops there and takes back what
// it wrote: new files and directories go, what was there before stays.
TEST_F(ZipExtraction, StopsAtTheFreeSpaceOfTheTargetAndRemovesWhatItWrote)
{
    const QString small = kRoot + "/small";
    ASSERT_TRUE(QDir().mkpath(small));
    if (::mount("zuvo-small", QFile::encodeName(small).constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    writeFile(small + "/kept.txt", "before");
    const QString zip = kRoot + "/bomb.zip";
    writeZip(zip, {{"first.txt", "1"},
                   {"deep/er/", ""},
                   {"deep/er/zeros.bin", QByteArray(3 * 1024 * 1024, '\0')},
                   {"last.txt", "never reached"}});
    EXPECT_EQ(CGlobal::extractZip(zip, small + "/new/out"), 1);
    EXPECT_FALSE(QFileInfo::exists(small + "/new"));
    EXPECT_EQ(CGlobal::extractZip(zip, small), 1);
    EXPECT_EQ(treeOf(small), QStringList{"kept.txt"});
    EXPECT_EQ(readFile(small + "/kept.txt"), QByteArray("before"));
    const QRegularExpression stopped("^Extraction of .*bomb.zip stopped at deep/er/zeros.bin");
    EXPECT_EQ(logMessages("[ERROR]").filter(stopped).size(), 2)
        << logMessages().join("\n").toStdString();
    ::umount(QFile::encodeName(small).constData());
}

TEST_F(ZipExtraction, BrokenArchivesFail)
{
    writeFile(kRoot + "/not.zip", "this is not a zip archive");
    EXPECT_EQ(CGlobal::extractZip(kRoot + "/not.zip", kRoot + "/out"), 1);
    EXPECT_TRUE(logged("[ERROR]", "Unable to open the zip file " + kRoot + "/not.zip"));
    EXPECT_EQ(CGlobal::extractZip(kRoot + "/missing.zip", kRoot + "/out"), 1);

    writeZip(kRoot + "/empty.zip", {});
    EXPECT_EQ(CGlobal::extractZip(kRoot + "/empty.zip", kRoot + "/out"), 1);

    // A damaged stored entry fails its check instead of passing as a good file.
    const QByteArray payload = "PAYLOAD-PAYLOAD-PAYLOAD-PAYLOAD";
    writeZip(kRoot + "/damaged.zip", {{"data.txt", payload}}, 0);
    QByteArray bytes = readFile(kRoot + "/damaged.zip");
    int at = bytes.indexOf(payload);
    ASSERT_GE(at, 0);
    bytes[at + 3] = 'X';
    writeFile(kRoot + "/damaged.zip", bytes);
    EXPECT_EQ(CGlobal::extractZip(kRoot + "/damaged.zip", kRoot + "/out2"), 1);
    EXPECT_TRUE(logged(
        "[ERROR]", QString("Only %1 bytes are read from data.txt whereas actual file size is %1")
                       .arg(payload.size())));

    // A file entry where a file of the destination blocks its directory.
    writeFile(kRoot + "/out3/blocker", "file");
    writeZip(kRoot + "/blocked.zip", {{"blocker/inner.txt", "x"}});
    EXPECT_EQ(CGlobal::extractZip(kRoot + "/blocked.zip", kRoot + "/out3"), 1);
    EXPECT_TRUE(logged("[ERROR]",
                       "Failed to create directory with absolute path " + kRoot + "/out3/blocker"));
}

using ConsoleAndEvents = FilesTest;

TEST_F(ConsoleAndEvents, PrintTimestampedPrefixesTheTime)
{
    QByteArray out =
        hosttest::withConsole("", [] { CGlobal::printTimestamped("staging started"); });
    EXPECT_TRUE(QRegularExpression("^\\d{2}:\\d{2}:\\d{2}:\\d{3}::staging started\\n$")
                    .match(QString::fromUtf8(out))
                    .hasMatch())
        << out.constData();
}

namespace
{
class EventCatcher : public QObject
{
public:
    int seen = 0;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Type(192))
            ++seen;
        return false;
    }
};
} // namespace

TEST_F(ConsoleAndEvents, PostsTheApplicationEvent)
{
    EventCatcher catcher;
    QCoreApplication::instance()->installEventFilter(&catcher);
    CGlobal::postApplicationEvent();
    EXPECT_EQ(catcher.seen, 0); // posted, not sent
    QCoreApplication::processEvents();
    EXPECT_EQ(catcher.seen, 1);
    QCoreApplication::instance()->removeEventFilter(&catcher);
}
