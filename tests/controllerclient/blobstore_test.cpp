// The BLOB store and the Redfish carriage against the controller stand-in: chunking, names,
// status mapping, the checks on what the controller answers, paging, and the temporary BLOBs.
#include "blobstore.h"
#include "bytebuffer.h"
#include "libstring.h"
#include "nexo.h"
#include "peervalues.h"
#include "sandboxtest.h"
#include "simchannelfixture.h"
#include "vexasim.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace
{

using zuvotest::VexaSim;
namespace B = Vexa::BLOB;

// Exercises BLOB storage and the Redfish requests carried over it, against a simulated controller
// whose log shows which operations arrived, in what order and with which offsets. Most tests
// create a BLOB, clear that log, make one call, then compare both the result and the log. Settings
// on the simulator force statuses, false lengths or small pages, and a test that forces one resets
// it before relying on normal answers again. The Redfish tests add files that hold the answer to
// give and the request that was carried.
QStringList blobLog()
{
    QString text = QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/blob.log"));
    return text.split('\n', Qt::SkipEmptyParts);
}

// Removes the log file so that later checks see just the operations that follow; set-up calls such
// as Create would otherwise be counted.
void clearBlobLog()
{
    QFile::remove(VexaSim::stateDir() + "/blob.log");
}

// Multiplying by 7 alone would repeat every 256 bytes. Adding i / 256 shifts each block, so byte 0
// is 0 but byte 256 is 1, and chunks put back in the wrong order are noticed.
QByteArray pattern(int size)
{
    QByteArray b(size, 0);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + i / 256) & 0xFF);
    return b;
}

QByteArray bytesOf(const ByteBuffer& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data), int(b.length));
}

QStringList entries(const ByteBuffer& list)
{
    QStringList out;
    for (size_t i = 0; i < B::ListCount(list); ++i)
        out << QString::fromUtf8(B::ListEntry(list, i));
    return out;
}

class Blob : public SimChannelTest
{
protected:
    // The names are copied into Qt strings before the list is released, so the result stays valid
    // after the buffer's entries are gone.
    QStringList list(const char* ns)
    {
        ByteBuffer l;
        EXPECT_EQ(B::List(&holder, ns, &l), B::kOk);
        QStringList out = entries(l);
        B::ReleaseList(&l);
        return out;
    }
};

