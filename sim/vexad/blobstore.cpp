// The controller's BLOB store (command 0x011C, list by command 0x0108) and the carriage of
// Redfish requests through it (operation 7).
//
// Settings (profile or control socket):
//   blob.status.<op>   answer this status instead of doing the operation; <op> is create,
//                      write, getinfo, read, delete, finalize, redfish or list
//   blob.read.fault    "zero": a read answers 0 bytes; "more": it reports one byte more than
//                      asked (and sends it)
//   blob.list.pagesize entries per list page (default 32)
//   blob.getinfo.length data length reported by get-info instead of the real one
//   blob.redfish.lie   bytes added to the inline answer length beyond what is sent
//   blob.redfish.answer file holding the whole HTTP answer (default <state>/redfish/answer;
//                      when missing a fixed "200 OK" with "{}")
// Controls: "blob.list.repeat N" answers the next N list requests with "please repeat";
// "blob.clear" empties the store; "blob.put NS KEY FILE" stores the file's bytes as the
// finalized BLOB KEY of namespace NS (replacing one of that name).
// Log (blob.log): one line per request; the last carried HTTP request is kept in
// <log>/redfish.request.
#include "blobstore.h"
#include "bytes.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace vexad
{
namespace
{

constexpr uint16_t kBlobCommand = 0x011C;
constexpr uint16_t kListCommand = 0x0108;
// Largest answer either command may give: it is registered below as the response capacity that
// nodeWrite checks, and it bounds a list page.
constexpr size_t kCapacity = 4096;

// Request fields.
constexpr size_t kOp = 8, kNs = 12, kNsSize = 16, kKey = 28, kKeySize = 32;
constexpr size_t kInfoSize = 368, kETagSize = 64;
// The fields lie back to back: the 368-byte info record at 60 ends at 428, where If-None-Match
// starts, so a create request needs at least 492 bytes.
constexpr size_t kCreateInfo = 60, kCreateIfNoneMatch = 428;
constexpr size_t kWriteIfMatch = 60, kWriteOffset = 124, kWriteLength = 128, kWriteNewETag = 132,
                 kWriteData = 196;
constexpr size_t kReadOffset = 60, kReadLength = 64, kReadIfMatch = 68;
constexpr size_t kDelIfMatch = 60;
// Most data bytes in one write, one read or one inline Redfish request; a longer length is
// refused, not cut.
constexpr size_t kChunkMax = 3820;
// Redfish carriage request.
constexpr size_t kRfFlag = 12, kRfNs = 16, kRfRespKey = 32, kRfLength = 64, kRfInline = 68,
                 kRfReqNs = 68, kRfReqKey = 84;
// Responses.
constexpr size_t kStatus = 8, kInfoLength = 12, kInfoRecord = 16, kReadCount = 12, kReadData = 16;
constexpr size_t kRfRespFlag = 12, kRfRespLength = 16, kRfRespText = 20;
// Info record: the ETag text field.
constexpr size_t kInfoETag = 100;
// List.
constexpr size_t kListOp = 8, kListNs = 16, kListNsSize = 12, kListIndex = 32,
                 kListRequestSize = 36;
constexpr size_t kListCount = 40, kListText = 44;

// The values are the operation byte of the request and also the index into kOpNames. handleBlob
// checks the range Create to Redfish before it indexes, so a new operation needs the enum, the
// names and that check extended together.
enum Op { Create = 1, Write = 2, GetInfo = 3, Read = 4, Delete = 5, Finalize = 6, Redfish = 7 };
const char* const kOpNames[] = {"",     "create", "write",    "getinfo",
                                "read", "delete", "finalize", "redfish"};

// Once the BLOB is made its ETag lives in etag alone. Writes leave the copy inside info as it
// came, so GetInfo lays etag over the record before sending it.
struct Blob {
    Bytes data;
    uint8_t info[kInfoSize] = {};
    std::string etag;
    bool finalized = false;
};

// Guards the store, the repeat count, the ETag counter and the handler below. It is not recursive:
// find, nextETag and redfish expect it to be held already.
std::mutex g_mutex;
std::map<std::string, std::map<std::string, Blob>> g_store;
long g_repeatList = 0;
unsigned long g_etagCounter = 0;
RedfishHandler g_redfish;

// Takes the text up to the first NUL, or all size bytes when there is none, so a name that fills
// its field doesn't run into the next one. The caller must have checked that the request holds the
// field.
std::string field(const uint8_t* p, size_t size)
{
    const char* s = reinterpret_cast<const char*>(p);
    const void* nul = std::memchr(s, 0, size);
    return std::string(s, nul ? static_cast<const char*>(nul) : s + size);
}

// payload counts the bytes after the packet header, so callers subtract kNexoHeaderSize from the
// end offset they need.
Reply withStatus(const Request& rq, size_t payload, uint32_t st)
{
    Reply r = rq.reply(payload);
    putU32le(r.bytes.data(), kStatus, st);
    return r;
}

Reply statusOnly(const Request& rq, uint32_t st)
{
    return withStatus(rq, 8, st);
}

// 0 when ifMatch is empty or names the BLOB's current ETag.
bool etagMatches(const Blob& b, const uint8_t* ifMatch)
{
    // An empty If-Match sets no condition; otherwise the text must equal the current ETag exactly.
    std::string want = field(ifMatch, kETagSize);
    return want.empty() || want == b.etag;
}

// Caller holds the lock. The counter is raised first, so the first tag is 00000001, and
// controlClear doesn't restart it.
std::string nextETag()
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lX", ++g_etagCounter);
    return buf;
}

// Used when no handler is set, and called without the store lock. The file is read on each call,
// so a changed one shows up in the next answer.
Bytes fixedAnswer(int, const Bytes&)
{
    std::string path = setting("blob.redfish.answer", stateDir() + "/redfish/answer");
    std::ifstream in(path, std::ios::binary);
    if (in)
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    static const char kPage[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    return Bytes(kPage, kPage + sizeof kPage - 1);
}

// Caller holds the lock. The pointer survives the insertion of other BLOBs, as map nodes don't
// move, but not the erase of this one. Looking up with find instead of [] keeps a request for an
// unknown name from creating it.
Blob* find(const std::string& ns, const std::string& key)
{
    auto n = g_store.find(ns);
    if (n == g_store.end())
        return nullptr;
    auto k = n->second.find(key);
    return k == n->second.end() ? nullptr : &k->second;
}

// Called with the store locked; the lock is let go while the handler answers, so that a slow
// REST answer does not hold up the store (and the handler may use it).
Reply redfish(const Request& rq, std::unique_lock<std::mutex>& lock)
{
    if (rq.size < kRfInline) {
        serviceLog("blob", "redfish bad request size=" + std::to_string(rq.size));
        return statusOnly(rq, peer::kBlobStatusBadRequest);
    }
    uint32_t byBlob = getU32le(rq.data, kRfFlag);
    std::string respKey = field(rq.data + kRfRespKey, kKeySize);
    Bytes http;
    std::string line = "redfish";
    if (byBlob == 0) {
        uint32_t len = getU32le(rq.data, kRfLength);
        // len is checked against the chunk limit and then against the bytes that came: of a
        // 100-byte request, at most 32 can be inline text.
        if (len == 0 || len > kChunkMax || kRfInline + len > rq.size) {
            serviceLog("blob", "redfish bad inline length=" + std::to_string(len));
            return statusOnly(rq, peer::kBlobStatusBadRequest);
        }
        http.assign(rq.data + kRfInline, rq.data + kRfInline + len);
        line += " inline=" + std::to_string(len);
    } else {
        // The two names lie where the inline text would start and end at byte 116.
        if (rq.size < kRfReqKey + kKeySize)
            return statusOnly(rq, peer::kBlobStatusBadRequest);
        std::string ns = field(rq.data + kRfReqNs, kNsSize);
        std::string key = field(rq.data + kRfReqKey, kKeySize);
        Blob* b = find(ns, key);
        line += " blob=" + ns + "/" + key;
        if (!b) {
            serviceLog("blob", line + " missing");
            return statusOnly(rq, peer::kBlobStatusNotFound);
        }
        // A copy, because b may be erased or replaced once the lock is released for the handler.
        http = b->data;
        line += " length=" + std::to_string(http.size());
    }
    {
        std::ofstream out(logDir() + "/redfish.request", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(http.data()), std::streamsize(http.size()));
    }
    // Copied under the lock, so setRedfishHandler can swap the handler while this one still runs.
    RedfishHandler handler = g_redfish;
    lock.unlock();
    Bytes answer = handler ? handler(rq.node, http) : fixedAnswer(rq.node, http);
    lock.lock();
    uint32_t room = (rq.flags & peer::kNexoFlagProtected) ? peer::kBlobRedfishInlineRoomProtected
                                                          : peer::kBlobRedfishInlineRoom;
    if (answer.size() <= room) {
        Reply r = withStatus(rq, kRfRespText + answer.size() - peer::kNexoHeaderSize, 0);
        putU32le(r.bytes.data(), kRfRespFlag, 0);
        putU32le(r.bytes.data(), kRfRespLength,
                 uint32_t(answer.size() + size_t(settingInt("blob.redfish.lie", 0))));
        std::copy(answer.begin(), answer.end(), r.bytes.begin() + kRfRespText);
        serviceLog("blob", line + " answer=inline:" + std::to_string(answer.size()));
        return r;
    }
    // The response key is needed only for an answer too long for the inline room; a request
    // without one succeeds when its answer fits.
    if (respKey.empty()) {
        serviceLog("blob", line + " no response key");
        return statusOnly(rq, peer::kBlobStatusBadRequest);
    }
    std::string ns = field(rq.data + kRfNs, kNsSize);
    Blob& b = g_store[ns][respKey];
    // A fresh Blob drops the data and info of an earlier answer under this key. Unlike Create,
    // using a key again is no error here.
    b = Blob();
    b.data = std::move(answer);
    b.etag = nextETag();
    serviceLog("blob",
               line + " answer=blob:" + ns + "/" + respKey + ":" + std::to_string(b.data.size()));
    Reply r = withStatus(rq, kRfRespText - peer::kNexoHeaderSize, 0);
    putU32le(r.bytes.data(), kRfRespFlag, 1);
    return r;
}

Reply handleBlob(const Request& rq)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    // Namespace and key end at byte 60, so this check covers the operation byte and both names.
    // Fields past that are checked by the operation that reads them.
    if (rq.size < kKey + kKeySize) {
        serviceLog("blob", "bad request size=" + std::to_string(rq.size));
        return statusOnly(rq, peer::kBlobStatusBadRequest);
    }
    uint8_t op = rq.data[kOp];
    if (op < Create || op > Redfish) {
        serviceLog("blob", "bad operation " + std::to_string(op));
        return statusOnly(rq, peer::kBlobStatusBadRequest);
    }
    // A forced status is answered before the store is looked at, so nothing changes and the names
    // aren't checked.
    std::string forced = setting(std::string("blob.status.") + kOpNames[op]);
    if (!forced.empty()) {
        serviceLog("blob", std::string(kOpNames[op]) + " forced status " + forced);
        return statusOnly(rq, uint32_t(std::stoul(forced)));
    }
    // Operation 7 has its own layout, with the namespace at 16 instead of 12, so it must branch
    // off before the names are read.
    if (op == Redfish)
        return redfish(rq, lock);

    std::string ns = field(rq.data + kNs, kNsSize);
    std::string key = field(rq.data + kKey, kKeySize);
    std::string line = std::string(kOpNames[op]) + " " + ns + " " + key;
    if (ns.empty() || key.empty()) {
        serviceLog("blob", line + " empty name");
        return statusOnly(rq, peer::kBlobStatusBadRequest);
    }
    Blob* b = find(ns, key);

    switch (op) {
    case Create: {
        if (rq.size < kCreateIfNoneMatch + kETagSize)
            return statusOnly(rq, peer::kBlobStatusBadRequest);
        // The If-None-Match text is only logged: an existing key is refused whatever it says.
        serviceLog("blob", line + " ifNoneMatch=" + field(rq.data + kCreateIfNoneMatch, kETagSize));
        if (b)
            return statusOnly(rq, peer::kBlobStatusExists);
        Blob& nb = g_store[ns][key];
        std::memcpy(nb.info, rq.data + kCreateInfo, kInfoSize);
        // The first ETag comes from the host's own info record; data stays empty until the first
        // write.
        nb.etag = field(nb.info + kInfoETag, kETagSize);
        return statusOnly(rq, 0);
    }
    case Write: {
        if (rq.size < kWriteData)
            return statusOnly(rq, peer::kBlobStatusBadRequest);
        uint32_t off = getU32le(rq.data, kWriteOffset);
        uint32_t len = getU32le(rq.data, kWriteLength);
        serviceLog("blob",
                   line + " offset=" + std::to_string(off) + " length=" + std::to_string(len));
        if (len > kChunkMax || kWriteData + len > rq.size)
            return statusOnly(rq, peer::kBlobStatusBadRequest);
        if (!b)
            return statusOnly(rq, peer::kBlobStatusNotFound);
        if (!etagMatches(*b, rq.data + kWriteIfMatch))
            return statusOnly(rq, peer::kBlobStatusETagMismatch);
        // Added in 64 bits: offset 0xFFFFFFFF with length 1 would wrap to 0 in 32 bits and pass.
        if (uint64_t(off) + len > peer::kBlobMaxSize)
            return statusOnly(rq, peer::kBlobStatusTooLarge);
        // The BLOB only grows. A write past the end fills the gap with zeros: 10 bytes at offset
        // 100 of an empty BLOB make 110 bytes, the first 100 of them zero.
        if (b->data.size() < off + len)
            b->data.resize(off + len);
        std::memcpy(b->data.data() + off, rq.data + kWriteData, len);
        const uint8_t* ne = rq.data + kWriteNewETag;
        // A field that starts with NUL, or is 0xFF in its first 63 bytes, carries no tag, and one
        // is made. The reply holds only a status, so the host learns a made tag through GetInfo.
        bool given = !(ne[0] == 0 ||
                       std::all_of(ne, ne + kETagSize - 1, [](uint8_t c) { return c == 0xFF; }));
        b->etag = given ? field(ne, kETagSize) : nextETag();
        return statusOnly(rq, 0);
    }
    case GetInfo: {
        serviceLog("blob", line);
        if (!b)
            return statusOnly(rq, peer::kBlobStatusNotFound);
        Reply r = withStatus(rq, kInfoRecord + kInfoSize - peer::kNexoHeaderSize, 0);
        // Only the reported length can be overridden; reads still go by the real size.
        putU32le(r.bytes.data(), kInfoLength,
                 uint32_t(settingInt("blob.getinfo.length", long(b->data.size()))));
        uint8_t* info = r.bytes.data() + kInfoRecord;
        std::memcpy(info, b->info, kInfoSize);
        // Cleared whole, so nothing of a longer old tag shows behind the current one. At most 63
        // bytes are copied, which keeps a closing NUL.
        std::memset(info + kInfoETag, 0, kETagSize);
        std::memcpy(info + kInfoETag, b->etag.data(), std::min(b->etag.size(), kETagSize - 1));
        return r;
    }
    case Read: {
        if (rq.size < kReadIfMatch + kETagSize)
            return statusOnly(rq, peer::kBlobStatusBadRequest);
        uint32_t off = getU32le(rq.data, kReadOffset);
        uint32_t want = getU32le(rq.data, kReadLength);
        serviceLog("blob",
                   line + " offset=" + std::to_string(off) + " length=" + std::to_string(want));
        if (want > kChunkMax)
            return statusOnly(rq, peer::kBlobStatusBadRequest);
        if (!b)
            return statusOnly(rq, peer::kBlobStatusNotFound);
        if (!etagMatches(*b, rq.data + kReadIfMatch))
            return statusOnly(rq, peer::kBlobStatusETagMismatch);
        // An offset at or past the end is no error but gives 0 bytes. Otherwise the read is cut at
        // the end: offset 80, length 50 of a 100-byte BLOB gives 20.
        size_t n = off < b->data.size() ? std::min<size_t>(want, b->data.size() - off) : 0;
        std::string fault = setting("blob.read.fault");
        // n is what the store can give, sent is what the reply reports; they differ only under a
        // fault. With "more" and a length of 50, sent is 51 even when n is 20.
        size_t sent = n;
        if (fault == "zero")
            sent = 0;
        else if (fault == "more")
            sent = std::min<size_t>(want + 1, kCapacity - kReadData);
        Reply r = withStatus(rq, kReadData + sent - peer::kNexoHeaderSize, 0);
        putU32le(r.bytes.data(), kReadCount, uint32_t(sent));
        if (sent)
            std::memcpy(r.bytes.data() + kReadData, b->data.data() + off, std::min(n, sent));
        return r;
    }
    case Delete:
    case Finalize: {
        serviceLog("blob", line);
        if (!b)
            return statusOnly(rq, peer::kBlobStatusNotFound);
        if (rq.size < kDelIfMatch + kETagSize || !etagMatches(*b, rq.data + kDelIfMatch))
            return statusOnly(rq, peer::kBlobStatusETagMismatch);
        // Both operations share the checks above. After the erase b points to nothing, so no later
        // line may use it.
        if (op == Finalize)
            b->finalized = true;
        else
            g_store[ns].erase(key);
        return statusOnly(rq, 0);
    }
    }
    // Each case above returns, and Redfish has left earlier. An operation added to the enum
    // without a case would end here.
    return statusOnly(rq, peer::kBlobStatusBadRequest);
}

Reply handleList(const Request& rq)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (rq.size < kListRequestSize || rq.data[kListOp] != 7) {
        serviceLog("blob", "list bad request size=" + std::to_string(rq.size));
        return statusOnly(rq, peer::kBlobStatusBadRequest);
    }
    std::string ns = field(rq.data + kListNs, kListNsSize);
    uint32_t index = getU32le(rq.data, kListIndex);
    serviceLog("blob", "list " + ns + " index=" + std::to_string(index));
    // Comes before the repeat count, so a forced status doesn't use up one of the repeats.
    std::string forced = setting("blob.status.list");
    if (!forced.empty())
        return statusOnly(rq, uint32_t(std::stoul(forced)));
    if (g_repeatList > 0) {
        --g_repeatList;
        return statusOnly(rq, peer::kBlobStatusPleaseRepeat);
    }
    // At least 1: with a page of 0 each answer would report more keys and give none.
    size_t page = size_t(std::max(1L, settingInt("blob.list.pagesize", 32)));
    std::vector<std::string> keys;
    auto n = g_store.find(ns);
    // Keys come in map order, so the request's index counts sorted names, and pages fit together
    // as long as the namespace doesn't change between them. An unknown namespace gives an empty
    // list with status 0.
    if (n != g_store.end())
        for (const auto& kv : n->second)
            keys.push_back(kv.first);

    std::string text;
    uint32_t count = 0;
    size_t i = index;
    const size_t room = kCapacity - kListText - 1; // the text's NUL must fit
    for (; i < keys.size() && count < page; ++i) {
        // A key goes in whole, with its '/', or waits for the next page.
        if (text.size() + keys[i].size() + 1 > room)
            break;
        text += keys[i];
        text += '/';
        ++count;
    }
    // With a page size of 2, keys a, b and c come as "a/b/" with kBlobListMore, then as "c" at
    // index 2. The separator left on the first page lets the host simply join the texts.
    bool more = i < keys.size();
    if (!more && !text.empty())
        text.pop_back(); // the last page ends without a separator
    Reply r = withStatus(rq, kListText + text.size() + 1 - peer::kNexoHeaderSize,
                         more ? peer::kBlobListMore : 0);
    putU32le(r.bytes.data(), kListCount, count);
    std::memcpy(r.bytes.data() + kListText, text.data(), text.size());
    return r;
}

