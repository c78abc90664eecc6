// The logger as the log directory, the file and syslog see it.
#include "loggerprivate.h"
#include "loggertestsupport.h"
#include "secretmask.h"

#include <QFile>
#include <QThread>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace loggertest;
using zuvotest::readFile;
using zuvotest::writeFile;

namespace
{

// Checks the logger by comparing real files under the log directory and captured syslog messages
// with exact expected text. A test either opens the global logger with CGlobal::initLogging, which
// sets g_logger and g_logChannel, or owns a ChannelLogger that opens one file. Either way a
// five-line banner comes first in a new file and in syslog, so entriesOf skips five lines and
// syslog checks start at index 5. Registered secrets, g_serviceMode and g_libraryLogFile are
// shared by the whole process, so a test that sets secrets or the service mode puts them back
// itself.
const QString kDir = ZUVO_TEMP_DIR;

QString path(const QString& name)
{
    return kDir + "/" + name;
}

// A file of the given size (sparse: the size is what the chooser reads).
void makeFile(const QString& name, qint64 size)
{
    // WriteOnly truncates an existing file before resize extends it, so the helper also turns a
    // log already in use into one of the wanted size. The ASSERT macros need a void function and
    // on failure leave just this helper; the calling test goes on.
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(size));
}

QStringList logFiles()
{
    // Plain name order is by character, not by number, so "zuvo_12.log" comes before "zuvo_3.log"
    // and upper case before lower case. Expected lists have to follow that order.
    QStringList l = QDir(kDir).entryList(QDir::Files, QDir::Name);
    return l;
}

QString bannerLine(const QString& text)
{
    // A star and ten blanks take 11 columns, padding fills up to 122 and the closing star makes
    // 123. Text longer than 111 characters would not be cut and would push the star outwards.
    return (QStringLiteral("*          ") + text).leftJustified(122, ' ') + "*";
}

// Text of the file after its banner (five lines).
QString entriesOf(const QString& file)
{
    const QString all = QString::fromUtf8(readFile(file));
    // Each turn moves pos just past the next line end, so after five turns it stands on the first
    // character after the banner. A file that holds nothing but the banner gives an empty string.
    int pos = 0;
    for (int i = 0; i < 5 && pos >= 0; ++i)
        pos = all.indexOf('\n', pos) + 1;
    return all.mid(pos);
}

// A logger of its own on one channel in the log directory.
struct ChannelLogger {
    explicit ChannelLogger(bool location = true, const QString& name = "entries.log")
        : logger("Test", location, 3), key(path(name))
    {
        // The order matters: init creates the private part, and addChannel returns false without
        // it, after which every entry for this key would be dropped.
        logger.init();
        logger.addChannel(key, "Test Log");
    }
    void log(int level, const QString& message, int auditType = 0)
    {
        // The fixed path and line make the location part predictable: the directories are cut off
        // and the entry shows "[auditlog.cpp:354]".
        logger.log(key, level, QByteArray("/src/common/src/auditlog.cpp"), 354, message, auditType);
    }
    QString entries() const { return entriesOf(key); }
    CLogger logger;
    QString key;
};

} // namespace

using Logger = LoggerTest;