TEST_F(Blob, WritesInChunksAndReadsBack)
{
    struct Row {
        int size;
        QStringList writes; // "offset length"
    };
    // A chunk holds at most 3820 bytes. The sizes sit at and just past its multiples: 7640 fills
    // two chunks exactly, 7641 needs a third for one byte, and 20000 is five full chunks (19100)
    // plus 900. Nothing is written for size 0.
    const Row rows[] = {
        {0, {}},
        {1, {"0 1"}},
        {3820, {"0 3820"}},
        {7640, {"0 3820", "3820 3820"}},
        {7641, {"0 3820", "3820 3820", "7640 1"}},
        {20000, {"0 3820", "3820 3820", "7640 3820", "11460 3820", "15280 3820", "19100 900"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        // Each size gets its own key, since creating a key that exists is refused.
        std::string key = "k" + std::to_string(r.size);
        QByteArray data = pattern(r.size);
        ASSERT_EQ(B::Create(&holder, "files", key.c_str(), nullptr, nullptr), B::kOk);
        clearBlobLog();
        ASSERT_EQ(B::Write(&holder, "files", key.c_str(), data.constData(), size_t(data.size()),
                           nullptr, nullptr),
                  B::kOk);
        QStringList writes;
        for (const QString& line : blobLog().filter(QRegularExpression("^write "))) {
            // Takes the text after "offset=" up to the next space, and the same for the length,
            // which gives pairs such as "3820 3820" to compare with the row.
            QString off = line.section("offset=", 1).section(' ', 0, 0);
            QString len = line.section("length=", 1).section(' ', 0, 0);
            writes << off + " " + len;
        }
        EXPECT_EQ(writes, r.writes);

        ByteBuffer out;
        B::InfoRecord info;
        ASSERT_EQ(B::Read(&holder, "files", key.c_str(), &out, &info, nullptr), B::kOk);
        EXPECT_EQ(bytesOf(out), data);
        // The test passes neither the content type nor the creator, yet both must come back filled
        // in.
        EXPECT_STREQ(info.contentType, "application/json");
        EXPECT_STREQ(info.creator, "libwzsrv");
        // Starts at a value that is no row's size, so that the empty BLOB's length of 0 has to be
        // written by the call.
        uint32_t len = 99;
        EXPECT_EQ(B::GetInfo(&holder, "files", key.c_str(), nullptr, &len), B::kOk);
        EXPECT_EQ(len, uint32_t(r.size));
    }
}

// Write takes the tag the BLOB must have now, then the tag it gets; null for the first means no
// condition. Read takes just the expected tag.
TEST_F(Blob, ETagsGuardWritesAndReads)
{
    ASSERT_EQ(B::Create(&holder, "tags", "doc", nullptr, nullptr), B::kOk);
    ASSERT_EQ(B::Write(&holder, "tags", "doc", "v1", 2, nullptr, "etag-1"), B::kOk);
    B::InfoRecord info;
    uint32_t len = 0;
    ASSERT_EQ(B::GetInfo(&holder, "tags", "doc", &info, &len), B::kOk);
    EXPECT_STREQ(info.etag, "etag-1");
    // The stored tag is "etag-1", so "stale" is refused. The next write succeeds with "etag-1",
    // which shows that the refused one did not change the tag.
    EXPECT_EQ(B::Write(&holder, "tags", "doc", "v2", 2, "stale", "etag-2"),
              B::MapStatus(peer::kBlobStatusETagMismatch));
    EXPECT_EQ(B::Write(&holder, "tags", "doc", "v2", 2, "etag-1", "etag-2"), B::kOk);
    ByteBuffer out;
    // The second write moved the tag to "etag-2", so a reader that still holds the old tag is
    // refused too.
    EXPECT_EQ(B::Read(&holder, "tags", "doc", &out, nullptr, "etag-1"),
              B::MapStatus(peer::kBlobStatusETagMismatch));
    EXPECT_EQ(B::Read(&holder, "tags", "doc", &out, nullptr, "etag-2"), B::kOk);
    EXPECT_EQ(bytesOf(out), QByteArray("v2"));
    EXPECT_EQ(B::Finalize(&holder, "tags", "doc", nullptr), B::kOk);
}

TEST_F(Blob, NamesAreCutToTheirFields)
{
    const std::string ns20 = "abcdefghijklmnopqrst";
    const std::string key40 = "KEY4567890123456789012345678901234567890";
    // Names that are too long are shortened, not refused: the namespace to 15 characters and the
    // key to 31. Two long names that differ only after that point therefore mean the same BLOB.
    EXPECT_EQ(B::Create(&holder, ns20.c_str(), key40.c_str(), nullptr, nullptr), B::kOk);
    EXPECT_TRUE(blobLog().contains("create " + QString::fromStdString(ns20.substr(0, 15)) + " " +
                                   QString::fromStdString(key40.substr(0, 31)) + " ifNoneMatch="));
    clearBlobLog();
    ByteBuffer l;
    // List keeps fewer characters of a namespace than Create does: these 14 are cut to 11. A
    // namespace longer than 11 characters is thus listed under a different name from the one it
    // was created with.
    EXPECT_EQ(B::List(&holder, "abcdefghijklmn", &l), B::kOk);
    EXPECT_EQ(blobLog(), QStringList{"list abcdefghijk index=0"});
}

TEST_F(Blob, ControllerStatusesAreMapped)
{
    struct Row {
        const char* forcedOp;
        uint32_t status;
        uint32_t expected;
    };
    // Statuses from 200 up come back lowered by 200: 404 gives 204, 503 gives 303 and 200 gives 0,
    // which is success. 100 and 101 have results of their own, 1 and 6, and a value such as 42
    // passes through unchanged.
    const Row rows[] = {
        {"create", 404, 204}, {"write", 100, 1},  {"getinfo", 101, 6},
        {"delete", 42, 42},   {"read", 503, 303}, {"finalize", 200, 0},
    };
    ASSERT_EQ(B::Create(&holder, "st", "k", nullptr, nullptr), B::kOk);
    ASSERT_EQ(B::Write(&holder, "st", "k", "x", 1, nullptr, nullptr), B::kOk);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.forcedOp);
        set(QString("blob.status.") + r.forcedOp, QString::number(r.status));
        ByteBuffer out;
        uint32_t len = 0;
        uint32_t got = 0;
        std::string op = r.forcedOp;
        if (op == "create")
            got = B::Create(&holder, "st", "k2", nullptr, nullptr);
        else if (op == "write")
            got = B::Write(&holder, "st", "k", "y", 1, nullptr, nullptr);
        else if (op == "getinfo")
            got = B::GetInfo(&holder, "st", "k", nullptr, &len);
        else if (op == "delete")
            got = B::Delete(&holder, "st", "k", nullptr);
        else if (op == "read")
            got = B::Read(&holder, "st", "k", &out, nullptr, nullptr);
        else
            got = B::Finalize(&holder, "st", "k", nullptr);
        // The forced status is dropped right after this check, because a later row or the checks
        // after the loop may use the same operation.
        EXPECT_EQ(got, r.expected);
        set(QString("blob.status.") + r.forcedOp, "");
    }
    // The store's own answers: an existing key, a missing one.
    EXPECT_EQ(B::Create(&holder, "st", "k", nullptr, nullptr),
              B::MapStatus(peer::kBlobStatusExists));
    // A missing key is status 404, so the mapping gives 404 - 200 = 204.
    EXPECT_EQ(B::Delete(&holder, "st", "gone", nullptr), 204u);
}

