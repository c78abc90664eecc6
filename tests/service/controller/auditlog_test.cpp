// The audit trail as the controller stand-in's black-box log records it: records rebuilt from
// its log, the feeder's life, a refusing controller, and secrets that never reach it.
#include "auditlog.h"

#include "blackbox.h"
#include "global.h"
#include "loggertestsupport.h"
#include "secretmask.h"
#include "servicetestsupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <syslog.h>

namespace
{

using servicetest::countInLog;
using zuvotest::VexaSim;

struct Record {
    int code = 0;
    int size = 0;
    QByteArray bytes;
    // Log texts: flags, then GUID and data; events: GUID and data.
    int flags() const { return uint8_t(bytes.at(0)) | (uint8_t(bytes.at(1)) << 8); }
    // Events start directly with the GUID, while log texts have two flag bytes that are skipped
    // first. The flags must go before the split, because their high byte is itself a NUL and would
    // cut the record in the wrong place.
    QList<QByteArray> parts(bool event) const
    {
        QByteArray rest = event ? bytes : bytes.mid(2);
        return rest.split('\0');
    }
    // value() gives an empty array when the part is missing, so a malformed record fails a
    // comparison and does not stop the test program.
    QByteArray guid(bool event) const { return parts(event).value(0); }
    QByteArray data(bool event) const { return parts(event).value(1); }
};

QStringList bbLog()
{
    return QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/blackbox.log"))
        .split('\n', Qt::SkipEmptyParts);
}

// Rebuilds the records from the log, decoding the hex data back to bytes. Lines of other kinds,
// such as "setcode" or "refused", do not match and are skipped. The log grows through a test, so
// the list holds everything sent since the start.
QList<Record> records()
{
    static const QRegularExpression re(
        "^record handle=\\d+ code=(\\d+) op=\\d+ .* size=(\\d+) data=([0-9a-f]*)$");
    QList<Record> out;
    for (const QString& line : bbLog()) {
        const QRegularExpressionMatch m = re.match(line);
        if (m.hasMatch())
            out.append({m.captured(1).toInt(), m.captured(2).toInt(),
                        QByteArray::fromHex(m.captured(3).toLatin1())});
    }
    return out;
}

// The prefix is anchored at the start of the line, which is why counting "register " does not also
// count "unregister " lines.
int countLines(const QString& prefix)
{
    return int(bbLog().filter(QRegularExpression("^" + QRegularExpression::escape(prefix))).size());
}

// Syslog records matching the pattern, once the stand-in holds at least n of them (it receives
// datagrams on its own time).
int syslogCount(const QRegularExpression& pattern, int n)
{
    auto count = [&pattern] { return int(zuvotest::syslogRecords().filter(pattern).size()); };
    // The wait ends as soon as n records are there or its time runs out. The real count is
    // returned either way, so both a missing and a surplus record show up in the caller's
    // comparison.
    zuvotest::waitFor([&] { return count() >= n; });
    return count();
}

// Takes the text literally by escaping it, for callers that need no pattern.
int syslogCount(const QString& text, int n)
{
    return syslogCount(QRegularExpression(QRegularExpression::escape(text)), n);
}

const QByteArray kGuid = CGlobal::getAuditGuid().toUtf8();

class AuditLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_VEXASIM();
        // The syslog socket must exist before openlog and the first message, or early records
        // could be lost and the counts would be wrong.
        ASSERT_TRUE(zuvotest::waitFor([] { return QFileInfo::exists("/dev/log"); }));
        openlog("zuvo", LOG_PID, LOG_DAEMON);
        cryptotest::startLogging();
    }
    void TearDown() override
    {
        // The audit object goes first, while the controller can still take its unregister request.
        // Logger, writer factory, registered secrets and the syslog connection are shared by the
        // whole process, so each is undone here to keep it from reaching the next test.
        audit.reset();
        CGlobal::deleteGlobalLogger();
        CLogger::setAuditWriterFactory(nullptr);
        CLogger::clearSecrets();
        closelog();
    }
    // Starting is left to each test because the profile has to be in force before the feeder is
    // set up, and because one test needs a time without any controller. A failed ASSERT in here
    // returns from this helper only.
    void start(const QStringList& profile = QStringList())
    {
        ASSERT_TRUE(sim.start(profile)) << sim.error().toStdString();
    }
    // The logger makes its writer as the program does.
    static void installWriter()
    {
        CLogger::setAuditWriterFactory([] { return std::make_unique<CAuditLog>(); });
    }

    // Declared before audit so that it is destroyed after it.
    VexaSim sim;
    std::unique_ptr<CAuditLog> audit;
};

