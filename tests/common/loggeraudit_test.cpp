// Audit buffering as the black-box writer sees it: a recording writer stands in for the
// application's audit log.
#include "auditwriter.h"
#include "loggertestsupport.h"

#include <QFile>

using namespace loggertest;
using zuvotest::readFile;

namespace
{

// Tests how the logger buffers audit entries by type and when it hands them over as one block
// behind a version header. The fixture installs a factory whose writer reports into the shared
// Recorder: a test sets the answers in rec, logs through entry(), flushes, and compares what
// arrived with the text read back from the log file. Several cases flush once at the start,
// because logging alone makes no writer and the size check needs one to send to. The global logger
// must be deleted before rec is reset, since its writer keeps a reference to rec and counts its
// own end there.
struct Sent {
    int type;
    QString text;
};

// What the writer was asked, and how it answers.
struct Recorder {
    // Read anew at each question, so a test can change it while the writer lives.
    bool ready = true;
    // A refused block still shows up in sent, because the writer records it before it answers.
    bool accept = true;
    bool logResults = false; // logs like the real writer: result after a send, a cleanup line
    QString warnDuringSend;  // a warning the writer logs while a send is in progress
    QString errorOnCreation; // an error the writer logs while it registers
    int created = 0;
    int destroyed = 0;
    // Stays -1 until a writer is destroyed, which tells "not destroyed" from "destroyed with
    // nothing sent", where it is 0.
    int sentWhenDestroyed = -1;
    QList<Sent> sent;
    QStringList messages;
};

// Holds no state of its own. What it does goes into the Recorder, which outlives it, so the counts
// can still be checked after the logger has destroyed the writer.
class RecordingWriter : public CAuditWriter
{
public:
    explicit RecordingWriter(Recorder& r) : m_r(r)
    {
        ++m_r.created;
        if (!m_r.errorOnCreation.isEmpty()) {
            ZUVO_LOG_ERROR(m_r.errorOnCreation);
            g_logger->flushAuditLog(); // must neither send nor make a second writer
        }
    }
    ~RecordingWriter() override
    {
        // Whether this line reaches the log file shows if the channel was still open when the
        // writer went.
        if (m_r.logResults)
            ZUVO_LOG_INFO("In cleanup of AuditLog");
        m_r.sentWhenDestroyed = m_r.sent.size();
        ++m_r.destroyed;
    }
    bool isReady() const override { return m_r.ready; }
    bool logInstallationResult(const QString& text, int codeType) override
    {
        // Recorded before the warning below is logged, so a send nested in this one would appear
        // as a second element after it.
        m_r.sent.append({codeType, text});
        if (!m_r.warnDuringSend.isEmpty())
            ZUVO_LOG_WARN(m_r.warnDuringSend);
        if (m_r.logResults)
            ZUVO_LOG_INFO(QString("The return code from Blackbox is: %1").arg(m_r.accept ? 0 : 1));
        return m_r.accept;
    }
    bool logMessage(const QString& text, int code, const QString& detail, bool result,
                    int channelMask, int extra) override
    {
        // Joins the six arguments into one comparable string, with the flag as 0 or 1:
        // ("Installed", -2, "Component X", true, 3, 1) becomes "Installed|-2|Component X|1|3|1".
        m_r.messages << QString("%1|%2|%3|%4|%5|%6")
                            .arg(text)
                            .arg(code)
                            .arg(detail)
                            .arg(result)
                            .arg(channelMask)
                            .arg(extra);
        return true;
    }

private:
    Recorder& m_r;
};

// The version text has 63 characters, padded with 59 blanks to 122; the two line feeds make it
// 124. All of it is ASCII, so characters and bytes agree in the size sums below.
const QString kHeader =
    QString("ZUVO Version: 4.6.0..WZTOOLS_SVN_BRANCH.WZTOOLS_SVN_VERSION.x64").leftJustified(122) +
    "\n\n";

class LoggerAudit : public LoggerTest
{
protected:
    void SetUp() override
    {
        LoggerTest::SetUp();
        // A skip in the base SetUp leaves just that function, so it has to be asked for here
        // before a logger is made outside the sandbox.
        if (IsSkipped())
            return;
        install();
        CGlobal::initLogging("zuvo");
        ASSERT_NE(g_logger, nullptr);
        // Starts behind what initialising has already written to the file, so that the first
        // newText() returns the entry alone.
        m_read = QFile(g_logChannel).size();
    }
    // The factory captures the fixture and refers to rec. That holds because TearDown deletes the
    // logger and clears the factory while rec still exists.
    void install()
    {
        CLogger::setAuditWriterFactory(
            [this] { return std::unique_ptr<CAuditWriter>(new RecordingWriter(rec)); });
    }

