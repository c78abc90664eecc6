/*
 * Sends commands to the controller over a NEXO channel and turns their little-endian answers into
 * versions, strings and files. An operation fills a command object's request, Execute passes it to
 * Channel::Transact, which stamps the sequence number, and the answer is decoded only once the
 * exchange has succeeded and its length has been checked. withHolder lets an operation run on the
 * caller's channel or on a temporary one. The sequence counter and the generation remembered from
 * the first successful version query are shared by the whole process.
 */
#include "zarkcommands.h"

#include "debuglog.h"
#include "lebytes.h"
#include "libstring.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace lebytes;

namespace
{

constexpr int kResetVerifySeconds = 60;

std::atomic<uint32_t> g_sequence{0};
// Zero stands for "not known yet"; GenerationFromStatus cannot return 0, so a stored value is
// distinct from it.
int g_cachedGeneration = 0;

bool logOn(int level)
{
    return DebugLogEnabled(level);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Channel holder

namespace Vexa
{

// Drops any handle already held without closing it, so call Close first when reusing a holder. The
// flag is set whatever NexoCreate answers; the result is in lastError, and Close looks at the
// handle before the flag.
void Channel::Open(uint32_t channelType)
{
    handle = nullptr;
    lastError = 0;
    opened = 0;
    lastError = NexoCreate(&handle, channelType);
    opened = 1;
}

// Closing an empty holder succeeds, so a second Close after one that closed the handle does no
// harm. A handle that was put in from outside is refused and stays in place for its owner.
int Channel::Close()
{
    int rc = 0;
    if (handle) {
        if (opened) {
            rc = NexoClose(handle);
            handle = nullptr;
            opened = 0;
        } else {
            rc = EOPNOTSUPP;
        }
    }
    lastError = rc;
    return rc;
}

int Channel::Transact(void* req, void* resp, int capacity, int timeoutMs)
{
    // The number is stamped per exchange, not per command, so the repeat after a reset in Execute
    // goes out with a fresh one.
    putU16le(static_cast<uint8_t*>(req), 2, ZARK::NextSequence());
    lastError = NexoPacketExchange(handle, req, resp, static_cast<uint32_t>(capacity), timeoutMs);
    return lastError;
}

} // namespace Vexa

// ---------------------------------------------------------------------------------------------
// Commands

namespace ZARK
{

// Two extra steps are enough because the excluded values are neighbours: from a counter of 0xFFFE
// the next values are 0xFFFF and 0x10000, both skipped, and 0x10001 gives 1.
uint16_t NextSequence()
{
    uint32_t v = ++g_sequence;
    // 0xFFFF and 0 are never used as sequence numbers.
    for (int i = 0; i < 2 && ((v & 0xFFFF) == 0xFFFF || (v & 0xFFFF) == 0); ++i)
        v = ++g_sequence;
    return static_cast<uint16_t>(v & 0xFFFF);
}

void SetSequenceCounter(uint32_t value)
{
    g_sequence = value;
}

COMMAND::COMMAND(uint16_t command, uint16_t requestSize, uint8_t* req, uint8_t* resp, int capacity,
                 int timeoutMs)
    : responseCapacity(capacity), request(req), response(resp), defaultTimeout(timeoutMs),
      m_command(command), m_requestSize(requestSize)
{
}

void COMMAND::ClearRequest()
{
    if (!request)
        return;
    std::memset(request, 0, m_requestSize);
    putU16le(request, 0, m_requestSize);
    putU16le(request, 4, m_command);
}

// Commands whose response has no status word keep the 0 that Execute stored, and so count as
// successful once the exchange is.
void COMMAND::ProcessResponse()
{
    if (statusInResponse)
        commandStatus = getU32le(response, kStatusOffset);
}

size_t COMMAND::ResponseLength() const
{
    if (transportError != 0 || !response)
        return 0;
    // The stated length is capped at the buffer size, so callers can use the result as a bound for
    // reads from response.
    size_t n = getU16le(response, 0);
    return n > static_cast<size_t>(responseCapacity) ? static_cast<size_t>(responseCapacity) : n;
}

// True only if both the exchange and the command succeeded. On false, transportError tells a
// failed exchange (nonzero) from a command the controller turned down (zero, with the reason in
// commandStatus).
bool COMMAND::Execute(Vexa::Channel* holder, int timeoutMs)
{
    // Eight bytes is the size of the request header; a timeout of 0 is valid and selects the
    // command's default.
    if (!holder || !request || !response || timeoutMs < 0 || responseCapacity < 8) {
        transportError = EINVAL;
        return false;
    }
    if (!holder->handle) {
        transportError = EILSEQ;
        return false;
    }
    if (timeoutMs == 0)
        timeoutMs = defaultTimeout;

    // The header is rewritten here so that a caller that filled the payload without
    // ClearRequest still sends a well-formed packet.
    putU16le(request, 0, m_requestSize);
    putU16le(request, 4, m_command);
    request[6] = 0;
    request[7] = 0;

    int rc = holder->Transact(request, response, responseCapacity, timeoutMs);
    // ENOEXEC, EACCES and ENODEV are returned at once; other errors get one channel reset and, if
    // that works, one repeat. The caller's timeout covers the first exchange only, the repeat uses
    // the default.
    if (rc != 0 && rc != ENOEXEC && rc != EACCES && rc != ENODEV && resetAndRetry) {
        int reset = NexoResetAndVerify(holder->handle, kResetVerifySeconds);
        if (reset == 0) {
            rc = holder->Transact(request, response, responseCapacity, defaultTimeout);
        } else {
            // The two results are kept apart: the holder reports why the reset failed, while
            // transportError below keeps the error of the exchange itself.
            holder->lastError = reset;
        }
    }
    transportError = rc;
    if (rc == 0) {
        // Cleared so that a status left by an earlier run of the same object cannot decide this
        // result.
        commandStatus = 0;
        // A response too short to hold its status word cannot tell success.
        if (statusInResponse && getU16le(response, 0) < kStatusOffset + 4) {
            transportError = EPROTO;
            return false;
        }
        ProcessResponse();
    }
    return transportError == 0 && commandStatus == 0;
}

void LogCommandFailure(const char* operation, const COMMAND& command)
{
    if (!logOn(2))
        return;
    // The transport is tested first because commandStatus may be left over from an earlier
    // execution when the exchange failed.
    if (command.transportError != 0 || command.commandStatus == 0)
        DebugLogPrint("%s: %s failed (%lu)\n", operation, "Transaction",
                      static_cast<unsigned long>(command.transportError));
    else
        DebugLogPrint("%s: %s failed (%lu)\n", operation, "Command",
                      static_cast<unsigned long>(command.commandStatus));
}

} // namespace ZARK

// ---------------------------------------------------------------------------------------------
// Operations

namespace Vexa
{

namespace
{

// Runs fn on the caller's holder, or on a holder of its own for a null one.
template <typename Fn> auto withHolder(Channel* holder, Fn fn) -> decltype(fn(holder))
{
    if (holder)
        return fn(holder);
    // The library must be initialised before the channel opens and terminated after it closes.
    // Open's result is not tested here: a handle that stays null makes Execute fail with EILSEQ,
    // so fn reports it like any failed command. The result is held by value, as the channel is
    // gone by the time it is returned.
    NexoInitialize(nullptr);
    Channel own;
    own.Open(0);
    auto result = fn(&own);
    own.Close();
    NexoTerminate();
    return result;
}

// One GetStatus exchange; false (logged under the caller's name) when it fails or the answer
// is too short to hold the fields read from it.
bool queryStatus(Channel* holder, ZARK::CMD::GetStatus& cmd, const char* name)
{
    cmd.ClearRequest();
    if (!cmd.Execute(holder)) {
        ZARK::LogCommandFailure(name, cmd);
        return false;
    }
    if (cmd.ResponseLength() < kStatusMinLength) {
        if (logOn(2))
            DebugLogPrint("%s: Short status response (%lu bytes)\n", name,
                          static_cast<unsigned long>(cmd.ResponseLength()));
        return false;
    }
    return true;
}

// Day is in bits 1-5, month in bits 6-9 and years since 1990 in bits 10-15. For example 0x78DE
// gives day 15, month 3 and 1990 + 30 = 2020.
void decodeDate(uint16_t word, int* year, int* month, int* day)
{
    *day = (word >> 1) & 0x1F;
    *month = (word >> 6) & 0x0F;
    *year = 1990 + ((word >> 10) & 0x3F);
}

} // namespace

// Model codes up to 5 settle the generation alone; above that the response's own byte decides,
// with 3 when it is zero. Code 4 gives 2 whatever the byte holds, code 6 with byte 5 gives 5.
int GenerationFromStatus(uint8_t modelCode, uint8_t generationByte)
{
    if (modelCode <= 3)
        return 1;
    if (modelCode == 4)
        return 2;
    if (modelCode == 5)
        return 3;
    return generationByte ? generationByte : 3;
}

bool GetFirmwareVersion(Channel* holder, int* major, int* minor, int* generation,
                        uint32_t* dateBlock)
{
    return withHolder(holder, [&](Channel* h) {
        ZARK::CMD::GetStatus cmd;
        if (!queryStatus(h, cmd, "Vexa::GetFirmwareVersion"))
            return false;
        const uint8_t* r = cmd.response;
        int gen = GenerationFromStatus(r[kStatusModelOffset], r[kStatusGenerationOffset]);
        // The first answer is kept for the life of the process, even if a later call talks to
        // another channel.
        if (g_cachedGeneration == 0)
            g_cachedGeneration = gen;
        if (major)
            *major = r[kStatusMajorOffset];
        if (minor)
            *minor = r[kStatusMinorOffset];
        if (generation)
            *generation = gen;
        if (dateBlock)
            *dateBlock = getU32le(r, kStatusDateBlockOffset);
        return true;
    });
}

bool GetFirmwareVersion(Channel* holder, FirmwareVersion* version)
{
    int major = 0, minor = 0, gen = 0;
    uint32_t date = 0;
    if (!version || !GetFirmwareVersion(holder, &major, &minor, &gen, &date))
        return false;
    version->generation = gen;
    version->major = major;
    version->minor = minor;
    version->year = version->month = version->day = 0;
    // The upper half of the block is the word at kStatusDateWordOffset, the same one
    // GetFirmwareVersionString reads directly. A zero block means no date and leaves the three
    // fields at 0.
    if (date != 0)
        decodeDate(static_cast<uint16_t>(date >> 16), &version->year, &version->month,
                   &version->day);
    return true;
}

uint32_t GetFirmwareCode(Channel* holder)
{
    int major = 0, minor = 0, gen = 0;
    if (!GetFirmwareVersion(holder, &major, &minor, &gen, nullptr))
        return 0;
    // One byte each for generation, major and minor, with the lowest byte 0, so codes compare in
    // version order: generation 5, version 2.44 gives 0x05022C00. The failure value 0 cannot
    // clash, since a generation is at least 1.
    return (static_cast<uint32_t>(gen & 0xFF) << 24) | (static_cast<uint32_t>(major & 0xFF) << 16) |
           (static_cast<uint32_t>(minor & 0xFF) << 8);
}

int GetGeneration(Channel* holder)
{
    // The query is made for its side effect of filling the cache; the local only receives the
    // output.
    if (g_cachedGeneration == 0) {
        int gen = 0;
        if (!GetFirmwareVersion(holder, nullptr, nullptr, &gen, nullptr))
            return 0;
    }
    return g_cachedGeneration;
}

uint32_t GetSecurityState(Channel* holder)
{
    return withHolder(holder, [&](Channel* h) -> uint32_t {
        ZARK::CMD::GetStatus cmd;
        if (!queryStatus(h, cmd, "Vexa::GetSecurityState"))
            return 0;
        const uint8_t* r = cmd.response;
        // Generations up to 4 report a fixed 3 without looking at the security byte. A result of 0
        // can mean a failed query as well as a zero byte.
        if (GenerationFromStatus(r[kStatusModelOffset], r[kStatusGenerationOffset]) <= 4)
            return 3;
        return r[kStatusSecurityOffset];
    });
}

LibString GetFirmwareVersionString(Channel* holder)
{
    return withHolder(holder, [&](Channel* h) -> LibString {
        ZARK::CMD::GetStatus cmd;
        if (!queryStatus(h, cmd, "Vexa::GetFirmwareVersionString"))
            return LibString();
        const uint8_t* r = cmd.response;
        int gen = GenerationFromStatus(r[kStatusModelOffset], r[kStatusGenerationOffset]);
        char suffix[32] = "";
        if (getU32le(r, kStatusDateBlockOffset) != 0) {
            int year, month, day;
            decodeDate(getU16le(r, kStatusDateWordOffset), &year, &month, &day);
            std::snprintf(suffix, sizeof suffix, " (%02d/%02d/%04d)", month, day, year);
        }
        return LibString::Formatted("Vexa %d version %d.%02d%s", gen, r[kStatusMajorOffset],
                                    r[kStatusMinorOffset], suffix);
    });
}

LibString GetPassString(Channel* holder)
{
    return withHolder(holder, [&](Channel* h) -> LibString {
        ZARK::CMD::LegacyFlash cmd;
        cmd.ClearRequest();
        putU32le(cmd.request, kFlashSubOpOffset, 4);
        if (!cmd.Execute(h)) {
            ZARK::LogCommandFailure("Vexa::GetPassString", cmd);
            return LibString();
        }
        // A response that ends at or before the text offset gives an empty string, and the check
        // keeps the subtraction below from wrapping.
        size_t len = cmd.ResponseLength();
        if (len <= kFlashTextOffset)
            return LibString();
        // The text ends at its NUL or at the end of what arrived, whichever comes first.
        const char* text = reinterpret_cast<const char*>(cmd.response + kFlashTextOffset);
        size_t room = len - kFlashTextOffset;
        const void* nul = std::memchr(text, 0, room);
        size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : room;
        LibString s;
        s.AssignBytes(text, n);
        return s;
    });
}

namespace
{

// ClearRequest has to come first: its zero fill ends the name, which is copied without its NUL.
// The caller must keep nameLen below kOemNameSize. An empty name with offset 0 forms the closing
// request.
void prepareOem(ZARK::CMD::GetOEM& cmd, uint32_t offset, const char* name, size_t nameLen)
{
    cmd.ClearRequest();
    putU32le(cmd.request, kOemSubOpOffset, kOemRepoTransfer);
    putU32le(cmd.request, kOemFileOffsetOffset, offset);
    std::memcpy(cmd.request + kOemNameOffset, name, nameLen);
}

int fetchFromRepo(Channel* holder, const char* fileName, const char* localPath)
{
    static const char* const kName = "Vexa::GetFileFromRepo";
    size_t nameLen = std::strlen(fileName);
    // A cut name could fetch another file than the one asked for; an empty one is the closing
    // request itself.
    if (nameLen == 0 || nameLen >= kOemNameSize || !localPath) {
        if (logOn(2))
            DebugLogPrint("%s: Invalid parameter\n", kName);
        return 1;
    }

    ZARK::CMD::GetOEM cmd;
    // With this off, a failed exchange is neither followed by a channel reset nor repeated; it
    // goes straight to fail.
    cmd.resetAndRetry = 0;
    FILE* out = nullptr;
    uint64_t total = 0;
    int emptyAnswers = 0;

    // Common exit for errors once the transfer has begun. The closing request uses its own command
    // object and is sent after the original failure is logged; its own failure is only logged.
    // Data already written stays at localPath, so callers must go by the return value.
    auto fail = [&](bool logCommand) {
        if (logCommand)
            ZARK::LogCommandFailure(kName, cmd);
        ZARK::CMD::GetOEM closing;
        closing.resetAndRetry = 0;
        prepareOem(closing, 0, "", 0);
        if (!closing.Execute(holder) && logOn(2))
            DebugLogPrint("%s: Reseting the file transfer request failed\n", kName);
        if (out)
            std::fclose(out);
        return 1;
    };

    for (;;) {
        // The request carries a 32-bit offset; a larger total would be cut and ask for an earlier
        // part of the file again.
        if (total > 0xFFFFFFFFull) {
            if (logOn(2))
                DebugLogPrint("%s: File too large\n", kName);
            return fail(false);
        }
        prepareOem(cmd, static_cast<uint32_t>(total), fileName, nameLen);
        if (!cmd.Execute(holder))
            return fail(true);
        size_t len = cmd.ResponseLength();
        // The length field is read only if the response reaches past it; otherwise the value
        // chosen here is above kOemChunkMax and cannot pass as a length. A full chunk needs 40 +
        // 2048 = 2088 bytes, exactly the command's capacity.
        uint32_t chunk = len >= kOemChunkDataOffset ? getU32le(cmd.response, kOemChunkLengthOffset)
                                                    : 0xFFFFFFFFu;
        if (len < kOemChunkDataOffset || chunk > kOemChunkMax ||
            kOemChunkDataOffset + chunk > len) {
            if (logOn(2))
                DebugLogPrint("%s: Invalid chunk length %lu (response %lu bytes)\n", kName,
                              static_cast<unsigned long>(chunk), static_cast<unsigned long>(len));
            return fail(false);
        }
        // The local file is created only after a valid first answer, so a request refused at the
        // start leaves an existing file untouched.
        if (!out) {
            out = std::fopen(localPath, "wb");
            if (!out) {
                if (logOn(2))
                    DebugLogPrint("%s: Can't create %s (%d)\n", kName, localPath, errno);
                return fail(false);
            }
        }
        if (chunk && std::fwrite(cmd.response + kOemChunkDataOffset, 1, chunk, out) != chunk) {
            if (logOn(2))
                DebugLogPrint("%s: Write to %s failed\n", kName, localPath);
            return fail(false);
        }
        total += chunk;
        // Before any data has arrived an empty chunk means "ask again" at offset 0; after that it
        // marks the end.
        if (total == 0) {
            if (++emptyAnswers >= kRepoMaxEmptyChunks) {
                if (logOn(2))
                    DebugLogPrint("%s: No data after %d requests\n", kName, emptyAnswers);
                return fail(false);
            }
            continue;
        }
        // A chunk below the maximum is the last one. 5000 bytes arrive as 2048, 2048 and 904; a
        // file of exactly 4096 needs a third request, answered with an empty chunk.
        if (chunk != kOemChunkMax)
            break;
    }
    // Buffered data may reach the disk only here, so a full disk can first show up now. This path
    // returns directly because fail would close the stream a second time.
    if (std::fclose(out) != 0) {
        if (logOn(2))
            DebugLogPrint("%s: Write to %s failed\n", kName, localPath);
        return 1;
    }
    return 0;
}

} // namespace

int GetFileFromRepo(Channel* holder, const char* fileName, const char* localPath)
{
    // A null name becomes an empty one, which fetchFromRepo rejects with 1.
    if (!fileName)
        fileName = "";
    return withHolder(holder, [&](Channel* h) { return fetchFromRepo(h, fileName, localPath); });
}

} // namespace Vexa