TEST_F(Logger, FirstGlobalLoggerWritesBannerToFirstFile)
{
    CGlobal::initLogging("zuvo");
    ASSERT_NE(g_logger, nullptr);
    EXPECT_EQ(g_tempDir.absolutePath(), kDir);
    EXPECT_EQ(g_tempPathDir.absolutePath(), kDir);
    EXPECT_EQ(g_logChannel, path("zuvo_1.log"));
    EXPECT_EQ(logFiles(), QStringList{"zuvo_1.log"});

    const QStringList lines = QString::fromUtf8(readFile(g_logChannel)).split('\n');
    ASSERT_EQ(lines.size(), 6) << "five lines, each ending with a line end";
    EXPECT_EQ(lines[0], QString(123, '*'));
    // The opening star, ten blanks and the eight characters of the title make 19 columns; 103
    // blanks bring that to 122 and the last star to 123.
    EXPECT_EQ(lines[1], "*          ZUVO Log" + QString(103, ' ') + "*");
    EXPECT_EQ(lines[2].size(), 123);
    EXPECT_TRUE(
        QRegularExpression("^\\*          " + timePattern() + " +\\*$").match(lines[2]).hasMatch())
        << lines[2].toStdString();
    EXPECT_EQ(lines[3],
              bannerLine("ZUVO Version: 4.6.0..WZTOOLS_SVN_BRANCH.WZTOOLS_SVN_VERSION.x64"));
    EXPECT_EQ(lines[4], QString(123, '*'));
    EXPECT_EQ(lines[5], "");

    // The banner also reaches syslog, one informational message per line.
    const QList<SyslogMessage> sys = waitSyslog(5);
    ASSERT_EQ(sys.size(), 5);
    // Each syslog message carries its own line end, which split removed from the file's lines, so
    // it is added back for the comparison.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sys[i].priority, LOG_INFO);
        EXPECT_EQ(sys[i].text, lines[i] + "\n");
    }

    // A second creation changes nothing, not even the channel key.
    makeFile("zuvo_1.log", 10000000);
    // Choosing afresh would leave the full zuvo_1.log, and the other base name would lead to a
    // zuvoservice file. The unchanged key and file list therefore show that an existing logger
    // ends the call before any file is chosen.
    CGlobal::initGlobalLogger("zuvoservice");
    EXPECT_EQ(g_logChannel, path("zuvo_1.log"));
    EXPECT_EQ(logFiles(), QStringList{"zuvo_1.log"});
}

// The log holds page dumps: only its owner reads it, also one an older run left open to all.
TEST_F(Logger, LogFilesAreTheOwnersAlone)
{
    zuvotest::writeFile(path("old.log"), "from before\n");
    ASSERT_TRUE(QFile::setPermissions(path("old.log"), QFile::ReadOwner | QFile::WriteOwner |
                                                           QFile::ReadGroup | QFile::ReadOther));
    // The mask drops the file type bits and keeps the permission bits. A file that cannot be
    // examined gives 0, which fails the comparison with 0600 instead of passing unnoticed.
    const auto mode = [](const QString& file) {
        struct stat st;
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    for (const QString name : {"new.log", "old.log"}) {
        ChannelLogger out(true, name);
        out.log(CLogger::Info, "an entry");
        EXPECT_EQ(mode(path(name)), 0600u) << name.toStdString();
        // In old.log the earlier line shifts the five-line skip of entriesOf, so the result need
        // not begin at an entry. Looking for the text anywhere in it works for both files.
        EXPECT_TRUE(out.entries().contains("an entry"));
    }
    EXPECT_TRUE(readFile(path("old.log")).startsWith("from before\n")) << "appended to";

    CGlobal::initLogging("zuvo");
    EXPECT_EQ(mode(g_logChannel), 0600u) << "the agent's own log";
}

// At the start every log in the directory becomes the owner's alone, also the older numbers
// and the other base's that no channel opens again; a log path that is a link is neither
// written through nor changed.
TEST_F(Logger, EveryLogBecomesTheOwnersAloneAtStartAndNoLinkIsFollowed)
{
    // stat follows links, so this reports the mode of a link's target, not of the link itself.
    const auto mode = [](const QString& file) {
        struct stat st;
        return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    const QString elsewhere = "/var/tmp/elsewhere.log";
    writeFile(elsewhere, "theirs\n");
    // The mode is set explicitly because the one a new file gets depends on the umask; a known
    // 0644 makes any later change visible.
    ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), 0644), 0);
    const QStringList older{"zuvo_1.log", "zuvoservice_4.log", "database.log"};
    for (const QString& name : older) {
        writeFile(path(name), "from before\n");
        ASSERT_EQ(::chmod(QFile::encodeName(path(name)).constData(), 0644), 0);
    }
    // The link has the highest zuvo number and its target is small, so the chooser settles on it.
    // That makes the entry logged below a real attempt to write through a link.
    ASSERT_TRUE(QFile::link(elsewhere, path("zuvo_2.log")));

    CGlobal::initLogging("zuvo");
    ZUVO_LOG_INFO(QStringLiteral("an entry"));
    // The key still names the link although nothing is written behind it, so a set g_logChannel
    // does not prove that the channel is open.
    EXPECT_EQ(g_logChannel, path("zuvo_2.log"));
    for (const QString& name : older) {
        EXPECT_EQ(mode(path(name)), 0600u) << name.toStdString();
        EXPECT_EQ(readFile(path(name)), "from before\n") << name.toStdString();
    }
    EXPECT_EQ(readFile(elsewhere), "theirs\n");
    EXPECT_EQ(mode(elsewhere), 0644u);
}

