/*
 * Implements the narrow and wide texts on one rule: capacity 0 means the bytes must not be written
 * or freed here, any other capacity means a heap block this object frees. Changes go through
 * Reserve or MakeOwned first, which turn borrowed text into an owned copy. The assigning methods
 * meet in AssignBytes, the appending ones in Append, and formatting grows the block until the
 * result fits. Sources inside the text itself are tracked by offset, since growing may move the
 * block. The wide type instead builds a new block and swaps it in.
 */
#include "libstring.h"

#include "libsupport.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace
{

// Shared by empty texts that own no block, so data can be read as a C string without a null test;
// nothing may write here.
char g_emptyText[1] = {0};
wchar_t g_emptyWide[1] = {0};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Allocation size for n characters of one byte (plus NUL), by the growth rule.
uint64_t allocationFor(uint64_t need, bool exact)
{
    if (need <= 15)
        return 16;
    if (need <= 31)
        return 32;
    if (need <= 47)
        return 48;
    if (need <= 63)
        return 64;
    if (exact)
        return need;
    // The next power is strictly greater, so 64 and 100 both give 128. With the top bit set no
    // larger 32-bit power exists and the need is used as it is.
    uint32_t p = NextPowerOfTwo(uint32_t(need));
    return p == 0xFFFFFFFF ? need : p;
}

} // namespace

LibString::LibString() : data(g_emptyText) {}

LibString::LibString(const char* text) : data(g_emptyText)
{
    Assign(text);
}

// Copying yields owned text even when the source is borrowed, so the copy does not depend on the
// source's storage.
LibString::LibString(const LibString& other) : data(g_emptyText)
{
    AssignString(other);
}

LibString::LibString(uint32_t reserve, bool exact) : data(g_emptyText)
{
    Reserve(reserve, exact);
}

LibString& LibString::operator=(const LibString& other)
{
    if (this != &other)
        AssignString(other);
    return *this;
}

void LibString::Release()
{
    if (capacity)
        std::free(data);
    data = g_emptyText;
    length = 0;
    capacity = 0;
}

// Ensures room for n characters and keeps the present text. Reserve(20) on an empty text asks for
// 21 bytes, gets 32 and sets the capacity to 31.
void LibString::Reserve(uint32_t n, bool exact)
{
    if (capacity >= n) {
        if (n == 0)
            Release();
        return;
    }
    uint64_t alloc = allocationFor(uint64_t(n) + 1, exact);
    if (alloc > 0xFFFFFFFFull)
        ThrowBadAlloc();
    if (capacity) {
        data = static_cast<char*>(AllocOrThrow(data, size_t(alloc)));
    } else {
        char* fresh = static_cast<char*>(MallocOrThrow(size_t(alloc)));
        // Borrowed text: copy its own bytes and terminate, never read past its length.
        uint32_t keep = uint64_t(length) < alloc ? length : uint32_t(alloc - 1);
        if (keep)
            std::memcpy(fresh, data, keep);
        fresh[keep] = 0;
        data = fresh;
    }
    capacity = uint32_t(alloc - 1);
    data[capacity] = 0;
    // Borrowed text may be longer than the new block: 100 borrowed characters after Reserve(10)
    // are cut to 15.
    if (length > capacity)
        length = capacity;
    data[length] = 0;
}

// Characters between the old length and a larger n are whatever the block holds; the caller must
// fill them.
void LibString::SetLength(uint32_t n, bool exact)
{
    if (n == 0 && !capacity) {
        Release();
        return;
    }
    Reserve(n, exact);
    if (!capacity) { // n == 0 released
        length = 0;
        return;
    }
    length = n;
    data[n] = 0;
}

void LibString::Resize(uint32_t n)
{
    SetLength(n, false);
}

void LibString::MakeOwned()
{
    if (capacity)
        return;
    // Empty text stays without a block, so a caller that goes on to write must still Reserve.
    if (!length) {
        Release();
        return;
    }
    Reserve(length, true);
}

