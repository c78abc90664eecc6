// Small runtime of the controller client library: error texts, allocation that throws
// std::bad_alloc, memory wiping and a few byte, text and GUID utilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

// Library error codes (0 and negative).
enum LibError {
    // The values, negated, are indexes into the text table of GetErrorText; keep both in the same
    // order and without gaps.
    LIB_OK = 0,
    LIB_E_FAIL = -1,
    LIB_E_INVALIDARG = -2,
    LIB_E_INVALIDFORMAT = -3,
    LIB_E_NOTSUPPORTED = -4,
    LIB_E_NODRIVER = -5,
    LIB_E_BADSERVERNAME = -6,
    LIB_E_CANTCONNECT = -7,
    LIB_E_ACCESSDENIED = -8,
    LIB_E_NEEDCERTCREDS = -9,
    LIB_E_NEEDSMARTCARD = -10,
    LIB_E_NOTCONNECTED = -11,
    LIB_E_HTTPSTATUS = -12,
    LIB_E_IO = -13,
    LIB_E_MISSINGPARAM = -14,
    LIB_E_CONFLICTINGOPTIONS = -15,
    LIB_E_INVALIDDATA = -16,
    LIB_E_INVALIDSIZE = -17,
    LIB_E_BUFFERTOOSMALL = -18,
    LIB_E_INVALIDALGORITHM = -19,
    LIB_E_INVALIDOPERATION = -20,
    LIB_E_GCMTAG = -21,
    LIB_E_SIGNATURE = -22,
    LIB_E_PASSWORD = -23,
    LIB_E_KEYMISMATCH = -24,
    LIB_E_SELFSIGNED = -25,
    LIB_E_DEFAULTCERT = -26,
    LIB_E_CACHAIN = -27,
    LIB_E_CERTEXPIRED = -28,
    LIB_E_CERTREVOKED = -29,
    LIB_E_TIMEOUT = -30,
    LIB_E_CANCELED = -31,
    LIB_E_NOPRIVATEKEY = -32,
    LIB_E_NOTFOUND = -33,
    // Lowest code: GetErrorText answers anything below it with "UNKNOWN".
    LIB_E_EOF = -34,
};

// The result is a constant text; do not free it.
const char* GetErrorText(int code);

[[noreturn]] void ThrowBadAlloc();
void* MallocOrThrow(size_t size);
void* CallocOrThrow(size_t count, size_t size);
// May move the block; use the returned pointer from then on.
void* AllocOrThrow(void* pointer, size_t size); // realloc
void FreeIfNotNull(void* pointer);
void WipeMemory(void* pointer, size_t length);

int RandNonZeroByte();
int RunOnce(pthread_once_t* once, void (*fn)());
uint32_t NextPowerOfTwo(uint32_t n);

char* ToUpperAscii(char* text);
char* ToLowerAscii(char* text);
wchar_t* ToUpperWide(wchar_t* text);
wchar_t* ToLowerWide(wchar_t* text);
// text must not be null; the copy is the caller's to free with std::free.
char* DuplicateText(const char* text);
char* DuplicateText2(const char* text);

void ReverseBytes(uint8_t* begin, uint8_t* end);
void RotateBytes(uint8_t* a, uint8_t* b, uint8_t* c);

// words[0] takes the last 32 characters; leading characters beyond count words are ignored.
void BitStringToWords(const char* text, uint32_t* words, size_t count);
void WordsToBitString(const uint32_t* words, size_t count, char* text);

// The first three fields are printed as numbers and Data4 byte by byte, so only Data4 reads in
// memory order on any machine.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// Declared only by name, which is enough for the return types here; a caller of those functions
// needs libstring.h.
struct LibString;
struct LibWString;

namespace Guid
{
int Format(const GUID& g, char* buffer, size_t size, bool braces);
int FormatWide(const GUID& g, wchar_t* buffer, size_t size, bool braces);
LibString ToLibString(const GUID& g, bool braces);
LibWString ToLibWString(const GUID& g, bool braces);
} // namespace Guid
