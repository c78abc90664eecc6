// The library's texts: narrow (LibString) and 32-bit (LibWString), each with borrowed or owned
// storage. Capacity 0 means borrowed (a constant, another object's text or the shared empty
// text); owned text has capacity + 1 bytes with a NUL at data[capacity] and after its length.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Copying gives independent storage, and the destructor frees only what is owned. The fields are
// public, so code that writes through data must first own the text and then keep length and the
// NUL in step.
struct LibString {
    uint32_t length = 0;
    uint32_t capacity = 0;
    // Set by each constructor, so it has no default here; empty text points at a shared constant,
    // not at null.
    char* data;

    // Also the default start of the backward searches, where it is clamped to the last character.
    static constexpr uint32_t NotFound = 0x7FFFFFFF;

    LibString();
    LibString(const char* text); // copied
    LibString(const LibString& other);
    // Starts empty; exact avoids rounding large sizes up to a power of two.
    LibString(uint32_t reserve, bool exact);
    LibString& operator=(const LibString& other);
    ~LibString() { Release(); }

    // Valid until the next change of the text, which may move or free the block.
    const char* c_str() const { return data; }
    bool IsEmpty() const { return length == 0; }

    void Release();
    void Reserve(uint32_t n, bool exact);
    void SetLength(uint32_t n, bool exact);
    void Resize(uint32_t n);
    void MakeOwned();
    void Borrow(const char* text);
    void Assign(const char* text);
    void Assign(const LibString& other) { AssignString(other); }
    void AssignBytes(const void* bytes, uint32_t n);
    void AssignString(const LibString& other);
    void AssignSubstring(const LibString& other, uint32_t position, uint32_t n);
    void Append(const void* bytes, uint32_t n);
    void Append(const char* text);
    void Append(const LibString& other);
    void AppendChar(char c);
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Leaves ap itself unread, working on copies; the caller still calls va_end.
    void FormatV(const char* format, va_list ap);
    void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Clear();
    int CompareNoCase(const char* text) const;
    bool Equals(const char* text) const;
    uint32_t FindChar(char c, uint32_t from = 0) const;
    uint32_t FindLastChar(char c, uint32_t from = NotFound) const;
    uint32_t FindFirstOf(const char* set, uint32_t from = 0) const;
    uint32_t FindLastOf(const char* set, uint32_t from = NotFound) const;
    uint32_t FindText(const char* pattern, uint32_t from = 0) const;
    void Erase(uint32_t position, uint32_t count);
    uint32_t ReplaceAll(const char* oldText, const char* newText);
    void TrimRight();
    void Trim();

    static LibString Formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static LibString Concat(const LibString& a, const char* b);
    static LibString Substring(const LibString& s, uint32_t position, uint32_t count);
    static const LibString& Dot();
};

// Follows the same ownership rule as LibString; its size arithmetic needs a platform where wchar_t
// has 4 bytes, such as Linux.
struct LibWString {
    uint32_t length = 0;
    uint32_t capacity = 0;
    wchar_t* data;

    LibWString();
    LibWString(const LibWString& other);
    LibWString& operator=(const LibWString& other);
    ~LibWString() { Release(); }

    void Init();
    void Release();
    void Reserve(uint32_t n, bool exact);
    void SetLength(uint32_t n, bool exact);
    void Assign(const wchar_t* chars, uint32_t n);
};
