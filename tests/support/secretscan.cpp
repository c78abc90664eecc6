#include "secretscan.h"

#include "sandboxtest.h"
#include "vexasim.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zuvotest
{

namespace
{

struct Pattern {
    QByteArray bytes;
    QString form;
};

struct Secret {
    QString name;
    QByteArray value;
    QSet<QString> ownFiles;
    QList<Pattern> patterns;
};

struct Console {
    QString label;
    QByteArray text;
};

struct Registry {
    QList<Secret> secrets;
    QList<Console> consoles;
    QMap<QString, QStringList> keptIn; // canonical file path: members holding a secret by design
    QSet<QByteArray> sampled;          // process texts recorded already
};

Registry& registry()
{
    static Registry r;
    return r;
}

// Shorter base64 runs turn up by chance in keys, certificates and binaries.
constexpr int kMinBase64Core = 5;
// Files larger than this are images and archives the test made, not logs or pages.
constexpr qint64 kMaxScannedFile = qint64(256) << 20;
constexpr long kFuseMagic = 0x65735546;

// The base64 characters that depend only on the secret's bytes when it starts `skew` bytes
// into a 3-byte group: what any text holding the secret encoded at that alignment contains.
QByteArray base64Core(const QByteArray& value, int skew)
{
    const QByteArray encoded =
        (QByteArray(skew, '\0') + value).toBase64(QByteArray::OmitTrailingEquals);
    const int first = (8 * skew + 5) / 6;
    const int last = (8 * (skew + value.size()) - 6) / 6;
    return last >= first ? encoded.mid(first, last - first + 1) : QByteArray();
}

QList<Pattern> patternsOf(const QByteArray& value)
{
    QList<Pattern> out;
    auto add = [&out](const QByteArray& bytes, const QString& form) {
        if (bytes.isEmpty())
            return;
        for (const Pattern& p : out)
            if (p.bytes == bytes)
                return;
        out.append({bytes, form});
    };
    add(value, QStringLiteral("text"));
    if (value.size() >= 3) {
        add(value.toHex(), QStringLiteral("hex"));
        add(value.toHex().toUpper(), QStringLiteral("HEX"));
    }
    for (int skew = 0; skew < 3; ++skew) {
        const QByteArray core = base64Core(value, skew);
        if (core.size() >= kMinBase64Core)
            add(core, QStringLiteral("base64"));
    }
    return out;
}

QString canonical(const QString& path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QFileInfo(path).absoluteFilePath() : c;
}

int lineAt(const QByteArray& text, int offset)
{
    return 1 + int(std::count(text.constBegin(), text.constBegin() + offset, '\n'));
}

// Spans of the string values of the named JSON members, in clear and in hex runs (the packet
// and black-box logs).
QList<QPair<int, int>> memberSpans(const QByteArray& text, const QStringList& names)
{
    if (names.isEmpty())
        return {};
    const QRegularExpression member(
        QStringLiteral("\"(?:%1)\"\\s*:\\s*\"(?:[^\"\\\\]|\\\\.)*\"").arg(names.join('|')));
    QList<QPair<int, int>> spans;
    auto collect = [&spans, &member](const QByteArray& bytes, int base, int scale) {
        auto it = member.globalMatch(QString::fromLatin1(bytes));
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            spans.append({base + scale * m.capturedStart(), base + scale * m.capturedEnd()});
        }
    };
    collect(text, 0, 1);
    static const QRegularExpression hexRun(QStringLiteral("[0-9A-Fa-f]{32,}"));
    auto it = hexRun.globalMatch(QString::fromLatin1(text));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        for (int skew = 0; skew < 2; ++skew)
            collect(QByteArray::fromHex(
                        text.mid(m.capturedStart() + skew, (m.capturedLength() - skew) & ~1)),
                    m.capturedStart() + skew, 2);
    }
    return spans;
}

bool within(const QList<QPair<int, int>>& spans, int from, int to)
{
    for (const auto& s : spans)
        if (from >= s.first && to <= s.second)
            return true;
    return false;
}

// The text without the bytes a writer put in between: the agent's log wraps its messages at
// 100 characters and trims each slice, so a secret may lie across lines with its blanks gone.
// origin maps each byte kept to its offset in the text.
struct Joined {
    QByteArray bytes;
    QVector<int> origin;
};

