// Growable bytes. Capacity 0 means the buffer does not own its data (none, or bytes it only
// refers to); only an owning buffer frees them.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteBuffer {
    uint8_t* data = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;

    ByteBuffer() = default;
    explicit ByteBuffer(uint64_t n);
    ByteBuffer(const void* bytes, uint64_t n);
    ByteBuffer(const ByteBuffer& other);
    ByteBuffer& operator=(const ByteBuffer& other);
    ~ByteBuffer() { Release(); }

    void Init();
    void Reset();
    void Release();
    void Destroy() { Release(); }
    void Adopt(void* block, uint64_t n);
    void Reserve(uint64_t n, bool exact);
    void Resize(uint64_t n, bool exact = false);
    void ResizeZeroFilled(uint64_t n, bool exact = false);
    void Clear() { length = 0; }
    void Assign(const void* bytes, uint64_t n);
    void MakeOwned();
    void ShrinkToFit();
    uint8_t* Insert(uint64_t position, uint64_t n);
    void Erase(uint64_t position, uint64_t n);
    // Refers to bytes without owning them.
    void Borrow(const void* bytes, uint64_t n);
};
