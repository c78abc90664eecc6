/*
 * Gives callers packet channels over numbered device nodes, each handle holding one open node.
 * DlvCiInitialize counts the nodes, and DlvCiCreate needs that count to pick and open one. Live
 * handles are kept in a locked set, which sending, receiving, closing and the channel number query
 * consult before touching a handle. The first created handle also decides whether receiving waits
 * with poll or by repeated reads. The last DlvCiTerminate clears the count and that decision, but
 * closes no handles.
 */
#include "dlvci.h"

#include "debuglog.h"
#include "peervalues.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr uint32_t kHandleMarker = 0x43766C44; // "DlvC"

std::atomic<int> g_initCount{0};
std::atomic<int> g_nodeCount{0};
std::atomic<bool> g_pollProbed{false};
std::atomic<bool> g_usePoll{false};

// Live handles: a stale or foreign pointer is refused without reading through it.
std::mutex g_handlesLock;
std::set<const DlvCiHandle*> g_handles;

bool validHandle(const DlvCiHandle* h)
{
    if (!h)
        return false;
    std::lock_guard<std::mutex> g(g_handlesLock);
    // The marker is read only after the pointer is found in the set. The lock is released on
    // return, so a handle must not be closed while another call still uses it.
    return g_handles.count(h) && h->marker == kHandleMarker;
}

void sleepMs(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the remaining time back into ts, so a signal does not lengthen the pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

void DlvCiNodePath(int n, char* out, size_t room)
{
    std::snprintf(out, room, "%s/%s%d", peer::kVexaDeviceDir, peer::kVexaDeviceBaseName, n);
}

int DlvCiInitialize(void*)
{
    // Only the first call scans; later ones answer from the stored count. The call is counted even
    // when no node is found, so a new scan needs matching DlvCiTerminate calls first.
    if (g_initCount.fetch_add(1) > 0)
        return g_nodeCount.load() > 0 ? CI_SUCCESS : CI_NO_DEVICE;
    int n = 0;
    char path[256];
    for (; n < peer::kVexaMaxNodes; ++n) {
        struct stat st;
        DlvCiNodePath(n, path, sizeof path);
        // The scan ends at the first gap: with nodes 0, 1 and 3 present, the count is 2.
        if (stat(path, &st) != 0)
            break;
    }
    g_nodeCount = n;
    if (n == 0) {
        WZE_LOG(DBG_ERROR, "DlvCiInitialize: No wzvexa devices found\n");
        return CI_NO_DEVICE;
    }
    WZE_LOG(DBG_INFO, "DlvCiInitialize: wzvexa supports %d channels\n", n);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Seeds the rand call with which DlvCiCreate chooses its starting node.
    srand(unsigned(tv.tv_usec));
    return CI_SUCCESS;
}

void DlvCiTerminate()
{
    // fetch_sub returns the old value, so the last matching call sees 1 - 1 = 0. An unmatched call
    // gets its decrement undone below.
    int now = g_initCount.fetch_sub(1) - 1;
    if (now < 0) {
        g_initCount.fetch_add(1);
        WZE_LOG(DBG_ERROR, "DlvCiTerminate: Negative init count!\n");
        return;
    }
    if (now == 0) {
        g_nodeCount = 0;
        g_pollProbed = false;
        g_usePoll = false;
    }
}

// The counts, sizes and priority are only stored in the handle, not passed to the driver here. On
// success the caller owns the handle until DlvCiClose.
int DlvCiCreate(void*, DlvCiHandle** handle, uint32_t sendCount, uint32_t sendSize,
                uint32_t recvCount, uint32_t recvSize, uint32_t priority)
{
    WZE_LOG(DBG_DETAIL, "DlvCiCreate: Send = %d/%d, Recv = %d/%d, Priority = %d\n", int(sendCount),
            int(sendSize), int(recvCount), int(recvSize), int(priority));
    if (!handle)
        return CI_INVALID;
    *handle = nullptr;
    int count = g_nodeCount.load();
    if (count <= 0)
        return CI_NO_DEVICE;
    DlvCiHandle* h = static_cast<DlvCiHandle*>(std::calloc(1, sizeof(DlvCiHandle)));
    if (!h) {
        WZE_LOG(DBG_ERROR, "DlvCiCreate: Out of memory\n");
        return CI_NO_MEMORY;
    }
    h->sendCount = sendCount;
    h->sendSize = sendSize;
    h->recvCount = recvCount;
    h->recvSize = recvSize;
    h->priority = priority;
    h->fd = -1;
    // Scales rand to a node index: with 8 nodes, a fraction of 0.75 starts at node 6, and the loop
    // goes on with 7, 0, 1 and so forth until each has been tried once.
    int node = int((double(rand()) / 2147483648.0) * count);
    if (node >= count)
        node = count - 1;
    char path[256];
    for (int attempt = 0; attempt < count; ++attempt, node = (node + 1) % count) {
        DlvCiNodePath(node, path, sizeof path);
        int fd = ::open(path, O_RDWR | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            h->fd = fd;
            break;
        }
        // Denied access ends the search at once, while other errors move on to the next node. A
        // busy node is passed over without a log line.
        if (errno == EACCES) {
            WZE_LOG(DBG_ERROR, "DlvCiCreate: Access denied to %s\n", path);
            std::free(h);
            return CI_ACCESS_DENIED;
        }
        if (errno != EBUSY)
            WZE_LOG(DBG_WARNING, "DlvCiCreate: Error %d while trying to open %s\n", errno, path);
    }
    if (h->fd < 0) {
        WZE_LOG(DBG_ERROR, "DlvCiCreate: No channel available\n");
        std::free(h);
        // Also the answer when the nodes failed to open for reasons other than being busy.
        return CI_ALL_BUSY;
    }
    // Whether the driver supports poll is told by the first node opened: a node with nothing
    // queued that still reports input does not.
    if (!g_pollProbed.exchange(true)) {
        struct pollfd p = {h->fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) {
            g_usePoll = true;
            WZE_LOG(DBG_DETAIL, "DlvCiCreate: Will use poll() system call\n");
        }
    }
    sleepMs(1);
    h->node = node;
    // The marker is set before the handle enters the set, because validHandle demands both.
    h->marker = kHandleMarker;
    {
        std::lock_guard<std::mutex> g(g_handlesLock);
        g_handles.insert(h);
    }
    *handle = h;
    return CI_SUCCESS;
}

int DlvCiOpen(DlvCiHandle** handle)
{
    if (handle)
        *handle = nullptr;
    WZE_LOG(DBG_ERROR, "DlvCiOpen: Not implemented\n");
    return CI_NOT_IMPLEMENTED;
}

int DlvCiClose(DlvCiHandle* handle)
{
    if (!validHandle(handle)) {
        WZE_LOG(DBG_ERROR, "DlvCiClose: Invalid handle\n");
        return CI_INVALID;
    }
    {
        std::lock_guard<std::mutex> g(g_handlesLock);
        // Removed before the close and free, so later calls with this pointer are refused without
        // reading freed memory.
        g_handles.erase(handle);
    }
    if (handle->fd > 2) {
        ::close(handle->fd);
        sleepMs(1);
    }
    handle->marker = 0;
    std::free(handle);
    return CI_SUCCESS;
}

// Returns the number of bytes written, or 0 with the reason in status, which may be null. Each
// packet goes out in a single write, repeated only when a signal interrupts it.
size_t DlvCiSend(DlvCiHandle* handle, const void* packet, size_t length, int* status)
{
    int dummy;
    if (!status)
        status = &dummy;
    if (!validHandle(handle) || !packet) {
        *status = CI_INVALID;
        return 0;
    }
    if (length < peer::kNexoHeaderSize || length > peer::kNexoMaxPacket) {
        WZE_LOG(DBG_ERROR, "DlvCiSend: Invalid packet size\n");
        *status = CI_INVALID;
        return 0;
    }
    ssize_t n;
    do
        n = ::write(handle->fd, packet, length);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        *status = errno == EBUSY ? CI_DEVICE_BUSY : CI_IO_FAILED;
        return 0;
    }
    *status = CI_SUCCESS;
    return size_t(n);
}