// Keeps only the pointer: the caller's text must outlive this use and must not lie in this
// object's own block, which is freed first.
void LibString::Borrow(const char* text)
{
    Release();
    if (text && *text) {
        data = const_cast<char*>(text); // never written: every change makes the text owned first
        length = uint32_t(std::strlen(text));
    }
}

void LibString::Assign(const char* text)
{
    if (!text) {
        Clear();
        return;
    }
    AssignBytes(text, uint32_t(std::strlen(text)));
}

void LibString::AssignBytes(const void* bytes, uint32_t n)
{
    if (!bytes || !n) {
        Clear();
        return;
    }
    const char* src = static_cast<const char*>(bytes);
    // The source may be a part of this text. Reserve can move the block, so the position is kept
    // as an offset and the pointer rebuilt afterwards; memmove then copes with the overlap, as
    // when "cde" of "abcdef" moves to the front.
    bool inside = capacity && src >= data && src <= data + capacity;
    size_t offset = inside ? size_t(src - data) : 0;
    if (!capacity) {
        // Borrowed text is not copied first: the new bytes replace it.
        data = g_emptyText;
        length = 0;
    }
    Reserve(n, false);
    if (inside)
        src = data + offset;
    std::memmove(data, src, n);
    length = n;
    data[n] = 0;
}

void LibString::AssignString(const LibString& other)
{
    if (&other == this)
        return;
    AssignBytes(other.data, other.length);
}

void LibString::AssignSubstring(const LibString& other, uint32_t position, uint32_t n)
{
    // Out-of-range arguments are clamped: position 1 with n 10 on "HTTP" gives "TTP", and a
    // position past the end gives an empty text.
    if (position > other.length)
        position = other.length;
    uint32_t rest = other.length - position;
    if (n > rest)
        n = rest;
    AssignBytes(other.data + position, n);
}

void LibString::Append(const void* bytes, uint32_t n)
{
    if (!bytes || !n)
        return;
    const char* src = static_cast<const char*>(bytes);
    // Borrowed text counts as inside too, because MakeOwned copies it whole and the same offset is
    // valid in the copy.
    bool inside = src >= data && src <= data + (capacity ? capacity : length);
    size_t offset = inside ? size_t(src - data) : 0;
    uint32_t old = length;
    if (uint64_t(old) + n > 0xFFFFFFF0ull)
        ThrowBadAlloc();
    MakeOwned();
    if (inside)
        src = data + offset;
    Reserve(old + n, false);
    if (inside)
        src = data + offset;
    std::memmove(data + old, src, n);
    length = old + n;
    data[length] = 0;
}

void LibString::Append(const char* text)
{
    if (text)
        Append(text, uint32_t(std::strlen(text)));
}

void LibString::Append(const LibString& other)
{
    if (&other == this) {
        LibString copy(other);
        Append(copy.data, copy.length);
        return;
    }
    Append(other.data, other.length);
}

void LibString::AppendChar(char c)
{
    Append(&c, 1);
}

// Each pass writes into the present block or, without one, only measures; a result that is too
// long tells the size for the next pass. With capacity 15 and a result of 40, Resize makes the
// capacity 47 and the second pass fits. Arguments must not point into this text, which is emptied
// before they are read.
void LibString::FormatV(const char* format, va_list ap)
{
    Clear();
    MakeOwned();
    for (int pass = 0; pass < 8; ++pass) {
        va_list aq;
        va_copy(aq, ap);
        // The allocation holds capacity + 1 bytes; with the capacity alone as the limit a
        // result of exactly that length would never fit.
        int n = capacity ? std::vsnprintf(data, size_t(capacity) + 1, format, aq)
                         : std::vsnprintf(nullptr, 0, format, aq);
        va_end(aq);
        if (n < 0) {
            Clear();
            return;
        }
        if (uint32_t(n) <= capacity && capacity) {
            length = uint32_t(n);
            return;
        }
        Resize(uint32_t(n));
    }
}

void LibString::Format(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    FormatV(format, ap);
    va_end(ap);
}

LibString LibString::Formatted(const char* format, ...)
{
    LibString s;
    va_list ap;
    va_start(ap, format);
    s.FormatV(format, ap);
    va_end(ap);
    return s;
}