TEST_F(Logger, RecreatedLoggerMovesOnFromFullFile)
{
    makeFile("zuvo_1.log", 10000000);
    CGlobal::initLogging("zuvo");
    // At 10000000 bytes the first file is one byte over the limit, so the next number is taken.
    // The full file itself stays in the directory.
    EXPECT_EQ(g_logChannel, path("zuvo_2.log"));
    ZUVO_LOG_INFO("first");
    CGlobal::deleteGlobalLogger();
    EXPECT_EQ(g_logger, nullptr);
    EXPECT_EQ(g_logChannel, path("zuvo_2.log")) << "kept after the logger is gone";
    ZUVO_LOG_INFO("dropped: no logger");
    EXPECT_EQ(logFiles(), (QStringList{"zuvo_1.log", "zuvo_2.log"}));
    // An entry ends with its own line end and then an empty line, hence the two line ends after
    // the text.
    EXPECT_TRUE(entriesOf(path("zuvo_2.log")).endsWith(" :: first\n\n"));
    EXPECT_FALSE(QString::fromUtf8(readFile(path("zuvo_2.log"))).contains("dropped"));
}

TEST_F(Logger, ChoosesAndRotatesLogFilesByNumber)
{
    struct File {
        QString name;
        qint64 size;
    };
    struct Case {
        const char* what;
        QString base;
        bool serviceMode;
        QList<File> files;
        QString chosen;
        QStringList remaining;
    };
    // The highest number decides: up to 9999999 bytes that file is used again, and one byte more
    // moves on to the next number. In that step lower numbers of the same base are deleted while
    // the newly full file is kept, so 3 and a full 12 leave 12 and choose 13.
    const qint64 full = 10000000, limit = 9999999;
    const QList<Case> cases = {
        {"empty directory", "zuvo", false, {}, "zuvo_1.log", {}},
        {"at the limit: appended",
         "zuvo",
         false,
         {{"zuvo_1.log", limit}},
         "zuvo_1.log",
         {"zuvo_1.log"}},
        {"single full file: next number, nothing deleted",
         "zuvo",
         false,
         {{"zuvo_1.log", full}},
         "zuvo_2.log",
         {"zuvo_1.log"}},
        {"numbers compare as numbers",
         "zuvo",
         false,
         {{"zuvo_3.log", full}, {"zuvo_12.log", 5}},
         "zuvo_12.log",
         {"zuvo_12.log", "zuvo_3.log"}},
        {"full newest: older numbered files deleted, unnumbered kept",
         "zuvo",
         false,
         {{"zuvo_3.log", 5}, {"zuvo_12.log", full}, {"zuvo_x.log", 5}},
         "zuvo_13.log",
         {"zuvo_12.log", "zuvo_x.log"}},
        {"several older files all go",
         "zuvoservice",
         false,
         {{"zuvoservice_1.log", full}, {"zuvoservice_2.log", full}, {"zuvoservice_7.log", full}},
         "zuvoservice_8.log",
         {"zuvoservice_7.log"}},
        {"other base names are left alone",
         "zuvoservice",
         false,
         {{"zuvo_9.log", full}, {"zuvoservice_2.log", full}},
         "zuvoservice_3.log",
         {"zuvo_9.log", "zuvoservice_2.log"}},
        {"name filter ignores case",
         "zuvo",
         false,
         {{"ZUVO_4.log", full}, {"zuvo_2.log", 1}},
         "zuvo_2.log",
         {"ZUVO_4.log", "zuvo_2.log"}},
        {"client library: no rotation outside the service",
         "libwzsrv.debug",
         false,
         {{"libwzsrv.debug_2.log", full}},
         "libwzsrv.debug_2.log",
         {"libwzsrv.debug_2.log"}},
        {"client library: rotation in the service",
         "libwzsrv.debug",
         true,
         {{"libwzsrv.debug_1.log", 1}, {"libwzsrv.debug_2.log", full}},
         "libwzsrv.debug_3.log",
         {"libwzsrv.debug_2.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files left from the previous case would take part in the choice, so each case starts
        // with an empty directory.
        QDir(kDir).removeRecursively();
        QDir().mkpath(kDir);
        for (const File& f : c.files)
            makeFile(f.name, f.size);
        // The flag makes a difference for the client library's base name: without it a full number
        // 2 is kept in use, with it number 3 is chosen and number 1 deleted.
        g_serviceMode = c.serviceMode;
        // A null string, not merely an empty one, is needed here, because the other base names are
        // checked with isNull to show that they leave this variable untouched.
        g_libraryLogFile = QString();
        // The call returns a path without creating the file, which is why a newly chosen name is
        // missing from the remaining files.
        EXPECT_EQ(CGlobal::getLogFileName(QDir(kDir), c.base), path(c.chosen));
        QStringList remaining = c.remaining;
        remaining.sort();
        EXPECT_EQ(logFiles(), remaining);
        if (c.base.startsWith("libwzsrv")) {
            // Just the file name is recorded here, whereas the function returns the full path.
            EXPECT_EQ(g_libraryLogFile, c.chosen);
        } else {
            EXPECT_TRUE(g_libraryLogFile.isNull());
        }
    }
    // The last case leaves the service mode on, and the flag outlives this test.
    g_serviceMode = false;

    QDir(kDir).removeRecursively();
    EXPECT_EQ(CGlobal::getLogFileName(QDir(kDir), "zuvo"), path("zuvo_1.log")) << "no directory";
    // Without the directory the logger exists but writes nowhere.
    CGlobal::initLogging("zuvo");
    ASSERT_NE(g_logger, nullptr);
    ZUVO_LOG_ERROR("nowhere");
    EXPECT_FALSE(QFileInfo::exists(path("zuvo_1.log")));
}

TEST_F(Logger, WarningEntryHasTheLineShape)
{
    CGlobal::initLogging("zuvo");
    // The logging macro records the line it stands on, so the call has to stay directly below this
    // one. Even a comment between the two would make the expected number wrong.
    const int line = __LINE__ + 1;
    ZUVO_LOG_WARN("Log to Blackbox failed");
    const QString expected = "^\\[WARN\\] :: " + timePattern() +
                             " :: \\[logger_test\\.cpp:" + QString::number(line) +
                             "\\] :: Log to Blackbox failed\n\n$";
    const QString entry = entriesOf(g_logChannel);
    EXPECT_TRUE(QRegularExpression(expected).match(entry).hasMatch()) << entry.toStdString();

    // The same entry at a known time, written by the private part.
    QFile file(path("fixed.log"));
    ASSERT_TRUE(file.open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered));
    // The two widths and the format are those a default CLogger reports, so this private part
    // writes the same shape as the global logger.
    CLoggerPrivate p(33, 90, 3);
    // The time is 14:05:09 and 41 milliseconds. It must come out on the twelve-hour clock with
    // padded fields, as 02:05:09:041 pm, with a colon before the milliseconds.
    p.writeLine(&file, "[WARN]", QDateTime(QDate(2026, 12, 17), QTime(14, 5, 9, 41)),
                "auditlog.cpp:354", QString(), "Log to Blackbox failed", 0);
    file.close();
    EXPECT_EQ(QString::fromUtf8(readFile(path("fixed.log"))),
              "[WARN] :: Dec-17-2026 02:05:09:041 pm :: [auditlog.cpp:354] :: Log to Blackbox "
              "failed\n\n");

    // syslog: the same line without the time and without the closing empty line.
    const QList<SyslogMessage> sys = waitSyslog(7);
    // Five banner lines and two entries: writeLine on the private part sends to syslog as well as
    // to the file it is given.
    ASSERT_EQ(sys.size(), 7);
    EXPECT_EQ(sys[5].text, "[WARN] :: [logger_test.cpp:" + QString::number(line) +
                               "] :: Log to Blackbox failed\n");
    EXPECT_EQ(sys[5].priority, LOG_INFO) << "informational whatever the level";
    EXPECT_EQ(sys[6].text, "[WARN] :: [auditlog.cpp:354] :: Log to Blackbox failed\n");
}

TEST_F(Logger, WrapsMessagesAtLineEndsAndHundredCharacters)
{
    struct Case {
        const char* what;
        QString message;
        QStringList chunks;
    };
    // Text is split at line ends, each piece is cut into slices of 100 and the slices are trimmed
    // last. So 100 blanks followed by "z" give an empty slice and "z"; trimming first would give
    // one slice.
    const QString a100(100, 'a');
    const QList<Case> cases = {
        {"empty", "", {""}},
        {"exactly 100", a100, {a100}},
        {"101", a100 + "b", {a100, "b"}},
        {"250", QString(250, 'c'), {QString(100, 'c'), QString(100, 'c'), QString(50, 'c')}},
        {"line breaks keep empty pieces", "x\n\ny", {"x", "", "y"}},
        {"slices are trimmed", "  lead and trail \t", {"lead and trail"}},
        {"a slice of blanks becomes empty", QString(100, ' ') + "z", {"", "z"}},
        {"trailing line end", "end\n", {"end", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CLoggerPrivate::wrapText(c.message, 100, false), c.chunks);
    }

    // In the file: first chunk on the entry line, the others on lines of their own.
    ChannelLogger out(false);
    out.log(CLogger::Info, QString(250, 'm'));
    const QStringList lines = out.entries().split('\n');
    // The 250 characters make slices of 100, 100 and 50. The entry's closing empty line and the
    // empty piece that split leaves after the last line end bring the count to five.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(QRegularExpression("^\\[INFO\\] :: " + timePattern() + " :: m{100}$")
                    .match(lines[0])
                    .hasMatch())
        << "no location part when location logging is off: " << lines[0].toStdString();
    EXPECT_EQ(lines[1], QString(100, 'm'));
    EXPECT_EQ(lines[2], QString(50, 'm'));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "");

    // An empty message ends the entry line with " :: ".
    ChannelLogger empty(true, "empty.log");
    empty.log(CLogger::Error, "");
    EXPECT_TRUE(QRegularExpression("^\\[ERROR\\] :: " + timePattern() +
                                   " :: \\[auditlog\\.cpp:354\\] :: \n\n$")
                    .match(empty.entries())
                    .hasMatch())
        << empty.entries().toStdString();
}

