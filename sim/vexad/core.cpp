// Nodes, framing, faults and the packet log of the controller stand-in.
#include "core.h"

#include "bytes.h"
#include "registry.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace vexad
{

namespace
{

using Clock = std::chrono::steady_clock;

// Decides what nodeOpen answers: Deny gives EACCES, Busy gives EBUSY. A change doesn't affect a
// node that is already open.
enum class NodeMode { Ok, Deny, Busy };

// A node has at most one open at a time. The queue holds whole packets, one for each read.
struct Node {
    bool open = false;
    uint64_t session = 0; // the open that the queue belongs to
    NodeMode mode = NodeMode::Ok;
    std::deque<Bytes> queue;
    // Handle from the latest poll, owned here until it is destroyed; null when no poll is waiting.
    void* pollHandle = nullptr;
};

// A fault rule; matches by node, service and command (-1 = any) and lasts `count` uses (-1 =
// for ever).
struct Fault {
    int node = -1;
    int service = -1;
    int command = -1;
    std::string kind;
    long n = 1;      // badseq: wrong answers before the right one
    long ms = 0;     // delay
    long size = -1;  // runt, incomplete: bytes sent; error: 8 or 12
    long extra = 16; // oversize: bytes beyond the answer
    uint32_t code = peer::kNexoErrorCommandFailed;
    long count = -1;
};

// A delayed answer. It keeps the session it was made for, so that one falling due after the node
// was closed and opened again isn't given to the new user.
struct Pending {
    int node;
    uint64_t session;
    Bytes bytes;
};

// lock guards the nodes, faults and delayed answers; logLock guards the log file and its switch.
// queueAnswer logs with lock held, so the order is lock first, then logLock, and packetLog must
// never take lock.
struct Core {
    std::mutex lock;
    // Shared by readers, opens in their grace time and the delivery thread. Each waiter must
    // recheck its own reason after a wake, and a change needs notify_all, as notify_one could wake
    // the wrong one.
    std::condition_variable changed;
    Node nodes[peer::kVexaMaxNodes];
    int nodeCount = 8;
    bool poll = true;
    long readWaitMs = 2000;
    std::vector<Fault> faults;
    std::multimap<Clock::time_point, Pending> delayed;
    uint64_t nextSession = 1;
    bool stopping = false;
    std::thread delivery;
    std::mutex logLock;
    std::string packetLogPath;
    FILE* packetLogFile = nullptr;
    bool packetLogOn = true;
    void (*notify)(void*) = nullptr;
    void (*destroy)(void*) = nullptr;
};

Core& core()
{
    static Core c;
    return c;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Longer text is cut at 511 characters.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string describe(const uint8_t* p, size_t n)
{
    // nodeWrite also describes packets it refuses, so the header fields are read only when the
    // whole header is there.
    if (n < peer::kNexoHeaderSize)
        return format("len=%zu runt", n);
    return format("len=%zu seq=%04X cmd=%04X svc=%u flags=%02X", n,
                  getU16le(p, peer::kNexoSequenceOffset), getU16le(p, peer::kNexoCommandOffset),
                  unsigned(p[peer::kNexoServiceOffset]), unsigned(p[peer::kNexoFlagsOffset]));
}

// A file handle is the node number in the low 8 bits with the session above it: 0x503 is node 3 in
// session 5.
int fhNode(uint64_t fh)
{
    return int(fh & 0xFF);
}
uint64_t fhSession(uint64_t fh)
{
    return fh >> 8;
}

// Caller holds the lock. Returns the node of a live handle, or null.
Node* liveNode(uint64_t fh)
{
    int n = fhNode(fh);
    if (n < 0 || n >= peer::kVexaMaxNodes)
        return nullptr;
    Node& node = core().nodes[n];
    // The open flag alone isn't enough: a handle from before a close stays dead even when its node
    // is open again.
    return (node.open && node.session == fhSession(fh)) ? &node : nullptr;
}

// Caller holds the lock; returns the poll handle to notify (outside the lock).
void* queueAnswer(int n, Bytes bytes)
{
    Node& node = core().nodes[n];
    packetLog(format("node=%d out ", n) + describe(bytes.data(), bytes.size()));
    node.queue.push_back(std::move(bytes));
    // Taking the handle out of the node makes it one-shot, so a second answer can't notify it
    // again.
    void* ph = node.pollHandle;
    node.pollHandle = nullptr;
    core().changed.notify_all();
    return ph;
}

// Call without the core lock. Ownership of ph ends here: it is notified, then destroyed. Null does
// nothing.
void wake(void* ph)
{
    if (ph && core().notify) {
        core().notify(ph);
        core().destroy(ph);
    }
}

// Thread that moves delayed answers into their queues when due. The map is ordered by time, so its
// first entry is enough to look at, and an earlier one added during the wait is seen because
// nodeWrite notifies the condition. Answers still waiting when stopping is set are not delivered.
void deliveryLoop()
{
    Core& c = core();
    std::unique_lock<std::mutex> g(c.lock);
    while (!c.stopping) {
        if (c.delayed.empty()) {
            c.changed.wait(g);
            continue;
        }
        auto first = c.delayed.begin();
        if (Clock::now() < first->first) {
            c.changed.wait_until(g, first->first);
            continue;
        }
        Pending p = std::move(first->second);
        c.delayed.erase(first);
        Node& node = c.nodes[p.node];
        if (node.open && node.session == p.session) {
            void* ph = queueAnswer(p.node, std::move(p.bytes));
            // The lock is dropped for the poll callback. The entry is already erased, and the loop
            // looks up the first one afresh, so no iterator is kept across the gap.
            g.unlock();
            wake(ph);
            g.lock();
        }
    }
}

bool matches(const Fault& f, int node, int service, int command)
{
    return (f.node < 0 || f.node == node) && (f.service < 0 || f.service == service) &&
           (f.command < 0 || f.command == command);
}

// Caller holds the lock. Takes one use of the first matching fault of one of the kinds.
bool takeFault(int node, int service, int command, std::initializer_list<const char*> kinds,
               Fault* out)
{
    // Rules are tried in the order they were added. With count=2 the first use leaves 1 and the
    // second removes the rule; a negative count is left alone. The rule is copied out before it
    // can be erased.
    auto& faults = core().faults;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        bool kindOk = false;
        for (const char* k : kinds)
            kindOk = kindOk || it->kind == k;
        if (!kindOk || !matches(*it, node, service, command))
            continue;
        *out = *it;
        if (it->count > 0 && --it->count == 0)
            faults.erase(it);
        return true;
    }
    return false;
}

bool parseLong(const std::string& s, long* out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes 0x011C as well as 284, and a leading 0 means octal. The whole text must be a
    // number in range, or *out stays untouched.
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno || !end || *end)
        return false;
    *out = v;
    return true;
}

// Words may come in any order: one without '=' is the kind, the others are fields, and the last of
// each wins. "badseq node=0 cmd=0x011C n=2 count=1" sends two wrong answers before the right one,
// once. The rule is added only when the whole line is good.
std::string parseFault(std::istringstream& in)
{
    static const char* kinds[] = {"ebusy", "eio",        "noanswer", "delay", "badseq",
                                  "runt",  "incomplete", "oversize", "error"};
    Fault f;
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        if (eq == std::string::npos) {
            bool known = false;
            for (const char* k : kinds)
                known = known || tok == k;
            if (!known)
                return "error: unknown fault " + tok;
            f.kind = tok;
            continue;
        }
        std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
        long num = 0;
        if (v == "*") {
            // -1 means any for node, svc and cmd, for ever for count, and the default for size.
            // For n, ms and extra the range check below refuses it.
            num = -1;
        } else if (!parseLong(v, &num)) {
            return "error: bad value " + tok;
        }
        if (k == "node")
            f.node = int(num);
        else if (k == "svc")
            f.service = int(num);
        else if (k == "cmd")
            f.command = int(num);
        else if (k == "n")
            f.n = num;
        else if (k == "ms")
            f.ms = num;
        else if (k == "size")
            f.size = num;
        else if (k == "extra")
            f.extra = num;
        else if (k == "code")
            f.code = uint32_t(num);
        else if (k == "count")
            f.count = num;
        else
            return "error: unknown field " + k;
    }
    if (f.kind.empty())
        return "error: fault without kind";
    // A count of 0 must be refused, because takeFault removes a rule only when a count above 0
    // runs down; 0 would last for ever.
    if (f.count == 0 || f.n < 0 || f.n > 16 || f.ms < 0 || f.extra < 0 || f.extra > 4096)
        return "error: value out of range";
    std::lock_guard<std::mutex> g(core().lock);
    core().faults.push_back(f);
    return "ok";
}

