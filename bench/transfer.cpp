// Transfer rates of the controller commands against the controller stand-in: the repository
// download of a 64 MiB component (compared byte for byte with the served file) and a 16 MiB
// BLOB write and read-back, with the peak resident memory before and after each. The baseline
// is a raw write/poll/read loop of 4096-byte loopback packets on the same node (the stand-in
// serves one node), without the library: one chunk per exchange is the ceiling. Baseline and
// transfers alternate in rounds, so that a slow moment of a shared machine hits both.
//
// Run inside the test sandbox (it starts the stand-in itself):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_transfer [STAND_IN [ROUNDS]]
#include "benchsupport.h"
#include "blobstore.h"
#include "bytebuffer.h"
#include "nexo.h"
#include "peervalues.h"
#include "zarkcommands.h"

#include <QDir>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace
{

using Clock = std::chrono::steady_clock;

const char* const kNode = "/vmfs/devices/char/vmkdriver/wzvexa-d0ccb0";
constexpr size_t kPacket = peer::kNexoMaxPacket;

long peakRssKb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Raw exchanges per second: loopback packets written to and read from the node directly.
double rawRate(int exchanges)
{
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) { // the channel's close may still be on its way
        fd = ::open(kNode, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0)
        return 0;
    std::vector<uint8_t> rq(kPacket, 0x5A), rs(kPacket);
    auto t0 = Clock::now();
    int n = 0;
    for (; n < exchanges; ++n) {
        const uint16_t seq = uint16_t(n + 1);
        rq[peer::kNexoLengthOffset] = uint8_t(kPacket);
        rq[peer::kNexoLengthOffset + 1] = uint8_t(kPacket >> 8);
        rq[peer::kNexoSequenceOffset] = uint8_t(seq);
        rq[peer::kNexoSequenceOffset + 1] = uint8_t(seq >> 8);
        rq[peer::kNexoCommandOffset] = uint8_t(peer::kNexoLoopbackCommand);
        rq[peer::kNexoCommandOffset + 1] = uint8_t(peer::kNexoLoopbackCommand >> 8);
        rq[peer::kNexoServiceOffset] = peer::kNexoServiceLoopback;
        rq[peer::kNexoFlagsOffset] = 0;
        if (::write(fd, rq.data(), kPacket) != ssize_t(kPacket))
            break;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || ::read(fd, rs.data(), kPacket) != ssize_t(kPacket))
            break;
    }
    const double s = seconds(t0);
    ::close(fd);
    return n == exchanges ? n / s : 0;
}

// Compares two files byte for byte.
bool sameFile(const std::string& a, const std::string& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0)
            return false;
        if (fa.gcount() == 0)
            return fa.eof() && fb.eof();
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* build = std::getenv("ZUVO_BUILD_DIR");
    std::string exe = argc > 1 ? argv[1] : std::string(build ? build : ".") + "/sim/zuvo-vexad";
    if (!inSandbox(argv[0]))
        return 77;
    const std::string state = kStandInState;
    QDir().mkpath(QString::fromStdString(state + "/repo"));
    // One node: the library's channel and the raw loop use the same one.
    const pid_t pid = startStandIn(exe, "nodes 1\n", [] { return exists(kNode); });
    if (pid < 0) {
        std::fprintf(stderr, "cannot start the controller stand-in %s\n", exe.c_str());
        return 1;
    }

    const size_t kComponent = 64u << 20;
    const size_t kBlob = 16u << 20;
    auto fill = [](std::vector<uint8_t>& v, size_t from) {
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint8_t((from + i) * 2654435761u >> 24);
    };
    {
        // Written in pieces, so that the process's peak memory stays small before the download.
        std::ofstream out(state + "/repo/bench.bin", std::ios::binary);
        std::vector<uint8_t> piece(1 << 20);
        for (size_t off = 0; off < kComponent; off += piece.size()) {
            fill(piece, off);
            out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
        }
    }

    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string served = state + "/repo/bench.bin";
    const std::string downloaded = "/tmp/bench.bin";
    std::vector<uint8_t> data(kBlob);
    fill(data, 0);
    const int kExchanges = 3000;
    int rc = 0;
    NexoInitialize(nullptr);
    // Warm-up, not counted: the first exchanges on a fresh node are slower.
    rawRate(300);
    for (int round = 1; round <= rounds && rc == 0; ++round) {
        // Baseline first, with no channel holding the node.
        const double rate = rawRate(kExchanges);
        if (rate <= 0) {
            std::fprintf(stderr, "the raw loop on %s failed\n", kNode);
            rc = 1;
            break;
        }
        std::printf("round %d: raw exchanges of %zu bytes: %.0f per second\n", round, kPacket,
                    rate);

        Vexa::Channel holder;
        holder.Open(0);
        long rssBefore = peakRssKb();
        ::unlink(downloaded.c_str());
        auto t0 = Clock::now();
        if (Vexa::GetFileFromRepo(&holder, "bench.bin", downloaded.c_str()) != 0) {
            std::fprintf(stderr, "repository download failed\n");
            rc = 1;
        }
        double s = seconds(t0);
        const bool sameDownload = rc == 0 && sameFile(served, downloaded);
        if (!sameDownload)
            rc = 1;
        double mbs = kComponent / s / 1e6;
        // At the raw rate, one 2048-byte chunk per exchange.
        double ideal = rate * 2048 / 1e6;
        std::printf("round %d: repository download 64 MiB: %.2f s, %.1f MB/s, %.2f of the raw "
                    "rate, %s, peak RSS %ld -> %ld KiB\n",
                    round, s, mbs, mbs / ideal, sameDownload ? "identical" : "DIFFERENT", rssBefore,
                    peakRssKb());

        const std::string key = "blob" + std::to_string(round);
        rssBefore = peakRssKb();
        t0 = Clock::now();
        uint32_t r = Vexa::BLOB::Create(&holder, "bench", key.c_str(), nullptr, nullptr);
        if (r == 0)
            r = Vexa::BLOB::Write(&holder, "bench", key.c_str(), data.data(), kBlob, nullptr,
                                  nullptr);
        s = seconds(t0);
        ideal = rate * 3820 / 1e6;
        std::printf("round %d: BLOB write 16 MiB: %.2f s, %.1f MB/s, %.2f of the raw rate "
                    "(result %u)\n",
                    round, s, kBlob / s / 1e6, kBlob / s / 1e6 / ideal, r);
        if (r != 0)
            rc = 1;

        ByteBuffer back;
        t0 = Clock::now();
        r = Vexa::BLOB::Read(&holder, "bench", key.c_str(), &back, nullptr, nullptr);
        s = seconds(t0);
        bool same =
            r == 0 && back.length == kBlob && std::memcmp(back.data, data.data(), kBlob) == 0;
        std::printf("round %d: BLOB read 16 MiB: %.2f s, %.1f MB/s, %.2f of the raw rate (result "
                    "%u, %s), peak RSS %ld -> %ld KiB\n",
                    round, s, kBlob / s / 1e6, kBlob / s / 1e6 / ideal, r,
                    same ? "identical" : "DIFFERENT", rssBefore, peakRssKb());
        if (!same)
            rc = 1;
        holder.Close();
    }
    NexoTerminate();
    stopStandIn(pid);
    return rc;
}