TEST_F(Logger, SyslogGetsEachLineAndTheTooLargeNotice)
{
    ChannelLogger out(false);
    // Waiting for the banner before logging fixes the index at which this test's own messages
    // begin.
    const int banner = waitSyslog(5).size();
    ASSERT_EQ(banner, 5);

    // Callers' text is data, never a format.
    out.log(CLogger::Info, "100% done %s %n %x");
    // "[INFO] :: " is 10 bytes, every 100-character chunk adds a line end: 1475 + 10 + 15 = 1500.
    out.log(CLogger::Info, QString(1475, 'k'));
    // One character more gives 1476 + 10 + 15 = 1501 bytes, just over the limit, so syslog gets a
    // single notice in place of the fifteen lines.
    out.log(CLogger::Info, QString(1476, 'l'));
    out.log(CLogger::Info, "x\ny");

    // The sum is the banner, one line for the text with percent signs, fifteen slices, one notice
    // and two lines for the message with a line break.
    const QList<SyslogMessage> sys = waitSyslog(5 + 1 + 15 + 1 + 2);
    QStringList texts;
    for (int i = banner; i < sys.size(); ++i)
        texts << sys[i].text;
    ASSERT_EQ(texts.size(), 1 + 15 + 1 + 2) << texts.join("|").toStdString();
    EXPECT_EQ(texts[0], "[INFO] :: 100% done %s %n %x\n");
    EXPECT_EQ(texts[1], "[INFO] :: " + QString(100, 'k') + "\n");
    for (int i = 2; i <= 14; ++i)
        EXPECT_EQ(texts[i], QString(100, 'k') + "\n");
    // 1475 characters are fourteen full slices, at indexes 1 to 14, and a rest of 75.
    EXPECT_EQ(texts[15], QString(75, 'k') + "\n");
    EXPECT_EQ(texts[16],
              "MultipleLineSyslog received a message too large, max is 1500 characters\n");
    // The notice is sent as an error, unlike the entries, which stay informational whatever their
    // level; the loop below leaves out this one index.
    EXPECT_EQ(sys[banner + 16].priority, LOG_ERR);
    EXPECT_EQ(texts[17], "[INFO] :: x\n");
    EXPECT_EQ(texts[18], "y\n");
    for (int i = banner; i < sys.size(); ++i) {
        if (i != banner + 16) {
            EXPECT_EQ(sys[i].priority, LOG_INFO);
        }
    }

    // The file receives every entry, the over-long one included.
    const QString file = out.entries();
    EXPECT_TRUE(file.contains(" :: 100% done %s %n %x\n\n"));
    EXPECT_EQ(file.count('l'), 1476);
    EXPECT_EQ(file.count('k'), 1475);
}

