/*
 * Keeps one global set of log settings and writes timestamped lines to a file that stays closed
 * until the first line is printed. DebugLogStart stores the caller's prefix, path and title, then
 * lets environment variables override the path and levels. A caller asks DebugLogEnabled first and
 * then prints, because printing itself looks only at the on/off state. DebugLogReset closes the
 * file and puts the defaults back. The hex dump functions share one line formatter, and one of
 * them fills a list instead of the log.
 */
#include "debuglog.h"

#include "bytebuffer.h"
#include "libstring.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

const char kDefaultPrefix[] = "WZE";
const char kDefaultPath[] = "/tmp/server.debug.log";
const char kDefaultTitle[] = "Debug Log";
constexpr size_t kPathRoom = 4096; // 4095 characters and the NUL
// The longest name is 47 prefix characters, 10 for "DEBUGLEVEL" and the NUL, 58 bytes in all.
constexpr size_t kPrefixRoom = 48; // leaves room for "DEBUGLEVEL" in a 64-byte name
constexpr size_t kTitleRoom = 256;

// While pending is set, the environment has not been read for the current prefix. An empty path
// means no file will be opened. Each entry of levels holds 0 to 15 for one of 64 categories.
struct LogState {
    bool enabled = false;
    bool pending = true;
    char prefix[kPrefixRoom] = "WZE";
    char path[kPathRoom] = "/tmp/server.debug.log";
    char title[kTitleRoom] = "Debug Log";
    FILE* file = nullptr;
    uint8_t levels[64] = {};
};

LogState g_log;

void copyText(char* dst, size_t room, const char* src)
{
    std::snprintf(dst, room, "%s", src);
}

// prefix + suffix into a 64-byte name (the prefix room keeps it short enough).
void envName(char (&name)[64], const char* prefix, const char* suffix)
{
    size_t a = strnlen(prefix, kPrefixRoom - 1), b = std::strlen(suffix);
    std::memcpy(name, prefix, a);
    std::memcpy(name + a, suffix, b + 1);
}

// The prefix must be final before this runs, since it forms the variable names. Levels set earlier
// are overwritten.
void applySettings()
{
    LogState& s = g_log;
    s.pending = false;
    char name[64];
    envName(name, s.prefix, "DEBUGLOG");
    if (const char* v = std::getenv(name)) {
        // These words switch the log off even after DebugLogStart enabled it.
        if (!strcasecmp(v, "none") || !strcasecmp(v, "nul") || !strcasecmp(v, "null") ||
            !strcasecmp(v, "/dev/null")) {
            s.path[0] = 0;
            s.enabled = false;
        } else {
            // A path replaces the caller's but does not enable the log by itself.
            copyText(s.path, sizeof s.path, v); // longer values are cut at 4095 characters
        }
    }
    envName(name, s.prefix, "DEBUGLEVEL");
    // 15 lets every level through and also stands when the variable's text is not recognised.
    // Numbers keep their low four bits, so "20" gives 4.
    int level = 15;
    if (const char* v = std::getenv(name)) {
        if (std::isdigit(static_cast<unsigned char>(v[0])))
            level = std::atoi(v) & 0xF;
        else if (!strcasecmp(v, "E"))
            level = 2;
        else if (!strcasecmp(v, "W"))
            level = 4;
        else if (!strcasecmp(v, "T"))
            level = 6;
        else if (!strcasecmp(v, "I"))
            level = 8;
        else if (!strcasecmp(v, "S"))
            level = 10;
    }
    for (uint8_t& l : s.levels)
        l = uint8_t(level);
}

// Opens for appending without following a symbolic link, private to root: the default path is
// in a world-writable folder.
FILE* openLogFile(const char* path)
{
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "a");
    // When fdopen fails the descriptor still belongs to this function.
    if (!f)
        ::close(fd);
    return f;
}

void writeBanner(FILE* f)
{
    char dashes[81];
    std::memset(dashes, '-', 79);
    dashes[79] = '\n';
    dashes[80] = 0;
    time_t now = std::time(nullptr);
    char when[64];
    // ctime_r ends its text with a newline, so the fallback is a bare newline to keep the banner's
    // shape.
    if (!ctime_r(&now, when))
        copyText(when, sizeof when, "\n");
    std::fprintf(f, "%s\n\t\t", dashes);
    std::fputs(g_log.title, f);
    std::fprintf(f, "\n\n\t\t%s\n%s\n", when, dashes);
}

// Each line is the prefix, 48 characters of hex cells, two blanks and 16 text characters. pos
// counts the wanted length even past the room; put then writes only a NUL into the last byte, so
// overlong output is cut.
void hexLine(char* out, size_t room, const char* prefix, const uint8_t* p, size_t n)
{
    size_t pos = size_t(std::snprintf(out, room, "%s", prefix));
    auto put = [&](const char* s) {
        int k = std::snprintf(out + (pos < room ? pos : room - 1), pos < room ? room - pos : 1,
                              "%s", s);
        pos += size_t(k > 0 ? k : 0);
    };
    char cell[8];
    for (size_t i = 0; i < 16; ++i) {
        if (i < n) {
            std::snprintf(cell, sizeof cell, "%s%02X", i == 8 ? "-" : " ", p[i]);
            put(cell);
        } else {
            // Missing bytes take a cell's width, which keeps the text column aligned on a short
            // last line.
            put("   ");
        }
    }
    put("  ");
    char chars[17];
    for (size_t i = 0; i < 16; ++i)
        chars[i] = i < n ? (std::isprint(p[i]) ? char(p[i]) : '.') : ' ';
    chars[16] = 0;
    put(chars);
}

} // namespace

