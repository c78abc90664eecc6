/*
 * Exchanges NEXO packets with the controller over DlvCi driver channels. NexoCreate only allocates
 * and registers a channel; PrepareChannel opens the driver side on first use, drains old packets,
 * sets up security and runs the init callback. The calls that send and receive check the handle
 * against the registry, take the channel lock and work through SendPacket and RecvPacket.
 * MapCiStatus turns driver statuses into errno values and into the needsReset flag, which decides
 * whether a channel must be prepared again. NexoInitialize has to come first, and calls made
 * during preparation skip both lock and preparation.
 */
#include "nexo.h"

#include "debuglog.h"
#include "nexosec.h"
#include "peervalues.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <time.h>

namespace
{

constexpr uint64_t kChannelMarker = 0x6E616843; // "Chan" read little-endian
constexpr int kMaxCiStatus = 41;
constexpr int kOpenAttempts = 5;
// Five attempts have four pauses between them, so an open that keeps failing takes at least 8
// seconds.
constexpr long kOpenRetryMs = 2000;
constexpr long kReopenPauseMs = 100;
constexpr int kDrainReads = 8;
// Eleven writes with ten pauses of 50 ms give a busy device about half a second.
constexpr int kBusyWrites = 11;
constexpr long kBusyWriteMs = 50;
// Long receives are cut into slices of this length, so that the give-up deadline is looked at in
// between.
constexpr uint32_t kRecvSliceMs = 6000;
constexpr int kSequenceAttempts = 3;
constexpr int kPingTimeoutMs = 10000;

// The lock guards head and the links between the channels, and it exists only from the first
// NexoInitialize to the last NexoTerminate. The default timeout is atomic and is read without the
// lock.
struct Module {
    std::atomic<int> initCount{0};
    pthread_mutex_t lock;
    pthread_mutexattr_t lockAttr;
    CHANNEL* head = nullptr;
    std::atomic<int> defaultRecvTimeout{15000};
};

Module g_nexo;

// CLOCK_MONOTONIC milliseconds past which the channels give up; 0 while they never do.
std::atomic<int64_t> g_giveUpAtMs{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "set from a signal handler");

// Changes to the wall clock do not move this clock, so a deadline taken from it neither jumps
// closer nor recedes.
int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Once the deadline has passed this stays true for all channels, until NexoGiveUpAfter sets a
// later one.
bool givenUp()
{
    const int64_t at = g_giveUpAtMs.load();
    return at != 0 && monotonicMs() >= at;
}

// 2050 ms becomes 2 s and 50000000 ns. A signal makes nanosleep store the remaining time in ts, so
// the loop sleeps only for the rest.
void sleepMs(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint16_t getU16le(const uint8_t* p, size_t off)
{
    return uint16_t(p[off] | (p[off + 1] << 8));
}
// Each byte is widened to unsigned before its shift; as an int, a top byte of 0x80 or more would
// be shifted into the sign bit.
uint32_t getU32le(const uint8_t* p, size_t off)
{
    return uint32_t(p[off]) | (uint32_t(p[off + 1]) << 8) | (uint32_t(p[off + 2]) << 16) |
           (uint32_t(p[off + 3]) << 24);
}
void putU16le(uint8_t* p, size_t off, uint16_t v)
{
    p[off] = uint8_t(v);
    p[off + 1] = uint8_t(v >> 8);
}

bool started()
{
    return g_nexo.initCount.load() > 0;
}

bool registered(HCHANNEL h)
{
    pthread_mutex_lock(&g_nexo.lock);
    bool found = false;
    for (CHANNEL* c = g_nexo.head; c && !found; c = c->next)
        found = c == h;
    pthread_mutex_unlock(&g_nexo.lock);
    return found;
}

int checkStarted(const char* fn)
{
    if (!started()) {
        WZE_LOG(DBG_ERROR, "%s: NEXO module is not initialized\n", fn);
        return EILSEQ;
    }
    return 0;
}

// Module started, handle given and live. A stale or foreign pointer is refused without being
// read: only channels in the registry are looked at.
int checkChannel(const char* fn, HCHANNEL h)
{
    if (int r = checkStarted(fn))
        return r;
    if (!h) {
        WZE_LOG(DBG_ERROR, "%s: Invalid parameter: hChannel == NULL\n", fn);
        return EINVAL;
    }
    // The order matters: the marker is read only after the registry has shown that the pointer
    // belongs to a channel.
    if (!registered(h) || h->marker != kChannelMarker) {
        WZE_LOG(DBG_ERROR, "%s: Invalid HCHANNEL: %p\n", fn, static_cast<void*>(h));
        return EINVAL;
    }
    return 0;
}

int invalid(const char* fn, const char* rule)
{
    WZE_LOG(DBG_ERROR, "%s: Invalid parameter: %s\n", fn, rule);
    return EINVAL;
}

bool isTimeout(int r)
{
    return r == EAGAIN || r == ETIMEDOUT;
}

// Of the types 0 to 7 these are the ones that NexoCreate gives 4096-byte packets. Types 2, 3, 6
// and 7 get 1024 bytes and no security; from 8 upwards it is 4096 bytes without security.
bool isSecuredType(uint32_t type)
{
    return type == 0 || type == 1 || type == 4 || type == 5;
}

// With driver cleared, a second call does nothing, and SendPacket and RecvPacket answer EPIPE.
void CloseChannel(HCHANNEL ch)
{
    if (ch->driver) {
        DlvCiClose(ch->driver);
        ch->driver = nullptr;
        ch->channelNumber = -1;
    }
}

// Opens a driver channel with the packet counts and sizes chosen in NexoCreate. The driver field
// must be null on entry: success overwrites it, and MapCiStatus would close a handle still stored
// there on some failures.
int CreateChannel(HCHANNEL ch)
{
    int status = CI_SUCCESS;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (givenUp()) {
            WZE_LOG(DBG_ERROR, "CreateChannel: Given up on the controller\n");
            ch->channelNumber = -1;
            return ETIMEDOUT;
        }
        if (attempt > 0) {
            WZE_LOG(DBG_WARNING, "CreateChannel: Retrying DlvCiCreate\n");
            sleepMs(kOpenRetryMs);
        }
        DlvCiHandle* h = nullptr;
        status =
            DlvCiCreate(nullptr, &h, uint32_t(ch->sendPacketCount), uint32_t(ch->sendPacketSize),
                        uint32_t(ch->recvPacketCount), uint32_t(ch->recvPacketSize), ch->priority);
        if (status == CI_SUCCESS) {
            ch->driver = h;
            ch->channelNumber = DlvCiGetChannelNumber(h, nullptr);
            break;
        }
        // Waiting is not expected to help with these two, so they end the loop at once; other
        // failures use up the attempts.
        if (status == CI_NO_DEVICE || status == CI_ACCESS_DENIED)
            break;
    }
    if (status != CI_SUCCESS) {
        ch->channelNumber = -1;
        WZE_LOG(DBG_ERROR, "CreateChannel: DlvCiCreate failed (CiStatus=%d)\n", status);
    }
    return MapCiStatus(ch, status);
}

// Brings a closed or broken channel to the ready state; callers hold the channel lock. A failed
// open returns its own error, such as ENODEV, while a failure in a later step closes the channel
// and is reported as EACCES or EPIPE.
int PrepareChannel(HCHANNEL ch)
{
    DlvCiHandle* old = ch->driver;
    if (old) {
        // The old handle is taken off the channel first, so that a status mapped during the new
        // open cannot close it before the DlvCiClose below does.
        ch->driver = nullptr;
        ch->channelNumber = -1;
        WZE_LOG(DBG_DETAIL, "CreateOrResetChannel: Will close DlvCi channel %p\n",
                static_cast<void*>(old));
        sleepMs(kReopenPauseMs);
    }
    int r = CreateChannel(ch);
    if (old) {
        WZE_LOG(DBG_DETAIL, "CreateOrResetChannel: Closing DlvCi channel %p\n",
                static_cast<void*>(old));
        DlvCiClose(old);
        // The first open ran while the old channel still existed. If it failed, it is tried once
        // more now that the old one is closed.
        if (r != 0)
            r = CreateChannel(ch);
    }
    if (r != 0)
        return r;
    sleepMs(kReopenPauseMs);

    int drained = 0;
    uint8_t stale[peer::kNexoHeaderSize];
    // Packets left in the queue would otherwise be read as answers to the next request. A failed
    // or empty read ends the loop, and no more than eight reads are made.
    for (int i = 0; i < kDrainReads; ++i) {
        int st = CI_SUCCESS;
        size_t n = DlvCiRecv(ch->driver, stale, sizeof stale, &st, nullptr);
        if (st != CI_SUCCESS || n == 0)
            break;
        ++drained;
    }
    if (drained)
        WZE_LOG(DBG_WARNING, "DrainRecvQueue: Drained %d packet(s)\n", drained);

    // While this is set, NexoPacketExchange, NexoSend and NexoRecv go straight to the packet
    // functions. Without it, a call from the init callback on a channel being reset would still
    // see needsReset, and would be refused or start a second preparation.
    ch->inPreparation = 1;
    int fail = 0;
    void* hp = static_cast<void*>(ch);
    int num = ch->channelNumber;
    if (ch->securityInUse) {
        int s = NexoSec_IsSupported();
        if (s == 0) {
            WZE_LOG(DBG_DETAIL, "PrepareChannel: Encryption is not supported\n");
            ch->securityInUse = 0;
        } else if (s < 0) {
            fail = EIO;
        }
    }
    if (!fail && ch->securityInUse) {
        // SendPacket and RecvPacket leave packets unchanged while this is set, because negotiation
        // has to run before there is a session to protect them with.
        ch->negotiationPending = 1;
        WZE_LOG(DBG_DETAIL, "PrepareChannel: NegotiateEncryption for CHANNEL %p (%d)\n", hp, num);
        int s = NexoSec_NegotiateEncryption(ch);
        if (s == 0) {
            WZE_LOG(DBG_DETAIL, "PrepareChannel: Encryption enabled for CHANNEL %p (%d)\n", hp,
                    num);
            ch->negotiationPending = 0;
        } else if (s == EOPNOTSUPP) {
            WZE_LOG(DBG_DETAIL, "PrepareChannel: Encryption not required for CHANNEL %p (%d)\n", hp,
                    num);
            ch->securityInUse = 0;
            ch->negotiationPending = 0;
        } else {
            WZE_LOG(DBG_ERROR, "PrepareChannel: NegotiateEncryption failed for CHANNEL %p (%d)\n",
                    hp, num);
            fail = s;
        }
    }
    if (!fail && ch->securityInUse) {
        // EOPNOTSUPP is no failure here either, but unlike in the negotiation above it leaves
        // securityInUse set, so the negotiated session stays in use.
        int s = NexoSec_Authenticate(ch);
        if (s == 0)
            WZE_LOG(DBG_DETAIL, "PrepareChannel: Authentication successful for CHANNEL %p (%d)\n",
                    hp, num);
        else if (s == EOPNOTSUPP)
            WZE_LOG(DBG_DETAIL, "PrepareChannel: Authentication not required for CHANNEL %p (%d)\n",
                    hp, num);
        else {
            WZE_LOG(DBG_ERROR, "PrepareChannel: Authentication failed for CHANNEL %p (%d)\n", hp,
                    num);
            fail = s;
        }
    }
    // The callback comes after security, so its own packets already travel over the finished
    // session. A nonzero answer fails the whole preparation.
    if (!fail && ch->initCallback) {
        WZE_LOG(DBG_DETAIL, "PrepareChannel: Invoking InitCallback for CHANNEL %p (%d)\n", hp, num);
        int s = ch->initCallback(ch, ch->userValue);
        if (s != 0) {
            WZE_LOG(DBG_ERROR, "PrepareChannel: InitCallback failed for CHANNEL %p (%d)\n", hp,
                    num);
            fail = s;
        }
    }
    if (fail) {
        ch->inPreparation = 0;
        CloseChannel(ch);
        return fail == EACCES ? EACCES : EPIPE;
    }
    ch->inPreparation = 0;
    ch->needsReset = 0;
    return 0;
}

// The length comes from the packet's own header, so the caller's buffer must hold that many bytes.
// Packets that NexoSec marks as protected are rebuilt in the channel's sendBuffer and go out with
// the new length; others go out as they are, even on a secured channel.
int SendPacket(HCHANNEL ch, const uint8_t* packet)
{
    uint32_t length = getU16le(packet, peer::kNexoLengthOffset) & peer::kNexoLengthMask;
    if (!ch->driver)
        return EPIPE;
    if (length < peer::kNexoHeaderSize || length > peer::kNexoMaxPacket) {
        WZE_LOG(DBG_ERROR, "SendPacket: Invalid packet size\n");
        return EINVAL;
    }
    const uint8_t* data = packet;
    if (ch->securityInUse && !ch->negotiationPending && NexoSec_IsProtected(packet)) {
        uint32_t out = 0;
        int s = NexoSec_PrepareSendPacket(ch, packet, length, ch->sendBuffer, &out);
        if (s != 0) {
            WZE_LOG(DBG_ERROR, "SendPacket: PrepareSendPacket failed\n");
            return s;
        }
        if (out < peer::kNexoHeaderSize || out > kNexoSecBufferSize)
            return EINVAL;
        data = ch->sendBuffer;
        length = out;
    }
    int status = CI_SUCCESS;
    for (int i = 0; i < kBusyWrites; ++i) {
        if (i > 0)
            sleepMs(kBusyWriteMs);
        DlvCiSend(ch->driver, data, length, &status);
        if (status != CI_DEVICE_BUSY)
            break;
    }
    // Only the last status is mapped, so a busy write that succeeds on a later try leaves no mark
    // on the channel.
    return MapCiStatus(ch, status);
}

// Receives one packet and sets the received size only on success. On a secured channel the driver
// fills recvBuffer, and NexoSec then writes the plain packet into the caller's buffer; otherwise
// the driver writes there directly.
int RecvPacket(HCHANNEL ch, uint8_t* buffer, uint32_t capacity, int timeoutMs, uint32_t* received)
{
    bool secured = ch->securityInUse && !ch->negotiationPending;
    uint8_t* target = secured ? ch->recvBuffer : buffer;
    uint32_t room = secured ? uint32_t(kNexoSecBufferSize) : capacity;
    // Rounded up to whole seconds: 1 ms gives 1 and 10000 ms gives 10. The time is checked after
    // each 6-second slice, so 15000 ms can last about 18 seconds: 6 and 12 are below 15, 18 is
    // not.
    long seconds = (long(timeoutMs) + 999) / 1000;
    time_t start = time(nullptr);
    int r = 0;
    size_t n = 0;
    for (;;) {
        if (!ch->driver)
            return EPIPE;
        int status = CI_SUCCESS;
        uint32_t slice = kRecvSliceMs;
        n = DlvCiRecv(ch->driver, target, room, &status, seconds ? &slice : nullptr);
        r = MapCiStatus(ch, status);
        if (isTimeout(r)) {
            // A timeout of 0 means a single driver call without a time slice, and its timeout is
            // final.
            if (!seconds)
                break;
            WZE_LOG(DBG_DETAIL, "RecvPacket: Retry\n");
            if (time(nullptr) - start < seconds && !givenUp())
                continue;
            break;
        }
        if (r == EBUSY) {
            WZE_LOG(DBG_DETAIL, "RecvPacket: Retry (device busy)\n");
            sleepMs(1000);
            if (time(nullptr) - start < seconds && !givenUp())
                continue;
        }
        break;
    }
    if (r != 0)
        return r;
    if (n > room)
        n = room;
    // This check comes before any security processing and protects the header reads that callers
    // make next.
    if (n <= 7) {
        WZE_LOG(DBG_ERROR, "RecvPacket: Runt packet (Size=%d)\n", int(n));
        return EPROTO;
    }
    if (secured) {
        // Goes in as the room in the caller's buffer and comes back as the size of the plain
        // packet, which is capped at that room.
        uint32_t plain = capacity;
        int s = NexoSec_ProcessRecvPacket(ch, target, uint32_t(n), buffer, &plain);
        if (s != 0) {
            WZE_LOG(DBG_ERROR, "RecvPacket: ProcessRecvPacket failed\n");
            return s;
        }
        n = plain < capacity ? plain : capacity;
    }
    *received = uint32_t(n);
    return 0;
}

// Hands the code back, so that a caller can log and return in one statement.
int exchangeFailure(HCHANNEL ch, int r)
{
    WZE_LOG(DBG_ERROR, "NexoPacketExchange: Error on CHANNEL %p (%d)\n", static_cast<void*>(ch), r);
    return r;
}

// Sending, receiving and checking the matching response (no lock, no preparation).
int Exchange(HCHANNEL ch, const uint8_t* request, uint8_t* response, int capacity, int timeoutMs)
{
    int r = SendPacket(ch, request);
    if (r != 0) {
        exchangeFailure(ch, r);
        WZE_LOG(DBG_ERROR, "NexoPacketExchange: SendPacket failed (%d)\n", r);
        return r;
    }
    uint16_t sent = getU16le(request, peer::kNexoSequenceOffset);
    uint32_t n = 0;
    // A response belongs to the request with the same sequence number. Others are dropped, since
    // they may be late answers to a request that timed out; the third mismatch gives EPROTO. Each
    // receive starts with the full timeout, so the whole wait can be three times as long.
    for (int attempt = 0;; ++attempt) {
        if (!ch->driver)
            return exchangeFailure(ch, EPIPE);
        if (capacity < int(peer::kNexoHeaderSize))
            return exchangeFailure(ch, ERANGE);
        r = RecvPacket(ch, response, uint32_t(capacity), timeoutMs, &n);
        if (isTimeout(r)) {
            exchangeFailure(ch, r);
            WZE_LOG(DBG_ERROR, "NexoPacketExchange: Receive timeout\n");
            return r;
        }
        if (r != 0) {
            exchangeFailure(ch, r);
            WZE_LOG(DBG_ERROR, "NexoPacketExchange: Exchange failed (%d)\n", r);
            return r;
        }
        uint16_t got = getU16le(response, peer::kNexoSequenceOffset);
        if (got == sent)
            break;
        WZE_LOG(DBG_WARNING,
                "NexoPacketExchange: Sequence number mismatch (Sent=%04X, Recv=%04X)\n",
                unsigned(sent), unsigned(got));
        if (attempt + 1 >= kSequenceAttempts)
            return exchangeFailure(ch, EPROTO);
    }
    // An error answer is judged before the length checks, so it is reported as a refusal by the
    // controller and not as an incomplete packet. If it is too short to hold the error code, the
    // result is ENOEXEC.
    if (getU16le(response, peer::kNexoCommandOffset) == peer::kNexoErrorCommand) {
        exchangeFailure(ch, ENOEXEC);
        if (n >= peer::kNexoErrorResponseSize) {
            uint32_t code = getU32le(response, peer::kNexoErrorCodeOffset);
            bool denied = code == peer::kNexoErrorAccessDenied;
            WZE_LOG(DBG_ERROR, "NexoPacketExchange: NEXO error (%08X) - %s\n", code,
                    denied ? "Access Denied" : "Command Failed");
            return denied ? EACCES : ENOEXEC;
        }
        WZE_LOG(DBG_ERROR, "NexoPacketExchange: NEXO error\n");
        return ENOEXEC;
    }
    uint16_t pktLen = getU16le(response, peer::kNexoLengthOffset);
    // The order decides which error a cut-off packet gets. With 4096 bytes stated and a 1024-byte
    // buffer it is ERANGE; only a packet that would have fitted is called incomplete.
    if (pktLen > capacity) {
        exchangeFailure(ch, ERANGE);
        WZE_LOG(DBG_ERROR, "NexoPacketExchange: Buffer overflow (PktLen=%04X, BuffLen=%04X)\n",
                unsigned(pktLen), unsigned(capacity));
        return ERANGE;
    }
    if (n < pktLen) {
        exchangeFailure(ch, EPROTO);
        WZE_LOG(DBG_ERROR, "NexoPacketExchange: Incomplete packet (Recv=%04X, PktLen=%04X)\n",
                unsigned(n), unsigned(pktLen));
        return EPROTO;
    }
    return 0;
}

// Holds the channel's mutex for a scope, so that early returns release it too. It has to span a
// whole exchange: another thread's packet between request and response would upset the sequence
// check and overwrite the channel's shared buffers.
struct ChannelLock {
    explicit ChannelLock(HCHANNEL c) : ch(c) { pthread_mutex_lock(&ch->lock); }
    ~ChannelLock() { pthread_mutex_unlock(&ch->lock); }
    HCHANNEL ch;
};

} // namespace

