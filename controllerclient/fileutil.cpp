/*
 * Reads files of up to 64 MiB into memory, cuts text into lines and key/value pairs, tests and
 * rewrites paths, lists directories and makes temporary names. TextFile loads a file in one go and
 * NextLine then walks its buffer, writing NULs into it; a returned line can go on to
 * SplitKeyValue, which cuts the same memory again, so these pointers end with Release. FileBuffer
 * gathers raw bytes from one or several files. SplitPath and JoinPath carry much of the path work,
 * and FindFiles uses both to turn a pattern into a list of paths.
 */
#include "fileutil.h"

#include "libsupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Takes a plain char and ignores the locale, so bytes above 127 are never white space, even where
// char is signed.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Size of an open file, or -1.
long long fileSize(FILE* f)
{
    // The size comes from seeking to the end, so a stream that cannot seek, such as a pipe, gives
    // -1.
    if (std::fseek(f, 0, SEEK_END) != 0)
        return -1;
    long long n = ftello(f);
    // Back to the start, because the callers read from the current position.
    if (n < 0 || std::fseek(f, 0, SEEK_SET) != 0)
        return -1;
    return n;
}

// Position of the last of the characters, or NotFound.
uint32_t lastOf(const LibString& s, const char* set)
{
    return s.FindLastOf(set);
}

} // namespace

// --- TextFile ---

bool TextFile::ReadAll(const char* path)
{
    // The old content goes first, so after a failed read the object is empty.
    Release();
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return false;
    long long size = fileSize(f);
    // The limit also keeps size + 1 below from overflowing. An empty file passes and gets a buffer
    // of one NUL.
    if (size < 0 || uint64_t(size) > kMaxFileRead) {
        std::fclose(f);
        return false;
    }
    char* buf = static_cast<char*>(std::malloc(size_t(size) + 1));
    if (!buf) {
        std::fclose(f);
        return false;
    }
    size_t got = std::fread(buf, 1, size_t(size), f);
    std::fclose(f);
    // The count really read sets the end, so a file that shrank after it was measured leaves no
    // unset bytes in the text.
    buf[got] = 0;
    data = buf;
    cursor = buf;
    end = buf + got;
    return true;
}

// Returns a pointer into the buffer, valid until Release or the next ReadAll. "a\r\nb" gives "a",
// then "b", then null. A CR ends the text but not the line: the cursor moves on only behind an LF.
// A last line without LF is closed by the NUL that ReadAll put at end.
char* TextFile::NextLine()
{
    if (!data || cursor >= end)
        return nullptr;
    char* start = cursor;
    char* p = cursor;
    for (; p < end; ++p) {
        if (*p == '\r') {
            *p = 0;
        } else if (*p == '\n') {
            *p = 0;
            cursor = p + 1;
            return start;
        }
    }
    cursor = end;
    return start;
}

void TextFile::Release()
{
    // Credential files pass through here: nothing of them stays behind in freed memory.
    if (data)
        WipeMemory(data, size_t(end - data) + 1);
    std::free(data);
    data = end = cursor = nullptr;
}

// --- FileBuffer ---

static bool loadInto(FileBuffer& fb, const char* path, bool append)
{
    // Append reads in behind the present bytes and keeps them when the file cannot be opened or is
    // too big. Load has dropped the old bytes before it opens the file, so there a failure leaves
    // the buffer empty.
    uint64_t present = append ? fb.bytes.length : 0;
    if (!append)
        fb.bytes.Release();
    FILE* f = path ? std::fopen(path, fb.mode ? fb.mode : "rb") : nullptr;
    if (!f)
        return false;
    long long size = fileSize(f);
    // For Append the limit holds for the sum: 40 MiB present and a file of 30 MiB are refused.
    if (size < 0 || uint64_t(size) > kMaxFileRead || present + uint64_t(size) > kMaxFileRead) {
        std::fclose(f);
        return false;
    }
    try {
        fb.bytes.ResizeZeroFilled(present + uint64_t(size) + 2, true);
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        fb.bytes.Resize(present);
        return false;
    }
    size_t got = std::fread(fb.bytes.data + present, 1, size_t(size), f);
    std::fclose(f);
    fb.bytes.data[present + got] = 0;
    fb.bytes.data[present + got + 1] = 0;
    // The two NULs lie behind the counted length: 3 bytes present and 4 read give length 7, with
    // NULs at 7 and 8.
    fb.bytes.length = present + got;
    return true;
}

bool FileBuffer::Load(const char* path)
{
    return loadInto(*this, path, false);
}

bool FileBuffer::Append(const char* path)
{
    return loadInto(*this, path, true);
}

