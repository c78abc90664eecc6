// NexoPacketExchange against the controller stand-in, beside a raw write/poll/read loop on the
// same node: 4096-byte packets on an unsecured channel. The channel adds checks, not copies, so
// the ratio of the two rates should be close to 1. Goal: the channel at >= 0.95 of the raw
// rate, judged at the median of the per-round ratios; the rounds alternate which side goes
// first. Prints min/median/max of the ratio with its verdict.
//
// Run inside the test sandbox (it mounts the stand-in's nodes):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_nexoexchange [SECONDS [ROUNDS]]
//   (SECONDS of each side in all, default 20; ROUNDS at least 20, the default)
#include "nexo.h"
#include "peervalues.h"
#include "spread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 4096;

std::string nodePath(int n)
{
    return std::string(peer::kVexaDeviceDir) + "/" + peer::kVexaDeviceBaseName + std::to_string(n);
}

// <build>/bench/bench_nexoexchange → <build>/sim/zuvo-vexad
std::string daemonPath()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "zuvo-vexad";
    self[n] = 0;
    std::string p(self);
    p = p.substr(0, p.rfind('/'));
    p = p.substr(0, p.rfind('/'));
    return p + "/sim/zuvo-vexad";
}

void fillRequest(std::vector<uint8_t>& p, uint16_t seq)
{
    p[0] = uint8_t(kPacket);
    p[1] = uint8_t(kPacket >> 8);
    p[2] = uint8_t(seq);
    p[3] = uint8_t(seq >> 8);
    p[4] = uint8_t(peer::kNexoLoopbackCommand);
    p[5] = uint8_t(peer::kNexoLoopbackCommand >> 8);
    p[6] = peer::kNexoServiceLoopback;
    p[7] = 0;
}

struct Rate {
    long packets = 0;
    double seconds = 0;
    void add(const Rate& o)
    {
        packets += o.packets;
        seconds += o.seconds;
    }
    double perSecond() const { return seconds > 0 ? packets / seconds : 0; }
};

Rate viaChannel(double seconds)
{
    HCHANNEL ch = nullptr;
    Rate r;
    if (NexoInitialize(nullptr) != 0 || NexoCreate(&ch, 0) != 0)
        return r;
    std::vector<uint8_t> rq(kPacket, 0x5A), rs(kPacket);
    fillRequest(rq, 1);
    if (NexoPacketExchange(ch, rq.data(), rs.data(), int(kPacket), 5000) != 0) {
        std::fprintf(stderr, "bench: first exchange failed\n");
        NexoClose(ch);
        NexoTerminate();
        return r;
    }
    long n = 0;
    uint16_t seq = 2;
    auto start = Clock::now();
    auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        fillRequest(rq, seq++);
        if (NexoPacketExchange(ch, rq.data(), rs.data(), int(kPacket), 5000) != 0)
            break;
        ++n;
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    NexoClose(ch);
    NexoTerminate();
    r.packets = n;
    r.seconds = took;
    return r;
}

Rate raw(double seconds)
{
    Rate r;
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) { // the channel's close may still be on its way
        fd = ::open(nodePath(0).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0)
        return r;
    std::vector<uint8_t> rq(kPacket, 0x5A), rs(kPacket);
    long n = 0;
    uint16_t seq = 1;
    auto start = Clock::now();
    auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        fillRequest(rq, seq++);
        if (::write(fd, rq.data(), kPacket) != ssize_t(kPacket))
            break;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || ::read(fd, rs.data(), kPacket) != ssize_t(kPacket))
            break;
        ++n;
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    r.packets = n;
    r.seconds = took;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    if (seconds <= 0)
        seconds = 20.0;
    const int rounds = std::max(20, argc > 2 ? std::atoi(argv[2]) : 20);
    const char* state = "/sim/vexa-bench";
    mkdir("/sim", 0755);
    mkdir(state, 0755);
    if (FILE* f = std::fopen("/sim/vexa-bench/profile", "w")) {
        std::fputs("nodes 1\npacketlog off\n", f);
        std::fclose(f);
    }
    std::string exe = daemonPath();
    char* args[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--state"),
                    const_cast<char*>(state), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "bench: cannot start %s\n", exe.c_str());
        return 1;
    }
    struct stat st;
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        up = stat("/sim/vexa-bench/vexad.pid", &st) == 0 && stat(nodePath(0).c_str(), &st) == 0;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int rc = 1;
    if (up) {
        // Short rounds, each side first in every other one, so that a busy machine slows both
        // loops alike.
        Rate c, w;
        std::vector<double> ratios;
        for (int i = 0; i < rounds; ++i) {
            Rate channel, plain;
            if (i % 2) {
                plain = raw(seconds / rounds);
                channel = viaChannel(seconds / rounds);
            } else {
                channel = viaChannel(seconds / rounds);
                plain = raw(seconds / rounds);
            }
            if (channel.perSecond() <= 0 || plain.perSecond() <= 0)
                break;
            ratios.push_back(channel.perSecond() / plain.perSecond());
            c.add(channel);
            w.add(plain);
        }
        const double mb = 2.0 * kPacket / 1e6; // request and answer
        std::printf("NexoPacketExchange: %.0f packets/s, %.1f MB/s\n", c.perSecond(),
                    c.perSecond() * mb);
        std::printf("raw write/read:     %.0f packets/s, %.1f MB/s\n", w.perSecond(),
                    w.perSecond() * mb);
        if (int(ratios.size()) == rounds)
            rc = bench::report("channel / raw, per round", ratios, "%.3f", bench::Goal::AtLeast,
                               0.95)
                     ? 0
                     : 2;
        else
            std::fprintf(stderr, "bench: round %zu failed\n", ratios.size() + 1);
    } else {
        std::fprintf(stderr,
                     "bench: the stand-in's nodes did not appear (run inside the sandbox)\n");
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return rc;
}