// Applies the answer faults to one answer; returns the packets to queue.
std::vector<Bytes> shapeAnswer(const Fault* f, Bytes answer, const Request& rq)
{
    // The answer has passed nodeWrite's size checks, so its header can be rewritten. The shaped
    // packets aren't checked again and may break the size rules.
    std::vector<Bytes> out;
    if (!f) {
        out.push_back(std::move(answer));
        return out;
    }
    if (f->kind == "badseq") {
        for (long i = 0; i < f->n; ++i) {
            Bytes wrong = answer;
            // The XOR value is never 0, so the number differs from the request's: for sequence
            // 0x0001 the first two are 0x5A01 and 0x5A00.
            putU16le(wrong.data(), peer::kNexoSequenceOffset,
                     uint16_t(rq.sequence ^ (0x5A00 + unsigned(i))));
            out.push_back(std::move(wrong));
        }
        out.push_back(std::move(answer));
    } else if (f->kind == "runt") {
        size_t n = f->size < 0 ? 5 : size_t(f->size);
        if (n < 1)
            n = 1; // a read never returns 0 bytes
        // Only shortens, and leaves the length field as it was. A size beyond the answer sends it
        // whole.
        if (n < answer.size())
            answer.resize(n);
        out.push_back(std::move(answer));
    } else if (f->kind == "incomplete") {
        // The length field keeps what the whole answer would be; fewer bytes arrive.
        size_t n = f->size < 0 ? answer.size() / 2 : size_t(f->size);
        if (n < peer::kNexoHeaderSize)
            n = peer::kNexoHeaderSize;
        if (n < answer.size())
            answer.resize(n);
        out.push_back(std::move(answer));
    } else if (f->kind == "oversize") {
        answer.resize(answer.size() + size_t(f->extra), 0);
        // Unlike with runt and incomplete, the length field is rewritten for the new size.
        putU16le(answer.data(), peer::kNexoLengthOffset, uint16_t(answer.size()));
        out.push_back(std::move(answer));
    } else if (f->kind == "error") {
        // The service has already run, so its effects stay; only its answer is replaced. A size
        // equal to the header size cuts the error down to a bare header and lowers the length
        // field to match.
        Reply e = rq.error(f->code);
        if (f->size == long(peer::kNexoHeaderSize)) {
            e.bytes.resize(peer::kNexoHeaderSize);
            putU16le(e.bytes.data(), peer::kNexoLengthOffset, uint16_t(peer::kNexoHeaderSize));
        }
        out.push_back(std::move(e.bytes));
    } else {
        // A delay comes here: the packet is unchanged, and nodeWrite holds it back.
        out.push_back(std::move(answer));
    }
    return out;
}

} // namespace

