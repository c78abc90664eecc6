/*
 * Turns bytes into Base64 text and back. Decoding passes over the text twice: scan checks it and
 * counts its characters, from which the output size is worked out, then a second loop gathers six
 * bits per character and writes a byte whenever eight are there. Base64Decode runs that decoder
 * first without a buffer to learn the size, then into memory it allocates.
 */
#include "base64.h"

#include "libsupport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// First pass: validity, significant characters and "=" count.
bool scan(const char* in, size_t n, size_t* significant, size_t* pads)
{
    *significant = 0;
    *pads = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == ' ') {
            size_t j = i;
            while (j < n && in[j] == ' ')
                ++j;
            // Spaces pass only at the end of a line or of the whole text: "TWFu  " is accepted and
            // "TW Fu" is refused.
            bool lineEnd =
                j == n || in[j] == '\n' || (in[j] == '\r' && j + 1 < n && in[j + 1] == '\n');
            if (!lineEnd)
                return false;
            i = j - 1;
            continue;
        }
        if (c == '\r' && i + 1 < n && in[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (c == '\n')
            continue;
        if (c == '=') {
            if (++*pads > 2)
                return false;
            ++*significant;
            continue;
        }
        // Once a "=" was seen no data character may follow, though line ends still may. A "\r"
        // without its "\n" also lands here and is refused.
        if (c >= 0x80 || valueOf(c) < 0 || *pads)
            return false;
        ++*significant;
    }
    return true;
}

} // namespace

char* Base64Encode(const void* bytes, size_t length, const char* prefix)
{
    if (!length || !bytes)
        return nullptr;
    size_t pl = prefix ? std::strlen(prefix) : 0;
    size_t groups = length / 3 + (length % 3 ? 1 : 0);
    // Tested by division so that the size passed to malloc cannot wrap around.
    if (groups > (SIZE_MAX - pl - 2) / 4)
        return nullptr;
    char* out = static_cast<char*>(std::malloc(pl + 4 * groups + 2));
    if (!out)
        return nullptr;
    if (pl)
        std::memcpy(out, prefix, pl);
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    char* o = out + pl;
    for (size_t i = 0; i < length; i += 3) {
        // Three bytes form one 24-bit number, cut into four 6-bit indexes. The single byte "M"
        // (0x4D) gives 0x4D0000, indexes 19 and 16, and so "TQ==".
        uint32_t v = uint32_t(p[i]) << 16;
        size_t rest = length - i;
        if (rest > 1)
            v |= uint32_t(p[i + 1]) << 8;
        if (rest > 2)
            v |= p[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = rest > 2 ? kAlphabet[v & 63] : '=';
    }
    *o = 0;
    return out;
}

int Base64DecodeTo(void* out, size_t capacity, const char* input, size_t inputLength,
                   size_t* outCount)
{
    size_t sig = 0, pads = 0;
    if (outCount)
        *outCount = 0;
    if (!input && inputLength)
        return -1;
    if (!scan(input, inputLength, &sig, &pads))
        return -1;
    // (6 * sig + 7) / 8 without overflow.
    size_t need = (sig / 8) * 6 + ((sig % 8) * 6 + 7) / 8;
    // The "=" signs were counted as characters, so their bytes come off again: "TQ==" gives 3 - 2
    // = 1. Unpadded text is rounded up: "TQ" asks for room for 2 bytes but yields 1, which is why
    // success reports the bytes written and not this size.
    need = need > pads ? need - pads : 0;
    if (sig == 0)
        return 0;
    if (!out || capacity < need) {
        if (outCount)
            *outCount = need;
        return -1;
    }
    unsigned char* o = static_cast<unsigned char*>(out);
    size_t written = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < inputLength; ++i) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        if (c == '\r' || c == '\n' || c == ' ')
            continue;
        if (c == '=')
            break;
        acc = (acc << 6) | uint32_t(valueOf(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (written < need)
                o[written++] = uint8_t(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    if (outCount)
        *outCount = written;
    return 0;
}

unsigned char* Base64Decode(const char* input, size_t length, size_t* count)
{
    size_t need = 0;
    if (count)
        *count = 0;
    // With no buffer, valid text that holds data returns -1 and sets the size, so -1 is the
    // expected answer here.
    int r = Base64DecodeTo(nullptr, 0, input, length, &need);
    if (r == 0 || need == 0) // empty, or invalid (no size reported)
        return nullptr;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(need));
    if (!out)
        return nullptr;
    size_t got = 0;
    if (Base64DecodeTo(out, need, input, length, &got) != 0) {
        std::free(out);
        return nullptr;
    }
    if (count)
        *count = got;
    return out;
}
