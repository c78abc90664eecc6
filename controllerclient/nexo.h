// The NEXO packet channel: the library's road to the controller. Results are Linux errno
// numbers (0 success).
#pragma once

#include "dlvci.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

// Header of every NEXO packet (little-endian on the wire; read and written with the helpers
// below, never cast over a buffer).
struct NEXOHDR {
    uint16_t length;
    uint16_t sequence;
    uint16_t command;
    uint8_t service;
    uint8_t flags;
};

NEXOHDR NexoReadHeader(const uint8_t* packet);
void NexoWriteHeader(uint8_t* packet, const NEXOHDR& h);

struct CHANNEL;
typedef CHANNEL* HCHANNEL;
typedef int (*NexoInitCallback)(HCHANNEL channel, uint64_t userValue);

struct CHANNEL {
    uint64_t marker;
    uint32_t type;
    uint64_t sendPacketCount;
    uint64_t sendPacketSize;
    uint64_t recvPacketCount;
    uint64_t recvPacketSize;
    uint32_t priority;
    uint32_t recvTimeout;
    DlvCiHandle* driver;
    uint64_t abortEvent;
    pthread_mutex_t lock;
    pthread_mutexattr_t lockAttr;
    NexoInitCallback initCallback;
    uint64_t userValue;
    int securityInUse;
    void* securityState;
    uint8_t* recvBuffer;
    uint8_t* sendBuffer;
    uint8_t* scratchBuffer;
    int negotiationPending;
    int needsReset;
    uint32_t autoReset;
    int inPreparation;
    int32_t channelNumber;
    CHANNEL* next;
    CHANNEL* previous;
};

constexpr size_t kNexoSecBufferSize = 4096;
constexpr size_t kNexoSecOverhead = 48;

int NexoInitialize(void* reserved);
void NexoTerminate();
int NexoCreate(HCHANNEL* phChannel, uint32_t type);
int NexoClose(HCHANNEL hChannel);

int NexoPacketExchange(HCHANNEL hChannel, const void* pRequestPacket, void* pResponsePacket,
                       int ResponseBufferLength, int RecvTimeout);
int NexoPacketExchange(HCHANNEL hChannel, const void* pRequestPacket, void* pResponsePacket,
                       int ResponseBufferLength);
int NexoSend(HCHANNEL hChannel, const void* pPacket);
int NexoRecv(HCHANNEL hChannel, void* pPacket, int PacketBufferLength, int RecvTimeout);
int NexoRecv(HCHANNEL hChannel, void* pPacket, int PacketBufferLength);
int NexoPing(HCHANNEL hChannel);

int NexoNeedsReset(HCHANNEL hChannel);
int NexoReset(HCHANNEL hChannel, int force);
int NexoReset(HCHANNEL hChannel);
int NexoResetAndVerify(HCHANNEL hChannel, int seconds);

// From the given number of milliseconds on, every channel gives up on the controller: no node
// is opened again and no answer is waited for longer. A process that is stopping bounds its last
// calls this way. Safe in a signal handler.
void NexoGiveUpAfter(int milliseconds);

int NexoGetSessionKey(HCHANNEL hChannel, void* pKeyBuffer, uint32_t* pKeyBufferLength);

int NexoGetDefaultRecvTimeout(int* pRecvTimeout);
int NexoSetDefaultRecvTimeout(int RecvTimeout);
int NexoGetRecvTimeout(HCHANNEL hChannel, int* pRecvTimeout);
int NexoSetRecvTimeout(HCHANNEL hChannel, int RecvTimeout);
int NexoGetAutoReset(HCHANNEL hChannel, uint32_t* pAutoReset);
int NexoSetAutoReset(HCHANNEL hChannel, uint32_t value);
void NexoSetAbortEvent(HCHANNEL hChannel, uint64_t event);
int NexoSetInitCallback(HCHANNEL hChannel, NexoInitCallback callback, uint64_t userValue);

// Driver status to NEXO result, with its side effects on the channel.
int MapCiStatus(HCHANNEL hChannel, int status);