void initCore(const std::string& stateDir, const std::string& logDir)
{
    // The directories and the log path must be set before the delivery thread starts, since it
    // logs what it queues.
    setDirs(stateDir, logDir);
    core().packetLogPath = logDir + "/packets.log";
    core().delivery = std::thread(deliveryLoop);
}

void stopCore()
{
    {
        std::lock_guard<std::mutex> g(core().lock);
        // Set under the lock, so a thread about to wait can't miss it. Readers blocked in nodeRead
        // wake as well.
        core().stopping = true;
        core().changed.notify_all();
    }
    // Needed before the program exits: Core is static, and destroying a std::thread that is still
    // joinable ends the program with terminate.
    if (core().delivery.joinable())
        core().delivery.join();
}

void setPollHooks(void (*notify)(void*), void (*destroy)(void*))
{
    // Stored without the lock, so this belongs before the nodes are in use.
    core().notify = notify;
    core().destroy = destroy;
}

void packetLog(const std::string& line)
{
    Core& c = core();
    std::lock_guard<std::mutex> g(c.logLock);
    if (!c.packetLogOn)
        return;
    // Tests empty the log between steps: append mode writes at its end whatever its size.
    if (!c.packetLogFile)
        c.packetLogFile = std::fopen(c.packetLogPath.c_str(), "a");
    // A failed open drops this line only; the next one tries again.
    if (!c.packetLogFile)
        return;
    std::fputs(line.c_str(), c.packetLogFile);
    std::fputc('\n', c.packetLogFile);
    std::fflush(c.packetLogFile);
}

