// Transfer rates of the controller commands against the controller stand-in: the repository
// download of a 4 MiB component (compared byte for byte with the served file) and a 4 MiB BLOB
// write and read-back, with the peak resident memory before and after each. The baseline is the
// same commands exchanged raw on the library's own channel, the same number of bytes: each
// request written to the node and its answer read back directly, protected and opened by the
// channel's security state as the library's own send and receive do, without the library's
// locking, retries and checks. The rounds are short and many, and in each the two sides run
// back to back, each side going first in every other round, so that the stand-in's drift and a
// slow moment of a shared machine land on both sides of a round alike.
// Goal: download, BLOB write and BLOB read each at >= 0.9 of the raw rate (the per-round
// figure), judged at the median; prints each round's figures, then min/median/max of each with
// its verdict.
//
// Run inside the test sandbox (it starts the stand-in itself):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_transfer [STAND_IN [ROUNDS]]  (15 rounds)
#include "benchsupport.h"
#include "blobstore.h"
#include "bytebuffer.h"
#include "lebytes.h"
#include "nexo.h"
#include "nexosec.h"
#include "peervalues.h"
#include "spread.h"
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

// The BLOB request's layout (command 0x011C), as the controller reads it.
constexpr size_t kBlobOp = 8, kBlobNs = 12, kBlobKey = 28;
constexpr size_t kBlobWriteOffset = 124, kBlobWriteLength = 128, kBlobWriteNewETag = 132,
                 kBlobWriteData = 196;
constexpr size_t kBlobReadOffset = 60, kBlobReadLength = 64, kBlobReadCount = 12;
constexpr uint8_t kBlobOpWrite = 2, kBlobOpRead = 4;
constexpr size_t kBlobETagSize = 64;

// The library's channel with its packets exchanged raw: written to the node and read back
// directly, protected and opened by the channel's own security state when it has one.
class RawExchange
{
public:
    explicit RawExchange(HCHANNEL channel) : m_channel(channel) {}
    bool secured() const { return m_channel->securityInUse && !m_channel->negotiationPending; }

    // The answer's plain length; 0 when the exchange failed.
    uint32_t exchange(uint8_t* request, uint8_t* response, uint32_t capacity)
    {
        using namespace lebytes;
        putU16le(request, peer::kNexoSequenceOffset, ZARK::NextSequence());
        uint32_t length = getU16le(request, peer::kNexoLengthOffset) & peer::kNexoLengthMask;
        const bool protect = secured() && NexoSec_IsProtected(request);
        const uint8_t* data = request;
        if (protect) {
            uint32_t sealed = 0;
            if (NexoSec_PrepareSendPacket(m_channel, request, length, m_out, &sealed) != 0)
                return 0;
            data = m_out;
            length = sealed;
        }
        const int fd = m_channel->driver ? m_channel->driver->fd : -1;
        if (fd < 0 || ::write(fd, data, length) != ssize_t(length))
            return 0;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return 0;
        const ssize_t got = ::read(fd, protect ? m_in : response, protect ? sizeof m_in : capacity);
        if (got <= ssize_t(peer::kNexoHeaderSize))
            return 0;
        if (!protect)
            return uint32_t(got);
        uint32_t plain = capacity;
        if (NexoSec_ProcessRecvPacket(m_channel, m_in, uint32_t(got), response, &plain) != 0)
            return 0;
        return plain;
    }

private:
    HCHANNEL m_channel;
    uint8_t m_out[kNexoSecBufferSize];
    uint8_t m_in[kNexoSecBufferSize];
};