// Formats into a separate text first, so the arguments may point into this one.
void LibString::AppendFormat(const char* format, ...)
{
    LibString s;
    va_list ap;
    va_start(ap, format);
    s.FormatV(format, ap);
    va_end(ap);
    Append(s);
}

void LibString::Clear()
{
    if (capacity) {
        length = 0;
        data[0] = 0;
    } else {
        Release();
    }
}

int LibString::CompareNoCase(const char* text) const
{
    if (!text)
        text = "";
    size_t other = std::strlen(text);
    size_t common = other < length ? other : length;
    for (size_t i = 0; i < common; ++i) {
        int a = std::tolower(static_cast<unsigned char>(data[i]));
        int b = std::tolower(static_cast<unsigned char>(text[i]));
        if (a != b)
            return a < b ? -1 : 1;
    }
    if (length == other)
        return 0;
    return length < other ? -1 : 1;
}

bool LibString::Equals(const char* text) const
{
    if (!text)
        text = "";
    size_t n = std::strlen(text);
    return n == length && std::memcmp(data, text, n) == 0;
}

uint32_t LibString::FindChar(char c, uint32_t from) const
{
    for (uint32_t i = from; i < length; ++i)
        if (data[i] == c)
            return i;
    return NotFound;
}

uint32_t LibString::FindLastChar(char c, uint32_t from) const
{
    if (!length)
        return NotFound;
    if (from >= length)
        from = length - 1;
    for (uint32_t i = from + 1; i-- > 0;)
        if (data[i] == c)
            return i;
    return NotFound;
}

uint32_t LibString::FindFirstOf(const char* set, uint32_t from) const
{
    if (!set)
        return NotFound;
    // strchr also finds the terminator of the set, so NUL bytes in the text are skipped first.
    for (uint32_t i = from; i < length; ++i)
        if (data[i] && std::strchr(set, data[i]))
            return i;
    return NotFound;
}

uint32_t LibString::FindLastOf(const char* set, uint32_t from) const
{
    if (!set || !length)
        return NotFound;
    if (from >= length)
        from = length - 1;
    for (uint32_t i = from + 1; i-- > 0;)
        if (data[i] && std::strchr(set, data[i]))
            return i;
    return NotFound;
}

uint32_t LibString::FindText(const char* pattern, uint32_t from) const
{
    if (!pattern || !*pattern)
        return NotFound;
    size_t n = std::strlen(pattern);
    if (n > length)
        return NotFound;
    for (uint32_t i = from; i + n <= length; ++i)
        if (std::memcmp(data + i, pattern, n) == 0)
            return i;
    return NotFound;
}

void LibString::Erase(uint32_t position, uint32_t count)
{
    if (position >= length || !count)
        return;
    if (count > length - position)
        count = length - position;
    MakeOwned();
    // The tail moves down without its NUL: erasing 2 at position 1 of "abcdef" moves "def" and
    // gives "adef".
    std::memmove(data + position, data + position + count, length - position - count);
    length -= count;
    data[length] = 0;
}

// The result is built apart, so inserted text is not searched again, and both arguments may point
// into this text. Replacing "aa" by "a" in "aaa" gives "aa" and returns 1.
uint32_t LibString::ReplaceAll(const char* oldText, const char* newText)
{
    if (!oldText || !*oldText)
        return 0;
    if (!newText)
        newText = "";
    uint32_t oldLen = uint32_t(std::strlen(oldText));
    uint32_t newLen = uint32_t(std::strlen(newText));
    uint32_t count = 0;
    LibString out;
    uint32_t pos = 0;
    for (;;) {
        uint32_t hit = FindText(oldText, pos);
        if (hit == NotFound)
            break;
        out.Append(data + pos, hit - pos);
        out.Append(newText, newLen);
        pos = hit + oldLen;
        ++count;
    }
    if (!count)
        return 0;
    out.Append(data + pos, length - pos);
    AssignString(out);
    return count;
}