// Takes the core lock itself, and nodeExists does so through it, so neither may be called with the
// lock held.
int nodeCount()
{
    std::lock_guard<std::mutex> g(core().lock);
    return core().nodeCount;
}

bool pollEnabled()
{
    return core().poll;
}

bool nodeExists(int node)
{
    return node >= 0 && node < nodeCount();
}

int nodeOpen(int n, uint64_t* fh)
{
    Core& c = core();
    std::unique_lock<std::mutex> g(c.lock);
    if (n < 0 || n >= c.nodeCount)
        return -ENOENT;
    Node& node = c.nodes[n];
    if (node.mode == NodeMode::Deny) {
        g.unlock();
        packetLog(format("node=%d open EACCES", n));
        return -EACCES;
    }
    if (node.mode == NodeMode::Busy) {
        g.unlock();
        packetLog(format("node=%d open EBUSY", n));
        return -EBUSY;
    }
    // The kernel sends a close's release without waiting for it: an open that follows a close
    // at once may overtake it. A short grace keeps that from looking like a busy node.
    c.changed.wait_for(g, std::chrono::milliseconds(20), [&] { return !node.open; });
    if (node.open) {
        g.unlock();
        packetLog(format("node=%d open EBUSY", n));
        return -EBUSY;
    }
    node.open = true;
    // A fresh number for each open makes handles of earlier opens dead and their delayed answers
    // undeliverable.
    node.session = c.nextSession++;
    node.queue.clear();
    *fh = (node.session << 8) | uint64_t(n);
    g.unlock();
    packetLog(format("node=%d open", n));
    return 0;
}

void nodeRelease(uint64_t fh)
{
    Core& c = core();
    void* ph = nullptr;
    size_t dropped = 0;
    int n = fhNode(fh);
    {
        std::lock_guard<std::mutex> g(c.lock);
        // A stale handle is ignored, so a late release can't close a newer open of the same node.
        Node* node = liveNode(fh);
        if (!node)
            return;
        dropped = node->queue.size();
        node->queue.clear();
        node->open = false;
        ph = node->pollHandle;
        node->pollHandle = nullptr;
        // Wakes a reader blocked in nodeRead and an open waiting in its grace time.
        c.changed.notify_all();
    }
    if (ph && c.destroy)
        c.destroy(ph);
    packetLog(format("node=%d close dropped=%zu", n, dropped));
    // Run after the lock is released, so a hook may call back into the core.
    runCloseHooks(n);
}