// The pointer must lead to a whole header. The fields are put together byte by byte, so neither
// alignment nor the host's byte order matters.
NEXOHDR NexoReadHeader(const uint8_t* p)
{
    NEXOHDR h;
    h.length = getU16le(p, peer::kNexoLengthOffset);
    h.sequence = getU16le(p, peer::kNexoSequenceOffset);
    h.command = getU16le(p, peer::kNexoCommandOffset);
    h.service = p[peer::kNexoServiceOffset];
    h.flags = p[peer::kNexoFlagsOffset];
    return h;
}

// The length goes out as given, without applying kNexoLengthMask, which SendPacket uses when it
// reads the field back.
void NexoWriteHeader(uint8_t* p, const NEXOHDR& h)
{
    putU16le(p, peer::kNexoLengthOffset, h.length);
    putU16le(p, peer::kNexoSequenceOffset, h.sequence);
    putU16le(p, peer::kNexoCommandOffset, h.command);
    p[peer::kNexoServiceOffset] = h.service;
    p[peer::kNexoFlagsOffset] = h.flags;
}

// Looks up the errno value for a driver status and updates the channel, unless ch is null. Status
// 25 closes the channel, asks for a reset and gives 32; status 20 only asks for a reset and gives
// 16. Anything below 0 or above 41 takes the last entry, 5.
int MapCiStatus(HCHANNEL ch, int status)
{
    static const int kResults[kMaxCiStatus + 1] = {
        0,  19, 19, 12, 5,  22, 22, 12, 12, 12, 12, 22, 2, 2,   12, 12, 12, 12, 12, 5, 16,
        11, 5,  5,  13, 32, 5,  5,  5,  5,  5,  95, 5,  5, 110, 5,  32, 5,  32, 22, 5, 5,
    };
    if (status < 0)
        status = kMaxCiStatus;
    if (status > kMaxCiStatus)
        status = kMaxCiStatus;
    if (ch) {
        if (status == 25) {
            ch->needsReset = 1;
            CloseChannel(ch);
        } else if (status == 1) {
            // Status 1 counts as a lost channel only if one was open. In CreateChannel the driver
            // is still null, so a failed open does not set needsReset here.
            if (ch->driver) {
                CloseChannel(ch);
                ch->needsReset = 1;
            }
        } else if (status == 20 || status == 36 || status == 38) {
            ch->needsReset = 1;
        }
    }
    return kResults[status];
}