TEST_F(Logger, LevelsChannelsAndDroppedEntries)
{
    EXPECT_EQ(CLogger::levelText(0), "[INFO]");
    EXPECT_EQ(CLogger::levelText(1), "[WARN]");
    EXPECT_EQ(CLogger::levelText(2), "[ERROR]");
    EXPECT_EQ(CLogger::levelText(3), "[DEBUG]");
    EXPECT_EQ(CLogger::levelText(9), "UNKNOWN");

    ChannelLogger out;
    out.log(CLogger::Debug, "hidden", 7);
    EXPECT_EQ(out.entries(), "") << "level 3 is dropped while debug is off";
    out.logger.setDebugEnabled(true);
    out.log(CLogger::Debug, "shown");
    EXPECT_TRUE(out.entries().startsWith("[DEBUG] :: "));

    EXPECT_FALSE(out.logger.addChannel("", "Empty"));
    EXPECT_FALSE(out.logger.addChannel(out.key, "Again"));
    EXPECT_EQ(QString::fromUtf8(readFile(out.key)).count("Again"), 0);
    // A banner is framed by two rows of stars. count also finds overlapping matches, so the result
    // is 2 just as long as each row is exactly 123 wide.
    EXPECT_EQ(QString::fromUtf8(readFile(out.key)).count(QString(123, '*')), 2) << "one banner";

    // An entry for a key that is not open goes nowhere, syslog included.
    const int before = waitSyslog(6).size();
    // Five banner lines and the one debug entry that was shown: neither the hidden entry nor the
    // refused channels sent anything.
    ASSERT_EQ(before, 6);
    out.logger.log(path("other.log"), CLogger::Error, "x.cpp", 1, "lost", 0);
    out.logger.removeChannel(out.key);
    out.log(CLogger::Error, "after removal");
    out.logger.log(path("x.log"), 0, "x.cpp", 1, "also lost", 0);
    EXPECT_FALSE(QString::fromUtf8(readFile(out.key)).contains("after removal"));
    EXPECT_FALSE(QFileInfo::exists(path("other.log")));
    // There is no message to wait for when none should come, so a short pause lets a late one
    // arrive before the count is compared.
    QThread::msleep(100);
    EXPECT_EQ(syslogMessages().size(), before);

    // Without a private part nothing is written.
    CLogger bare;
    EXPECT_FALSE(bare.addChannel(path("bare.log"), "Bare"));
    bare.log(path("bare.log"), 0, "x.cpp", 1, "nothing", 0);
    EXPECT_FALSE(QFileInfo::exists(path("bare.log")));

    EXPECT_EQ(bare.columnWidth(0), 33);
    EXPECT_EQ(bare.columnWidth(1), 90);
    // An index without a width gives 0 and no error, so a caller cannot tell a bad index from a
    // width of zero.
    EXPECT_EQ(bare.columnWidth(2), 0);
    bare.setColumnWidth(5, 1);
    bare.setColumnWidth(1, 40);
    EXPECT_EQ(bare.columnWidth(1), 40);
    EXPECT_EQ(bare.lineFormat(), 3);
}

