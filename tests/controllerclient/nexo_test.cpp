// The NEXO channel and the driver interface against the controller stand-in: what the host
// gets back, and what the stand-in saw (its packet log).
#include "debuglog.h"
#include "dlvci.h"
#include "nexo.h"
#include "sandboxtest.h"
#include "vexasim.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

using namespace zuvotest;
using Clock = std::chrono::steady_clock;

namespace
{

const char* kLog = "/tmp/nexo-debug.log";

std::string ctl(VexaSim& sim, const QString& line)
{
    return sim.control(line).toStdString();
}

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A ping-shaped request with its own sequence number, so answers of different rows differ.
std::vector<uint8_t> request(uint16_t lengthField, uint16_t sequence, size_t bytes = 16)
{
    // The buffer has room for the 8-byte header at least. Its size is separate from the length
    // field, so a test can announce a length that differs from the bytes it holds.
    std::vector<uint8_t> p(bytes < 8 ? 8 : bytes, 0);
    NexoWriteHeader(p.data(), {lengthField, sequence, 0x0FFF, 0, 0});
    return p;
}

class NexoChannel : public ::testing::Test
{
protected:
    // The log starts before the module does, so the lines of the initialisation can be checked
    // too.
    void SetUp() override { DebugLogStart(nullptr, kLog, nullptr); }

    void TearDown() override
    {
        if (ch)
            NexoClose(ch);
        if (initialized)
            NexoTerminate();
        sim.stop();
    }

    // Starts the stand-in with the profile, then the module, and creates one channel. These
    // tests count raw packets: the controller is one the host does not secure channels with.
    void open(const QStringList& profile)
    {
        ASSERT_TRUE(sim.start(VexaSim::plainProfile() + profile)) << sim.error().toStdString();
        ASSERT_EQ(NexoInitialize(nullptr), 0);
        // Set at once after the start succeeded, so TearDown balances it even when a later
        // assertion leaves this helper.
        initialized = true;
        ASSERT_EQ(NexoCreate(&ch, 0), 0);
        // Clears what the start itself logged, so that packet counts in the tests begin at zero.
        ASSERT_TRUE(sim.clearPacketsOnceClosed());
    }

    QString debugLog() const { return QString::fromUtf8(readFile(kLog)); }

    VexaSim sim;
    HCHANNEL ch = nullptr;
    bool initialized = false;
};

} // namespace

TEST_F(NexoChannel, WithoutNodesEveryOpeningFailsWithNoDevice)
{
    ZUVO_REQUIRE_SANDBOX();
    // Starting the module and creating a channel succeed without a device; the missing device
    // shows at the first use.
    ASSERT_EQ(NexoInitialize(nullptr), 0);
    initialized = true;
    ASSERT_EQ(NexoCreate(&ch, 0), 0);
    EXPECT_TRUE(debugLog().contains("DlvCiInitialize: No wzvexa devices found"));
    EXPECT_EQ(NexoPing(ch), ENODEV);
    auto t = Clock::now();
    // The budget is 60 seconds, yet ENODEV must come back within one second because waiting would
    // not bring a device.
    EXPECT_EQ(NexoResetAndVerify(ch, 60), ENODEV);
    EXPECT_LT(secondsSince(t), 1.0) << "no retry without a device";
    EXPECT_TRUE(debugLog().contains("NexoResetAndVerify: Fatal error on CHANNEL"));
}

TEST_F(NexoChannel, PingCountsTheNodesAndSendsTheFixedPacket)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 3"});
    EXPECT_TRUE(debugLog().contains("DlvCiInitialize: wzvexa supports 3 channels"));
    EXPECT_EQ(NexoPing(ch), 0);
    // A single request shows that preparing this plain channel adds no packets of its own to the
    // ping.
    QStringList in = sim.requests();
    ASSERT_EQ(in.size(), 1) << in.join('\n').toStdString();
    EXPECT_TRUE(in[0].endsWith(" in len=16 seq=FFEE cmd=0FFF svc=0 flags=00"))
        << in[0].toStdString();
    EXPECT_EQ(NexoNeedsReset(ch), 0);
    uint8_t key[32];
    uint32_t length = sizeof key;
    EXPECT_EQ(NexoGetSessionKey(ch, key, &length), EOPNOTSUPP) << "an unsecured channel";
}

