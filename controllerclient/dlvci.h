// Driver interface over the controller driver's device nodes: one node per hardware channel,
// opened exclusively; one write is one packet, one read one packet.
#pragma once

#include <cstddef>
#include <cstdint>

// Driver statuses (CiStatus) this layer produces.
enum CiStatus {
    CI_SUCCESS = 0,
    CI_NO_DEVICE = 1,
    CI_NO_MEMORY = 3,
    CI_ALL_BUSY = 12,
    CI_DEVICE_BUSY = 20,
    CI_TIMEOUT = 21,
    CI_ACCESS_DENIED = 24,
    CI_NOT_IMPLEMENTED = 31,
    CI_IO_FAILED = 38,
    CI_INVALID = 39,
};

struct DlvCiHandle {
    uint32_t marker;
    uint32_t sendCount;
    uint32_t sendSize;
    uint32_t recvCount;
    uint32_t recvSize;
    uint32_t priority;
    int32_t fd;
    int32_t node;
};

int DlvCiInitialize(void* reserved);
void DlvCiTerminate();
int DlvCiCreate(void* reserved, DlvCiHandle** handle, uint32_t sendCount, uint32_t sendSize,
                uint32_t recvCount, uint32_t recvSize, uint32_t priority);
int DlvCiOpen(DlvCiHandle** handle);
int DlvCiClose(DlvCiHandle* handle);
size_t DlvCiSend(DlvCiHandle* handle, const void* packet, size_t length, int* status);
size_t DlvCiRecv(DlvCiHandle* handle, void* buffer, size_t size, int* status,
                 const uint32_t* timeoutMs);
int DlvCiGetChannelNumber(DlvCiHandle* handle, int* status);

// Path of device node n.
void DlvCiNodePath(int n, char* out, size_t room);
