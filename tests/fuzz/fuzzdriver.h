// The controller driver as the fuzz targets of the controller client see it: every packet the
// library receives is the next answer cut from the fuzz input, so the library's own exchanges,
// checks and readers run unchanged on it. Waits pass at once on a clock of their own.
#pragma once

#include "nexo.h"
#include "zarkcommands.h"

#include <cstddef>
#include <cstdint>

namespace fuzzdriver
{

// The input as answers: each a 16-bit little-endian length, then that many bytes. The answer
// takes the sequence number of the request it answers unless bit 15 of its length is set.
// When the answers run out, every request gets the controller's error packet.
void feed(const uint8_t* data, size_t size);

// A channel of the library's own, opened once for the whole run (security off: the secured
// channel's answers are authenticated before any reader sees them).
Vexa::Channel* channel();

} // namespace fuzzdriver
