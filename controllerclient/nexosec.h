// Hooks of the channel security layer that the NEXO channel calls at fixed points.
#pragma once

#include "nexo.h"

#include <cstddef>
#include <cstdint>

void NexoSec_Initialize();
void NexoSec_Terminate();
// 1 supported, 0 not supported, -1 cannot tell.
int NexoSec_IsSupported();
size_t NexoSec_GetStateSize();
int NexoSec_CreateState(HCHANNEL channel);
void NexoSec_DestroyState(HCHANNEL channel);
// 0 done, 95 not required, other = failure.
int NexoSec_NegotiateEncryption(HCHANNEL channel);
int NexoSec_Authenticate(HCHANNEL channel);
// True when the packet (its header) travels protected.
bool NexoSec_IsProtected(const uint8_t* packet);
int NexoSec_PrepareSendPacket(HCHANNEL channel, const uint8_t* packet, uint32_t length,
                              uint8_t* out, uint32_t* outLength);
// out: caller's buffer; *inOutLength: its capacity in, the plain length out.
int NexoSec_ProcessRecvPacket(HCHANNEL channel, const uint8_t* packet, uint32_t received,
                              uint8_t* out, uint32_t* inOutLength);
int NexoSec_GetSessionKey(HCHANNEL channel, uint8_t* out, uint32_t* inOutLength);