    // Logs from one fixed source line, so entries differ only by level and message; returns
    // the entry as the file received it.
    QString entry(int level, const QString& message, int auditType)
    {
        ZUVO_LOG(level, message, auditType);
        return newText();
    }
    // What the log file received since the last look.
    QString newText()
    {
        // m_read counts bytes, so the cut is made in the raw bytes and decoding comes after it; an
        // offset into the decoded text would drift with the first non-ASCII character.
        const QByteArray all = readFile(g_logChannel);
        const QString text = QString::fromUtf8(all.mid(m_read));
        m_read = all.size();
        return text;
    }

    Recorder rec;
    qint64 m_read = 0;
};

} // namespace

TEST_F(LoggerAudit, BlockIsSentOnlyWhenOverThousandTwentyFourBytes)
{
    // 1024 is the largest block the size check leaves alone, 1025 the smallest it sends. The
    // header counts too, so the entries fill 900 or 901 bytes.
    for (int target : {1024, 1025}) {
        SCOPED_TRACE(target);
        g_logger->flushAuditLog();
        ASSERT_EQ(rec.sent.size(), 0) << "empty buffers: writer made, nothing sent";
        ASSERT_EQ(rec.created, 1);

        // Entries of a message of length up to 100 are a fixed size plus the message.
        const int base = entry(CLogger::Info, "", 7).toUtf8().size();
        int remaining = target - kHeader.size() - base;
        while (remaining > 0) {
            // Picks lengths so that the last entry ends exactly on the target. While more than one
            // entry is needed, at least base bytes are held back for the next. With a base of 80
            // and 250 remaining, the length is min(100, 250 - 160) = 90, the entry takes 170, and
            // the 80 left are one entry with an empty message.
            const int length = remaining - base > 100
                                   ? std::max(0, std::min(100, remaining - 2 * base))
                                   : remaining - base;
            ASSERT_GE(length, 0);
            ASSERT_EQ(entry(CLogger::Info, QString(length, 'f'), 7).toUtf8().size(), base + length);
            remaining -= base + length;
            if (remaining > 0) {
                ASSERT_EQ(rec.sent.size(), 0);
            }
        }
        ASSERT_EQ(remaining, 0);
        // At the limit nothing has gone out yet, so an explicit flush brings the block out; the
        // checks after it then serve both targets.
        if (target == 1024) {
            EXPECT_EQ(rec.sent.size(), 0);
            g_logger->flushAuditLog();
        }
        ASSERT_EQ(rec.sent.size(), 1);
        EXPECT_EQ(rec.sent[0].type, 7);
        EXPECT_EQ(rec.sent[0].text.toUtf8().size(), target);
        EXPECT_TRUE(rec.sent[0].text.startsWith(kHeader));
        g_logger->flushAuditLog();
        EXPECT_EQ(rec.sent.size(), 1) << "a sent buffer is empty";

        // The next target needs a new logger with empty buffers. The old writer must go first, or
        // its destructor would count into the fresh Recorder.
        CGlobal::deleteGlobalLogger();
        rec = Recorder();
        QFile::remove(g_logChannel);
        CGlobal::initGlobalLogger("zuvo");
        m_read = QFile(g_logChannel).size();
    }
}

TEST_F(LoggerAudit, TypesGoToTheirBuffersAndFlushInOrder)
{
    // Logging never creates the writer: until a flush, everything stays buffered.
    const QString e8 = entry(CLogger::Info, "eight", 8);
    const QString e7 = entry(CLogger::Info, "seven", 7);
    const QString e6 = entry(CLogger::Info, "six", 6);
    const QString e1 = entry(CLogger::Info, "one", 1);
    // This entry and the next two must be missing from the blocks below: type 5, an Info without a
    // type, and a Debug entry even though it carries type 7.
    entry(CLogger::Info, "five", 5);
    entry(CLogger::Info, "plain", 0);
    entry(CLogger::Debug, "debug", 7);
    // Warnings and errors are audited without a type of their own and land in the type 7 buffer.
    const QString eWarn = entry(CLogger::Warn, "warned", 0);
    const QString eErr = entry(CLogger::Error, "erred", 0);
    EXPECT_EQ(rec.created, 0);
    EXPECT_TRUE(e6.contains("six") && eWarn.startsWith("[WARN]"));

    g_logger->flushAuditLog();
    ASSERT_EQ(rec.created, 1);
    ASSERT_EQ(rec.sent.size(), 3);
    EXPECT_EQ(rec.sent[0].type, 1);
    EXPECT_EQ(rec.sent[0].text, kHeader + e1);
    EXPECT_EQ(rec.sent[1].type, 7);
    // Type 6 shares the block of type 7, and the entries stand in the order they were logged. The
    // blocks themselves go by type, 1, 7, 8, although 8 was logged first.
    EXPECT_EQ(rec.sent[1].text, kHeader + e7 + e6 + eWarn + eErr);
    EXPECT_EQ(rec.sent[2].type, 8);
    EXPECT_EQ(rec.sent[2].text, kHeader + e8);
    EXPECT_EQ(kHeader.size(), 124);

    g_logger->flushAuditLog();
    EXPECT_EQ(rec.sent.size(), 3);
    EXPECT_EQ(rec.created, 1) << "one writer per logger";
}

