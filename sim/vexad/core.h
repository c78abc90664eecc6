// The stand-in's core as the file system and the control socket see it: nodes with their
// answer queues, the faults a test sets, the packet log and the control lines.
//
// Control lines (the profile at start, the control socket at run time; answer "ok" or
// "error: ..."):
//   nodes N                 device nodes 0..N-1 (default 8, at most 24)
//   poll on|off             poll support of the nodes (start only; off: every node looks ready
//                           and an empty read waits `readwait` ms, then fails with EAGAIN)
//   readwait MS             how long an empty read waits (default 2000)
//   node N|* ok|busy|deny   opening answers normally, EBUSY or EACCES
//   fault [node=N] [svc=N] [cmd=N] KIND [count=N] [n=N] [ms=N] [size=N] [extra=N] [code=N]
//       KIND: ebusy, eio (the write fails), noanswer, delay (ms), badseq (n wrong answers
//       before the right one), runt (size bytes), incomplete (size bytes, length field kept),
//       oversize (extra bytes beyond the answer, length field grown), error (code; size=8 for
//       a bare header). Matches any node/service/command unless given; count uses (default
//       for ever). The first matching fault of each stage applies.
//   clear                   drops every fault and node mode
//   set KEY VALUE           a service setting (service.h)
//   packetlog on|off        the packet log (default on)
//   ping                    answers ok
//   <word> ARGS             a control word a service registered
// Packet log lines: "node=N in|out len=L seq=XXXX cmd=XXXX svc=S flags=FF", and events
// "node=N open", "open EBUSY", "open EACCES", "close dropped=K", "write EBUSY", "write EIO",
// "read EAGAIN", "fault KIND", "unknown svc=S cmd=XXXX", "bad-length field=L".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexad
{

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
