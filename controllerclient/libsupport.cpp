#include "libsupport.h"

#include "libstring.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

const char* GetErrorText(int code)
{
    static const char* const kTexts[] = {
        "No error.",
        "General failure.",
        "Invalid parameter.",
        "Invalid data format.",
        "Request is not supported.",
        "Driver is not installed.",
        "Server name is invalid.",
        "Can't connect to remote server.",
        "Access denied.",
        "Must use certificate credentials.",
        "Must use Smart Card credentials.",
        "Not connected.",
        "HTTP server returned error status.",
        "I/O error.",
        "Missing parameter.",
        "Conflicting options were specified.",
        "Invalid data.",
        "Invalid size.",
        "Buffer too small.",
        "Invalid algorithm.",
        "Invalid operation.",
        "Incorrect GCM tag.",
        "Incorrect signature.",
        "Incorrect password.",
        "Public and private keys doesn't match.",
        "Self-signed certificates can't be validated.",
        "Default certificates can't be validated.",
        "Can't validate certificate CA chain.",
        "Certificate has expired.",
        "Certificate has been revoked.",
        "Operation timed out.",
        "Canceled by user.",
        "Private key isn't available.",
        "Not found.",
        "End of file.",
    };
    // The texts are indexed by the negated code, so -8 gives entry 8, "Access denied."; a new code
    // needs a new text and a new lower bound here.
    if (code > 0 || code < -34)
        return "UNKNOWN";
    return kTexts[-code];
}

void ThrowBadAlloc()
{
    throw std::bad_alloc();
}

void* MallocOrThrow(size_t size)
{
    // malloc(0) may return null, which would be mistaken for a failure, so 1 byte is asked for.
    void* p = std::malloc(size ? size : 1);
    if (!p)
        ThrowBadAlloc();
    return p;
}

void* CallocOrThrow(size_t count, size_t size)
{
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        ThrowBadAlloc();
    return p;
}

void* AllocOrThrow(void* pointer, size_t size)
{
    void* p = std::realloc(pointer, size ? size : 1);
    // A failed realloc leaves the old block allocated, so the caller's pointer stays valid and
    // still has to be freed.
    if (!p)
        ThrowBadAlloc();
    return p;
}

void FreeIfNotNull(void* pointer)
{
    if (pointer)
        std::free(pointer);
}

void WipeMemory(void* pointer, size_t length)
{
    // Through a volatile pointer, so the compiler cannot drop the stores of a dying buffer.
    volatile uint8_t* p = static_cast<volatile uint8_t*>(pointer);
    while (length--)
        *p++ = 0;
}

// Returns the whole rand value, with only its low byte known to be nonzero: 0x300 is drawn again,
// 0x301 is returned as it is.
int RandNonZeroByte()
{
    int v;
    do
        v = std::rand();
    while ((v & 0xFF) == 0);
    return v;
}

int RunOnce(pthread_once_t* once, void (*fn)())
{
    return pthread_once(once, fn);
}

// Strictly greater than n: 64 gives 128 and 0 gives 1. With bit 31 set there is no such 32-bit
// value, and 0xFFFFFFFF is returned as a mark the caller must test.
uint32_t NextPowerOfTwo(uint32_t n)
{
    if (n == 0)
        return 1;
    int k = 31;
    while (!(n & (1u << k)))
        --k;
    if (k + 1 > 31)
        return 0xFFFFFFFF;
    return 1u << (k + 1);
}

