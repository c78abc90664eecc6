// Runs a low-level FUSE session inside the test process, on a thread of its own, serving a root
// directory with one read-only file. The constructor mounts it and starts the loop; the callbacks
// then run on the loop's thread, and read parks each request in a list that the destructor
// empties. That list and the read counter are globals, because the callbacks are plain functions,
// so two live mounts in one process would share them. Teardown goes in a fixed order: abort, join,
// answer what is held, then unmount and destroy.
#define FUSE_USE_VERSION 35
#include "hangingmount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fuse_lowlevel.h>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

constexpr fuse_ino_t kFileInode = 2;
std::atomic<int> g_readsTaken{0};
// The reads taken, answered only once the connection is gone: that frees them.
std::mutex g_heldLock;
std::vector<fuse_req_t> g_held;

void fillAttributes(fuse_ino_t inode, struct stat& st)
{
    std::memset(&st, 0, sizeof st);
    st.st_ino = inode;
    if (inode == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = 4096;
    }
}

// Only "file" directly under the root resolves; other names get ENOENT. The kernel may cache the
// entry and its attributes for 60 seconds without asking again.
void lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (parent != FUSE_ROOT_ID || std::strcmp(name, "file") != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry;
    std::memset(&entry, 0, sizeof entry);
    entry.ino = kFileInode;
    entry.attr_timeout = entry.entry_timeout = 60;
    fillAttributes(kFileInode, entry.attr);
    fuse_reply_entry(req, &entry);
}

void getattr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*)
{
    struct stat st;
    fillAttributes(inode, st);
    fuse_reply_attr(req, &st, 60);
}

void open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    // Past the page cache: the reader's read(2) is the request itself.
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void read(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*)
{
    // Taken and not answered while the connection lasts.
    const std::lock_guard<std::mutex> guard(g_heldLock);
    // Stored before the counter goes up, so a test that sees a count of 1 knows the request is
    // already held.
    g_held.push_back(req);
    ++g_readsTaken;
}

} // namespace

struct HangingMount::State {
    QString directory;
    QString error;
    fuse_session* session = nullptr;
    bool mounted = false;
    bool aborted = false;
    std::thread loop;
};

// Each failure sets the error text and leaves the session null and no thread running, which the
// destructor takes as nothing to undo.
HangingMount::HangingMount(const QString& directory) : m_state(new State)
{
    m_state->directory = directory;
    g_readsTaken = 0;
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
        m_state->error = QStringLiteral("no /dev/fuse");
        return;
    }
    QDir().mkpath(directory);
    static fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o;
        std::memset(&o, 0, sizeof o);
        o.lookup = lookup;
        o.getattr = getattr;
        o.open = open;
        o.read = read;
        return o;
    }();
    char name[] = "hangingmount";
    char* argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    m_state->session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!m_state->session) {
        m_state->error = QStringLiteral("fuse_session_new failed");
        return;
    }
    if (fuse_session_mount(m_state->session, QFile::encodeName(directory).constData()) != 0) {
        m_state->error = QStringLiteral("fuse_session_mount failed");
        fuse_session_destroy(m_state->session);
        m_state->session = nullptr;
        return;
    }
    m_state->mounted = true;
    // The thread works on this raw pointer, so the session must outlive the loop: the destructor
    // joins before it destroys.
    fuse_session* session = m_state->session;
    m_state->loop = std::thread([session] { fuse_session_loop(session); });
}

HangingMount::~HangingMount()
{
    if (!m_state->session)
        return;
    abort();
    if (m_state->loop.joinable())
        m_state->loop.join();
    {
        // After the join no callback can add a request, so this pass gets every held one, and it
        // must come before the session they belong to is destroyed.
        const std::lock_guard<std::mutex> guard(g_heldLock);
        for (fuse_req_t req : g_held)
            fuse_reply_err(req, EIO);
        g_held.clear();
    }
    fuse_session_unmount(m_state->session);
    fuse_session_destroy(m_state->session);
}

bool HangingMount::mounted() const
{
    return m_state->mounted;
}

QString HangingMount::error() const
{
    return m_state->error;
}

QString HangingMount::filePath() const
{
    return m_state->directory + QStringLiteral("/file");
}

int HangingMount::readsTaken() const
{
    return g_readsTaken.load();
}

// Does nothing without a mount or on a second call, so a test may abort early and the destructor
// can still call it. mounted() stays true afterwards.
void HangingMount::abort()
{
    if (!m_state->mounted || m_state->aborted)
        return;
    m_state->aborted = true;
    // A forced unmount aborts the connection: held requests end with an error, and the loop's
    // next read of the device ends it.
    const QByteArray path = QFile::encodeName(m_state->directory);
    // The exit flag is set first, so the loop finds it when the forced unmount wakes it.
    fuse_session_exit(m_state->session);
    ::umount2(path.constData(), MNT_FORCE);
    ::umount2(path.constData(), MNT_DETACH);
}
