// Whole-file readers (64 MiB at most), the key/value splitter of credential files, file tests,
// path texts, directory listing and temporary file names.
#pragma once

#include "bytebuffer.h"
#include "libstring.h"

#include <cstddef>
#include <cstdint>

constexpr uint64_t kMaxFileRead = 0x4000000; // 64 MiB

// A whole text file with a line cursor: data holds the bytes and one NUL.
struct TextFile {
    char* data = nullptr;
    char* end = nullptr;
    char* cursor = nullptr;

    TextFile() = default;
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    ~TextFile() { Release(); }

    bool ReadAll(const char* path);
    // The next line without its line end (the text ends at its first CR or LF), or null.
    char* NextLine();
    void Release();
};

// A whole file, or several appended, with two NUL bytes after them in the storage.
struct FileBuffer {
    ByteBuffer bytes;
    const char* mode = "rb";

    bool Load(const char* path);
    bool Append(const char* path);
    void Resize(uint64_t n);
};

// An ordered list of owned LibString values.
struct StringList {
    ByteBuffer items;

    StringList() = default;
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    ~StringList() { Destroy(); }

    uint32_t Count() const { return uint32_t(items.length / sizeof(LibString)); }
    const LibString& At(uint32_t i) const
    {
        return reinterpret_cast<const LibString*>(items.data)[i];
    }
    void Add(const LibString& s);
    void Destroy();
};

// Splits "key <sep> value" in place; white space around both is removed.
bool SplitKeyValue(char* line, char separator, char** key, char** value);

bool FileExists(const char* path);
bool PathExists(const char* path);
bool IsFile(const char* path);
bool IsDirectory(const char* path);
bool IsAbsolutePath(const char* path);
bool IsAbsolutePath2(const char* path);

void SplitPath(const LibString& path, LibString* directory, LibString* file);
LibString DirectoryPart(const LibString& path);
LibString FileNamePart(const LibString& path);
LibString BaseName(const LibString& path);
LibString Extension(const LibString& path);
bool HasExtension(const LibString& path);
LibString ChangeExtension(const LibString& path, const char* extension);
LibString JoinPath(size_t count, const char* const* parts);
LibString JoinPath(const char* a, const char* b);
LibString AbsolutePath(const LibString& path);
LibString NormalizedAbsolutePath(const LibString& path);
LibString RelativeToCurrentDirectory(const LibString& path);

void FindFiles(const char* pattern, StringList* out);
LibString FindFirstFile(const char* pattern);

LibString MakeTempFileName();