char* ToUpperAscii(char* text)
{
    for (char* p = text; p && *p; ++p)
        *p = char(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

char* ToLowerAscii(char* text)
{
    for (char* p = text; p && *p; ++p)
        *p = char(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

wchar_t* ToUpperWide(wchar_t* text)
{
    for (wchar_t* p = text; p && *p; ++p)
        *p = wchar_t(std::towupper(wint_t(*p)));
    return text;
}

wchar_t* ToLowerWide(wchar_t* text)
{
    for (wchar_t* p = text; p && *p; ++p)
        *p = wchar_t(std::towlower(wint_t(*p)));
    return text;
}

char* DuplicateText(const char* text)
{
    size_t n = std::strlen(text);
    char* p = static_cast<char*>(MallocOrThrow(n + 1));
    std::memcpy(p, text, n + 1);
    return p;
}

char* DuplicateText2(const char* text)
{
    return DuplicateText(text);
}

void ReverseBytes(uint8_t* begin, uint8_t* end)
{
    while (begin < end) {
        --end;
        uint8_t t = *begin;
        *begin++ = *end;
        *end = t;
    }
}

// Exchanges the neighbouring runs [a, b) and [b, c) and keeps the order inside each. Only the
// shorter run is saved aside: "ABCDE" split after 2 saves "AB", moves "CDE" down and ends as
// "CDEAB".
void RotateBytes(uint8_t* a, uint8_t* b, uint8_t* c)
{
    size_t left = size_t(b - a), right = size_t(c - b);
    if (left == 0 || right == 0)
        return;
    if (left <= right) {
        uint8_t* tmp = static_cast<uint8_t*>(MallocOrThrow(left));
        std::memcpy(tmp, a, left);
        std::memmove(a, b, right);
        std::memcpy(a + right, tmp, left);
        std::free(tmp);
    } else {
        uint8_t* tmp = static_cast<uint8_t*>(MallocOrThrow(right));
        std::memcpy(tmp, b, right);
        std::memmove(a + right, a, left);
        std::memcpy(a, tmp, right);
        std::free(tmp);
    }
}

void BitStringToWords(const char* text, uint32_t* words, size_t count)
{
    long pos = long(std::strlen(text)) - 1; // the least significant bit is the last character
    for (size_t w = 0; w < count; ++w) {
        uint32_t v = 0;
        // Characters other than 0 set their bit and missing leading characters count as 0, so
        // "101" gives 5 in the first word.
        for (int bit = 0; bit < 32; ++bit, --pos)
            if (pos >= 0 && text[pos] != '0')
                v |= 1u << bit;
        words[w] = v;
    }
}

// text must already hold as many characters as digits are wanted, since its length sets the width:
// "0000" with the word 5 becomes "0101".
void WordsToBitString(const uint32_t* words, size_t count, char* text)
{
    long pos = long(std::strlen(text)) - 1;
    for (size_t w = 0; w < count && pos >= 0; ++w)
        for (int bit = 0; bit < 32 && pos >= 0; ++bit, --pos)
            text[pos] = (words[w] >> bit) & 1 ? '1' : '0';
}

namespace Guid
{

int Format(const GUID& g, char* buffer, size_t size, bool braces)
{
    return std::snprintf(buffer, size, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s",
                         braces ? "{" : "", unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3),
                         g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                         g.Data4[6], g.Data4[7], braces ? "}" : "");
}

int FormatWide(const GUID& g, wchar_t* buffer, size_t size, bool braces)
{
    // With braces the text has 38 characters, 39 bytes with the NUL, so 40 is enough.
    char narrow[40];
    int n = Format(g, narrow, sizeof narrow, braces);
    // Without room for even the NUL nothing is written; otherwise the text is cut to fit, while
    // the return value stays the full length.
    if (size == 0)
        return n;
    size_t i = 0;
    for (; i + 1 < size && narrow[i]; ++i)
        buffer[i] = wchar_t(narrow[i]);
    buffer[i] = 0;
    return n;
}

LibString ToLibString(const GUID& g, bool braces)
{
    char narrow[40];
    Format(g, narrow, sizeof narrow, braces);
    return LibString(narrow);
}

LibWString ToLibWString(const GUID& g, bool braces)
{
    wchar_t wide[40];
    FormatWide(g, wide, 40, braces);
    LibWString s;
    s.Assign(wide, uint32_t(std::wcslen(wide)));
    return s;
}

} // namespace Guid