// One write carries one request. It passes the write faults, the length check, inbound filters,
// the service, outbound filters and answer faults, and what is left is queued for nodeRead. The
// core lock is held only for short steps, not while the service runs. Past the write faults the
// full size is returned even when the answer is an error or is dropped.
int nodeWrite(uint64_t fh, const uint8_t* buf, size_t size)
{
    Core& c = core();
    int n = fhNode(fh);
    Request rq;
    rq.node = n;
    if (size < peer::kNexoHeaderSize || size > peer::kNexoMaxPacket) {
        packetLog(format("node=%d in ", n) + describe(buf, size) + " refused");
        return -EINVAL;
    }
    rq.sequence = getU16le(buf, peer::kNexoSequenceOffset);
    rq.command = getU16le(buf, peer::kNexoCommandOffset);
    rq.service = buf[peer::kNexoServiceOffset];
    rq.flags = buf[peer::kNexoFlagsOffset];
    Fault wf;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (!liveNode(fh))
            return -EBADF;
        if (takeFault(n, rq.service, rq.command, {"ebusy", "eio"}, &wf)) {
            // Packet log outside the core lock is not needed for ordering here.
        } else {
            wf.kind.clear();
        }
    }
    if (wf.kind == "ebusy") {
        packetLog(format("node=%d write EBUSY ", n) + describe(buf, size));
        return -EBUSY;
    }
    if (wf.kind == "eio") {
        packetLog(format("node=%d write EIO ", n) + describe(buf, size));
        return -EIO;
    }
    packetLog(format("node=%d in ", n) + describe(buf, size));

    Bytes packet(buf, buf + size);
    Reply reply;
    bool handled = false;
    uint16_t lengthField = getU16le(buf, peer::kNexoLengthOffset) & peer::kNexoLengthMask;
    // The length field must agree with the bytes written. If not, the service and the filters are
    // passed over and the host reads an error packet.
    if (lengthField != size) {
        packetLog(format("node=%d bad-length field=%u", n, unsigned(lengthField)));
        rq.data = packet.data();
        rq.size = packet.size();
        reply = rq.error(peer::kNexoErrorCommandFailed);
        handled = true;
    }
    std::vector<PacketFilter> filters = packetFilters();
    for (auto& f : filters) {
        if (handled || !f.inbound)
            continue;
        Reply early;
        // False means the filter has dealt with the packet: later filters, the service and the
        // outbound filters are skipped. If it leaves the reply not present, the host gets no
        // answer.
        if (!f.inbound(n, packet, early)) {
            reply = early;
            handled = true;
        }
    }
    if (!handled) {
        if (packet.size() < peer::kNexoHeaderSize) {
            packetLog(format("node=%d filter left a runt", n));
            return int(size);
        }
        rq.data = packet.data();
        rq.size = packet.size();
        // Read again because an inbound filter may have changed the packet. The service lookup and
        // the answer faults go by these values, the write faults by those the host sent.
        rq.sequence = getU16le(rq.data, peer::kNexoSequenceOffset);
        rq.command = getU16le(rq.data, peer::kNexoCommandOffset);
        rq.service = rq.data[peer::kNexoServiceOffset];
        rq.flags = rq.data[peer::kNexoFlagsOffset];
        ServiceEntry e;
        if (!findService(rq.service, rq.command, &e)) {
            packetLog(format("node=%d unknown svc=%u cmd=%04X", n, unsigned(rq.service),
                             unsigned(rq.command)));
            reply = rq.error(peer::kNexoErrorCommandFailed);
        } else {
            try {
                reply = e.handler(rq);
            } catch (const std::exception& ex) {
                // Exceptions must not cross the file system's C callbacks.
                packetLog(format("node=%d STAND-IN FAULT %s threw: %s", n, e.name, ex.what()));
                reply = rq.error(peer::kNexoErrorCommandFailed);
            }
            // A reply that isn't present passes, as a service may choose not to answer. One beyond
            // the registered capacity is replaced by an error.
            if (reply.present && (reply.bytes.size() < peer::kNexoHeaderSize ||
                                  reply.bytes.size() > e.responseCapacity)) {
                packetLog(format("node=%d STAND-IN FAULT %s answered %zu bytes (host buffer %zu)",
                                 n, e.name, reply.bytes.size(), e.responseCapacity));
                reply = rq.error(peer::kNexoErrorCommandFailed);
            }
        }
        for (auto& f : filters)
            if (reply.present && f.outbound)
                f.outbound(n, rq, reply);
    }
    if (!reply.present)
        return int(size);
    // Checked again because an outbound filter may have resized the answer, or an inbound one
    // supplied it.
    if (reply.bytes.size() < peer::kNexoHeaderSize || reply.bytes.size() > peer::kNexoMaxPacket) {
        packetLog(
            format("node=%d STAND-IN FAULT answer of %zu bytes dropped", n, reply.bytes.size()));
        return int(size);
    }

    Fault af;
    bool faulted;
    {
        std::lock_guard<std::mutex> g(c.lock);
        faulted = takeFault(
            n, rq.service, rq.command,
            {"noanswer", "delay", "badseq", "runt", "incomplete", "oversize", "error"}, &af);
    }
    if (faulted)
        packetLog(format("node=%d fault %s", n, af.kind.c_str()));
    if (faulted && af.kind == "noanswer")
        return int(size);
    std::vector<Bytes> out = shapeAnswer(faulted ? &af : nullptr, std::move(reply.bytes), rq);
    std::unique_lock<std::mutex> g(c.lock);
    // Looked up again, since the node may have been closed, or closed and reopened, while the
    // service ran. The answer is then dropped.
    Node* node = liveNode(fh);
    if (!node)
        return int(size);
    if (faulted && af.kind == "delay") {
        // All packets get the same time. A multimap keeps equal keys in insertion order, so they
        // still arrive in sequence.
        auto at = Clock::now() + std::chrono::milliseconds(af.ms);
        for (auto& b : out)
            c.delayed.emplace(at, Pending{n, node->session, std::move(b)});
        c.changed.notify_all();
        return int(size);
    }
    void* ph = nullptr;
    for (auto& b : out) {
        // Only the first call can return a handle, as it empties the slot while the lock is held;
        // the nulls that follow must not overwrite it.
        void* p = queueAnswer(n, std::move(b));
        if (p)
            ph = p;
    }
    g.unlock();
    wake(ph);
    return int(size);
}