// Calls are counted: the first does the setup, later ones only raise the count, and each needs its
// own NexoTerminate. The argument is ignored.
int NexoInitialize(void*)
{
    if (g_nexo.initCount.fetch_add(1) > 0) {
        WZE_LOG(DBG_INFO, "NexoInitialize: Init count = %d\n", g_nexo.initCount.load());
        return 0;
    }
    DlvCiInitialize(nullptr);
    pthread_mutexattr_init(&g_nexo.lockAttr);
    pthread_mutexattr_settype(&g_nexo.lockAttr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_nexo.lock, &g_nexo.lockAttr);
    g_nexo.head = nullptr;
    NexoSec_Initialize();
    WZE_LOG(DBG_INFO, "NexoInitialize: NEXO module initialized\n");
    return 0;
}

// Only the call that matches the first NexoInitialize tears the module down; one call too many is
// logged and changes nothing. Channels still open are closed and freed here, so handles kept by
// callers are dead afterwards.
void NexoTerminate()
{
    int now = g_nexo.initCount.load() - 1;
    if (now < 0) {
        WZE_LOG(DBG_ERROR, "NexoTerminate: Negative init count!\n");
        return;
    }
    if (now > 0) {
        g_nexo.initCount.fetch_sub(1);
        return;
    }
    // Channels are closed while the module still counts as started.
    while (g_nexo.head)
        NexoClose(g_nexo.head);
    g_nexo.initCount.fetch_sub(1);
    pthread_mutex_destroy(&g_nexo.lock);
    pthread_mutexattr_destroy(&g_nexo.lockAttr);
    NexoSec_Terminate();
    WZE_LOG(DBG_INFO, "NexoTerminate: NEXO module terminated\n");
    DlvCiTerminate();
}

