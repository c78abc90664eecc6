// The stand-in's core as the file system and the control socket see it: nodes with their
// answer queues, the faults a test sets, the packet log and the control lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexad {

void initCore(const std::string& stateDir, const std::string& logDir);
// Reads the profile (control lines, one per line; '#' starts a comment). Missing file: fine.
bool loadProfile(const std::string& path, std::string* err);

// One control line ("nodes 4", "fault cmd=0x0FFF badseq n=3", "set k v", ...) → answer text
// ("ok" or "error: ...").
std::string controlLine(const std::string& line);

int nodeCount();
bool pollEnabled();
bool nodeExists(int node);

// File operations; results are byte counts or -errno.
int nodeOpen(int node, uint64_t* fh);
void nodeRelease(uint64_t fh);
int nodeWrite(uint64_t fh, const uint8_t* buf, size_t n);
int nodeRead(uint64_t fh, uint8_t* buf, size_t n);
// Readiness for poll: true when an answer is queued. A non-null handle is kept and notified
// (through the hooks below) when the next answer arrives; a handle kept before is released.
bool nodePoll(uint64_t fh, void* pollHandle);

// Set by the file system: wake one poll handle, release one.
void setPollHooks(void (*notify)(void*), void (*destroy)(void*));

// Wakes every waiting read (they answer EAGAIN) and stops the delivery thread.
void stopCore();

// One line in the packet log (logDir()/packets.log).
void packetLog(const std::string& line);

} // namespace vexad
