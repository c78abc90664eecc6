/*
 * Builds fixed-size request packets for the controller and reads the answers out of fixed response
 * offsets. A public function checks its arguments, fills a Packet at the offsets of its operation
 * and passes it to execute, which numbers it, takes the shared lock and exchanges it, with at most
 * one retry. The channel and the lock are process-wide: the first InitBlackboxLibrary creates them
 * and the matching last TerminateBlackboxLibrary destroys them, so the other calls belong between
 * the two.
 */
#include "blackbox.h"

#include "debuglog.h"
#include "lebytes.h"
#include "nexo.h"

#include <atomic>
#include <cstring>
#include <mutex>

using namespace lebytes;

namespace
{

constexpr uint8_t kService = 17;
// Operation numbers are counted separately in each class: operation 1 opens a file in the files
// class and registers a feeder in the feeders class. The two values must therefore be changed
// together.
constexpr uint32_t kClassFiles = 1;
constexpr uint32_t kClassFeeders = 2;

// Request fields (offsets from the start of the packet).
constexpr size_t kApiClass = 8, kOperation = 12;
// Fields of different operations share the same bytes; the feeder name, the feeder handle and the
// directory name all start at 16. A packet may carry only the fields of its own operation.
constexpr size_t kFeederName = 16, kNameSize = 32, kFeederClass = 48, kFeederFlags = 52,
                 kFeederSize = 56, kFeederCount = 60;
constexpr size_t kHandle = 16;
constexpr size_t kCodeKind = 20, kCodeValue = 28;
constexpr size_t kDescKind = 20, kDescSize = 24, kDescList = 28;
constexpr size_t kFilterType = 20, kFilterCount = 24, kFilterValues = 28;
constexpr size_t kLogSize = 20, kLogInstance = 24, kLogField = 28, kLogData = 32;
constexpr size_t kAllocName = 20;
// The mode field ends where the length begins (60 + 8 = 68), so a longer mode text must be cut, or
// it would run into the length.
constexpr size_t kFileHandle = 20, kFileName = 24, kFileMode = 60, kFileModeSize = 8,
                 kFileLength = 68, kFileSeekOffset = 72, kFileSeekOrigin = 76, kFileData = 80;
constexpr size_t kDirName = 16, kDirNameMax = 39, kDirHandle = 80;
// Response fields.
constexpr size_t kResult = 8, kRespHandle = 12, kRespFileLength = 16, kRespFileHandle = 20,
                 kRespFileSize = 68, kRespFileData = 80, kRespDirHandle = 80, kRespDirHasEntry = 84,
                 kRespDirEntry = 88;
// The shortest usable answer is 12 bytes, enough for the result word but not for a handle or size
// behind it.
constexpr size_t kMinResponse = kResult + 4;

// Marks a feeder as an array. registerFeeder sets it itself and refuses callers' flags that
// already contain it, so the flag and the element count cannot disagree.
constexpr uint32_t kArrayFeederFlag = 0x8000000;
// Rounded down to whole descriptors: 1008 - 28 leaves 980 bytes, which hold 10 descriptors of 96,
// so the limit is 960.
constexpr size_t kMaxDescriptorList =
    (kBlackboxRequestSize - kDescList) / kBlackboxDescriptorSize * kBlackboxDescriptorSize;
// The same 980 bytes hold 245 filter values of four bytes.
constexpr size_t kMaxFilterValues = (kBlackboxRequestSize - kFilterValues) / 4;
// sendRecord checks a record against kBlackboxMaxRecord alone, so this equality (32 + 976 = 1008)
// is what keeps its copy inside the request.
static_assert(kLogData + kBlackboxMaxRecord == kBlackboxRequestSize, "record ends the request");

// Counts the InitBlackboxLibrary calls not yet balanced by a terminate, including calls whose
// channel could not be created.
std::atomic<int> g_initCount{0};
// Holds the number last used, not the next one.
std::atomic<uint16_t> g_sequence{0};
HCHANNEL g_channel = nullptr;
// Lives on the heap from the first init to the last terminate and is null outside that time;
// execute then sends without locking.
std::recursive_mutex* g_lock = nullptr;

bool logOn(int level)
{
    return DebugLogEnabled(level);
}

int invalid(const char* name)
{
    if (logOn(2))
        DebugLogPrint("%s: Invalid parameter\n", name);
    return -1;
}

// One request/response pair; the response is zero-filled so that fields the controller did not
// send read as 0.
struct Packet {
    uint8_t req[kBlackboxRequestSize] = {};
    uint8_t resp[kBlackboxResponseSize] = {};