TEST_F(Blob, ArgumentsAreRefusedBeforeSending)
{
    sim.clearPackets();
    ByteBuffer out;
    uint32_t len = 0;
    EXPECT_EQ(B::Create(nullptr, "ns", "k", nullptr, nullptr), B::kInvalidArgument);
    EXPECT_EQ(B::Create(&holder, "", "k", nullptr, nullptr), B::kInvalidArgument);
    EXPECT_EQ(B::Write(&holder, "ns", nullptr, "x", 1, nullptr, nullptr), B::kInvalidArgument);
    EXPECT_EQ(B::Write(&holder, "ns", "k", nullptr, 1, nullptr, nullptr), B::kInvalidArgument);
    EXPECT_EQ(B::Read(&holder, "ns", "", &out, nullptr, nullptr), B::kInvalidArgument);
    EXPECT_EQ(B::List(&holder, nullptr, &out), B::kInvalidArgument);
    EXPECT_EQ(B::Redfish(&holder, "GET", 0, &out), B::kInvalidArgument);
    // Asking for neither the record nor the length is reported as a failure, not as an invalid
    // argument like the cases above.
    EXPECT_EQ(B::GetInfo(&holder, "ns", "k", nullptr, nullptr), B::kFailed);
    (void)len;
    // All the calls above must be stopped by local checks; a single recorded request would mean
    // that one reached the channel.
    EXPECT_TRUE(sim.requests().isEmpty());
    // A zero-length write sends nothing and succeeds.
    EXPECT_EQ(B::Write(&holder, "ns", "k", "", 0, nullptr, nullptr), B::kOk);
    EXPECT_TRUE(sim.requests().isEmpty());
}