void FileBuffer::Resize(uint64_t n)
{
    // Keep the two NUL bytes after the data.
    uint64_t old = bytes.length;
    // Growing from 5 to 8 clears bytes 5 to 7 and puts the NULs at 8 and 9. Shrinking cuts the
    // data at n and writes the NULs over what stood there.
    bytes.ResizeZeroFilled(n + 2, true);
    if (n > old)
        std::memset(bytes.data + old, 0, size_t(n - old));
    bytes.data[n] = 0;
    bytes.data[n + 1] = 0;
    bytes.length = n;
}

// --- StringList ---

void StringList::Add(const LibString& s)
{
    // Insert yields raw bytes, so the string is constructed in place rather than assigned.
    uint8_t* slot = items.Insert(items.length, sizeof(LibString));
    new (slot) LibString(s);
}

void StringList::Destroy()
{
    uint32_t n = Count();
    LibString* p = reinterpret_cast<LibString*>(items.data);
    // The byte buffer knows nothing of the strings in it, so each destructor must run before the
    // storage goes. The list can be filled again afterwards.
    for (uint32_t i = 0; i < n; ++i)
        p[i].~LibString();
    items.Release();
}

// --- key/value ---

bool SplitKeyValue(char* line, char separator, char** key, char** value)
{
    // On false, neither the line nor the two results are changed. On true, both results point into
    // the line and live as long as it does.
    if (!line)
        return false;
    while (*line && isSpace(*line))
        ++line;
    if (!*line)
        return false;
    // The first separator splits: with '=', "a = b=c" gives "a" and "b=c". An empty key or value
    // is accepted.
    char* sep = std::strchr(line, separator);
    // strchr finds the closing NUL when asked for 0, so a zero separator has to be refused
    // separately.
    if (!sep || separator == 0)
        return false;
    *sep = 0;
    char* k = sep;
    while (k > line && isSpace(k[-1]))
        *--k = 0;
    char* v = sep + 1;
    while (*v && isSpace(*v))
        ++v;
    char* e = v + std::strlen(v);
    while (e > v && isSpace(e[-1]))
        *--e = 0;
    *key = line;
    *value = v;
    return true;
}

// --- file tests ---

bool FileExists(const char* path)
{
    // Asks only whether the path can be reached, so a directory passes as well.
    return path && access(path, F_OK) == 0;
}

