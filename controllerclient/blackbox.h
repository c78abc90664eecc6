// The controller's black-box log: feeders that describe and send records, and the service's
// small file store. Every call is one request of the black-box service over one channel shared
// by the whole process. Functions return -1 for an argument error or a failed exchange.
#pragma once

#include <cstddef>
#include <cstdint>

// Request and response layout.
constexpr size_t kBlackboxRequestSize = 1008;
constexpr size_t kBlackboxResponseSize = 592;
constexpr size_t kBlackboxDescriptorSize = 96;
constexpr size_t kBlackboxMaxRecord = 976;
constexpr size_t kBlackboxFileChunk = 512;
constexpr size_t kBlackboxDirEntrySize = 72;

int InitBlackboxLibrary();
void TerminateBlackboxLibrary();

int AllocateBlackboxClass(const char* name);
int RegisterBlackboxFeeder(const char* name, int blackboxClass, uint32_t flags, int recordSize,
                           uint32_t* handle);
int RegisterBlackboxArrayFeeder(const char* name, int blackboxClass, uint32_t flags,
                                int elementSize, int count, uint32_t* handle);
int UnregisterBlackboxFeeder(uint32_t handle);
int SetBlackboxFeederCode(uint32_t handle, uint32_t code);
int DescribeBlackboxClass(uint32_t handle, int listSize, const void* list);
int DescribeBlackboxCode(uint32_t handle, int listSize, const void* list);
int DescribeBlackboxField(uint32_t handle, int listSize, const void* list);
int SetBlackboxFilter(uint32_t handle, uint32_t filterType, int count, const uint32_t* values);

int LogBlackboxData(uint32_t handle, const void* data, int size);
int LogBlackboxText(uint32_t handle, const char* text);
int LogBlackboxDataArray(uint32_t handle, const void* data, int size);
int LogBlackboxDataInstance(uint32_t handle, int instance, const void* data, int size);
int LogBlackboxDataInstanceField(uint32_t handle, int instance, int field, const void* data,
                                 int size);
int LogBlackboxDataStatic(uint32_t handle, const void* data, int size);

int OpenBlackboxFile(const char* name, const char* mode);
int CloseBlackboxFile(int fileHandle);
int ReadBlackboxFile(int fileHandle, void* buffer, int length);
int WriteBlackboxFile(int fileHandle, const void* buffer, int length);
int SeekBlackboxFile(int fileHandle, int offset, int origin);
int DeleteBlackboxFile(const char* name);
int GetBlackboxFileSize(const char* name);
int OpenBlackboxDir(const char* name);
// entry: kBlackboxDirEntrySize bytes; -3 when the directory has no further entry.
int ReadBlackboxDir(int dirHandle, void* entry);
int RewindBlackboxDir(int dirHandle);
int CloseBlackboxDir(int dirHandle);
int ChangeBlackboxDir(const char* name);

// The request sequence counter (tests start it near the wrap).
void SetBlackboxSequenceCounter(uint16_t value);