// Allocates and registers a channel without touching the driver; the first exchange, send, receive
// or reset opens it. On failure the caller's handle is left null.
int NexoCreate(HCHANNEL* phChannel, uint32_t type)
{
    if (int r = checkStarted("NexoCreate"))
        return r;
    if (!phChannel)
        return invalid("NexoCreate", "phChannel == NULL");
    *phChannel = nullptr;
    // A negative answer, which is an error, also counts as secured here. PrepareChannel asks again
    // and fails with EIO if the answer is still negative.
    bool secured = isSecuredType(type) && NexoSec_IsSupported() != 0;
    size_t stateSize = secured ? NexoSec_GetStateSize() : 0;
    // One block holds the channel, its three buffers and the security state, so a single free
    // releases them all. The 16 spare bytes cover the alignment below, which moves the state by 15
    // bytes at most.
    size_t total = sizeof(CHANNEL) + (secured ? 3 * kNexoSecBufferSize + stateSize + 16 : 0);
    // The zeroed memory matters: the links, needsReset, autoReset, inPreparation and the callback
    // are not set below.
    CHANNEL* ch = static_cast<CHANNEL*>(std::calloc(1, total));
    if (!ch) {
        WZE_LOG(DBG_ERROR, "NexoCreate: Can't allocate CHANNEL structure\n");
        return ENOMEM;
    }
    bool small = type == 2 || type == 3 || type == 6 || type == 7;
    ch->marker = kChannelMarker;
    ch->type = type;
    ch->sendPacketCount = 2;
    ch->sendPacketSize = small ? 1024 : 4096;
    ch->recvPacketCount = (type == 3 || type == 5) ? 4 : 2;
    ch->recvPacketSize = small ? 1024 : 4096;
    ch->priority = 0;
    ch->recvTimeout = uint32_t(g_nexo.defaultRecvTimeout.load());
    ch->driver = nullptr;
    ch->channelNumber = -1;
    if (secured) {
        uint8_t* extra = reinterpret_cast<uint8_t*>(ch + 1);
        ch->securityInUse = 1;
        ch->recvBuffer = extra;
        ch->sendBuffer = extra + kNexoSecBufferSize;
        ch->scratchBuffer = extra + 2 * kNexoSecBufferSize;
        // The state follows the buffers, aligned for any type it may hold.
        uintptr_t s = reinterpret_cast<uintptr_t>(extra + 3 * kNexoSecBufferSize);
        // An address ending in 0x8 moves up 8 bytes to the next multiple of 16; one ending in 0x0
        // stays.
        s = (s + 15) & ~uintptr_t(15);
        ch->securityState = reinterpret_cast<void*>(s);
        int r = NexoSec_CreateState(ch);
        if (r != 0) {
            WZE_LOG(DBG_ERROR, "NexoCreate: Security initialization failed\n");
            // Neither the mutex nor the registry entry exists yet, so freeing the block is all
            // there is to undo.
            std::free(ch);
            return r;
        }
    }
    pthread_mutexattr_init(&ch->lockAttr);
    pthread_mutexattr_settype(&ch->lockAttr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&ch->lock, &ch->lockAttr);
    // Registration comes last, because checkChannel accepts the handle from that moment on.
    pthread_mutex_lock(&g_nexo.lock);
    ch->next = g_nexo.head;
    if (g_nexo.head)
        g_nexo.head->previous = ch;
    g_nexo.head = ch;
    pthread_mutex_unlock(&g_nexo.lock);
    *phChannel = ch;
    WZE_LOG(DBG_INFO, "NexoCreate: Created CHANNEL %p\n", static_cast<void*>(ch));
    return 0;
}