TEST_F(AuditLog, TextsGoOutInRecordsOfAtMost976BytesCutBetweenCharacters)
{
    start();
    audit = std::make_unique<CAuditLog>();
    ASSERT_TRUE(audit->isReady());
    struct Case {
        const char* name;
        QString text;
        QList<int> flags;
    };
    // The flags are 1 for the first of several chunks, 2 for one in between and 3 for the last or
    // only one. 935 bytes of text fit in a chunk: 2000 letters make 935 + 935 + 130. Since 935 is
    // odd, at most 467 two-byte characters (934 bytes) fit, and at most 233 four-byte ones (932
    // bytes), so 600 and 300 characters need two chunks each. Empty text still sends one record.
    const Case cases[] = {
        {"one full chunk", QString(935, 'a'), {3}},
        {"one character more", QString(936, 'b'), {1, 3}},
        {"three chunks", QString(2000, 'c'), {1, 2, 3}},
        {"two-byte characters", QString(600, QChar(0x00E9)), {1, 3}},
        {"four-byte characters",
         QString::fromUcs4(std::u32string(300, U'\U0001F600').c_str()),
         {1, 3}},
        {"empty text", QString(), {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases stay in the log, so only the records after this count belong to the
        // current case.
        const int before = records().size();
        EXPECT_TRUE(audit->logBufferedText(c.text, 1));
        const QList<Record> sent = records().mid(before);
        ASSERT_EQ(sent.size(), c.flags.size());
        QByteArray joined;
        for (int i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].code, 1);
            EXPECT_LE(sent[i].size, 976);
            EXPECT_EQ(sent[i].flags(), c.flags[i]);
            EXPECT_EQ(sent[i].guid(false), kGuid);
            // Every piece is whole UTF-8 on its own.
            const QByteArray data = sent[i].data(false);
            // A character cut in half would decode to the replacement character and would not
            // encode back to the same bytes.
            EXPECT_EQ(QString::fromUtf8(data).toUtf8(), data);
            EXPECT_FALSE(QString::fromUtf8(data).contains(QChar::ReplacementCharacter));
            joined += data;
        }
        // The pieces put together must give the whole text, so nothing is lost or doubled at a
        // cut.
        EXPECT_EQ(joined, c.text.toUtf8());
    }
    // The full chunk fills 975 bytes: flags, GUID, 935 bytes of text and two NULs.
    EXPECT_EQ(records().first().size, 2 + 37 + 936);
}

