// Controller commands against the controller stand-in: status queries from its profile, the
// sequence numbering, the retry rule and the repository download.
#include "libstring.h"
#include "nexo.h"
#include "sandboxtest.h"
#include "simchannelfixture.h"
#include "vexasim.h"
#include "zarkcommands.h"

#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

namespace
{

using zuvotest::VexaSim;

QStringList serviceLog(const QString& name)
{
    QString text = QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/" + name + ".log"));
    return text.split('\n', Qt::SkipEmptyParts);
}

// The logged download requests in the order they arrived, the closing one included.
QStringList repoRequests()
{
    return serviceLog("zark").filter("getoem");
}

// The day starts at bit 1, the month at bit 6 and the years since 1990 at bit 10. For 2022-06-15
// that is 30 + 384 + 32768 = 33182, or 0x819E. Even the first date, 1990-01-01, gives 66, so it
// stays distinct from 0, which stands for no date.
uint16_t dateWord(int year, int month, int day)
{
    return uint16_t((day << 1) | (month << 6) | ((year - 1990) << 10));
}

// The term i * 31 alone repeats every 256 bytes, so all 2048-byte chunks would look alike. Adding
// i / 251 shifts the pattern along the file, and a chunk written at the wrong place or twice shows
// up in the comparison.
QByteArray pattern(int size)
{
    QByteArray b(size, 0);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + i / 251) & 0xFF);
    return b;
}

// These tests count raw packets and nodes opened: a controller the host does not secure
// channels with.
class Zark : public SimChannelTest
{
protected:
    QStringList profile() const override { return zuvotest::VexaSim::plainProfile(); }
};

