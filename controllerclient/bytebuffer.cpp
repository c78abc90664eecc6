/*
 * Implements a byte buffer that either owns a heap block or points at bytes held elsewhere, with a
 * zero capacity marking the second case. Growth runs through Reserve, which also turns borrowed
 * bytes into an owned copy, and the resizing and editing methods build on it. A call that grows
 * the buffer may move the storage, so pointers taken from data earlier must be fetched again.
 */
#include "bytebuffer.h"

#include "libsupport.h"

#include <cstdlib>
#include <cstring>

ByteBuffer::ByteBuffer(uint64_t n)
{
    Resize(n, true);
}

ByteBuffer::ByteBuffer(const void* bytes, uint64_t n)
{
    Assign(bytes, n);
}

ByteBuffer::ByteBuffer(const ByteBuffer& other)
{
    Assign(other.data, other.length);
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other)
{
    if (this != &other)
        Assign(other.data, other.length);
    return *this;
}

void ByteBuffer::Init()
{
    data = nullptr;
    length = 0;
    capacity = 0;
}

void ByteBuffer::Reset()
{
    Init();
}

void ByteBuffer::Release()
{
    if (capacity)
        FreeIfNotNull(data);
    Init();
}

// The block is later freed with FreeIfNotNull, so it must come from the matching allocator and the
// caller must not free it.
void ByteBuffer::Adopt(void* block, uint64_t n)
{
    if (n > 0 && !block)
        ThrowBadAlloc();
    Release();
    data = static_cast<uint8_t*>(block);
    length = n;
    capacity = n;
}

void ByteBuffer::Borrow(const void* bytes, uint64_t n)
{
    Release();
    data = static_cast<uint8_t*>(const_cast<void*>(bytes));
    length = bytes ? n : 0;
}

void ByteBuffer::Reserve(uint64_t n, bool exact)
{
    if (capacity >= n)
        return;
    // Sizes and offsets of this library are 32 bits wide; a larger size would be rounded
    // through 32 bits into a small block that later writes overrun.
    if (n > UINT32_MAX)
        ThrowBadAlloc();
    if (!exact) {
        const uint32_t rounded = NextPowerOfTwo(uint32_t(n));
        if (rounded < n)
            ThrowBadAlloc();
        n = rounded;
    }
    // Small requests share a few fixed sizes even when exact is set: 20 bytes get 32, and 49 get
    // 64.
    if (n < 16)
        n = 16;
    else if (n < 32)
        n = 32;
    else if (n < 48)
        n = 48;
    else if (n < 64)
        n = 64;
    if (capacity) {
        data = static_cast<uint8_t*>(AllocOrThrow(data, size_t(n)));
    } else {
        uint8_t* fresh = static_cast<uint8_t*>(MallocOrThrow(size_t(n)));
        // Only the bytes the buffer refers to are read: borrowed data has no terminator.
        uint64_t keep = length < n ? length : n;
        if (data && keep)
            std::memcpy(fresh, data, size_t(keep));
        data = fresh;
    }
    capacity = n;
}

void ByteBuffer::Resize(uint64_t n, bool exact)
{
    if (n > capacity || (capacity == 0 && n > 0))
        Reserve(n, exact);
    length = n;
}

void ByteBuffer::ResizeZeroFilled(uint64_t n, bool exact)
{
    uint64_t old = length;
    Resize(n, exact);
    if (n > old)
        std::memset(data + old, 0, size_t(n - old));
}

void ByteBuffer::Assign(const void* bytes, uint64_t n)
{
    const uint8_t* src = static_cast<const uint8_t*>(bytes);
    // The source may lie in this buffer's own storage, which the resize can move.
    bool inside = capacity && src >= data && src < data + capacity;
    uint64_t offset = inside ? uint64_t(src - data) : 0;
    // Clearing the borrowed pointer first keeps Reserve from copying old bytes that are about to
    // be replaced; src still points at the source.
    if (!capacity && n > 0) {
        data = nullptr;
        length = 0;
        Reserve(n, true);
        inside = false;
    } else {
        Resize(n, true);
    }
    if (inside)
        src = data + offset;
    if (n && src)
        std::memmove(data, src, size_t(n));
    length = n;
}

void ByteBuffer::MakeOwned()
{
    if (capacity || !length)
        return;
    Reserve(length, true);
}

void ByteBuffer::ShrinkToFit()
{
    if (!capacity)
        return;
    // Storing capacity 0 while keeping the block would mark it as not owned, and it would leak.
    if (!length) {
        Release();
        return;
    }
    data = static_cast<uint8_t*>(AllocOrThrow(data, size_t(length)));
    capacity = length;
}

uint8_t* ByteBuffer::Insert(uint64_t position, uint64_t n)
{
    if (position > length)
        position = length;
    uint64_t old = length;
    // The result is computed after this call because the block may move. With length 10, position
    // 4 and n 3, six bytes move from 4 to 7 and the caller fills the gap.
    Resize(length + n);
    std::memmove(data + position + n, data + position, size_t(old - position));
    return data + position;
}

void ByteBuffer::Erase(uint64_t position, uint64_t n)
{
    if (position >= length)
        return;
    if (n > length - position)
        n = length - position;
    // Borrowed bytes must not be written, so they are copied before the tail moves down.
    MakeOwned();
    std::memmove(data + position, data + position + n, size_t(length - position - n));
    length -= n;
}
