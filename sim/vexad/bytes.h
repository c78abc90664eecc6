// Little-endian reads and writes at named offsets; callers check the room first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexad
{

inline uint16_t getU16le(const uint8_t* p, size_t off)
{
    return uint16_t(p[off] | (p[off + 1] << 8));
}
inline uint32_t getU32le(const uint8_t* p, size_t off)
{
    return uint32_t(p[off]) | (uint32_t(p[off + 1]) << 8) | (uint32_t(p[off + 2]) << 16) |
           (uint32_t(p[off + 3]) << 24);
}
inline void putU16le(uint8_t* p, size_t off, uint16_t v)
{
    p[off] = uint8_t(v);
    p[off + 1] = uint8_t(v >> 8);
}
inline void putU32le(uint8_t* p, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[off + i] = uint8_t(v >> (8 * i));
}

} // namespace vexad