    Packet(uint32_t apiClass, uint32_t op)
    {
        // The size word states the full 1008 bytes for every operation, however few of them it
        // uses.
        putU16le(req, 0, uint16_t(kBlackboxRequestSize));
        putU16le(req, 4, 0);
        req[6] = kService;
        req[7] = 0;
        putU32le(req, kApiClass, apiClass);
        putU32le(req, kOperation, op);
    }
    void putName(size_t off, size_t fieldSize, const char* text)
    {
        size_t n = std::strlen(text);
        // The text is cut to leave one byte, and the zero-filled request supplies the NUL: a
        // 32-byte field keeps at most 31 characters.
        if (n > fieldSize - 1)
            n = fieldSize - 1;
        std::memcpy(req + off, text, n);
    }
    size_t length() const { return getU16le(resp, 0); }
    // Trusts the length word at the start of the answer: with a length of 16 the handle at 12 is
    // read, while the file handle at 20 counts as not sent and gives 0.
    uint32_t u32(size_t off) const { return off + 4 <= length() ? getU32le(resp, off) : 0; }
    int result() const { return int(u32(kResult)); }
};

bool exchangeOnce(Packet& p, int* rc)
{
    // Cleared before each attempt, so that a retry cannot mix its answer with what the failed
    // attempt left behind.
    std::memset(p.resp, 0, sizeof p.resp);
    *rc = NexoPacketExchange(g_channel, p.req, p.resp, uint32_t(sizeof p.resp), 0);
    return *rc == 0;
}

// Sends the request on the shared channel; one reset and one more attempt when the channel says
// it needs one. Only a channel failure (or an answer without a result word) fails here.
bool execute(Packet& p)
{
    // The sum is cut to 16 bits, so 65535 is followed by 0. The number is stamped once, before the
    // first attempt, and a retry after a reset repeats it.
    uint16_t seq = uint16_t(g_sequence.fetch_add(1) + 1);
    putU16le(p.req, 2, seq);

    // The lock is held until the function returns, so no other thread that takes it can slip a
    // request between the failure, the reset and the second attempt.
    std::recursive_mutex* lock = g_lock;
    std::unique_lock<std::recursive_mutex> guard;
    if (lock)
        guard = std::unique_lock<std::recursive_mutex>(*lock);

    int rc = 0;
    bool ok = exchangeOnce(p, &rc);
    if (!ok) {
        // Without a wish for a reset the failure is final; sending again on the same channel is
        // not tried.
        if (NexoNeedsReset(g_channel) == 0) {
            if (logOn(2))
                DebugLogPrint("ExecuteBlackboxRequest: NexoPacketExchange failed (%d)\n", rc);
            return false;
        }
        if (logOn(4))
            DebugLogPrint("ExecuteBlackboxRequest: Attempting to reset channel\n");
        int reset = NexoReset(g_channel, 0);
        if (reset != 0) {
            if (logOn(2))
                DebugLogPrint("ExecuteBlackboxRequest: NexoReset failed (%d)\n", reset);
            return false;
        }
        ok = exchangeOnce(p, &rc);
        if (!ok) {
            if (logOn(2))
                DebugLogPrint("ExecuteBlackboxRequest: NexoPacketExchange failed again (%d)\n", rc);
            return false;
        }
        if (logOn(8))
            DebugLogPrint("ExecuteBlackboxRequest: NexoPacketExchange worked after reset\n");
    }
    // A successful exchange is not enough: with fewer than 12 bytes the result word would read as
    // 0 and pass for success.
    if (p.length() < kMinResponse) {
        if (logOn(2))
            DebugLogPrint("ExecuteBlackboxRequest: Short response (%u bytes)\n",
                          unsigned(p.length()));
        return false;
    }
    return true;
}

// Sends the request and returns the controller's result word, logged under the caller's name.
int loggedResult(const char* name, Packet& p)
{
    // A failed exchange gives -1, and so would a result word of 0xFFFFFFFF; the caller cannot tell
    // the two apart.
    if (!execute(p))
        return -1;
    int r = p.result();
    if (logOn(6))
        DebugLogPrint("%s: Result = %d\n", name, r);
    return r;
}

// Logs the call, refuses a missing name and sends the request carrying it; false when the name
// was missing or the exchange failed.
bool sendNamed(const char* fn, Packet& p, size_t off, size_t fieldSize, const char* name)
{
    // The packet is made by the caller and stays with it, so after true the caller can read
    // further answer fields from it.
    if (logOn(6))
        DebugLogPrint("%s: Name = \"%s\"\n", fn, name ? name : "(null)");
    if (!name) {
        invalid(fn);
        return false;
    }
    p.putName(off, fieldSize, name);
    return execute(p);
}

// One operation serves classes, codes and fields; kind (1, 2 or 3) tells the controller which of
// them the list describes.
int describe(const char* name, uint32_t kind, uint32_t handle, int listSize, const void* list)
{
    if (logOn(6))
        DebugLogPrint("%s: Handle = %08X, Size = %d\n", name, handle, listSize);
    // A list longer than the request holds would be cut: refuse it whole.
    if (handle == 0 || !list || listSize <= 0 || listSize % int(kBlackboxDescriptorSize) != 0 ||
        size_t(listSize) > kMaxDescriptorList)
        return invalid(name);
    Packet p(kClassFeeders, 4);
    putU32le(p.req, kHandle, handle);
    putU32le(p.req, kDescKind, kind);
    putU32le(p.req, kDescSize, uint32_t(listSize));
    std::memcpy(p.req + kDescList, list, size_t(listSize));
    return loggedResult(name, p);
}

// Shared by the record functions, which differ in the operation number and in whether they pass an
// instance or field; those without one send 0.
int sendRecord(const char* name, uint32_t op, uint32_t handle, int instance, int field,
               const void* data, int size)
{
    if (logOn(6))
        DebugLogPrint("%s: Handle = %08X, Instance = %d, Field = %d, Size = %d\n", name, handle,
                      instance, field, size);
    // An empty record is valid and may come with null data. The negative test stands before the
    // cast to size_t, and handle 0 counts as no feeder.
    if (handle == 0 || size < 0 || size_t(size) > kBlackboxMaxRecord || instance < 0 || field < 0 ||
        (size > 0 && !data))
        return invalid(name);
    Packet p(kClassFeeders, op);
    putU32le(p.req, kHandle, handle);
    putU32le(p.req, kLogSize, uint32_t(size));
    putU32le(p.req, kLogInstance, uint32_t(instance));
    putU32le(p.req, kLogField, uint32_t(field));
    // memcpy must not be given a null pointer even for zero bytes, so an empty record skips it.
    if (size > 0)
        std::memcpy(p.req + kLogData, data, size_t(size));
    return loggedResult(name, p);
}

// A directory request whose answer the caller does not read: 0 when the exchange worked.
int dirRequest(const char* name, uint32_t op, int dirHandle, const char* dirName)
{
    if (logOn(6))
        DebugLogPrint("%s: Handle = %d, Name = \"%s\"\n", name, dirHandle, dirName ? dirName : "");
    Packet p(kClassFiles, op);
    // A name selects the name field and a null name the handle field, so callers must not pass on
    // a missing name by accident.
    if (dirName)
        p.putName(kDirName, kDirNameMax + 1, dirName);
    else
        putU32le(p.req, kDirHandle, uint32_t(dirHandle));
    // The result word is not looked at: a request the controller answered with an error still
    // gives 0.
    return execute(p) ? 0 : -1;
}

} // namespace