TEST_F(LoggerAudit, WriterRegistrationEntriesAreBufferedNotSent)
{
    // Twelve entries with 100 characters of message each pass the limit, yet nothing goes out as
    // there is no writer. The error logged while the writer is being made then meets a buffer that
    // is already due, which is the moment a nested send could happen.
    QString all = kHeader;
    for (int i = 0; i < 12; ++i)
        all += entry(CLogger::Info, QString(100, 'b'), 7);
    ASSERT_GT(all.size(), 1024);
    rec.errorOnCreation = "Initialize blackbox lib failed";
    g_logger->flushAuditLog();
    EXPECT_EQ(rec.created, 1);
    const QString error = newText();
    EXPECT_TRUE(error.startsWith("[ERROR] :: ")) << error.toStdString();
    ASSERT_EQ(rec.sent.size(), 1) << "one block, sent by the flush once the writer is kept";
    EXPECT_EQ(rec.sent[0].text, all + error);
}

TEST_F(LoggerAudit, TypeSixWaitsForTheNextTypeSevenEntry)
{
    g_logger->flushAuditLog();
    QString six;
    // The type 6 text alone is over 1024 bytes with a writer present, so a missing send cannot be
    // put down to size.
    for (int i = 0; i < 15; ++i)
        six += entry(CLogger::Info, QString(100, 's'), 6);
    EXPECT_GT(six.size(), 1100);
    EXPECT_EQ(rec.sent.size(), 0) << "the size check of type 6 sends nothing";
    const QString seven = entry(CLogger::Info, "seven", 7);
    ASSERT_EQ(rec.sent.size(), 1);
    EXPECT_EQ(rec.sent[0].type, 7);
    EXPECT_EQ(rec.sent[0].text, kHeader + six + seven);
}

TEST_F(LoggerAudit, RefusedSendKeepsTheBufferAndOffersItGrown)
{
    g_logger->flushAuditLog();
    rec.accept = false;
    QString all = kHeader;
    // Ends at the first offer, refused or not. Each entry adds more than 100 bytes to the 124 of
    // the header, so nine entries are enough: 124 + 9 * 101 = 1033.
    while (rec.sent.isEmpty())
        all += entry(CLogger::Info, QString(100, 'r'), 8);
    EXPECT_EQ(rec.sent[0].text, all);
    // The buffer is still over the limit after the refusal, so even a short entry makes the logger
    // offer the whole block again.
    all += entry(CLogger::Info, "grown", 8);
    ASSERT_EQ(rec.sent.size(), 2);
    EXPECT_EQ(rec.sent[1].text, all);
    EXPECT_EQ(rec.sent[1].type, 8);

    rec.accept = true;
    g_logger->flushAuditLog();
    ASSERT_EQ(rec.sent.size(), 3);
    EXPECT_EQ(rec.sent[2].text, all);
    g_logger->flushAuditLog();
    EXPECT_EQ(rec.sent.size(), 3);
}

TEST_F(LoggerAudit, NothingIsSentWhileTheWriterIsNotReady)
{
    rec.ready = false;
    g_logger->flushAuditLog();
    QString all = kHeader;
    // Fifteen entries take the block past 1024 bytes, so both the size check and the flush after
    // it meet a writer that is not ready.
    for (int i = 0; i < 15; ++i)
        all += entry(CLogger::Info, QString(100, 'n'), 1);
    g_logger->flushAuditLog();
    EXPECT_EQ(rec.sent.size(), 0);

    rec.ready = true;
    g_logger->flushAuditLog();
    ASSERT_EQ(rec.sent.size(), 1);
    EXPECT_EQ(rec.sent[0].type, 1);
    EXPECT_EQ(rec.sent[0].text, all) << "one block for everything buffered meanwhile";
}