TEST_F(NexoChannel, ChecksEachResponseInOrder)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    struct Row {
        const char* name;
        const char* fault;
        int buffer;
        int expected;
    };
    // The rows show the order of the checks. Up to two answers with a wrong sequence number are
    // skipped, and the third ends the exchange with EPROTO. The oversized answer announces 16 + 84
    // = 100 bytes for a buffer of 16 and gives ERANGE, so the length is compared with the buffer
    // before the received bytes are counted.
    const Row rows[] = {
        {"plain answer", nullptr, 16, 0},
        {"two wrong sequences are dropped", "badseq n=2", 16, 0},
        {"three wrong sequences", "badseq n=3", 16, EPROTO},
        {"runt", "runt size=5", 16, EPROTO},
        {"fewer bytes than the length field", "incomplete size=12", 16, EPROTO},
        {"longer than the buffer, checked before completeness", "oversize extra=84", 16, ERANGE},
        {"8-byte error response", "error size=8", 16, ENOEXEC},
        {"12-byte error response, command failed", "error code=0xFFFF0001", 16, ENOEXEC},
        {"12-byte error response, access denied", "error code=0xFFFF0004", 16, EACCES},
        {"bigger buffer than the answer", nullptr, 4096, 0},
    };
    // Each row gets its own number, starting at 0x101, so an answer left over from one row cannot
    // pass as the answer of the next. The third row uses 0x103, which the mismatch text below
    // looks for.
    uint16_t seq = 0x100;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Removes faults that an earlier row may have left unused.
        ASSERT_EQ(ctl(sim, "clear"), "ok");
        if (r.fault) {
            ASSERT_EQ(ctl(sim, QString("fault count=1 ") + r.fault), "ok");
        }
        std::vector<uint8_t> rq = request(16, ++seq);
        std::vector<uint8_t> rs(size_t(r.buffer), 0);
        EXPECT_EQ(NexoPacketExchange(ch, rq.data(), rs.data(), r.buffer, 5000), r.expected);
        // A fresh preparation drains what a fault left queued.
        ASSERT_EQ(NexoReset(ch, 1), 0);
    }
    // The logged numbers are hexadecimal: 0064 is the 100 bytes announced and 0010 the buffer of
    // 16.
    EXPECT_TRUE(
        debugLog().contains("NexoPacketExchange: Buffer overflow (PktLen=0064, BuffLen=0010)"));
    EXPECT_TRUE(
        debugLog().contains("NexoPacketExchange: Incomplete packet (Recv=000C, PktLen=0010)"));
    EXPECT_TRUE(debugLog().contains("NexoPacketExchange: NEXO error (FFFF0004) - Access Denied"));
    EXPECT_TRUE(
        debugLog().contains("NexoPacketExchange: Sequence number mismatch (Sent=0103, Recv="));
}

TEST_F(NexoChannel, RefusesRequestSizesOutsideTheLimitsBeforeWriting)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    struct Row {
        const char* name;
        uint16_t lengthField;
        size_t bytes;
        int expected;
    };
    // The value 0xC010 has its two top bits set; without them 0x0010 remains, a valid length of
    // 16.
    const Row rows[] = {
        {"7 bytes", 7, 16, EINVAL},
        {"4097 bytes", 4097, 4097, EINVAL},
        {"bits 14 and 15 are ignored", 0xC010, 16, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sim.clearPackets();
        std::vector<uint8_t> rq = request(r.lengthField, 0x42, r.bytes);
        std::vector<uint8_t> rs(64, 0);
        EXPECT_EQ(NexoPacketExchange(ch, rq.data(), rs.data(), 64, 5000), r.expected);
        // A refused request must not reach the device, so the count is 0 for those rows and 1 for
        // the accepted one.
        EXPECT_EQ(sim.requests().size(), r.expected ? 0 : 1)
            << sim.packets().join('\n').toStdString();
    }
}