TEST_F(AuditLog, FeederAndCodeTypesAsTheControllerSeesThem)
{
    start();
    audit = std::make_unique<CAuditLog>();
    ASSERT_TRUE(audit->isReady());
    // Allocation and registration happen once, when the object is made, but the code types are
    // left until a record needs them.
    EXPECT_EQ(countLines("allocate name=ZUVO class=1"), 1);
    EXPECT_EQ(countLines("register name=ZUVO class=1 flags=33554432 size=976 count=0"), 1);
    EXPECT_EQ(countLines("describe"), 0) << "code types are described with their first record";

    // An event with a result: the composed event under code 3, then the text itself under 1.
    ASSERT_TRUE(audit->logMessage("Component Foo installed", 1, "Foo", true, 3, 1));
    QList<Record> sent = records();
    // One message gives two records, the event first and the log text second. Only the second has
    // flags, hence the different argument to data().
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].code, 3);
    EXPECT_EQ(sent[0].guid(true), kGuid);
    EXPECT_EQ(sent[0].data(true), "Foo Installation Success, Reboot Required");
    EXPECT_EQ(sent[1].code, 1);
    EXPECT_EQ(sent[1].flags(), 3);
    EXPECT_EQ(sent[1].data(false), "Component Foo installed");
    // Code, then its fields (two for events, three for log texts), before each record.
    EXPECT_EQ(countLines("describe"), 1 + 2 + 1 + 3);
    EXPECT_EQ(countLines("setcode"), 2);
    const QStringList lines = bbLog();
    EXPECT_LT(lines.indexOf(QRegularExpression("^setcode .* code=3$")),
              lines.indexOf(QRegularExpression("^record .* code=3 .*")));
    EXPECT_EQ(
        syslogCount(
            QRegularExpression("zuvo\\[\\d+\\]: Foo Installation Success, Reboot Required$"), 1),
        1);

    // An event of type 5 has no code type: nothing is sent.
    EXPECT_FALSE(audit->logMessage("odd", 5, QString(), false, 3, 1));
    // The count still includes the two records from the first message, so an unchanged 2 means
    // that nothing was sent.
    EXPECT_EQ(records().size(), 2);
    EXPECT_EQ(countInLog("Failed to Logged the Message to Blackbox with error code 1"), 1);
    EXPECT_EQ(countInLog("Log to Blackbox failed"), 1);

    // Descriptor layouts: code 7's code and its GUID field.
    const CAuditLog::BbInitData service{5, "ZUVO Service Logs", 7, false};
    const QByteArray code = CAuditLog::codeDescriptor(0x1A3, service);
    // A descriptor has a fixed size of 96 bytes: an 8-byte header, the name, and zeros up to the
    // end. The 17 letters of this name end at offset 25, which leaves 71 zeros, the first of them
    // closing the name.
    ASSERT_EQ(code.size(), 96);
    EXPECT_EQ(code.left(8).toHex(), "84a3070005000100");
    EXPECT_EQ(code.mid(8, 18), QByteArray("ZUVO Service Logs", 17) + '\0');
    EXPECT_EQ(code.mid(25), QByteArray(71, '\0'));
    const QByteArray field =
        CAuditLog::fieldDescriptor(0x1A3, service, 1, "Installation GUID", 1, 0);
    // The field descriptor shares this layout; its name also has 17 letters, so the same offsets
    // apply.
    EXPECT_EQ(field.left(8).toHex(), "8ca3070115000100");
    EXPECT_EQ(field.mid(8, 18), QByteArray("Installation GUID", 17) + '\0');
    EXPECT_EQ(field.mid(25), QByteArray(71, '\0'));
    EXPECT_EQ(
        CAuditLog::fieldDescriptor(1, service, 0, "Installation Flags", 2, 2).mid(3, 3).toHex(),
        "002502");
}

TEST_F(AuditLog, EventNotTakenKeepsTheLogTextBack)
{
    // Just one operation is refused, so allocation and registration still succeed and isReady() is
    // true before the message.
    start({"set blackbox.refuse.op 6"});
    audit = std::make_unique<CAuditLog>();
    ASSERT_TRUE(audit->isReady());
    // The event and its log text go out in that order, and a refused event ends the call, so the
    // controller never holds a text whose event is missing.
    EXPECT_FALSE(audit->logMessage("Component Foo failed", -1, "Foo", true, 3, 1));
    EXPECT_EQ(countLines("refused class=2 op=6"), 1) << "only the event was offered";
    EXPECT_EQ(countInLog("Failed to Logged the Message to Blackbox with error code 1"), 1);
    EXPECT_EQ(countInLog("Log to Blackbox failed"), 1);
    EXPECT_TRUE(audit->isReady()) << "a refused record leaves the feeder registered";
}