TEST_F(LoggerAudit, BuffersAreSentBeforeTheLoggerGoes)
{
    rec.logResults = true;
    g_logger->flushAuditLog();
    const QString kept = entry(CLogger::Info, "kept for the black box", 7);
    const QString path = g_logChannel;

    // Re-creation of the global logger (each automode step).
    CGlobal::deleteGlobalLogger();
    ASSERT_EQ(rec.sent.size(), 1);
    EXPECT_EQ(rec.sent[0].text, kHeader + kept);
    EXPECT_EQ(rec.destroyed, 1);
    EXPECT_EQ(rec.sentWhenDestroyed, 1) << "sent before the writer went";
    // Read from the saved path, as the logger is gone. m_read still points behind the "kept"
    // entry, so the tail holds what was logged during the deletion.
    const QString tail = QString::fromUtf8(readFile(path).mid(m_read));
    EXPECT_TRUE(tail.contains(" :: The return code from Blackbox is: 0\n\n"))
        << "the writer's result reached the still open channel";
    EXPECT_FALSE(tail.contains("In cleanup of AuditLog")) << "channels close before the writer";

    // Assignment releases the private part the same way.
    rec = Recorder();
    CGlobal::initGlobalLogger("zuvo");
    m_read = QFile(g_logChannel).size();
    g_logger->flushAuditLog();
    const QString second = entry(CLogger::Warn, "second", 0);
    *g_logger = CLogger();
    ASSERT_EQ(rec.sent.size(), 1);
    EXPECT_EQ(rec.sent[0].text, kHeader + second);
    EXPECT_EQ(rec.destroyed, 1);

    // A writer that is not ready at the end gets nothing; the text is lost.
    CGlobal::deleteGlobalLogger();
    rec = Recorder();
    CGlobal::initGlobalLogger("zuvo");
    // The writer is made here while it is still ready; the refusal set next is then met by an
    // existing writer as the logger closes.
    g_logger->flushAuditLog();
    rec.ready = false;
    entry(CLogger::Error, "lost", 0);
    CGlobal::closeLogging();
    EXPECT_EQ(g_logger, nullptr);
    EXPECT_EQ(rec.sent.size(), 0);
    EXPECT_EQ(rec.destroyed, 1);
}

TEST_F(LoggerAudit, WriterWarningDuringASendStartsTheNextBlock)
{
    g_logger->flushAuditLog();
    rec.warnDuringSend = "Describe code failed.";
    entry(CLogger::Info, "first", 7);
    g_logger->flushAuditLog();
    ASSERT_EQ(rec.sent.size(), 1) << "no second send from within the first";
    const QString warning = newText();
    EXPECT_TRUE(warning.contains(" :: Describe code failed.\n\n")) << warning.toStdString();

    // Without this the second send would log the warning again and leave another entry in the
    // buffer.
    rec.warnDuringSend.clear();
    g_logger->flushAuditLog();
    ASSERT_EQ(rec.sent.size(), 2);
    EXPECT_EQ(rec.sent[1].text, kHeader + warning);
}

TEST_F(LoggerAudit, AuditLogForwardsTheRecordUnchanged)
{
    // No flush comes before this: auditLog() makes the writer itself. The "%s" must arrive as
    // plain text, not be taken as a format.
    g_logger->auditLog("Service started 100%s", 0, "", false, 3, 1);
    g_logger->auditLog("Installed", -2, "Component X", true, 3, 1);
    EXPECT_EQ(rec.created, 1);
    EXPECT_EQ(rec.messages,
              (QStringList{"Service started 100%s|0||0|3|1", "Installed|-2|Component X|1|3|1"}));
    EXPECT_EQ(newText(), "") << "a record is not a log entry";

    // A logger without a private part neither makes a writer nor forwards.
    CLogger bare;
    bare.auditLog("x", 0, "", false, 3, 1);
    bare.flushAuditLog();
    EXPECT_EQ(rec.created, 1);
    EXPECT_EQ(rec.messages.size(), 2);

    // Without a factory there is no writer and nothing is sent.
    CGlobal::deleteGlobalLogger();
    CLogger::setAuditWriterFactory(nullptr);
    rec = Recorder();
    CGlobal::initGlobalLogger("zuvo");
    g_logger->auditLog("y", 0, "", false, 3, 1);
    g_logger->flushAuditLog();
    EXPECT_EQ(rec.created, 0);
}
