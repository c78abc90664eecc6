/*
 * Replaces the controller's driver and the C library's nanosleep and time, so the controller
 * client runs on fuzz input without a device or real waiting. feed sets the bytes, a send notes
 * the request's sequence number and marks it pending, and a receive then cuts the next answer from
 * the bytes. The driver calls share one global input state, and pauses and time share one counter.
 * Targets take the channel first and feed it afterwards.
 */
#include "fuzzdriver.h"

#include "dlvci.h"
#include "lebytes.h"
#include "nexosec.h"
#include "peervalues.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

using namespace lebytes;

namespace
{

// The bytes are borrowed from the caller of feed and must stay valid while the exchange runs.
struct Input {
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Stays at or below size, because a receive checks for two length bytes and cuts the stated
    // length to what is left.
    size_t at = 0;
    bool pending = false; // a request waits for its answer
    uint16_t sequence = 0;
} g_in;

DlvCiHandle g_handle;
std::atomic<long long> g_sleptNs{0};
time_t g_start = 0;

} // namespace

// The library's pauses and time bounds run on this clock: a pause moves it on at once.
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem)
{
    if (req)
        g_sleptNs += (long long)req->tv_sec * 1000000000LL + req->tv_nsec;
    if (rem)
        *rem = {0, 0};
    return 0;
}

extern "C" time_t time(time_t* out)
{
    // The start comes from clock_gettime, since a call to time here would land in this same
    // function.
    if (!g_start) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        g_start = ts.tv_sec;
    }
    time_t now = g_start + time_t(g_sleptNs.load() / 1000000000LL);
    if (out)
        *out = now;
    return now;
}

int DlvCiInitialize(void*)
{
    return CI_SUCCESS;
}

void DlvCiTerminate() {}

int DlvCiCreate(void*, DlvCiHandle** handle, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    if (!handle)
        return CI_INVALID;
    *handle = &g_handle;
    g_in.pending = false;
    return CI_SUCCESS;
}

int DlvCiOpen(DlvCiHandle** handle)
{
    return DlvCiCreate(nullptr, handle, 0, 0, 0, 0, 0);
}

int DlvCiClose(DlvCiHandle*)
{
    return CI_SUCCESS;
}

size_t DlvCiSend(DlvCiHandle*, const void* packet, size_t length, int* status)
{
    if (status)
        *status = CI_SUCCESS;
    if (length >= peer::kNexoHeaderSize) {
        g_in.sequence = NexoReadHeader(static_cast<const uint8_t*>(packet)).sequence;
        g_in.pending = true;
    }
    return length;
}

size_t DlvCiRecv(DlvCiHandle*, void* buffer, size_t size, int* status, const uint32_t*)
{
    if (status)
        *status = CI_SUCCESS;
    // Nothing asked (the channel's drain of stale packets): nothing queued.
    if (!g_in.pending)
        return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (g_in.at + 2 > g_in.size) {
        uint8_t error[peer::kNexoErrorResponseSize] = {};
        NexoWriteHeader(error,
                        {uint16_t(sizeof error), g_in.sequence, peer::kNexoErrorCommand, 0, 0});
        size_t n = sizeof error < size ? sizeof error : size;
        std::memcpy(out, error, n);
        return n;
    }
    uint16_t word = getU16le(g_in.data, g_in.at);
    g_in.at += 2;
    size_t length = word & 0x7FFF;
    // A stated length of 16 with 6 bytes left gives an answer of 6 bytes.
    if (length > g_in.size - g_in.at)
        length = g_in.size - g_in.at;
    size_t n = length < size ? length : size;
    std::memcpy(out, g_in.data + g_in.at, n);
    // Moves on by the full length even when the caller's buffer took less, so the cut-off rest is
    // not read as the next answer's length.
    g_in.at += length;
    if (!(word & 0x8000) && n >= peer::kNexoSequenceOffset + 2)
        putU16le(out, peer::kNexoSequenceOffset, g_in.sequence);
    return n;
}

int DlvCiGetChannelNumber(DlvCiHandle*, int* status)
{
    if (status)
        *status = CI_SUCCESS;
    return 0;
}

void DlvCiNodePath(int n, char* out, size_t room)
{
    if (room)
        std::snprintf(out, room, "fuzz%d", n);
}

namespace fuzzdriver
{

void feed(const uint8_t* data, size_t size)
{
    g_in.data = data;
    g_in.size = size;
    g_in.at = 0;
}

Vexa::Channel* channel()
{
    static Vexa::Channel* holder = [] {
        // Turned off once the module has started: its start turns security back on.
        NexoInitialize(nullptr);
        NexoDisableSecurity();
        auto* h = new Vexa::Channel;
        h->Open(0);
        return h;
    }();
    return holder;
}

} // namespace fuzzdriver
