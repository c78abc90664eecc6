// The controller stand-in's services: a table of handlers keyed by the NEXO packet's service
// byte and command number. The core (nodes, framing, faults, packet log) finds the handler of
// each request, calls it and queues what it answers on the node the request came from.
//
// Adding a service
//   1. Write one source file under sim/vexad/ (the CMake block globs the folder), e.g.
//      sim/vexad/blobstore.cpp.
//   2. In it, write handlers `Reply handler(const Request& rq)` and register them at start-up
//      with a static registrar:
//
//          static const vexad::ServiceRegistrar reg({
//              {peer::kNexoServiceZark, 0x011C, 4096, "blob", &handleBlob},
//          });
//
//      The capacity is the response buffer the host offers for that command: the core refuses
//      (and logs as a stand-in fault) an answer longer than that.
//   3. Parse the request with the little-endian helpers of bytes.h and named offsets; check
//      every length against rq.size before reading. Answer with rq.reply(payloadBytes) (header
//      echoed, length set) and fill the payload, or rq.error(code) for an error response, or
//      Reply::none() for no answer.
//   4. Settings: "set KEY VALUE" lines of the profile (/sim/vexa/profile) or of the control
//      socket; read them with setting("blob.maxsize", "...") (name keys "<service>.<what>").
//      Persistent data of a service lives under stateDir(); a log of what the host asked, for
//      tests to assert on, goes through serviceLog("blob", line) into logDir()/blob.log.
//   5. Run-time controls of a service: registerControl("blob.clear", fn) makes the control line
//      "blob.clear ARGS..." call fn(args) and answer its text ("ok" by convention).
//   6. A layer that works on whole packets before and after the handlers (the channel security)
//      registers a PacketFilter; per-node state is dropped on onNodeClosed.
//   7. Faults, node modes and the packet log belong to the core (control lines: core.h); a
//      service does not imitate them. Registering a (service, command) twice stops the
//      stand-in at start.
// Handlers run on the file system's threads: guard shared state of a service with a mutex.
#pragma once

#include "peervalues.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace vexad
{

using Bytes = std::vector<uint8_t>;

// One answer packet, or none. `bytes` is the whole packet, header included; the core sends it
// as it stands (faults aside).
struct Reply {
    bool present = false;
    Bytes bytes;

    static Reply none() { return Reply(); }
    static Reply packet(Bytes b)
    {
        Reply r;
        r.present = true;
        r.bytes = std::move(b);
        return r;
    }
    // Payload area (after the 8-byte header) of a present reply.
    uint8_t* payload() { return bytes.data() + peer::kNexoHeaderSize; }
    size_t payloadSize() const
    {
        return bytes.size() > peer::kNexoHeaderSize ? bytes.size() - peer::kNexoHeaderSize : 0;
    }
};

// One request as the handler sees it: the plain packet (after any packet filter), with the
// header fields already read. `size` is what arrived; the length field equals it.
struct Request {
    int node = -1;
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint16_t sequence = 0;
    uint16_t command = 0;
    uint8_t service = 0;
    uint8_t flags = 0;

    // Bytes after the header.
    const uint8_t* payload() const { return data + peer::kNexoHeaderSize; }
    size_t payloadSize() const { return size - peer::kNexoHeaderSize; }

    // A response of header + payloadBytes (zero-filled) that echoes sequence, command, service
    // and flags; its length field is set.
    Reply reply(size_t payloadBytes) const;
    // An error response: command 0xFFFF, 12 bytes with the code at offset 8.
    Reply error(uint32_t code) const;
};

using Handler = std::function<Reply(const Request&)>;

struct ServiceEntry {
    uint8_t service;
    uint16_t command;
    size_t responseCapacity; // the host's response buffer for this command
    const char* name;        // for the packet log and error lines
    Handler handler;
};

void registerService(const ServiceEntry& e);

// Registers a group of handlers when constructed (one static object per service file).
struct ServiceRegistrar {
    ServiceRegistrar(std::initializer_list<ServiceEntry> entries);
};

// Whole-packet filter around the handlers (one per process at most in practice).
//  inbound: may rewrite `packet` in place (e.g. unprotect); returning false drops the request,
//           and a present `early` reply is sent instead of calling a handler.
//  outbound: may rewrite the reply after the handler (e.g. protect it for a protected request).
struct PacketFilter {
    std::function<bool(int node, Bytes& packet, Reply& early)> inbound;
    std::function<void(int node, const Request& rq, Reply& reply)> outbound;
};
void registerPacketFilter(const PacketFilter& f);

// Called when the host closes a node (its pending answers are already dropped).
void onNodeClosed(std::function<void(int node)> fn);

// A control word of a service: "word args..." on the control socket calls fn(args).
void registerControl(const std::string& word,
                     std::function<std::string(const std::string& args)> fn);

// Settings from "set KEY VALUE" lines (profile or control socket).
std::string setting(const std::string& key, const std::string& fallback = std::string());
long settingInt(const std::string& key, long fallback);

// The stand-in's state folder (profile, service data) and log folder.
std::string stateDir();
std::string logDir();

// Appends one line to logDir()/<name>.log (thread-safe).
void serviceLog(const std::string& name, const std::string& line);

} // namespace vexad
