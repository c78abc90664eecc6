// The controller stand-in as a host process sees its device nodes: plain file operations on
// the FUSE mount, and the packet log it writes.
#include "sandboxtest.h"
#include "vexasim.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zuvotest;

namespace
{

// Builds a request with little-endian 16-bit fields: length at 0, sequence at 2, command at 4,
// then the svc byte at 6. Sequence 0x1234 is stored as 34 12. The other bytes stay zero. The
// length must be at least 7 for the fixed offsets to fit.
std::vector<uint8_t> packet(uint16_t length, uint16_t seq, uint16_t cmd, uint8_t svc = 0)
{
    std::vector<uint8_t> p(length, 0);
    p[0] = uint8_t(length);
    p[1] = uint8_t(length >> 8);
    p[2] = uint8_t(seq);
    p[3] = uint8_t(seq >> 8);
    p[4] = uint8_t(cmd);
    p[5] = uint8_t(cmd >> 8);
    p[6] = svc;
    return p;
}

// Reads the low byte first: 34 12 gives 0x34 | 0x1200 = 0x1234. The caller makes sure that off + 1
// lies within the buffer.
uint16_t u16(const uint8_t* p, size_t off)
{
    return uint16_t(p[off] | (p[off + 1] << 8));
}
uint32_t u32(const uint8_t* p, size_t off)
{
    // The high half is widened before the shift, since a uint16_t would be promoted to a signed
    // int and 0xFFFF << 16 does not fit one. Halves 0x0001 and 0xFFFF give 0xFFFF0001.
    return u16(p, off) | (uint32_t(u16(p, off + 2)) << 16);
}

// The caller closes the descriptor. O_CLOEXEC keeps it out of programs the test starts, where an
// inherited copy would keep the node held after the test's own close.
int openNode(int n)
{
    return ::open(VexaSim::nodePath(n).toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
}

// With ms at 0 this looks once without waiting. A timeout, a failed poll and an event other than
// POLLIN all count as not readable.
bool readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

std::string ctl(VexaSim& sim, const QString& line)
{
    return sim.control(line).toStdString();
}

} // namespace

TEST(VexaStandIn, ServesNumberedRegularFilesAndStopsCleanly)
{
    ZUVO_REQUIRE_VEXASIM();
    VexaSim sim;
    // Numbering starts at 0, so three nodes are 0 to 2 and node 3 must be absent.
    ASSERT_TRUE(sim.start({"nodes 3"})) << sim.error().toStdString();
    for (int n = 0; n < 3; ++n) {
        struct stat st;
        ASSERT_EQ(stat(VexaSim::nodePath(n).toLocal8Bit().constData(), &st), 0) << n;
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    EXPECT_FALSE(QFileInfo::exists(VexaSim::nodePath(3)));
    EXPECT_EQ(QDir(VexaSim::deviceDir()).entryList(QDir::Files).size(), 3);
    // Stopped by hand rather than left to the end of the scope, so that the missing node can be
    // checked afterwards.
    sim.stop();
    EXPECT_FALSE(QFileInfo::exists(VexaSim::nodePath(0))) << "unmounted at the end";
}

TEST(VexaStandIn, NodesAreHeldExclusivelyOrDenied)
{
    ZUVO_REQUIRE_VEXASIM();
    VexaSim sim;
    ASSERT_TRUE(sim.start({"nodes 2", "node 1 deny"})) << sim.error().toStdString();
    int a = openNode(0);
    ASSERT_GE(a, 0);
    // The first descriptor is still open here, which is what makes the second open fail. errno is
    // read directly after the call, before another one can change it.
    EXPECT_EQ(openNode(0), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(openNode(1), -1);
    EXPECT_EQ(errno, EACCES);
    ::close(a);
    int b = -1;
    // Retried because FUSE passes the release on after close() has returned, so the node can stay
    // held for a moment. The successful attempt leaves its descriptor in b.
    EXPECT_TRUE(waitFor([&] { return (b = openNode(0)) >= 0; }, std::chrono::milliseconds(1000)))
        << "free again once closed";
    ::close(b);
    ASSERT_EQ(ctl(sim, "node 1 ok"), "ok");
    b = openNode(1);
    EXPECT_GE(b, 0);
    ::close(b);
}

TEST(VexaStandIn, OneWriteOneAnswerWithPollReadiness)
{
    ZUVO_REQUIRE_VEXASIM();
    VexaSim sim;
    ASSERT_TRUE(sim.start({"nodes 1"})) << sim.error().toStdString();
    int fd = openNode(0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd, 0)) << "nothing queued yet";
    // The two bytes of the sequence differ, so an answer with swapped byte order would not pass.
    std::vector<uint8_t> ping = packet(16, 0x1234, 0x0FFF);
    ASSERT_EQ(::write(fd, ping.data(), ping.size()), 16);
    EXPECT_TRUE(readable(fd, 1000));
    uint8_t buf[64] = {};
    ASSERT_EQ(::read(fd, buf, sizeof buf), 16);
    EXPECT_EQ(u16(buf, 0), 16);
    EXPECT_EQ(u16(buf, 2), 0x1234);
    EXPECT_EQ(u16(buf, 4), 0x0FFF);
    EXPECT_EQ(buf[6], 0);
    // One write gives one answer, and the read above took it, so nothing is left to report.
    EXPECT_FALSE(readable(fd, 0));

    // A shorter buffer gets the first bytes; the rest of that answer is gone.
    ASSERT_EQ(::write(fd, ping.data(), ping.size()), 16);
    // Only 8 of the 16 bytes are asked for. Were the tail kept, the node would still poll as
    // readable and the next test step would read stale bytes.
    ASSERT_EQ(::read(fd, buf, 8), 8);
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), -1) << "not seekable";

