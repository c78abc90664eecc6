// Channel security: the hooks the NEXO channel calls at fixed points of a channel's life (key
// agreement, login, packet protection) and the module's public security calls.
#pragma once

#include "nexo.h"

#include <cstddef>
#include <cstdint>

struct Credentials;

void NexoSec_Initialize();
void NexoSec_Terminate();
// 1 supported, 0 not supported, -1 cannot tell.
int NexoSec_IsSupported();
// 1 required, 0 optional or not supported, -1 cannot tell.
int NexoSec_IsRequired();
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
// The login's 32-byte session id (it serves as the REST session token), never the AES key.
int NexoSec_GetSessionKey(HCHANNEL channel, uint8_t* out, uint32_t* inOutLength);
// True when no login credentials are needed or some are installed.
bool NexoSec_HaveCredentials();

// Installs a copy of the record (processed) for every channel prepared later.
int NexoUseCredentials(const Credentials* record);
int NexoVerifyCredentials();
int NexoGetUserPrivileges(uint32_t* pPrivileges);

void NexoDisableSecurity();
void NexoEnableSecurity();
bool NexoIsSecurityDisabled();
// 0 unknown, 1 disabled or a controller without channel security, 2 supported, 3 required.
int NexoGetSecurityLevel();

// Self-signed and factory controller certificates cannot be validated; factory-fresh
// controllers present them. Accepted with a warning by default; refused (13) when set off.
void NexoSetAcceptUnvalidatedCertificates(bool accept);
bool NexoGetAcceptUnvalidatedCertificates();

// Environment variable FORCE_ECDHE (read once) chooses ECDHE key agreement outside the CNSA
// state.
constexpr const char* kNexoForceEcdheVariable = "FORCE_ECDHE";