// The next request carries value + 1, so 65535 makes it go out as 0.
void SetBlackboxSequenceCounter(uint16_t value)
{
    g_sequence = value;
}

int InitBlackboxLibrary()
{
    // Only the step from 0 to 1 creates anything. If the channel cannot be created the count stays
    // at 1, and later calls return 0 without another attempt until terminate has brought the count
    // back to 0.
    if (g_initCount.fetch_add(1) == 0) {
        g_lock = new std::recursive_mutex;
        std::lock_guard<std::recursive_mutex> guard(*g_lock);
        int rc = NexoCreate(&g_channel, 0);
        if (rc == 0) {
            if (logOn(8))
                DebugLogPrint("InitBlackboxLibrary: Created channel\n");
        } else {
            g_channel = nullptr;
            if (logOn(2))
                DebugLogPrint("InitBlackboxLibrary: NexoCreate failed (%d)\n", rc);
        }
    }
    return g_channel ? 1 : 0;
}

void TerminateBlackboxLibrary()
{
    // fetch_sub returns the count from before the call. Without a matching init that is 0 or less,
    // and the subtraction is taken back so that the next init still starts from 0.
    int before = g_initCount.fetch_sub(1);
    if (before <= 0) {
        g_initCount.fetch_add(1);
        if (logOn(2))
            DebugLogPrint("TerminateBlackboxLibrary: Negative init count!\n");
        return;
    }
    if (before != 1)
        return;
    // Kept in a local because g_lock is cleared while the mutex is held. The mutex must outlive
    // the guard, which unlocks it at the end of the block, so it is deleted only after that.
    std::recursive_mutex* lock = g_lock;
    {
        std::lock_guard<std::recursive_mutex> guard(*lock);
        if (g_channel) {
            NexoClose(g_channel);
            g_channel = nullptr;
            if (logOn(8))
                DebugLogPrint("TerminateBlackboxLibrary: Channel closed\n");
        }
        g_lock = nullptr;
    }
    delete lock;
}