TEST_F(Zark, FirmwareTextAndGenerationFollowTheStatusAnswer)
{
    struct Row {
        int model, generationByte, major, minor;
        uint16_t date;
        long length;
        const char* text;
        int generation;
    };
    // For model 7 a nonzero generation byte is the generation, and 0 means 3. The rows with models
    // 2, 4 and 5 give 1, 2 and 3 whatever the byte says. An answer of 73 bytes still includes the
    // date, and date 0 leaves out the parentheses.
    const Row rows[] = {
        {7, 5, 2, 72, dateWord(2022, 6, 15), 100, "Vexa 5 version 2.72 (06/15/2022)", 5},
        {7, 5, 2, 72, dateWord(2022, 6, 15), 73, "Vexa 5 version 2.72 (06/15/2022)", 5},
        {2, 9, 1, 5, 0, 100, "Vexa 1 version 1.05", 1},
        {4, 0, 3, 10, 0, 100, "Vexa 2 version 3.10", 2},
        {5, 8, 1, 0, dateWord(1990, 1, 1), 100, "Vexa 3 version 1.00 (01/01/1990)", 3},
        {7, 0, 4, 1, 0, 100, "Vexa 3 version 4.01", 3},
        {7, 6, 1, 99, 0, 100, "Vexa 6 version 1.99", 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        set("zark.model", r.model);
        set("zark.generation", r.generationByte);
        set("zark.fw.major", r.major);
        set("zark.fw.minor", r.minor);
        set("zark.fw.date", r.date);
        set("zark.status.length", r.length);
        EXPECT_STREQ(Vexa::GetFirmwareVersionString(&holder).c_str(), r.text);
        // Start values that no row expects, so an output the call leaves untouched fails the
        // checks. For the date block 1 will do, because the low half of a real result is zero.
        int major = -1, minor = -1, gen = -1;
        uint32_t dateBlock = 1;
        ASSERT_TRUE(Vexa::GetFirmwareVersion(&holder, &major, &minor, &gen, &dateBlock));
        EXPECT_EQ(major, r.major);
        EXPECT_EQ(minor, r.minor);
        EXPECT_EQ(gen, r.generation);
        // The date word is in the upper half: 0x819E becomes 0x819E0000.
        EXPECT_EQ(dateBlock, uint32_t(r.date) << 16);
        // One byte each for generation, major and minor, with the lowest byte zero: generation 5
        // with version 2.72 gives 0x05024800.
        EXPECT_EQ(Vexa::GetFirmwareCode(&holder), (uint32_t(r.generation) << 24) |
                                                      (uint32_t(r.major) << 16) |
                                                      (uint32_t(r.minor) << 8));
    }

    Vexa::FirmwareVersion v;
    set("zark.fw.date", dateWord(2022, 6, 15));
    ASSERT_TRUE(Vexa::GetFirmwareVersion(&holder, &v));
    EXPECT_EQ(v.year, 2022);
    EXPECT_EQ(v.month, 6);
    EXPECT_EQ(v.day, 15);
    // The first successful query fixed the cached generation.
    EXPECT_EQ(Vexa::GetGeneration(&holder), 5);

    // A failed command gives the failure values.
    set("zark.status.result", 7);
    EXPECT_STREQ(Vexa::GetFirmwareVersionString(&holder).c_str(), "");
    EXPECT_EQ(Vexa::GetFirmwareCode(&holder), 0u);
    EXPECT_EQ(Vexa::GetSecurityState(&holder), 0u);
}

TEST_F(Zark, SecurityStateIsThreeUpToGenerationFour)
{
    struct Row {
        int model, generationByte, securityByte;
        uint32_t expected;
    };
    // Up to generation 4 the state is 3 whatever the security byte holds, here 9, 1 and 7; from
    // generation 5 the byte itself is returned. The generation must come from the current answer:
    // a cached 4 from the first row would make every later row 3.
    const Row rows[] = {{7, 4, 9, 3}, {3, 0, 1, 3}, {7, 5, 1, 1}, {7, 6, 2, 2}, {7, 0, 7, 3}};
    for (const Row& r : rows) {
        set("zark.model", r.model);
        set("zark.generation", r.generationByte);
        set("zark.security", r.securityByte);
        EXPECT_EQ(Vexa::GetSecurityState(&holder), r.expected)
            << "model " << r.model << " generation byte " << r.generationByte;
    }
}

TEST_F(Zark, NullHolderRunsOnAChannelOfItsOwn)
{
    set("zark.fw.date", 0);
    set("zark.passstring", "pass-123");
    EXPECT_STREQ(Vexa::GetFirmwareVersionString(nullptr).c_str(), "Vexa 4 version 2.72");
    EXPECT_STREQ(Vexa::GetPassString(nullptr).c_str(), "pass-123");
    // Each call opened a node and closed it again; the test's own holder never exchanged.
    EXPECT_EQ(sim.packets(" open").size(), 2);
    // The file system reports a release after close() has returned.
    EXPECT_TRUE(zuvotest::waitFor([&] { return sim.packets(" close").size() == 2; }));
    EXPECT_EQ(holder.Close(), 0);
    Vexa::Channel borrowed;
    HCHANNEL h = nullptr;
    ASSERT_EQ(NexoCreate(&h, 0), 0);
    // The handle is put in directly and not through Open, so the channel does not own it. Close
    // refuses with 95 and leaves the field alone, and the test has to close the handle itself.
    borrowed.handle = h;
    EXPECT_EQ(borrowed.Close(), 95) << "a handle the caller supplied stays open";
    EXPECT_EQ(borrowed.handle, h);
    EXPECT_EQ(NexoClose(h), 0);
}

TEST_F(Zark, LivenessQueryAnswersWithinItsBuffer)
{
    ZARK::CMD::GetPellocInfo cmd(&holder);
    cmd.ClearRequest();
    ASSERT_TRUE(cmd.Execute());
    EXPECT_EQ(cmd.ResponseLength(), 24u);
    // The filters match substrings; the space after "len=8" keeps lengths such as 80 from
    // matching.
    EXPECT_EQ(sim.requests().filter("len=8 ").filter("cmd=0124").size(), 1);
}

TEST_F(Zark, SequenceNumbersSkipZeroAndFFFF)
{
    // The counter is advanced before use, so the first command gets FFFE. The next values, FFFF
    // and 0000, are passed over, and the second command gets 0001.
    ZARK::SetSequenceCounter(0xFFFD);
    for (int i = 0; i < 3; ++i) {
        ZARK::CMD::GetStatus cmd(&holder);
        cmd.ClearRequest();
        ASSERT_TRUE(cmd.Execute());
    }
    QStringList seqs;
    for (const QString& line : sim.requests().filter("cmd=0002"))
        seqs << line.section("seq=", 1).left(4);
    EXPECT_EQ(seqs, (QStringList{"FFFE", "0001", "0002"}));
}

TEST_F(Zark, ErrorAnswersAreFinalAndATimeoutGetsOneVerifiedRetry)
{
    struct Row {
        const char* fault;
        int transportError;
        bool ok;
        int statusRequests;
        int pings;
    };
    // An error answer is final: one request and no ping. After a time-out the channel is checked
    // with one 0FFF command and the status request is sent again. The fault fires once, so that
    // second request succeeds.
    const Row rows[] = {
        {"fault error cmd=0x0002 code=0xFFFF0001 count=1", 8, false, 1, 0},
        {"fault error cmd=0x0002 code=0xFFFF0004 count=1", 13, false, 1, 0},
        {"fault noanswer cmd=0x0002 count=1", 0, true, 2, 1},
    };
    // One driver read slice is the shortest a time-out can be.
    ASSERT_EQ(NexoSetRecvTimeout(holder.handle, 1000), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fault);
        // Clears the requests of the previous row, since the counts below are per row.
        sim.clearPackets();
        ASSERT_EQ(sim.control(r.fault), "ok");
        ZARK::CMD::GetStatus cmd(&holder);
        cmd.ClearRequest();
        EXPECT_EQ(cmd.Execute(), r.ok);
        // A retry that succeeds also wipes the time-out of the first attempt, hence the 0 in the
        // last row.
        EXPECT_EQ(cmd.transportError, r.transportError);
        EXPECT_EQ(sim.requests().filter("cmd=0002").size(), r.statusRequests);
        EXPECT_EQ(sim.requests().filter("cmd=0FFF").size(), r.pings);
    }

    // The verified reset fails (the node now denies access): the command keeps the time-out as
    // its transport error and the holder tells the reset's result.
    ASSERT_EQ(sim.control("node * deny"), "ok");
    ASSERT_EQ(sim.control("fault noanswer cmd=0x0002 count=1"), "ok");
    {
        ZARK::CMD::GetStatus cmd(&holder);
        cmd.ClearRequest();
        EXPECT_FALSE(cmd.Execute());
        // Here 11 is the time-out of the command and 13 the denied access met by the reset. The
        // two fields must not overwrite each other.
        EXPECT_EQ(cmd.transportError, 11);
        EXPECT_EQ(holder.lastError, 13);
    }
    ASSERT_EQ(sim.control("clear"), "ok");
    // The denial is lifted first, then the channel is reset by hand, because the commands below
    // need a working channel on the same holder.
    ASSERT_EQ(NexoResetAndVerify(holder.handle, 10), 0);

    // The retry is only for the channel: a command status is the controller's answer.
    sim.clearPackets();
    set("zark.status.result", 9);
    ZARK::CMD::GetStatus cmd(&holder);
    cmd.ClearRequest();
    EXPECT_FALSE(cmd.Execute());
    // The exchange itself worked, so the transport error is 0 and the failure shows only in the
    // command status.
    EXPECT_EQ(cmd.transportError, 0);
    EXPECT_EQ(cmd.commandStatus, 9u);
    EXPECT_EQ(sim.requests().filter("cmd=0002").size(), 1);
}