TEST_F(NexoChannel, AllNodesHeldElsewhereGivesNoEntryAfterFiveOpenings)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    std::vector<int> held;
    for (int n = 0; n < 2; ++n) {
        // The test itself holds both nodes open, which makes the module's own openings fail with
        // EBUSY.
        held.push_back(::open(VexaSim::nodePath(n).toLocal8Bit().constData(), O_RDWR));
        ASSERT_GE(held.back(), 0);
    }
    auto t = Clock::now();
    EXPECT_EQ(NexoPing(ch), ENOENT);
    double took = secondsSince(t);
    // Five openings have four waits between them, so the bounds allow roughly 1.9 to 2.75 seconds
    // for each.
    EXPECT_GT(took, 7.5);
    EXPECT_LT(took, 11.0);
    EXPECT_EQ(debugLog().count("CreateChannel: Retrying DlvCiCreate"), 4);
    EXPECT_EQ(sim.packets("open EBUSY").size(), 10); // 5 openings, each tries both nodes
    for (int fd : held)
        ::close(fd);
}

TEST_F(NexoChannel, DeniedNodeFailsAtOnceWithoutRetry)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2", "node * deny"});
    auto t = Clock::now();
    EXPECT_EQ(NexoPing(ch), EACCES);
    EXPECT_EQ(NexoResetAndVerify(ch, 60), EACCES);
    EXPECT_LT(secondsSince(t), 1.0);
    // Two calls made two openings although there are two nodes: a denied node ends the attempt at
    // once, without trying the other node. A busy node, by contrast, leads on to the next one.
    EXPECT_EQ(sim.packets("open EACCES").size(), 2);
    EXPECT_TRUE(debugLog().contains(
        "DlvCiCreate: Access denied to /vmfs/devices/char/vmkdriver/wzvexa-d0ccb"));
}

TEST_F(NexoChannel, BusyDeviceMarksTheChannelForReset)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    struct Row {
        const char* name;
        int busyWrites;
        bool autoReset;
        int first;
        int needsReset;
        int next; // the exchange after it, without an explicit reset
    };
    // Ten refused writes are tolerated and the eleventh ends the pass. Without auto reset that
    // gives EBUSY, and the following ping gets EPIPE. With it, the twelfth write succeeds after
    // the channel has been prepared again.
    const Row rows[] = {
        {"ten busy writes still get through", 10, false, 0, 0, 0},
        {"eleven busy writes", 11, false, EBUSY, 1, EPIPE},
        // The failed pass marks the channel; the exchange re-prepares and sends again.
        {"eleven busy writes with auto reset", 11, true, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The row before may have left the channel marked, so each row starts from a fresh
        // preparation. The packets are cleared after it to keep the preparation out of the count.
        ASSERT_EQ(NexoReset(ch, 1), 0);
        ASSERT_EQ(NexoSetAutoReset(ch, r.autoReset ? 1 : 0), 0);
        sim.clearPackets();
        ASSERT_EQ(ctl(sim, QString("fault ebusy count=%1").arg(r.busyWrites)), "ok");
        EXPECT_EQ(NexoPing(ch), r.first);
        EXPECT_EQ(sim.packets("write EBUSY").size(), r.busyWrites);
        EXPECT_EQ(NexoNeedsReset(ch), r.needsReset);
        EXPECT_EQ(NexoPing(ch), r.next);
    }
    // After an explicit reset the channel works again.
    EXPECT_EQ(NexoSetAutoReset(ch, 0), 0);
    EXPECT_EQ(NexoReset(ch, 0), 0);
    EXPECT_EQ(NexoPing(ch), 0);
}

