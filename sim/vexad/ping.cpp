// Ping: answered in kind, 16 bytes with a zero payload.
#include "service.h"

namespace
{

vexad::Reply ping(const vexad::Request& rq)
{
    return rq.reply(peer::kNexoPingSize - peer::kNexoHeaderSize);
}

const vexad::ServiceRegistrar reg({
    {peer::kNexoServiceZark, peer::kNexoPingCommand, peer::kNexoPingSize, "ping", &ping},
});

} // namespace