TEST_F(AuditLog, RefusingControllerGivesLogToBlackboxFailedAndNothingElse)
{
    // Here the controller refuses from the start, so the writer cannot even set itself up when the
    // logger first makes it.
    start({"set blackbox.refuse 1"});
    // The factory has to be in place before the first auditLog call, which is when the logger
    // needs its writer.
    installWriter();
    g_logger->auditLog("Service started", 2, QString(), false, 3, 1);
    EXPECT_EQ(countInLog("Log to Blackbox failed"), 1);
    EXPECT_TRUE(records().isEmpty());
    // The syslog copy goes out although the controller took nothing.
    EXPECT_EQ(syslogCount(QRegularExpression("zuvo\\[\\d+\\]: Service started$"), 1), 1);

    // The controller takes records again: the next message sets up anew and goes out.
    ASSERT_EQ(sim.control("set blackbox.refuse 0"), "ok");
    g_logger->auditLog("Service stopped", 2, QString(), false, 3, 1);
    // The count covers the whole log, so staying at 1 shows that the second message added no
    // failure. The first message is not sent again later, which is why exactly one record follows.
    EXPECT_EQ(countInLog("Log to Blackbox failed"), 1);
    const QList<Record> sent = records();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].code, 2);
    EXPECT_EQ(sent[0].data(true), "Service stopped");
}

TEST_F(AuditLog, ResetupUnregistersTheFeederItLeavesBehind)
{
    // Registration works but setting a code is refused, so the trouble starts only with the first
    // record.
    start({"set blackbox.refuse.op 3"});
    audit = std::make_unique<CAuditLog>();
    ASSERT_TRUE(audit->isReady());
    EXPECT_FALSE(audit->logMessage("Service started", 2, QString(), false, 3, 1));
    // One message makes two attempts: the first fails, the feeder is set up anew, and the second
    // fails too. Each attempt logs its own lines, but the message as a whole is reported as failed
    // once.
    EXPECT_EQ(countInLog("SetBlackboxFeederCode failed 1"), 2);
    EXPECT_EQ(countInLog("Describe code failed."), 2);
    EXPECT_EQ(countInLog("Registering ZUVO Code Type for information, failed"), 2);
    EXPECT_EQ(countInLog("Log to Blackbox failed"), 1);
    EXPECT_FALSE(audit->isReady());
    // The constructor registered the first feeder and the retry the second. One unregister means
    // that the second is still held by the object.
    EXPECT_EQ(countLines("register "), 2);
    EXPECT_EQ(countLines("unregister "), 1) << "the first feeder goes before the second comes";

    // A buffered text offered while not ready sets up again and stays with the logger.
    EXPECT_FALSE(audit->logBufferedText("buffered", 7));
    EXPECT_EQ(countLines("register "), 3);
    audit.reset();
    // Registers and unregisters must balance at three each once the object is gone; a missing one
    // would leave a feeder behind in the controller.
    EXPECT_EQ(countLines("unregister "), 3) << "every feeder the agent registered is gone";
    // Library and channel module are stopped as often as they were started: a library start
    // without the module now finds no module to make its channel with.
    EXPECT_EQ(InitBlackboxLibrary(), 0);
    // The start above is paired with its own stop, so the library's state does not carry over into
    // later tests.
    TerminateBlackboxLibrary();
    EXPECT_TRUE(records().isEmpty());
}

TEST_F(AuditLog, FeederForgottenByTheControllerIsRegisteredAgain)
{
    // The handle from the first registration is no longer known when the first record needs its
    // code type described, so the failure shows up in the middle of a send.
    start({"set blackbox.forget 1"});
    audit = std::make_unique<CAuditLog>();
    ASSERT_TRUE(audit->isReady());
    // The caller sees plain success: the lost handle is noticed, a new feeder is registered and
    // the same text is sent through it.
    EXPECT_TRUE(audit->logBufferedText("after a reset", 8));
    EXPECT_EQ(countInLog("UploadFieldDescriptor: Invalid handle; calling InitFeeders"), 1);
    EXPECT_EQ(countLines("register "), 2);
    const QStringList recordLines = bbLog().filter(QRegularExpression("^record "));
    ASSERT_EQ(recordLines.size(), 1);
    // The second word of a "setcode" line is its handle. The first feeder failed while its code
    // was being described, before any code was set, so the first such line already belongs to the
    // new feeder.
    const QString second =
        bbLog().filter(QRegularExpression("^setcode ")).value(0).section(' ', 1, 1);
    EXPECT_EQ(recordLines[0].section(' ', 1, 1), second) << "the record goes to the new feeder";
    EXPECT_EQ(records().value(0).data(false), "after a reset");
    EXPECT_EQ(records().value(0).code, 8);
    audit.reset();
    // Only the new handle is given back. Asking for the forgotten one would show up as a second
    // "unregister" line.
    EXPECT_EQ(countLines("unregister " + second), 1);
    EXPECT_EQ(countLines("unregister "), 1) << "the forgotten feeder is not asked for";
}