TEST_F(Blob, ReadRefusesAnswersThatWouldLoopOrOverflow)
{
    ASSERT_EQ(B::Create(&holder, "rd", "k", nullptr, nullptr), B::kOk);
    ASSERT_EQ(B::Write(&holder, "rd", "k", pattern(5000).constData(), 5000, nullptr, nullptr),
              B::kOk);
    struct Row {
        const char* key;
        const char* value;
        int readRequests;
    };
    // The BLOB holds 5000 bytes. With a claimed 9000, two reads bring the real data and the third
    // comes back empty, which ends the loop. The limit is 32 MiB, or 33554432 bytes, so one byte
    // more is refused with no read at all. Both faulty answers stop the read after one request.
    const Row rows[] = {
        {"blob.read.fault", "zero", 1},
        {"blob.read.fault", "more", 1},
        // Larger than any BLOB may be: refused before any data request.
        {"blob.getinfo.length", "33554433", 0},
        // The controller claims more data than it holds: the read ends at the first empty chunk.
        {"blob.getinfo.length", "9000", 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + " " + r.value);
        set(r.key, r.value);
        clearBlobLog();
        ByteBuffer out;
        // Partial data is not accepted as success: even the row that received all 5000 stored
        // bytes fails, because the length did not match the claim.
        EXPECT_EQ(B::Read(&holder, "rd", "k", &out, nullptr, nullptr), B::kFailed);
        EXPECT_EQ(blobLog().filter(QRegularExpression("^read ")).size(), r.readRequests);
        set(r.key, "");
    }
}

TEST_F(Blob, ListPagesByIndexAndRepeatsOnceOnRequest)
{
    for (const char* k : {"a", "b", "c"})
        ASSERT_EQ(B::Create(&holder, "lst", k, nullptr, nullptr), B::kOk);
    set("blob.list.pagesize", "2");
    clearBlobLog();
    EXPECT_EQ(list("lst"), (QStringList{"a", "b", "c"}));
    // Three names at two to a page need two requests, and the second starts at index 2, the number
    // of entries already received.
    EXPECT_EQ(blobLog(), (QStringList{"list lst index=0", "list lst index=2"}));
    // A namespace without BLOBs is not an error: the helper expects success and the list is just
    // empty.
    EXPECT_TRUE(list("empty").isEmpty());

    clearBlobLog();
    ASSERT_EQ(sim.control("blob.list.repeat 1"), "ok");
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(list("lst"), (QStringList{"a", "b", "c"}));
    // The client pauses before it asks again. Only a lower bound is checked, since a loaded
    // machine can make the wait longer.
    EXPECT_GE(t.elapsed(), 2400);
    // Index 0 appears twice because the same page is asked for again; paging then goes on as usual
    // and no name is doubled.
    EXPECT_EQ(blobLog(), (QStringList{"list lst index=0", "list lst index=0", "list lst index=2"}));

    // A second "please repeat" is a failure.
    ASSERT_EQ(sim.control("blob.list.repeat 2"), "ok");
    ByteBuffer l;
    // The result 6 is what status 101 maps to, so the second request to repeat is passed on to the
    // caller instead of starting another wait.
    EXPECT_EQ(B::List(&holder, "lst", &l), 6u);
    B::ReleaseList(&l);
}

