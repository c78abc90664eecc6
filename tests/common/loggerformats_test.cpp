// The table and multi-line entry layouts against fixtures of their own.
#include "loggerprivate.h"
#include "loggertestsupport.h"

#include <QFile>
#include <QThread>

using namespace loggertest;
using zuvotest::readFile;

namespace
{

// Checks the table layout (format 1) and the multi-line layout (format 2), first through
// CLoggerPrivate against fixture files and then through CLogger with a real channel and syslog.
// writeOne() produces one entry and returns both the file text and the type 7 audit buffer, so
// that a case can show the two agree. Time, location and message are fixed, which keeps the output
// comparable byte for byte.
const QDateTime kTime(QDate(2026, 12, 17), QTime(14, 5, 9, 41));
const QString kOut = "/opt/zuvo/tmp/format.log";

QString fixture(const QString& name)
{
    return QString::fromUtf8(readFile(QString(ZUVO_SOURCE_DIR) + "/tests/common/fixtures/" + name));
}

struct Written {
    QString file;
    QByteArray audit;
};

// One entry through the private part into a file of its own, with audit type 7.
Written writeOne(int format, const QString& tag, const QString& location, const QString& message)
{
    // The file is opened for appending, so an entry left by the case before would stay in front of
    // this one.
    QFile::remove(kOut);
    QFile file(kOut);
    EXPECT_TRUE(file.open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered));
    CLoggerPrivate p(33, 90, format);
    if (format == 1)
        p.writeTable(&file, tag, kTime, location, QString(), message, 7);
    else
        p.writeMultiLine(&file, tag, kTime, location, QString(), message, 7);
    file.close();
    return {QString::fromUtf8(readFile(kOut)), p.auditBuffer(7)};
}

} // namespace

using LoggerFormats = LoggerTest;

TEST_F(LoggerFormats, EntriesMatchTheirFixtures)
{
    const QString msg87 =
        "The controller accepted every image of the baseline and asks for one reboot to finish i";
    // Guards the literal: with one character less the message would fit the right cell and the
    // case would no longer wrap. A cell loses four characters to its frame, so the 90 wide column
    // holds 86 and the 33 wide one 29; the 37 characters of the location split into 29 and 8.
    ASSERT_EQ(msg87.size(), 87);
    const QString staging =
        "Staging failed\nStaging copies the component packages into the staging "
        "directory and checks every signature before it hands them over.";
    struct Case {
        const char* fixture;
        int format;
        QString tag, location, message;
    };
    const QList<Case> cases = {
        // 86 + 1 characters on the right; a location over 29 characters continues below.
        {"logger_table_long.txt", 1, "[WARN]", "a_very_long_source_file_name.cpp:1234", msg87},
        // Empty message and no location: four left cells against blank right cells.
        {"logger_table_empty.txt", 1, "[INFO]", "", ""},
        {"logger_multiline.txt", 2, "[ERROR]", "staging.cpp:88", staging},
        {"logger_multiline_empty.txt", 2, "[INFO]", "", ""},
    };
    const QByteArray header =
        QString("ZUVO Version: 4.6.0..WZTOOLS_SVN_BRANCH.WZTOOLS_SVN_VERSION.x64")
            .leftJustified(122)
            .toUtf8() +
        "\n\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const QString expected = fixture(c.fixture);
        // A fixture that is empty or could not be read would otherwise be compared as if it were
        // the expected layout.
        ASSERT_FALSE(expected.isEmpty());
        const Written w = writeOne(c.format, c.tag, c.location, c.message);
        EXPECT_EQ(w.file, expected);
        EXPECT_EQ(w.audit, header + expected.toUtf8()) << "the whole entry is buffered";
    }
}

TEST_F(LoggerFormats, NeitherFormatReachesSyslog)
{
    for (int format : {1, 2}) {
        SCOPED_TRACE(format);
        const int before = syslogMessages().size();
        CLogger logger("Formats", true, 3);
        logger.setLineFormat(format);
        logger.init();
        logger.setLineFormat(3); // reaches only a private part made later
        const QString key = QString("/opt/zuvo/tmp/format%1.log").arg(format);
        ASSERT_TRUE(logger.addChannel(key, "Formats"));
        logger.log(key, CLogger::Warn, "/x/y/probe.cpp", 12, "first line\nsecond line", 0);
        logger.log(key, CLogger::Info, "/x/y/probe.cpp", 13, "another", 0);
        // The banner's five lines and nothing of the entries.
        ASSERT_TRUE(zuvotest::waitFor([&] { return syslogMessages().size() >= before + 5; }));
        // The wait above ends as soon as five messages are there. The pause gives a wrongly sent
        // entry time to arrive before the exact count is checked.
        QThread::msleep(100);
        const QList<SyslogMessage> sys = syslogMessages();
        EXPECT_EQ(sys.size(), before + 5);

        const QString text = QString::fromUtf8(readFile(key));
        EXPECT_TRUE(text.endsWith('\n'));
        if (format == 1) {
            EXPECT_TRUE(text.contains("| [WARN]" + QString(23, ' ') + " || first line"));
            EXPECT_TRUE(text.contains("| " + QString("probe.cpp:12").leftJustified(29) + " ||"));
            // 123 is both columns together, 33 + 90. The line feed in the pattern makes a rule
            // count once, at its end.
            EXPECT_EQ(text.count(QString(123, '=') + "\n"), 2);
        } else {
            EXPECT_TRUE(
                text.contains(" probe.cpp:12  \n-- Message --\nfirst line\nsecond line\n\n"));
        }
    }
}

TEST_F(LoggerFormats, SettingsCarryOverToAnotherPrivatePart)
{
    // The header is padded to the sum of both widths less one. Here that is 49, shorter than the
    // 63 characters of the version text, so no blanks are added; for 60 and 90 below it is 149.
    CLoggerPrivate narrow(20, 30, 1);
    CLoggerPrivate copy(narrow);
    EXPECT_EQ(copy.columnWidth(0), 20);
    EXPECT_EQ(copy.columnWidth(1), 30);
    EXPECT_EQ(copy.lineFormat(), 1);
    EXPECT_EQ(copy.auditHeader(),
              QString("ZUVO Version: 4.6.0..WZTOOLS_SVN_BRANCH.WZTOOLS_SVN_VERSION.x64") + "\n\n")
        << "a header longer than the width is not cut";

    CLoggerPrivate wide(60, 90, 3);
    EXPECT_EQ(wide.auditHeader().size(), 149 + 2);
    wide.assignSettings(narrow);
    EXPECT_EQ(wide.columnWidth(0), 20);
    EXPECT_EQ(wide.lineFormat(), 1);

    // Width 8 leaves four characters a cell, so eight letters fill two cells, and the line feed at
    // the end opens a blank third.
    EXPECT_EQ(CLoggerPrivate::wrapText("abcdefgh\n", 8, true),
              (QStringList{"| abcd |", "| efgh |", "|      |"}));
}