TEST_F(AuditLog, SetsUpOnceTheControllerAppears)
{
    // No controller yet: the library starts, its first request finds no node.
    audit = std::make_unique<CAuditLog>();
    EXPECT_FALSE(audit->isReady());
    EXPECT_EQ(countInLog("AllocateBlackboxClass failed"), 1);
    EXPECT_EQ(countInLog("WZZUVO Allocation class Failed"), 1);
    EXPECT_FALSE(audit->logMessage("Service started", 2, QString(), false, 3, 1));
    EXPECT_EQ(countInLog("AllocateBlackboxClass failed"), 2) << "every message sets up again";
    EXPECT_EQ(countInLog("Log to Blackbox failed"), 1);

    // The same object is kept while the controller appears, so the next message has to complete
    // the set-up by itself.
    start();
    EXPECT_TRUE(audit->logMessage("Service started", 2, QString(), false, 3, 1));
    EXPECT_TRUE(audit->isReady());
    // The message that failed earlier is not kept for later, so only the new one arrives.
    ASSERT_EQ(records().size(), 1);
    EXPECT_EQ(records().first().data(true), "Service started");
    // Both messages reached syslog, including the one the controller never saw.
    EXPECT_EQ(syslogCount(QRegularExpression("zuvo\\[\\d+\\]: Service started$"), 2), 2)
        << "the syslog copy never depends on the controller";
}

TEST_F(AuditLog, RegisteredSecretIsMaskedInLogSyslogAndBlackbox)
{
    start();
    installWriter();
    // The password contains a space, so masking has to cover the whole value and not stop at the
    // first word.
    CSecretMask::registerSecrets({"/status", "VEXAUSERNAME=admin", "VEXAPASSWORD=s3 cret"});
    // Callers that forgot to mask.
    ZUVO_LOG(CLogger::Info, "Arguments=/status VEXAPASSWORD=s3 cret", 7);
    g_logger->auditLog("Login with s3 cret", 2, QString(), false, 3, 1);
    // Here the secret sits in the component name, which becomes part of a composed event, so
    // masking the message text alone would not be enough.
    g_logger->auditLog("Component", 0, "Bundle s3 cret", true, 3, 1);
    // The service log text of type 7 is buffered, so it must be flushed before the records are
    // examined.
    g_logger->flushAuditLog();
    // This last message serves as a marker. Once it has arrived in syslog, the earlier ones have
    // too, and the checks below that the secret is absent do not pass merely because records are
    // still on their way.
    ZUVO_LOG_INFO("end of test");
    ASSERT_EQ(syslogCount(":: end of test", 1), 1);

    const QString log = cryptotest::logText();
    EXPECT_TRUE(log.contains("Arguments=/status VEXAPASSWORD=<********>")) << log.toStdString();
    EXPECT_FALSE(log.contains("s3 cret"));
    const QStringList sys = zuvotest::syslogRecords();
    EXPECT_FALSE(sys.join('\n').contains("s3 cret"));
    EXPECT_EQ(sys.filter("Login with <********>").size(), 1);
    EXPECT_EQ(sys.filter("Bundle <********> Installation Success").size(), 1);

    const QList<Record> sent = records();
    QByteArray all;
    for (const Record& r : sent)
        all += r.bytes;
    EXPECT_FALSE(all.contains("s3 cret"));
    EXPECT_FALSE(zuvotest::readFile(VexaSim::stateDir() + "/blackbox.log")
                     .contains(QByteArray("s3 cret").toHex()));
    QStringList texts;
    for (const Record& r : sent)
        texts << QString::fromUtf8(r.data(r.code >= 2 && r.code <= 4));
    EXPECT_TRUE(texts.contains("Login with <********>")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("Bundle <********> Installation Success"));
    EXPECT_EQ(texts.filter("VEXAPASSWORD=<********>").size(), 1) << "the buffered service log";
}

} // namespace