// Pages that each say "more" can hold far more than any BLOB: past the list limit the call
// fails and hands back an empty list, not what the earlier pages filled in.
TEST_F(Blob, ListPastItsLimitFailsAndReleasesTheList)
{
    for (const char* k : {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"})
        ASSERT_EQ(B::Create(&holder, "big", k, nullptr, nullptr), B::kOk);
    set("blob.list.pagesize", "3");
    // The limit counts the bookkeeping for an entry as well as its text, so each of these names
    // costs the size of a LibString plus 3 bytes.
    const uint64_t entry = sizeof(LibString) + 3; // "kN" and its NUL
    struct Row {
        uint64_t limit;
        uint32_t result;
        // Eight entries fit a limit of exactly eight, and one byte less fails the call. With room
        // for four, the first page of three fits and the second page goes past the limit, so
        // entries that were already stored have to be released.
        int entries;
    } rows[] = {{8 * entry, B::kOk, 8}, {8 * entry - 1, B::kFailed, 0}, {4 * entry, B::kFailed, 0}};
    for (const Row& r : rows) {
        // The setter returns the previous limit. It is put back after each row, because the limit
        // outlives the call and would affect other tests.
        const uint64_t before = B::SetListByteLimit(r.limit);
        ByteBuffer l;
        EXPECT_EQ(B::List(&holder, "big", &l), r.result) << r.limit;
        EXPECT_EQ(int(B::ListCount(l)), r.entries) << r.limit;
        if (r.entries == 0) {
            EXPECT_EQ(l.length, 0u) << r.limit;
        }
        B::ReleaseList(&l);
        B::SetListByteLimit(before);
    }
    EXPECT_EQ(B::SetListByteLimit(B::kMaxReadSize), B::kMaxReadSize) << "the default";
}

TEST(BlobKeys, TemporaryKeysAreRandomUpperCaseLetters)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        char key[B::kKeySize];
        // The key fills its field with 31 letters, the same length at which Create cuts a key, so
        // a temporary key is not shortened.
        ASSERT_TRUE(B::RandomKey(key));
        std::string k(key);
        ASSERT_EQ(k.size(), 31u);
        for (char c : k)
            ASSERT_TRUE(c >= 'A' && c <= 'Z') << k;
        seen.insert(k);
    }
    // With 26 choices for each of 31 letters, a repeat among 20 keys is practically impossible
    // unless the generator is not random.
    EXPECT_EQ(seen.size(), 20u);
}

class BlobRedfish : public Blob
{
protected:
    // Pads with 'x' and then cuts, so the request is exactly the asked number of bytes long and
    // tests can step over the inline limit by one byte.
    QByteArray request(int size)
    {
        QByteArray head = "POST /redfish/v1/Systems/1 HTTP/1.1\r\nContent-Length: ";
        QByteArray r = head + QByteArray::number(size) + "\r\n\r\n";
        while (r.size() < size)
            r += 'x';
        return r.left(size);
    }
    // The simulator reads its answer from this file, so it must be written before the request is
    // sent.
    void setAnswer(const QByteArray& answer)
    {
        zuvotest::writeFile(VexaSim::stateDir() + "/redfish/answer", answer);
    }
    QByteArray carried() { return zuvotest::readFile(VexaSim::stateDir() + "/redfish.request"); }
};

TEST_F(BlobRedfish, SmallRequestsGoInlineLargerOnesThroughAVolatileBlob)
{
    QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    setAnswer(answer);

    // 3820 bytes, one full chunk, is the largest request that travels inline; the single log line
    // shows that no BLOB was made for it.
    QByteArray small = request(3820);
    ByteBuffer out;
    ASSERT_EQ(B::Redfish(&holder, small.constData(), size_t(small.size()), &out), B::kOk);
    EXPECT_EQ(bytesOf(out), answer);
    EXPECT_EQ(carried(), small);
    EXPECT_EQ(blobLog(),
              QStringList{"redfish inline=3820 answer=inline:" + QString::number(answer.size())});

    clearBlobLog();
    QByteArray large = request(3821);
    ASSERT_EQ(B::Redfish(&holder, large.constData(), size_t(large.size()), &out), B::kOk);
    EXPECT_EQ(bytesOf(out), answer);
    EXPECT_EQ(carried(), large);
    QStringList log = blobLog();
    // One byte more changes the whole path: create a BLOB, write it in two chunks, send the
    // request by reference, delete the BLOB. The order matters, since the controller reads the
    // BLOB during the fourth step.
    ASSERT_EQ(log.size(), 5) << log.join('\n').toStdString();
    QRegularExpression create("^create volatile ([A-Z]{31}) ifNoneMatch=$");
    auto m = create.match(log[0]);
    ASSERT_TRUE(m.hasMatch()) << log[0].toStdString();
    // The key is random, so it is taken from the create line and the other steps are checked
    // against it.
    QString key = m.captured(1);
    EXPECT_EQ(log[1], "write volatile " + key + " offset=0 length=3820");
    EXPECT_EQ(log[2], "write volatile " + key + " offset=3820 length=1");
    EXPECT_TRUE(log[3].startsWith("redfish blob=volatile/" + key + " length=3821 answer=inline"));
    EXPECT_EQ(log[4], "delete volatile " + key);
    EXPECT_TRUE(list("volatile").isEmpty());
}