// Bytes per second of raw repository reads of the file from its start, one chunk per exchange,
// ended by the closing request as the library ends a transfer.
double rawDownloadRate(RawExchange& raw, const char* file, int exchanges)
{
    using namespace lebytes;
    ZARK::CMD::GetOEM cmd;
    const auto request = [&](uint32_t offset, const char* name) {
        cmd.ClearRequest();
        putU32le(cmd.request, Vexa::kOemSubOpOffset, Vexa::kOemRepoTransfer);
        putU32le(cmd.request, Vexa::kOemFileOffsetOffset, offset);
        std::memcpy(cmd.request + Vexa::kOemNameOffset, name, std::strlen(name));
        return raw.exchange(cmd.request, cmd.response, ZARK::CMD::GetOEM::kCapacity);
    };
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < exchanges; ++i) {
        const uint32_t got = request(uint32_t(bytes), file);
        const uint32_t chunk = got >= Vexa::kOemChunkDataOffset
                                   ? getU32le(cmd.response, Vexa::kOemChunkLengthOffset)
                                   : 0;
        if (chunk != Vexa::kOemChunkMax) {
            std::fprintf(
                stderr, "raw repository read at %llu: answer %u bytes, status %u, chunk %u\n",
                (unsigned long long)bytes, got,
                got > ZARK::kStatusOffset + 4 ? getU32le(cmd.response, ZARK::kStatusOffset) : 0,
                chunk);
            return 0;
        }
        bytes += chunk;
    }
    const double s = seconds(t0);
    request(0, "");
    return bytes / s;
}