TEST_F(NexoChannel, DelayedAnswerWakesThePollingReceiver)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    // With the preparation done beforehand, the fault hits the measured ping and the time holds
    // just that exchange.
    ASSERT_EQ(NexoPing(ch), 0); // prepared
    ASSERT_EQ(ctl(sim, "fault count=1 delay ms=1500"), "ok");
    auto t = Clock::now();
    EXPECT_EQ(NexoPing(ch), 0);
    double took = secondsSince(t);
    // The lower bound proves that the delay took effect.
    EXPECT_GT(took, 1.4);
    EXPECT_LT(took, 4.0) << "woken by the answer, not by the end of a 6000 ms slice";
}

TEST_F(NexoChannel, NoAnswerWaitsOneWholeDriverRead)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    ASSERT_EQ(NexoPing(ch), 0);
    ASSERT_EQ(ctl(sim, "fault count=1 noanswer"), "ok");
    std::vector<uint8_t> rq = request(16, 0x77);
    uint8_t rs[16];
    auto t = Clock::now();
    // The receive time-out is 1 ms, but the call returns after about 6 seconds: the time-out does
    // not cut short a driver read that has begun.
    EXPECT_EQ(NexoPacketExchange(ch, rq.data(), rs, 16, 1), EAGAIN);
    double took = secondsSince(t);
    EXPECT_GT(took, 5.8);
    EXPECT_LT(took, 8.0);
    EXPECT_TRUE(debugLog().contains("NexoPacketExchange: Receive timeout"));
}

TEST_F(NexoChannel, WorksWithoutPollThroughReadsThatTimeOut)
{
    ZUVO_REQUIRE_VEXASIM();
    // Without poll the receiver depends on reads that return after 300 ms with nothing.
    open({"nodes 2", "poll off", "readwait 300"});
    EXPECT_EQ(NexoPing(ch), 0);
    EXPECT_FALSE(debugLog().contains("Will use poll() system call"));
    // The preparation's drain read found nothing: one read that timed out.
    EXPECT_GE(sim.packets("read EAGAIN").size(), 1);
}

TEST_F(NexoChannel, ArgumentsAndHandlesAreChecked)
{
    ZUVO_REQUIRE_SANDBOX();
    uint8_t buf[16] = {};
    // EILSEQ tells a stopped module apart from a bad argument, which gives EINVAL once the module
    // runs.
    EXPECT_EQ(NexoPing(nullptr), EILSEQ) << "module not started";
    EXPECT_EQ(NexoCreate(&ch, 0), EILSEQ);
    ASSERT_EQ(NexoInitialize(nullptr), 0);
    initialized = true;
    ASSERT_EQ(NexoCreate(&ch, 0), 0);
    // A zeroed structure that NexoCreate did not hand out; the calls below must refuse it.
    CHANNEL fake = {};
    struct Row {
        const char* name;
        int got;
        int expected;
    };
    int timeout = 0;
    // The value 9 differs from the expected 0, so the check after the loop proves that the call
    // wrote it.
    uint32_t autoReset = 9;
    // The calls run while this table is being filled, from top to bottom, and the loop below just
    // compares. Their order therefore matters: the reset check must come before the session key
    // row, which uses the channel, and that row passes autoReset as the length after the row above
    // has set it to 0.
    const Row rows[] = {
        {"create without out pointer", NexoCreate(nullptr, 0), EINVAL},
        {"null handle", NexoPacketExchange(nullptr, buf, buf, 16, 0), EINVAL},
        {"foreign handle", NexoPacketExchange(&fake, buf, buf, 16, 0), EINVAL},
        {"no request", NexoPacketExchange(ch, nullptr, buf, 16, 0), EINVAL},
        {"no response", NexoPacketExchange(ch, buf, nullptr, 16, 0), EINVAL},
        {"buffer shorter than a header", NexoPacketExchange(ch, buf, buf, 7, 0), EINVAL},
        {"negative time-out", NexoPacketExchange(ch, buf, buf, 16, -1), EINVAL},
        {"receive with negative time-out", NexoRecv(ch, buf, 16, -1), EINVAL},
        {"close foreign handle", NexoClose(&fake), EINVAL},
        {"needs reset of a bad handle", NexoNeedsReset(&fake), EINVAL},
        {"fresh channel needs reset", NexoNeedsReset(ch), 1},
        {"default time-out 0", NexoSetDefaultRecvTimeout(0), EINVAL},
        {"channel time-out", NexoGetRecvTimeout(ch, &timeout), 0},
        {"auto reset", NexoGetAutoReset(ch, &autoReset), 0},
        // No controller answers the support check: the channel is prepared as a secured one.
        {"session key without a controller", NexoGetSessionKey(ch, buf, &autoReset), ENODEV},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.expected) << r.name;
    // The default is 15000 ms, and the refused attempt to set 0 did not change it.
    EXPECT_EQ(timeout, 15000);
    EXPECT_EQ(autoReset, 0u);
    QString log = debugLog();
    EXPECT_TRUE(log.contains(
        "NexoPacketExchange: Invalid parameter: ResponseBufferLength < sizeof(NEXOHDR)"));
    EXPECT_TRUE(log.contains("NexoRecv: Invalid parameter: RecvTimeout < 0"));
    EXPECT_TRUE(log.contains("NexoCreate: Invalid parameter: phChannel == NULL"));
    EXPECT_TRUE(log.contains("NexoClose: Invalid HCHANNEL: "));
}

