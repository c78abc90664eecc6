// The black-box log against the controller stand-in: the feeder family as the audit log uses
// it, the argument checks that keep requests whole, the sequence counter and the channel reset.
#include "blackbox.h"
#include "nexo.h"
#include "peervalues.h"
#include "sandboxtest.h"
#include "vexasim.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace
{

using zuvotest::VexaSim;

// Drives the black-box client calls against a simulated controller and checks both ends: the
// return value the caller gets, and what the simulator received or stored. The fixture starts the
// simulator, then the channel layer, then the black-box library, and undoes the last two in
// reverse. Tests clear the recorded packets just before the call of interest, so that request
// counts cover that call alone. The simulator's text log and record files show how the controller
// understood a request.
QStringList bbLog()
{
    QString text = QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/blackbox.log"));
    return text.split('\n', Qt::SkipEmptyParts);
}

// Keeps the requests for service 17 and drops other traffic, so a count of one means one black-box
// request.
QStringList bbRequests(const VexaSim& sim)
{
    return sim.requests().filter("svc=17");
}

class Blackbox : public ::testing::Test
{
protected:
    // The two flags record how far the start-up got. GoogleTest runs TearDown even after a failed
    // assertion here, and it must stop just those layers that did start.
    void SetUp() override
    {
        ZUVO_REQUIRE_VEXASIM();
        ASSERT_TRUE(sim.start()) << sim.error().toStdString();
        ASSERT_EQ(NexoInitialize(nullptr), 0);
        m_nexo = true;
        ASSERT_EQ(InitBlackboxLibrary(), 1);
        m_bb = true;
    }
    // The black-box library goes first because it was started on top of the channel layer.
    void TearDown() override
    {
        if (m_bb)
            TerminateBlackboxLibrary();
        if (m_nexo)
            NexoTerminate();
    }
    // A feeder registered as the audit log registers its own.
    uint32_t feeder()
    {
        // A class of 0 would mean the controller refused, and registration rejects it, so the
        // class is checked before it is used.
        int cls = AllocateBlackboxClass("ZUVO");
        EXPECT_GE(cls, 1);
        uint32_t h = 0;
        EXPECT_EQ(RegisterBlackboxFeeder("ZuvoAudit", cls, 0x2000000, 976, &h), 0);
        EXPECT_NE(h, 0u);
        return h;
    }

    VexaSim sim;

private:
    bool m_nexo = false;
    bool m_bb = false;
};

TEST_F(Blackbox, FeederRegistersDescribesAndLogsRecords)
{
    int cls = AllocateBlackboxClass("ZUVO");
    EXPECT_EQ(cls, 1);
    EXPECT_EQ(AllocateBlackboxClass("ZUVO"), 1) << "the same name keeps its class";
    uint32_t h = 0;
    ASSERT_EQ(RegisterBlackboxFeeder("ZuvoAudit", cls, 0x2000000, 976, &h), 0);
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> one(96, 0x11), two(192, 0x22);
    EXPECT_EQ(DescribeBlackboxCode(h, 96, one.data()), 0);
    EXPECT_EQ(DescribeBlackboxField(h, 192, two.data()), 0);
    EXPECT_EQ(SetBlackboxFeederCode(h, 7), 0);

    std::vector<uint8_t> record(976);
    // The letters repeat every 26 bytes, so a record that arrives shifted or cut short differs
    // from what was sent.
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = uint8_t('a' + i % 26);
    // Registration and the describe calls have already sent requests; without this the count below
    // would include them.
    sim.clearPackets();
    EXPECT_EQ(LogBlackboxData(h, record.data(), int(record.size())), 0);
    QStringList reqs = bbRequests(sim);
    ASSERT_EQ(reqs.size(), 1);
    // The 976 bytes of data travel with 32 more bytes in front of or around them: 976 + 32 = 1008.
    EXPECT_TRUE(reqs[0].contains("len=1008 ")) << reqs[0].toStdString();
    EXPECT_TRUE(reqs[0].contains(" cmd=0000 svc=17 flags=00")) << reqs[0].toStdString();

    // The stand-in's record store gives back exactly what was sent, under the code.
    QByteArray stored = zuvotest::readFile(VexaSim::stateDir() + "/blackbox/code-7.bin");
    // The file name carries the 7 set through SetBlackboxFeederCode above, which shows that a code
    // set once applies to later records.
    EXPECT_EQ(stored, QByteArray(reinterpret_cast<const char*>(record.data()), int(record.size())));
    QStringList log = bbLog();
    EXPECT_TRUE(log.contains("register name=ZuvoAudit class=1 flags=33554432 size=976 count=0"));
    EXPECT_TRUE(log.contains(QString("describe handle=%1 kind=2 size=96").arg(h)));
    EXPECT_TRUE(log.contains(QString("describe handle=%1 kind=3 size=192").arg(h)));

    EXPECT_EQ(LogBlackboxText(h, "abc"), 0);
    // Text is sent with its terminating NUL, so "abc" becomes 4 bytes: 61 62 63 00.
    EXPECT_TRUE(bbLog().last().endsWith(" size=4 data=61626300")) << bbLog().last().toStdString();

    EXPECT_EQ(UnregisterBlackboxFeeder(h), 0);
    // The handle is nonzero and 96 is a valid length, so the request passes the local checks and
    // the answer is the controller's own result.
    EXPECT_EQ(DescribeBlackboxCode(h, 96, one.data()), int(peer::kBlackboxResultUnknownHandle));
}

TEST_F(Blackbox, ArgumentsThatDoNotFitAreRefusedWithoutSending)
{
    uint32_t h = feeder();
    // The three buffers are larger than the largest size used with them in the table (1056 bytes,
    // 246 values, 977 bytes). A call that wrongly went ahead would still read valid memory and
    // fail the test cleanly.
    std::vector<uint8_t> list(2000, 0);
    std::vector<uint32_t> values(300, 1);
    std::vector<uint8_t> data(1000, 0);
    uint32_t out = 0;
    struct Row {
        const char* what;
        std::function<int()> call;
        bool sent;
    };
    // Several rows sit on both sides of a limit. Descriptor lists must be whole multiples of 96
    // bytes and at most ten long, so 960 passes while 1056, 100 and 95 do not; filters stop at 245
    // values. An empty record is valid and is sent, even with a null pointer.
    const Row rows[] = {
        {"class 0", [&] { return RegisterBlackboxFeeder("f", 0, 0, 976, &out); }, false},
        {"class 256", [&] { return RegisterBlackboxFeeder("f", 256, 0, 976, &out); }, false},
        {"size 0", [&] { return RegisterBlackboxFeeder("f", 1, 0, 0, &out); }, false},
        {"array flag", [&] { return RegisterBlackboxFeeder("f", 1, 0x8000000, 976, &out); }, false},
        {"no name", [&] { return RegisterBlackboxFeeder(nullptr, 1, 0, 976, &out); }, false},
        {"no handle out", [&] { return RegisterBlackboxFeeder("f", 1, 0, 976, nullptr); }, false},
        {"array count 0", [&] { return RegisterBlackboxArrayFeeder("f", 1, 0, 8, 0, &out); },
         false},
        {"describe 95", [&] { return DescribeBlackboxCode(h, 95, list.data()); }, false},
        {"describe 100", [&] { return DescribeBlackboxCode(h, 100, list.data()); }, false},
        {"describe 0", [&] { return DescribeBlackboxCode(h, 0, list.data()); }, false},
        {"describe 11 descriptors", [&] { return DescribeBlackboxField(h, 1056, list.data()); },
         false},
        {"describe 10 descriptors", [&] { return DescribeBlackboxField(h, 960, list.data()); },
         true},
        {"describe handle 0", [&] { return DescribeBlackboxClass(0, 96, list.data()); }, false},
        {"filter 246 values", [&] { return SetBlackboxFilter(h, 1, 246, values.data()); }, false},
        {"filter 245 values", [&] { return SetBlackboxFilter(h, 1, 245, values.data()); }, true},
        {"filter without values", [&] { return SetBlackboxFilter(h, 1, 2, nullptr); }, false},
        {"code 256", [&] { return SetBlackboxFeederCode(h, 256); }, false},
        {"record 977", [&] { return LogBlackboxData(h, data.data(), 977); }, false},
        {"record -1", [&] { return LogBlackboxData(h, data.data(), -1); }, false},
        {"record without data", [&] { return LogBlackboxData(h, nullptr, 4); }, false},
        {"negative instance", [&] { return LogBlackboxDataInstance(h, -1, data.data(), 4); },
         false},
        {"null text", [&] { return LogBlackboxText(h, nullptr); }, false},
        {"unregister 0", [&] { return UnregisterBlackboxFeeder(0); }, false},
        {"record 0 bytes", [&] { return LogBlackboxData(h, nullptr, 0); }, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Clearing for each row ties the request count to that row's call.
        sim.clearPackets();
        int rc = r.call();
        if (r.sent) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(bbRequests(sim).size(), 1);
        } else {
            // Here -1 comes from the client's own check, and the empty request list proves that
            // nothing reached the channel.
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(bbRequests(sim).isEmpty());
        }
    }
}

TEST_F(Blackbox, SequenceNumbersWrapThroughZero)
{
    uint32_t h = feeder();
    // The counter holds the last number used, and the next request takes one more: after 0xFFFE
    // come FFFF, 0000 and 0001. It is set after the feeder is registered, because that also uses
    // up numbers.
    SetBlackboxSequenceCounter(0xFFFE);
    sim.clearPackets();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(LogBlackboxText(h, "x"), 0);
    QStringList seqs;
    for (const QString& line : bbRequests(sim))
        seqs << line.section("seq=", 1).left(4);
    EXPECT_EQ(seqs, (QStringList{"FFFF", "0000", "0001"}));
}

TEST_F(Blackbox, RefusalsAreTheControllersResult)
{
    ASSERT_EQ(sim.control("set blackbox.refuse 1"), "ok");
    // A refused allocation is reported as class 0, whereas a refused registration below hands the
    // controller's result code through unchanged.
    EXPECT_EQ(AllocateBlackboxClass("ZUVO"), 0);
    uint32_t h = 0;
    EXPECT_EQ(RegisterBlackboxFeeder("f", 1, 0, 976, &h), int(peer::kBlackboxResultRefused));
}

TEST_F(Blackbox, AChannelThatNeedsAResetIsResetAndTheRequestRepeated)
{
    uint32_t h = feeder();
    // Busy writes until the channel gives up and marks itself for reset.
    ASSERT_EQ(sim.control("fault ebusy svc=17 count=11"), "ok");
    sim.clearPackets();
    EXPECT_EQ(LogBlackboxText(h, "after reset"), 0);
    // Busy writes are recorded apart from requests, so the one request here is the repeat that got
    // through after the reset.
    EXPECT_EQ(bbRequests(sim).size(), 1);
    EXPECT_EQ(sim.packets("write EBUSY").size(), 11);

    // A failure that does not break the channel is not repeated.
    ASSERT_EQ(sim.control("fault error svc=17 count=1"), "ok");
    sim.clearPackets();
    EXPECT_EQ(LogBlackboxText(h, "x"), -1);
    // One request and a -1 result show that the failed call was given up at once.
    EXPECT_EQ(bbRequests(sim).size(), 1);
}

TEST_F(Blackbox, FileStoreMovesAtMost512BytesAndClampsReportedLengths)
{
    std::vector<uint8_t> data(600);
    // Since 13 is odd, the values repeat only after 256 bytes, so a read from a slightly wrong
    // offset gives different data.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    int fh = OpenBlackboxFile("audit.bin", "w");
    ASSERT_GT(fh, 0);
    // Only the first 512 bytes of a longer buffer travel.
    EXPECT_EQ(WriteBlackboxFile(fh, data.data(), int(data.size())), 512);
    EXPECT_EQ(SeekBlackboxFile(fh, 100, 0), 100);
    std::vector<uint8_t> back(600, 0xEE);
    EXPECT_EQ(ReadBlackboxFile(fh, back.data(), 50), 50);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 50, data.begin() + 100));
    // Reads and writes treat excess differently: a write that is too long is cut to 512, while a
    // read that is too long fails as a whole.
    EXPECT_EQ(ReadBlackboxFile(fh, back.data(), 513), -1) << "more than one request holds";

    // A controller that reports more than was asked is believed only up to the length asked:
    // nothing lands past the caller's buffer.
    ASSERT_EQ(sim.control("set blackbox.file.readlie 300"), "ok");
    // Offset 500 leaves 512 - 500 = 12 stored bytes. The read asks for 40 and the controller
    // claims 300, so the result is clamped to 40, of which the first 12 are file data.
    EXPECT_EQ(SeekBlackboxFile(fh, 500, 0), 500);
    std::fill(back.begin(), back.end(), 0xEE);
    EXPECT_EQ(ReadBlackboxFile(fh, back.data(), 40), 40);
    EXPECT_EQ(back[40], 0xEE) << "nothing written past the length asked";
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 12, data.begin() + 500));
    ASSERT_EQ(sim.control("set blackbox.file.readlie 0"), "ok");
    EXPECT_EQ(CloseBlackboxFile(fh), 0);

    EXPECT_EQ(GetBlackboxFileSize("audit.bin"), 512);
    int dh = OpenBlackboxDir("/");
    ASSERT_GT(dh, 0);
    uint8_t entry[kBlackboxDirEntrySize];
    EXPECT_EQ(ReadBlackboxDir(dh, entry), 0);
    // Byte 7 of an entry is the length of the name, and the name itself starts at byte 8. The
    // length is needed to build the string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(entry + 8), entry[7]), "audit.bin");
    // The directory holds one file, so the second read gives -3 for the end of the list, distinct
    // from the -1 of a failed call. Rewinding makes the entry readable again.
    EXPECT_EQ(ReadBlackboxDir(dh, entry), -3);
    EXPECT_EQ(RewindBlackboxDir(dh), 0);
    EXPECT_EQ(ReadBlackboxDir(dh, entry), 0);
    EXPECT_EQ(CloseBlackboxDir(dh), 0);
    EXPECT_EQ(SeekBlackboxFile(fh, 0, 3), -1);
    EXPECT_EQ(DeleteBlackboxFile("audit.bin"), 0);
    EXPECT_EQ(GetBlackboxFileSize("audit.bin"), -1);
    EXPECT_EQ(OpenBlackboxFile("audit.bin", "r"), -1);
}

TEST(BlackboxStart, WithoutTheChannelModuleNoChannelIsMade)
{
    ZUVO_REQUIRE_SANDBOX();
    // Starts are counted even when they return 0 because no channel could be made, so each one
    // needs its own terminate call; the two below balance these two.
    EXPECT_EQ(InitBlackboxLibrary(), 0);
    EXPECT_EQ(InitBlackboxLibrary(), 0);
    EXPECT_EQ(LogBlackboxText(1, "x"), -1);
    TerminateBlackboxLibrary();
    TerminateBlackboxLibrary();
    TerminateBlackboxLibrary(); // one too many: logged, the count stays at 0
    // A start after the surplus terminate behaves like the first one, so the count did not go
    // below zero.
    EXPECT_EQ(InitBlackboxLibrary(), 0);
    TerminateBlackboxLibrary();
}

} // namespace