// --- feeders and records ---

int AllocateBlackboxClass(const char* name)
{
    if (logOn(6))
        DebugLogPrint("AllocateBlackboxClass: Name = \"%s\"\n", name ? name : "(null)");
    if (!name)
        return invalid("AllocateBlackboxClass");
    Packet p(kClassFeeders, 13);
    p.putName(kAllocName, kNameSize, name);
    return loggedResult("AllocateBlackboxClass", p);
}

namespace
{

// Serves both kinds of feeder. For a plain one the count is sent as 0; for an array one size is
// that of a single element and count must be positive.
int registerFeeder(const char* fn, const char* name, int cls, uint32_t flags, int size, int count,
                   bool array, uint32_t* handle)
{
    if (logOn(6))
        DebugLogPrint("%s: Name = \"%s\", Class = %d, Flags = 0x%X, Size = %d, Count = %d\n", fn,
                      name ? name : "(null)", cls, flags, size, count);
    if (!name || cls < 1 || cls > 255 || size <= 0 || !handle || (flags & kArrayFeederFlag) ||
        (array && count <= 0))
        return invalid(fn);
    Packet p(kClassFeeders, 1);
    p.putName(kFeederName, kNameSize, name);
    putU32le(p.req, kFeederClass, uint32_t(cls));
    putU32le(p.req, kFeederFlags, array ? flags | kArrayFeederFlag : flags);
    putU32le(p.req, kFeederSize, uint32_t(size));
    putU32le(p.req, kFeederCount, array ? uint32_t(count) : 0);
    // A failed exchange leaves *handle as the caller had it. After an answer it is written
    // whatever the result word says, and it is 0 if the answer was too short to carry one.
    if (!execute(p))
        return -1;
    *handle = p.u32(kRespHandle);
    int r = p.result();
    if (logOn(6))
        DebugLogPrint("%s: Result = %d, Handle = %08X\n", fn, r, *handle);
    return r;
}

} // namespace