TEST_F(NexoChannel, ResetFromTheInitCallbackIsRefused)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    // A lambda passed as a plain function pointer cannot capture, so the result leaves it through
    // a static variable. The start value -1 would show that the callback did not run.
    static int seen = -1;
    ASSERT_EQ(NexoSetInitCallback(
                  ch,
                  [](HCHANNEL c, uint64_t user) {
                      // The callback runs inside the preparation, and a reset would start that
                      // preparation again from within.
                      seen = NexoReset(c, 1);
                      // Exchanges from inside the preparation go straight through.
                      return NexoPing(c) == 0 && user == 7 ? 0 : 1;
                  },
                  7),
              0);
    EXPECT_EQ(NexoPing(ch), 0);
    EXPECT_EQ(seen, EINVAL);
    EXPECT_TRUE(debugLog().contains("NexoReset: Reset invalid during init callback"));
    EXPECT_TRUE(debugLog().contains("PrepareChannel: Invoking InitCallback"));
}

TEST_F(NexoChannel, TerminateCountsAndClosesWhatIsLeft)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    ASSERT_EQ(NexoPing(ch), 0);
    // The module counts its starts: this second one needs its own stop, so the first NexoTerminate
    // below leaves the channel usable.
    ASSERT_EQ(NexoInitialize(nullptr), 0);
    NexoTerminate();
    EXPECT_EQ(NexoNeedsReset(ch), 0) << "still started after the inner stop";
    NexoTerminate();
    // The last stop has closed the channel as well. Both members are cleared so that TearDown does
    // not close or stop again.
    initialized = false;
    ch = nullptr;
    EXPECT_TRUE(debugLog().contains("NexoTerminate: NEXO module terminated"));
    EXPECT_TRUE(waitFor([&] { return !sim.packets("close dropped=").isEmpty(); }));
    // One stop too many is reported in the log.
    NexoTerminate();
    EXPECT_TRUE(debugLog().contains("NexoTerminate: Negative init count!"));
}

