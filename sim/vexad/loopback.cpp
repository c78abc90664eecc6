// Loopback: answers a request with its own bytes (up to a whole 4096-byte packet), for tests
// and benchmarks of the channel itself. No controller has this service.
#include "service.h"

#include <cstring>

namespace
{

vexad::Reply loopback(const vexad::Request& rq)
{
    vexad::Reply r = rq.reply(rq.payloadSize());
    std::memcpy(r.payload(), rq.payload(), rq.payloadSize());
    return r;
}

const vexad::ServiceRegistrar reg({
    {peer::kNexoServiceLoopback, peer::kNexoLoopbackCommand, peer::kNexoMaxPacket, "loopback",
     &loopback},
});

} // namespace
