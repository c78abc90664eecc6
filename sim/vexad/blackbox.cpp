// The controller's black-box feeder service (service 17, command 0; never protected).
//
// Feeders are kept per handle with their descriptors and event code; every record logged is
// written to blackbox.log as "record handle=H code=C op=N size=S data=<hex>" so that tests can
// rebuild what the host sent, and appended to <log>/blackbox/code-<C>.bin.
// The file store keeps files in memory, flat (directories list every file).
// Settings: blackbox.refuse 1 answers every request with the refused result (and class 0 to an
// allocation); blackbox.refuse.op N refuses only the feeder requests of operation N (3 sets the
// code, 4 describes); blackbox.forget 1 makes the controller forget every feeder once, at the
// next field description (as a controller reset between two requests does);
// blackbox.file.readlie N reports N bytes more read than were sent.
#include "bytes.h"
#include "service.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vexad
{
namespace
{

// Size of the largest message in bytes. The offsets below count from the start of the request or
// reply, header included.
constexpr size_t kCapacity = 592;
constexpr size_t kClass = 8, kOp = 12, kMinRequest = 16;
constexpr size_t kRegName = 16, kNameSize = 32, kRegClass = 48, kRegFlags = 52, kRegSize = 56,
                 kRegCount = 60;
constexpr size_t kHandle = 16;
constexpr size_t kCodeValue = 28;
constexpr size_t kDescKind = 20, kDescSize = 24, kDescList = 28, kDescriptorSize = 96;
constexpr uint32_t kFieldKind = 3;
constexpr size_t kFilterType = 20, kFilterCount = 24, kFilterValues = 28;
constexpr size_t kLogSize = 20, kLogInstance = 24, kLogField = 28, kLogData = 32;
constexpr size_t kAllocName = 20;
constexpr size_t kResult = 8, kRespHandle = 12, kReplyPayload = 8;

constexpr uint32_t kClassFiles = 1, kClassFeeders = 2;
// Result for a malformed request (the host passes result words through).
constexpr uint32_t kBad = 22;

// What one registration leaves behind. The code stays 0 until operation 3 sets it, and records
// logged before that go out under code 0.
struct Feeder {
    std::string name;
    uint32_t cls = 0, flags = 0, size = 0, count = 0;
    uint32_t code = 0;
    std::map<uint32_t, std::vector<Bytes>> descriptors; // by kind
};

// Guards the feeder tables and the file store's tables further down. handleBlackbox takes it once
// per request; the functions it calls rely on that and must not lock it again, as the mutex is not
// recursive.
std::mutex g_mutex;
// Entries are not removed, even when the feeders are forgotten, so a name keeps its class number
// for the life of the process.
std::map<std::string, uint32_t> g_classes;
std::map<uint32_t, Feeder> g_feeders;
// Counts upward and does not go back when a feeder is removed, so a stale handle is answered as
// unknown instead of reaching a newer feeder.
uint32_t g_nextHandle = 0x1001;
bool g_forgotten = false;

// Reads a fixed-width text field: it ends at the first zero byte, or at the full width when there
// is none. The caller must have checked that size bytes are present.
std::string field(const uint8_t* p, size_t size)
{
    const char* s = reinterpret_cast<const char*>(p);
    const void* nul = std::memchr(s, 0, size);
    return std::string(s, nul ? static_cast<const char*>(nul) : s + size);
}

std::string hex(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The short reply used for feeder requests and for errors found before a file operation starts.
// Only a successful registration passes a handle; otherwise that word is 0.
Reply result(const Request& rq, uint32_t value, uint32_t handle = 0)
{
    Reply r = rq.reply(kReplyPayload);
    putU32le(r.bytes.data(), kResult, value);
    putU32le(r.bytes.data(), kRespHandle, handle);
    return r;
}

// The end is exclusive: has(rq, kHandle + 4) asks for 20 bytes, enough for the word at offset 16.
bool has(const Request& rq, size_t end)
{
    return rq.size >= end;
}

// Operations 13 and 1 come first because they carry no feeder handle. All the others must name a
// registered feeder before their own fields are looked at.
Reply feederOp(const Request& rq, uint32_t op)
{
    std::string n = std::to_string(op);
    // Here the result word carries the class itself, so 0 means failure, unlike in the other
    // feeder operations, where 0 means success.
    if (op == 13) {
        if (!has(rq, kAllocName + kNameSize))
            return result(rq, 0);
        std::string name = field(rq.data + kAllocName, kNameSize);
        auto it = g_classes.find(name);
        uint32_t cls;
        if (it != g_classes.end()) {
            cls = it->second;
        } else if (g_classes.size() < 255) {
            // Classes run from 1 to 255: the first name gets 1, the 255th gets 255, and a further
            // new name gets 0. Names already known still get their number when the table is full.
            cls = uint32_t(g_classes.size() + 1);
            g_classes[name] = cls;
        } else {
            cls = 0;
        }
        serviceLog("blackbox", "allocate name=" + name + " class=" + std::to_string(cls));
        return result(rq, cls);
    }
    if (op == 1) {
        if (!has(rq, kRegCount + 4))
            return result(rq, kBad);
        Feeder f;
        f.name = field(rq.data + kRegName, kNameSize);
        f.cls = getU32le(rq.data, kRegClass);
        f.flags = getU32le(rq.data, kRegFlags);
        f.size = getU32le(rq.data, kRegSize);
        f.count = getU32le(rq.data, kRegCount);
        // Logged before the values are checked, so a rejected registration shows up in the log as
        // well.
        serviceLog("blackbox", "register name=" + f.name + " class=" + std::to_string(f.cls) +
                                   " flags=" + std::to_string(f.flags) + " size=" +
                                   std::to_string(f.size) + " count=" + std::to_string(f.count));
        if (f.cls < 1 || f.cls > 255 || f.size == 0)
            return result(rq, kBad);
        uint32_t h = g_nextHandle++;
        g_feeders[h] = f;
        return result(rq, 0, h);
    }
    if (!has(rq, kHandle + 4))
        return result(rq, kBad);
    // This stands before the lookup so that the triggering request itself meets an unknown handle,
    // as it would after a reset. The flag keeps it to one time, letting the host register again
    // and carry on.
    if (op == 4 && has(rq, kDescKind + 4) && getU32le(rq.data, kDescKind) == kFieldKind &&
        settingInt("blackbox.forget", 0) && !g_forgotten) {
        g_forgotten = true;
        g_feeders.clear();
        serviceLog("blackbox", "forgot every feeder");
    }
    uint32_t h = getU32le(rq.data, kHandle);
    auto it = g_feeders.find(h);
    std::string hs = " handle=" + std::to_string(h);
    if (it == g_feeders.end()) {
        serviceLog("blackbox", "op=" + n + hs + " unknown handle");
        return result(rq, peer::kBlackboxResultUnknownHandle);
    }
    // The reference points into the map, so it must not be used once operation 2 has erased the
    // entry.
    Feeder& f = it->second;
    switch (op) {
    case 2:
        serviceLog("blackbox", "unregister" + hs);
        g_feeders.erase(it);
        return result(rq, 0);
    case 3:
        if (!has(rq, kCodeValue + 4))
            return result(rq, kBad);
        f.code = getU32le(rq.data, kCodeValue);
        serviceLog("blackbox", "setcode" + hs + " code=" + std::to_string(f.code));
        return result(rq, 0);
    case 4: {
        if (!has(rq, kDescList))
            return result(rq, kBad);
        uint32_t kind = getU32le(rq.data, kDescKind);
        uint32_t size = getU32le(rq.data, kDescSize);
        serviceLog("blackbox", "describe" + hs + " kind=" + std::to_string(kind) +
                                   " size=" + std::to_string(size));
        // The size counts bytes, not descriptors, and must be a whole multiple of 96. Two
        // descriptors give 192, and with the list starting at 28 the request must hold at least
        // 220 bytes.
        if (size == 0 || size % kDescriptorSize || kDescList + size > rq.size)
            return result(rq, kBad);
        // Repeated requests add to the list of that kind instead of replacing it. For a size of
        // 192 the copies start at offsets 28 and 124.
        for (size_t o = 0; o < size; o += kDescriptorSize)
            f.descriptors[kind].emplace_back(rq.data + kDescList + o,
                                             rq.data + kDescList + o + kDescriptorSize);
        return result(rq, 0);
    }
    case 5: {
        if (!has(rq, kFilterValues))
            return result(rq, kBad);
        uint32_t count = getU32le(rq.data, kFilterCount);
        serviceLog("blackbox", "filter" + hs +
                                   " type=" + std::to_string(getU32le(rq.data, kFilterType)) +
                                   " count=" + std::to_string(count));
        // Widened to 64 bits because a count of 0x40000000 times 4 would wrap to 0 in 32 bits and
        // pass the check. The values are checked for length only, not stored.
        if (kFilterValues + uint64_t(count) * 4 > rq.size)
            return result(rq, kBad);
        return result(rq, 0);
    }
    // These operations share one layout and are handled alike; the operation number only appears
    // in the log line.
    case 6:
    case 7:
    case 8:
    case 9:
    case 11: {
        if (!has(rq, kLogData))
            return result(rq, kBad);
        uint32_t size = getU32le(rq.data, kLogSize);
        if (kLogData + uint64_t(size) > rq.size) {
            serviceLog("blackbox", "record" + hs + " size=" + std::to_string(size) + " too long");
            return result(rq, kBad);
        }
        const uint8_t* d = rq.data + kLogData;
        serviceLog("blackbox", "record" + hs + " code=" + std::to_string(f.code) + " op=" + n +
                                   " instance=" + std::to_string(getU32le(rq.data, kLogInstance)) +
                                   " field=" + std::to_string(getU32le(rq.data, kLogField)) +
                                   " size=" + std::to_string(size) + " data=" + hex(d, size));
        std::string dir = logDir() + "/blackbox";
        ::mkdir(dir.c_str(), 0755);
        // Appending collects the records of every feeder with the same code in one file, in order
        // of arrival. mkdir's result is ignored because the directory usually exists already.
        std::ofstream out(dir + "/code-" + std::to_string(f.code) + ".bin",
                          std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(d), std::streamsize(size));
        return result(rq, 0);
    }
    }
    serviceLog("blackbox", "op=" + n + hs + " unsupported");
    return result(rq, kBad);
}

// --- file store ---

constexpr size_t kFHandle = 20, kFName = 24, kFMode = 60, kFModeSize = 8, kFLength = 68,
                 kFSeekOffset = 72, kFSeekOrigin = 76, kFData = 80;
constexpr size_t kDName = 16, kDNameSize = 40, kDHandle = 80;
constexpr size_t kRFLength = 16, kRFHandle = 20, kRFSize = 68, kRFData = 80, kRDHandle = 80,
                 kRDHasEntry = 84, kRDEntry = 88, kDirEntrySize = 72;
// The largest read or write in one request. Read data starts at offset 80 of the reply, and 80 +
// 512 is 592, exactly kCapacity; raising one means raising the other.
constexpr size_t kFileChunk = 512;
constexpr uint32_t kNoSuchFile = 2;

// Holds the name, not a reference to the contents, so deleting a file leaves no open handle
// pointing at freed memory.
struct OpenFile {
    std::string name;
    size_t pos = 0;
};
std::map<std::string, Bytes> g_files;
std::map<uint32_t, OpenFile> g_open;
std::map<uint32_t, size_t> g_dirs; // handle -> next entry
// Files and directories draw from the same counter, so a handle is not valid in both tables.
uint32_t g_nextFile = 1;

Reply fileReply(const Request& rq, uint32_t value)
{
    // The whole response buffer: room for a read's data and a directory entry.
    Reply r = rq.reply(kCapacity - peer::kNexoHeaderSize);
    putU32le(r.bytes.data(), kResult, value);
    return r;
}

Reply fileOp(const Request& rq, uint32_t op)
{
    if (!has(rq, kFData))
        return result(rq, kBad);
    std::string on = " op=" + std::to_string(op);
    uint32_t fh = getU32le(rq.data, kFHandle);
    // Looked up before the operation is known; only operations 2 to 5 use it, and each tests for
    // the end first.
    auto file = g_open.find(fh);
    switch (op) {
    case 1: {
        std::string name = field(rq.data + kFName, kNameSize);
        std::string mode = field(rq.data + kFMode, kFModeSize);
        serviceLog("blackbox", "file open name=" + name + " mode=" + mode);
        // A mode with 'r' needs an existing file. Any other mode creates a missing one, and 'w'
        // also empties one that exists.
        if (name.empty() || (mode.find('r') != std::string::npos && !g_files.count(name)))
            return fileReply(rq, kNoSuchFile);
        if (mode.find('w') != std::string::npos)
            g_files[name].clear();
        else
            g_files[name];
        uint32_t h = g_nextFile++;
        // With 'a' the position is set to the end once, at opening: a file of 10 bytes starts at
        // 10. Later writes follow the handle's own position.
        g_open[h] = OpenFile{name, mode.find('a') != std::string::npos ? g_files[name].size() : 0};
        Reply r = fileReply(rq, 0);
        putU32le(r.bytes.data(), kRFHandle, h);
        return r;
    }
    case 2:
        serviceLog("blackbox", "file close handle=" + std::to_string(fh));
        if (file == g_open.end())
            return fileReply(rq, peer::kBlackboxResultUnknownHandle);
        g_open.erase(file);
        return fileReply(rq, 0);
    case 3:
    case 4: {
        uint32_t len = getU32le(rq.data, kFLength);
        serviceLog("blackbox", std::string("file ") + (op == 3 ? "read" : "write") + " handle=" +
                                   std::to_string(fh) + " length=" + std::to_string(len));
        if (file == g_open.end())
            return fileReply(rq, peer::kBlackboxResultUnknownHandle);
        // The limit is tested first, so len is at most 512 by the time it is added to the offset.
        if (len > kFileChunk || (op == 4 && kFData + len > rq.size))
            return fileReply(rq, kBad);
        Bytes& data = g_files[file->second.name];
        size_t& pos = file->second.pos;
        Reply r = fileReply(rq, 0);
        size_t n = len;
        if (op == 3) {
            // A position at or past the end reads nothing. A file of 700 bytes read in chunks of
            // 512 yields 512, then 188, then 0.
            n = pos < data.size() ? std::min<size_t>(len, data.size() - pos) : 0;
            std::memcpy(r.bytes.data() + kRFData, data.data() + pos, n);
            // Only the reported length is altered by the setting; the data copied and the step of
            // the position keep the true count.
            putU32le(r.bytes.data(), kRFLength,
                     uint32_t(n + size_t(settingInt("blackbox.file.readlie", 0))));
        } else {
            // A seek may have left the position past the end. With 10 bytes stored and the
            // position at 20, writing 5 makes the file 25 bytes long.
            if (data.size() < pos + n)
                data.resize(pos + n);
            std::memcpy(data.data() + pos, rq.data + kFData, n);
            putU32le(r.bytes.data(), kRFLength, uint32_t(n));
        }
        pos += n;
        return r;
    }
    case 5: {
        // Seek returns the new position in the result word, where 0 is a valid answer, so failures
        // are reported as -1 and not with the usual codes.
        if (file == g_open.end())
            return fileReply(rq, uint32_t(-1));
        // Converted through int32_t to keep the sign: 0xFFFFFFFC becomes -4, which with origin 2
        // and a file of 10 bytes gives position 6.
        long off = long(int32_t(getU32le(rq.data, kFSeekOffset)));
        uint32_t origin = getU32le(rq.data, kFSeekOrigin);
        long base = origin == 0   ? 0
                    : origin == 1 ? long(file->second.pos)
                                  : long(g_files[file->second.name].size());
        // An origin above 2 was given the file's end as its base just above, but is turned down
        // here before the position changes. Positions beyond the end are allowed.
        if (origin > 2 || base + off < 0)
            return fileReply(rq, uint32_t(-1));
        file->second.pos = size_t(base + off);
        return fileReply(rq, uint32_t(file->second.pos));
    }
    case 6:
    case 11: {
        std::string name = field(rq.data + kFName, kNameSize);
        serviceLog("blackbox",
                   std::string("file ") + (op == 6 ? "delete" : "size") + " name=" + name);
        auto it = g_files.find(name);
        if (it == g_files.end())
            return fileReply(rq, kNoSuchFile);
        Reply r = fileReply(rq, 0);
        if (op == 11)
            putU32le(r.bytes.data(), kRFSize, uint32_t(it->second.size()));
        else
            g_files.erase(it);
        return r;
    }
    case 7: {
        // The name is only logged, since the store is flat and each directory handle walks the
        // same list of files.
        serviceLog("blackbox", "dir open name=" + field(rq.data + kDName, kDNameSize));
        uint32_t h = g_nextFile++;
        g_dirs[h] = 0;
        Reply r = fileReply(rq, 0);
        putU32le(r.bytes.data(), kRDHandle, h);
        return r;
    }
    case 8:
    case 9:
    case 12: {
        uint32_t dh = getU32le(rq.data, kDHandle);
        auto d = g_dirs.find(dh);
        if (d == g_dirs.end())
            return fileReply(rq, peer::kBlackboxResultUnknownHandle);
        // Operation 9 closes and 12 rewinds; only 8 goes on to fetch an entry. After the erase the
        // iterator is dead, so nothing past this may use it for operation 9.
        if (op == 9)
            g_dirs.erase(d);
        if (op == 12)
            d->second = 0;
        if (op != 8)
            return fileReply(rq, 0);
        Reply r = fileReply(rq, 0);
        auto it = g_files.begin();
        // The stored number is an index into the files in name order. It is capped because files
        // may have been deleted since the last call, leaving fewer than the index.
        std::advance(it, long(std::min(d->second, g_files.size())));
        if (it != g_files.end()) {
            ++d->second;
            uint8_t* e = r.bytes.data() + kRDEntry;
            // The length goes into byte 7 and the text starts at byte 8. Capped at 63, the name
            // ends by byte 70 of the 72-byte entry.
            size_t n = std::min(it->first.size(), kDirEntrySize - 9);
            e[7] = uint8_t(n);
            std::memcpy(e + 8, it->first.data(), n);
            putU32le(r.bytes.data(), kRDHasEntry, 1);
        }
        return r;
    }
    // No current directory is kept, so this succeeds for any name and changes nothing.
    case 10:
        serviceLog("blackbox", "dir change name=" + field(rq.data + kDName, kDNameSize));
        return fileReply(rq, 0);
    }
    serviceLog("blackbox", "file" + on + " unsupported");
    return fileReply(rq, kBad);
}

Reply handleBlackbox(const Request& rq)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Sixteen bytes cover the class at 8 and the operation at 12, the two words needed to choose a
    // handler.
    if (!has(rq, kMinRequest)) {
        serviceLog("blackbox", "short request size=" + std::to_string(rq.size));
        return result(rq, kBad);
    }
    uint32_t cls = getU32le(rq.data, kClass);
    uint32_t op = getU32le(rq.data, kOp);
    if (settingInt("blackbox.refuse", 0)) {
        serviceLog("blackbox",
                   "refused class=" + std::to_string(cls) + " op=" + std::to_string(op));
        // An allocation is refused with 0 because its result word is read as a class; the refusal
        // code would look like an allocated one.
        return result(rq, cls == kClassFeeders && op == 13 ? 0 : peer::kBlackboxResultRefused);
    }
    if (cls == kClassFeeders && op == uint32_t(settingInt("blackbox.refuse.op", 0))) {
        serviceLog("blackbox",
                   "refused class=" + std::to_string(cls) + " op=" + std::to_string(op));
        return result(rq, peer::kBlackboxResultRefused);
    }
    if (cls == kClassFeeders)
        return feederOp(rq, op);
    if (cls == kClassFiles)
        return fileOp(rq, op);
    serviceLog("blackbox",
               "class=" + std::to_string(cls) + " op=" + std::to_string(op) + " unknown class");
    return result(rq, peer::kBlackboxResultRefused);
}

// Constructed during static initialisation, so no function here has to be called to register the
// handler.
const ServiceRegistrar reg({
    {peer::kNexoServiceBlackbox, 0, kCapacity, "blackbox", &handleBlackbox},
});

} // namespace
} // namespace vexad
