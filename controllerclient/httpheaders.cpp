/*
 * Keeps header entries as objects built in place inside a raw byte buffer. The buffer knows only
 * bytes, so append constructs entries by placement new and Clear runs their destructors before the
 * length drops to 0. Add and the copy assignment go straight to append, while Set, which Merge
 * calls for each entry, looks for the name first and then replaces, adds or leaves things alone.
 * Names match as whole texts without regard to case.
 */
#include "httpheaders.h"

#include <cstring>
#include <new>
#include <strings.h>

namespace
{

bool isWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* skipWhite(const char* s)
{
    while (*s && isWhite(*s))
        ++s;
    return s;
}

const char* skipSpaces(const char* s)
{
    while (*s == ' ')
        ++s;
    return s;
}

bool sameName(const LibString& a, const char* b)
{
    // The length test keeps a prefix from matching: Host and Hostname share four letters but are
    // different names.
    size_t n = std::strlen(b);
    return a.length == n && strncasecmp(a.data, b, n) == 0;
}

} // namespace

// Delegating to the default constructor first makes the object complete, so its destructor runs if
// copying throws.
HttpHeaderList::HttpHeaderList(const HttpHeaderList& other) : HttpHeaderList()
{
    *this = other;
}

HttpHeaderList& HttpHeaderList::operator=(const HttpHeaderList& other)
{
    if (this == &other)
        return *this;
    Clear();
    for (size_t i = 0; i < other.Count(); ++i) {
        const HttpHeaderEntry& e = other.At(i);
        append(e.name.data, e.name.length, e.value.data, e.value.length);
    }
    return *this;
}

// Entries are LibStrings, which hold no pointer into themselves, so the buffer may move them
// when it grows.
void HttpHeaderList::append(const char* name, uint32_t nameLength, const char* value,
                            uint32_t valueLength)
{
    uint64_t at = m_entries.length;
    m_entries.Reserve(at + sizeof(HttpHeaderEntry), false);
    HttpHeaderEntry* e = new (m_entries.data + at) HttpHeaderEntry();
    // The entry counts before its texts are filled, so Clear still destroys it if an assignment
    // throws.
    m_entries.length = at + sizeof(HttpHeaderEntry);
    e->name.AssignBytes(name, nameLength);
    e->value.AssignBytes(value, valueLength);
}

void HttpHeaderList::Add(const char* name, const char* value)
{
    name = skipWhite(name ? name : "");
    value = skipWhite(value ? value : "");
    append(name, uint32_t(std::strlen(name)), value, uint32_t(std::strlen(value)));
}

HttpHeaderEntry* HttpHeaderList::firstNamed(const char* name) const
{
    for (size_t i = 0; i < Count(); ++i)
        if (sameName(entries()[i].name, name))
            return &entries()[i];
    return nullptr;
}

void HttpHeaderList::Set(const char* name, const char* value, bool replace)
{
    if (!name)
        return;
    value = skipSpaces(value ? value : "");
    HttpHeaderEntry* e = firstNamed(name);
    if (!e) {
        Add(name, value);
        return;
    }
    if (!replace)
        return;
    // Repeatable names gain a further entry even when one exists; with replace unset this point is
    // not reached.
    if (IsRepeatable(name)) {
        Add(name, value);
        return;
    }
    e->value.Assign(value);
}

bool HttpHeaderList::IsRepeatable(const char* name)
{
    static const char* const kNames[] = {"Cookie", "Set-Cookie", "Connection", "Server-Timing",
                                         "Via"};
    if (!name)
        return false;
    for (const char* n : kNames)
        if (strcasecmp(name, n) == 0)
            return true;
    return false;
}

LibString HttpHeaderList::Find(const char* name) const
{
    const HttpHeaderEntry* e = name ? firstNamed(name) : nullptr;
    LibString out;
    if (e)
        out.AssignBytes(e->value.data, e->value.length);
    return out;
}

bool HttpHeaderList::Contains(const char* name) const
{
    return name && firstNamed(name) != nullptr;
}

void HttpHeaderList::Merge(const HttpHeaderList& other)
{
    if (&other == this)
        return;
    // If other holds a non-repeatable name twice, the later value wins, as each Set overwrites the
    // same first entry.
    for (size_t i = 0; i < other.Count(); ++i)
        Set(other.At(i).name.c_str(), other.At(i).value.c_str(), true);
}

uint64_t HttpHeaderList::TextSize() const
{
    uint64_t n = 0;
    // The 4 covers the colon, the space, CR and LF: Host with the value ab counts 4 + 2 + 4 = 10.
    for (size_t i = 0; i < Count(); ++i)
        n += uint64_t(entries()[i].name.length) + entries()[i].value.length + 4;
    return n;
}

void HttpHeaderList::Clear()
{
    for (size_t i = 0; i < Count(); ++i)
        entries()[i].~HttpHeaderEntry();
    m_entries.length = 0;
}

void HttpHeaderList::Destroy()
{
    Clear();
    m_entries.Release();
}