class ZarkRepo : public Zark
{
protected:
    QString repoFile(const QString& name, const QByteArray& content)
    {
        zuvotest::writeFile(VexaSim::stateDir() + "/repo/" + name, content);
        return name;
    }
    QString local = "/tmp/fetched.bin";
};

TEST_F(ZarkRepo, FetchesInChunksUntilAShortOne)
{
    struct Row {
        int size;
        QStringList offsets;
    };
    // A chunk holds up to 2048 bytes and a shorter one ends the download. Sizes that are exact
    // multiples therefore need one more request, answered with nothing: 4096 bytes take offsets 0,
    // 2048 and 4096. With 5000 bytes the third chunk has 904 and is the last.
    const Row rows[] = {
        {4096, {"0", "2048", "4096"}},
        {100, {"0"}},
        {2048, {"0", "2048"}},
        {5000, {"0", "2048", "4096"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        // Starts the log afresh, so the offsets collected below belong to this row alone.
        QFile::remove(VexaSim::stateDir() + "/zark.log");
        QByteArray content = pattern(r.size);
        QString name = repoFile("comp-" + QString::number(r.size) + ".zip", content);
        ASSERT_EQ(
            Vexa::GetFileFromRepo(&holder, name.toUtf8().constData(), local.toUtf8().constData()),
            0);
        QStringList offsets;
        for (const QString& line : repoRequests()) {
            // Holds for each request of a successful download, so no closing request with an empty
            // name is sent here.
            EXPECT_TRUE(line.endsWith(" name=" + name)) << line.toStdString();
            offsets << line.section("offset=", 1).section(' ', 0, 0);
        }
        EXPECT_EQ(offsets, r.offsets);
        EXPECT_EQ(zuvotest::readFile(local), content);
    }
}

TEST_F(ZarkRepo, EmptyAnswersBeforeTheDataAreWaitedForWithABound)
{
    repoFile("late.bin", pattern(10));
    set("zark.oem.empty", 3);
    ASSERT_EQ(Vexa::GetFileFromRepo(&holder, "late.bin", local.toUtf8().constData()), 0);
    // Three empty answers and then the ten bytes, which as a short chunk also end the download.
    // Before the first data an empty answer means "not yet"; after data it means the end.
    EXPECT_EQ(repoRequests().size(), 4);
    EXPECT_EQ(zuvotest::readFile(local), pattern(10));
}

TEST_F(ZarkRepo, FailuresEndWithTheClosingRequest)
{
    struct Row {
        const char* what;
        const char* key;
        long value;
        const char* name;
        const char* localPath;
        int requestsBeforeClosing;
    };
    repoFile("small.bin", pattern(100));
    // The last row counts one request before the closing one although the local file cannot be
    // created: the first chunk is asked for before that failure ends the download.
    const Row rows[] = {
        {"missing file", nullptr, 0, "nothere.bin", "/tmp/out.bin", 1},
        {"chunk length beyond the bytes sent", "zark.oem.chunklie", 10, "small.bin", "/tmp/out.bin",
         1},
        {"empty answers for ever", "zark.oem.empty", 100000, "small.bin", "/tmp/out.bin",
         Vexa::kRepoMaxEmptyChunks},
        {"local file cannot be created", nullptr, 0, "small.bin", "/tmp/no/such/dir/out.bin", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(sim.control("clear"), "ok");
        set("zark.oem.chunklie", 0);
        set("zark.oem.empty", 0);
        if (r.key)
            set(r.key, r.value);
        QFile::remove(VexaSim::stateDir() + "/zark.log");
        EXPECT_EQ(Vexa::GetFileFromRepo(&holder, r.name, r.localPath), 1);
        QStringList reqs = repoRequests();
        // The extra request is the closing one, which has an empty name and offset 0. For endless
        // empty answers the number before it is the bound itself.
        ASSERT_EQ(reqs.size(), r.requestsBeforeClosing + 1);
        EXPECT_EQ(reqs.last(), "getoem offset=0 name=");
    }
}

TEST_F(ZarkRepo, NamesLongerThanTheFieldOrEmptyAreRefusedNotSent)
{
    // The longest name that is sent has 127 characters; one more is refused.
    std::string longest(127, 'n');
    std::string tooLong(128, 'n');
    EXPECT_EQ(Vexa::GetFileFromRepo(&holder, tooLong.c_str(), "/tmp/out.bin"), 1);
    EXPECT_EQ(Vexa::GetFileFromRepo(&holder, nullptr, "/tmp/out.bin"), 1);
    EXPECT_EQ(Vexa::GetFileFromRepo(&holder, "", "/tmp/out.bin"), 1);
    EXPECT_TRUE(repoRequests().isEmpty());
    // This call returns 1 as well, because no such file was put in the repository. Only the log
    // tells a name that was sent from one that was refused.
    EXPECT_EQ(Vexa::GetFileFromRepo(&holder, longest.c_str(), "/tmp/out.bin"), 1);
    ASSERT_FALSE(repoRequests().isEmpty());
    // The first entry is compared because a failed download is followed by the closing request.
    EXPECT_EQ(repoRequests().first(), "getoem offset=0 name=" + QString::fromStdString(longest));
}

} // namespace
