// Every allocation through operator new in the test program that includes this header is
// counted: records copied over and over, or a list copied on every append, show in the count
// where a timing would be noise. The data of Qt's strings and arrays is taken with malloc and
// does not count. It replaces the program's operator new and delete, so one source file of a
// program includes it, no more.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace zuvotest
{
inline std::atomic<long> g_allocations{0};
} // namespace zuvotest

void* operator new(std::size_t size)
{
    ++zuvotest::g_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