void LibString::TrimRight()
{
    uint32_t n = length;
    // Trailing NUL bytes go too, unlike at the front, where Trim removes only white space.
    while (n && (isSpace(data[n - 1]) || data[n - 1] == 0))
        --n;
    if (n == length)
        return;
    if (!n) {
        Clear();
        return;
    }
    MakeOwned();
    length = n;
    data[n] = 0;
}

void LibString::Trim()
{
    uint32_t i = 0;
    while (i < length && isSpace(data[i]))
        ++i;
    Erase(0, i);
    TrimRight();
}

LibString LibString::Concat(const LibString& a, const char* b)
{
    LibString s(a);
    s.Append(b);
    return s;
}

LibString LibString::Substring(const LibString& s, uint32_t position, uint32_t count)
{
    LibString out;
    out.AssignSubstring(s, position, count);
    return out;
}

const LibString& LibString::Dot()
{
    static LibString dot = [] {
        LibString d;
        d.Borrow(".");
        return d;
    }();
    return dot;
}

// --- LibWString ---

LibWString::LibWString() : data(g_emptyWide) {}

LibWString::LibWString(const LibWString& other) : data(g_emptyWide)
{
    Assign(other.data, other.length);
}

LibWString& LibWString::operator=(const LibWString& other)
{
    if (this != &other)
        Assign(other.data, other.length); // builds the copy before it releases the old text
    return *this;
}

// Forgets the block without freeing it; only for fields whose block is already freed or handed on.
void LibWString::Init()
{
    data = g_emptyWide;
    length = 0;
    capacity = 0;
}

void LibWString::Release()
{
    if (capacity)
        std::free(data);
    Init();
}

void LibWString::Reserve(uint32_t n, bool exact)
{
    if (capacity >= n) {
        if (n == 0)
            Release();
        return;
    }
    // Sizes are in bytes at 4 per character: n = 4 needs 20 bytes, gets 32 and yields a capacity
    // of (32 - 1) / 4 = 7, with the NUL at index 7.
    uint64_t bytes = 4 * (uint64_t(n) + 1);
    uint64_t alloc;
    if (bytes <= 16)
        alloc = 16;
    else if (bytes <= 32)
        alloc = 32;
    else if (bytes <= 48)
        alloc = 48;
    else if (bytes <= 64)
        alloc = 64;
    else if (exact || bytes > 0x7FFFFFFF)
        alloc = bytes;
    else
        alloc = NextPowerOfTwo(uint32_t(bytes));
    if (alloc > 0xFFFFFFFFull)
        ThrowBadAlloc();
    uint32_t cap = uint32_t((alloc - 1) / 4);
    if (capacity) {
        data = static_cast<wchar_t*>(AllocOrThrow(data, size_t(alloc)));
    } else {
        wchar_t* fresh = static_cast<wchar_t*>(MallocOrThrow(size_t(alloc)));
        uint32_t keep = length < cap ? length : cap;
        if (keep)
            std::wmemcpy(fresh, data, keep);
        fresh[keep] = 0;
        data = fresh;
    }
    capacity = cap;
    data[capacity] = 0;
    if (length > capacity)
        length = capacity;
    data[length] = 0;
}

void LibWString::SetLength(uint32_t n, bool exact)
{
    if (n == 0 && !capacity) {
        Release();
        return;
    }
    Reserve(n, exact);
    if (!capacity) {
        length = 0;
        return;
    }
    length = n;
    data[n] = 0;
}

// A leading NUL counts as empty text, whatever n says. Otherwise the copy is finished before the
// old block goes, so chars may point into this text, and a failed allocation leaves it unchanged.
void LibWString::Assign(const wchar_t* chars, uint32_t n)
{
    if (!chars || !n || chars[0] == 0) {
        Release();
        return;
    }
    LibWString fresh;
    fresh.Reserve(n, false);
    std::wmemcpy(fresh.data, chars, n);
    fresh.length = n;
    fresh.data[n] = 0;
    Release();
    data = fresh.data;
    length = fresh.length;
    capacity = fresh.capacity;
    // The block now belongs to this object; without Init the destructor of fresh would free it.
    fresh.Init();
}