TEST_F(NexoChannel, DriverStatusesMapToResultsWithTheirSideEffects)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    // The index is the driver status and the value the error number returned: status 20 gives 16
    // (EBUSY), 24 gives 13 (EACCES) and 25 gives 32 (EPIPE). The loop passes no channel, so it
    // checks the numbers without side effects.
    const int table[42] = {0,  19, 19, 12, 5,  22, 22,  12, 12, 12, 12, 22, 2, 2,
                           12, 12, 12, 12, 12, 5,  16,  11, 5,  5,  13, 32, 5, 5,
                           5,  5,  5,  95, 5,  5,  110, 5,  32, 5,  32, 22, 5, 5};
    for (int st = 0; st < 42; ++st)
        EXPECT_EQ(MapCiStatus(nullptr, st), table[st]) << st;
    EXPECT_EQ(MapCiStatus(nullptr, 99), 5) << "above 41 counts as 41";

    struct Row {
        int status;
        bool marks;
        bool closes;
    };
    // Statuses 25 and 1 mark the channel for reset and close the driver channel. Statuses 20, 36
    // and 38 mark it but keep the driver open, while 21 and 12 leave both alone.
    const Row rows[] = {{25, true, true},  {1, true, true},    {20, true, false}, {36, true, false},
                        {38, true, false}, {21, false, false}, {12, false, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        // Each row needs an open driver channel to start with, as the row before may have closed
        // it.
        ASSERT_EQ(NexoReset(ch, 1), 0);
        ASSERT_NE(ch->driver, nullptr);
        MapCiStatus(ch, r.status);
        EXPECT_EQ(ch->needsReset != 0, r.marks);
        EXPECT_EQ(ch->driver == nullptr, r.closes);
    }
    // Status 1 without an open driver channel changes nothing.
    ASSERT_EQ(NexoReset(ch, 1), 0);
    // Status 25 closes the driver channel. The mark is then removed by hand, so that a new one
    // could come from status 1 alone.
    MapCiStatus(ch, 25);
    ch->needsReset = 0;
    MapCiStatus(ch, 1);
    EXPECT_EQ(ch->needsReset, 0);
}

TEST_F(NexoChannel, SendAndReceiveSeparately)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    std::vector<uint8_t> rq = request(16, 0x31);
    uint8_t rs[16] = {};
    ASSERT_EQ(NexoSend(ch, rq.data()), 0);
    ASSERT_EQ(NexoRecv(ch, rs, 16, 2000), 0);
    EXPECT_EQ(NexoReadHeader(rs).sequence, 0x31);
    ASSERT_EQ(ctl(sim, "fault count=1 oversize extra=16"), "ok");
    ASSERT_EQ(NexoSend(ch, rq.data()), 0);
    // ERANGE does not mark the channel: the next send works without a reset.
    EXPECT_EQ(NexoRecv(ch, rs, 16, 2000), ERANGE);
    ASSERT_EQ(ctl(sim, "fault count=1 error size=8"), "ok");
    ASSERT_EQ(NexoSend(ch, rq.data()), 0);
    EXPECT_EQ(NexoRecv(ch, rs, 16, 2000), 0) << "an error response is handed up as it came";
    // Command 0xFFFF identifies an error response. NexoPacketExchange turns the same answer into
    // ENOEXEC, whereas NexoRecv leaves it to the caller to look at the header.
    EXPECT_EQ(NexoReadHeader(rs).command, 0xFFFF);
    ASSERT_EQ(ctl(sim, "fault ebusy count=11"), "ok");
    EXPECT_EQ(NexoSend(ch, rq.data()), EBUSY);
    EXPECT_EQ(NexoSend(ch, rq.data()), EPIPE) << "auto reset does not apply to NexoSend";
    // The mark blocks receiving as well as sending until the channel is reset.
    EXPECT_EQ(NexoRecv(ch, rs, 16, 2000), EPIPE);
}

TEST_F(NexoChannel, ResetAndVerifyRetriesUntilItsBudgetRunsOut)
{
    ZUVO_REQUIRE_VEXASIM();
    open({"nodes 2"});
    // The fault has no count, so it stays in force until it is cleared below.
    ASSERT_EQ(ctl(sim, "fault cmd=0x0FFF error"), "ok"); // every ping fails
    auto t = Clock::now();
    EXPECT_EQ(NexoResetAndVerify(ch, 1), ETIMEDOUT);
    double took = secondsSince(t);
    // The call must use up its budget of one second before giving up. The upper bound leaves room
    // for an attempt that was already under way.
    EXPECT_GT(took, 1.0);
    EXPECT_LT(took, 4.5);
    EXPECT_GE(sim.requests().size(), 2) << "more than one attempt";
    ASSERT_EQ(ctl(sim, "clear"), "ok");
    // With the fault gone the same short budget is enough, so the failed call has left nothing
    // behind that blocks the channel.
    EXPECT_EQ(NexoResetAndVerify(ch, 1), 0);
}