bool isBlank(char c)
{
    return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

Joined withoutBlanks(const QByteArray& text)
{
    Joined j;
    j.bytes.reserve(text.size());
    j.origin.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        if (isBlank(text[i]))
            continue;
        j.bytes.append(text[i]);
        j.origin.append(i);
    }
    return j;
}

QByteArray squeezed(const QByteArray& bytes)
{
    QByteArray out;
    for (char c : bytes)
        if (!isBlank(c))
            out.append(c);
    return out;
}

bool isWrappedLog(const QString& where)
{
    return where.endsWith(QLatin1String(".log")) || where.startsWith(QLatin1String("console: "));
}

void scanText(const QString& where, const QByteArray& text, const QStringList& keptIn,
              QList<SecretHit>& hits)
{
    const QString own = canonical(where);
    QList<QPair<int, int>> carriers;
    bool carriersKnown = false;
    Joined joined;
    bool joinedKnown = false;
    for (const Secret& s : registry().secrets) {
        if (s.ownFiles.contains(own))
            continue;
        QSet<QString> reported; // one hit per line and form
        // A hit from `from` to `to` in the text, unless it lies in a member kept by design.
        auto report = [&](int from, int to, const QString& form) {
            if (!keptIn.isEmpty()) {
                if (!carriersKnown) {
                    carriers = memberSpans(text, keptIn);
                    carriersKnown = true;
                }
                if (within(carriers, from, to))
                    return;
            }
            const int line = lineAt(text, from);
            if (reported.contains(QString::number(line) + form))
                return;
            reported.insert(QString::number(line) + form);
            hits.append({where, line,
                         s.name + QStringLiteral(" (") + maskSecret(s.value) + QLatin1Char(')'),
                         form});
        };
        for (const Pattern& p : s.patterns) {
            for (int at = text.indexOf(p.bytes); at >= 0; at = text.indexOf(p.bytes, at + 1))
                report(at, at + p.bytes.size(), p.form);
            const QByteArray bare = squeezed(p.bytes);
            if (!isWrappedLog(where) || bare.size() < 4)
                continue;
            if (!joinedKnown) {
                joined = withoutBlanks(text);
                joinedKnown = true;
            }
            for (int at = joined.bytes.indexOf(bare); at >= 0;
                 at = joined.bytes.indexOf(bare, at + 1))
                report(joined.origin[at], joined.origin[at + bare.size() - 1] + 1, p.form);
        }
    }
}

bool skippedDir(const QString& path)
{
    // The project's trees hold the tests' own literals (a clone may lie below a scanned root).
    for (const char* tree : {ZUVO_SOURCE_DIR, ZUVO_BUILD_DIR})
        if (canonical(path) == canonical(QString::fromUtf8(tree)))
            return true;
    struct statfs fs {
    };
    // The controller stand-in's device nodes answer reads with packets.
    return ::statfs(QFile::encodeName(path).constData(), &fs) == 0 && fs.f_type == kFuseMagic;
}

void scanTree(const QString& dir, QList<SecretHit>& hits)
{
    if (skippedDir(dir))
        return;
    // The two carriers that hand the baseline URI with its credentials to the controller: the
    // settings page's "UriBaseline" and the virtual-media "Image", as the controller's stand-in
    // keeps them (not the other stand-ins, not syslog).
    const QString controller = canonical(VexaSim::stateDir());
    for (const QString& name : QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                   QDir::Hidden | QDir::System)) {
        const QString path = QDir(dir).filePath(name);
        struct stat st {
        };
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            scanTree(path, hits);
            continue;
        }
        // Links are scanned where they point; sockets, pipes and devices hold no text.
        if (!S_ISREG(st.st_mode) || st.st_size > kMaxScannedFile)
            continue;
        const QByteArray text = readFile(path);
        // Programs copied into place are the build's, not what a run wrote.
        if (text.startsWith("\x7f"
                            "ELF"))
            continue;
        const QString c = canonical(path);
        QStringList keptIn = registry().keptIn.value(c);
        if (c.startsWith(controller + QLatin1Char('/')))
            keptIn << QStringLiteral("UriBaseline") << QStringLiteral("Image");
        scanText(path, text, keptIn, hits);
    }
}

} // namespace

void registerSecret(const QString& name, const QByteArray& value, const QStringList& ownFiles)
{
    if (value.isEmpty())
        return;
    QSet<QString> own;
    for (const QString& f : ownFiles)
        own.insert(canonical(f));
    for (Secret& s : registry().secrets) {
        if (s.value == value) {
            s.ownFiles.unite(own);
            return;
        }
    }
    registry().secrets.append({name, value, own, patternsOf(value)});
}

