// The driver interface against the controller stand-in's device nodes.
#include "dlvci.h"
#include "nexo.h"
#include "sandboxtest.h"
#include "vexasim.h"

#include <gtest/gtest.h>
#include <vector>

using namespace zuvotest;

namespace
{

std::string ctl(VexaSim& sim, const QString& line)
{
    return sim.control(line).toStdString();
}

// Builds a zero-filled packet of at least 8 bytes, so the header fits. The length field is
// independent of the buffer's size, so the two can be made to disagree.
std::vector<uint8_t> request(uint16_t lengthField, uint16_t sequence, size_t bytes = 16)
{
    std::vector<uint8_t> p(bytes < 8 ? 8 : bytes, 0);
    NexoWriteHeader(p.data(), {lengthField, sequence, 0x0FFF, 0, 0});
    return p;
}

} // namespace

TEST(DlvCi, DriverCallsCheckHandleSizeAndWriteFailures)
{
    ZUVO_REQUIRE_VEXASIM();
    VexaSim sim;
    ASSERT_TRUE(sim.start({"nodes 1"})) << sim.error().toStdString();
    // Starts as a non-null dummy so that the check for nullptr proves DlvCiOpen cleared it. It is
    // never dereferenced.
    DlvCiHandle* h = reinterpret_cast<DlvCiHandle*>(1);
    EXPECT_EQ(DlvCiOpen(&h), CI_NOT_IMPLEMENTED);
    EXPECT_EQ(h, nullptr);
    int st = 0;
    // A zeroed handle that did not come from DlvCiCreate must be refused with CI_INVALID.
    DlvCiHandle bogus = {};
    EXPECT_EQ(DlvCiGetChannelNumber(&bogus, &st), -1);
    EXPECT_EQ(st, CI_INVALID);
    EXPECT_EQ(DlvCiClose(&bogus), CI_INVALID);

    ASSERT_EQ(DlvCiInitialize(nullptr), CI_SUCCESS);
    ASSERT_EQ(DlvCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), CI_SUCCESS);
    EXPECT_EQ(DlvCiGetChannelNumber(h, &st), 0);
    // The buffer really has 4097 bytes, so the oversized length tried below still lies within it.
    std::vector<uint8_t> p = request(16, 5, 4097);
    // Seven is one byte short of a header, and 4097 is one above the 4096 given to DlvCiCreate.
    // Both must be refused before anything reaches the device, as the empty request list confirms.
    for (size_t len : {size_t(7), size_t(4097)}) {
        EXPECT_EQ(DlvCiSend(h, p.data(), len, &st), 0u);
        EXPECT_EQ(st, CI_INVALID);
    }
    EXPECT_TRUE(sim.requests().isEmpty());
    struct Row {
        const char* fault;
        int status;
    };
    // Each fault hits one write only. The last row sends the same packet without a fault, showing
    // that the handle still works after failed writes.
    for (Row r : {Row{"fault count=1 ebusy", CI_DEVICE_BUSY},
                  Row{"fault count=1 eio", CI_IO_FAILED}, Row{nullptr, CI_SUCCESS}}) {
        if (r.fault) {
            ASSERT_EQ(ctl(sim, r.fault), "ok");
        }
        size_t n = DlvCiSend(h, p.data(), 16, &st);
        EXPECT_EQ(st, r.status) << (r.fault ? r.fault : "none");
        EXPECT_EQ(n, r.status ? 0u : 16u);
    }
    uint8_t in[32];
    uint32_t t = 1000;
    // Only the last send got through, so exactly one 16-byte answer is waiting. The next read
    // finds none and times out, with a null time-out pointer being accepted.
    EXPECT_EQ(DlvCiRecv(h, in, sizeof in, &st, &t), 16u);
    EXPECT_EQ(st, CI_SUCCESS);
    EXPECT_EQ(DlvCiRecv(h, in, sizeof in, &st, nullptr), 0u);
    EXPECT_EQ(st, CI_TIMEOUT);
    DlvCiHandle* second = nullptr;
    // The simulator offers a single node and h still holds it.
    EXPECT_EQ(DlvCiCreate(nullptr, &second, 2, 4096, 2, 4096, 0), CI_ALL_BUSY);
    EXPECT_EQ(DlvCiClose(h), CI_SUCCESS);
    DlvCiTerminate();
}

// Nothing is sent, so no answer can arrive. With polling off, the receive must keep reading
// through EAGAIN until its time-out, which here takes three reads.
TEST(DlvCi, WithoutPollReadsAreRepeatedUntilTheTimeOut)
{
    ZUVO_REQUIRE_VEXASIM();
    VexaSim sim;
    ASSERT_TRUE(sim.start({"nodes 1", "poll off", "readwait 200"})) << sim.error().toStdString();
    ASSERT_EQ(DlvCiInitialize(nullptr), CI_SUCCESS);
    DlvCiHandle* h = nullptr;
    ASSERT_EQ(DlvCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), CI_SUCCESS);
    uint8_t in[16];
    int st = 0;
    uint32_t t = 5000;
    EXPECT_EQ(DlvCiRecv(h, in, sizeof in, &st, &t), 0u);
    EXPECT_EQ(st, CI_TIMEOUT);
    EXPECT_EQ(sim.packets("read EAGAIN").size(), 3);
    DlvCiClose(h);
    DlvCiTerminate();
}

// The sandbox runs without the simulator, so there is no node to find. A failed initialise can be
// repeated, DlvCiCreate still reports the missing device, and each initialise is paired with a
// terminate.
TEST(DlvCi, NoNodeGivesNoDevice)
{
    ZUVO_REQUIRE_SANDBOX();
    EXPECT_EQ(DlvCiInitialize(nullptr), CI_NO_DEVICE);
    EXPECT_EQ(DlvCiInitialize(nullptr), CI_NO_DEVICE);
    DlvCiHandle* h = nullptr;
    EXPECT_EQ(DlvCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), CI_NO_DEVICE);
    DlvCiTerminate();
    DlvCiTerminate();
}