// Frees the channel, after which the handle is refused. The channel lock is not taken, so the
// caller must make sure that no other thread is still using the channel.
int NexoClose(HCHANNEL h)
{
    if (int r = checkChannel("NexoClose", h))
        return r;
    // PrepareChannel may have cleared securityInUse while the state made in NexoCreate still
    // exists, so either of the two calls for the release.
    if (h->securityInUse || h->securityState)
        NexoSec_DestroyState(h);
    pthread_mutex_lock(&g_nexo.lock);
    if (h->previous)
        h->previous->next = h->next;
    else
        g_nexo.head = h->next;
    if (h->next)
        h->next->previous = h->previous;
    pthread_mutex_unlock(&g_nexo.lock);
    CloseChannel(h);
    pthread_mutex_destroy(&h->lock);
    pthread_mutexattr_destroy(&h->lockAttr);
    h->marker = 0;
    WZE_LOG(DBG_INFO, "NexoClose: Closed CHANNEL %p\n", static_cast<void*>(h));
    std::free(h);
    return 0;
}

// Sends a request and waits for its matching response, preparing the channel first where needed. A
// RecvTimeout of 0 stands for the channel's own timeout, and the response buffer must hold at
// least a header.
int NexoPacketExchange(HCHANNEL h, const void* pRequestPacket, void* pResponsePacket,
                       int ResponseBufferLength, int RecvTimeout)
{
    const char* fn = "NexoPacketExchange";
    if (int r = checkChannel(fn, h))
        return r;
    if (!pRequestPacket)
        return invalid(fn, "pRequestPacket == NULL");
    if (!pResponsePacket)
        return invalid(fn, "pResponsePacket == NULL");
    if (ResponseBufferLength < int(peer::kNexoHeaderSize))
        return invalid(fn, "ResponseBufferLength < sizeof(NEXOHDR)");
    if (RecvTimeout < 0)
        return invalid(fn, "RecvTimeout < 0");
    if (RecvTimeout == 0)
        RecvTimeout = int(h->recvTimeout);
    const uint8_t* rq = static_cast<const uint8_t*>(pRequestPacket);
    uint8_t* rs = static_cast<uint8_t*>(pResponsePacket);
    if (h->inPreparation)
        return Exchange(h, rq, rs, ResponseBufferLength, RecvTimeout);
    // Without autoReset a broken channel is refused until NexoReset succeeds. A channel that was
    // just never opened has needsReset at 0 and passes on to the preparation below.
    if (h->needsReset && !h->autoReset) {
        WZE_LOG(DBG_WARNING, "NexoPacketExchange: Channel needs to be reset\n");
        return EPIPE;
    }
    ChannelLock lock(h);
    int r = 0;
    // A second pass happens only if the first exchange failed, the failure asked for a reset and
    // autoReset is on. The same request is then sent again on the new channel, so the controller
    // may receive it twice.
    for (int pass = 0; pass < 2; ++pass) {
        if (!h->driver || h->needsReset) {
            r = PrepareChannel(h);
            if (r != 0) {
                WZE_LOG(DBG_ERROR, "NexoPacketExchange: CreateAndPrepareChannel failed (%d)\n", r);
                return r;
            }
        }
        if (h->securityInUse && h->negotiationPending) {
            // Packets that the negotiation exchanges on this channel then go straight to Exchange
            // instead of coming back to this point.
            h->inPreparation = 1;
            r = NexoSec_NegotiateEncryption(h);
            if (r == 0)
                h->negotiationPending = 0;
            h->inPreparation = 0;
            if (r != 0) {
                WZE_LOG(DBG_ERROR, "NexoPacketExchange: NegotiateEncryption failed (%d)\n", r);
                return r;
            }
        }
        r = Exchange(h, rq, rs, ResponseBufferLength, RecvTimeout);
        if (r == 0 || !(h->needsReset && h->autoReset))
            break;
    }
    return r;
}

