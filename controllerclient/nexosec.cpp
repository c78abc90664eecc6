// Channel security as for a controller without it: no channel is secured. The key agreement,
// login and packet protection replace these bodies.
#include "nexosec.h"

#include "peervalues.h"

#include <cerrno>
#include <cstring>

void NexoSec_Initialize() {}
void NexoSec_Terminate() {}
int NexoSec_IsSupported() { return 0; }
size_t NexoSec_GetStateSize() { return 0; }
int NexoSec_CreateState(HCHANNEL) { return 0; }
void NexoSec_DestroyState(HCHANNEL) {}
int NexoSec_NegotiateEncryption(HCHANNEL) { return EOPNOTSUPP; }
int NexoSec_Authenticate(HCHANNEL) { return EOPNOTSUPP; }

bool NexoSec_IsProtected(const uint8_t* packet)
{
    if (packet[peer::kNexoServiceOffset] != 0)
        return false;
    unsigned command =
        (packet[peer::kNexoCommandOffset] | (packet[peer::kNexoCommandOffset + 1] << 8)) & 0x7FFF;
    return command != 0x0002 && command != 0x0140 && command != 0x0141 && command != 0x0FFF;
}

int NexoSec_PrepareSendPacket(HCHANNEL, const uint8_t*, uint32_t, uint8_t*, uint32_t* outLength)
{
    if (outLength)
        *outLength = 0;
    return EOPNOTSUPP;
}

int NexoSec_ProcessRecvPacket(HCHANNEL, const uint8_t* packet, uint32_t received, uint8_t* out,
                              uint32_t* inOutLength)
{
    uint32_t n = received < *inOutLength ? received : *inOutLength;
    std::memmove(out, packet, n);
    *inOutLength = n;
    return 0;
}

int NexoSec_GetSessionKey(HCHANNEL, uint8_t*, uint32_t*) { return EOPNOTSUPP; }
