// The packet channel's checks of an answer: sequence, error packets, stated length against the
// buffer and against what arrived; through an exchange and through a plain receive.
#include "fuzzdriver.h"

#include "nexo.h"
#include "peervalues.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Vexa::Channel* holder = fuzzdriver::channel();
    // The first byte picks the caller's buffer: short, exact or roomy.
    const int capacities[] = {8, 12, 64, 1024, 4096};
    const int capacity = capacities[data[0] % 5];
    fuzzdriver::feed(data + 1, size - 1);
    uint8_t request[16] = {};
    NexoWriteHeader(request, {uint16_t(sizeof request), 0x1234, 0x0FFF, 0, 0});
    std::vector<uint8_t> response(size_t(capacity), 0);
    NexoPacketExchange(holder->handle, request, response.data(), capacity);
    if (data[0] & 0x80) {
        NexoSend(holder->handle, request);
        NexoRecv(holder->handle, response.data(), capacity);
    }
    return 0;
}