size_t DlvCiRecv(DlvCiHandle* handle, void* buffer, size_t size, int* status,
                 const uint32_t* timeoutMs)
{
    int dummy;
    if (!status)
        status = &dummy;
    if (!validHandle(handle) || !buffer) {
        *status = CI_INVALID;
        return 0;
    }
    // A null timeout counts as 0: poll then returns at once, and the loop without poll makes a
    // single read.
    uint32_t timeout = timeoutMs ? *timeoutMs : 0;
    if (g_usePoll) {
        struct pollfd p = {handle->fd, POLLIN, 0};
        int r;
        // The timeout is capped because poll takes an int, and a negative value would wait without
        // limit.
        do
            r = ::poll(&p, 1, int(timeout > 0x7FFFFFFF ? 0x7FFFFFFF : timeout));
        while (r < 0 && errno == EINTR);
        if (r <= 0) {
            *status = r == 0 ? CI_TIMEOUT : CI_IO_FAILED;
            return 0;
        }
        ssize_t n = ::read(handle->fd, buffer, size);
        // EAGAIN after a positive poll means there was no data to take after all, so it is
        // reported as a timeout.
        if (n < 0) {
            *status = errno == EAGAIN ? CI_TIMEOUT : CI_IO_FAILED;
            return 0;
        }
        *status = CI_SUCCESS;
        return size_t(n);
    }
    // Without poll the driver's read waits a while itself and answers EAGAIN when nothing came.
    uint32_t attempts = timeout / 2000 + 1;
    int interrupts = 0;
    // One read is allowed per started 2000 ms: a timeout of 5000 gives 5000 / 2000 + 1 = 3 reads.
    for (uint32_t i = 0; i < attempts; ++i) {
        ssize_t n = ::read(handle->fd, buffer, size);
        if (n >= 0) {
            *status = CI_SUCCESS;
            return size_t(n);
        }
        // The first 99 interruptions are retried; the hundredth falls through to the check below
        // and ends as CI_IO_FAILED. At i = 0 the unsigned decrement wraps, and the loop's
        // increment brings it back to 0.
        if (errno == EINTR && ++interrupts < 100) {
            --i; // a signal is not an attempt
            continue;
        }
        if (errno != EAGAIN) {
            *status = CI_IO_FAILED;
            return 0;
        }
    }
    *status = CI_TIMEOUT;
    return 0;
}

// Returns the index of the node DlvCiCreate opened, or -1 for a refused handle, since 0 is a valid
// index.
int DlvCiGetChannelNumber(DlvCiHandle* handle, int* status)
{
    if (!validHandle(handle)) {
        if (status)
            *status = CI_INVALID;
        return -1;
    }
    if (status)
        *status = CI_SUCCESS;
    return handle->node;
}