bool PathExists(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool IsFile(const char* path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as a file.
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsAbsolutePath(const char* path)
{
    return path && path[0] == '/';
}
bool IsAbsolutePath2(const char* path)
{
    return IsAbsolutePath(path);
}

// --- path texts ---

void SplitPath(const LibString& path, LibString* directory, LibString* file)
{
    // The directory keeps its slash: "/etc/a.b" gives "/etc/" and "a.b". Without a slash the whole
    // path is the file. The directory is written before the file is read from path, so it must not
    // be the same object as path.
    uint32_t slash = path.FindLastChar('/');
    if (slash == LibString::NotFound) {
        if (directory)
            directory->Clear();
        if (file)
            file->AssignString(path);
        return;
    }
    if (directory)
        directory->AssignSubstring(path, 0, slash + 1);
    if (file)
        file->AssignSubstring(path, slash + 1, path.length);
}

LibString DirectoryPart(const LibString& path)
{
    LibString d;
    SplitPath(path, &d, nullptr);
    return d;
}

LibString FileNamePart(const LibString& path)
{
    LibString f;
    SplitPath(path, nullptr, &f);
    return f;
}

LibString BaseName(const LibString& path)
{
    LibString f = FileNamePart(path);
    // Only the last dot counts: "x/archive.tar.gz" gives "archive.tar", and ".profile" gives an
    // empty name.
    uint32_t dot = f.FindLastChar('.');
    if (dot != LibString::NotFound)
        f.Erase(dot, f.length - dot);
    return f;
}

LibString Extension(const LibString& path)
{
    LibString f = FileNamePart(path);
    uint32_t dot = f.FindLastChar('.');
    if (dot == LibString::NotFound)
        return LibString();
    // The extension comes without its dot, so "a." and "a" both give an empty text.
    return LibString::Substring(f, dot + 1, f.length);
}

bool HasExtension(const LibString& path)
{
    // The dot must come after the last separator: in "dir.d/file" the last hit is the slash, so
    // there is no extension.
    uint32_t at = lastOf(path, ".:/\\");
    return at != LibString::NotFound && path.data[at] == '.';
}

LibString ChangeExtension(const LibString& path, const char* extension)
{
    LibString out(path);
    uint32_t at = lastOf(out, ".:/\\");
    if (at != LibString::NotFound && out.data[at] == '.')
        out.Erase(at, out.length - at);
    // "a/b.txt" with "bak" or ".bak" becomes "a/b.bak"; null or an empty extension just removes
    // the old one.
    if (extension && *extension) {
        out.AppendChar('.');
        out.Append(extension[0] == '.' ? extension + 1 : extension);
    }
    return out;
}

LibString JoinPath(size_t count, const char* const* parts)
{
    // The last absolute part wins and those before it are dropped: "/a", "b", "/c", "d" give
    // "/c/d".
    size_t first = 0;
    for (size_t i = 0; i < count; ++i)
        if (parts[i] && parts[i][0] == '/')
            first = i;
    LibString out;
    for (size_t i = first; i < count; ++i) {
        const char* p = parts[i];
        if (!p || !*p)
            continue;
        if (out.length) {
            char last = out.data[out.length - 1];
            if (last != '/' && last != ':' && last != '\\')
                out.AppendChar('/');
        }
        out.Append(p);
    }
    return out;
}

LibString JoinPath(const char* a, const char* b)
{
    const char* parts[] = {a, b};
    return JoinPath(2, parts);
}

LibString AbsolutePath(const LibString& path)
{
    if (IsAbsolutePath(path.c_str()))
        return path;
    char cwd[4096];
    // If the current directory cannot be had, the path comes back still relative.
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return JoinPath(cwd, path.c_str());
}

LibString NormalizedAbsolutePath(const LibString& path)
{
    // Works on the text alone and does not resolve symbolic links. "/a/./b/../c" keeps a, skips
    // the dot, adds b, drops it again at "..", adds c and gives "/a/c".
    LibString abs = AbsolutePath(path);
    // Segments are kept as (start, length) pairs into abs.
    struct Seg {
        uint32_t at, len;
    };
    ByteBuffer segs;
    uint32_t i = 0;
    while (i < abs.length) {
        while (i < abs.length && abs.data[i] == '/')
            ++i;
        uint32_t start = i;
        while (i < abs.length && abs.data[i] != '/')
            ++i;
        uint32_t len = i - start;
        if (len == 0 || (len == 1 && abs.data[start] == '.'))
            continue;
        if (len == 2 && abs.data[start] == '.' && abs.data[start + 1] == '.') {
            if (segs.length >= sizeof(Seg))
                segs.length -= sizeof(Seg); // never above the root
            continue;
        }
        Seg s = {start, len};
        std::memcpy(segs.Insert(segs.length, sizeof s), &s, sizeof s);
    }
    LibString out;
    bool absolute = abs.length && abs.data[0] == '/';
    size_t n = segs.length / sizeof(Seg);
    if (absolute)
        out.AppendChar('/');
    for (size_t k = 0; k < n; ++k) {
        Seg s;
        std::memcpy(&s, segs.data + k * sizeof(Seg), sizeof s);
        // The root slash is already there, so the first segment gets none.
        if (k)
            out.AppendChar('/');
        out.Append(abs.data + s.at, s.len);
    }
    return out;
}

LibString RelativeToCurrentDirectory(const LibString& path)
{
    // "x" becomes "./x", while an absolute path comes back unchanged because JoinPath restarts at
    // it.
    return JoinPath(".", path.c_str());
}

// --- listing ---

void FindFiles(const char* pattern, StringList* out)
{
    out->Destroy();
    if (!pattern)
        return;
    LibString dir, file;
    SplitPath(LibString(pattern), &dir, &file);
    if (dir.IsEmpty())
        return;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent* e = readdir(d)) {
        // Names match without regard to case and are added in the order readdir gives them, which
        // is not sorted; FindFirstFile returns the first in that order.
        if (fnmatch(file.c_str(), e->d_name, FNM_CASEFOLD) == 0)
            out->Add(JoinPath(dir.c_str(), e->d_name));
    }
    closedir(d);
}

LibString FindFirstFile(const char* pattern)
{
    StringList list;
    FindFiles(pattern, &list);
    return list.Count() ? LibString(list.At(0)) : LibString();
}

// --- temporary names ---

LibString MakeTempFileName()
{
    static long s_counter = 0;
    char name[] = "/tmp/wzeXXXXXX";
    // mkstemp also creates the file, so the caller gets the name of an existing empty file and has
    // to remove it. The fallback below only forms a relative name and creates nothing.
    int fd = mkstemp(name); // mode 0600
    if (fd >= 0) {
        close(fd);
        return LibString(name);
    }
    return LibString::Formatted("wze%06ld.tmp", s_counter++);
}
