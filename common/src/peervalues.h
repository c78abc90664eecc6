// Values the agent and its peers must agree on: the controller and the host tools the agent
// talks to. The stand-ins of sim/ include this header and nothing else of the agent, so each
// side is written from the protocol, not from the other side's code.
#pragma once

namespace peer {

// --- host ---

// --- controller channel ---

} // namespace peer