int NexoPacketExchange(HCHANNEL h, const void* rq, void* rs, int len)
{
    return NexoPacketExchange(h, rq, rs, len, 0);
}

// Sends without waiting for an answer. Unlike NexoPacketExchange it refuses a channel that needs a
// reset even with autoReset on, and it never repeats the packet.
int NexoSend(HCHANNEL h, const void* pPacket)
{
    const char* fn = "NexoSend";
    if (int r = checkChannel(fn, h))
        return r;
    if (!pPacket)
        return invalid(fn, "pPacket == NULL");
    const uint8_t* p = static_cast<const uint8_t*>(pPacket);
    if (h->inPreparation)
        return SendPacket(h, p);
    if (h->needsReset) {
        WZE_LOG(DBG_WARNING, "NexoSend: Channel needs to be reset\n");
        return EPIPE;
    }
    ChannelLock lock(h);
    if (!h->driver) {
        int r = PrepareChannel(h);
        if (r != 0)
            return r;
    }
    int r = SendPacket(h, p);
    if (r != 0)
        WZE_LOG(DBG_ERROR, "NexoSend: SendPacket failed (%d)\n", r);
    return r;
}

// Receives the next packet, whatever its sequence number; matching it to a request is up to the
// caller. During preparation the packet is handed over without the length checks below.
int NexoRecv(HCHANNEL h, void* pPacket, int PacketBufferLength, int RecvTimeout)
{
    const char* fn = "NexoRecv";
    if (int r = checkChannel(fn, h))
        return r;
    if (!pPacket)
        return invalid(fn, "pPacket == NULL");
    if (PacketBufferLength < int(peer::kNexoHeaderSize))
        return invalid(fn, "PacketBufferLength < sizeof(NEXOHDR)");
    if (RecvTimeout < 0)
        return invalid(fn, "RecvTimeout < 0");
    if (RecvTimeout == 0)
        RecvTimeout = int(h->recvTimeout);
    uint8_t* p = static_cast<uint8_t*>(pPacket);
    uint32_t n = 0;
    if (h->inPreparation) {
        if (!h->driver)
            return EPIPE;
        return RecvPacket(h, p, uint32_t(PacketBufferLength), RecvTimeout, &n);
    }
    if (h->needsReset) {
        WZE_LOG(DBG_WARNING, "NexoRecv: Channel needs to be reset\n");
        return EPIPE;
    }
    ChannelLock lock(h);
    if (!h->driver) {
        int r = PrepareChannel(h);
        if (r != 0)
            return r;
    }
    int r = RecvPacket(h, p, uint32_t(PacketBufferLength), RecvTimeout, &n);
    if (isTimeout(r)) {
        WZE_LOG(DBG_ERROR, "NexoRecv: RecvPacket timeout\n");
        return r;
    }
    if (r != 0) {
        WZE_LOG(DBG_ERROR, "NexoRecv: RecvPacket failed (%d)\n", r);
        return r;
    }
    uint16_t pktLen = getU16le(p, peer::kNexoLengthOffset);
    if (pktLen > PacketBufferLength) {
        WZE_LOG(DBG_ERROR, "NexoRecv: Buffer overflow (PktLen=%04X, BuffLen=%04X)\n",
                unsigned(pktLen), unsigned(PacketBufferLength));
        return ERANGE;
    }
    // A short error answer is let through, so that the caller can see the error command instead of
    // a plain EPROTO.
    if (n < pktLen && getU16le(p, peer::kNexoCommandOffset) != peer::kNexoErrorCommand) {
        WZE_LOG(DBG_ERROR, "NexoRecv: Incomplete packet (Recv=%04X, PktLen=%04X)\n", unsigned(n),
                unsigned(pktLen));
        return EPROTO;
    }
    return 0;
}

