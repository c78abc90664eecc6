// CConfigureCommandExecutor: the program's detached signature, and the child runs. gpg works in
// a private home of its own, imports the floppy's public keys only there, and the signature
// counts only when its signer is on the trust bundle's list: keys that came with the floppy
// cannot vouch for the program that came with them.
#include "configurecommandexecutor.h"

#include "globalconstants.h"
#include "logger.h"
#include "securityutilitylinux.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Starts external programs as supervised children, and uses that to decide whether a fetched
// program's signature is acceptable. verifyGpgSignature runs gpg twice through runChild, first to
// import keys and then to verify; both runs share one PrivateHome, which holds the key ring and
// the status output and disappears on return. validSigners extracts the fingerprints from that
// status output for comparison with the configured list. runChild keeps no state between calls and
// also serves the Python run of a task; its exitCode has a meaning only when ended is set.
constexpr int kPollMs = 20;

void pause(int ms)
{
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = long(ms % 1000) * 1000000L;
    // nanosleep writes the unslept remainder back into t, so a signal resumes the wait instead of
    // cutting it short.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// A private directory (0700) below the agent's temporary directory, removed with the object.
class PrivateHome
{
public:
    PrivateHome()
    {
        // mkdtemp replaces the X characters in this buffer, so the path is decoded only after the
        // call succeeds. An empty m_path marks failure, and callers have to test for it.
        QByteArray pattern = QFile::encodeName(ZUVO_TEMP_DIR + QStringLiteral("/gnupg-XXXXXX"));
        if (::mkdtemp(pattern.data()))
            m_path = QFile::decodeName(pattern);
    }
    ~PrivateHome()
    {
        if (!m_path.isEmpty())
            QDir(m_path).removeRecursively();
    }
    // A copy would remove the directory at the end of its own life while the other object still
    // used it.
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// The fingerprints of the VALIDSIG lines of gpg's status output (the signing key's and its
// primary key's), upper case.
QStringList validSigners(const QByteArray& status)
{
    QStringList out;
    for (const QByteArray& line : status.split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(' ');
        // Three fields are enough for the fingerprint at index 2. The primary key's sits at index
        // 11, hence the separate check for twelve fields; a shorter line still yields its first
        // fingerprint.
        if (f.size() < 3 || f.at(0) != "[GNUPG:]" || f.at(1) != "VALIDSIG")
            continue;
        out << QString::fromLatin1(f.at(2)).toUpper();
        if (f.size() >= 12)
            out << QString::fromLatin1(f.at(11)).toUpper();
    }
    return out;
}

} // namespace

CConfigureCommandExecutor::ChildRun
CConfigureCommandExecutor::runChild(const QString& workDir, const QString& program,
                                    const QStringList& arguments, const QString& logFile,
                                    int limitMs, const QString& statusFile)
{
    ChildRun run;
    // Everything the child needs is prepared before the fork.
    std::vector<QByteArray> args;
    args.push_back(QFile::encodeName(program));
    for (const QString& a : arguments)
        args.push_back(a.toUtf8());
    // These pointers lead into the buffers owned by args, so args must not change between here and
    // the exec. The null entry ends the list for execvp.
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray dir = QFile::encodeName(workDir);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(QFile::encodeName(logFile).constData(),
                           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int status = statusFile.isEmpty()
                           ? -1
                           : ::open(QFile::encodeName(statusFile).constData(),
                                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Reports a failed start. Both ends are close-on-exec, so a successful exec closes the child's
    // copy and the parent reads end of file; a failure sends errno through the pipe instead.
    int failed[2] = {-1, -1};
    const bool ready = in >= 0 && out >= 0 && (statusFile.isEmpty() || status >= 0) &&
                       ::pipe2(failed, O_CLOEXEC) == 0;
    const auto closeAll = [&] {
        for (int fd : {in, out, status, failed[0], failed[1]})
            if (fd >= 0)
                ::close(fd);
    };
    if (!ready) {
        ZUVO_LOG_ERROR(QStringLiteral("The run of %1 could not be prepared").arg(program));
        closeAll();
        return run;
    }
    ::fchmod(out, 0600);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so that the limit ends whatever the program started.
        ::setpgid(0, 0);
        // The duplicates made by dup2 lack the close-on-exec flag of the originals, which is how
        // they outlast the exec.
        if ((!dir.isEmpty() && ::chdir(dir.constData()) != 0) || ::dup2(in, 0) < 0 ||
            ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || (status >= 0 && ::dup2(status, 3) < 0)) {
            const int e = errno;
            (void)!::write(failed[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execvp(argv[0], argv.data());
        const int e = errno;
        (void)!::write(failed[1], &e, sizeof e);
        ::_exit(127);
    }
    if (pid < 0) {
        closeAll();
        return run;
    }
    ::setpgid(pid, pid);
    ::close(failed[1]);
    // The read below sees end of file only once the parent's own write end is closed too. The -1
    // keeps closeAll from closing the same number again.
    failed[1] = -1;
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(failed[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    run.started = n == 0;

    QElapsedTimer clock;
    clock.start();
    int waitStatus = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid) {
            run.ended = true;
            break;
        }
        if (done < 0 && errno != EINTR)
            break;
        // A negative limit means no limit. At the limit the negated pid addresses the whole
        // process group, and the blocking waitpid reaps the killed child; ended stays false and
        // exitCode stays -1.
        if (limitMs >= 0 && clock.elapsed() >= limitMs) {
            ZUVO_LOG_INFO(QStringLiteral("Timeout occurred = %1 \n").arg(limitMs));
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        pause(kPollMs);
    }
    closeAll();
    if (!run.started) {
        ZUVO_LOG_ERROR(QStringLiteral("%1 could not be started: %2")
                           .arg(program, QString::fromLocal8Bit(std::strerror(childErrno))));
        // A child whose exec failed leaves with 127 and is reaped like a finished one, so ended is
        // taken back.
        run.ended = false;
        return run;
    }
    // A normal exit 3 gives 3; a death by signal 9 gives 128 + 9 = 137.
    if (run.ended)
        run.exitCode = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    return run;
}

bool CConfigureCommandExecutor::verifyGpgSignature(const QString& directory,
                                                   const QString& fileName, const QString& logFile)
{
    // Names are appended without a separator, so both directories must end with one. gpg's working
    // directory is the private home, where a relative path would be looked up.
    const QString program = directory + fileName;
    const QString keys = signatureDirectory();
    if (!QFileInfo(program).isFile()) {
        ZUVO_LOG_ERROR(QStringLiteral("The location does not have any public key files or unable "
                                      "to read the location"));
        return true;
    }
    const QStringList signers = CSecurityUtilityLinux::configurationSigners();
    if (signers.isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("No signer of configuration programs is trusted. The "
                                      "signature of %1 cannot be accepted.")
                           .arg(fileName));
        return true;
    }
    PrivateHome home;
    if (home.path().isEmpty()) {
        ZUVO_LOG_ERROR(QStringLiteral("No private key ring could be made for the signature check"));
        return true;
    }
    const QStringList base{QStringLiteral("--homedir"), home.path(), QStringLiteral("--batch"),
                           QStringLiteral("--no-tty"), QStringLiteral("--no-autostart")};

    QStringList publicKeys;
    for (const QFileInfo& info :
         QDir(keys).entryInfoList({QStringLiteral("*.pub")}, QDir::Files, QDir::Name)) {
        if (!info.isSymLink())
            publicKeys << info.absoluteFilePath();
    }
    // Without key files the default ChildRun, with ended false, takes the same way out as a failed
    // import.
    const ChildRun imported =
        publicKeys.isEmpty() ? ChildRun()
                             : runChild(home.path(), QStringLiteral("gpg"),
                                        base + QStringList{QStringLiteral("--import")} + publicKeys,
                                        logFile, m_gpgLimitMs);
    if (!imported.ended || imported.exitCode != 0) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to import any public key files or unable to read the "
                                      "location"));
        return true;
    }

    // Descriptor 3 keeps the status lines apart from gpg's ordinary output, which goes to the log.
    // The file lies in the private home and must be read before home is destroyed.
    const QString status = home.path() + QStringLiteral("/status");
    const ChildRun verified = runChild(
        home.path(), QStringLiteral("gpg"),
        base + QStringList{QStringLiteral("--status-fd"), QStringLiteral("3"),
                           QStringLiteral("--verify"), QStringLiteral("--ignore-time-conflict"),
                           keys + fileName + QStringLiteral(".sig"), program},
        logFile, m_gpgLimitMs, status);
    QFile statusFile(status);
    const QByteArray statusText =
        statusFile.open(QIODevice::ReadOnly) ? statusFile.readAll() : QByteArray();
    // Exit code 0 only shows that the signature fits an imported key; a fingerprint must also be
    // on the list. The comparison is case-sensitive and validSigners gives upper case, so a
    // lower-case list entry never matches.
    bool trusted = false;
    for (const QString& signer : validSigners(statusText))
        trusted = trusted || signers.contains(signer);
    if (!verified.ended || verified.exitCode != 0 || !trusted) {
        if (verified.ended && verified.exitCode == 0)
            ZUVO_LOG_ERROR(QStringLiteral("The signer of %1 is not trusted").arg(fileName));
        ZUVO_LOG_ERROR(QStringLiteral("The GPG verification of the file %1 failed").arg(fileName));
        return true;
    }
    ZUVO_LOG_INFO(
        QStringLiteral("Verification of the file %1 completed successfully. Proceeding to "
                       "configure the device.")
            .arg(fileName));
    return false;
}