std::string controlRepeat(const std::string& args)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_repeatList = args.empty() ? 1 : std::stol(args);
    return "ok";
}

std::string controlClear(const std::string&)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Only the BLOBs go; the repeat count and the Redfish handler stay.
    g_store.clear();
    return "ok";
}

std::string controlPut(const std::string& args)
{
    std::istringstream in(args);
    std::string ns, key, path, extra;
    // A fourth word is refused, so the path can't hold blanks. Names must be shorter than their
    // request fields: at most 15 and 31 characters.
    if (!(in >> ns >> key >> path) || (in >> extra) || ns.size() >= kNsSize ||
        key.size() >= kKeySize)
        return "error: usage blob.put NS KEY FILE";
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return "error: cannot read " + path;
    // Read before the lock is taken, so a large file doesn't hold up requests.
    Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::lock_guard<std::mutex> lock(g_mutex);
    Blob& b = g_store[ns][key];
    b = Blob();
    b.data = std::move(data);
    b.etag = nextETag();
    b.finalized = true;
    return "ok";
}

// Registered while the program's static objects are set up, so no other code has to name these
// handlers.
const ServiceRegistrar reg({
    {peer::kNexoServiceZark, kBlobCommand, kCapacity, "blob", &handleBlob},
    {peer::kNexoServiceZark, kListCommand, kCapacity, "bloblist", &handleList},
});

struct Controls {
    Controls()
    {
        registerControl("blob.list.repeat", &controlRepeat);
        registerControl("blob.clear", &controlClear);
        registerControl("blob.put", &controlPut);
    }
} const g_controls;

} // namespace

void setRedfishHandler(RedfishHandler handler)
{
    // An empty handler brings fixedAnswer back. A request already being answered finishes with the
    // old handler.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_redfish = std::move(handler);
}

} // namespace vexad