TEST_F(Logger, CopiesAndAssignmentNeedAnInit)
{
    CLogger original("Orig", false, 2);
    original.setColumnWidth(0, 20);
    original.setDebugEnabled(true);
    original.init();
    ASSERT_TRUE(original.addChannel(path("orig.log"), "Orig"));

    // The copy takes over the format, widths and debug switch, but not the private part with its
    // open channels, and not the location setting: the original has it off, the copy logs
    // locations.
    CLogger copy(original);
    EXPECT_EQ(copy.lineFormat(), 2);
    EXPECT_EQ(copy.columnWidth(0), 20);
    EXPECT_TRUE(copy.isDebugEnabled());
    EXPECT_FALSE(copy.addChannel(path("copy.log"), "Copy")) << "a copy has no private part";
    copy.init();
    EXPECT_TRUE(copy.addChannel(path("copy.log"), "Copy"));
    copy.log(path("copy.log"), 0, "/a/b/where.cpp", 7, "located", 0);
    EXPECT_TRUE(QString::fromUtf8(readFile(path("copy.log"))).contains("where.cpp:7  \n"))
        << "copies log the location; format 2 puts it on the header line";

    CLogger target;
    target.init();
    ASSERT_TRUE(target.addChannel(path("target.log"), "Target"));
    // Assignment also ends the channel that target had open: its next entry is lost without an
    // error. To log again it needs init and addChannel once more.
    target = original;
    EXPECT_TRUE(target.isDebugEnabled());
    EXPECT_EQ(target.lineFormat(), 3) << "assignment takes only the name and the debug switch";
    target.log(path("target.log"), 0, "x.cpp", 1, "after assignment", 0);
    EXPECT_FALSE(QString::fromUtf8(readFile(path("target.log"))).contains("after assignment"));
}