int RegisterBlackboxFeeder(const char* name, int blackboxClass, uint32_t flags, int recordSize,
                           uint32_t* handle)
{
    return registerFeeder("RegisterBlackboxFeeder", name, blackboxClass, flags, recordSize, 0,
                          false, handle);
}

int RegisterBlackboxArrayFeeder(const char* name, int blackboxClass, uint32_t flags,
                                int elementSize, int count, uint32_t* handle)
{
    return registerFeeder("RegisterBlackboxArrayFeeder", name, blackboxClass, flags, elementSize,
                          count, true, handle);
}

int UnregisterBlackboxFeeder(uint32_t handle)
{
    if (logOn(6))
        DebugLogPrint("UnregisterBlackboxFeeder: Handle = %08X\n", handle);
    if (handle == 0)
        return invalid("UnregisterBlackboxFeeder");
    Packet p(kClassFeeders, 2);
    putU32le(p.req, kHandle, handle);
    return loggedResult("UnregisterBlackboxFeeder", p);
}

int SetBlackboxFeederCode(uint32_t handle, uint32_t code)
{
    if (logOn(6))
        DebugLogPrint("SetBlackboxFeederCode: Handle = %08X, Code = %u\n", handle, code);
    // A code has to fit in one byte, so 255 is the highest accepted.
    if (handle == 0 || code >= 256)
        return invalid("SetBlackboxFeederCode");
    Packet p(kClassFeeders, 3);
    putU32le(p.req, kHandle, handle);
    putU32le(p.req, kCodeKind, 2);
    putU32le(p.req, kCodeValue, code);
    return loggedResult("SetBlackboxFeederCode", p);
}

int DescribeBlackboxClass(uint32_t handle, int listSize, const void* list)
{
    return describe("DescribeBlackboxClass", 1, handle, listSize, list);
}

int DescribeBlackboxCode(uint32_t handle, int listSize, const void* list)
{
    return describe("DescribeBlackboxCode", 2, handle, listSize, list);
}

int DescribeBlackboxField(uint32_t handle, int listSize, const void* list)
{
    return describe("DescribeBlackboxField", 3, handle, listSize, list);
}

int SetBlackboxFilter(uint32_t handle, uint32_t filterType, int count, const uint32_t* values)
{
    if (logOn(6))
        DebugLogPrint("SetBlackboxFilter: Handle = %08X, Type = %u, Count = %d\n", handle,
                      filterType, count);
    // A count of 0 is allowed, with or without a values pointer, and sends an empty list; 246
    // values would no longer fit and are refused whole.
    if (handle == 0 || count < 0 || (count > 0 && !values) || size_t(count) > kMaxFilterValues)
        return invalid("SetBlackboxFilter");
    Packet p(kClassFeeders, 5);
    putU32le(p.req, kHandle, handle);
    putU32le(p.req, kFilterType, filterType);
    putU32le(p.req, kFilterCount, uint32_t(count));
    for (int i = 0; i < count; ++i)
        putU32le(p.req, kFilterValues + 4 * size_t(i), values[i]);
    return loggedResult("SetBlackboxFilter", p);
}

int LogBlackboxData(uint32_t handle, const void* data, int size)
{
    return sendRecord("LogBlackboxData", 6, handle, 0, 0, data, size);
}

