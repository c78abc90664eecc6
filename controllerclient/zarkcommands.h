// Controller commands (service 0 of the packet channel): the channel holder every Vexa::
// operation takes, the command objects that build, send and check one request/response pair,
// and the operations built on the status and repository commands.
#pragma once

#include "nexo.h"

#include <cstddef>
#include <cstdint>

struct LibString;

namespace Vexa
{

// The channel a Vexa:: operation runs on, and who owns it.
struct Channel {
    HCHANNEL handle = nullptr;
    int lastError = 0;  // NEXO result of the last exchange, reset, open or close
    uint8_t opened = 0; // the library created the handle (only then does Close close it)

    void Open(uint32_t channelType);
    int Close();
    // Stamps the next sequence number into the request and exchanges it.
    int Transact(void* request, void* response, int capacity, int timeoutMs);
};

} // namespace Vexa

namespace ZARK
{

// Request header layout shared by every command.
constexpr size_t kStatusOffset = 8; // u32 command status in every response

// The process-wide sequence counter (tests start it near the wrap).
uint16_t NextSequence();
void SetSequenceCounter(uint32_t value);

class COMMAND
{
public:
    virtual ~COMMAND() = default;
    // Copies the response's status word into commandStatus.
    virtual void ProcessResponse();

    bool Execute(Vexa::Channel* holder, int timeoutMs = 0);
    bool Execute(int timeoutMs = 0) { return Execute(channel, timeoutMs); }

    // Bytes of the last response as its header states them (the channel has checked that
    // they all arrived and fit the buffer); 0 before a successful exchange.
    size_t ResponseLength() const;

    Vexa::Channel* channel = nullptr;
    int responseCapacity = 0;
    uint8_t* request = nullptr;
    uint8_t* response = nullptr;
    int transportError = 84;
    uint32_t commandStatus = 0;
    int defaultTimeout = 0;
    uint8_t statusInResponse = 1;
    uint8_t resetAndRetry = 1;

protected:
    COMMAND(uint16_t command, uint16_t requestSize, uint8_t* req, uint8_t* resp, int capacity,
            int timeoutMs);
    // Header written, payload zero-filled: done before every execution.
    void ClearRequest();

private:
    uint16_t m_command;
    uint16_t m_requestSize;
};

namespace CMD
{

template <uint16_t Command, uint16_t RequestSize, int Capacity, int TimeoutMs>
class Fixed : public COMMAND
{
public:
    explicit Fixed(Vexa::Channel* holder = nullptr)
        : COMMAND(Command, RequestSize, m_req, m_resp, Capacity, TimeoutMs)
    {
        channel = holder;
    }
    using COMMAND::ClearRequest;
    static constexpr uint16_t kCommand = Command;
    static constexpr uint16_t kRequestSize = RequestSize;
    static constexpr int kCapacity = Capacity;

private:
    uint8_t m_req[RequestSize] = {};
    uint8_t m_resp[Capacity] = {};
};

using GetStatus = Fixed<0x0002, 8, 100, 0>;
using LegacyFlash = Fixed<0x0050, 12, 189, 0>;
using LegacyBLOB = Fixed<0x0108, 80, 4096, 30000>;
using BLOB = Fixed<0x011C, 4016, 4096, 30000>;
using GetPellocInfo = Fixed<0x0124, 8, 24, 0>;
using GetOEM = Fixed<0x0129, 152, 2088, 0>;

} // namespace CMD

// "%s: %s failed (%lu)" at error level, naming the transport or the command as the culprit.
void LogCommandFailure(const char* operation, const COMMAND& command);

} // namespace ZARK

namespace Vexa
{

struct FirmwareVersion {
    int generation = 0;
    int major = 0;
    int minor = 0;
    int year = 0;
    int month = 0;
    int day = 0;
};

// GetStatus layout and the repository transfer layout.
constexpr size_t kStatusMinorOffset = 16;
constexpr size_t kStatusMajorOffset = 17;
constexpr size_t kStatusDateBlockOffset = 18;
constexpr size_t kStatusDateWordOffset = 20;
constexpr size_t kStatusModelOffset = 68;
constexpr size_t kStatusGenerationOffset = 71;
constexpr size_t kStatusSecurityOffset = 72;
constexpr size_t kStatusMinLength = kStatusSecurityOffset + 1;

constexpr size_t kOemSubOpOffset = 8;
constexpr size_t kOemFileOffsetOffset = 16;
constexpr size_t kOemNameOffset = 24;
constexpr size_t kOemNameSize = 128;
constexpr size_t kOemChunkLengthOffset = 24;
constexpr size_t kOemChunkDataOffset = 40;
constexpr size_t kOemChunkMax = 2048;
constexpr uint32_t kOemRepoTransfer = 7;
// Empty chunks accepted before the first data arrives (the controller may still be staging).
constexpr int kRepoMaxEmptyChunks = 64;

constexpr size_t kFlashSubOpOffset = 8;
constexpr size_t kFlashTextOffset = 66;

bool GetFirmwareVersion(Channel* holder, int* major, int* minor, int* generation,
                        uint32_t* dateBlock);
bool GetFirmwareVersion(Channel* holder, FirmwareVersion* version);
uint32_t GetFirmwareCode(Channel* holder);
int GetGeneration(Channel* holder);
uint32_t GetSecurityState(Channel* holder);
LibString GetFirmwareVersionString(Channel* holder);
LibString GetPassString(Channel* holder);
int GetFileFromRepo(Channel* holder, const char* fileName, const char* localPath);

// Generation from a status response's model code and generation byte.
int GenerationFromStatus(uint8_t modelCode, uint8_t generationByte);

} // namespace Vexa
