// Values the agent and its peers must agree on: the controller and the host tools the agent
// talks to. The stand-ins of sim/ include this header and nothing else of the agent, so each
// side is written from the protocol, not from the other side's code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace peer
{

// --- host ---
// The management controller in the host's PCI device table ("lspci -p"): the maker's vendor id
// with a device id of its controller chips, then its second vendor id with any subsystem id,
// as the table prints them ("1f2e:0a15 1f2f:00e4"). Written without backslashes so that grep
// (basic or extended) and QRegularExpression read it alike.
inline constexpr char kControllerPciIdPattern[] =
    "1f2e:0a1[0-9a-f] 1f2f:[0-9a-f][0-9a-f][0-9a-f][0-9a-f]";

// --- controller channel ---

// Device nodes of the controller's host driver: <dir>/<base><n>, n = 0 .. kVexaMaxNodes-1
// without gaps (the host counts up to the first missing one).
constexpr const char* kVexaDeviceDir = "/vmfs/devices/char/vmkdriver";
constexpr const char* kVexaDeviceBaseName = "wzvexa-d0ccb";
constexpr int kVexaMaxNodes = 24;

// NEXO packet header (little-endian): u16 length, u16 sequence, u16 command, u8 service,
// u8 flags; the payload follows.
constexpr size_t kNexoHeaderSize = 8;
constexpr size_t kNexoLengthOffset = 0;
constexpr size_t kNexoSequenceOffset = 2;
constexpr size_t kNexoCommandOffset = 4;
constexpr size_t kNexoServiceOffset = 6;
constexpr size_t kNexoFlagsOffset = 7;
constexpr uint16_t kNexoLengthMask = 0x3FFF; // a sender uses the low 14 bits
constexpr size_t kNexoMaxPacket = 4096;
constexpr uint8_t kNexoFlagProtected = 0x01;

constexpr uint8_t kNexoServiceZark = 0;
constexpr uint8_t kNexoServiceBlackbox = 17;

// Error response: command 0xFFFF; from 12 bytes on, a u32 code at offset 8.
constexpr uint16_t kNexoErrorCommand = 0xFFFF;
constexpr size_t kNexoErrorCodeOffset = 8;
constexpr size_t kNexoErrorResponseSize = 12;
constexpr uint32_t kNexoErrorAccessDenied = 0xFFFF0004;
// The code the controller sends for every other failure (the host only tells it apart from
// access denied).
constexpr uint32_t kNexoErrorCommandFailed = 0xFFFF0001;

// Ping: 16 bytes, sequence 0xFFEE, command 0x0FFF, service 0, zero payload; answered in kind.
constexpr size_t kNexoPingSize = 16;
constexpr uint16_t kNexoPingSequence = 0xFFEE;
constexpr uint16_t kNexoPingCommand = 0x0FFF;

// The controller stand-in's loopback service (tests and benchmarks of the channel only; no
// controller has it): the answer is the request itself.
constexpr uint8_t kNexoServiceLoopback = 0xEE;
constexpr uint16_t kNexoLoopbackCommand = 0x0001;

// --- controller commands, BLOB store, black-box log ---

// Command status of a repository download whose file the controller does not have.
constexpr uint32_t kZarkStatusNoSuchFile = 0x0002;

// BLOB store statuses the controller answers with (the host maps 100 -> 1, 101 -> 6 and
// 200 and above -> status - 200; 2 and 0xFFFF are the host's own argument and transport codes).
constexpr uint32_t kBlobStatusBusy = 100;
constexpr uint32_t kBlobStatusPleaseRepeat = 101;
constexpr uint32_t kBlobStatusBadRequest = 400;
constexpr uint32_t kBlobStatusNotFound = 404;
constexpr uint32_t kBlobStatusExists = 409;
constexpr uint32_t kBlobStatusETagMismatch = 412;
constexpr uint32_t kBlobStatusTooLarge = 413;
// List answers: 0 last page, 1 more pages follow.
constexpr uint32_t kBlobListMore = 1;
// Largest BLOB the controller keeps (the host refuses to read more than this in one BLOB).
constexpr uint32_t kBlobMaxSize = 0x2000000;
// Room for an inline Redfish answer: what the 4096-byte response holds after its 20 bytes of
// fields, less the protection overhead on a protected channel.
constexpr uint32_t kBlobRedfishInlineRoom = 4076;
constexpr uint32_t kBlobRedfishInlineRoomProtected = 4060;

// Black-box feeder service: result for a handle the controller does not know, and for a
// request it refuses.
constexpr uint32_t kBlackboxResultUnknownHandle = 5;
constexpr uint32_t kBlackboxResultRefused = 1;

// --- channel security ---

// The values below are the controller maker's: a real controller uses its maker's values, and
// with other ones every secured channel fails its tag check (KDF), factory certificates are
// not recognised (issuer) or stored encoded credentials do not decode (seed, multiplier).

// Counter KDF of the channel session key: an 8-byte label and a 14-byte context (ASCII, no NUL).
constexpr size_t kNexoKdfLabelSize = 8;
constexpr size_t kNexoKdfContextSize = 14;
constexpr const char kNexoKdfLabel[kNexoKdfLabelSize + 1] = "VexaNexo";
constexpr const char kNexoKdfContext[kNexoKdfContextSize + 1] = "SessionKey-AES";

// Issuer of the controller's factory certificates, printed one-line (97 characters).
constexpr size_t kFactoryIssuerNameSize = 97;
constexpr const char kFactoryIssuerName[kFactoryIssuerNameSize + 1] =
    "CN=Default Issuer (Do not trust), O=Vexa Works, OU=Controller Firmware, L=Tarrow, ST=Calder, "
    "C=ZZ";

// Check value of the reversible credential encoding: seed and multiplier.
constexpr uint32_t kCredentialCheckSeed = 0x5A17C3E9u;
constexpr uint32_t kCredentialCheckMultiplier = 31u;

// --- update manager ---
// The download site in the update manager's sentence for a component whose signature check
// failed: "Signature validation failed on this component.Please download it from " + site +
// " again".
inline constexpr char kKormSignatureDownloadSite[] = "https://support.kelvane.example/downloads";

// --- controller update task queue ---
// Member of a Wait item: the seconds the wait lasts, an integer (or its decimal text).
inline constexpr char kTaskQueueWaitTimeKey[] = "WaitTimeSeconds";

} // namespace peer