int nodeRead(uint64_t fh, uint8_t* buf, size_t size)
{
    Core& c = core();
    int n = fhNode(fh);
    std::unique_lock<std::mutex> g(c.lock);
    Node* node = liveNode(fh);
    if (!node)
        return -EBADF;
    // The deadline is fixed here, so a new readwait value counts from the next read.
    auto until = Clock::now() + std::chrono::milliseconds(c.readWaitMs);
    c.changed.wait_until(
        g, until, [&] { return c.stopping || !liveNode(fh) || !liveNode(fh)->queue.empty(); });
    // Looked up again because the node may have been closed during the wait. Close, stop and
    // timeout all give EAGAIN unless a packet is queued.
    node = liveNode(fh);
    if (!node || node->queue.empty()) {
        g.unlock();
        packetLog(format("node=%d read EAGAIN", n));
        return -EAGAIN;
    }
    Bytes b = std::move(node->queue.front());
    node->queue.pop_front();
    g.unlock();
    // A shorter buffer gets the first bytes; the rest of the packet is gone.
    size_t k = b.size() < size ? b.size() : size;
    std::copy(b.begin(), b.begin() + long(k), buf);
    return int(k);
}

bool nodePoll(uint64_t fh, void* ph)
{
    Core& c = core();
    void* old = nullptr;
    bool ready;
    {
        // ph is owned here from now on: kept in the node, replacing and destroying an older one,
        // or destroyed when fh is dead. Readiness is read under the same lock that stores the
        // handle, so no answer can slip in between unseen.
        std::lock_guard<std::mutex> g(c.lock);
        Node* node = liveNode(fh);
        if (!node) {
            old = ph;
            ready = false;
        } else {
            ready = !node->queue.empty();
            if (ph) {
                old = node->pollHandle;
                node->pollHandle = ph;
            }
        }
    }
    if (old && c.destroy)
        c.destroy(old);
    return ready;
}