int LogBlackboxText(uint32_t handle, const char* text)
{
    if (!text)
        return invalid("LogBlackboxText");
    // The NUL is sent as part of the record, so the longest text is 975 characters. The limit is
    // tested here, before the length is narrowed to int.
    size_t n = std::strlen(text) + 1;
    if (n > kBlackboxMaxRecord)
        return invalid("LogBlackboxText");
    return sendRecord("LogBlackboxText", 6, handle, 0, 0, text, int(n));
}

int LogBlackboxDataArray(uint32_t handle, const void* data, int size)
{
    return sendRecord("LogBlackboxDataArray", 7, handle, 0, 0, data, size);
}

int LogBlackboxDataInstance(uint32_t handle, int instance, const void* data, int size)
{
    return sendRecord("LogBlackboxDataInstance", 9, handle, instance, 0, data, size);
}

int LogBlackboxDataInstanceField(uint32_t handle, int instance, int field, const void* data,
                                 int size)
{
    // Operation 8 carries the field number; LogBlackboxDataInstance uses operation 9 and leaves
    // the field at 0.
    return sendRecord("LogBlackboxDataInstance", 8, handle, instance, field, data, size);
}

int LogBlackboxDataStatic(uint32_t handle, const void* data, int size)
{
    return sendRecord("LogBlackboxDataStatic", 11, handle, 0, 0, data, size);
}

// --- file store ---

int OpenBlackboxFile(const char* name, const char* mode)
{
    if (logOn(6))
        DebugLogPrint("OpenBlackboxFile: Name = \"%s\", Mode = \"%s\"\n", name ? name : "(null)",
                      mode ? mode : "(null)");
    if (!name || !mode)
        return invalid("OpenBlackboxFile");
    Packet p(kClassFiles, 1);
    p.putName(kFileName, kNameSize, name);
    p.putName(kFileMode, kFileModeSize, mode);
    if (!execute(p))
        return -1;
    int r = p.result();
    int fh = int(p.u32(kRespFileHandle));
    if (logOn(6))
        DebugLogPrint("OpenBlackboxFile: Result = %d, Handle = %d\n", r, fh);
    // The handle counts only with a result of 0; other results are all reported as -1.
    return r == 0 ? fh : -1;
}

int CloseBlackboxFile(int fileHandle)
{
    if (logOn(6))
        DebugLogPrint("CloseBlackboxFile: Handle = %d\n", fileHandle);
    Packet p(kClassFiles, 2);
    putU32le(p.req, kFileHandle, uint32_t(fileHandle));
    return execute(p) ? p.result() : -1;
}

int ReadBlackboxFile(int fileHandle, void* buffer, int length)
{
    if (logOn(6))
        DebugLogPrint("ReadBlackboxFile: Handle = %d, Length = %d\n", fileHandle, length);
    // The answer has 592 - 80 = 512 bytes of room for file data, the same as the largest chunk, so
    // longer reads must be split by the caller.
    if (!buffer || length < 0 || size_t(length) > kBlackboxFileChunk)
        return invalid("ReadBlackboxFile");
    Packet p(kClassFiles, 3);
    putU32le(p.req, kFileHandle, uint32_t(fileHandle));
    putU32le(p.req, kFileLength, uint32_t(length));
    if (!execute(p))
        return -1;
    // Never more than asked, nor more than the answer carried.
    size_t actual = p.u32(kRespFileLength);
    // Asked for 512 bytes, an answer that claims 300 but has a length of 280 carries 200 and
    // yields 200. The limit by the asked length also keeps the copy inside the response buffer.
    size_t carried = p.length() > kRespFileData ? p.length() - kRespFileData : 0;
    if (actual > size_t(length))
        actual = size_t(length);
    if (actual > carried)
        actual = carried;
    std::memcpy(buffer, p.resp + kRespFileData, actual);
    if (logOn(6))
        DebugLogPrint("ReadBlackboxFile: Result = %d\n", int(actual));
    return int(actual);
}