void DebugLogReset()
{
    LogState& s = g_log;
    // No file can be open while pending is set, because printing applies the settings before
    // opening one.
    if (s.pending)
        return;
    if (s.file) {
        std::fputc('\n', s.file);
        std::fclose(s.file);
        s.file = nullptr;
    }
    s.enabled = false;
    copyText(s.prefix, sizeof s.prefix, kDefaultPrefix);
    copyText(s.path, sizeof s.path, kDefaultPath);
    copyText(s.title, sizeof s.title, kDefaultTitle);
    s.pending = true;
}

void DebugLogStart(const char* prefix, const char* path, const char* title)
{
    DebugLogReset();
    LogState& s = g_log;
    s.enabled = true;
    if (prefix)
        copyText(s.prefix, sizeof s.prefix, prefix);
    if (path)
        copyText(s.path, sizeof s.path, path);
    if (title)
        copyText(s.title, sizeof s.title, title);
    applySettings();
}

// The low four bits of code are the level and bits 8 to 13 the category: 0x0308 passes when
// category 3 is set to 8 or higher.
bool DebugLogEnabled(int code)
{
    if (g_log.pending)
        applySettings();
    return g_log.enabled && g_log.levels[(code >> 8) & 0x3F] >= (code & 0xF);
}

// Returns the category's former level, but 0 when -1 sets all categories at once.
int DebugLogSetLevel(int category, int level)
{
    if (category == -1) {
        for (uint8_t& l : g_log.levels)
            l = uint8_t(level & 0xF);
        return 0;
    }
    int c = category & 0x3F;
    int previous = g_log.levels[c];
    g_log.levels[c] = uint8_t(level & 0xF);
    return previous;
}

void DebugLogPrintV(const char* format, va_list ap)
{
    LogState& s = g_log;
    if (s.pending)
        applySettings();
    if (!s.enabled)
        return;
    char line[1024];
    size_t used = 0;
    bool customPrefix = std::strcmp(s.prefix, kDefaultPrefix) != 0;
    // The prefix tag appears only for a custom prefix writing to the default path.
    if (customPrefix && std::strcmp(s.path, kDefaultPath) == 0) {
        int k = std::snprintf(line, sizeof line, "<%s> ", s.prefix);
        used = k > 0 ? size_t(k) : 0;
        if (used >= sizeof line)
            used = sizeof line - 1;
    }
    std::vsnprintf(line + used, sizeof line - used, format, ap);
    if (!s.file && s.path[0]) {
        s.file = openLogFile(s.path);
        if (!s.file) {
            std::fprintf(stderr, "Failed to open log file: %s\n", s.path);
            // Emptying the path makes later calls return quietly instead of retrying and repeating
            // the message.
            s.path[0] = 0;
            return;
        }
        writeBanner(s.file);
    }
    if (!s.file)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t secs = tv.tv_sec;
    // Timestamps are in UTC.
    gmtime_r(&secs, &t);
    std::fprintf(s.file, "%04d/%02d/%02d %02d:%02d:%02d.%03d %s", t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(tv.tv_usec / 1000), line);
    // Flushing each line hands it to the system at once, so it is not lost if the process then
    // crashes.
    std::fflush(s.file);
}

void DebugLogPrint(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    DebugLogPrintV(format, ap);
    va_end(ap);
}

void DebugLogHexDump(const void* data, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    char prefix[32], line[160];
    for (size_t off = 0; off < length; off += 16) {
        std::snprintf(prefix, sizeof prefix, "%04X: ", unsigned(off));
        hexLine(line, sizeof line, prefix, p + off, length - off < 16 ? length - off : 16);
        DebugLogPrint("%s\n", line);
    }
}

void HexDumpToList(ByteBuffer* list, const void* data, size_t length, uint64_t startOffset,
                   const char* prefixFormat)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Rounds up: 20 bytes give 35 / 16 = 2 lines, and zero bytes give none.
    size_t lines = (length + 15) / 16;
    list->Release();
    list->ResizeZeroFilled(lines * sizeof(LibString), true);
    LibString* out = reinterpret_cast<LibString*>(list->data);
    char prefix[64], line[192];
    for (size_t i = 0; i < lines; ++i) {
        uint64_t off = startOffset + 16 * i;
        // A caller's format receives one unsigned long long, so it needs a matching conversion
        // such as %llX.
        if (prefixFormat)
            std::snprintf(prefix, sizeof prefix, prefixFormat, (unsigned long long)off);
        else
            std::snprintf(prefix, sizeof prefix, "%04llX: ", (unsigned long long)off);
        size_t n = length - 16 * i < 16 ? length - 16 * i : 16;
        hexLine(line, sizeof line, prefix, p + 16 * i, n);
        // The slots are only zero-filled bytes, so each string is constructed in place.
        new (&out[i]) LibString(line);
    }
}