int NexoRecv(HCHANNEL h, void* p, int len)
{
    return NexoRecv(h, p, len, 0);
}

// Success means that an answer with the same sequence number came back and passed the checks in
// Exchange; its contents are not looked at.
int NexoPing(HCHANNEL h)
{
    uint8_t request[peer::kNexoPingSize] = {};
    uint8_t response[peer::kNexoPingSize] = {};
    NexoWriteHeader(request, {uint16_t(peer::kNexoPingSize), peer::kNexoPingSequence,
                              peer::kNexoPingCommand, peer::kNexoServiceZark, 0});
    return NexoPacketExchange(h, request, response, int(sizeof response), kPingTimeoutMs);
}

// Answers 1 for a channel that was never opened, too. A refused handle gives EILSEQ or EINVAL,
// which are also nonzero, so compare with 1 to tell them apart.
int NexoNeedsReset(HCHANNEL h)
{
    if (int r = checkChannel("NexoNeedsReset", h))
        return r;
    return (!h->driver || h->needsReset) ? 1 : 0;
}

// With force the channel is reopened even if it works; without it a healthy channel is left alone
// and the answer is 0.
int NexoReset(HCHANNEL h, int force)
{
    if (int r = checkChannel("NexoReset", h))
        return r;
    // The channel mutex is recursive and would not stop the init callback's own thread from
    // starting a preparation inside the running one.
    if (h->inPreparation) {
        WZE_LOG(DBG_ERROR, "NexoReset: Reset invalid during init callback\n");
        return EINVAL;
    }
    ChannelLock lock(h);
    int r = 0;
    if (!h->driver || force || h->needsReset)
        r = PrepareChannel(h);
    if (r == 0)
        WZE_LOG(DBG_INFO, "NexoReset: CHANNEL %p is ready\n", static_cast<void*>(h));
    else
        WZE_LOG(DBG_ERROR, "NexoReset: CHANNEL %p is NOT ready\n", static_cast<void*>(h));
    return r;
}

int NexoReset(HCHANNEL h)
{
    return NexoReset(h, 0);
}

// Reopens the channel and pings until both work in the same round. The budget, 60 seconds if none
// is given, is checked only after a round, so at least one is made and the last may run past the
// limit.
int NexoResetAndVerify(HCHANNEL h, int seconds)
{
    // A bad handle would otherwise spend the whole budget on refused resets.
    if (int r = checkChannel("NexoResetAndVerify", h))
        return r;
    long budget = seconds > 0 ? seconds : 60;
    time_t start = time(nullptr);
    for (;;) {
        int r = NexoReset(h, 1);
        // Neither denied access nor a missing device is retried. PrepareChannel passes an ENODEV
        // from the open through unchanged, which is what lets it be recognised here.
        if (r == EACCES || r == ENODEV) {
            WZE_LOG(DBG_ERROR, "NexoResetAndVerify: Fatal error on CHANNEL %p\n",
                    static_cast<void*>(h));
            return r;
        }
        if (r == 0 && NexoPing(h) == 0)
            return 0;
        if (time(nullptr) - start > budget || givenUp())
            return ETIMEDOUT;
        sleepMs(1000);
    }
}