    // Unknown commands get an error response that echoes the request.
    std::vector<uint8_t> odd = packet(12, 0x55, 0x0777, 3);
    ASSERT_EQ(::write(fd, odd.data(), odd.size()), 12);
    ASSERT_EQ(::read(fd, buf, sizeof buf), 12);
    EXPECT_EQ(u16(buf, 2), 0x55);
    EXPECT_EQ(u16(buf, 4), 0xFFFF);
    EXPECT_EQ(buf[6], 3);
    // The last four bytes of the 12-byte error answer: low half 0x0001, high half 0xFFFF.
    EXPECT_EQ(u32(buf, 8), 0xFFFF0001u);

    // A write whose length field disagrees with its size is answered with an error.
    std::vector<uint8_t> lying = packet(16, 0x56, 0x0FFF);
    // Patching the low byte is enough, as the high byte of 16 is zero: the field now says 20 while
    // 16 bytes are written. The write itself succeeds, and the complaint comes as the answer.
    lying[0] = 20;
    ASSERT_EQ(::write(fd, lying.data(), lying.size()), 16);
    ASSERT_EQ(::read(fd, buf, sizeof buf), 12);
    EXPECT_EQ(u16(buf, 4), 0xFFFF);
    // A write shorter than a header is refused.
    EXPECT_EQ(::write(fd, ping.data(), 5), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);

    QStringList log = sim.packets();
    // The list is searched for a whole matching line, so the format counts: len is decimal, seq
    // and cmd are four hex digits without a prefix.
    EXPECT_TRUE(log.contains("node=0 in len=16 seq=1234 cmd=0FFF svc=0 flags=00"))
        << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("node=0 out len=16 seq=1234 cmd=0FFF svc=0 flags=00"));
    EXPECT_TRUE(log.contains("node=0 unknown svc=3 cmd=0777"));
}

TEST(VexaStandIn, ClosingDropsPendingAnswers)
{
    ZUVO_REQUIRE_VEXASIM();
    VexaSim sim;
    ASSERT_TRUE(sim.start({"nodes 1", "readwait 100"})) << sim.error().toStdString();
    int fd = openNode(0);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> ping = packet(16, 1, 0x0FFF);
    ASSERT_EQ(::write(fd, ping.data(), ping.size()), 16);
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return !sim.packets("close dropped=1").isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return (fd = openNode(0)) >= 0; }, std::chrono::milliseconds(1000)));
    uint8_t buf[16];
    // A surviving answer would make this return 16. A result of 0 would look like end of file to a
    // reader, so an empty queue has to be an error.
    EXPECT_EQ(::read(fd, buf, sizeof buf), -1) << "never 0 bytes";
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
}

TEST(VexaStandIn, WithoutPollNodesLookReadyAndReadsTimeOut)
{
    ZUVO_REQUIRE_VEXASIM();
    VexaSim sim;
    ASSERT_TRUE(sim.start({"nodes 1", "poll off"})) << sim.error().toStdString();
    int fd = openNode(0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(readable(fd, 0)) << "a file system without poll reports every file ready";
    uint8_t buf[16];
    // Nothing was written, so the readiness seen above promises no data and the read has to wait.
    // The steady clock is unaffected by changes to the system time.
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    // The lower bound proves that the read waited, about two seconds, instead of failing at once;
    // the upper one leaves room for a busy machine.
    EXPECT_GT(took, 1.8);
    EXPECT_LT(took, 3.0);
    ::close(fd);
}

TEST(VexaStandIn, FaultsAreAppliedPerNodeAndCommandAndCounted)
{
    ZUVO_REQUIRE_VEXASIM();
    VexaSim sim;
    ASSERT_TRUE(sim.start({"nodes 2", "readwait 100"})) << sim.error().toStdString();
    // The fault is bound to node 1 and one command, and each failed write uses up one of its
    // count: two writes fail, the third passes.
    ASSERT_EQ(ctl(sim, "fault node=1 cmd=0x0FFF ebusy count=2"), "ok");
    int a = openNode(0), b = openNode(1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::vector<uint8_t> ping = packet(16, 9, 0x0FFF);
    EXPECT_EQ(::write(a, ping.data(), 16), 16) << "node 0 is not affected";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(::write(b, ping.data(), 16), -1);
        EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EQ(::write(b, ping.data(), 16), 16) << "the count is used up";
    ::close(a);
    ::close(b);

    struct Row {
        const char* line;
        const char* answerStart;
    };
    const Row rows[] = {
        {"fault bogus", "error"},
        {"fault badseq n=99", "error"},
        {"fault cmd=zz runt", "error"},
        {"nodes 25", "error"},
        {"frobnicate", "error"},
        {"set ping.note hello world", "ok"},
        {"clear", "ok"},
    };
    // Only as many characters as the expected start has are compared, 5 for "error" and 2 for
    // "ok", so the wording after "error" is left open.
    for (const Row& r : rows)
        EXPECT_EQ(sim.control(r.line).left(int(strlen(r.answerStart))).toStdString(), r.answerStart)
            << r.line;

    // The command-line client speaks to the same socket.
    RunResult res = run(QString(ZUVO_BUILD_DIR) + "/sim/zuvo-vexad",
                        {"--state", VexaSim::stateDir(), "--control", "ping"});
    // The exit code and the printed answer are checked separately; trimming removes the line end
    // around "ok".
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out.trimmed().toStdString(), "ok");
}