void registerPrivateKey(const QString& name, const QString& pemFile)
{
    const QList<QByteArray> lines = readFile(pemFile).split('\n');
    QByteArray body;
    QList<QByteArray> bodyLines;
    bool inKey = false;
    for (QByteArray l : lines) {
        l = l.trimmed();
        if (l.startsWith("-----BEGIN") && l.contains("PRIVATE KEY")) {
            inKey = true;
        } else if (l.startsWith("-----END")) {
            inKey = false;
        } else if (inKey && !l.isEmpty() && !l.contains(':')) {
            body += l;
            bodyLines.append(l);
        }
    }
    const QByteArray der = QByteArray::fromBase64(body);
    if (der.isEmpty())
        return;
    registerSecret(name, der, {pemFile});
    Secret& key = registry().secrets.last();
    if (key.value != der)
        return;
    // A line of public bytes only (an EC key's point, an RSA key's modulus) is also in every
    // certificate of the key: not a leak.
    const QByteArray publicDer =
        run(QStringLiteral("openssl"), {"pkey", "-in", pemFile, "-pubout", "-outform", "DER"}).out;
    for (int i = 1; i + 1 < bodyLines.size(); ++i)
        if (!publicDer.contains(QByteArray::fromBase64(bodyLines[i])))
            key.patterns.append({bodyLines[i], QStringLiteral("PEM line")});
}

void registerArgumentSecrets(const QStringList& arguments)
{
    static const QRegularExpression named(QStringLiteral("password=(.+)$"),
                                          QRegularExpression::CaseInsensitiveOption);
    // As operators type them: the password runs from the user's ":" to the last "@", "/", "?",
    // "#", "@", ":" and blanks included.
    static const QRegularExpression userInfo(QStringLiteral("://[^:@/]*:(.+)@"));
    for (const QString& a : arguments) {
        // The openssl tool's pass phrase arguments.
        if (a.startsWith(QLatin1String("pass:")))
            registerSecret(QStringLiteral("pass phrase argument"), a.mid(5).toUtf8());
        const QRegularExpressionMatch n = named.match(a);
        if (n.hasMatch())
            registerSecret(QStringLiteral("password argument"), n.captured(1).toUtf8());
        const QRegularExpressionMatch u = userInfo.match(a);
        if (u.hasMatch())
            registerSecret(QStringLiteral("URI password"), u.captured(1).toUtf8());
    }
}

void registerMadeKey(const QString& program, const QStringList& arguments)
{
    if (QFileInfo(program).fileName() != QLatin1String("openssl") || arguments.isEmpty() ||
        (arguments[0] != QLatin1String("genpkey") && arguments[0] != QLatin1String("genrsa")))
        return;
    const int out = arguments.indexOf(QStringLiteral("-out"));
    if (out >= 0 && out + 1 < arguments.size())
        registerPrivateKey(QStringLiteral("private key ") +
                               QFileInfo(arguments[out + 1]).fileName(),
                           arguments[out + 1]);
}

void keptInMember(const QString& file, const QString& member)
{
    registry().keptIn[canonical(file)].append(QRegularExpression::escape(member));
}

void recordConsole(const QString& label, const QByteArray& text)
{
    if (!text.isEmpty())
        registry().consoles.append({label, text});
}

QString ownConsolePath()
{
    return simDir() + QStringLiteral("/console.log");
}

namespace
{

struct Copy {
    int fd;
    int original;
    pid_t tee;
};
// Plain data: still there when the exit handler runs.
Copy g_copies[2];
int g_copyCount = 0;

// At exit the output goes straight out again and the copies finish theirs first: a reader that
// stops at the program's end (a test running this program) gets all of it.
void endCopies()
{
    std::fflush(stdout);
    std::fflush(stderr);
    for (int n = 0; n < g_copyCount; ++n) {
        ::dup2(g_copies[n].original, g_copies[n].fd);
        ::close(g_copies[n].original);
    }
    for (int n = 0; n < g_copyCount; ++n)
        for (int i = 0; i < 200 && ::waitpid(g_copies[n].tee, nullptr, WNOHANG) == 0; ++i)
            ::usleep(10000); // a program still running may hold the copy open: not waited for
}

} // namespace