TEST_F(Logger, TwoThreadsNeverInterleave)
{
    CGlobal::initLogging("zuvo");
    constexpr int kEntries = 300;
    // The inner function captures the letter by value, so each thread keeps its own after worker
    // has returned.
    auto worker = [](QChar c) {
        return [c] {
            for (int i = 0; i < kEntries; ++i)
                ZUVO_LOG_INFO(QString(230, c));
        };
    };
    std::unique_ptr<QThread> a(QThread::create(worker('A')));
    std::unique_ptr<QThread> b(QThread::create(worker('B')));
    a->start();
    b->start();
    ASSERT_TRUE(a->wait(60000));
    ASSERT_TRUE(b->wait(60000));

    // None of these messages has an empty slice, so two line ends in a row occur just between
    // entries and are a reliable separator.
    const QStringList entries = entriesOf(g_logChannel).split("\n\n", Qt::SkipEmptyParts);
    ASSERT_EQ(entries.size(), 2 * kEntries);
    for (const QString& e : entries) {
        const QString message = e.mid(e.lastIndexOf("] :: ") + 5);
        // 230 letters are written as slices of 100, 100 and 30, and the two line ends between them
        // make 232. An entry broken up by the other thread would miss this length or mix the
        // letters.
        ASSERT_EQ(message.size(), 232) << e.toStdString();
        const QChar c = message[0];
        ASSERT_EQ(QString(message).remove('\n'), QString(230, c)) << e.toStdString();
    }

    // syslog: three lines per entry, never mixed between entries.
    const QList<SyslogMessage> sys = waitSyslog(5 + 3 * 2 * kEntries);
    ASSERT_EQ(sys.size(), 5 + 3 * 2 * kEntries);
    for (int i = 5; i < sys.size(); i += 3) {
        // The last character is the line end, so the letter of the entry is the one before it.
        const QChar c = sys[i].text.at(sys[i].text.size() - 2);
        EXPECT_TRUE(sys[i].text.endsWith(QString(100, c) + "\n"));
        EXPECT_EQ(sys[i + 1].text, QString(100, c) + "\n");
        EXPECT_EQ(sys[i + 2].text, QString(30, c) + "\n");
    }
}

