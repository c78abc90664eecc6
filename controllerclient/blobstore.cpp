/*
 * Stores, reads, lists and deletes named blobs on the management controller and carries Redfish
 * requests to it. Each operation clears a command's request, fills it at fixed offsets, executes
 * it on the caller's channel and maps the controller's status to a result code. Data larger than
 * one chunk is moved by repeating the command with a growing offset. Redfish builds on the other
 * operations: a long request, and a long answer, travel through temporary blobs with random keys,
 * which it deletes afterwards.
 */
#include "blobstore.h"

#include "bytebuffer.h"
#include "debuglog.h"
#include "lebytes.h"
#include "libstring.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

using namespace lebytes;

namespace Vexa
{
namespace BLOB
{

namespace
{

// BLOB request (command 0x011C).
constexpr size_t kOp = 8, kNs = 12, kKey = 28;
// The info record has the 368 bytes from 60 up to the If-None-Match text at 428, so a longer
// record would run into that text.
constexpr size_t kCreateInfo = 60, kCreateIfNoneMatch = 428;
constexpr size_t kWriteIfMatch = 60, kWriteOffset = 124, kWriteLength = 128, kWriteNewETag = 132,
                 kWriteData = 196;
constexpr size_t kReadOffset = 60, kReadLength = 64, kReadIfMatch = 68;
constexpr size_t kDelIfMatch = 60;
// Redfish carriage request.
constexpr size_t kRfFlag = 12, kRfNs = 16, kRfRespKey = 32, kRfLength = 64, kRfInline = 68,
                 kRfReqNs = 68, kRfReqKey = 84;
// Used for the Redfish command alone; the other operations pass a timeout of 0 to Execute.
constexpr int kRedfishTimeoutMs = 60000;
// BLOB responses.
constexpr size_t kInfoLength = 12, kInfoRecordAt = 16, kReadCount = 12, kReadData = 16;
constexpr size_t kRfRespFlag = 12, kRfRespLength = 16, kRfRespText = 20;
// List request and response (command 0x0108).
constexpr size_t kListOp = 8, kListMagic = 10, kListNs = 16, kListSeparator = 28, kListIndex = 32;
constexpr uint16_t kListMagicValue = 25;
// Goes out low byte first as "/" and a zero byte, the same character at which List splits the
// answer.
constexpr uint16_t kListSeparatorValue = 0x002F;
constexpr size_t kListCount = 40, kListText = 44;
constexpr uint32_t kListMore = 1;
constexpr uint32_t kListPleaseRepeat = 101;
constexpr int kListRepeatDelayMs = 2500;
// A list that keeps saying "more" must still end, and what its pages hold is bounded too
// (each page can be full): entries and their texts together at most the BLOB read cap.
constexpr int kListMaxPages = 65536;
// Atomic because SetListByteLimit may change it while another thread is listing.
std::atomic<uint64_t> g_listByteLimit{kMaxReadSize};

// Info record fields.
constexpr size_t kInfoFormat = 0, kInfoType = 4, kInfoEncoding = 68, kInfoETag = 100,
                 kInfoCreator = 164, kInfoOther = 228;

// The values are sent as the operation byte, counting up from OpCreate = 1 to OpRedfish = 7, so
// the order of the names must not change.
enum Op : uint8_t { OpCreate = 1, OpWrite, OpGetInfo, OpRead, OpDelete, OpFinalize, OpRedfish };

bool logOn(int level)
{
    return DebugLogEnabled(level);
}

// Copies a text into a field, cut to leave room for its NUL.
void putText(uint8_t* p, size_t off, size_t fieldSize, const char* text)
{
    if (!text)
        return;
    size_t n = std::strlen(text);
    if (n > fieldSize - 1)
        n = fieldSize - 1;
    std::memcpy(p + off, text, n);
}

void getText(const uint8_t* p, size_t off, char* out, size_t fieldSize)
{
    // The whole field is copied and its last byte overwritten, so a text that fills the field
    // without a NUL loses its last character but always ends.
    std::memcpy(out, p + off, fieldSize);
    out[fieldSize - 1] = '\0';
}

bool empty(const char* s)
{
    return !s || !*s;
}

const char* orEmpty(const char* s)
{
    return s ? s : "";
}

// Header filled by Execute; the payload zeroed and the names set.
void prepare(ZARK::CMD::BLOB& cmd, Op op, const char* ns, const char* key)
{
    // Clearing matters where one command object is used for several chunks: otherwise a short last
    // chunk would still carry bytes of the one before it.
    cmd.ClearRequest();
    cmd.request[kOp] = op;
    putText(cmd.request, kNs, kNamespaceSize, ns);
    putText(cmd.request, kKey, kKeySize, key);
}

// The BLOB result of an executed command, logged under the operation's name on failure.
uint32_t resultOf(const ZARK::COMMAND& cmd, const char* name)
{
    // After a transport failure there is no valid answer, so the command status is not consulted.
    if (cmd.transportError != 0) {
        ZARK::LogCommandFailure(name, cmd);
        return kFailed;
    }
    if (cmd.commandStatus != 0)
        ZARK::LogCommandFailure(name, cmd);
    return MapStatus(cmd.commandStatus);
}

uint32_t refuse(const char* name, const char* why)
{
    if (logOn(2))
        DebugLogPrint("%s: %s\n", name, why);
    return kFailed;
}

uint32_t execute(Channel* holder, ZARK::COMMAND& cmd, const char* name, int timeoutMs = 0)
{
    cmd.Execute(holder, timeoutMs);
    return resultOf(cmd, name);
}

bool badNames(Channel* holder, const char* ns, const char* key)
{
    return !holder || empty(ns) || empty(key);
}

void appendEntry(ByteBuffer* list, const char* text, size_t n)
{
    // The old length is where the new entry starts. The data pointer is read only after Resize,
    // since growing may move the buffer. Lists grow by whole entries here, so the buffer can be
    // indexed as an array of LibString.
    uint64_t at = list->length;
    list->Resize(at + sizeof(LibString));
    LibString* s = new (list->data + at) LibString();
    s->AssignBytes(text, n);
}

} // namespace

uint32_t MapStatus(uint32_t st)
{
    // Statuses 100 and 101 have codes of their own and those from 200 lose the offset: 204 becomes
    // 4. Others pass unchanged, so 0 stays 0.
    if (st == 100)
        return 1;
    if (st == 101)
        return 6;
    if (st >= 200)
        return st - 200;
    return st;
}

void PackInfo(const InfoRecord& info, uint8_t* out)
{
    // Zeroing first gives each text its NUL and keeps stray memory out of the record that is sent.
    std::memset(out, 0, kInfoRecordSize);
    putU32le(out, kInfoFormat, info.format);
    putText(out, kInfoType, sizeof info.contentType, info.contentType);
    putText(out, kInfoEncoding, sizeof info.contentEncoding, info.contentEncoding);
    putText(out, kInfoETag, sizeof info.etag, info.etag);
    putText(out, kInfoCreator, sizeof info.creator, info.creator);
    putText(out, kInfoOther, sizeof info.other, info.other);
}

void UnpackInfo(const uint8_t* in, InfoRecord* info)
{
    info->format = getU32le(in, kInfoFormat);
    getText(in, kInfoType, info->contentType, sizeof info->contentType);
    getText(in, kInfoEncoding, info->contentEncoding, sizeof info->contentEncoding);
    getText(in, kInfoETag, info->etag, sizeof info->etag);
    getText(in, kInfoCreator, info->creator, sizeof info->creator);
    getText(in, kInfoOther, info->other, sizeof info->other);
}

bool RandomKey(char key[kKeySize])
{
    // Rejection sampling keeps the 26 letters equally likely.
    constexpr uint8_t kLimit = 26 * 9;
    // Bytes of 234 and above are dropped. As 256 is 9 * 26 + 22, using them would make the letters
    // A to V come up more often than W to Z.
    size_t filled = 0;
    uint8_t pool[64];
    // The rounds are limited, so a source that keeps giving unusable bytes ends in false instead
    // of an endless loop.
    for (int rounds = 0; filled < kKeySize - 1 && rounds < 16; ++rounds) {
        ssize_t got = getrandom(pool, sizeof pool, 0);
        if (got <= 0) {
            // The device file is the fallback when getrandom gives nothing; if it fails too, no
            // key is made.
            int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            got = ::read(fd, pool, sizeof pool);
            ::close(fd);
            if (got <= 0)
                return false;
        }
        for (ssize_t i = 0; i < got && filled < kKeySize - 1; ++i)
            if (pool[i] < kLimit)
                key[filled++] = char('A' + pool[i] % 26);
    }
    key[filled] = '\0';
    return filled == kKeySize - 1;
}

uint32_t Create(Channel* holder, const char* ns, const char* key, const InfoRecord* info,
                const char* ifNoneMatch)
{
    static const char* const kName = "Vexa::BLOB::Create";
    if (logOn(10))
        DebugLogPrint("%s: %s:%s (ifNoneMatch = \"%s\")\n", kName, orEmpty(ns), orEmpty(key),
                      orEmpty(ifNoneMatch));
    if (badNames(holder, ns, key))
        return kInvalidArgument;
    ZARK::CMD::BLOB cmd;
    prepare(cmd, OpCreate, ns, key);
    // Without info a default record is sent. A null ifNoneMatch leaves its field zeroed.
    PackInfo(info ? *info : InfoRecord(), cmd.request + kCreateInfo);
    putText(cmd.request, kCreateIfNoneMatch, kETagSize, ifNoneMatch);
    return execute(holder, cmd, kName);
}

uint32_t Write(Channel* holder, const char* ns, const char* key, const void* data,
               size_t dataLength, const char* ifMatch, const char* newETag)
{
    static const char* const kName = "Vexa::BLOB::Write";
    if (logOn(10))
        DebugLogPrint("%s: %s:%s (%lu bytes, ifMatch = \"%s\", newETag = \"%s\")\n", kName,
                      orEmpty(ns), orEmpty(key), static_cast<unsigned long>(dataLength),
                      orEmpty(ifMatch), orEmpty(newETag));
    if (badNames(holder, ns, key) || !data)
        return kInvalidArgument;
    // Offsets travel as 32-bit numbers.
    if (dataLength > 0xFFFFFFFFull)
        return refuse(kName, "Data too large");
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    ZARK::CMD::BLOB cmd;
    // Each turn sends one complete request with its own offset and length. With a dataLength of 0
    // the loop does not run, so nothing is sent and the result is kOk.
    for (size_t off = 0; off < dataLength;) {
        size_t n = dataLength - off < kChunkMax ? dataLength - off : kChunkMax;
        prepare(cmd, OpWrite, ns, key);
        putText(cmd.request, kWriteIfMatch, kETagSize, ifMatch);
        putU32le(cmd.request, kWriteOffset, uint32_t(off));
        putU32le(cmd.request, kWriteLength, uint32_t(n));
        // A missing new ETag is sent as 0xFF bytes and not as an empty text; the last byte stays 0
        // from the clearing in prepare.
        if (empty(newETag))
            std::memset(cmd.request + kWriteNewETag, 0xFF, kETagSize - 1);
        else
            putText(cmd.request, kWriteNewETag, kETagSize, newETag);
        std::memcpy(cmd.request + kWriteData, bytes + off, n);
        uint32_t r = execute(holder, cmd, kName);
        // Stops at the first failed chunk. Chunks sent before it are not taken back, so after an
        // error the blob may hold part of the data.
        if (r != kOk)
            return r;
        off += n;
    }
    return kOk;
}

namespace
{

// Finalize and Delete have the same request layout and differ only in the operation byte, so both
// use the If-Match offset named for deleting.
uint32_t simpleOp(Op op, const char* name, Channel* holder, const char* ns, const char* key,
                  const char* ifMatch)
{
    if (logOn(10))
        DebugLogPrint("%s: %s:%s (ifMatch = \"%s\")\n", name, orEmpty(ns), orEmpty(key),
                      orEmpty(ifMatch));
    if (badNames(holder, ns, key))
        return kInvalidArgument;
    ZARK::CMD::BLOB cmd;
    prepare(cmd, op, ns, key);
    putText(cmd.request, kDelIfMatch, kETagSize, ifMatch);
    return execute(holder, cmd, name);
}

} // namespace

uint32_t Finalize(Channel* holder, const char* ns, const char* key, const char* ifMatch)
{
    return simpleOp(OpFinalize, "Vexa::BLOB::Finalize", holder, ns, key, ifMatch);
}

uint32_t Delete(Channel* holder, const char* ns, const char* key, const char* ifMatch)
{
    return simpleOp(OpDelete, "Vexa::BLOB::Delete", holder, ns, key, ifMatch);
}

uint32_t GetInfo(Channel* holder, const char* ns, const char* key, InfoRecord* info,
                 uint32_t* dataLength)
{
    static const char* const kName = "Vexa::BLOB::GetInfo";
    if (logOn(10))
        DebugLogPrint("%s: %s:%s\n", kName, orEmpty(ns), orEmpty(key));
    if (badNames(holder, ns, key))
        return kInvalidArgument;
    // Either output may be null, but a call without both would have nothing to deliver.
    if (!info && !dataLength)
        return refuse(kName, "Invalid parameter: no output");
    ZARK::CMD::BLOB cmd;
    prepare(cmd, OpGetInfo, ns, key);
    uint32_t r = execute(holder, cmd, kName);
    if (r != kOk)
        return r;
    size_t got = cmd.ResponseLength();
    // The record is required only when the caller wants it: for the length alone 16 bytes of
    // answer are enough.
    if (got < kInfoRecordAt + (info ? kInfoRecordSize : 0))
        return refuse(kName, "Short response");
    uint32_t len = getU32le(cmd.response, kInfoLength);
    if (info) {
        UnpackInfo(cmd.response + kInfoRecordAt, info);
        if (logOn(10))
            DebugLogPrint("%s: ETag = \"%s\"\n", kName, info->etag);
    }
    if (dataLength)
        *dataLength = len;
    if (logOn(10))
        DebugLogPrint("Vexa::BLOB::GetInfo: DataLength = %ul\n", len);
    return kOk;
}

uint32_t Read(Channel* holder, const char* ns, const char* key, ByteBuffer* out, InfoRecord* info,
              const char* ifMatch)
{
    static const char* const kName = "Vexa::BLOB::Read";
    if (logOn(10))
        DebugLogPrint("%s: %s:%s (ifMatch = \"%s\")\n", kName, orEmpty(ns), orEmpty(key),
                      orEmpty(ifMatch));
    if (badNames(holder, ns, key) || !out)
        return kInvalidArgument;
    // The length is asked once, before the first chunk, and fixes both the buffer size and the end
    // of the loop.
    uint32_t length = 0;
    uint32_t r = GetInfo(holder, ns, key, info, &length);
    if (r != kOk)
        return r;
    // An empty blob needs no read command, and a chunk of 0 bytes would be refused below.
    if (length == 0) {
        out->Clear();
        return kOk;
    }
    if (length > kMaxReadSize)
        return refuse(kName, "BLOB too large");
    out->ResizeZeroFilled(length, true);

    ZARK::CMD::BLOB cmd;
    for (uint32_t off = 0; off < length;) {
        // The controller may send less than asked: if 100 bytes are wanted and 60 come, the next
        // turn asks for the remaining 40.
        uint32_t want = length - off < kChunkMax ? length - off : uint32_t(kChunkMax);
        prepare(cmd, OpRead, ns, key);
        putU32le(cmd.request, kReadOffset, off);
        putU32le(cmd.request, kReadLength, want);
        putText(cmd.request, kReadIfMatch, kETagSize, ifMatch);
        r = execute(holder, cmd, kName);
        if (r != kOk)
            return r;
        size_t got = cmd.ResponseLength();
        // The count is read only if the answer reaches to the data; a shorter answer counts as 0
        // bytes and fails.
        uint32_t count = got >= kReadData ? getU32le(cmd.response, kReadCount) : 0;
        // No bytes before the end would loop for ever; more than asked would overflow.
        if (got < kReadData || count == 0 || count > want || kReadData + count > got) {
            if (logOn(2))
                DebugLogPrint("%s: Bad chunk (asked %u, count %u, response %lu bytes)\n", kName,
                              want, count, static_cast<unsigned long>(got));
            return kFailed;
        }
        std::memcpy(out->data + off, cmd.response + kReadData, count);
        off += count;
    }
    if (logOn(10))
        DebugLogPrint("Vexa::BLOB::Read: Read %lu bytes\n", static_cast<unsigned long>(length));
    return kOk;
}

size_t ListCount(const ByteBuffer& list)
{
    return size_t(list.length / sizeof(LibString));
}

// There is no range check: i must be below ListCount. The text belongs to the list, so the pointer
// must not be used after ReleaseList.
const char* ListEntry(const ByteBuffer& list, size_t i)
{
    const LibString* s = reinterpret_cast<const LibString*>(list.data) + i;
    return s->data;
}

void ReleaseList(ByteBuffer* list)
{
    // Each entry releases its own text before the array goes; clearing the buffer alone would
    // leave the texts behind.
    LibString* s = reinterpret_cast<LibString*>(list->data);
    for (size_t i = 0, n = ListCount(*list); i < n; ++i)
        s[i].Release();
    list->Clear();
}

uint32_t List(Channel* holder, const char* ns, ByteBuffer* list)
{
    static const char* const kName = "Vexa::BLOB::List";
    if (logOn(10))
        DebugLogPrint("%s: %s\n", kName, orEmpty(ns));
    if (!holder || empty(ns) || !list)
        return kInvalidArgument;
    // Whatever the buffer holds is treated as entries, so the caller must pass an empty one or one
    // filled by an earlier List.
    ReleaseList(list);
    // A failed list hands back nothing: what earlier pages filled in is released.
    struct ReleaseOnFailure {
        // Runs on each return after this point; only the return that sets done first keeps the
        // entries.
        ByteBuffer* list;
        bool done = false;
        ~ReleaseOnFailure()
        {
            if (!done)
                ReleaseList(list);
        }
    } guard{list};
    // Read once, so a change of the limit does not affect a listing already under way.
    const uint64_t limit = g_listByteLimit.load();
    uint64_t held = 0;

    ZARK::CMD::LegacyBLOB cmd;
    uint32_t index = 0;
    bool mayRepeat = true;
    for (int pages = 0; pages < kListMaxPages; ++pages) {
        cmd.ClearRequest();
        cmd.request[kListOp] = 7;
        putU16le(cmd.request, kListMagic, kListMagicValue);
        putText(cmd.request, kListNs, kListNamespaceSize, ns);
        putU16le(cmd.request, kListSeparator, kListSeparatorValue);
        putU32le(cmd.request, kListIndex, index);
        cmd.Execute(holder);
        uint32_t st = cmd.commandStatus;
        // The request to repeat is honoured once per listing, with the same index. The page
        // counter steps back because no page was received. A second such status goes to resultOf,
        // which turns 101 into 6.
        if (cmd.transportError == 0 && st == kListPleaseRepeat && mayRepeat) {
            mayRepeat = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(kListRepeatDelayMs));
            --pages;
            continue;
        }
        if (cmd.transportError != 0 || (st != 0 && st != kListMore))
            return resultOf(cmd, kName);

        size_t got = cmd.ResponseLength();
        if (got < kListText)
            return refuse(kName, "Short response");
        // Tells how far the index moves for the next page. The entries themselves come from
        // splitting the text, not from this count.
        uint32_t count = getU32le(cmd.response, kListCount);
        // The text ends at its NUL or at the end of what arrived.
        const char* text = reinterpret_cast<const char*>(cmd.response + kListText);
        const void* nul = std::memchr(text, 0, got - kListText);
        const char* end = nul ? static_cast<const char*>(nul) : text + (got - kListText);
        for (const char* p = text; p < end;) {
            // "a/b" and "a/b/" both give two entries, since nothing is left after the last
            // separator; "a//b" gives an empty entry in the middle.
            const char* sep = static_cast<const char*>(std::memchr(p, '/', size_t(end - p)));
            const char* stop = sep ? sep : end;
            // An entry is charged with its LibString, its text and a NUL, so even empty entries
            // use up the limit. "abc" costs sizeof(LibString) + 4. The test comes before the entry
            // is added.
            held += sizeof(LibString) + uint64_t(stop - p) + 1;
            if (held > limit)
                return refuse(kName, "List too large");
            appendEntry(list, p, size_t(stop - p));
            p = sep ? sep + 1 : end;
        }
        if (st == 0) {
            guard.done = true;
            return kOk;
        }
        // With a count of 0 the index would not move and the same page would be asked for again.
        if (count == 0)
            return refuse(kName, "More pages announced without entries");
        index += count;
    }
    return refuse(kName, "Too many pages");
}

uint64_t SetListByteLimit(uint64_t bytes)
{
    // Returns the limit that was in force, so a caller can put it back.
    return g_listByteLimit.exchange(bytes);
}

uint32_t Redfish(Channel* holder, const char* request, size_t requestLength, ByteBuffer* out)
{
    static const char* const kName = "Vexa::BLOB::Redfish";
    if (!holder || !request || requestLength == 0 || !out)
        return kInvalidArgument;
    out->Clear();

    char respKey[kKeySize];
    char reqKey[kKeySize] = "";
    // Chosen in every case, because only the answer shows whether the controller used the response
    // blob.
    if (!RandomKey(respKey))
        return refuse(kName, "No random source for the BLOB keys");

    ZARK::CMD::BLOB cmd;
    cmd.ClearRequest();
    cmd.request[kOp] = OpRedfish;
    putText(cmd.request, kRfNs, kNamespaceSize, kVolatileNamespace);
    putText(cmd.request, kRfRespKey, kKeySize, respKey);

    bool requestBlob = false;
    uint32_t result = kOk;
    // A request that fits in one chunk travels inside the command; a longer one is stored first
    // and the command names its blob.
    if (requestLength <= kChunkMax) {
        putU32le(cmd.request, kRfFlag, 0);
        putU32le(cmd.request, kRfLength, uint32_t(requestLength));
        std::memcpy(cmd.request + kRfInline, request, requestLength);
    } else {
        if (!RandomKey(reqKey))
            return refuse(kName, "No random source for the BLOB keys");
        if (logOn(10))
            DebugLogPrint("Vexa::BLOB::Redfish: Creating request data BLOB: %s\n", reqKey);
        // If the blob cannot be created there is nothing to clean up yet, so the function can
        // return at once.
        result = Create(holder, kVolatileNamespace, reqKey, nullptr, nullptr);
        if (result != kOk) {
            if (logOn(2))
                DebugLogPrint("Vexa::BLOB::Redfish: Can't create request data BLOB\n");
            return result;
        }
        requestBlob = true;
        // A failed write does not return, because the blob now exists. The result skips the
        // command below and control still reaches the deletion at the end.
        result =
            Write(holder, kVolatileNamespace, reqKey, request, requestLength, nullptr, nullptr);
        if (result != kOk && logOn(2))
            DebugLogPrint("Vexa::BLOB::Redfish: Can't write request data BLOB\n");
        putU32le(cmd.request, kRfFlag, 1);
        putText(cmd.request, kRfReqNs, kNamespaceSize, kVolatileNamespace);
        putText(cmd.request, kRfReqKey, kKeySize, reqKey);
    }

    bool deleteResponse = false;
    if (result == kOk) {
        if (logOn(10))
            DebugLogPrint("Vexa::BLOB::Redfish: Sending request to Vexa\n");
        result = execute(holder, cmd, kName, kRedfishTimeoutMs);
        // Once the exchange worked, a response blob may exist even if the command reported an
        // error, so its deletion is attempted. After a transport failure it is not.
        deleteResponse = cmd.transportError == 0;
        if (result == kOk) {
            size_t got = cmd.ResponseLength();
            // An answer too short for the flag is treated as inline, where the length check then
            // refuses it.
            uint32_t inBlob = got >= kRfRespFlag + 4 ? getU32le(cmd.response, kRfRespFlag) : 0;
            if (inBlob) {
                result = Read(holder, kVolatileNamespace, respKey, out, nullptr, nullptr);
                if (result != kOk) {
                    if (logOn(2))
                        DebugLogPrint("Vexa::BLOB::Redfish: Can't read response data BLOB\n");
                    // Read may stop halfway with the buffer already at full size, so it is emptied
                    // to keep a partial answer from the caller.
                    out->Clear();
                }
            } else {
                // An inline answer leaves no response blob to delete.
                deleteResponse = false;
                uint32_t n = got >= kRfRespText ? getU32le(cmd.response, kRfRespLength) : 0;
                // The answer must fit its room and have arrived whole.
                if (got < kRfRespText || n > kRedfishInlineMax || kRfRespText + n > got) {
                    result = refuse(kName, "Invalid inline response length");
                } else {
                    out->Assign(cmd.response + kRfRespText, n);
                }
            }
            if (result == kOk && logOn(10))
                DebugLogPrint("Vexa::BLOB::Redfish: Received %lu byte response\n",
                              static_cast<unsigned long>(out->length));
        }
    }

    // The deletions run on the same channel and may change its last error. It is saved and put
    // back so that the caller sees the state left by the request itself. A failed deletion is only
    // logged and does not change the result.
    int lastError = holder->lastError;
    if (requestBlob && Delete(holder, kVolatileNamespace, reqKey, nullptr) != kOk && logOn(2))
        DebugLogPrint("Vexa::BLOB::Redfish: Can't delete request data BLOB\n");
    if (deleteResponse && Delete(holder, kVolatileNamespace, respKey, nullptr) != kOk && logOn(2))
        DebugLogPrint("Vexa::BLOB::Redfish: Can't delete response data BLOB\n");
    holder->lastError = lastError;
    return result;
}

} // namespace BLOB
} // namespace Vexa