bool keepOwnConsole()
{
    static const bool kept = [] {
        const QByteArray path = QFile::encodeName(ownConsolePath());
        std::atexit(endCopies);
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0)
                return false;
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, p[0], STDIN_FILENO);
            if (fd != STDOUT_FILENO)
                posix_spawn_file_actions_adddup2(&fa, fd, STDOUT_FILENO);
            char tee[] = "tee";
            char append[] = "-a";
            QByteArray file = path;
            char* argv[] = {tee, append, file.data(), nullptr};
            pid_t pid = -1;
            const int rc = ::posix_spawnp(&pid, "tee", &fa, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&fa);
            ::close(p[0]);
            if (rc != 0) {
                ::close(p[1]);
                return false;
            }
            // The write end without close-on-exec: programs that forward their output inherit it.
            g_copies[g_copyCount++] = {fd, ::fcntl(fd, F_DUPFD_CLOEXEC, 3), pid};
            ::dup2(p[1], fd);
            ::close(p[1]);
        }
        return true;
    }();
    return kept;
}

void settleOwnConsole()
{
    std::fflush(stdout);
    std::fflush(stderr);
    // The copies run behind: done once the file stops growing.
    qint64 size = -1;
    for (int i = 0; i < 50; ++i) {
        const qint64 now = QFileInfo(ownConsolePath()).size();
        if (now == size)
            return;
        size = now;
        QThread::msleep(20);
    }
}

QStringList secretScanRoots()
{
    // The fresh folders of tests/sandbox/sandbox.sh but /usr/lib64 (the host's libraries).
    return {"/tmp",     "/run",     "/mnt",  "/sim",   "/opt/zuvo",     "/usr/local/zuvo",
            "/var/tmp", "/var/dlv", "/vmfs", "/media", "/var/log/korm", "/var/wz"};
}

namespace
{

// The session tokens the controller stand-in handed out: where the stand-in keeps them and the
// request texts it kept (their X-Auth-Token header) are theirs.
void registerSessionTokens()
{
    const QString file = VexaSim::stateDir() + QStringLiteral("/session-tokens");
    QStringList own{file, VexaSim::stateDir() + QStringLiteral("/redfish.request")};
    const QDir kept(VexaSim::stateDir() + QStringLiteral("/rest"));
    for (const QString& name : kept.entryList(QDir::Files))
        own << kept.filePath(name);
    for (const QByteArray& token : readFile(file).split('\n'))
        if (!token.trimmed().isEmpty())
            registerSecret(QStringLiteral("REST session token"), token.trimmed(), own);
}

pid_t parentOf(const QString& pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.size() > 1 ? pid_t(fields[1].toLong()) : -1;
}

} // namespace

void sampleProcesses(qint64 root, const QString& label)
{
    if (root <= 0)
        return;
    QMap<pid_t, QList<pid_t>> children;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& pid : pids) {
        bool number = false;
        const pid_t id = pid_t(pid.toLong(&number));
        if (number)
            children[parentOf(pid)].append(id);
    }
    QList<pid_t> family{pid_t(root)};
    QSet<QByteArray>& seen = registry().sampled;
    for (int i = 0; i < family.size() && i < 256; ++i) {
        family += children.value(family[i]);
        for (const char* part : {"cmdline", "environ"}) {
            const QByteArray text =
                readFile(QStringLiteral("/proc/%1/%2").arg(family[i]).arg(QLatin1String(part)));
            const QByteArray key = QByteArray(part) + '\0' + text;
            if (text.isEmpty() || seen.contains(key))
                continue;
            seen.insert(key);
            recordConsole(QStringLiteral("%1 of process %2 (%3)")
                              .arg(QLatin1String(part))
                              .arg(family[i])
                              .arg(label),
                          text);
        }
    }
}

QList<SecretHit> scanForSecrets(const QStringList& roots)
{
    QList<SecretHit> hits;
    if (registry().secrets.isEmpty())
        return hits;
    registerSessionTokens();
    for (const QString& root : roots)
        if (QFileInfo(root).isDir())
            scanTree(root, hits);
    for (const Console& c : registry().consoles)
        scanText(QStringLiteral("console: ") + c.label, c.text, QStringList(), hits);
    return hits;
}

void clearSecretScan()
{
    registry() = Registry();
}

QString maskSecret(const QByteArray& secret)
{
    return QString(std::min(int(secret.size()), 12), QLatin1Char('*'));
}

QString describe(const SecretHit& hit)
{
    return QStringLiteral("%1:%2: %3 as %4").arg(hit.where).arg(hit.line).arg(hit.secret, hit.form);
}

} // namespace zuvotest
