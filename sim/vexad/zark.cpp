// Controller commands of service 0: the status query from a configurable controller profile,
// the liveness query, the pass string and the component repository download.
//
// Settings (profile or control socket):
//   zark.model, zark.generation, zark.fw.major, zark.fw.minor, zark.fw.date (date word,
//   0 = no date), zark.security, zark.status.length (73..100 bytes), zark.status.result,
//   zark.passstring, zark.repo (folder served by the download; default <state>/repo),
//   zark.oem.empty (empty chunks answered before the data), zark.oem.chunklie (chunk length
//   reported beyond the bytes sent).
#include "bytes.h"
#include "service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace vexad
{
namespace
{

constexpr uint16_t kGetStatus = 0x0002;
constexpr uint16_t kLegacyFlash = 0x0050;
constexpr uint16_t kGetPellocInfo = 0x0124;
constexpr uint16_t kGetOem = 0x0129;

// The capacities are sizes of whole replies, header included; handlers subtract the header size to
// get the payload.
constexpr size_t kStatusCapacity = 100;
// The security byte at offset 72 is the last one handleGetStatus fills, so 73 bytes is the
// shortest reply that holds them all.
constexpr size_t kStatusMinSize = 73;
constexpr size_t kFlashCapacity = 189;
constexpr size_t kPellocCapacity = 24;
constexpr size_t kOemCapacity = 2088;

constexpr size_t kStatusOffset = 8;
constexpr size_t kStMinor = 16, kStMajor = 17, kStDateWord = 20, kStModel = 68, kStGeneration = 71,
                 kStSecurity = 72;

constexpr size_t kFlashSubOp = 8, kFlashText = 66;

// The name field ends the request: 24 + 128 = 152 bytes.
constexpr size_t kOemSubOp = 8, kOemFileOffset = 16, kOemName = 24, kOemNameSize = 128,
                 kOemRequestSize = 152;
// A full chunk takes 40 + 2048 = 2088 bytes, exactly kOemCapacity.
constexpr size_t kOemChunkLength = 24, kOemChunkData = 40, kOemChunkMax = 2048;
constexpr uint32_t kOemRepoTransfer = 7;

// Guards g_emptyServed, which lives on between requests.
std::mutex g_mutex;
long g_emptyServed = 0;

// Base of all replies here: payload excludes the header, while the offsets written into the bytes
// count from the start of the message.
Reply status(const Request& rq, size_t payload, uint32_t value)
{
    Reply r = rq.reply(payload);
    putU32le(r.bytes.data(), kStatusOffset, value);
    return r;
}

Reply handleGetStatus(const Request& rq)
{
    // The clamp keeps every fixed offset below inside the reply, whatever length is configured: 10
    // becomes 73 and 500 becomes 100.
    size_t len = size_t(std::clamp(settingInt("zark.status.length", long(kStatusCapacity)),
                                   long(kStatusMinSize), long(kStatusCapacity)));
    Reply r =
        status(rq, len - peer::kNexoHeaderSize, uint32_t(settingInt("zark.status.result", 0)));
    uint8_t* p = r.bytes.data();
    // Each setting is cut to the width of its field, so a major version of 258 goes out as 2.
    p[kStMinor] = uint8_t(settingInt("zark.fw.minor", 72));
    p[kStMajor] = uint8_t(settingInt("zark.fw.major", 2));
    putU16le(p, kStDateWord, uint16_t(settingInt("zark.fw.date", 0)));
    p[kStModel] = uint8_t(settingInt("zark.model", 7));
    p[kStGeneration] = uint8_t(settingInt("zark.generation", 5));
    p[kStSecurity] = uint8_t(settingInt("zark.security", 0));
    serviceLog("zark", "getstatus");
    return r;
}

Reply handlePelloc(const Request& rq)
{
    serviceLog("zark", "pelloc");
    return status(rq, kPellocCapacity - peer::kNexoHeaderSize, 0);
}

Reply handleLegacyFlash(const Request& rq)
{
    // The size test comes first so that the four bytes of the sub-operation are there to be read.
    if (rq.size < kFlashSubOp + 4 || getU32le(rq.data, kFlashSubOp) != 4)
        return status(rq, 8, 1);
    std::string text = setting("zark.passstring", "");
    // Leaves room for one byte after the text: 189 - 66 - 1 allows at most 122 characters, and
    // longer strings are cut.
    text.resize(std::min(text.size(), kFlashCapacity - kFlashText - 1));
    Reply r = status(rq, kFlashText + text.size() + 1 - peer::kNexoHeaderSize, 0);
    std::memcpy(r.bytes.data() + kFlashText, text.data(), text.size());
    serviceLog("zark", "legacyflash");
    return r;
}

// A repository name is one plain file name: nothing that leaves the folder.
bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The reported length is passed apart from n, so a reply can claim a length that differs from the
// data it carries.
Reply oemChunk(const Request& rq, uint32_t st, const uint8_t* data, size_t n, uint32_t reported)
{
    Reply r = status(rq, kOemChunkData + n - peer::kNexoHeaderSize, st);
    putU32le(r.bytes.data(), kOemChunkLength, reported);
    if (n)
        std::memcpy(r.bytes.data() + kOemChunkData, data, n);
    return r;
}

// Serves a file in chunks, with the requester naming the offset each time. Between requests only
// the count of empty chunks is kept, so any offset can be asked for again.
Reply handleGetOem(const Request& rq)
{
    if (rq.size < kOemRequestSize || getU32le(rq.data, kOemSubOp) != kOemRepoTransfer) {
        serviceLog("zark", "getoem bad request size=" + std::to_string(rq.size));
        return oemChunk(rq, 1, nullptr, 0, 0);
    }
    const char* namep = reinterpret_cast<const char*>(rq.data + kOemName);
    // The search stays within the 128 bytes that the size check has shown to exist; a name that
    // fills the field without a zero byte is refused.
    const void* nul = std::memchr(namep, 0, kOemNameSize);
    if (!nul) {
        serviceLog("zark", "getoem unterminated name");
        return oemChunk(rq, 1, nullptr, 0, 0);
    }
    std::string name(namep, static_cast<const char*>(nul));
    uint32_t offset = getU32le(rq.data, kOemFileOffset);
    serviceLog("zark", "getoem offset=" + std::to_string(offset) + " name=" + name);

    std::lock_guard<std::mutex> lock(g_mutex);
    // An empty name closes the transfer. It is tested before plainName, which would answer it with
    // the no-such-file status.
    if (name.empty()) {
        // The closing request resets the transfer.
        g_emptyServed = 0;
        return oemChunk(rq, 0, nullptr, 0, 0);
    }
    if (!plainName(name))
        return oemChunk(rq, peer::kZarkStatusNoSuchFile, nullptr, 0, 0);
    // With zark.oem.empty at 2, the first two requests at offset 0 get status 0 and no data, and
    // the third gets the file's start. The count begins again only after a closing request.
    if (offset == 0 && g_emptyServed < settingInt("zark.oem.empty", 0)) {
        ++g_emptyServed;
        return oemChunk(rq, 0, nullptr, 0, 0);
    }
    std::string dir = setting("zark.repo", stateDir() + "/repo");
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in)
        return oemChunk(rq, peer::kZarkStatusNoSuchFile, nullptr, 0, 0);
    uint8_t buf[kOemChunkMax];
    // An offset at or past the end reads nothing and still answers status 0. A file of 5000 bytes
    // gives chunks of 2048, 2048 and 904, then an empty one at offset 5000.
    in.seekg(offset);
    size_t n = 0;
    if (in) {
        in.read(reinterpret_cast<char*>(buf), kOemChunkMax);
        n = size_t(in.gcount());
    }
    // With zark.oem.chunklie at 16, a chunk of 100 bytes is reported as 116 while 100 are sent.
    uint32_t reported = uint32_t(n + size_t(settingInt("zark.oem.chunklie", 0)));
    return oemChunk(rq, 0, buf, n, reported);
}

// Each row ties a command number to its handler and to the capacity that the handler's sizes are
// computed from.
const ServiceRegistrar reg({
    {peer::kNexoServiceZark, kGetStatus, kStatusCapacity, "getstatus", &handleGetStatus},
    {peer::kNexoServiceZark, kLegacyFlash, kFlashCapacity, "legacyflash", &handleLegacyFlash},
    {peer::kNexoServiceZark, kGetPellocInfo, kPellocCapacity, "pelloc", &handlePelloc},
    {peer::kNexoServiceZark, kGetOem, kOemCapacity, "getoem", &handleGetOem},
});

} // namespace
} // namespace vexad
