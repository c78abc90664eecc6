#include "secretscan.h"

#include "sandboxtest.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <sys/stat.h>
#include <sys/statfs.h>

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

// The two carriers that hand the baseline URI with its credentials to the controller (the
// settings page's "UriBaseline", the virtual-media "Image"): spans of their string values in
// clear and in hex runs (the packet and black-box logs).
QList<QPair<int, int>> carrierSpans(const QByteArray& text)
{
    static const QRegularExpression member(
        QStringLiteral("\"(?:UriBaseline|Image)\"\\s*:\\s*\"(?:[^\"\\\\]|\\\\.)*\""));
    QList<QPair<int, int>> spans;
    auto collect = [&spans](const QByteArray& bytes, int base, int scale) {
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

void scanText(const QString& where, const QByteArray& text, bool atStandIn, QList<SecretHit>& hits)
{
    const QString own = canonical(where);
    QList<QPair<int, int>> carriers;
    bool carriersKnown = false;
    for (const Secret& s : registry().secrets) {
        if (s.ownFiles.contains(own))
            continue;
        QSet<QString> reported; // one hit per line and form
        for (const Pattern& p : s.patterns) {
            for (int at = text.indexOf(p.bytes); at >= 0; at = text.indexOf(p.bytes, at + 1)) {
                if (atStandIn) {
                    if (!carriersKnown) {
                        carriers = carrierSpans(text);
                        carriersKnown = true;
                    }
                    if (within(carriers, at, at + p.bytes.size()))
                        continue;
                }
                const int line = lineAt(text, at);
                if (reported.contains(QString::number(line) + p.form))
                    continue;
                reported.insert(QString::number(line) + p.form);
                hits.append({where, line,
                             s.name + QStringLiteral(" (") + maskSecret(s.value) + QLatin1Char(')'),
                             p.form});
            }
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
    const QString standIn = canonical(simDir());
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
        scanText(path, text, c == standIn || c.startsWith(standIn + QLatin1Char('/')), hits);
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
    static const QRegularExpression userInfo(QStringLiteral("://[^/@\\s:]*:([^/@\\s]+)@"));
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

void recordConsole(const QString& label, const QByteArray& text)
{
    if (!text.isEmpty())
        registry().consoles.append({label, text});
}

QStringList secretScanRoots()
{
    // The fresh folders of tests/sandbox/sandbox.sh but /usr/lib64 (the host's libraries).
    return {"/tmp",     "/run",     "/mnt",  "/sim",   "/opt/zuvo",     "/usr/local/zuvo",
            "/var/tmp", "/var/dlv", "/vmfs", "/media", "/var/log/korm", "/var/wz"};
}

QList<SecretHit> scanForSecrets(const QStringList& roots)
{
    QList<SecretHit> hits;
    if (registry().secrets.isEmpty())
        return hits;
    for (const QString& root : roots)
        if (QFileInfo(root).isDir())
            scanTree(root, hits);
    for (const Console& c : registry().consoles)
        scanText(QStringLiteral("console: ") + c.label, c.text, false, hits);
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