TEST_F(Logger, ConsolePrintWritesPlainText)
{
    const QString out = "/tmp/console.txt";
    // Text still buffered belongs to the old output; without this flush it would end up in the
    // capture file. The flush before the descriptor is restored does the reverse and keeps the
    // captured text out of the real output.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    FILE* f = std::fopen(out.toUtf8().constData(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), STDOUT_FILENO);
    CGlobal::printToConsole("caf\u00e9 100%s", true);
    CGlobal::printToConsole("no newline", false);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(f);
    // The accented letter arrives as its two UTF-8 bytes, "%s" stays plain text, and the line end
    // appears just where the second argument was true.
    EXPECT_EQ(readFile(out), QByteArray("caf\xc3\xa9 100%s\nno newline"));

    // The console gets the log's masking: a registered secret shows on neither.
    CLogger::addSecret("Pw/7q#x");
    f = std::fopen(out.toUtf8().constData(), "w");
    ASSERT_NE(f, nullptr);
    std::fflush(stdout);
    const int kept = dup(STDOUT_FILENO);
    dup2(fileno(f), STDOUT_FILENO);
    CGlobal::printToConsole("quoted Pw/7q#x here", true);
    std::fflush(stdout);
    dup2(kept, STDOUT_FILENO);
    close(kept);
    std::fclose(f);
    // Secrets are kept per process, not per logger, so one left registered would also be masked in
    // the output of later tests.
    CLogger::clearSecrets();
    EXPECT_EQ(readFile(out), QByteArray("quoted <********> here\n"));
}

TEST_F(Logger, RegisteredSecretsAreMaskedWholeInFileAndSyslog)
{
    ChannelLogger out(false);
    const int banner = waitSyslog(5).size();
    // As the entry point passes them: a blank inside a value, the name in other letter case,
    // a value that holds another one.
    // A URI's password to its last "@"; one under 4 characters is not taken.
    const char* argv[] = {"zuvo",
                          "/status",
                          "VEXAUSERNAME=admin",
                          "VEXAPASSWORD=pa ss",
                          "vexapassword=pa ss!",
                          "VEXAPASSWORD=",
                          "BASELINEURI=https://u:Uq/1@2@h/b.iso",
                          "https://u:by@h/c.iso"};
    // The first argument is the number of entries in argv and has to change with the array.
    CSecretMask::registerSecrets(8, argv);
    // An empty text occurs at every position of a message, so registering one must have no effect
    // on the masked line expected below.
    CLogger::addSecret(QString());

    // The line puts the longer password before the shorter one it contains; replacing the shorter
    // first would leave a "!" behind the mask. The user name and the word "by", which is also the
    // two-character URI password, have to stay readable.
    out.log(CLogger::Info, "login pa ss! then pa ss by admin, Uq/1@2", 7);
    const QString masked = "login <********> then <********> by admin, <********>";
    EXPECT_TRUE(out.entries().contains(masked)) << out.entries().toStdString();
    EXPECT_FALSE(out.entries().contains("pa ss"));
    const QList<SyslogMessage> sys = waitSyslog(banner + 1);
    // value gives a default message when the index is missing, so a lost syslog line fails the
    // comparison instead of reading past the list.
    EXPECT_EQ(sys.value(banner).text, "[INFO] :: " + masked + "\n");

    CLogger::clearSecrets();
    // The same logger and channel are still in use, so the readable text shows that masking is
    // applied when an entry is written, from the secrets registered at that time.
    out.log(CLogger::Info, "pa ss");
    EXPECT_TRUE(out.entries().contains(":: pa ss\n"));
}