// Bytes per second of raw BLOB writes (or reads) of whole chunks at rising offsets of a BLOB
// that exists and is long enough.
double rawBlobRate(RawExchange& raw, const char* ns, const std::string& key, bool write,
                   int exchanges)
{
    using namespace lebytes;
    ZARK::CMD::BLOB cmd;
    const uint32_t chunk = uint32_t(Vexa::BLOB::kChunkMax);
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < exchanges; ++i) {
        cmd.ClearRequest();
        cmd.request[kBlobOp] = write ? kBlobOpWrite : kBlobOpRead;
        std::memcpy(cmd.request + kBlobNs, ns, std::strlen(ns));
        std::memcpy(cmd.request + kBlobKey, key.data(), key.size());
        if (write) {
            putU32le(cmd.request, kBlobWriteOffset, uint32_t(bytes));
            putU32le(cmd.request, kBlobWriteLength, chunk);
            std::memset(cmd.request + kBlobWriteNewETag, 0xFF, kBlobETagSize - 1);
            std::memset(cmd.request + kBlobWriteData, 0x5A, chunk);
        } else {
            putU32le(cmd.request, kBlobReadOffset, uint32_t(bytes));
            putU32le(cmd.request, kBlobReadLength, chunk);
        }
        const uint32_t got = raw.exchange(cmd.request, cmd.response, ZARK::CMD::BLOB::kCapacity);
        if (got <= ZARK::kStatusOffset + 4 || getU32le(cmd.response, ZARK::kStatusOffset) != 0)
            return 0;
        if (!write && getU32le(cmd.response, kBlobReadCount) != chunk)
            return 0;
        bytes += chunk;
    }
    return bytes / seconds(t0);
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
    // Each round's figures as they come.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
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

    // Both a whole number of chunks, so that the raw side moves exactly as many bytes.
    const size_t kComponent = 4u << 20;
    const size_t kBlob = size_t(Vexa::BLOB::kChunkMax) * ((4u << 20) / Vexa::BLOB::kChunkMax);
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

    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    const std::string served = state + "/repo/bench.bin";
    const std::string downloaded = "/tmp/bench.bin";
    std::vector<uint8_t> data(kBlob);
    fill(data, 0);
    const int kExchanges = int(kComponent / Vexa::kOemChunkMax);
    int rc = 0;
    NexoInitialize(nullptr);
    Vexa::Channel holder;
    holder.Open(0);
    // The channel agrees its keys on its first exchange: one command through the library.
    ZARK::CMD::GetStatus status;
    if (!status.Execute(&holder)) {
        std::fprintf(stderr, "the first command on the channel failed\n");
        rc = 1;
    }
    RawExchange raw(holder.handle);
    std::printf("channel: %s\n", raw.secured() ? "secured" : "not secured");
    // Warm-up, not counted: the first exchanges on a fresh node are slower.
    if (rawDownloadRate(raw, "bench.bin", 200) <= 0) {
        std::fprintf(stderr, "the raw repository reads failed\n");
        rc = 1;
    }
    std::vector<double> download, write, read;
    for (int round = 1; round <= rounds && rc == 0; ++round) {
        const bool rawFirst = round % 2 == 1;
        double rawDownload = rawFirst ? rawDownloadRate(raw, "bench.bin", kExchanges) : 0;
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
        if (!rawFirst)
            rawDownload = rawDownloadRate(raw, "bench.bin", kExchanges);
        if (rawDownload <= 0) {
            std::fprintf(stderr, "the raw repository reads failed\n");
            rc = 1;
            break;
        }
        download.push_back(kComponent / s / rawDownload);
        std::printf("round %d: download %.1f MB %.3f s, %.1f MB/s, raw %.1f MB/s, ratio %.2f, %s, "
                    "peak RSS %ld -> %ld KiB\n",
                    round, kComponent / 1e6, s, kComponent / s / 1e6, rawDownload / 1e6,
                    download.back(), sameDownload ? "identical" : "DIFFERENT", rssBefore,
                    peakRssKb());

        // The raw writes go to a BLOB of their own, as long as the library's.
        const std::string key = "blob" + std::to_string(round);
        const std::string rawKey = "raw" + std::to_string(round);
        const int blobExchanges = int(kBlob / Vexa::BLOB::kChunkMax);
        if (Vexa::BLOB::Create(&holder, "bench", rawKey.c_str(), nullptr, nullptr) != 0) {
            rc = 1;
            break;
        }
        double rawWrite = rawFirst ? rawBlobRate(raw, "bench", rawKey, true, blobExchanges) : 0;
        rssBefore = peakRssKb();
        t0 = Clock::now();
        uint32_t r = Vexa::BLOB::Create(&holder, "bench", key.c_str(), nullptr, nullptr);
        if (r == 0)
            r = Vexa::BLOB::Write(&holder, "bench", key.c_str(), data.data(), kBlob, nullptr,
                                  nullptr);
        s = seconds(t0);
        if (!rawFirst)
            rawWrite = rawBlobRate(raw, "bench", rawKey, true, blobExchanges);
        if (r != 0 || rawWrite <= 0) {
            std::fprintf(stderr, "BLOB write failed (result %u, raw %.0f)\n", r, rawWrite);
            rc = 1;
            break;
        }
        write.push_back(kBlob / s / rawWrite);
        std::printf("round %d: BLOB write %.1f MB %.3f s, %.1f MB/s, raw %.1f MB/s, ratio %.2f\n",
                    round, kBlob / 1e6, s, kBlob / s / 1e6, rawWrite / 1e6, write.back());

        double rawRead = rawFirst ? rawBlobRate(raw, "bench", rawKey, false, blobExchanges) : 0;
        ByteBuffer back;
        t0 = Clock::now();
        r = Vexa::BLOB::Read(&holder, "bench", key.c_str(), &back, nullptr, nullptr);
        s = seconds(t0);
        if (!rawFirst)
            rawRead = rawBlobRate(raw, "bench", rawKey, false, blobExchanges);
        const bool same =
            r == 0 && back.length == kBlob && std::memcmp(back.data, data.data(), kBlob) == 0;
        if (!same || rawRead <= 0) {
            std::fprintf(stderr, "BLOB read failed (result %u, %s, raw %.0f)\n", r,
                         same ? "identical" : "DIFFERENT", rawRead);
            rc = 1;
            break;
        }
        read.push_back(kBlob / s / rawRead);
        std::printf(
            "round %d: BLOB read %.1f MB %.3f s, %.1f MB/s, raw %.1f MB/s, ratio %.2f, peak "
            "RSS %ld -> %ld KiB\n",
            round, kBlob / 1e6, s, kBlob / s / 1e6, rawRead / 1e6, read.back(), rssBefore,
            peakRssKb());
    }
    holder.Close();
    if (rc == 0) {
        bool met = bench::report("download / raw", download, "%.2f", bench::Goal::AtLeast, 0.9);
        met = bench::report("BLOB write / raw", write, "%.2f", bench::Goal::AtLeast, 0.9) && met;
        met = bench::report("BLOB read / raw", read, "%.2f", bench::Goal::AtLeast, 0.9) && met;
        rc = met ? 0 : 2;
    }
    NexoTerminate();
    stopStandIn(pid);
    return rc;
}