std::string controlLine(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    // Blank lines and comments succeed, so loadProfile can pass each line of a file as it is.
    if (!(in >> word) || word[0] == '#')
        return "ok";
    Core& c = core();
    if (word == "ping")
        return "ok";
    if (word == "nodes") {
        long n = -1;
        std::string v;
        in >> v;
        if (!parseLong(v, &n) || n < 0 || n > peer::kVexaMaxNodes)
            return "error: nodes 0.." + std::to_string(peer::kVexaMaxNodes);
        std::lock_guard<std::mutex> g(c.lock);
        // The count is checked at open, so a node already open beyond a lowered count keeps
        // working.
        c.nodeCount = int(n);
        return "ok";
    }
    if (word == "poll") {
        std::string v;
        in >> v;
        if (v != "on" && v != "off")
            return "error: poll on|off";
        c.poll = v == "on"; // takes effect at start only (the file system's operations)
        return "ok";
    }
    if (word == "packetlog") {
        std::string v;
        in >> v;
        if (v != "on" && v != "off")
            return "error: packetlog on|off";
        std::lock_guard<std::mutex> g(c.logLock);
        c.packetLogOn = v == "on";
        return "ok";
    }
    if (word == "readwait") {
        long ms = -1;
        std::string v;
        in >> v;
        if (!parseLong(v, &ms) || ms < 0 || ms > 60000)
            return "error: readwait MS";
        std::lock_guard<std::mutex> g(c.lock);
        c.readWaitMs = ms;
        return "ok";
    }
    if (word == "node") {
        std::string v, mode;
        long n = -1;
        in >> v >> mode;
        NodeMode m;
        if (mode == "ok")
            m = NodeMode::Ok;
        else if (mode == "deny")
            m = NodeMode::Deny;
        else if (mode == "busy")
            m = NodeMode::Busy;
        else
            return "error: node N|* ok|deny|busy";
        std::lock_guard<std::mutex> g(c.lock);
        if (v == "*") {
            for (Node& node : c.nodes)
                node.mode = m;
            return "ok";
        }
        if (!parseLong(v, &n) || n < 0 || n >= peer::kVexaMaxNodes)
            return "error: bad node";
        c.nodes[n].mode = m;
        return "ok";
    }
    if (word == "fault")
        return parseFault(in);
    if (word == "clear") {
        std::lock_guard<std::mutex> g(c.lock);
        // Settings, node count, read wait and answers already delayed stay as they are.
        c.faults.clear();
        for (Node& node : c.nodes)
            node.mode = NodeMode::Ok;
        return "ok";
    }
    if (word == "set") {
        std::string k, rest;
        if (!(in >> k))
            return "error: set KEY VALUE";
        // The value is the rest of the line: blanks in front go, blanks inside stay. With nothing
        // after the key the setting becomes empty.
        std::getline(in, rest);
        size_t b = rest.find_first_not_of(" \t");
        setSetting(k, b == std::string::npos ? std::string() : rest.substr(b));
        return "ok";
    }
    std::string args;
    std::getline(in, args);
    size_t b = args.find_first_not_of(" \t");
    args = b == std::string::npos ? std::string() : args.substr(b);
    std::string answer;
    // Other words go to the controls that services register, such as blob.put. A built-in word
    // above wins over a registered one of the same name.
    if (runControl(word, args, &answer))
        return answer;
    return "error: unknown control " + word;
}

bool loadProfile(const std::string& path, std::string* err)
{
    std::ifstream in(path);
    // A profile that can't be opened is no error; the defaults then hold.
    if (!in)
        return true;
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        std::string a = controlLine(line);
        // The first failing line ends the load, but the lines before it have already taken effect.
        // The message has the form "path:3: error: bad node".
        if (a.rfind("error", 0) == 0) {
            *err = path + ":" + std::to_string(no) + ": " + a;
            return false;
        }
    }
    return true;
}

} // namespace vexad