// The key belongs to the current session, so a closed or broken channel is prepared first. The
// caller's length is the size of the buffer on entry and changes only on success.
int NexoGetSessionKey(HCHANNEL h, void* pKeyBuffer, uint32_t* pKeyBufferLength)
{
    const char* fn = "NexoGetSessionKey";
    if (int r = checkChannel(fn, h))
        return r;
    if (!pKeyBuffer)
        return invalid(fn, "pKeyBuffer == NULL");
    if (!pKeyBufferLength)
        return invalid(fn, "pKeyBufferLength == NULL");
    if (h->inPreparation)
        return EILSEQ;
    if (h->needsReset && !h->autoReset) {
        WZE_LOG(DBG_WARNING, "NexoGetSessionKey: Channel needs to be reset\n");
        return EPIPE;
    }
    if (!h->securityInUse) {
        WZE_LOG(DBG_WARNING, "NexoGetSessionKey: Not using session keys\n");
        return EOPNOTSUPP;
    }
    ChannelLock lock(h);
    if (!h->driver || h->needsReset) {
        int r = PrepareChannel(h);
        if (r != 0)
            return r;
    }
    // Checked again because the preparation clears the flag when security turns out to be
    // unsupported or not required.
    if (!h->securityInUse) {
        WZE_LOG(DBG_WARNING, "NexoGetSessionKey: Not using session keys\n");
        return EOPNOTSUPP;
    }
    uint32_t len = *pKeyBufferLength;
    int r = NexoSec_GetSessionKey(h, static_cast<uint8_t*>(pKeyBuffer), &len);
    if (r == EOPNOTSUPP)
        WZE_LOG(DBG_WARNING, "NexoGetSessionKey: Not using session keys\n");
    if (r == 0)
        *pKeyBufferLength = 32;
    return r;
}

int NexoGetDefaultRecvTimeout(int* pRecvTimeout)
{
    if (int r = checkStarted("NexoGetDefaultRecvTimeout"))
        return r;
    if (!pRecvTimeout)
        return invalid("NexoGetDefaultRecvTimeout", "pRecvTimeout == NULL");
    *pRecvTimeout = g_nexo.defaultRecvTimeout.load();
    return 0;
}

// Each channel copies the default when it is created, so existing channels keep their timeout
// unless NexoSetRecvTimeout is called with 0.
int NexoSetDefaultRecvTimeout(int RecvTimeout)
{
    if (int r = checkStarted("NexoSetDefaultRecvTimeout"))
        return r;
    if (RecvTimeout <= 0)
        return invalid("NexoSetDefaultRecvTimeout", "RecvTimeout <= 0");
    g_nexo.defaultRecvTimeout = RecvTimeout;
    return 0;
}

int NexoGetRecvTimeout(HCHANNEL h, int* pRecvTimeout)
{
    if (int r = checkChannel("NexoGetRecvTimeout", h))
        return r;
    if (!pRecvTimeout)
        return invalid("NexoGetRecvTimeout", "pRecvTimeout == NULL");
    *pRecvTimeout = int(h->recvTimeout);
    return 0;
}

int NexoSetRecvTimeout(HCHANNEL h, int RecvTimeout)
{
    if (int r = checkChannel("NexoSetRecvTimeout", h))
        return r;
    if (RecvTimeout < 0)
        return invalid("NexoSetRecvTimeout", "RecvTimeout < 0");
    // 0 copies the present default into the channel; later changes of the default do not reach it.
    h->recvTimeout = uint32_t(RecvTimeout ? RecvTimeout : g_nexo.defaultRecvTimeout.load());
    return 0;
}

int NexoGetAutoReset(HCHANNEL h, uint32_t* pAutoReset)
{
    if (int r = checkChannel("NexoGetAutoReset", h))
        return r;
    if (!pAutoReset)
        return invalid("NexoGetAutoReset", "pAutoReset == NULL");
    *pAutoReset = h->autoReset;
    return 0;
}

// Any nonzero value lets NexoPacketExchange and NexoGetSessionKey reopen a broken channel by
// themselves; NexoSend and NexoRecv do not look at it.
int NexoSetAutoReset(HCHANNEL h, uint32_t value)
{
    if (int r = checkChannel("NexoSetAutoReset", h))
        return r;
    h->autoReset = value;
    return 0;
}

// Sets one deadline for all channels; 0 or less means at once. It can be moved by another call but
// not removed. A driver receive already under way is not interrupted, so the deadline is noticed
// when its slice ends.
void NexoGiveUpAfter(int milliseconds)
{
    g_giveUpAtMs.store(monotonicMs() + (milliseconds > 0 ? milliseconds : 0));
}

void NexoSetAbortEvent(HCHANNEL h, uint64_t event)
{
    if (checkChannel("NexoSetAbortEvent", h) == 0)
        h->abortEvent = event;
}

// The callback runs in each later preparation, so on a channel that is already open it waits for
// the next reset. Null turns it off.
int NexoSetInitCallback(HCHANNEL h, NexoInitCallback callback, uint64_t userValue)
{
    if (int r = checkChannel("NexoSetInitCallback", h))
        return r;
    h->initCallback = callback;
    h->userValue = userValue;
    return 0;
}