TEST_F(BlobRedfish, LargeAnswersComeThroughTheResponseBlob)
{
    QByteArray body(5000, 'b');
    QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body;
    setAnswer(answer);
    QByteArray req = request(200);
    ByteBuffer out;
    ASSERT_EQ(B::Redfish(&holder, req.constData(), size_t(req.size()), &out), B::kOk);
    EXPECT_EQ(bytesOf(out), answer);
    QStringList log = blobLog();
    ASSERT_FALSE(log.isEmpty());
    QRegularExpression rf("answer=blob:volatile/([A-Z]{31}):" + QString::number(answer.size()) +
                          "$");
    // The request is small and goes inline, so the first log line is the carriage itself; it names
    // the BLOB in which the simulator left the answer.
    auto m = rf.match(log[0]);
    ASSERT_TRUE(m.hasMatch()) << log[0].toStdString();
    // The client removes the answer's BLOB after reading it, although the controller created it.
    EXPECT_EQ(log.last(), "delete volatile " + m.captured(1));
    EXPECT_TRUE(list("volatile").isEmpty());

    // An answer of exactly the inline room of a protected channel still comes inline.
    QByteArray fits = answer.left(int(peer::kBlobRedfishInlineRoomProtected));
    setAnswer(fits);
    clearBlobLog();
    ASSERT_EQ(B::Redfish(&holder, req.constData(), size_t(req.size()), &out), B::kOk);
    EXPECT_EQ(bytesOf(out), fits);
    // A single log line means no BLOB was read or deleted, so an answer that exactly fills the
    // room does not take the longer path.
    EXPECT_EQ(blobLog().size(), 1);
}

TEST_F(BlobRedfish, FailuresAreMappedAndTemporaryBlobsRemoved)
{
    QByteArray large = request(5000);
    ByteBuffer out;

    // An inline length beyond what arrived is refused.
    set("blob.redfish.lie", "10");
    QByteArray req = request(100);
    EXPECT_EQ(B::Redfish(&holder, req.constData(), size_t(req.size()), &out), B::kFailed);
    EXPECT_EQ(out.length, 0u);
    set("blob.redfish.lie", "");

    // The controller refuses the carriage: its status mapped, the request BLOB deleted.
    set("blob.status.redfish", "500");
    clearBlobLog();
    // The forced 500 maps to 500 - 200 = 300. The request is too large to go inline, so a BLOB
    // exists by then and must be removed on this failure path as well.
    EXPECT_EQ(B::Redfish(&holder, large.constData(), size_t(large.size()), &out), 300u);
    EXPECT_TRUE(blobLog().filter(QRegularExpression("^delete volatile ")).size() >= 1);
    set("blob.status.redfish", "");
    EXPECT_TRUE(list("volatile").isEmpty());

    // The request BLOB cannot be created: nothing else is sent.
    set("blob.status.create", "409");
    clearBlobLog();
    // 409 maps to 209. The one log line is the failed create: no write or carriage follows, and
    // there is nothing to delete.
    EXPECT_EQ(B::Redfish(&holder, large.constData(), size_t(large.size()), &out), 209u);
    EXPECT_EQ(blobLog().size(), 1);
    set("blob.status.create", "");
}

} // namespace
