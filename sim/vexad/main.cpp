// Controller stand-in daemon: serves the controller driver's device nodes through FUSE.
//
//   zuvo-vexad [--state DIR] [--mount DIR]     run (foreground) until SIGTERM or SIGINT
//   zuvo-vexad [--state DIR] --control LINE    send one control line, print the answer
//
// The state folder holds "profile" (control lines applied at start), "control.sock", the
// packet log "packets.log" and the services' logs and data.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include "control.h"
#include "core.h"
#include "peervalues.h"
#include "registry.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

std::string g_mount;
// Set once the stand-in detaches its own mount to stop.
std::atomic<bool> g_detached{false};

// Node number of "/wzvexa-d0ccb<n>", or -1.
int nodeOfPath(const char* path)
{
    std::string base = std::string("/") + peer::kVexaDeviceBaseName;
    if (std::strncmp(path, base.c_str(), base.size()) != 0)
        return -1;
    const char* num = path + base.size();
    if (!*num || std::strlen(num) > 2 || (num[0] == '0' && num[1]))
        return -1;
    int n = 0;
    for (const char* p = num; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
    }
    return vexad::nodeExists(n) ? n : -1;
}

void* fsInit(fuse_conn_info*, fuse_config* cfg)
{
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (nodeOfPath(path) < 0)
        return -ENOENT;
    // Regular files: device files cannot be opened on a FUSE mount.
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    return 0;
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    int n = vexad::nodeCount();
    for (int i = 0; i < n; ++i) {
        std::string name = peer::kVexaDeviceBaseName + std::to_string(i);
        fill(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
    }
    return 0;
}

int fsOpen(const char* path, fuse_file_info* fi)
{
    int n = nodeOfPath(path);
    if (n < 0)
        return -ENOENT;
    uint64_t fh = 0;
    int rc = vexad::nodeOpen(n, &fh);
    if (rc != 0)
        return rc;
    fi->fh = fh;
    // One write is one packet, one read one answer: no page cache, no offsets.
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fi->keep_cache = 0;
    return 0;
}

int fsRelease(const char*, fuse_file_info* fi)
{
    vexad::nodeRelease(fi->fh);
    return 0;
}

int fsRead(const char*, char* buf, size_t size, off_t, fuse_file_info* fi)
{
    return vexad::nodeRead(fi->fh, reinterpret_cast<uint8_t*>(buf), size);
}

int fsWrite(const char*, const char* buf, size_t size, off_t, fuse_file_info* fi)
{
    return vexad::nodeWrite(fi->fh, reinterpret_cast<const uint8_t*>(buf), size);
}

int fsPoll(const char*, fuse_file_info* fi, fuse_pollhandle* ph, unsigned* revents)
{
    bool ready = vexad::nodePoll(fi->fh, ph);
    *revents = ready ? (POLLIN | POLLRDNORM) : 0;
    *revents |= POLLOUT | POLLWRNORM;
    return 0;
}

int fsTruncate(const char*, off_t, fuse_file_info*)
{
    return 0;
}

void notifyPoll(void* ph)
{
    fuse_notify_poll(static_cast<fuse_pollhandle*>(ph));
}
void destroyPoll(void* ph)
{
    fuse_pollhandle_destroy(static_cast<fuse_pollhandle*>(ph));
}

bool makeDirs(const std::string& path)
{
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

int usage(const char* argv0)
{
    std::fprintf(stderr, "usage: %s [--state DIR] [--mount DIR] [--control LINE]\n", argv0);
    return 2;
}

} // namespace

// Read by LeakSanitizer in sanitizer builds of this program only. libfuse keeps a per-thread
// context of its own (allocated inside the library, freed by its thread-key destructor) that can
// still be held by a worker ending while the process exits; the library carries no symbols, so the
// suppression names the library. It does not reach the agent, which never links libfuse.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfuse3.so\n";
}

