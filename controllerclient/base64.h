// Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <cstddef>

// prefix + encoding, NUL-terminated, freed with FreeIfNotNull; null for no bytes.
char* Base64Encode(const void* bytes, size_t length, const char* prefix);
// 0 with *outCount bytes written, or -1 (invalid input, or no/too small buffer: *outCount then
// holds the size needed).
int Base64DecodeTo(void* out, size_t capacity, const char* input, size_t inputLength,
                   size_t* outCount);
// A new buffer (FreeIfNotNull) or null for invalid or empty input.
unsigned char* Base64Decode(const char* input, size_t length, size_t* count);
