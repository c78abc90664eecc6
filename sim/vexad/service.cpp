// The service table, settings and the stand-in's logs.
#include "service.h"

#include "bytes.h"
#include "core.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace vexad
{

namespace
{

// Process-wide tables that registration fills and the core reads. Registering functions write
// under `lock`; lookups copy out what they find under the same lock and release it before
// returning or calling anything. Registered callbacks can therefore call back into these
// functions, for instance to read a setting.
struct Registry {
    std::mutex lock;
    std::map<uint32_t, ServiceEntry> services;
    std::vector<PacketFilter> filters;
    std::vector<std::function<void(int)>> closeHooks;
    std::map<std::string, std::function<std::string(const std::string&)>> controls;
    std::map<std::string, std::string> settings;
    std::string stateDir = "/sim/vexa";
    std::string logDir = "/sim/vexa";
    // Separate from `lock`, so writing a log file does not hold up lookups.
    std::mutex logLock;
    // An exception leaving a static constructor would end the process, so faults gather here until
    // registrationProblems() hands them out.
    std::vector<std::string> problems;
};

// Registration runs from static constructors of other files: construct on first use.
Registry& reg()
{
    static Registry r;
    return r;
}

uint32_t key(uint8_t service, uint16_t command)
{
    // The command fills the low 16 bits, so no two pairs collide: service 0x12 with command 0x011C
    // gives 0x12011C.
    return (uint32_t(service) << 16) | command;
}

} // namespace

Reply Request::reply(size_t payloadBytes) const
{
    Bytes b(peer::kNexoHeaderSize + payloadBytes, 0);
    // The length counts the header too and has 16 bits, so header plus payload must not exceed
    // 65535.
    putU16le(b.data(), peer::kNexoLengthOffset, uint16_t(b.size()));
    putU16le(b.data(), peer::kNexoSequenceOffset, sequence);
    putU16le(b.data(), peer::kNexoCommandOffset, command);
    b[peer::kNexoServiceOffset] = service;
    b[peer::kNexoFlagsOffset] = flags;
    return Reply::packet(std::move(b));
}

Reply Request::error(uint32_t code) const
{
    // With 12 bytes in all and an 8-byte header, this asks reply() for 4 payload bytes, which hold
    // the code. The sequence stays echoed; only the command is overwritten.
    Reply r = reply(peer::kNexoErrorResponseSize - peer::kNexoHeaderSize);
    putU16le(r.bytes.data(), peer::kNexoCommandOffset, peer::kNexoErrorCommand);
    putU32le(r.bytes.data(), peer::kNexoErrorCodeOffset, code);
    return r;
}

void registerService(const ServiceEntry& e)
{
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().services.find(key(e.service, e.command));
    if (it != reg().services.end()) {
        // Two files claiming one command is a fault of the stand-in: it refuses to start.
        reg().problems.push_back("service " + std::to_string(e.service) + " command " +
                                 std::to_string(e.command) + " registered by both " +
                                 it->second.name + " and " + e.name);
        return;
    }
    // Both capacity bounds are inclusive. An empty handler would throw std::bad_function_call when
    // invoked, so it is turned away here.
    if (!e.handler || e.responseCapacity < peer::kNexoHeaderSize ||
        e.responseCapacity > peer::kNexoMaxPacket) {
        reg().problems.push_back(std::string("bad registration of ") + e.name);
        return;
    }
    reg().services[key(e.service, e.command)] = e;
}

ServiceRegistrar::ServiceRegistrar(std::initializer_list<ServiceEntry> entries)
{
    for (const ServiceEntry& e : entries)
        registerService(e);
}

void registerPacketFilter(const PacketFilter& f)
{
    std::lock_guard<std::mutex> g(reg().lock);
    reg().filters.push_back(f);
}

void onNodeClosed(std::function<void(int)> fn)
{
    std::lock_guard<std::mutex> g(reg().lock);
    reg().closeHooks.push_back(std::move(fn));
}

void registerControl(const std::string& word, std::function<std::string(const std::string&)> fn)
{
    std::lock_guard<std::mutex> g(reg().lock);
    // Registering a word again replaces its function, unlike a repeated service command, which
    // keeps the first entry.
    reg().controls[word] = std::move(fn);
}

std::string setting(const std::string& k, const std::string& fallback)
{
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().settings.find(k);
    // A key stored with an empty value returns that empty value, not the fallback.
    return it == reg().settings.end() ? fallback : it->second;
}

long settingInt(const std::string& k, long fallback)
{
    std::string v = setting(k);
    if (v.empty())
        return fallback;
    char* end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8. Trailing text, as in "5x", gives the fallback.
    long n = std::strtol(v.c_str(), &end, 0);
    return (end && *end == '\0') ? n : fallback;
}

std::string stateDir()
{
    return reg().stateDir;
}
std::string logDir()
{
    return reg().logDir;
}

void serviceLog(const std::string& name, const std::string& line)
{
    std::lock_guard<std::mutex> g(reg().logLock);
    // Opening in append mode on each call means the line has been handed to the file once the
    // function returns, so tests can read it at once.
    std::ofstream out(reg().logDir + "/" + name + ".log", std::ios::app);
    out << line << '\n';
}

// --- used by the core ---

std::vector<std::string> registrationProblems()
{
    std::lock_guard<std::mutex> g(reg().lock);
    return reg().problems;
}

void setDirs(const std::string& state, const std::string& log)
{
    reg().stateDir = state;
    reg().logDir = log;
}

void setSetting(const std::string& k, const std::string& v)
{
    std::lock_guard<std::mutex> g(reg().lock);
    reg().settings[k] = v;
}

bool findService(uint8_t service, uint16_t command, ServiceEntry* out)
{
    // On a miss `*out` stays untouched.
    std::lock_guard<std::mutex> g(reg().lock);
    auto it = reg().services.find(key(service, command));
    if (it == reg().services.end())
        return false;
    *out = it->second;
    return true;
}

std::vector<PacketFilter> packetFilters()
{
    std::lock_guard<std::mutex> g(reg().lock);
    return reg().filters;
}

void runCloseHooks(int node)
{
    std::vector<std::function<void(int)>> hooks;
    {
        std::lock_guard<std::mutex> g(reg().lock);
        // std::mutex is not recursive: a hook calling setting() under the lock would deadlock, so
        // a copy is run, in registration order.
        hooks = reg().closeHooks;
    }
    for (auto& h : hooks)
        h(node);
}

bool runControl(const std::string& word, const std::string& args, std::string* answer)
{
    std::function<std::string(const std::string&)> fn;
    {
        std::lock_guard<std::mutex> g(reg().lock);
        auto it = reg().controls.find(word);
        if (it == reg().controls.end())
            return false;
        // Controls may nest: taskqueue.set calls runControl("rest.put") from inside its own
        // function, which needs the lock free.
        fn = it->second;
    }
    *answer = fn(args);
    return true;
}

} // namespace vexad