int main(int argc, char** argv)
{
    std::string state = "/sim/vexa";
    std::string mount = peer::kVexaDeviceDir;
    std::string control;
    bool controlMode = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage(argv[0]);
        if (a == "--state")
            state = argv[++i];
        else if (a == "--mount")
            mount = argv[++i];
        else if (a == "--control") {
            control = argv[++i];
            controlMode = true;
        } else
            return usage(argv[0]);
    }
    if (controlMode) {
        std::string answer;
        if (!vexad::sendControl(state + "/control.sock", control, &answer)) {
            std::fprintf(stderr, "zuvo-vexad: no stand-in answers at %s\n", state.c_str());
            return 1;
        }
        std::printf("%s\n", answer.c_str());
        return answer.rfind("error", 0) == 0 ? 1 : 0;
    }

    // Signals go to one thread that unmounts: that ends the file system's loop cleanly. Blocked
    // before any thread starts, so every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    for (const std::string& p : vexad::registrationProblems()) {
        std::fprintf(stderr, "zuvo-vexad: %s\n", p.c_str());
        return 1;
    }
    if (!makeDirs(state) || !makeDirs(mount)) {
        std::perror("zuvo-vexad: folders");
        return 1;
    }
    g_mount = mount;
    vexad::initCore(state, state);
    std::string err;
    if (!vexad::loadProfile(state + "/profile", &err)) {
        std::fprintf(stderr, "zuvo-vexad: %s\n", err.c_str());
        vexad::stopCore();
        return 1;
    }

    fuse_operations ops = {};
    ops.init = fsInit;
    ops.getattr = fsGetattr;
    ops.readdir = fsReaddir;
    ops.open = fsOpen;
    ops.release = fsRelease;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.truncate = fsTruncate;
    // Without a poll operation the kernel reports every node as always ready: the host then
    // falls back to reads that time out with EAGAIN.
    if (vexad::pollEnabled())
        ops.poll = fsPoll;
    vexad::setPollHooks(notifyPoll, destroyPoll);

    char arg0[] = "zuvo-vexad";
    char* fargv[] = {arg0, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fargv);
    fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!fs) {
        vexad::stopCore();
        return 1;
    }
    if (fuse_mount(fs, mount.c_str()) != 0) {
        std::fprintf(stderr, "zuvo-vexad: cannot mount %s\n", mount.c_str());
        fuse_destroy(fs);
        vexad::stopCore();
        return 1;
    }
    vexad::ControlServer server;
    if (!server.start(state + "/control.sock")) {
        std::fprintf(stderr, "zuvo-vexad: control socket: %s\n", std::strerror(errno));
        fuse_unmount(fs);
        fuse_destroy(fs);
        vexad::stopCore();
        return 1;
    }

    std::thread signals([&] {
        int sig = 0;
        sigwait(&set, &sig);
        vexad::stopCore();
        server.stop();
        // Detaching the mount ends the connection: the loop's reads return and it finishes.
        g_detached = true;
        umount2(g_mount.c_str(), MNT_DETACH);
    });

    // The pid file tells a starter that the mount is in place.
    {
        std::string pidPath = state + "/vexad.pid";
        std::string tmp = pidPath + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%d\n", int(getpid()));
            std::fclose(f);
            std::rename(tmp.c_str(), pidPath.c_str());
        }
    }

    fuse_loop_config* cfg = fuse_loop_cfg_create();
    // As many idle workers as workers: a worker above the idle limit detaches and ends on its
    // own, racing the loop's end, and its per-thread context then outlives the library (a leak
    // at exit). Without such workers the loop joins every one before it returns.
    constexpr unsigned kWorkers = 64;
    fuse_loop_cfg_set_max_threads(cfg, kWorkers);
    fuse_loop_cfg_set_idle_threads(cfg, kWorkers);
    int rc = fuse_loop_mt(fs, cfg);
    fuse_loop_cfg_destroy(cfg);

    // The loop also ends when the mount goes away by other hands: let the signal thread go.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    fuse_unmount(fs);
    fuse_destroy(fs);
    unlink((state + "/vexad.pid").c_str());
    // After its own detach the kernel may end the reads with ECONNABORTED rather than ENODEV
    // (seen once on a heavily loaded host): that is the connection's end it asked for.
    const bool ended = rc == 0 || (g_detached && (rc == -ECONNABORTED || rc == -ENODEV));
    return ended ? 0 : 1;
}
