// Transfer rates of the controller commands against the controller stand-in: the repository
// download of a 64 MiB component and a 16 MiB BLOB write and read-back, beside the channel's
// raw exchange rate measured here (pings per second: one chunk per exchange is the ceiling), with the
// peak resident memory before and after each transfer.
//
// Run inside the test sandbox (it starts the stand-in itself):
//   tests/sandbox/sandbox.sh BUILD -- BUILD/bench/bench_transfer
#include "blobstore.h"
#include "bytebuffer.h"
#include "nexo.h"
#include "zarkcommands.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kState = "/sim/vexa";
const char* const kMount = "/vmfs/devices/char/vmkdriver";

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

bool exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

pid_t startStandIn(const std::string& exe)
{
    ::mkdir("/sim", 0755);
    ::mkdir(kState, 0755);
    ::mkdir((std::string(kState) + "/repo").c_str(), 0755);
    ::unlink((std::string(kState) + "/vexad.pid").c_str());
    std::string state = kState, mount = kMount;
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--state"), &state[0],
                    const_cast<char*>("--mount"), &mount[0], nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    std::string node = std::string(kMount) + "/wzvexa-d0ccb0";
    for (int i = 0; i < 200 && !exists(node); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!exists(node)) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void stopStandIn(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    const char* build = std::getenv("ZUVO_BUILD_DIR");
    std::string exe = argc > 1 ? argv[1] : std::string(build ? build : ".") + "/sim/zuvo-vexad";
    if (!exists("/sim") || getuid() != 0) {
        std::fprintf(stderr, "run inside the test sandbox: tests/sandbox/sandbox.sh BUILD -- %s\n",
                     argv[0]);
        return 77;
    }
    pid_t pid = startStandIn(exe);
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
        std::ofstream out(std::string(kState) + "/repo/bench.bin", std::ios::binary);
        std::vector<uint8_t> piece(1 << 20);
        for (size_t off = 0; off < kComponent; off += piece.size()) {
            fill(piece, off);
            out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
        }
    }

    NexoInitialize(nullptr);
    Vexa::Channel holder;
    holder.Open(0);
    int rc = 0;

    // Raw exchange rate: pings, which the controller answers without any work, back to back.
    const int kExchanges = 3000;
    auto t0 = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
        int prc = NexoPing(holder.handle);
        if (prc != 0) {
            std::fprintf(stderr, "ping failed (%d)\n", prc);
            rc = 1;
            break;
        }
    }
    double rate = kExchanges / seconds(t0);
    std::printf("raw exchanges (ping): %.0f per second\n", rate);

    long rssBefore = peakRssKb();
    t0 = Clock::now();
    if (Vexa::GetFileFromRepo(&holder, "bench.bin", "/tmp/bench.bin") != 0) {
        std::fprintf(stderr, "repository download failed\n");
        rc = 1;
    }
    double s = seconds(t0);
    double mbs = kComponent / s / 1e6;
    // At the raw rate, one 2048-byte chunk per exchange.
    double ideal = rate * 2048 / 1e6;
    std::printf("repository download 64 MiB: %.2f s, %.1f MB/s, %.2f of the raw rate, peak RSS "
                "%ld -> %ld KiB\n",
                s, mbs, mbs / ideal, rssBefore, peakRssKb());

    std::vector<uint8_t> data(kBlob);
    fill(data, 0);
    rssBefore = peakRssKb();
    t0 = Clock::now();
    uint32_t r = Vexa::BLOB::Create(&holder, "bench", "blob", nullptr, nullptr);
    if (r == 0)
        r = Vexa::BLOB::Write(&holder, "bench", "blob", data.data(), kBlob, nullptr, nullptr);
    s = seconds(t0);
    ideal = rate * 3820 / 1e6;
    std::printf("BLOB write 16 MiB: %.2f s, %.1f MB/s, %.2f of the raw rate (result %u)\n", s,
                kBlob / s / 1e6, kBlob / s / 1e6 / ideal, r);
    if (r != 0)
        rc = 1;

    ByteBuffer back;
    t0 = Clock::now();
    r = Vexa::BLOB::Read(&holder, "bench", "blob", &back, nullptr, nullptr);
    s = seconds(t0);
    bool same = r == 0 && back.length == kBlob && std::memcmp(back.data, data.data(), kBlob) == 0;
    std::printf("BLOB read 16 MiB: %.2f s, %.1f MB/s, %.2f of the raw rate (result %u, %s), peak "
                "RSS %ld -> %ld KiB\n",
                s, kBlob / s / 1e6, kBlob / s / 1e6 / ideal, r, same ? "identical" : "DIFFERENT",
                rssBefore, peakRssKb());
    if (!same)
        rc = 1;

    holder.Close();
    NexoTerminate();
    stopStandIn(pid);
    return rc;
}
