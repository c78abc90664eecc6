// Header list of the library's HTTP messages: ordered name/value entries, names compared as
// whole texts ignoring letter case; a name may occur more than once.
#pragma once

#include "bytebuffer.h"
#include "libstring.h"

#include <cstddef>
#include <cstdint>

struct HttpHeaderEntry {
    LibString name;
    LibString value;
};

class HttpHeaderList
{
public:
    HttpHeaderList() = default;
    HttpHeaderList(const HttpHeaderList& other);
    HttpHeaderList& operator=(const HttpHeaderList& other);
    ~HttpHeaderList() { Destroy(); }

    // Leading white space of name and value skipped; always a new entry at the end.
    void Add(const char* name, const char* value);
    // Leading spaces of the value skipped; replaces the first entry of that name in place
    // (replace set, name not repeatable), appends for repeatable names, adds when absent.
    void Set(const char* name, const char* value, bool replace);
    static bool IsRepeatable(const char* name);
    // Copy of the first value of that name; empty when none.
    LibString Find(const char* name) const;
    bool Contains(const char* name) const;
    void Merge(const HttpHeaderList& other);
    // Bytes the entries take as header lines ("name: value\r\n").
    uint64_t TextSize() const;
    void Clear();
    void Destroy();

    size_t Count() const { return size_t(m_entries.length / sizeof(HttpHeaderEntry)); }
    const HttpHeaderEntry& At(size_t i) const { return entries()[i]; }

private:
    HttpHeaderEntry* entries() const { return reinterpret_cast<HttpHeaderEntry*>(m_entries.data); }
    HttpHeaderEntry* firstNamed(const char* name) const;
    void append(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength);

    ByteBuffer m_entries;
};
