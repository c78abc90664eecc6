// The library's own debug log: silent until DebugLogStart; per-category levels; one line per
// event. The agent never starts it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ByteBuffer;

void DebugLogStart(const char* prefix, const char* path, const char* title);
void DebugLogReset();
bool DebugLogEnabled(int code);
void DebugLogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugLogPrintV(const char* format, va_list ap);
int DebugLogSetLevel(int category, int level);
void DebugLogHexDump(const void* data, size_t length);
// A new list of LibString lines (no newline) in `list`, 16 bytes per line.
void HexDumpToList(ByteBuffer* list, const void* data, size_t length, uint64_t startOffset,
                   const char* prefixFormat);

// Library log levels of category 0.
enum DebugLevel { DBG_ERROR = 2, DBG_WARNING = 4, DBG_API = 6, DBG_INFO = 8, DBG_DETAIL = 10 };

#define WZE_LOG(level, ...)                                                                        \
    do {                                                                                           \
        if (DebugLogEnabled(level))                                                                \
            DebugLogPrint(__VA_ARGS__);                                                            \
    } while (0)
