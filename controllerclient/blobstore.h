// The controller's BLOB store: named byte objects in namespaces, with entity tags, moved in
// chunks; and the carriage of one HTTP request to the controller's REST service through it.
// Every operation returns a BLOB result: 0 success, 2 an argument the library refused before
// sending, 0xFFFF a failed exchange or a refused answer (the NEXO result is in the holder's
// last error), otherwise the controller's status mapped (100 -> 1, 101 -> 6, 200 and above
// -> status - 200, other values unchanged).
#pragma once

#include "zarkcommands.h"

#include <cstddef>
#include <cstdint>

struct ByteBuffer;

namespace Vexa
{
namespace BLOB
{

constexpr uint32_t kOk = 0;
constexpr uint32_t kInvalidArgument = 2;
constexpr uint32_t kFailed = 0xFFFF;

// Field sizes (texts NUL-terminated within them).
constexpr size_t kNamespaceSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kListNamespaceSize = 12;
constexpr size_t kETagSize = 64;
constexpr size_t kChunkMax = 3820;
constexpr uint64_t kMaxReadSize = 0x2000000;
constexpr size_t kRedfishInlineMax = 4076;
constexpr const char* kVolatileNamespace = "volatile";

// The 368-byte info record, as its fields.
struct InfoRecord {
    uint32_t format = 2;
    char contentType[64] = "application/json";
    char contentEncoding[32] = "identity";
    char etag[64] = "00000000";
    char creator[64] = "libwzsrv";
    char other[140] = "none";
};
constexpr size_t kInfoRecordSize = 368;
void PackInfo(const InfoRecord& info, uint8_t* out);
// Every text is forced to end within its field.
void UnpackInfo(const uint8_t* in, InfoRecord* info);

uint32_t MapStatus(uint32_t controllerStatus);

uint32_t Create(Channel* holder, const char* ns, const char* key, const InfoRecord* info,
                const char* ifNoneMatch);
uint32_t Write(Channel* holder, const char* ns, const char* key, const void* data,
               size_t dataLength, const char* ifMatch, const char* newETag);
uint32_t Finalize(Channel* holder, const char* ns, const char* key, const char* ifMatch);
uint32_t GetInfo(Channel* holder, const char* ns, const char* key, InfoRecord* info,
                 uint32_t* dataLength);
uint32_t Read(Channel* holder, const char* ns, const char* key, ByteBuffer* out, InfoRecord* info,
              const char* ifMatch);
uint32_t Delete(Channel* holder, const char* ns, const char* key, const char* ifMatch);
// All keys of the namespace, as LibString records in the buffer (see ReleaseList). Fails,
// with the list empty, once the entries and their texts pass the list limit.
uint32_t List(Channel* holder, const char* ns, ByteBuffer* list);
// The list limit in bytes (default kMaxReadSize); returns the previous one.
uint64_t SetListByteLimit(uint64_t bytes);
uint32_t Redfish(Channel* holder, const char* request, size_t requestLength, ByteBuffer* out);

// Entries of a list filled by List, and their release.
size_t ListCount(const ByteBuffer& list);
const char* ListEntry(const ByteBuffer& list, size_t i);
void ReleaseList(ByteBuffer* list);

// A temporary key: 31 upper-case letters from the system's random source; false when the
// source cannot be read.
bool RandomKey(char key[kKeySize]);

} // namespace BLOB
} // namespace Vexa