int WriteBlackboxFile(int fileHandle, const void* buffer, int length)
{
    if (logOn(6))
        DebugLogPrint("WriteBlackboxFile: Handle = %d, Length = %d\n", fileHandle, length);
    if (!buffer || length < 0)
        return invalid("WriteBlackboxFile");
    // A longer write is shortened, not refused, so the caller must go on from the returned count:
    // 1300 bytes take calls of 512, 512 and 276 if each is written in full.
    size_t n = size_t(length) > kBlackboxFileChunk ? kBlackboxFileChunk : size_t(length);
    Packet p(kClassFiles, 4);
    putU32le(p.req, kFileHandle, uint32_t(fileHandle));
    putU32le(p.req, kFileLength, uint32_t(n));
    std::memcpy(p.req + kFileData, buffer, n);
    if (!execute(p))
        return -1;
    size_t actual = p.u32(kRespFileLength);
    if (actual > n)
        actual = n;
    if (logOn(6))
        DebugLogPrint("WriteBlackboxFile: Result = %d\n", int(actual));
    return int(actual);
}

int SeekBlackboxFile(int fileHandle, int offset, int origin)
{
    if (logOn(6))
        DebugLogPrint("SeekBlackboxFile: Handle = %d, Offset = %d, Origin = %d\n", fileHandle,
                      offset, origin);
    // Origins 0 to 2 are accepted. The offset may be negative and is sent as its two's complement,
    // -1 as 0xFFFFFFFF.
    if (origin < 0 || origin >= 3)
        return invalid("SeekBlackboxFile");
    Packet p(kClassFiles, 5);
    putU32le(p.req, kFileHandle, uint32_t(fileHandle));
    putU32le(p.req, kFileSeekOffset, uint32_t(offset));
    putU32le(p.req, kFileSeekOrigin, uint32_t(origin));
    return execute(p) ? p.result() : -1;
}

int DeleteBlackboxFile(const char* name)
{
    Packet p(kClassFiles, 6);
    return sendNamed("DeleteBlackboxFile", p, kFileName, kNameSize, name) ? p.result() : -1;
}

int GetBlackboxFileSize(const char* name)
{
    Packet p(kClassFiles, 11);
    // The size field is read only after a result of 0, so an error is not taken for an empty file.
    if (!sendNamed("GetBlackboxFileSize", p, kFileName, kNameSize, name) || p.result() != 0)
        return -1;
    return int(p.u32(kRespFileSize));
}

int OpenBlackboxDir(const char* name)
{
    Packet p(kClassFiles, 7);
    if (!sendNamed("OpenBlackboxDir", p, kDirName, kDirNameMax + 1, name))
        return -1;
    return int(p.u32(kRespDirHandle));
}

int ReadBlackboxDir(int dirHandle, void* entry)
{
    if (logOn(6))
        DebugLogPrint("ReadBlackboxDir: Handle = %d\n", dirHandle);
    if (!entry)
        return invalid("ReadBlackboxDir");
    Packet p(kClassFiles, 8);
    putU32le(p.req, kDirHandle, uint32_t(dirHandle));
    if (!execute(p))
        return -1;
    // The response buffer was zero-filled: an entry cut short by the controller reads as zeros.
    std::memcpy(entry, p.resp + kRespDirEntry, kBlackboxDirEntrySize);
    // Kept apart from -1 so that a listing loop can tell its end from a failure. The caller's
    // entry has already been overwritten by then.
    if (p.u32(kRespDirHasEntry) == 0)
        return -3;
    return p.result();
}

int RewindBlackboxDir(int dirHandle)
{
    return dirRequest("RewindBlackboxDir", 12, dirHandle, nullptr);
}

int CloseBlackboxDir(int dirHandle)
{
    return dirRequest("CloseBlackboxDir", 9, dirHandle, nullptr);
}

int ChangeBlackboxDir(const char* name)
{
    // Refused here because dirRequest would take a null name as a request by handle and send
    // handle 0.
    if (!name)
        return invalid("ChangeBlackboxDir");
    return dirRequest("ChangeBlackboxDir", 10, 0, name);
}
